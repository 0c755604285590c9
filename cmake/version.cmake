# The version that `vandrel -version` prints, fixed when the build is configured:
# `git describe --tags --always --dirty` for a build from a clone ("1.0.0-5-gabc1234",
# or the bare commit before the first tag, with "-dirty" for uncommitted changes),
# else the project's version. It is read anew at each configure, not at each build.
set(VANDREL_BUILD_VERSION "${PROJECT_VERSION}")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" describe --tags --always --dirty
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    RESULT_VARIABLE vandrel_git_result
    OUTPUT_VARIABLE vandrel_git_version
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(vandrel_git_result EQUAL 0 AND NOT vandrel_git_version STREQUAL "")
    set(VANDREL_BUILD_VERSION "${vandrel_git_version}")
  endif()
endif()
message(STATUS "vandrel version: ${VANDREL_BUILD_VERSION}")

set(VANDREL_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${PROJECT_SOURCE_DIR}/src/app/build_version.h.in" "${VANDREL_GENERATED_DIR}/app/build_version.h" @ONLY)
