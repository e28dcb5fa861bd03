# The third-party targets of the mingw-w64 cross build, named as the platform's CMake packages
# name them (nlohmann_json::nlohmann_json, GTest::gtest, GTest::gtest_main), for a build host
# whose packages are made for itself: Debian's nlohmann-json3-dev is header-only and its
# googletest package ships the sources. Included by the top-level CMakeLists.txt in place of
# find_package when the toolchain file (mingw-w64-x86_64.cmake) sets QV_CROSS_DEPENDENCIES.

# nlohmann/json through a directory that holds a symlink to just its headers, so that the
# Windows build does not see the rest of the host's /usr/include (whose glibc headers break it).
set(qv_header_dir "${CMAKE_BINARY_DIR}/header_only")
if(NOT EXISTS "/usr/include/nlohmann")
  message(FATAL_ERROR "/usr/include/nlohmann is missing: install nlohmann-json3-dev")
endif()
file(MAKE_DIRECTORY "${qv_header_dir}")
file(CREATE_LINK "/usr/include/nlohmann" "${qv_header_dir}/nlohmann" SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE "${qv_header_dir}")

# GoogleTest built from Debian's sources with the cross compiler, with its own flags; its own
# CMakeLists.txt defines the GTest:: aliases.
if(QV_BUILD_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL SYSTEM)
endif()
