# Run by cpack after each generator has written its packages (CPACK_POST_BUILD_SCRIPTS).
find_program(python3 NAMES python3 HINTS /usr/bin REQUIRED)
execute_process(
  COMMAND "${python3}" "${CMAKE_CURRENT_LIST_DIR}/normalize-archive.py" "$ENV{SOURCE_DATE_EPOCH}"
          ${CPACK_PACKAGE_FILES}
  COMMAND_ERROR_IS_FATAL ANY)
