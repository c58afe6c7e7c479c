# Sanitizer and fuzzing builds. Both apply to every target of the build, so that a report can
# come from any library a test or a fuzz target reaches. CI's sanitizer tree turns both on with
# clang (scripts/sanitize.sh): one tree builds every test and every fuzz target.
#
#   TAVREL_SANITIZE=ON   AddressSanitizer and UndefinedBehaviorSanitizer, no recovery: the first
#                        report ends the process with a failure (CI runs every test this way).
#   TAVREL_FUZZ=ON       clang only: the libraries are instrumented for libFuzzer as well, and
#                        the targets under fuzz/ are built.

option(TAVREL_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TAVREL_FUZZ "Build the libFuzzer targets (clang)" OFF)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # The secret masks prove their lookup tables at compile time; that proof takes more steps than
  # clang's default budget for constant evaluation.
  add_compile_options(-fconstexpr-steps=50000000)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
  # libstdc++ offers std::expected only when __cpp_concepts says C++20's final concepts; clang
  # before 19 implements what <expected> needs (conditionally trivial special members) but still
  # reports the older value.
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()

if(TAVREL_SANITIZE OR TAVREL_FUZZ)
  set(TAVREL_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer)
  add_compile_options(${TAVREL_SANITIZER_FLAGS})
  add_link_options(${TAVREL_SANITIZER_FLAGS})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # g++'s name for an AddressSanitizer build, which the tests' memory bounds look for; clang 16
    # tells it only through __has_feature.
    add_compile_definitions(__SANITIZE_ADDRESS__=1)
  endif()
  # The instrumented globals make a third of each test binary relocations, one entry per pointer;
  # packed (glibc 2.36 reads them) they take a few bytes.
  if(NOT WIN32)
    add_link_options(LINKER:-z,pack-relative-relocs)
  endif()
endif()

if(TAVREL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "TAVREL_FUZZ needs clang (for example CXX=clang++-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
