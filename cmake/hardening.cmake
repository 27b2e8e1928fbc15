# Hardening for a program that reads whatever a web server passes on from the internet. The bench
# builds its hardened reference program with exactly these flags.
set(WAPDECK_HARDENING_COMPILE_OPTIONS
  -fstack-protector-strong
  -fstack-clash-protection
  -fcf-protection
  # Fortification needs the optimiser; without it glibc warns and checks nothing.
  $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
  $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=3>)
set(WAPDECK_HARDENING_LINK_OPTIONS -Wl,-z,relro,-z,now -Wl,-z,noexecstack)

add_compile_options(${WAPDECK_HARDENING_COMPILE_OPTIONS}
  # Keeps the compiler command line in the ELF, so that a test can see each of these flags.
  -frecord-gcc-switches)
add_link_options(${WAPDECK_HARDENING_LINK_OPTIONS})

# A web server starts the program once per request, so start-up is most of its cost: a static,
# position-independent executable needs no dynamic loader and no symbol relocation at start.
# Packed relative relocations shrink what the program reads and writes while relocating itself
# to a few hundred bytes; dropping unused sections keeps the code it runs close together. Both
# cut the pages a request touches. The sanitizers' runtimes exist only as shared libraries, so
# those builds link dynamically.
function(wapdeck_link_executable target)
  target_link_options(${target} PRIVATE -Wl,--gc-sections -Wl,-z,pack-relative-relocs)
  if(WAPDECK_SANITIZE)
    target_link_options(${target} PRIVATE -pie)
  else()
    target_link_options(${target} PRIVATE -static-pie)
  endif()
endfunction()
