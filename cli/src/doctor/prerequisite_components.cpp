/*
 * Works out whether the prerequisites on this computer are in order, missing, broken or outdated,
 * and returns them as Component records. prerequisite_components first runs the Netbird and CA
 * checks with their output thrown away, then netbird_component and ca_component find the resulting
 * lines by name and translate them. The names, states and a few exact texts of those lines
 * therefore act as an interface between the checks and this code. The ODBC driver and the managed
 * tools are asked about directly, and the entries follow a fixed order: netbird, ca, odbc where it
 * applies, then the tools.
 */
#include "cli/src/doctor/prerequisite_components.hpp"

#include <algorithm>
#include <cctype>

#include "cli/src/services/machine_checks/check_context.hpp"
#include "cli/src/doctor/machine_checks.hpp"
#include "cli/src/services/machine_checks/netbird_checks.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/plumbing/setup_shared.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/vm/host/vm_host.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kOdbcDriver = "ODBC Driver 18 for SQL Server";

// A missing line, a missing key and a value that is not a string all give "", so callers can
// compare the result without further tests.
std::string text_of(const std::optional<StepRecord>& line, const char* key) {
  if (!line || !line->contains(key) || !(*line)[key].is_string()) return "";
  return (*line)[key].get<std::string>();
}

Component admin_component(std::string id, ComponentState state, AdminStep step, std::string message) {
  Component entry = new_component(std::move(id), state, "tavrel setup");
  // Set whatever the state is, so a component that is already in order also carries the reason for
  // its administrator step.
  entry.needs_admin = true;
  entry.admin_reason = std::string(admin_step_reason(step));
  entry.message = std::move(message);
  return entry;
}

// Sixteen lower-case hexadecimal digits of a fingerprint, whatever its separators and case.
std::string short_fingerprint(std::string_view fingerprint) {
  // "AB:CD:EF" becomes "abcdef". The pinned and the published fingerprint both pass through here,
  // so the two shortened forms can be compared.
  std::string digits;
  for (char c : fingerprint)
    if (std::isxdigit(static_cast<unsigned char>(c)) && digits.size() < 16) digits += ascii_lower(c);
  return digits;
}

Component netbird_component(const StepList& steps, SetupHost& host) {
  const auto line = find_check_line(steps, "netbird_installed");
  const std::string state = text_of(line, "state");
  const bool failed = state == "fail";
  // The check's next command tells the two failures apart: "tavrel doctor" means broken, anything
  // else means missing. Changing that text in the check changes the verdict here. A line that is
  // absent or skipped counts as in order.
  const ComponentState verdict = !failed                           ? ComponentState::kOk
                                 : text_of(line, "next") == "tavrel doctor" ? ComponentState::kBroken
                                                                      : ComponentState::kMissing;
  Component entry = admin_component("netbird", verdict, AdminStep::kNetbird, text_of(line, "message"));
  if (!failed) {
    if (auto run = host.runner.run_program("netbird", {"version"}); run && run->success) {
      const std::string_view out = run->stdout_text;
      // Keeps the first line of the output; without a newline, find() gives npos and substr()
      // takes the whole text.
      const std::string first(trim_ascii_space(out.substr(0, out.find('\n'))));
      if (!first.empty()) entry.installed = first;
    }
  }
  return entry;
}

Component ca_component(const StepList& steps, const std::filesystem::path& config_dir) {
  const auto ca = find_check_line(steps, "ca");
  const auto store = find_check_line(steps, "ca_store");
  const std::string state = text_of(ca, "state");
  const auto pem = read_pinned_ca(config_dir);
  // Stands when there is no "ca" line at all, since its state is then empty and matches no branch
  // below.
  ComponentState verdict = ComponentState::kMissing;
  std::string message = text_of(ca, "message");
  if (state == "fail") {
    // A failed check with a pin present means the wrong certificate; without one, nothing was
    // pinned.
    verdict = pem ? ComponentState::kBroken : ComponentState::kMissing;
  } else if (state == "skip") {
    // Only a skip for want of setup.json counts as missing; other skips, such as inside a
    // workspace, are not held against the component. The message text is what tells them apart.
    verdict = message == kNeedsSetupJson ? ComponentState::kMissing : ComponentState::kOk;
  } else if (state == "ok") {
    verdict = ComponentState::kOk;
    // A correct pin that the system does not trust is broken, and the store's message replaces the
    // one about the pin. A skipped store line changes nothing.
    if (text_of(store, "state") == "fail") {
      verdict = ComponentState::kBroken;
      message = text_of(store, "message");
    }
  }
  Component entry = admin_component("ca", verdict, AdminStep::kLabCa, std::move(message));
  if (pem) entry.installed = short_fingerprint(ca_fingerprint(*pem));
  return entry;
}

Component tool_component(SetupHost& host, const ToolSearch& search, const ManagedTool& tool) {
  const std::string name(tool.name);
  Component entry = new_component(name, ComponentState::kOk, "tavrel setup --vm");
  entry.available = std::string(tool.version);
  // Presence is tested before the version, so a tool that exists but does not answer is reported
  // as broken and not as missing.
  if (!tool_present(host, search, tool.name)) {
    entry.state = ComponentState::kMissing;
    entry.message = name + " is not installed";
    return entry;
  }
  const auto version = tool_version(host, search, tool.name);
  if (!version) {
    entry.state = ComponentState::kBroken;
    entry.message = name + " does not answer `" + name + " version`";
    return entry;
  }
  entry.installed = version_text(*version);
  // The minimum itself is enough: with a minimum of 1.2.0, 1.2.0 passes and 1.1.9 is outdated. A
  // tool without a minimum is not called outdated, even if `available` is newer.
  if (tool.minimum && *version < *tool.minimum) {
    entry.state = ComponentState::kOutdated;
    entry.message = name + " is older than tavrel vm pull needs: " + version_text(*tool.minimum);
    return entry;
  }
  entry.message = name + " is installed";
  return entry;
}

}  // namespace

StepList quiet_machine_checks(const Env& env, const std::filesystem::path& config_dir, SetupHost& host,
                              const SetupProbes& probes) {
  // The checks need an Output to write to; both of its streams are discarded, and what remains is
  // the StepList.
  DiscardWriter discard;
  Output quiet(discard, discard, true);
  CheckContext context = build_check_context(env, config_dir, host, probes);
  StepList steps;
  check_netbird(quiet, context, steps);
  check_lab_ca(quiet, context, steps);
  return steps;
}

std::optional<StepRecord> find_check_line(const StepList& steps, std::string_view name) {
  auto found = std::find_if(steps.begin(), steps.end(), [&](const StepRecord& step) {
    return step.contains("name") && step["name"] == name;
  });
  if (found == steps.end()) return std::nullopt;
  // Returns a copy, so the result does not depend on the list staying alive.
  return *found;
}

std::vector<Component> prerequisite_components(const Env& env, const std::filesystem::path& config_dir,
                                               SetupHost& host, const SetupProbes& probes) {
  const StepList steps = quiet_machine_checks(env, config_dir, host, probes);
  std::vector<Component> entries;
  entries.push_back(netbird_component(steps, host));
  Component ca = ca_component(steps, config_dir);
  // Unreadable and absent facts are treated alike: the entry just has no available fingerprint.
  if (auto facts = read_setup_facts(config_dir).value_or(std::nullopt)) ca.available = short_fingerprint(facts->ca_sha256);
  entries.push_back(std::move(ca));
  if (host.windows) {
    // No value means that the probe could not tell, and then the entry is left out rather than
    // guessed.
    if (const std::optional<bool> odbc = probes.odbc_driver_installed(host, kOdbcDriver)) {
      const bool installed = *odbc;
      Component entry = admin_component(
          "odbc", installed ? ComponentState::kOk : ComponentState::kMissing, AdminStep::kOdbc,
          std::string(kOdbcDriver) + (installed ? " is installed" : " is not installed: Python services cannot reach SQL Server"));
      if (installed) entry.installed = std::string(kOdbcDriver);
      entries.push_back(std::move(entry));
    }
  }
  const ToolSearch search = user_tool_dirs(host.windows, env);
  for (const auto& tool : managed_tools()) entries.push_back(tool_component(host, search, tool));
  return entries;
}

}  // namespace tavrel
