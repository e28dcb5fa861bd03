# Refuses, at configure time, a signer key that is not 32 bytes of hexadecimal text. Whether the
# bytes decode as a curve point of large order is checked when the key is compiled in (a
# compile-time evaluation in the updater's key unit), because CMake cannot do curve arithmetic.
function(qv_check_signer_key key)
  string(LENGTH "${key}" len)
  if(NOT len EQUAL 64 OR NOT key MATCHES "^[0-9a-fA-F]+$")
    message(FATAL_ERROR "OTA_PUBLIC_KEY_HEX must be 64 hexadecimal characters, got '${key}'")
  endif()
endfunction()
