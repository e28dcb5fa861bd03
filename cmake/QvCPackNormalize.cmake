# Run by cpack after it has staged the install tree, before it packs it (CPACK_PRE_BUILD_SCRIPTS):
# gives every staged file and directory the time of SOURCE_DATE_EPOCH, so that no build time
# reaches a package.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is not set (scripts/package sets it from the last commit)")
endif()
execute_process(
  COMMAND find "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" -exec touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" {} +
  COMMAND_ERROR_IS_FATAL ANY)
