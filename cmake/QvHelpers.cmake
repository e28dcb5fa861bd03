# Build conventions shared by every component.
#
# A component is one library target over one directory (qv_library): every source in it that is
# not a test, included by the directory's name ("base/result.h"). The directory holds as many
# headers and sources as the component needs, each named after what it declares. Sources ending
# in _posix.cpp or _win32.cpp are the two implementations of one facility; only the one for the
# target system is compiled. Files ending in _test.cpp are tests and are never part of a
# library; each test executable names its own sources through qv_test(). Every target of the
# project links qv_build_options (the top-level CMakeLists.txt), privately: the flags are for our
# own sources and links, never for a third-party target.

include(GoogleTest)

# qv_library(<name> DIR <dir> [PUBLIC_DIR <dir>] [DEPS <targets>...])
# A static library of every non-test source in <dir> for the target platform. With PUBLIC_DIR,
# only the headers there are what a target linking <name> may include; those beside the sources
# in <dir> are the component's own, reachable only through the INTERFACE target <name>_internals,
# for the few that need them (the component's tests, its tools).
function(qv_library name)
  cmake_parse_arguments(A "" "DIR;PUBLIC_DIR" "DEPS" ${ARGN})
  # Includes name their component folder ("base/result.h"): the root is its parent.
  cmake_path(GET A_DIR PARENT_PATH qv_include_root)
  set(public_root "${qv_include_root}")
  if(A_PUBLIC_DIR)
    cmake_path(GET A_PUBLIC_DIR PARENT_PATH public_root)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS "${A_DIR}/*.cpp")
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(WIN32)
    list(FILTER srcs EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER srcs EXCLUDE REGEX "_win32\\.cpp$")
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${public_root}" PRIVATE "${qv_include_root}")
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE qv_build_options)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${public_root}")
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  if(A_PUBLIC_DIR)
    add_library(${name}_internals INTERFACE)
    target_include_directories(${name}_internals INTERFACE "${qv_include_root}")
    target_link_libraries(${name}_internals INTERFACE ${name})
  endif()
endfunction()

# qv_test(<name> SOURCES <files>... [DEPS <targets>...] [LABELS <labels>...]
#         [PROPERTIES <name> <value>...])
# One GoogleTest executable whose cases are registered with ctest under the given labels; every
# test of the Windows build also carries the label "windows". PROPERTIES are further ctest
# properties of every case, one value each (e.g. FIXTURES_REQUIRED loopback_server).
function(qv_test name)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS;PROPERTIES" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  foreach(source IN LISTS A_SOURCES)
    cmake_path(ABSOLUTE_PATH source NORMALIZE)
    set_property(GLOBAL APPEND PROPERTY QV_LISTED_TEST_SOURCES "${source}")
  endforeach()
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gtest_main qv_build_options)
  set(labels ${A_LABELS})
  if(WIN32)
    list(APPEND labels windows)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_TIMEOUT 120
    DISCOVERY_MODE PRE_TEST)
  # Labels and further properties are set by a script that ctest runs after discovery: the
  # PROPERTIES of gtest_discover_tests lose the separators of a list value, so a test would get
  # only the first of its labels.
  set(props "LABELS \"${labels}\"")
  while(A_PROPERTIES)
    list(POP_FRONT A_PROPERTIES prop value)
    string(APPEND props " ${prop} \"${value}\"")
  endwhile()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${name}_properties.cmake")
  file(WRITE "${script}"
       "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES ${props})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()

# qv_executable_file_name(<target> <variable>): the file name of an executable target, e.g.
# quorvalen-npu.exe for the Windows build.
function(qv_executable_file_name target variable)
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(${variable} "${name}${CMAKE_EXECUTABLE_SUFFIX}" PARENT_SCOPE)
endfunction()

# qv_test_not_here(<files>...): test sources that this build leaves out on purpose (a test of
# the other platform's facility), so that qv_check_tests_listed does not take them for forgotten.
function(qv_test_not_here)
  foreach(source IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH source NORMALIZE)
    set_property(GLOBAL APPEND PROPERTY QV_LISTED_TEST_SOURCES "${source}")
  endforeach()
endfunction()

# qv_check_tests_listed(<dir>...): fails the configuration when a *_test.cpp under the given
# directories is in no qv_test() of this build, since such a file would silently never run.
# Files of the other platform (_posix_test.cpp on Windows, _win32_test.cpp elsewhere) and of
# directories this build does not add are not expected.
function(qv_check_tests_listed)
  if(NOT QV_BUILD_TESTS)
    return()
  endif()
  get_property(listed GLOBAL PROPERTY QV_LISTED_TEST_SOURCES)
  set(unlisted "")
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
    foreach(test IN LISTS tests)
      if(WIN32 AND test MATCHES "_posix_test\\.cpp$")
        continue()
      elseif(NOT WIN32 AND test MATCHES "_win32_test\\.cpp$")
        continue()
      endif()
      if(NOT test IN_LIST listed)
        string(APPEND unlisted "\n  ${test}")
      endif()
    endforeach()
  endforeach()
  if(unlisted)
    message(FATAL_ERROR "Test sources that no qv_test() lists, so that they would never run:"
                        "${unlisted}")
  endif()
endfunction()
