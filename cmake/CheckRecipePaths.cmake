# Fails when a path under build/linux/ that the document DOC names (a test program its recipes
# run by hand) is missing from the build tree BUILD_DIR, as a program renamed since, or never
# built, would be. Run as a test, after the build.
#
#   cmake -DDOC=<file> -DBUILD_DIR=<dir> -P CheckRecipePaths.cmake
file(READ "${DOC}" text)
string(REGEX MATCHALL "build/linux/[A-Za-z0-9_./-]+" paths "${text}")
set(missing "")
foreach(path IN LISTS paths)
  string(REGEX REPLACE "^build/linux/" "${BUILD_DIR}/" built "${path}")
  if(NOT EXISTS "${built}")
    string(APPEND missing "\n  ${path}")
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "${DOC} names what this build does not make:${missing}")
endif()
