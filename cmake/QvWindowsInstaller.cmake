# Authenticode signatures and the Windows Installer package of the Windows release build
# (WIN32 with QV_PACKAGING; included by cmake/QvPackaging.cmake).
#
# qv_authenticode_signed(<file> <variable>): <variable> names the file to ship in place of
# <file>: a signed copy in <build>/signed/ when QV_SIGN_CERT and QV_SIGN_KEY are set, else <file>.
# qv_windows_installer(<program name> <file>...): the per-user package
# <build>/installer/quorvalen-npu-<version>-windows-x86_64.msi installing the files side by side
# (the one named <program name> carries its file version, which repair and upgrade compare; the
# updater replaces it), signed like the executables.
#
# The signing settings are file paths, never secrets: a pass phrase is read by osslsigncode from
# QV_SIGN_PASS_FILE, so that it appears on no command line and in no log. Signatures and the
# package are dated QV_SOURCE_DATE_EPOCH (scripts/package sets it), which makes both the same
# bytes on every run.

set(QV_SIGN_CERT "" CACHE FILEPATH
    "Authenticode certificate (PEM or DER, with its chain) for the Windows release")
set(QV_SIGN_KEY "" CACHE FILEPATH "Private key of QV_SIGN_CERT (PEM or DER)")
set(QV_SIGN_PASS_FILE "" CACHE FILEPATH "File holding the pass phrase of an encrypted QV_SIGN_KEY")
set(QV_SOURCE_DATE_EPOCH 0 CACHE STRING
    "Time of the signatures and the installer's contents (seconds since 1970)")
if(NOT QV_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
  message(FATAL_ERROR
          "QV_SOURCE_DATE_EPOCH \"${QV_SOURCE_DATE_EPOCH}\" is not a number of seconds")
endif()
if((QV_SIGN_CERT AND NOT QV_SIGN_KEY) OR (QV_SIGN_KEY AND NOT QV_SIGN_CERT))
  message(FATAL_ERROR "QV_SIGN_CERT and QV_SIGN_KEY go together: set both or neither")
endif()
# Windows Installer's ProductVersion holds MAJOR and MINOR up to 255 only.
if(QV_VERSION_MAJOR GREATER 255 OR QV_VERSION_MINOR GREATER 255)
  message(FATAL_ERROR
          "QV_VERSION \"${QV_VERSION}\": the Windows installer takes MAJOR and MINOR up to 255")
endif()

find_program(QV_WIXL wixl REQUIRED)
find_program(QV_MSIBUILD msibuild REQUIRED)
find_program(QV_FAKETIME faketime REQUIRED)
find_program(QV_INSTALLER_PYTHON3 NAMES python3 HINTS /usr/bin REQUIRED)
if(QV_SIGN_CERT)
  find_program(QV_OSSLSIGNCODE osslsigncode REQUIRED)
  set(qv_sign_inputs "${QV_SIGN_CERT}" "${QV_SIGN_KEY}")
  set(qv_sign_args --sign-cert "${QV_SIGN_CERT}" --sign-key "${QV_SIGN_KEY}"
                   --osslsigncode "${QV_OSSLSIGNCODE}")
  if(QV_SIGN_PASS_FILE)
    list(APPEND qv_sign_inputs "${QV_SIGN_PASS_FILE}")
    list(APPEND qv_sign_args --sign-pass-file "${QV_SIGN_PASS_FILE}")
  endif()
endif()
set(qv_windows_release "${QV_INSTALLER_PYTHON3}" "${QV_CMAKE_DIR}/windows_release.py")

function(qv_authenticode_signed file variable)
  if(NOT QV_SIGN_CERT)
    set(${variable} "${file}" PARENT_SCOPE)
    return()
  endif()
  get_filename_component(name "${file}" NAME)
  set(signed "${CMAKE_BINARY_DIR}/signed/${name}")
  add_custom_command(
    OUTPUT "${signed}"
    COMMAND ${qv_windows_release} sign --epoch "${QV_SOURCE_DATE_EPOCH}" --name "${QV_PRODUCT_NAME}"
            ${qv_sign_args}
            "${file}" "${signed}"
    DEPENDS "${file}" ${qv_sign_inputs} "${QV_CMAKE_DIR}/windows_release.py"
    COMMENT "Signing ${name}"
    VERBATIM)
  set(${variable} "${signed}" PARENT_SCOPE)
endfunction()

# The upgrade code names the product for its whole life: every version's package carries it, so
# that a newer one finds and replaces an older one. The product code is new with each version (a
# major upgrade), derived from the version so that two builds of one version agree.
set(QV_MSI_UPGRADE_CODE "7E3C9A51-0D2B-4F6E-9A84-3B1F5C2D7E90")

function(qv_windows_installer program_name)
  string(UUID product_code NAMESPACE "${QV_MSI_UPGRADE_CODE}" NAME "product ${QV_VERSION}"
         TYPE SHA1 UPPER)
  set(files)
  foreach(file IN LISTS ARGN)
    get_filename_component(name "${file}" NAME)
    string(MAKE_C_IDENTIFIER "${name}" id)
    string(APPEND files "\n              "
                        "<File Id=\"${id}\" Name=\"${name}\" Source=\"${name}\"/>")
  endforeach()
  string(REPLACE "&" "&amp;" product_name "${QV_PRODUCT_NAME}")
  string(REPLACE "&" "&amp;" company_name "${QV_COMPANY_NAME}")
  set(QV_MSI_PRODUCT_CODE "${product_code}")
  set(QV_MSI_PRODUCT_NAME "${product_name}")
  set(QV_MSI_MANUFACTURER "${company_name}")
  set(QV_MSI_FILES "${files}")
  set(wxs "${CMAKE_BINARY_DIR}/installer-source/quorvalen-npu.wxs")
  configure_file("${QV_CMAKE_DIR}/quorvalen-npu.wxs.in" "${wxs}" @ONLY)

  set(dir "${CMAKE_BINARY_DIR}/installer")
  set(msi "${dir}/quorvalen-npu-${QV_VERSION}-windows-x86_64.msi")
  add_custom_command(
    OUTPUT "${msi}"
    # The directory holds this version's package alone: scripts/package copies what it finds.
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${dir}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND ${qv_windows_release} msi --epoch "${QV_SOURCE_DATE_EPOCH}" --name "${QV_PRODUCT_NAME}"
            --manufacturer "${QV_COMPANY_NAME}" ${qv_sign_args}
            --wixl "${QV_WIXL}" --msibuild "${QV_MSIBUILD}" --faketime "${QV_FAKETIME}"
            --version "${QV_VERSION}" --program "${program_name}"
            --wxs "${wxs}" --out "${msi}" ${ARGN}
    DEPENDS ${ARGN} "${wxs}" ${qv_sign_inputs} "${QV_CMAKE_DIR}/windows_release.py"
    COMMENT "Making the Windows installer ${msi}"
    VERBATIM)
  add_custom_target(qv_windows_installer ALL DEPENDS "${msi}")
endfunction()
