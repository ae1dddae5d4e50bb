# Run at every build (cmake -P): writes the build's version, git commit,
# branch and date into OUTPUT, touching it only when they changed, so that a new commit
# shows in the version without configuring again and an unchanged tree
# rebuilds nothing.
execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE git_hash OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
# The version: the nearest tag (with the commits since and the commit), or
# the commit alone when the tree has no tag.
execute_process(COMMAND git describe --tags --always WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE git_version OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
execute_process(COMMAND git rev-parse --abbrev-ref HEAD WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE git_branch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
string(TIMESTAMP build_date "%Y-%m-%d" UTC)
set(text "// Written by version_build.cmake at build time.\n#pragma once\n")
if(git_hash)
  string(APPEND text "#define TAVO_GIT_HASH \"${git_hash}\"\n#define TAVO_GIT_BRANCH \"${git_branch}\"\n")
  string(APPEND text "#define TAVO_VERSION \"${git_version}\"\n")
endif()
string(APPEND text "#define TAVO_BUILD_DATE \"${build_date}\"\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
