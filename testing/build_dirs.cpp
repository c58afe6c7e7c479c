#include "testing/build_dirs.hpp"

#include "cli/src/base/host/program_module.hpp"

namespace tavrel::testing {

const std::string& source_dir() {
  static const std::string dir = TAVREL_SOURCE_DIR;
  return dir;
}

const std::string& binary_dir() {
  static const std::string dir = TAVREL_BINARY_DIR;
  return dir;
}

namespace {

// The tests' programs live in their folders of the build tree, the modules in the program's:
// they are taken from there (checked as the program checks its own) when none is beside a test.
[[maybe_unused]] const bool kModulesFound = [] {
  set_program_module_fallback(binary_dir() + "/cli/src/app");
  return true;
}();

}  // namespace

}  // namespace tavrel::testing
