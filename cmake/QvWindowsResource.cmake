# The Windows version resource and application manifest of an executable.
#
# qv_windows_resource(<target> DESCRIPTION <text>)
# Gives <target> (Windows builds; nothing elsewhere) a VERSIONINFO resource, with the numbers and
# texts of QV_VERSION and the product's names, and the application manifest app.manifest,
# compiled with the toolchain's resource compiler.
if(WIN32)
  enable_language(RC)
endif()

set(QV_PRODUCT_NAME "Quorvalen NPU & Model Acceleration Studio")
set(QV_COMPANY_NAME "The quorvalen-npu developers")
# The copyright line of the licence, written there once.
file(STRINGS "${PROJECT_SOURCE_DIR}/LICENSE" QV_COPYRIGHT REGEX "^Copyright " LIMIT_COUNT 1)

function(qv_windows_resource target)
  if(NOT WIN32)
    return()
  endif()
  cmake_parse_arguments(A "" "DESCRIPTION" "" ${ARGN})
  set(QV_RESOURCE_DESCRIPTION "${A_DESCRIPTION}")
  qv_executable_file_name(${target} QV_RESOURCE_FILE_NAME)
  set(QV_RESOURCE_INTERNAL_NAME "${target}")
  set(QV_RESOURCE_MANIFEST "${QV_CMAKE_DIR}/app.manifest")
  set(rc "${CMAKE_CURRENT_BINARY_DIR}/${target}_resource.rc")
  configure_file("${QV_CMAKE_DIR}/version-resource.rc.in" "${rc}" @ONLY)
  target_sources(${target} PRIVATE "${rc}")
  target_link_libraries(${target} PRIVATE qv_version)
  # The resource compiler reports no dependencies to the build tool, so what the script includes
  # is named here: without the version header, a new QV_VERSION would keep the old resource.
  set_property(SOURCE "${rc}" APPEND PROPERTY OBJECT_DEPENDS
               "${QV_RESOURCE_MANIFEST}" "${QV_VERSION_HEADER}")
endfunction()
