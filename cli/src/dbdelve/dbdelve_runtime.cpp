// The Visual C++ runtime DBDelve's Windows build needs: which of its files this computer lacks.

#include <nlohmann/json.hpp>

#include "cli/src/dbdelve/dbdelve.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// The order here is the order of the names in the missing list, and so in the message and the
// error's JSON as well.
constexpr const char* kRuntimeFiles[] = {"VCRUNTIME140.dll", "VCRUNTIME140_1.dll", "MSVCP140.dll"};

constexpr std::string_view kRuntimeHint =
    "run `tavrel setup` (one administrator confirmation installs it), or: winget install --id Microsoft.VCRedist.2015+.x64";

// The error_code overload does not throw when the file status cannot be read. It gives false then,
// so a file that cannot be looked at counts as lacking, and so does a folder of the same name.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

// Gives the runtime files found in neither place, by bare name. An empty result means nothing is
// lacking, which is also the answer for paths that are not Windows ones, before the environment or
// the disk is looked at.
std::vector<std::string> check_vc_runtime(const Env& env, const DbdelvePaths& paths) {
  if (!paths.windows) return {};
  std::string windows_dir = "C:\\Windows";
  // SystemRoot comes first, windir is asked only when SystemRoot gives nothing, and C:\Windows
  // stays when neither does.
  if (auto root = env.get_nonempty("SystemRoot")) {
    windows_dir = std::string(*root);
  } else if (auto windir = env.get_nonempty("windir")) {
    windows_dir = std::string(*windir);
  }
  const fs::path system = fs::path(windows_dir) / "System32";
  std::vector<std::string> missing;
  for (const char* name : kRuntimeFiles) {
    // One copy is enough, in System32 or in paths.dir, so a name is reported only when both lack
    // it. With MSVCP140.dll in paths.dir alone, the list leaves it out.
    if (!regular_file(system / name) && !regular_file(paths.dir / name)) missing.emplace_back(name);
  }
  return missing;
}

// Meant for a list that is not empty: with no names the text would still say the runtime is
// lacking, followed by "()".
std::string vc_runtime_missing_message(const std::vector<std::string>& missing) {
  std::string names;
  // The separator goes before each name but the first, so two names give "VCRUNTIME140.dll,
  // MSVCP140.dll" with no comma at the end.
  for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
  return "DBDelve needs the Microsoft Visual C++ 2015-2022 x64 runtime, which this computer lacks (" + names + ")";
}

// The message and the hint as one line, for output that has no separate place for a hint.
std::string vc_runtime_missing_line(const std::vector<std::string>& missing) {
  return vc_runtime_missing_message(missing) + ": " + std::string(kRuntimeHint);
}

// Keeps the hint apart from the message, unlike the one-line form, and carries the names as a JSON
// array under "missing", so a program need not take them out of the text.
CommandError vc_runtime_missing_error(const std::vector<std::string>& missing) {
  return CommandError{vc_runtime_missing_message(missing), std::string(kRuntimeHint),
                      nlohmann::json{{"code", "dbdelve_runtime_missing"}, {"missing", missing}}, exit_code::kUnexpected};
}

}  // namespace tavrel
