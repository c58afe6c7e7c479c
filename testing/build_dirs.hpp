#pragma once
// Where the tests find the source tree and the build tree. The two paths are compiled into one
// small library rather than into every test, so that a test's object does not depend on where
// the tree was checked out (a clone in another folder reuses the compiler cache).

#include <string>

namespace tavrel::testing {

/// The absolute path of the source tree (no trailing slash).
const std::string& source_dir();
/// The absolute path of the build tree (no trailing slash).
const std::string& binary_dir();

}  // namespace tavrel::testing
