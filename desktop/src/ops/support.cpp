/*
 * Gives the answer of `support status` a fixed set of members, so that a reader can index each one
 * without testing for it first; a failed run passes its text on.
 */
#include "desktop/src/ops/support.hpp"

namespace tavrel::desktop {

nlohmann::json support_status_from_data(const nlohmann::json& data) {
  // Data that is no object, such as an array, gives null for each key.
  const auto member = [&](const char* key) {
    return data.is_object() && data.contains(key) ? data.at(key) : nlohmann::json();
  };
  nlohmann::json out = nlohmann::json::object();
  for (const char* key : {"state", "session", "expires_at", "remaining_secs", "connect", "events", "events_error"}) {
    out[key] = member(key);
  }
  const nlohmann::json known = member("events_known");
  // The text "no" is no boolean, so it gives true.
  out["events_known"] = known.is_boolean() ? known : nlohmann::json(true);
  const nlohmann::json note = member("audit_note_id");
  out["audit_note_id"] = note.is_string() ? note : nlohmann::json("ssh_log");
  return out;
}

std::expected<nlohmann::json, std::string> read_support_status(const Cli& cli) {
  const auto data = run_cli_json(cli, {"support", "status"});
  if (!data) return std::unexpected(data.error());
  return support_status_from_data(*data);
}

}  // namespace tavrel::desktop
