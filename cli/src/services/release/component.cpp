/*
 * Turns component states and update outcomes into the words, JSON records and progress lines the
 * CLI prints, chooses what an update of everything covers, and works out the address releases are
 * fetched from. The update channel links two of the functions: set_update_channel stores it in
 * config.json, and component_update_base reads it back to decide on the "/stable" ending. Nothing
 * is kept in memory between calls.
 */
#include "cli/src/services/release/component.hpp"

#include "cli/src/base/http/base_address.hpp"
#include "cli/src/base/http/given_url.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/services/config/config.hpp"
#include "cli/src/services/portal/session_store.hpp"

namespace tavrel {
namespace {

nlohmann::json or_null(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view component_state_word(ComponentState state) {
  switch (state) {
    case ComponentState::kOk: return "ok";
    case ComponentState::kOutdated: return "outdated";
    case ComponentState::kMissing: return "missing";
    case ComponentState::kBroken: return "broken";
    case ComponentState::kUnused: return "unused";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // when a new state lacks its word.
  return "broken";
}

Component new_component(std::string id, ComponentState state, std::string update_command) {
  Component component;
  component.id = std::move(id);
  component.state = state;
  component.update.command = std::move(update_command);
  return component;
}

nlohmann::json component_json(const Component& c) {
  nlohmann::json out{{"id", c.id},
                     {"installed", or_null(c.installed)},
                     {"available", or_null(c.available)},
                     {"channel", or_null(c.channel)},
                     {"state", component_state_word(c.state)},
                     {"needs_admin", c.needs_admin},
                     {"update", {{"command", c.update.command}}},
                     {"message", c.message}};
  if (c.built) out["built"] = *c.built;
  if (c.admin_reason) out["admin_reason"] = *c.admin_reason;
  if (c.rollback) out["rollback"] = {{"command", c.rollback->command}};
  if (c.free_bytes) out["free_bytes"] = *c.free_bytes;
  if (c.size_bytes) out["size_bytes"] = *c.size_bytes;
  if (c.vm) out["vm"] = *c.vm;
  // Absent and empty differ: an empty list is written as "notes": [], and only an absent one
  // leaves the key out.
  if (c.notes) {
    nlohmann::json lines = nlohmann::json::array();
    for (const ChangeLine& line : *c.notes) lines.push_back(change_line_json(line));
    out["notes"] = std::move(lines);
  }
  return out;
}

std::expected<std::string, CommandError> component_update_base(const std::optional<std::string>& from,
                                                                const std::filesystem::path& config_dir,
                                                                const Env& env) {
  std::string base;
  if (from) {
    base = *from;
  } else {
    // A failed read of the session ends the call even when TAVREL_PORTAL is set. The variable is
    // asked only when there is no session or its portal is empty.
    auto session = load_session(config_dir);
    if (!session) return std::unexpected(session.error());
    if (*session && !(*session)->portal.empty()) base = (*session)->portal;
    else if (auto portal = env.get_nonempty("TAVREL_PORTAL")) base = std::string(*portal);
  }
  // An empty `from` ends here too: it counts as given, so neither the session nor the environment
  // is tried in its place.
  if (base.empty())
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "which portal publishes the CLI?"),
                               "tavrel login --portal https://<portal>, or tavrel update --from https://<portal>/cli"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.starts_with("https://") && !base.starts_with("http://"))
    return fail(exit_code::kUsage, base + " is not an http(s) URL");
  // Every file of the release is asked at this base with its name put after it: a query or a
  // fragment would take the name out of the path, and a download address names no user.
  if (auto why = base_address_refusal(base))
    return fail(exit_code::kUsage, url_user_info_masked(base) + " is not a release address: " + *why);
  // The order matters: on the stable channel a portal root gets "/cli" first and then "/stable".
  // Endings are only added, so a base given as "/cli/stable" keeps pointing at stable whatever the
  // configured channel is.
  if (!base.ends_with("/cli") && !base.ends_with("/cli/stable")) base += "/cli";
  if (load_config(config_dir).update_channel == UpdateChannel::kStable && !base.ends_with("/stable")) base += "/stable";
  return base;
}

std::string stable_channel_base(bool beta, std::string_view base) {
  std::string result(base);
  // For beta the base is returned unchanged, even if it already ends in "/stable".
  if (!beta && !result.ends_with("/stable")) result += "/stable";
  return result;
}

std::expected<void, CommandError> set_update_channel(const std::filesystem::path& config_dir, UpdateChannel channel) {
  // The file is written whole: settings it holds but that could not be read would be lost.
  const std::filesystem::path path = config_dir / "config.json";
  // The callback gives the whole new content. Text that parses keeps its other settings, a missing
  // file starts from a default Config, and any other read error or unparsable text is returned as
  // an error instead of a Config.
  auto changed = change_config(config_dir, [&](const std::expected<std::string, FileReadError>& text)
                                               -> std::expected<Config, CommandError> {
    Config config;
    if (text) {
      auto settings = parse_config_text(*text);
      if (!settings)
        return fail(exit_code::kUnexpected,
                    path.string() + " does not read as the settings: the update channel is left as it was");
      config = std::move(*settings);
    } else if (!text.error().missing()) {
      return fail(exit_code::kUnexpected, text.error().message);
    }
    config.update_channel = channel;
    return config;
  });
  if (!changed) return fail(std::move(changed.error()));
  return {};
}

std::vector<Component> select_components_for_all(const std::vector<Component>& components, bool rollback) {
  std::vector<Component> chosen;
  for (const Component& c : components) {
    // A rollback does not look at the state: a component that is ok, or an image in use, is taken
    // as long as it has a rollback action.
    if (rollback) {
      if (c.rollback) chosen.push_back(c);
      continue;
    }
    const bool wanted = c.state == ComponentState::kOutdated || c.state == ComponentState::kMissing ||
                        c.state == ComponentState::kBroken;
    // Only the outdated state is held back for an image in use. A "vm-image:" component with `vm`
    // set is skipped when outdated, but still chosen when missing or broken.
    const bool image_in_use = c.state == ComponentState::kOutdated && c.id.starts_with("vm-image:") && c.vm;
    if (wanted && !image_in_use) chosen.push_back(c);
  }
  return chosen;
}

std::string_view component_outcome_word(ComponentOutcome::Kind kind) {
  switch (kind) {
    case ComponentOutcome::Kind::kDone: return "done";
    case ComponentOutcome::Kind::kRefused: return "refused";
    case ComponentOutcome::Kind::kFailed: return "failed";
  }
  return "failed";
}

nlohmann::json update_result_record(const ComponentOutcome& outcome, const Component& component,
                                    std::string_view command) {
  // The command written is the caller's argument; outcome.command is not read here, so a caller
  // that wants it in the record has to pass it.
  nlohmann::json record = {{"id", component.id},
                           {"outcome", component_outcome_word(outcome.kind)},
                           {"message", outcome.message},
                           {"command", std::string(command)}};
  if (outcome.kind == ComponentOutcome::Kind::kDone) {
    // At most one flag is written, the first that is set in this order: with both restart and
    // reboot set, the record holds restart alone. Flags on a refused or failed outcome are left
    // out.
    if (outcome.restart) record["restart"] = true;
    else if (outcome.reboot) record["reboot"] = true;
    else if (outcome.sign_out) record["sign_out"] = true;
  }
  return record;
}

void emit_component_progress(Output& out, std::string_view id, std::string_view phase, std::uint64_t done,
                             std::uint64_t total) {
  if (out.is_json()) {
    // The record and its line feed go out in one write and are flushed at once, so a program
    // reading the output sees each step while the update still runs.
    out.stdout_writer().write(dump_record(new_progress_record(id, phase, done, total, std::nullopt)) + "\n");
    out.stdout_writer().flush();
    return;
  }
  out.write_human(Output::Stream::err, "\u00b7 [" + std::to_string(done) + "/" + std::to_string(total) + "] " +
                                           std::string(id) + ": " + std::string(phase) + "\n");
}

}  // namespace tavrel
