# Read by cpack once per generator (CPACK_PROJECT_CONFIG_FILE): what makes each package the same
# bytes on every run, given SOURCE_DATE_EPOCH (scripts/package sets it from the last commit).
# Before packing, every staged file gets that time; after, the archive generators' output is
# rewritten with sorted members owned by root. CPack's own DEB writer already sorts its members
# and gives them to root.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set (scripts/package sets it from the last commit)")
endif()
set(CPACK_PRE_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/QvCPackStaged.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/QvCPackPacked.cmake")
# A Linux tarball holds one directory named as itself (normalize-archive.py gives each component's
# tarball its own name); the .deb's tree starts at the file system's root.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()
