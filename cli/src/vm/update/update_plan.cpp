// Which application goes to which version, and the refusals before anything changes.

#include <algorithm>

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/versions.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/vm/update/update.hpp"
#include "devkit/src/site_facts/site_facts.hpp"

namespace tavrel {

namespace {

// Equal texts are "same" before any version comparison, so "replace" is left for two different
// texts that compare as equal in order. The target is passed first to the comparison: a negative
// order means the target is the older one.
std::string plan_kind(const PlanEntry& entry) {
  if (entry.from == entry.to) return "same";
  const auto order = compare_dotted_versions(entry.to, entry.from);
  if (order < 0) return "downgrade";
  if (order == 0) return "replace";
  return "update";
}

// Accepts lower case letters, digits, "-", "." and "_", with a letter or digit in front. A name
// such as "-x" fails, so it cannot read as an option in the command that plan_vm_update builds.
bool is_plain_app_name(std::string_view app) {
  // front() on an empty view is undefined, so the empty name leaves first.
  if (app.empty()) return false;
  const auto lower_or_digit = [](char c) { return is_ascii_lower(c) || is_ascii_digit(c); };
  if (!lower_or_digit(app.front())) return false;
  return std::all_of(app.begin(), app.end(),
                     [&](char c) { return lower_or_digit(c) || c == '-' || c == '.' || c == '_'; });
}

CommandError not_an_app(const std::string& app) {
  return with_next_hint(new_command_error(exit_code::kUsage, app + " is not an application this VM runs"),
                        "tavrel vm lines");
}


}  // namespace

nlohmann::json plan_entries_json(const std::vector<PlanEntry>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries)
    list.push_back({{"app", e.app},
                    {"from", e.from},
                    {"to", e.to},
                    {"line", nullable(e.line)},
                    {"digest", nullable(e.digest)},
                    {"kind", plan_kind(e)}});
  return list;
}

std::string join_plan_apps(const std::vector<PlanEntry>& entries) {
  std::vector<std::string> apps;
  for (const auto& e : entries) apps.push_back(e.app);
  return join_texts(apps, ", ");
}

// The builds on the application's lines are searched before its released ones, and the first exact
// text match wins. An unknown application or version gives nullopt, not an error, and the plan
// entry then simply has no digest.
std::optional<std::string> find_build_digest(const LinesByApp& lines, std::string_view app, std::string_view version) {
  auto it = lines.find(std::string(app));
  if (it == lines.end()) return std::nullopt;
  for (const auto& [line, builds] : it->second.lines)
    for (const auto& build : builds)
      if (build.version == version) return build.digest;
  for (const auto& build : it->second.released)
    if (build.version == version) return build.digest;
  return std::nullopt;
}

// An empty list of names means every running application, and it is the lenient mode: an
// application with no line or with an older target is skipped. A named application is refused or
// planned instead, so the user hears about each name typed.
std::expected<std::vector<PlanEntry>, CommandError> check_vm_update_targets(const AppVersions& running,
                                                                            const std::optional<DesiredState>& desired,
                                                                            const LinesByApp& lines,
                                                                            const std::vector<std::string>& named) {
  // The names are checked before the loop, which walks the running applications and would drop an
  // unknown name without a word.
  for (const auto& app : named)
    if (!running.contains(app)) return fail(not_an_app(app));
  std::vector<PlanEntry> plan;
  for (const auto& [app, version] : running) {
    // The plan follows the order of the running applications, not of the names, so a name typed
    // twice still gives one entry.
    if (!named.empty() && std::find(named.begin(), named.end(), app) == named.end()) continue;
    std::optional<std::string> choice;
    if (desired)
      if (auto it = desired->apps.find(app); it != desired->apps.end()) choice = it->second;
    // The desired state wins; without a choice there, the application stays on the line its
    // running version belongs to.
    if (!choice) choice = parse_line_version(version);
    if (!choice) {
      if (named.empty()) continue;
      return fail(with_next_hint(new_command_error(exit_code::kRefused,
                                                   app + " runs " + version + ", a release, and no line is chosen for it"),
                                 shown_command({"tavrel", "vm", "config", "set", "--app", app}) + "=next|release"));
    }
    // Without names this stops the whole plan, not just the one application. With names, an
    // application set to off matters only if it was named.
    if (*choice == "off")
      return fail(with_next_hint(
          new_command_error(exit_code::kRefused,
                            app + " is set to off: removing an application needs a new VM, not an update"),
          "tavrel vm plan"));
    const std::string target = TAVREL_TRY(find_line_build(lines, app, *choice));
    // This compares text, so a different build of equal order stays in the plan as a "replace".
    if (target == version) continue;
    // Running 1.5.0 with target 1.4.0 is skipped when nothing was named. When the application was
    // named the entry stays, and refuse_downgrades decides on it later.
    if (named.empty() && compare_dotted_versions(target, version) < 0) continue;
    PlanEntry entry{app, version, target, std::nullopt, find_build_digest(lines, app, target)};
    // The moving choices "next" and "release" are kept as they are; for any other choice the line
    // is read from the target version.
    entry.line = (*choice == "next" || *choice == "release") ? choice : parse_line_version(target);
    plan.push_back(std::move(entry));
  }
  return plan;
}

// The entry starts from the version installed now, not from the one saved when the update began,
// and goes to the saved target. Nullopt means nothing is left to do for this application.
std::optional<PlanEntry> continue_update_item(const AppVersions& installed, const LinesByApp& lines,
                                              std::string_view app, const SavedApp& saved) {
  auto it = installed.find(std::string(app));
  if (it == installed.end()) return std::nullopt;
  // A repair starts and ends on the same version, so equal versions do not show that it is done;
  // only an update is dropped here.
  if (it->second == saved.to && !saved.repair) return std::nullopt;
  return PlanEntry{std::string(app), it->second, saved.to, parse_line_version(saved.to),
                   find_build_digest(lines, app, saved.to)};
}

// Names or --all replace the unfinished set with a fresh plan. Otherwise the saved applications
// alone are taken up, in their saved order unless one of them was a repair.
std::expected<std::vector<PlanEntry>, CommandError> plan_update_continuation(
    const RollbackRecord& unfinished, const AppVersions& running, const std::optional<DesiredState>& desired,
    const LinesByApp& lines, const std::vector<std::string>& named, bool all,
    std::span<const devkit::AppManifest> catalogue) {
  if (!named.empty() || all) return check_vm_update_targets(running, desired, lines, named);
  std::vector<PlanEntry> plan;
  bool repairs = false;
  for (const auto& [app, saved] : unfinished.apps) {
    repairs = repairs || saved.repair;
    if (auto item = continue_update_item(running, lines, app, saved)) plan.push_back(std::move(*item));
  }
  if (!repairs || plan.empty()) return plan;
  // A repair taken up again must still put an application after the ones it depends on.
  std::vector<std::string> names;
  for (const auto& e : plan) names.push_back(e.app);
  std::vector<PlanEntry> ordered;
  // plan_reinstall only lends its order here. The entries moved over are those built above, with
  // their own target, line and digest.
  for (const auto& step : TAVREL_TRY(plan_reinstall(catalogue, running, names)))
    for (auto& e : plan)
      if (e.app == step.app) ordered.push_back(std::move(e));
  return ordered;
}

// From and to are both the running version. This equality is what later marks an entry as a
// repair, in run_vm_update and in the busy check before the checkpoint.
std::expected<std::vector<PlanEntry>, CommandError> plan_reinstall(std::span<const devkit::AppManifest> catalogue,
                                                                   const AppVersions& running,
                                                                   const std::vector<std::string>& named) {
  const auto ordered = TAVREL_TRY(devkit::order_update_apps(catalogue, running, named));
  std::vector<PlanEntry> plan;
  for (const auto& app : ordered) plan.push_back({app.app, app.version, app.version, app.line, std::nullopt});
  return plan;
}

// Builds the answer to a run without --yes and changes nothing itself. Each way out carries the
// plan as error data, so a program can read what would have been updated.
CommandError plan_vm_update(std::string_view name, const std::vector<PlanEntry>& entries, bool continuing) {
  const std::string vm(name);
  CommandError refusal =
      new_command_error(exit_code::kRefused, vm + " would update " + join_plan_apps(entries) + ": not done without --yes");
  const nlohmann::json data = {{"name", vm}, {"plan", plan_entries_json(entries)}};
  // A continuation is confirmed as it was asked: the applications it was given stay its own.
  if (continuing) return with_error_data(with_confirmation_hint(std::move(refusal)), data);
  // Otherwise the confirmation names the applications of the plan shown, so that it updates no more.
  std::vector<std::string> words = {"tavrel", "vm", "update", vm};
  for (const auto& e : entries) {
    // One name that is not plain is enough to show no update command at all; the hint then leads
    // to the VM's configuration.
    if (!is_plain_app_name(e.app))
      return with_error_data(with_next_hint(std::move(refusal), shown_command({"tavrel", "vm", "config", "show", vm})),
                             data);
    words.insert(words.end(), {"--app", e.app});
  }
  words.emplace_back("--yes");
  return with_error_data(with_next_hint(std::move(refusal), shown_command(words)), data);
}

std::string reinstall_next_hint(std::string_view name, const std::vector<std::string>& apps) {
  std::vector<std::string> words = {"tavrel", "vm", "update", std::string(name)};
  for (const auto& app : apps) words.insert(words.end(), {"--app", app});
  words.insert(words.end(), {"--reinstall", "--yes"});
  return shown_command(words);
}

// Collects every forbidden downgrade first and refuses them in one message. The allowed set comes
// from the agent's facts, so this can run only after those are read, and it has to run before the
// checkpoint for "nothing changed" to hold.
std::expected<void, CommandError> refuse_downgrades(const std::vector<PlanEntry>& plan,
                                                    const std::set<std::string>& allowed) {
  std::vector<std::string> changes, apps, froms;
  for (const auto& e : plan) {
    // Repairs and equal orders pass. From 2.1.0 to 2.0.0 is refused unless the application is in
    // the allowed set.
    if (e.to == e.from || compare_dotted_versions(e.to, e.from) >= 0 || allowed.contains(e.app)) continue;
    changes.push_back(e.app + " " + recorded_version_line(e.from) + " -> " + recorded_version_line(e.to));
    apps.push_back(e.app);
    froms.push_back(recorded_version_line(e.from));
  }
  if (changes.empty()) return {};
  return fail(attach_hint(
      with_next_hint(new_command_error(exit_code::kRefused,
                                       join_texts(changes, ", ") + " goes to an older release: a downgrade, which the ov fleet does "
                                                       "not allow for " +
                                           join_texts(apps, ", ") +
                                           " (allow_downgrade for the application in tavrel-fleet-eph's fleet.yaml, and "
                                           "a target MSI built with allow_downgrades); nothing changed"),
                     "tavrel vm lines (builds of the same release go back), or tavrel vm apply for a new VM from an image"),
      join_texts(apps, ", ") + " cannot go back to an older version yet: the update system does not allow it for this application. "
                   "Nothing was changed; your site still runs " +
          join_texts(froms, ", ") + "."));
}

}  // namespace tavrel
