// The agent's install in the guest and the reading of what the fleet tool reports.

#include "cli/src/vm/enrol/agent_install.hpp"

#include <algorithm>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "devkit/src/powershell/fleet_agent.hpp"

namespace tavrel::eph {

namespace {

using nlohmann::json;
using records::Node;
using records::ObjectReader;

constexpr std::string_view kAgentService = "VUZazaRoriv";

struct InstallReport {
  bool started = false;
  std::vector<std::string> services;
  std::optional<std::string> applications_error;
  std::vector<std::pair<std::string, std::string>> applications;  // name, state
  std::vector<bool> credentials;
};

std::optional<std::pair<std::string, std::string>> read_application(const Node& node) {
  ObjectReader r(node, "InstallApplication");
  std::string app = r.required<std::string>("application");
  std::string state = r.required<std::string>("state");
  return r.finish(std::make_pair(std::move(app), std::move(state)));
}

std::optional<bool> read_credential(const Node& node) {
  ObjectReader r(node, "InstallCredential");
  bool present = r.required<bool>("present");
  return r.finish(present);
}

std::optional<InstallReport> read_report(const Node& node) {
  ObjectReader r(node, "InstallReport");
  InstallReport report;
  report.started = r.required<bool>("started");
  report.services = r.required<std::vector<std::string>>("services");
  report.applications_error = r.optional<std::string>("applications_error");
  report.applications = r.optional("applications", [](const Node& n) { return records::decode_sequence(n, read_application); })
                            .value_or(std::vector<std::pair<std::string, std::string>>{});
  report.credentials = r.optional("credentials", [](const Node& n) { return records::decode_sequence(n, read_credential); })
                           .value_or(std::vector<bool>{});
  return r.finish(std::move(report));
}

bool has_text(const std::optional<std::string>& value) { return value && !trim_ascii_space(*value).empty(); }

bool is_failure_state(std::string_view state) {
  for (std::string_view s : {"update_failed", "update_held", "reconfigure_failed", "candidate_unavailable",
                             "signature_rejected", "candidate_mismatch", "repository_not_allowed",
                             "configuration_not_sealed"}) {
    if (state == s) return true;
  }
  return false;
}

bool is_plain_app_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
  });
}

CommandError install_failure(std::string message, std::string next) {
  return with_next_hint(new_command_error(exit_code::kUnexpected, "ov host install: " + std::move(message)), std::move(next));
}

// Where the object that opens at `open` closes, and whether it held a nested object; none when
// the text ends first.
std::optional<std::pair<std::size_t, bool>> object_end(std::string_view text, std::size_t open) {
  int depth = 0;
  bool nested = false;
  bool in_string = false;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      if (++depth >= 2) nested = true;
    } else if (c == '}') {
      if (--depth == 0) return std::make_pair(i, nested);
    }
  }
  return std::nullopt;
}

// The install report in the guest's output, or none when the output is invalid.
std::optional<InstallReport> find_install_report(std::string_view text) {
  std::optional<InstallReport> first;
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find('{', at);
    if (open == std::string_view::npos) break;
    auto end = object_end(text, open);
    if (!end) return std::nullopt;
    const std::string_view object = text.substr(open, end->first - open + 1);
    at = end->first + 1;
    auto value = records::parse_json_value(object);
    if (!value) {
      const bool keyed = object.find("\"started\"") != std::string_view::npos ||
                         object.find("\"services\"") != std::string_view::npos ||
                         object.find("\"applications_error\"") != std::string_view::npos;
      if (end->second || keyed) return std::nullopt;
      continue;
    }
    if (!value->is_object() ||
        !(value->contains("started") || value->contains("services") || value->contains("applications_error"))) {
      continue;
    }
    auto report = records::read_record(*value, read_report);
    if (!report) return std::nullopt;
    if (!first) {
      first = std::move(*report);
      continue;
    }
    if (has_text(first->applications_error)) return first;
    return std::nullopt;
  }
  return first;
}

}  // namespace

std::string reinstall_command(std::string_view vm, const std::vector<std::string>& apps) {
  std::vector<std::string> words = {"tavrel", "vm", "update", std::string(vm)};
  for (const std::string& app : apps) words.insert(words.end(), {"--app", app});
  words.insert(words.end(), {"--reinstall", "--yes"});
  return shown_command(words);
}

std::expected<void, CommandError> read_install_report(std::string_view output, std::string_view vm,
                                                      const std::map<std::string, std::string>& apps) {
  const std::string repair =
      shown_command({"tavrel", "vm", "up", "--name", vm}) + "; once enrolled, use Repair if a service is missing";
  auto report = find_install_report(output);
  if (!report) return fail(install_failure("did not return a valid installation result", repair));
  if (!report->started ||
      std::find(report->services.begin(), report->services.end(), kAgentService) == report->services.end()) {
    return fail(install_failure("the ov agent service was not started", repair));
  }
  if (std::find(report->credentials.begin(), report->credentials.end(), false) != report->credentials.end()) {
    return fail(install_failure("required agent credentials are missing", repair));
  }
  if (has_text(report->applications_error)) {
    std::vector<std::string> failed;
    for (const auto& [app, state] : report->applications) {
      if (apps.contains(app) && is_plain_app_name(app) && is_failure_state(state)) failed.push_back(app);
    }
    if (failed.empty()) return fail(install_failure("application installation or configuration failed", repair));
    std::string list;
    for (const std::string& app : failed) list += (list.empty() ? "" : ", ") + app;
    return fail(install_failure("application installation or configuration failed: " + list,
                                shown_command({"tavrel", "vm", "up", "--name", vm}) + "; after enrollment, if still needed: " +
                                    reinstall_command(vm, failed)));
  }
  return {};
}

std::expected<void, CommandError> install_fleet_agent(Output& out, EnrolContext& ctx, EphEnrolment& record,
                                                      std::string_view host_yaml,
                                                      const std::map<std::string, std::string>& apps) {
  emit_enrol_step(out, ctx, "vm.eph_install", {{"host", record.host}}, "installing the ov agent in the VM as " + record.host);
  const GuestAnswer output = TAVREL_TRY(ctx.run(powershell::enrol_wait_install_script(host_yaml)));
  // The report's reader keeps flags, the service's own name and application names alone.
  TAVREL_TRY_VOID(read_install_report(GuestReader::for_checked_reader(output), ctx.name, apps));
  record.installed = true;
  return write_eph_enrolment(ctx.held, ctx.root, record);
}

std::string agent_activity_script() { return "$ErrorActionPreference = 'Stop'\n" + agent_activity_emitter(); }

}  // namespace tavrel::eph
