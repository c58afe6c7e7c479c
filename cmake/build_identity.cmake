# Writes the build identity header: the release version, the source commit and the build number.
# A release build names all three (TAVREL_SOURCE_SHA, TAVREL_PIPELINE_IID); a build from a
# checkout takes the tree's HEAD and has no build number. The header is rewritten only when its
# text changes, so that nothing is compiled again for a commit it already names.
#
# Inputs: OUT (the header), SOURCE_DIR, VERSION, SOURCE_SHA (may be empty), PIPELINE_IID (may be
# empty).
string(TOLOWER "${SOURCE_SHA}" sha)
if(sha STREQUAL "")
  find_program(git_program git)
  if(git_program)
    execute_process(COMMAND "${git_program}" -C "${SOURCE_DIR}" rev-parse --verify -q HEAD
                    OUTPUT_VARIABLE sha OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET
                    RESULT_VARIABLE git_result)
    if(NOT git_result EQUAL 0)
      set(sha "")
    endif()
  endif()
  if(NOT sha MATCHES "^[0-9a-f]+$")
    # Outside a checkout (a source archive) nothing tells the commit: forty zeros say so.
    set(sha "0000000000000000000000000000000000000000")
  endif()
endif()
string(LENGTH "${sha}" sha_length)
if(NOT sha MATCHES "^[0-9a-f]+$" OR NOT sha_length EQUAL 40)
  message(FATAL_ERROR "the source commit must be 40 hexadecimal digits: ${sha}")
endif()
string(SUBSTRING "${sha}" 0 9 short_sha)
if(PIPELINE_IID STREQUAL "")
  set(has_pipeline 0)
  set(pipeline 0)
elseif(PIPELINE_IID MATCHES "^[0-9]+$")
  set(has_pipeline 1)
  set(pipeline "${PIPELINE_IID}")
else()
  message(FATAL_ERROR "the build number must be a whole number: ${PIPELINE_IID}")
endif()
set(text "// Written by cmake/build_identity.cmake at build time.
#define TAVREL_BUILD_VERSION \"${VERSION}+${short_sha}\"
#define TAVREL_BUILD_SOURCE_SHA \"${sha}\"
#define TAVREL_BUILD_HAS_PIPELINE ${has_pipeline}
#define TAVREL_BUILD_PIPELINE_IID ${pipeline}ULL
")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
