# The version of a build, set in this one place: the cache variable QV_VERSION. The updater's
# running version, the package versions and file names, and the Windows version resource all
# read it, through the generated header version/qv_version.h (target qv_version) or the variable itself.
#
# Three decimal numbers, each at most 65535: the form the updater's version rule compares piece
# by piece, and one that fits the Windows resource's four 16-bit fields.
set(QV_VERSION "0.1.0" CACHE STRING "Version of this build: MAJOR.MINOR.PATCH")
if(NOT QV_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
  message(FATAL_ERROR "QV_VERSION \"${QV_VERSION}\" is not MAJOR.MINOR.PATCH (three decimal numbers)")
endif()
set(QV_VERSION_MAJOR ${CMAKE_MATCH_1})
set(QV_VERSION_MINOR ${CMAKE_MATCH_2})
set(QV_VERSION_PATCH ${CMAKE_MATCH_3})
foreach(part MAJOR MINOR PATCH)
  if(QV_VERSION_${part} GREATER 65535)
    message(FATAL_ERROR "QV_VERSION \"${QV_VERSION}\": ${QV_VERSION_${part}} is above 65535")
  endif()
  # Leading zeros would make the resource's numbers and the text disagree (010 reads as 10).
  if(QV_VERSION_${part} MATCHES "^0[0-9]")
    message(FATAL_ERROR "QV_VERSION \"${QV_VERSION}\": no leading zeros, please")
  endif()
endforeach()

# The platform a build runs on, as its identity record and the updater name it.
if(WIN32)
  set(QV_PLATFORM windows-x86_64)
else()
  set(QV_PLATFORM linux-x86_64)
endif()

# configure_file rewrites the header only when its text changes, so a new version recompiles
# just what includes it.
set(qv_generated_dir "${CMAKE_BINARY_DIR}/generated")
set(QV_VERSION_HEADER "${qv_generated_dir}/version/qv_version.h")
configure_file("${CMAKE_CURRENT_LIST_DIR}/qv_version.h.in" "${QV_VERSION_HEADER}" @ONLY)
add_library(qv_version INTERFACE)
target_include_directories(qv_version INTERFACE "${qv_generated_dir}")
