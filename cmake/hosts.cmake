# The deck links to two outside services whose hosts are fixed at build time. Whatever an operator
# types lands inside the deck's markup, so only plain DNS names and dotted IPv4 addresses pass.
#
# Included by the build, or run alone to check values:
#   cmake -DWAPDECK_MENU_HOST=... -DWAPDECK_HEADLINE_ADDRESS=... -P cmake/hosts.cmake

function(wapdeck_check_menu_host host)
  set(label "[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?")
  string(LENGTH "${host}" length)
  set(bad_label FALSE)
  string(REPLACE "." ";" labels "${host}")
  foreach(part IN LISTS labels)
    string(LENGTH "${part}" part_length)
    if(part_length GREATER 63)
      set(bad_label TRUE)
    endif()
  endforeach()
  if(NOT host MATCHES "^${label}(\\.${label})*$" OR length GREATER 253 OR bad_label)
    message(FATAL_ERROR
      "WAPDECK_MENU_HOST is \"${host}\": it must be a DNS host name, labels of letters, digits "
      "and inner hyphens (1 to 63 each) joined by single dots, 253 characters at most.")
  endif()
endfunction()

function(wapdeck_check_headline_address address)
  set(octet "(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])")
  if(NOT address MATCHES "^${octet}\\.${octet}\\.${octet}\\.${octet}$")
    message(FATAL_ERROR
      "WAPDECK_HEADLINE_ADDRESS is \"${address}\": it must be a dotted IPv4 address, four "
      "decimal parts from 0 to 255 without leading zeros.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  wapdeck_check_menu_host("${WAPDECK_MENU_HOST}")
  wapdeck_check_headline_address("${WAPDECK_HEADLINE_ADDRESS}")
endif()
