// `fleet layers check` and `fleet layers migrate`: the version layers of a tavrel-fleet checkout,
// offline. A migration writes nothing unless its result checks, and each file it writes is
// replaced whole through a temporary file beside it, never through a link out of the checkout.

#include <filesystem>
#include <system_error>

#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/fleet/fleet_layers.hpp"
#include "devkit/src/fleet_versions/migrate.hpp"
#include "devkit/src/fleet_versions/model.hpp"

namespace tavrel::fleet {

namespace {

using nlohmann::json;

std::expected<fleet_versions::FleetFiles, CommandError> load_fleet_checkout(const std::filesystem::path& dir) {
  auto files = fleet_versions::read_fleet_yaml(dir);
  if (!files)
    return fail(exit_code::kUsage, dir.string() + ": not a tavrel-fleet checkout (" + files.error() + ")");
  return std::move(*files);
}

// The problems as one failure record (not an error report: the checkout is the person's).
int report_layer_problems(Output& out, const std::vector<fleet_versions::LayerProblem>& problems) {
  std::string message = "the version layers refuse:";
  json data = json::array();
  for (const auto& problem : problems) {
    message += "\n" + problem.path + ": " + problem.message;
    data.push_back({{"message", problem.message}, {"path", problem.path}});
  }
  CommandError error = new_command_error(exit_code::kUnexpected, std::move(message));
  error.data = json{{"problems", std::move(data)}};
  return out.emit_failure(error);
}

}  // namespace

Outcome run_layers_check(Output& out, const std::filesystem::path& dir) {
  const auto files = TAVREL_TRY(load_fleet_checkout(dir));
  const auto problems = fleet_versions::check_fleet_layers(files);
  if (!problems.empty()) return report_layer_problems(out, problems);
  return out.emit_result(json{{"problems", json::array()}}, "the version layers agree with fleet.yaml");
}

Outcome run_layers_migrate(Output& out, const std::filesystem::path& dir) {
  const auto files = TAVREL_TRY(load_fleet_checkout(dir));
  const auto result = fleet_versions::migrate_fleet_versions_today(files);
  if (!result.problems.empty()) return report_layer_problems(out, result.problems);
  for (const auto& [relative, text] : result.files) {
    // A folder the checkout lacks is not made: the write fails there, and the files written
    // before it stay as they are. Every folder on the way is reached from the checkout's root
    // without a link, and the file is replaced whole through the folder held, its mode kept.
    const std::filesystem::path path = dir / relative;
    const std::filesystem::path place(relative);
    auto folder = hold_folder_below(dir, place.parent_path());
    if (!folder) return fail(exit_code::kUnexpected, path.string() + ": " + held_failure_text(folder.error()));
    const auto there = folder->look(place.filename().string());
    if (!there) return fail(exit_code::kUnexpected, path.string() + ": " + held_failure_text(there.error()));
    if (there->kind == HeldKind::kLink)
      return fail(exit_code::kUnexpected,
                  path.string() + ": " + held_failure_text(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    if (auto error = folder->replace_file(place.filename().string(), text, HeldMode::of_replaced()))
      return fail(exit_code::kUnexpected, path.string() + ": " + held_failure_text(error));
  }

  json data = {{"files", json::array()}, {"pinned", json(result.pinned)}, {"exceptions", json(result.exceptions)}};
  for (const auto& [relative, text] : result.files) data["files"].push_back(relative);
  std::string text = std::to_string(result.files.size()) + " file(s) written\n";
  for (const auto& [env, apps] : result.pinned)
    text += env + ": " + std::to_string(apps.size()) + " application version(s) pinned\n";
  for (const auto& [env, count] : result.exceptions) text += env + ": " + std::to_string(count) + " server exception(s)\n";
  return out.emit_result(data, text);
}

}  // namespace tavrel::fleet
