# Hardening for a program that reads whatever a web server passes on from the internet.
add_compile_options(
  -fstack-protector-strong
  -fstack-clash-protection
  -fcf-protection
  # Keeps the compiler command line in the ELF, so that a test can see each of these flags.
  -frecord-gcc-switches)
# Fortification needs the optimiser; without it glibc warns and checks nothing.
add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
                    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=3>)
add_link_options(-Wl,-z,relro,-z,now -Wl,-z,noexecstack)

# A web server starts the program once per request, so start-up is most of its cost: a static,
# position-independent executable needs no dynamic loader and no symbol relocation at start.
# The sanitizers' runtimes exist only as shared libraries, so those builds link dynamically.
function(wapdeck_link_executable target)
  if(WAPDECK_SANITIZE)
    target_link_options(${target} PRIVATE -pie)
  else()
    target_link_options(${target} PRIVATE -static-pie)
  endif()
endfunction()
