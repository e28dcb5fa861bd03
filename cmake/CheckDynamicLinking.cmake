# Fails unless the ELF executable PROGRAM is position-independent and names only the C library
# and the dynamic loader as the shared libraries it needs. Everything else (libcurl, libcrypto,
# libm) is loaded when a command first uses it, so a library that reappears here is paid for by
# every run's start-up. Nor may it import the C library's stdio: the program writes through its
# own line sinks, and stdio comes back only with code that every start pays to map and relocate
# (the C++ runtime's default terminate handler and its demangler, say; see main.cpp).
#   cmake -DPROGRAM=<file> -DREADELF=<readelf> -P CheckDynamicLinking.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${READELF}" --wide --file-header --dynamic "${PROGRAM}"
                OUTPUT_VARIABLE elf RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} cannot read ${PROGRAM}")
endif()
if(NOT elf MATCHES "Type:[ ]+DYN " OR NOT elf MATCHES "\\(FLAGS_1\\)[ ]+Flags:[^\n]* PIE")
  message(FATAL_ERROR "${PROGRAM} is not a position-independent executable")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[ ]+Shared library: \\[[^]\n]+\\]" entries "${elf}")
set(needed "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${entry}")
  list(APPEND needed "${library}")
endforeach()
set(unexpected "${needed}")
list(FILTER unexpected EXCLUDE REGEX "^(libc\\.so\\.6|ld-linux-[^/]+\\.so\\.[0-9]+)$")
if(unexpected OR NOT "libc.so.6" IN_LIST needed)
  message(FATAL_ERROR "${PROGRAM} needs [${needed}]; only the C library and the loader are linked")
endif()
execute_process(COMMAND "${READELF}" --wide --dyn-syms "${PROGRAM}"
                OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} cannot read the dynamic symbols of ${PROGRAM}")
endif()
string(REGEX MATCHALL
       "[ ](stdin|stdout|stderr|_IO_[a-z_0-9]+|f?puts|f?putc|fwrite|fflush|v?[fs]?n?printf)@[A-Z_.0-9]+"
       stdio "${symbols}")
if(stdio)
  message(FATAL_ERROR "${PROGRAM} imports the C library's stdio:${stdio}")
endif()
message(STATUS "${PROGRAM} needs ${needed}")
