// `portal version|entry|setup` and the device reports: one portal request each, the answer as
// the data, a short text for people.

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/portal_info/portal_info.hpp"
#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/services/connect_ssh/ssh_files.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/vpn_state/netbird_status.hpp"
#include "cli/src/services/workspace_env/workspace_env.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;
using nlohmann::json;

namespace {

// A value as the texts show it: a string on one line (each line break a space, so that the
// portal's words start no line of their own), missing or null as "-", anything else as JSON.
// The one reader of the answers' texts here.
std::string shown_value(const json& object, std::string_view key) {
  // An entry that is not an object, such as a bare number in `checks`, still gets its row, with
  // dashes for its fields.
  if (!object.is_object()) return "-";
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "-";
  return it->is_string() ? one_line(it->get_ref<const std::string&>()) : it->dump();
}

// Gives null alike for an absent key, a value of another type and an answer that is no object, so
// the texts treat a malformed list like an empty one. The pointer looks into `object` and holds
// only while that lives unchanged.
const json* array_at(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? &*it : nullptr;
}

// An unknown state goes out as null and stays distinct from false: `installed` is null inside a
// workspace, but false where Netbird was looked for and not found.
json optional_flag(const std::optional<bool>& flag) { return flag ? json(*flag) : json(nullptr); }

std::expected<json, CommandError> portal_get(PortalClient& client, std::string_view path) {
  return send_portal_read(client, PortalRead::get(path), refine_portal_failure);
}

CommandError bad_answer() { return new_command_error(exit_code::kUsage, "Invalid device report response"); }

// Gathers the label, build, identifier and VPN state, checks the assembled report here and only
// then posts it. TAVREL_TRY leaves at the first error, so unreadable setup facts or a refused
// identifier end the run with nothing posted.
Outcome report_device(PortalClient& client, const std::optional<std::string>& label_option, RunContext& ctx) {
  // A label that cannot be sent fails with the other fields, once the whole report is made.
  const std::string label = label_option ? *label_option : device_name(ctx.env, ctx.services.runner);
  const BuildIdentity& build = build_identity();
  // The validity rule takes a commit of 40 hexadecimal digits or null, so a build without one must
  // send null; an empty string would fail the report.
  const json cli{{"source_sha", build.source_sha.empty() ? json(nullptr) : json(std::string(build.source_sha))},
                 {"version", std::string(build.version)}};
  std::optional<std::string> expected_management;
  if (auto facts = TAVREL_TRY(read_setup_facts(ctx.config_dir)); facts && !facts->netbird_management_url.empty())
    expected_management = facts->netbird_management_url;
  // The identifier before the VPN is looked at: a bad one stops the run with nothing probed.
  const std::string device_id = TAVREL_TRY(local_device_id(ctx.config_dir));
  SetupHost host = make_setup_host(ctx.services.runner);
  const DeviceVpn vpn =
      read_netbird_state(host, expected_management, workspace_environment(ctx.env), now_unix(ctx.env));
  const json report{{"cli", cli},
                    {"device_id", device_id},
                    {"label", label},
                    {"vpn",
                     {{"connected", optional_flag(vpn.connected)},
                      {"expected_management", optional_flag(vpn.expected_management)},
                      {"installed", optional_flag(vpn.installed)},
                      {"login", vpn.login}}}};
  // By now `local_device_id` may have made a new identifier file; a run refused here for a 65-byte
  // label leaves that file for the next run.
  if (!device_report_is_valid(report))
    return std::unexpected(new_command_error(exit_code::kUsage, "Invalid device report fields"));
  // The callback hands the answer on unchanged once its shape is accepted, so fields the shape
  // does not name still reach the emitted data.
  auto answer = TAVREL_TRY(send_portal_change_read_by(
      client, PortalChange{ChangeMethod::kPost, "/api/me/device-reports", report},
      [](json sent) -> std::expected<json, CommandError> {
        if (!reads_as_device_observation(sent)) return std::unexpected(bad_answer());
        return sent;
      }));
  return ctx.out.emit_result(answer, kDeviceReportNote);
}

}  // namespace

std::string portal_version_text(const json& answer) {
  return shown_value(answer, "version") + " (" + shown_value(answer, "commit") + ")\n";
}

std::string portal_entry_text(const json& answer) {
  std::string text;
  // Sixteen columns and a space put the status in column 18: `git` is followed by 14 spaces.
  if (const json* services = array_at(answer, "services"))
    for (const json& service : *services)
      text += pad_right(shown_value(service, "id"), 16) + " " + shown_value(service, "status") + "  " +
              shown_value(service, "url") + "\n";
  // Covers an absent list, a wrong type and an empty list. It is tested before the status error is
  // added, so both lines can appear.
  if (text.empty()) text = "no services\n";
  if (answer.is_object()) {
    if (const auto error = answer.find("status_error"); error != answer.end() && error->is_string())
      text += "status unreadable: " + shown_value(answer, "status_error") + "\n";
  }
  return text;
}

std::string portal_setup_text(const json& answer) {
  std::string text;
  if (const json* checks = array_at(answer, "checks")) {
    for (const json& check : *checks) {
      // `value` throws on anything but an object, hence the test first. An absent `ok` becomes
      // null, and like `"ok":"yes"` it reads "unknown".
      const json ok = check.is_object() ? check.value("ok", json()) : json();
      const std::string word = ok.is_boolean() ? (ok.get<bool>() ? "ok" : "fail") : "unknown";
      text += pad_right(word, 8) + " " + shown_value(check, "id") + "  " + shown_value(check, "detail") + "\n";
      if (word != "fail" || !check.is_object()) continue;
      auto fix = check.find("fix");
      if (fix == check.end() || !fix->is_object()) continue;
      auto command = fix->find("command");
      // Nine spaces are the 8-column word and its separator, so "fix:" starts under the check's
      // id.
      if (command != fix->end() && command->is_string()) text += std::string(9, ' ') + "fix: " + shown_value(*fix, "command") + "\n";
    }
  }
  return text.empty() ? "no checks\n" : text;
}

void add_portal_grammar(Command& portal) {
  portal.with_subcommand(Command("version", "The portal's version and commit"));
  portal.with_subcommand(Command(
      "entry", "The entry page: the services' addresses and whether each answers (yours when you are signed in)"));
  Command setup("setup", "The portal's checks of your own setup, each with the command that fixes it");
  setup.with_subcommand(Command("devices", "Read your own devices' self-reported diagnostics"));
  setup.with_subcommand(Command("report-device", "Observe this host once and publish informational metadata as yourself")
                            .with_arg(Arg::option("label", "label", "LABEL", "")));
  // Moved in once both subcommands hang on it, since changes made to `setup` after the move would
  // not reach `portal`.
  portal.with_subcommand(std::move(setup));
}

Outcome run_portal_command(const Matches& matches, RunContext& ctx) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  // Refused before the client is made, so a wrong word gets the same error whatever the state of
  // the configuration.
  if (word != "version" && word != "entry" && word != "setup") return std::unexpected(unknown_subcommand(word));
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http}));
  if (word == "version") {
    auto answer = TAVREL_TRY(portal_get(client, "/api/version"));
    return ctx.out.emit_result(answer, portal_version_text(answer));
  }
  if (word == "entry") {
    auto answer = TAVREL_TRY(portal_get(client, "/api/entry"));
    return ctx.out.emit_result(answer, portal_entry_text(answer));
  }
  const auto device = sub->subcommand_name();
  if (!device) {
    auto answer = TAVREL_TRY(portal_get(client, "/api/me/setup"));
    return ctx.out.emit_result(answer, portal_setup_text(answer));
  }
  if (*device == "devices") {
    auto answer = TAVREL_TRY(send_portal_read(client, PortalRead::get("/api/me/device-reports")));
    // The text printed is a fixed note that shows nothing of the answer, so a malformed list has
    // to be caught here; the plain `setup` answer goes through a text that tolerates gaps.
    if (!reads_as_device_report_list(answer)) return std::unexpected(bad_answer());
    return ctx.out.emit_result(answer, kDeviceReportNote);
  }
  // `device` has a value here, so the inner subcommand exists. An absent --label arrives as an
  // empty optional and the device's name takes its place.
  if (*device == "report-device") return report_device(client, sub->subcommand()->value("label"), ctx);
  return std::unexpected(unknown_subcommand(*device));
}

}  // namespace tavrel
