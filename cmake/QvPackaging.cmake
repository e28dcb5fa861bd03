# Installation and the release packages.
#
# `cmake --install` puts every target of QV_INSTALL_TARGETS in bin/ and the README and licence
# texts in share/doc/quorvalen-npu/ (Linux), or all of them side by side at the top (Windows).
# CPack makes the packages from that layout: a .deb and a .tar.gz on Linux, a .zip on Windows.
# With QV_PACKAGING the installed executables are stripped, each linked by a debuglink to its
# .debug file in <build>/debug/.

if(WIN32)
  set(qv_bin_dir .)
  set(qv_doc_dir .)
else()
  include(GNUInstallDirs)
  set(qv_bin_dir "${CMAKE_INSTALL_BINDIR}")
  set(qv_doc_dir "${CMAKE_INSTALL_DATAROOTDIR}/doc/quorvalen-npu")
endif()

set(qv_doc_files "${PROJECT_SOURCE_DIR}/README.md" "${PROJECT_SOURCE_DIR}/LICENSE"
                 "${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES")
if(QV_PACKAGING AND WIN32)
  include("${QV_CMAKE_DIR}/QvWindowsInstaller.cmake")
endif()
if(QV_PACKAGING)
  set(qv_debug_dir "${CMAKE_BINARY_DIR}/debug")
  set(qv_stripped_dir "${CMAKE_BINARY_DIR}/stripped")
  set(qv_stripped_files)
  foreach(target IN LISTS QV_INSTALL_TARGETS)
    qv_executable_file_name(${target} file_name)
    set(stripped "${qv_stripped_dir}/${file_name}")
    set(debug "${qv_debug_dir}/${file_name}.debug")
    # The debuglink holds the .debug file's name and checksum, so objcopy runs where both lie.
    # objcopy stamps a PE file it writes with SOURCE_DATE_EPOCH, or the time when unset: 0 here,
    # as the linker leaves it, so that the output does not depend on when it was last rebuilt.
    set(objcopy ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=0 "${CMAKE_OBJCOPY}")
    add_custom_command(
      OUTPUT "${stripped}" "${debug}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${qv_stripped_dir}" "${qv_debug_dir}"
      COMMAND ${objcopy} --only-keep-debug "$<TARGET_FILE:${target}>" "${debug}"
      COMMAND ${objcopy} --strip-all "--add-gnu-debuglink=${file_name}.debug"
              "$<TARGET_FILE:${target}>" "${stripped}"
      WORKING_DIRECTORY "${qv_debug_dir}"
      DEPENDS ${target}
      COMMENT "Stripping ${file_name}, debug information to debug/${file_name}.debug"
      VERBATIM)
    if(WIN32)
      qv_authenticode_signed("${stripped}" stripped)
    endif()
    list(APPEND qv_stripped_files "${stripped}")
  endforeach()
  add_custom_target(qv_stripped ALL DEPENDS ${qv_stripped_files})
  install(PROGRAMS ${qv_stripped_files} DESTINATION "${qv_bin_dir}")
  if(WIN32)
    qv_executable_file_name(quorvalen-npu qv_program)
    qv_windows_installer(${qv_program} ${qv_stripped_files} ${qv_doc_files})
  endif()
else()
  install(TARGETS ${QV_INSTALL_TARGETS} RUNTIME DESTINATION "${qv_bin_dir}")
endif()
install(FILES ${qv_doc_files} DESTINATION "${qv_doc_dir}")

# --- Packages ---------------------------------------------------------------------------------
set(CPACK_PACKAGE_NAME quorvalen-npu)
set(CPACK_PACKAGE_VERSION "${QV_VERSION}")
set(CPACK_PACKAGE_VENDOR "${QV_COMPANY_NAME}")
set(CPACK_PACKAGE_CONTACT "${QV_COMPANY_NAME}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${QV_PRODUCT_NAME}: local LLM inference techniques, demonstrated")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES OFF)  # stripped above, with debuglinks
set(CPACK_SOURCE_GENERATOR "")
# Settings per generator, and what makes each package the same bytes on every run.
set(CPACK_PROJECT_CONFIG_FILE "${QV_CMAKE_DIR}/QvCPackOptions.cmake")
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME "quorvalen-npu-${QV_VERSION}-windows-x86_64")
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR "DEB;TGZ")
  set(CPACK_PACKAGE_FILE_NAME "quorvalen-npu-${QV_VERSION}-linux-x86_64")
  set(CPACK_DEBIAN_FILE_NAME "quorvalen-npu_${QV_VERSION}_amd64.deb")
  set(CPACK_DEBIAN_PACKAGE_NAME quorvalen-npu)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends: what the executables link (dpkg-shlibdeps reads them). Recommends: what the updater
  # loads only when an update runs.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libcurl4, libssl3, ca-certificates")
endif()
include(CPack)

# The packages that scripts/package left in build/packages/ (ctest label "package", run by
# scripts/test after packaging; the linux test preset leaves them out, the package preset runs
# them): each one's layout, metadata and canonical form, and its executable run against this
# build tree's binary. The zip's exe runs under Wine, in this build tree's Wine prefix.
if(QV_BUILD_TESTS AND NOT WIN32)
  find_program(QV_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
  set(executables)
  set(windows_executables)
  foreach(target IN LISTS QV_INSTALL_TARGETS)
    qv_executable_file_name(${target} file_name)
    list(APPEND executables ${file_name})
    if(NOT target IN_LIST QV_LINUX_ONLY_INSTALL_TARGETS)
      list(APPEND windows_executables ${file_name})
    endif()
  endforeach()
  list(SORT executables)
  list(JOIN executables "," executables)
  list(SORT windows_executables)
  list(JOIN windows_executables "," windows_executables)
  foreach(package deb tarball zip)
    add_test(NAME package_${package}
             COMMAND "${QV_PYTHON3}" "${QV_CMAKE_DIR}/package_test.py" ${package}
                     --source "${PROJECT_SOURCE_DIR}" --reference "$<TARGET_FILE:quorvalen-npu>"
                     --executables "${executables}"
                     --windows-executables "${windows_executables}" --wine-run "${QV_CMAKE_DIR}/wine-run")
    set_tests_properties(package_${package} PROPERTIES LABELS package TIMEOUT 300)
  endforeach()
  # The Windows release beyond the zip (cmake/windows_package_test.py): the version resource of an
  # incremental packaging build and the Authenticode signatures, then the installer under Wine,
  # which upgrades to the installer that the first one leaves.
  foreach(check versions msi)
    add_test(NAME package_windows_${check}
             COMMAND "${QV_PYTHON3}" "${QV_CMAKE_DIR}/windows_package_test.py" ${check}
                     --source "${PROJECT_SOURCE_DIR}" --reference "$<TARGET_FILE:quorvalen-npu>"
                     --windows-executables "${windows_executables}"
                     --wine-run "${QV_CMAKE_DIR}/wine-run"
                     --wine-prefix "${CMAKE_BINARY_DIR}/msi-wineprefix"
                     --release-tool "$<TARGET_FILE:quorvalen-npu-release>")
    set_tests_properties(package_windows_${check} PROPERTIES LABELS package TIMEOUT 900)
  endforeach()
  set_tests_properties(package_windows_versions PROPERTIES FIXTURES_SETUP qv_newer_installer)
  set_tests_properties(package_windows_msi PROPERTIES FIXTURES_REQUIRED qv_newer_installer)
endif()
