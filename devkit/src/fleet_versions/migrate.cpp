/*
 * Turns a fleet checkout held in memory into new texts for its environment and host files. The
 * layer model is built once from the input. Environments whose value is still Pinned get the
 * version that group_applied_version picks, then servers that differ from what their group applies
 * get exceptions. Both steps write into the result and into an overlay copy of the input, and the
 * overlay is what gets checked at the end. If a problem is left, the new texts are dropped while
 * the pinned versions and exception counts stay filled in.
 */
#include "devkit/src/fleet_versions/migrate.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "cli/src/base/text/ascii.hpp"
#include "devkit/src/fleet_versions/model.hpp"

namespace tavrel::fleet_versions {
namespace {

bool blank(std::string_view line) { return trim_ascii_space(line).empty(); }

// The caller must filter out Pinned, since std::get<Latest> throws for it. The stable line has the
// short form latest; another line needs the mapping, as in {latest: next}.
std::string render_value(const LevelValue& value) {
  if (const auto* exact = std::get_if<Exact>(&value)) return json_string_literal(exact->version);
  const auto& latest = std::get<Latest>(value);
  if (latest.line == Line::stable) return "latest";
  return "{latest: " + std::string(line_name(latest.line)) + "}";
}

// Rebuilds the whole block from parsed values, with the default merged in so that it takes its
// sorted place among the applications. The map holds pointers into the two arguments, which is
// fine for the length of this call.
std::string render_environment_block(const EnvironmentLevel& env, const std::map<std::string, LevelValue>& versions) {
  std::map<std::string, const LevelValue*> entries;
  for (const auto& [app, value] : versions) entries.emplace(app, &value);
  if (!std::holds_alternative<Pinned>(env.default_value)) entries.emplace("default", &env.default_value);
  std::string block = "versions:\n";
  for (const auto& [app, value] : entries) {
    if (std::holds_alternative<Pinned>(*value)) continue;
    block += "  " + app + ": " + render_value(*value) + "\n";
  }
  return block;
}

// Unlike in an environment file, the stable line is spelled out here as latest: stable, because
// each exception is a mapping that can also carry a reason and an end date.
std::string render_host_block(const ExceptionMap& exceptions) {
  std::string block = "versions:\n";
  for (const auto& [env, apps] : exceptions) {
    block += "  " + env + ":\n";
    for (const auto& [app, exception] : apps) {
      std::vector<std::string> parts;
      if (const auto* latest = std::get_if<Latest>(&exception.value)) {
        parts.push_back("latest: " + std::string(line_name(latest->line)));
      } else {
        parts.push_back("version: " + json_string_literal(std::get<Exact>(exception.value).version));
      }
      if (exception.reason) parts.push_back("reason: " + json_string_literal(*exception.reason));
      // The date goes out bare, as in until: 2030-01-01, while the reason is free text and needs
      // quoting.
      if (exception.until) parts.push_back("until: " + *exception.until);
      std::string joined;
      for (std::size_t i = 0; i < parts.size(); ++i) joined += (i ? ", " : "") + parts[i];
      block += "    " + app + ": {" + joined + "}\n";
    }
  }
  return block;
}

// A path without a file counts as empty text, so a host that had no file gets one holding just its
// versions block.
std::string text_of(const FleetFiles& files, const std::string& path) {
  const auto it = files.find(path);
  return it == files.end() ? std::string() : it->second;
}

}  // namespace

// ensure_ascii is false, so a letter such as é stays as it is. The replace handler substitutes
// invalid UTF-8, where the default handler would throw.
std::string json_string_literal(std::string_view text) {
  try {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    return "\"\"";
  }
}

// Works on lines and not on parsed YAML, so comments and key order outside the block survive. A
// block runs from versions: in the first column over the indented and blank lines after it; the
// first other line ends it.
std::string replace_versions_block(std::string_view text, std::string_view block) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // After the last line this is size + 1, which ends the loop as well.
    start = end + 1;
  }
  std::vector<std::string_view> kept;
  bool inside = false;
  for (std::string_view line : lines) {
    if (line.starts_with("versions:")) {
      inside = true;
      // A value on the key line goes with it, so versions: {a: 1} is removed in this one step.
      continue;
    }
    if (inside && (line.starts_with(' ') || line.starts_with('\t') || blank(line))) continue;
    inside = false;
    kept.push_back(line);
  }
  while (!kept.empty() && blank(kept.back())) kept.pop_back();
  std::string out;
  for (std::string_view line : kept) {
    out += line;
    out += '\n';
  }
  out += block;
  return out;
}

MigrationResult migrate_fleet_versions(const FleetFiles& files, std::string_view day) {
  MigrationResult result;
  const LayerModel model = build_layer_model(files, day);
  const VersionLayers& layers = model.layers;
  FleetFiles overlay = files;

  for (const auto& [key, group] : model.groups) {
    const auto& [env, app, origin] = key;
    // Servers under a site or server exception are in groups of their own and have no say in the
    // environment's majority.
    if (origin.kind != OriginKind::environment || !std::holds_alternative<Pinned>(group.value)) continue;
    const auto level = layers.environments.find(env);
    // An environment without a file has nowhere to take a versions block, so it stays as it is.
    if (level == layers.environments.end() || !level->second.path) continue;
    if (auto version = group_applied_version(group)) result.pinned[env][app] = std::move(*version);
  }

  for (const auto& [env, apps] : result.pinned) {
    // at() finds its entry and the path is set, because the loop above took no other environments.
    const EnvironmentLevel& level = layers.environments.at(env);
    std::map<std::string, LevelValue> versions = level.versions;
    for (const auto& [app, version] : apps) versions.insert_or_assign(app, Exact{version});
    const std::string& path = *level.path;
    const std::string text = replace_versions_block(text_of(files, path), render_environment_block(level, versions));
    result.files[path] = text;
    overlay[path] = text;
  }

  std::map<std::string, ExceptionMap> added;
  for (const auto& [key, group] : model.groups) {
    const auto& [env, app, origin] = key;
    // A server's own exception is kept as written, even if it disagrees with the pin.
    if (origin.kind == OriginKind::server) continue;
    // An environment pinned above now applies its majority exactly; the others as they stand.
    std::optional<std::string> applied = group_applied_version(group);
    if (!applied) continue;
    for (const auto& [host, pin] : group.servers) {
      if (pin == *applied) continue;
      added[host][env].insert_or_assign(app, LayerException{std::string(kMigrationReason), std::nullopt, Exact{pin}});
      ++result.exceptions[env];
    }
  }

  // The whole block is written anew, so the host's existing exceptions are merged in first or they
  // would be lost. None is overwritten: applications that had one were in a server group and
  // skipped above.
  for (const auto& [host, new_exceptions] : added) {
    ExceptionMap merged;
    if (const auto current = layers.server_exceptions.find(host); current != layers.server_exceptions.end()) {
      merged = current->second;
    }
    for (const auto& [env, apps] : new_exceptions) {
      for (const auto& [app, exception] : apps) merged[env].insert_or_assign(app, exception);
    }
    const auto file = layers.server_files.find(host);
    const std::string path = file != layers.server_files.end() ? file->second : "hosts/" + host + ".yaml";
    const std::string text = replace_versions_block(text_of(files, path), render_host_block(merged));
    result.files[path] = text;
    overlay[path] = text;
  }

  result.problems = check_version_layers(overlay, day);
  // A rewritten file keeps only what the layers could read of it: a value or an exception they
  // refused, or a text that is no YAML, would vanish from it. Such a refusal
  // stays a problem, so nothing is written until the file is mended by hand.
  for (const LayerProblem& problem : layers.problems) {
    if (result.files.contains(problem.path)) result.problems.push_back(problem);
  }
  // So would an entry that the layers leave out without a word.
  for (const auto& [path, unused] : result.files) {
    // Reads the input text, since the new text no longer holds such an entry.
    for (LayerProblem& problem : unread_version_entries(path, text_of(files, path)))
      result.problems.push_back(std::move(problem));
  }
  // std::unique drops only neighbours, so the sort must come first.
  std::stable_sort(result.problems.begin(), result.problems.end());
  result.problems.erase(std::unique(result.problems.begin(), result.problems.end()), result.problems.end());
  if (!result.problems.empty()) result.files.clear();
  return result;
}

MigrationResult migrate_fleet_versions_today(const FleetFiles& files) {
  return migrate_fleet_versions(files, today_date());
}

}  // namespace tavrel::fleet_versions
