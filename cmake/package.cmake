# The Debian package: the program, each web server's configuration from deploy/ as conffiles, the
# maintainer scripts of packaging/ and the documents Debian asks for.

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(CPACK_PACKAGE_CONTACT "wapdeck maintainers <maintainers@wapdeck.invalid>")

# Debian's web servers look for CGI programs in /usr/lib/cgi-bin, whatever the architecture.
install(TARGETS wapdeck_cgi RUNTIME DESTINATION lib/cgi-bin)
# Stripped as Debian strips a program (dh_strip): symbols and notes go, the code stays as built.
install(CODE "execute_process(COMMAND ${CMAKE_STRIP} --remove-section=.comment
  --remove-section=.note \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/cgi-bin/wapdeck.cgi\"
  COMMAND_ERROR_IS_FATAL ANY)")

# The license text, formatted as a paragraph of the machine-readable copyright file.
# LICENSE's text starts after its title and copyright lines.
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(REGEX REPLACE "^[^\n]*\n\n[^\n]*\n\n(.*[^\n])\n*$" "\\1" license "${license}")
string(REPLACE "\n\n" "\n.\n" license "${license}")
string(REPLACE "\n" "\n " WAPDECK_LICENSE_TEXT " ${license}")
configure_file(${packaging}/copyright.in ${PROJECT_BINARY_DIR}/copyright @ONLY)
execute_process(COMMAND gzip -9nc ${packaging}/changelog
  OUTPUT_FILE ${PROJECT_BINARY_DIR}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${packaging}/changelog)
install(FILES ${packaging}/README.Debian ${PROJECT_BINARY_DIR}/copyright
  ${PROJECT_BINARY_DIR}/changelog.gz DESTINATION share/doc/wapdeck)
install(FILES ${packaging}/lintian-overrides DESTINATION share/lintian/overrides RENAME wapdeck)

# The server configurations belong in /etc and the FastCGI responder's systemd units in
# /lib/systemd/system, where an install under another prefix must not put anything: they go into
# the package alone.
install(FILES deploy/apache/wapdeck.conf DESTINATION /etc/apache2/conf-available
  COMPONENT system EXCLUDE_FROM_ALL)
install(FILES deploy/lighttpd/wapdeck-fastcgi.conf DESTINATION /etc/lighttpd/conf-available
  RENAME 50-wapdeck.conf COMPONENT system EXCLUDE_FROM_ALL)
install(FILES deploy/nginx/wapdeck.conf DESTINATION /etc/nginx/snippets
  COMPONENT system EXCLUDE_FROM_ALL)
install(FILES deploy/nginx/wapdeck_params DESTINATION /etc/nginx COMPONENT system EXCLUDE_FROM_ALL)
install(FILES deploy/nginx/wapdeck-fastcgi-upstream.conf DESTINATION /etc/nginx/conf.d
  COMPONENT system EXCLUDE_FROM_ALL)
install(FILES deploy/systemd/wapdeck.socket deploy/systemd/wapdeck.service
  DESTINATION /lib/systemd/system COMPONENT system EXCLUDE_FROM_ALL)
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${PROJECT_BINARY_DIR};wapdeck;Unspecified;/;${PROJECT_BINARY_DIR};wapdeck;system;/")

# The static C and C++ libraries linked into the program, as source packages with versions.
function(wapdeck_static_built_using result)
  set(sources)
  foreach(library libc.a libstdc++.a libgcc.a)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(path "${path}" REALPATH)
    execute_process(COMMAND dpkg-query -S "${path}" OUTPUT_VARIABLE owner RESULT_VARIABLE failed)
    if(failed)
      continue()
    endif()
    string(REGEX REPLACE ":.*" "" owner "${owner}")
    execute_process(COMMAND dpkg-query -W "-f=\${source:Package} (= \${source:Version})" ${owner}
      OUTPUT_VARIABLE source)
    list(APPEND sources "${source}")
  endforeach()
  list(REMOVE_DUPLICATES sources)
  list(JOIN sources ", " joined)
  set(${result} "${joined}" PARENT_SCOPE)
endfunction()
wapdeck_static_built_using(CPACK_WAPDECK_STATIC_BUILT_USING)
set(CPACK_POST_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/static-built-using.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Policy asks a CGI program's package to name a web server that runs it; fcgiwrap provides
# httpd-cgi for nginx.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "apache2 | lighttpd | httpd-cgi")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "WML deck for WAP handsets, served by CGI or FastCGI")
set(CPACK_PACKAGE_DESCRIPTION "wapdeck answers every request, whatever its method and path, \
with one
fixed WML 1.1 deck for WAP handsets: Korean text in KS C 5601 (EUC-KR),
content type text/vnd.wap.wml, with an exact Content-Length.

The same program is a CGI program and a FastCGI responder, which answers
request after request in one process. Under systemd the package starts
wapdeck.socket, on which systemd starts the responder for Apache and nginx;
without it they run the program as CGI.

Installed with Apache httpd, the package enables mod_cgid or mod_cgi,
mod_proxy_fcgi and its own configuration and restarts Apache: the deck is
then at /cgi-bin/wapdeck.cgi/main. For lighttpd, which starts the responder
itself, and for nginx with fcgiwrap, it ships a configuration to enable;
README.Debian gives the steps.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${packaging}/conffiles ${packaging}/postinst ${packaging}/prerm ${packaging}/postrm
  ${packaging}/triggers)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
