#include "testing/build_dirs.hpp"

namespace tavrel::testing {

const std::string& source_dir() {
  static const std::string dir = TAVREL_SOURCE_DIR;
  return dir;
}

const std::string& binary_dir() {
  static const std::string dir = TAVREL_BINARY_DIR;
  return dir;
}

}  // namespace tavrel::testing
