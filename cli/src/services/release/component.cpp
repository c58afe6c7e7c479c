#include "cli/src/services/release/component.hpp"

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
  return out;
}

std::expected<std::string, CommandError> component_update_base(const std::optional<std::string>& from,
                                                                const std::filesystem::path& config_dir,
                                                                const Env& env) {
  std::string base;
  if (from) {
    base = *from;
  } else {
    auto session = load_session(config_dir);
    if (!session) return std::unexpected(session.error());
    if (*session && !(*session)->portal.empty()) base = (*session)->portal;
    else if (auto portal = env.get_nonempty("TAVREL_PORTAL")) base = std::string(*portal);
  }
  if (base.empty())
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "which portal publishes the CLI?"),
                               "tavrel login --portal https://<portal>, or tavrel update --from https://<portal>/cli"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (!base.starts_with("https://") && !base.starts_with("http://"))
    return fail(exit_code::kUsage, base + " is not an http(s) URL");
  if (!base.ends_with("/cli") && !base.ends_with("/cli/stable")) base += "/cli";
  if (load_config(config_dir).update_channel == UpdateChannel::kStable && !base.ends_with("/stable")) base += "/stable";
  return base;
}

}  // namespace tavrel
