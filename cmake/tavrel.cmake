# Shared build rules: one static library per folder, tests beside the code.

set(TAVREL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# Warnings are errors in CI and in development (scripts/ turn this on), never by default: a user's
# or a packager's build must not depend on a warning-free compiler. g++ 12 warns falsely from
# libstdc++'s own headers when optimising (-Wrestrict, and -Wmaybe-uninitialized on a std::string in
# an aggregate), so those stay warnings even here.
if(TAVREL_WERROR)
  list(APPEND TAVREL_WARNINGS -Werror -Wno-error=restrict -Wno-error=maybe-uninitialized)
endif()

function(tavrel_flags target)
  target_compile_options(${target} PRIVATE ${TAVREL_WARNINGS}
    "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")
endfunction()

# tavrel_library(name SOURCES a.cpp ... DEPS lib ...)
function(tavrel_library name)
  # LOCK names a resource (a fixed port) that the binary's cases hold one at a time.
  cmake_parse_arguments(ARG "" "LOCK" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tavrel_flags(${name})
endfunction()

# tavrel_test(name SOURCES a_test.cpp ... DEPS lib ...): one test binary whose cases CTest runs
# one by one ("<binary>/<Suite>.<Case>"), so that the cases of a long binary run side by side.
include(GoogleTest)
function(tavrel_test name)
  if(NOT TAVREL_TESTS)
    return()
  endif()
  # LOCK names a resource (a fixed port) that the binary's cases hold one at a time.
  cmake_parse_arguments(ARG "" "LOCK" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_link_libraries(${name} PRIVATE tavrel_build_dirs)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  tavrel_flags(${name})
  # The cases are listed when ctest starts (under the environment of the run, so the sanitizer
  # settings of scripts/sanitize.sh apply to the listing too), and again only when the binary changed.
  set(lock)
  if(ARG_LOCK)
    set(lock RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${name} TEST_PREFIX "${name}/" DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES TIMEOUT 300 ${lock})
endfunction()
