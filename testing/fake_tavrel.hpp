#pragma once
// The fake command-line program of the desktop program's tests (testing/fake_programs/tavrel)
// over a temporary folder of answers: each call is logged, and what a call prints is the
// answer file named by its arguments.

#include <string>
#include <vector>
#include <string_view>

#include "testing/temp_dir.hpp"

namespace tavrel::testing {

/// A folder of answers, made the fake's folder (FAKE_TAVREL_DIR) for this process and its
/// children while the object lives.
class FakeTavrel {
 public:
  FakeTavrel();
  ~FakeTavrel();
  FakeTavrel(const FakeTavrel&) = delete;
  FakeTavrel& operator=(const FakeTavrel&) = delete;

  /// The fake program's path.
  static std::string program();
  /// What a call with `args` (without the final --json; "default" for any other) prints: one
  /// line a line, "@..." lines being the acts the fake's header lists.
  void answer(std::string_view args, std::string_view lines) const;
  /// Every call's arguments so far, one call a line.
  std::string calls() const;
  /// Every call's arguments so far, word by word (the final --json included).
  std::vector<std::vector<std::string>> words() const;
  /// A file the fake wrote into its folder (grandchild.pid, signals.txt).
  std::string read(std::string_view name) const { return dir_.read(name); }
  /// The folder itself.
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_{"fake-tavrel"};
};

}  // namespace tavrel::testing
