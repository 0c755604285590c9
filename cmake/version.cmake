# The version that `vandrel -version` prints and the metrics page's build info
# carries, fixed when the build is configured: the project's version (the one the
# package carries too), and for a build from a clone the commit it was built from,
# `git describe --always --dirty --exclude='*'` (the abbreviated commit, with
# "-dirty" for uncommitted changes; no tag ever replaces it). Both are read anew at
# each configure, not at each build.
set(VANDREL_BUILD_COMMIT "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(
    COMMAND "${GIT_EXECUTABLE}" describe --always --dirty --exclude=*
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    RESULT_VARIABLE vandrel_git_result
    OUTPUT_VARIABLE vandrel_git_commit
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
  if(vandrel_git_result EQUAL 0)
    set(VANDREL_BUILD_COMMIT "${vandrel_git_commit}")
  endif()
endif()
if(VANDREL_BUILD_COMMIT STREQUAL "")
  message(STATUS "vandrel version: ${PROJECT_VERSION}")
else()
  message(STATUS "vandrel version: ${PROJECT_VERSION} (${VANDREL_BUILD_COMMIT})")
endif()

set(VANDREL_GENERATED_DIR "${PROJECT_BINARY_DIR}/generated")
configure_file("${PROJECT_SOURCE_DIR}/src/app/build_version.h.in" "${VANDREL_GENERATED_DIR}/app/build_version.h" @ONLY)
