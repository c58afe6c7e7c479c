# Shared build rules: one static library per folder, tests beside the code.

set(TAVREL_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
# Warnings are errors in CI and in development (scripts/ turn this on), never by default: a user's
# or a packager's build must not depend on a warning-free compiler. g++ 12 warns falsely from
# libstdc++'s own headers when optimising (-Wrestrict, and -Wmaybe-uninitialized on a std::string in
# an aggregate), so those stay warnings even here.
if(TAVREL_WERROR)
  list(APPEND TAVREL_WARNINGS -Werror $<$<CXX_COMPILER_ID:GNU>:-Wno-error=restrict>
       $<$<CXX_COMPILER_ID:GNU>:-Wno-error=maybe-uninitialized>)
  # At -O3 (Release) g++ 12 also warns falsely of bounds in the libstdc++ string and tuple code it
  # inlined into a caller (-Warray-bounds, -Wstringop-overflow): warnings there too.
  list(APPEND TAVREL_WARNINGS $<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release>>:-Wno-error=array-bounds>
       $<$<AND:$<CXX_COMPILER_ID:GNU>,$<CONFIG:Release>>:-Wno-error=stringop-overflow>)
endif()

function(tavrel_flags target)
  target_compile_options(${target} PRIVATE ${TAVREL_WARNINGS}
    "-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=")
endfunction()

# Batched compiles for the trees that CI builds once and throws away (Release, sanitizer):
# each library's and test's own sources are compiled a few at a time as one translation unit, so
# the heavy headers are parsed once per batch instead of once per file. The default build, the
# one developers work in, compiles every file alone. A name that two files of one target both
# define at file scope (an anonymous-namespace helper, a `static` function) clashes only in a
# batch: such a batch is compiled file by file after all (see below), and
# `bash scripts/unity-check.sh` lists the clashes in minutes. Every test still runs in the
# batched trees, which is what would show an overload that a batch resolved differently.
option(TAVREL_UNITY "Compile each target's sources in batches (CI's throw-away trees)" OFF)
set(TAVREL_UNITY_BATCH 8 CACHE STRING "sources per batch when TAVREL_UNITY is on")
# Targets whose files share file-scope names today: compiled file by file, so that no build
# tries their batches first. A clash that comes later does not fail the build either: the
# launcher compiles that batch file by file, with a warning (cmake/unity_compile.sh); renaming
# the name, or adding the target here, takes the retry away.
set(TAVREL_UNITY_ALONE
  tavrel_agent_runs_test tavrel_check tavrel_connect_ssh tavrel_dbdelve tavrel_desktop_core
  tavrel_desktop_ops tavrel_desktop_panel_test tavrel_desktop_tray tavrel_dev
  tavrel_dev_app_doctor tavrel_dev_app_doctor_test tavrel_dev_clone tavrel_dev_clone_test
  tavrel_dev_core_test tavrel_dev_in_site tavrel_dev_in_site_test tavrel_dev_lab
  tavrel_dev_lab_test tavrel_dev_product tavrel_dev_product_test tavrel_dev_site
  tavrel_dev_site_test tavrel_dev_supervisor tavrel_dev_telemetry_test tavrel_e2e_test
  tavrel_enrol_test tavrel_errors_test tavrel_fleet tavrel_fleet_view tavrel_health
  tavrel_hypervisor_test tavrel_images tavrel_issues_friction_test tavrel_issues_review_test
  tavrel_issues_test tavrel_kit tavrel_loop_gitlab_test tavrel_loop_summary_test tavrel_monitoring
  tavrel_setup_test tavrel_site tavrel_site_test tavrel_testing tavrel_vm_core_test
  tavrel_vm_restore tavrel_vm_restore_test tavrel_vm_up_test tavrel_vm_update_test
  tavrel_worker_test)
if(TAVREL_UNITY AND CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/unity_compile.sh ${CMAKE_CXX_COMPILER_LAUNCHER})
elseif(TAVREL_UNITY)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_SOURCE_DIR}/cmake/unity_compile.sh)
endif()

# Sets `out` to `sources` with the target's own .cpp files replaced by batch files, when the
# tree batches the target (TAVREL_UNITY, and not one of TAVREL_UNITY_ALONE).
function(tavrel_unity_sources out name)
  if(TAVREL_UNITY AND NOT name IN_LIST TAVREL_UNITY_ALONE)
    tavrel_batch_sources(result ${name} ${ARGN})
  else()
    set(result ${ARGN})
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# Sets `out` to `sources` with their .cpp files in the tree replaced by batch files of
# TAVREL_UNITY_BATCH sources each, in order. A batch file names its sources relative to the tree
# (found through the tree's include folder), never by absolute path, so the compiler cache serves
# a clone in another folder as it does for the unbatched files. Generated sources and other files
# are compiled alone.
function(tavrel_batch_sources out name)
  set(result)
  set(batch)
  set(batches)
  foreach(source IN LISTS ARGN)
    if(IS_ABSOLUTE "${source}")
      set(path "${source}")
    else()
      set(path "${CMAKE_CURRENT_SOURCE_DIR}/${source}")
    endif()
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${path}" NORMALIZE inside)
    # A build folder inside the tree holds generated sources and other batches, which stay alone.
    cmake_path(IS_PREFIX CMAKE_BINARY_DIR "${path}" NORMALIZE generated)
    if(NOT source MATCHES "\\.cpp$" OR NOT inside OR generated OR NOT EXISTS "${path}")
      list(APPEND result "${source}")
      continue()
    endif()
    file(RELATIVE_PATH relative "${CMAKE_SOURCE_DIR}" "${path}")
    list(APPEND batch "${relative}")
    list(LENGTH batch size)
    if(size GREATER_EQUAL TAVREL_UNITY_BATCH)
      list(JOIN batch "|" joined)
      list(APPEND batches "${joined}")
      set(batch)
    endif()
  endforeach()
  if(batch)
    list(JOIN batch "|" joined)
    list(APPEND batches "${joined}")
  endif()
  set(index 0)
  foreach(joined IN LISTS batches)
    string(REPLACE "|" ";" members "${joined}")
    set(content "// Generated by the build: one batch of ${name}'s sources.\n")
    foreach(member IN LISTS members)
      string(APPEND content "#include \"${member}\"\n")
    endforeach()
    set(file "${CMAKE_CURRENT_BINARY_DIR}/unity/${name}_${index}.cpp")
    # Rewritten only when it changes, so that configuring again rebuilds nothing.
    file(CONFIGURE OUTPUT "${file}" CONTENT "${content}")
    list(APPEND result "${file}")
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

# tavrel_module(name OUTPUT_NAME stem FOLDER dir [LINK_IN_RUNTIME] SOURCES a.cpp ... DEPS lib ...):
# a library the program opens when it first needs it, built as lib<stem>.so into the program's
# folder of the build tree (where the program looks beside itself), its symbols hidden but for
# its entry. LINK_IN_RUNTIME links the C++ runtime in as the program does in a release build.
function(tavrel_module name)
  cmake_parse_arguments(ARG "LINK_IN_RUNTIME" "OUTPUT_NAME;FOLDER" "SOURCES;DEPS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  # The JSON members that its sources may call rather than inline (cli/src/base/records/json.hpp).
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} tavrel_json)
  set_target_properties(${name} PROPERTIES
    PREFIX "lib" OUTPUT_NAME ${ARG_OUTPUT_NAME}
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${ARG_FOLDER}
    CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  tavrel_flags(${name})
  if(ARG_LINK_IN_RUNTIME)
    # The runtime linked in stays the module's own: exported, each of its thousands of symbols
    # would be looked up through every library loaded so far when the module is opened.
    target_link_options(${name} PRIVATE ${TAVREL_RUNTIME_LINK_IN} -Wl,--exclude-libs,ALL)
  endif()
endfunction()

# tavrel_library(name SOURCES a.cpp ... DEPS lib ...)
set(TAVREL_TEST_KIT_DIR "${CMAKE_SOURCE_DIR}/testing")
function(tavrel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  tavrel_unity_sources(sources ${name} ${ARG_SOURCES})
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  tavrel_flags(${name})
  # The test kit's fakes and fixtures are the tests' own code, compiled as the tests are.
  cmake_path(IS_PREFIX TAVREL_TEST_KIT_DIR "${CMAKE_CURRENT_SOURCE_DIR}" NORMALIZE in_kit)
  if(in_kit AND TAVREL_TEST_COMPILE_OPTIONS)
    target_compile_options(${name} PRIVATE ${TAVREL_TEST_COMPILE_OPTIONS})
  endif()
endfunction()

# tavrel_test(name SOURCES a_test.cpp ... DEPS lib ... [LABELS label ...]): one test binary whose
# cases CTest runs one by one ("<binary>/<Suite>.<Case>"), so that the cases of a long binary run
# side by side; LABELS mark its cases for `ctest -L` and `-LE`. COST (seconds) marks a binary of slow
# cases, which a tree without timings of its own (CI's clean clone) then starts first.
include(GoogleTest)
# Compile options of the test binaries' own sources only, after the build type's: every tree but a
# Debug one compiles them at -Og, where they only call the code under test, which keeps its level
# (-O2 -g in the default tree). A test file took half the time of -O2 and still steps in a debugger.
# Their debug information is line tables only (-g1): a failing test's backtrace and stepping keep
# their lines, only the test body's locals are not shown; a batch of test files compiles in about
# three quarters of the time with full information, and its object is a third of the size.
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(TAVREL_TEST_COMPILE_OPTIONS_DEFAULT "")
else()
  set(TAVREL_TEST_COMPILE_OPTIONS_DEFAULT "-Og;-g1")
endif()
set(TAVREL_TEST_COMPILE_OPTIONS "${TAVREL_TEST_COMPILE_OPTIONS_DEFAULT}" CACHE STRING
    "extra compile options of the test binaries' sources")
# Build folders configured with an earlier default (none, then -Og alone) take the new one, once.
if(NOT TAVREL_TEST_COMPILE_OPTIONS_SEEN STREQUAL "g1")
  if(TAVREL_TEST_COMPILE_OPTIONS STREQUAL "" OR
     (TAVREL_TEST_COMPILE_OPTIONS_SEEN AND TAVREL_TEST_COMPILE_OPTIONS STREQUAL "-Og"))
    set(TAVREL_TEST_COMPILE_OPTIONS "${TAVREL_TEST_COMPILE_OPTIONS_DEFAULT}" CACHE STRING
        "extra compile options of the test binaries' sources" FORCE)
  endif()
  set(TAVREL_TEST_COMPILE_OPTIONS_SEEN "g1" CACHE INTERNAL "")
endif()
# The test binaries' own sources are batched in every tree (TAVREL_UNITY_BATCH a batch), the
# default one too: the files of one test binary read the same heavy headers (gtest, the JSON types,
# the kit) and instantiate the same templates, so a batch of eight costs about what two or three
# of its files cost alone. The price is an edit of one test file, which compiles its whole batch
# again (a few seconds more); turn the option off in a folder of your own for a long edit-compile
# loop of one test.
option(TAVREL_TEST_UNITY "Compile each test binary's own sources in batches in every tree" ON)
function(tavrel_test name)
  if(NOT TAVREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "COST" "SOURCES;DEPS;LABELS" ${ARGN})
  # An empty value would vanish from the property list and shift the names after it.
  set(properties TIMEOUT 300)
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  if(ARG_COST)
    list(APPEND properties COST ${ARG_COST})
  endif()
  # The tests that drive the built programs end to end are what CI's Release tree builds and runs
  # (the target tavrel_release_tree, CMakeLists.txt).
  if(ARG_LABELS MATCHES "^(e2e|desktop-e2e)$")
    set_property(GLOBAL APPEND PROPERTY TAVREL_RELEASE_TESTS ${name})
  endif()
  if(TAVREL_TEST_UNITY AND NOT TAVREL_UNITY AND NOT name IN_LIST TAVREL_UNITY_ALONE)
    tavrel_batch_sources(sources ${name} ${ARG_SOURCES})
  else()
    tavrel_unity_sources(sources ${name} ${ARG_SOURCES})
  endif()
  add_executable(${name} ${sources})
  if(TAVREL_TEST_UNITY AND NOT TAVREL_UNITY)
    # A clash that only a batch shows costs that batch a compile file by file, as in the batched
    # trees, never the build.
    set(launcher ${CMAKE_SOURCE_DIR}/cmake/unity_compile.sh ${CMAKE_CXX_COMPILER_LAUNCHER})
    set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_link_libraries(${name} PRIVATE tavrel_build_dirs)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  tavrel_flags(${name})
  if(TAVREL_TEST_COMPILE_OPTIONS)
    target_compile_options(${name} PRIVATE ${TAVREL_TEST_COMPILE_OPTIONS})
  endif()
  # The cases are listed when ctest starts (under the environment of the run, so the sanitizer
  # settings of scripts/sanitize.sh apply to the listing too), and again only when the binary changed.
  gtest_discover_tests(${name} TEST_PREFIX "${name}/" DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ${properties})
endfunction()

# tavrel_test_uses_program(target): building the test `target` builds the program `tavrel` first,
# for tests that drive the built program. The program's target may be defined by a folder
# configured later, so the dependency is added once every folder has been read (the call defers
# itself, its target fixed now).
function(tavrel_test_uses_program target)
  if(ARGC GREATER 1)
    if(TARGET ${target} AND TARGET tavrel)
      add_dependencies(${target} tavrel)
    endif()
    return()
  endif()
  cmake_language(EVAL CODE
    "cmake_language(DEFER DIRECTORY [[${CMAKE_SOURCE_DIR}]] CALL tavrel_test_uses_program [[${target}]] now)")
endfunction()

# tavrel_batched_test(name LIBRARY lib SOURCES a_test.cpp ...): the library's tests once more, in
# every tree, against the library's sources compiled in the batches of the batched trees. For a
# library whose results a batch could change without a compile error: a helper of one file that
# the same name in another file's nearer namespace hides still compiles, and does something else.
# The batched trees run the plain test against the same batches already.
function(tavrel_batched_test name)
  if(TAVREL_UNITY)
    return()
  endif()
  cmake_parse_arguments(ARG "" "LIBRARY" "SOURCES" ${ARGN})
  get_target_property(library_sources ${ARG_LIBRARY} SOURCES)
  get_target_property(library_deps ${ARG_LIBRARY} LINK_LIBRARIES)
  tavrel_batch_sources(batches ${ARG_LIBRARY} ${library_sources})
  tavrel_test(${name} SOURCES ${ARG_SOURCES} ${batches} DEPS ${library_deps})
endfunction()

# tavrel_python_test(name script [args...]): a check written in Python, run with the source tree's
# root and `args`; without python3 the test fails and names its package, never skips.
function(tavrel_python_test name script)
  find_program(TAVREL_PYTHON3 python3)
  if(TAVREL_PYTHON3)
    add_test(NAME ${name} COMMAND ${TAVREL_PYTHON3} ${script} ${CMAKE_SOURCE_DIR} ${ARGN})
  else()
    add_test(NAME ${name} COMMAND ${CMAKE_COMMAND} -E echo "python3 is missing: install the Debian package python3")
    set_tests_properties(${name} PROPERTIES WILL_FAIL ON)
  endif()
endfunction()
