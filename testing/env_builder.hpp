#pragma once
// Environment snapshots for tests: exactly the variables a test names, with a private home and
// configuration folder so that nothing reads or writes the real ones.

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/src/base/host/env.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::testing {

/// Builds an `Env`. By default HOME is "<temp>/home" (created) and TAVREL_CONFIG_DIR is
/// "<temp>/config" (not created: the program makes it, as on a fresh machine), and the current
/// folder is the temporary folder itself. Keep the builder alive while its Env is in use: an
/// owned temporary folder goes away with it.
class EnvBuilder {
 public:
  using Vars = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  /// Uses a temporary folder of its own; `vars` are set on top of the defaults.
  explicit EnvBuilder(Vars vars = {});
  /// Uses `dir` (which must outlive the builder) instead of a folder of its own.
  explicit EnvBuilder(const TempDir& dir, Vars vars = {});

  /// Sets (or replaces) a variable.
  EnvBuilder& set(std::string_view name, std::string_view value);
  /// Removes a variable, the defaults included.
  EnvBuilder& unset(std::string_view name);
  /// Copies a variable (PATH, typically) from the test process when it is set there.
  EnvBuilder& inherit(std::string_view name);
  /// Sets the current folder of the snapshot (and of a program run with it).
  EnvBuilder& cwd(const std::filesystem::path& folder);

  /// The snapshot as built so far.
  Env build() const { return Env(vars_, cwd_); }

  /// The temporary folder in use.
  const TempDir& temp() const { return *dir_; }
  /// The default home folder, "<temp>/home".
  std::filesystem::path home() const { return dir_->file("home"); }
  /// The default configuration folder, "<temp>/config".
  std::filesystem::path config_dir() const { return dir_->file("config"); }

 private:
  void set_defaults(Vars vars);

  std::optional<TempDir> owned_;
  const TempDir* dir_;
  Env::Vars vars_;
  std::string cwd_;
};

}  // namespace tavrel::testing
