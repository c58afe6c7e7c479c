// The check builders and views of `dev <app> --doctor`.

#include "cli/src/dev/app_doctor/app_doctor.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/dev/site/site.hpp"
#include "cli/src/base/plumbing/setup_shared.hpp"
#include "cli/src/setup/setup.hpp"
#include "cli/src/services/connect_shared/shared_helpers.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "cli/src/services/hypervisor/restart_watch.hpp"
#include "cli/src/services/site/dev_route.hpp"
#include "cli/src/services/site/site_check.hpp"
#include "devkit/src/app_manifest/catalog_lookup.hpp"

namespace tavrel::app_doctor {

using nlohmann::json;

namespace {

// The separator goes in once some text has been written, so one item comes back bare and an empty
// list gives an empty string.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

std::string vm_up_command(std::string_view vm) { return shown_command({"tavrel", "vm", "up", "--name", vm}); }

// The command stands in backquotes at the end, which is the shape blocking_reason cuts away: its
// short form of this hint ends at "Develop page".
std::string put_back_hint(std::string_view product, std::string_view vm) {
  return "put the site back from the Develop page, or with `" + site_release_command(product, vm) + "`";
}

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// A missing key or a value that is not a boolean counts as false; nothing throws, so the callers
// can read records of an unexpected shape.
bool is_true(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

// A value that is not an object, a missing key and a value that is not a string all read as an
// empty string, which the callers treat as "nothing to show".
std::string text_of(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The hint is dropped when the check passes, so callers may build its text without first asking
// whether it is needed. doctor_result relies on this: it gathers each hint that is not empty.
// "blocking" is kept even on a passing check and counts only together with a false "ok".
json plain_check(std::string_view id, bool ok, bool blocking, std::string_view hint) {
  return json{{"id", id}, {"ok", ok}, {"blocking", blocking}, {"hint", ok ? std::string_view() : hint}};
}

json automatic_check(std::string_view id, std::string_view hint) { return automatic_check_record(id, hint); }

// Matches the recorded runs against the route files the guest still holds, so it needs a running
// VM whose guest answered. The first run in list order that has the same VM name (case ignored)
// and at least one leftover route wins. With services A and B recorded and only A's route file
// still present, the result names A alone.
std::optional<UnfinishedRun> find_unfinished_run(const std::vector<EarlierRun>& runs, const SiteProbeState& state) {
  if (state.selection != VmSelection::kRuns || state.guest.state != GuestState::kAnswered) return std::nullopt;
  for (const EarlierRun& run : runs) {
    if (!ascii_iequal(run.vm, state.vm_name)) continue;
    UnfinishedRun left{run.product, run.vm, {}, run.state};
    for (const auto& service : run.services)
      if (std::any_of(state.guest.stale_routes.begin(), state.guest.stale_routes.end(),
                      [&](const GuestText& route) { return route == route_file_name(service); }))
        left.services.push_back(service);
    // A run none of whose route files are left in the guest is passed over, and the search goes on
    // with the next one.
    if (!left.services.empty()) return left;
  }
  return std::nullopt;
}

// Finds the driver name in order of precision: a name that driver_in reads from a recipe's text,
// then the toolchain's "odbc" entry, then the default if some recipe has an ODBC or SQLAlchemy
// connection form. No result means the app shows no need of a driver, and check_dev_readiness then
// skips the probe.
std::optional<std::string> doctor_odbc_driver_name(
    const std::vector<RecipeValue>& recipe_values, const std::vector<ToolchainTool>& toolchain,
    const std::function<std::optional<std::string>(std::string_view)>& driver_in) {
  constexpr std::string_view kDefaultDriver = "ODBC Driver 18 for SQL Server";
  bool default_needed = false;
  for (const RecipeValue& value : recipe_values) {
    if (value.text)
      if (auto named = driver_in(*value.text)) return named;
    // Only noted here, not returned: a later recipe may still name a driver, and a toolchain entry
    // may set another version.
    if (value.connection_form && (*value.connection_form == "odbc" || *value.connection_form == "sqlalchemy"))
      default_needed = true;
  }
  // A version of "17" gives "ODBC Driver 17 for SQL Server"; an entry without a version gives the
  // default name.
  for (const ToolchainTool& entry : toolchain)
    if (ascii_iequal(entry.tool, "odbc"))
      return entry.version ? fmt::format("ODBC Driver {} for SQL Server", *entry.version) : std::string(kDefaultDriver);
  if (default_needed) return std::string(kDefaultDriver);
  return std::nullopt;
}

// The command is a list of separate arguments, so a product or VM name needs no shell quoting. The
// same record is used on the stale_routes check and in the result's "unfinished" member.
json release_leftovers_fix(std::string_view product, std::string_view vm) {
  return json{{"action", "release_leftovers"},
              {"product", product},
              {"argv", {"tavrel", "dev", product, "--target", "site", "--vm", vm, "--release"}}};
}

// Goes from the outside in and stops at the first layer that makes the next one unknowable: a VM
// that cannot be used gives a single failed "vm" check, and a silent guest ends the list before
// the route checks. The ids "vm" and "guest" are looked up again by check_restart_pending, so
// renaming them here means renaming them there.
std::vector<json> check_vm_and_site(bool remote_ssh, const SiteProbeState& state) {
  const std::string& vm = state.vm_name;
  auto vm_failure = [](std::string hint) { return std::vector<json>{plain_check("vm", false, true, hint)}; };
  switch (state.selection) {
    case VmSelection::kNoVm:
      return vm_failure("this PC has no local VM yet: create it in the app (My site) or with `tavrel vm up`");
    case VmSelection::kNotRecorded:
      return vm_failure("the selected VM is not recorded on this PC: choose a name from `tavrel vm list`");
    case VmSelection::kOff:
      return vm_failure(
          fmt::format("the local VM {} is off: start it from My site or with `{}`", vm, vm_up_command(vm)));
    case VmSelection::kWindowsSilent:
      return vm_failure(fmt::format(
          "the local VM {0} runs, but its Windows does not answer: restart it from My site (what was not saved in it "
          "is lost) or with `{1}`, then `{2}`",
          vm, shown_command({"tavrel", "vm", "stop", vm}), vm_up_command(vm)));
    // In this case vm_name is shown as the list of recorded VMs, not as one name; doctor_result
    // therefore leaves its "vm" member null for this selection.
    case VmSelection::kSeveral:
      return vm_failure(fmt::format("several local VMs are recorded ({}): select one with `--vm NAME`", vm));
    case VmSelection::kRuns:
      break;
  }
  std::vector<json> checks{plain_check("vm", true, true, "")};
  checks.push_back(plain_check("site_name", !state.site_name_problem, true, state.site_name_problem.value_or("")));
  // A guest that was not asked yields no guest check at all, neither passed nor failed; one that
  // was asked and stayed silent blocks.
  if (state.guest.state == GuestState::kNotProbed) return checks;
  if (state.guest.state == GuestState::kSilent) {
    checks.push_back(plain_check(
        "guest", false, true,
        fmt::format("the VM does not answer ({}): wait for it to finish starting, then check again", state.guest.reason)));
    return checks;
  }
  // Routes are diverted to this PC only for apps developed on the host, so a remote SSH app skips
  // this check. The dynamic folder is tested first because it needs no change; a single watched
  // file is something the next start converts; with neither, the check blocks.
  if (!remote_ssh) {
    if (state.guest.traefik_dynamic_folder)
      checks.push_back(plain_check("route_interception", true, true, ""));
    else if (state.guest.traefik_watches_file)
      checks.push_back(automatic_check(
          "route_interception",
          "Traefik in the VM watches a single file: the next start of the VM or of this app sets up its dynamic folder "
          "once (Traefik restarts once, the site is checked before and after)"));
    else
      checks.push_back(plain_check("route_interception", false, true,
                                   "the VM has no Traefik dynamic folder: update the VM from My site so Traefik is installed"));
  }
  // Added only when the evaluation has expired, and never blocking: the VM can still be used,
  // though it may shut down.
  if (state.guest.evaluation_expired)
    checks.push_back(plain_check("evaluation_expired", false, false,
                                 "Windows evaluation has expired. The VM may shut down during development or sharing. "
                                 "Save your changes and ask the lab administrator for a licensed image."));
  // Built before the branch because both hints use it. With no stale routes the text is thrown
  // away by plain_check, since that check then passes.
  const std::string routes = quote_guest_list(state.guest.stale_routes, ", ");
  // With a matching recorded run the hint can name the product and carry a ready fix. Without one
  // the owner of the routes is unknown, so the command keeps a `<service>` placeholder and asks
  // the person to confirm first that the session is over. Neither form blocks.
  if (const auto& run = state.unfinished) {
    json check = plain_check(
        "stale_routes", false, false,
        fmt::format("an earlier development session of {} did not finish putting the site back (the PC stopped or the "
                    "session closed): its routes still send {} to this PC and the site's services they replaced stay "
                    "stopped: {}",
                    run->product, routes, put_back_hint(run->product, run->vm)));
    check["cause"] = "unfinished_run";
    check["fix"] = release_leftovers_fix(run->product, run->vm);
    checks.push_back(std::move(check));
  } else {
    // This branch also handles the normal case: an empty route list makes the check pass.
    checks.push_back(plain_check("stale_routes", state.guest.stale_routes.empty(), false,
                                 fmt::format("routes from an earlier session still send {} to a PC: after confirming the "
                                             "session is over, run `{}`",
                                             routes,
                                             "tavrel dev <service> " +
                                                 shown_command({"--target", "site", "--vm", vm, "--release"}))));
  }
  return checks;
}

// Edits checks already in the list, so it has to run after check_vm_and_site. Reasons that are
// absent or empty leave the list as it is. Otherwise the failures a pending restart may explain
// get it put in front of their hint, and one non-blocking "reboot_pending" check is added at the
// end with its own fix.
void check_restart_pending(const SiteProbeState& state, std::vector<json>& checks) {
  if (!state.reboot_reasons || state.reboot_reasons->empty()) return;
  // The hypervisor answers reason ids ("windows_update"); the person reads their words.
  const std::string pending = describe_pending_host_restart(*state.reboot_reasons);
  for (json& check : checks) {
    if (member_or(check, "ok", true)) continue;
    const std::string id = text_of(check, "id");
    // Only silence is put down to the restart: a failed "guest" check, or a "vm" check whose
    // Windows does not answer. A VM that is merely off, missing or not selected keeps its own
    // hint.
    if (id != "guest" && !(id == "vm" && state.selection == VmSelection::kWindowsSilent)) continue;
    check["hint"] =
        fmt::format("{}, the likely cause (restart this PC first, from the app): {}", pending, text_of(check, "hint"));
    check["cause"] = "reboot_pending";
  }
  json reboot = plain_check("reboot_pending", false, false,
                            pending + ": VMs may not start until then; restart this PC from the app when it suits you");
  reboot["fix"] = json{{"action", "restart_pc"}};
  checks.push_back(std::move(reboot));
}

// Gives up to two checks: the SQL port, which can block, and the developer login, which cannot. A
// probe that was not made adds nothing.
std::vector<json> check_databases(const SiteProbeState& state, std::string_view app_name) {
  std::vector<json> checks;
  if (state.sql_port != SqlPortState::kNotProbed) {
    // The closed port is put down to the firewall only when the guest answered, reports SQL Server
    // as running and shows no firewall rule. Starting then opens the port, so the check is an
    // automatic one; in the other closed cases the person has to act and the check blocks.
    const bool repairable = state.guest.state == GuestState::kAnswered && !state.guest.sql_firewall_rule &&
                            state.guest.sql_service_status && GuestReader::same_word(*state.guest.sql_service_status, "running");
    if (state.sql_port == SqlPortState::kClosed && repairable)
      checks.push_back(automatic_check(
          "database",
          fmt::format("SQL Server runs in the VM but its port is closed to this PC: starting opens TCP {} to this PC only",
                      kSqlPort)));
    else
      checks.push_back(plain_check("database", state.sql_port == SqlPortState::kOpen, true,
                                   fmt::format("SQL Server in the VM does not answer at {}:{}: wait for the VM to finish "
                                               "starting, or restart it",
                                               kSqlAddress, kSqlPort)));
  }
  if (state.selection == VmSelection::kRuns && state.sql_login != SqlLoginState::kNotProbed) {
    const bool missing = state.sql_login == SqlLoginState::kNoLogin;
    // kNotTried passes because nothing was learned about the login, for instance when this PC has
    // no sqlcmd.
    const bool ok = state.sql_login == SqlLoginState::kSignsIn || state.sql_login == SqlLoginState::kNotTried;
    checks.push_back(plain_check(
        "sql_login", ok, false,
        fmt::format("{}: to {} the login, run `{}`",
                    missing ? "there is no developer SQL login in the VM yet"
                            : "the developer SQL login does not sign in from this PC",
                    missing ? "create" : "repair",
                    shown_dev_command(app_name, {"--target", "site", "--vm", state.vm_name}))));
  }
  return checks;
}

// Returns two lists: one entry for each dependency, whatever is known about it, and checks only
// for those whose health could be told. Health comes from the HTTP answer if there is one and from
// the Windows services otherwise.
std::pair<std::vector<json>, std::vector<json>> check_dependencies(const std::vector<DependencyApp>& dependencies,
                                                                   const SiteProbeState& state,
                                                                   const HealthAnswers& health) {
  std::vector<json> entries, checks;
  const bool answered = state.guest.state == GuestState::kAnswered;
  for (const DependencyApp& d : dependencies) {
    std::optional<bool> running;
    std::vector<std::string> not_running;
    bool starting_state = false;
    // Here the services are judged one by one. A service the guest does not list counts as not
    // running, and an app without Windows services counts as running.
    if (answered && state.guest.service_states) {
      for (const auto& service : d.windows_services) {
        const auto it = state.guest.service_states->find(service);
        if (it == state.guest.service_states->end() || !GuestReader::same_word(it->second, "running"))
          not_running.push_back(service);
        if (it != state.guest.service_states->end()) {
          // Lower case without underscores makes "START_PENDING" and "StartPending" both read
          // "startpending". A state word that fails the token check becomes empty and so matches
          // nothing.
          std::string folded;
          for (char c : ascii_lower(it->second.checked(GuestWord::kToken).value_or("")))
            if (c != '_') folded += c;
          if (folded.find("startpending") != std::string::npos) starting_state = true;
        }
      }
      running = not_running.empty();
    } else {
      // Without a state list the services are all named as not running. If the guest did answer,
      // an app with services counts as down and one without as running; if it did not, running
      // stays unknown.
      not_running = d.windows_services;
      if (answered) running = d.windows_services.empty();
    }
    // Stays unknown when the app has no health URL or that URL was not probed. A status below 500
    // counts as an answer, so 404 passes and 503 does not: the question is whether the app
    // responds, not whether the page exists.
    std::optional<bool> answers;
    if (d.health_url)
      if (const auto it = health.find(*d.health_url); it != health.end())
        answers = it->second.first && it->second.second < 500;
    // The HTTP answer outranks the service state: an app that returns 200 is healthy even if its
    // service looks stopped, and one that returns 503 is unhealthy even if its service runs.
    const std::optional<bool> healthy = answers ? answers : running;
    // Unknown health compares unequal to false, so only an app known to be unhealthy can be
    // reported as starting.
    const bool starting = healthy == false && starting_state;
    // Unknown becomes null in the JSON, so a reader can tell it from false.
    auto nullable = [](const std::optional<bool>& v) { return v ? json(*v) : json(nullptr); };
    entries.push_back(json{{"app", d.name},
                           {"scope", d.scope},
                           {"windows_services", d.windows_services},
                           {"health_url", d.health_url ? json(*d.health_url) : json(nullptr)},
                           {"healthy", nullable(healthy)},
                           {"service_running", nullable(running)},
                           {"answers", nullable(answers)},
                           {"starting", starting}});
    // Unknown health makes no check, so it does not keep the app from being ready; the nulls in
    // the entry still show it.
    if (!healthy) continue;
    const std::string id = "depends_on:" + d.name;
    if (*healthy) {
      checks.push_back(plain_check(id, true, true, ""));
      continue;
    }
    // An app stopped by the unfinished run gets the advice to put the site back instead of to
    // start it, because releasing that run is what restores it. The match is between the run's
    // service names and the app's name, case ignored.
    const auto& run = state.unfinished;
    bool stopped_by_run = false;
    if (run)
      for (const auto& service : run->services)
        if (ascii_iequal(service, d.name)) stopped_by_run = true;
    if (stopped_by_run) {
      json check = plain_check(id, false, true,
                               fmt::format("{} was stopped by an earlier development session of {} that did not finish "
                                           "putting the site back: {}",
                                           d.name, run->product, put_back_hint(run->product, run->vm)));
      check["cause"] = "unfinished_run";
      checks.push_back(std::move(check));
      continue;
    }
    // Tried from the most precise cause down: a service on its way up, then services that are not
    // running, then a URL that does not answer although the services run. The middle form also
    // serves apps with no health URL, as there is no address to quote.
    std::string reason;
    if (starting)
      reason = d.name + " is starting in the site";
    else if (!not_running.empty() || !d.health_url)
      reason = fmt::format("{} is not running in the site ({})", d.name, joined(not_running));
    else
      reason = fmt::format("{} does not answer at {} in the site", d.name, *d.health_url);
    checks.push_back(plain_check(id, false, true, reason + ": start it from My site, then check again"));
  }
  return {std::move(entries), std::move(checks)};
}

// Shortens a hint to its cause by cutting at the first backquote and tidying what is left hanging.
// "the local VM dev is off: start it from My site or with `...`" becomes "the local VM dev is off:
// start it from My site". A hint without a backquote only loses trailing spaces, commas and
// colons.
std::string blocking_reason(std::string_view hint) {
  std::string_view reason = hint.substr(0, hint.find('`'));
  auto trim_back = [&](std::string_view drop) {
    while (!reason.empty() && drop.find(reason.back()) != std::string_view::npos) reason.remove_suffix(1);
  };
  // The space before the backquote has to go first, or none of the tails below would match the end
  // of the text.
  trim_back(" \t\r\n\f\v");
  // " or with" has to come before " with": a text that ends in the first also ends in the second,
  // and the shorter cut would leave a dangling " or". At most one tail is removed.
  for (std::string_view tail : {std::string_view(" or with"), std::string_view(" with"), std::string_view(": run")}) {
    if (ends_with(reason, tail)) {
      reason.remove_suffix(tail.size());
      break;
    }
  }
  trim_back(" ,:");
  return std::string(reason);
}

// Keeps the checks that explicitly say they block and are not ok. A record without a boolean
// "blocking" is left out here, while checks_ready counts it as blocking.
json blocking_summaries(const std::vector<json>& checks) {
  json out = json::array();
  for (const json& check : checks) {
    if (!check.is_object() || is_true(check, "ok") || !is_true(check, "blocking")) continue;
    out.push_back(json{{"id", check.contains("id") ? check["id"] : json(nullptr)},
                       {"reason", blocking_reason(text_of(check, "hint"))}});
  }
  return out;
}

// Leans toward "not ready": a failed check blocks unless it says "blocking": false, and an entry
// that is not an object blocks too. An empty list is ready.
bool checks_ready(const std::vector<json>& checks) {
  for (const json& check : checks) {
    const bool ok = check.is_object() && is_true(check, "ok");
    const auto blocking = check.is_object() ? check.find("blocking") : check.end();
    // The tests run in this order so that the iterator is read only when the key exists and holds
    // a boolean.
    const bool blocks = !check.is_object() || blocking == check.end() || !blocking->is_boolean() || blocking->get<bool>();
    if (!ok && blocks) return false;
  }
  return true;
}

// Reads the JSON that doctor_result builds, not the structs behind it. Missing or null texts print
// as empty, and a result without a "checks" array still gets its heading lines.
std::string render_doctor_report(const json& result) {
  std::string out = fmt::format(
      "App: {} ({}, scope: {})\nRepository: {}\nOS: {}\nDev mode: {} (recommended: {})\nReady: {}\n",
      text_of(result, "app"), text_of(result, "product"), text_of(result, "scope"), text_of(result, "repository"),
      text_of(result, "current_os"), text_of(result, "dev_mode"), text_of(result, "recommended_mode"),
      result.is_object() && is_true(result, "ready") ? "yes" : "no");
  out += "\nChecks:\n";
  const auto checks = result.is_object() ? result.find("checks") : result.end();
  if (checks != result.end() && checks->is_array()) {
    for (const json& check : *checks) {
      const std::string hint = text_of(check, "hint");
      out += fmt::format("  [{}] {}{}\n", check.is_object() && is_true(check, "ok") ? "ok" : "no", text_of(check, "id"),
                         hint.empty() ? "" : ": " + hint);
    }
  }
  return out;
}

// Signs in with a trivial query and reads the outcome from sqlcmd's exit status; -b makes SQL
// errors count as failure. The password goes through the environment because command-line
// arguments can be seen in process lists. A missing sqlcmd or a run that gives no result is
// kNotTried, not kRefused, so it is not reported as a bad login.
SqlLoginState probe_sql_login(CommandRunner& runner, std::string_view user, std::string_view password) {
  if (!runner.has_program("sqlcmd")) return SqlLoginState::kNotTried;
  RunRequest request;
  request.program = "sqlcmd";
  // -C: the site's SQL Server has a self-signed certificate, which an encrypting sqlcmd would
  // otherwise refuse, reporting a login that works as refused.
  request.args = {"-S", fmt::format("{},{}", kSqlAddress, kSqlPort), "-U", std::string(user), "-C", "-b", "-l", "8",
                  "-Q", "SELECT 1"};
  // choke-point-ok: sqlcmd speaks TDS to the site's database server, not HTTP
  request.env_set = {{"SQLCMDPASSWORD", std::string(password)}};
  // Longer than the 8 second login timeout given with -l, so sqlcmd can normally report its own
  // failure before the run is cut off.
  request.time_limit = std::chrono::seconds(20);
  const auto ran = runner.run(request);
  if (!ran) return SqlLoginState::kNotTried;
  return ran->success ? SqlLoginState::kSignsIn : SqlLoginState::kRefused;
}

// Keeps three outcomes apart: installed, missing, and unknown when the probe itself gave no
// answer. Windows has its own driver manager, so only other systems are asked for odbcinst.
OdbcFinding probe_odbc_finding(CommandRunner& runner, bool windows, std::string_view driver) {
  OdbcFinding finding;
  finding.driver = std::string(driver);
  finding.install = dev_site::odbc_install_instructions(driver);
  finding.manager_present = windows || runner.has_program("odbcinst");
  const auto installed = dev_site::probe_odbc_driver(runner, windows, driver);
  finding.state = !installed ? OdbcFinding::State::kUnknown
                  : *installed ? OdbcFinding::State::kInstalled
                               : OdbcFinding::State::kMissing;
  if (!windows && finding.manager_present) {
    // Asks unixODBC where its list of drivers is, so that check_odbc can name the file. A failure
    // here leaves driver_list unset and does not change the state found above.
    if (const auto config = runner.run_program("odbcinst", {"-j"}); config && config->success) {
      for (std::string_view line : text_lines(config->stdout_text)) {
        if (!line.starts_with("DRIVERS")) continue;
        // The line pads its label with dots before the colon, so the path is whatever follows the
        // first colon, trimmed. A line without a colon or a path is ignored.
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view file = trim_ascii_space(line.substr(colon + 1));
        if (!file.empty()) finding.driver_list = std::string(file);
      }
    }
  }
  return finding;
}

// Turns one requirement into the record that check_toolchain, check_tool and the result share.
// Only presence is tested for programs, by name; the wanted version is passed on just to the mise
// lookup. A missing platform means "any".
json evaluate_toolchain_requirement(const ToolchainReq& req, const ToolchainContext& context) {
  const std::string platform = req.platform.value_or("any");
  json entry{{"tool", req.tool},
             {"version", req.version ? json(*req.version) : json(nullptr)},
             {"platform", platform},
             {"check_cmd", req.check_cmd ? json(*req.check_cmd) : json(nullptr)}};
  const bool compatible = platform == "any" || ascii_iequal(platform, context.current_os);
  // These four tools are the ones left to mise. A tool that does not fit this platform is not
  // managed, so it is never offered for installation.
  const bool managed = compatible && (req.tool == "npm" || req.tool == "python" || req.tool == "node" || req.tool == "java");
  bool installed = false;
  if (!compatible) {
  } else if (ascii_iequal(req.tool, "odbc")) {
    // With no finding the driver counts as not installed here; check_odbc words that case as "not
    // checked".
    installed = context.odbc && context.odbc->state == OdbcFinding::State::kInstalled;
  } else {
    std::string program = req.tool;
    // Takes the first word of the check command as the program to look for: "  dotnet --version"
    // gives "dotnet". The command is not run here, and a blank one falls back to the tool's name.
    if (req.check_cmd) {
      std::string_view cmd = *req.check_cmd;
      const auto start = cmd.find_first_not_of(" \t\r\n");
      if (start != std::string_view::npos) {
        cmd.remove_prefix(start);
        program = std::string(cmd.substr(0, cmd.find_first_of(" \t\r\n")));
      }
    }
    installed = context.program_present && context.program_present(program);
    // A managed tool may be installed through mise without being found as a program, so mise is
    // asked before the tool is called missing.
    if (!installed && managed && context.mise_has) installed = context.mise_has(req.tool, req.version);
  }
  entry["platform_compatible"] = compatible;
  entry["managed"] = managed;
  entry["installed"] = installed;
  entry["ok"] = installed;
  return entry;
}

// On Windows the fix is an argument list that can be run as it stands; elsewhere it is one command
// text. A reader has to expect either "argv" or "command".
json mise_install_fix(bool windows) {
  json fix{{"action", "install_mise"}, {"package", "jdx.mise"}};
  if (windows) {
    std::vector<std::string> argv{"winget"};
    for (auto& arg : winget_install_args("jdx.mise")) argv.push_back(std::move(arg));
    fix["argv"] = std::move(argv);
  } else {
    fix["command"] = mise_person_command(false);
  }
  return fix;
}

// Makes one check for mise on behalf of all managed tools, naming them in the hint, and none if
// there are no such tools. It depends on mise alone: a missing mise blocks even if the tools
// themselves were found.
std::optional<json> check_toolchain(const std::vector<json>& entries, bool mise_present, const json& install_fix) {
  std::vector<std::string> tools;
  for (const json& entry : entries)
    if (is_true(entry, "managed") && entry.contains("tool") && entry["tool"].is_string())
      tools.push_back(entry["tool"].get<std::string>());
  if (tools.empty()) return std::nullopt;
  json check = plain_check(
      "mise", mise_present, true,
      fmt::format("mise is not on this PC: it installs {} for the checkout when you start; install mise, then check again",
                  joined(tools)));
  if (!mise_present) check["fix"] = install_fix;
  return check;
}

// A missing managed tool is no task for the person once mise is there, since starting installs it:
// node with version 20 reads "starting installs node 20 for this checkout (mise)". Without mise,
// or for other tools, the check blocks and asks for an installation, or points to the VM when the
// platform does not fit.
json check_tool(const json& entry, bool mise_present) {
  const std::string tool = text_of(entry, "tool");
  const std::string version = text_of(entry, "version");
  const std::string v = version.empty() ? "" : " " + version;
  const bool ok = is_true(entry, "ok");
  if (!ok && is_true(entry, "managed") && mise_present)
    return automatic_check("toolchain:" + tool, fmt::format("starting installs {}{} for this checkout (mise)", tool, v));
  const bool compatible = member_or(entry, "platform_compatible", true);
  return plain_check("toolchain:" + tool, ok, true,
                     compatible ? fmt::format("install {}{} on this PC, then check again", tool, v)
                                : fmt::format("{} does not run on this PC: develop this app inside the VM (remote SSH) instead",
                                              tool));
}

// Makes the single "toolchain:odbc" check, which does not block in either form. Without a finding
// it appears only if the toolchain lists "odbc", and says that nothing was checked.
std::optional<json> check_odbc(const std::vector<json>& entries, const OdbcFinding* finding) {
  if (!finding) {
    for (const json& entry : entries)
      if (text_of(entry, "tool") == "odbc")
        return plain_check("toolchain:odbc", false, false,
                           "whether the SQL Server ODBC driver is installed was not checked");
    return std::nullopt;
  }
  using State = OdbcFinding::State;
  const std::string& driver = finding->driver;
  // The missing driver manager is named first, because the driver could not be loaded without it;
  // then an unreadable state, then a missing driver, with the list file if known. The text is also
  // built for an installed driver, where plain_check drops it.
  std::string what;
  if (!finding->manager_present)
    what = fmt::format("{} is not installed on this PC, nor unixODBC, the driver manager pyodbc loads it through", driver);
  else if (finding->state == State::kUnknown)
    what = fmt::format("whether {} is installed on this PC could not be read", driver);
  else if (finding->driver_list)
    what = fmt::format("{} is not installed on this PC (unixODBC's {} does not list it)", driver, *finding->driver_list);
  else
    what = fmt::format("{} is not installed on this PC", driver);
  json check = plain_check("toolchain:odbc", finding->state == State::kInstalled, false,
                           fmt::format("{}: the service's database tasks (migrations) and its run cannot reach SQL Server "
                                       "without it; {}",
                                       what, dev_site::odbc_install_sentence(finding->install)));
  check["driver"] = driver;
  // Tells "missing" from "could not be read" for readers that do not parse the hint.
  if (finding->state != State::kInstalled)
    check["cause"] = finding->state == State::kMissing ? "odbc_driver_missing" : "odbc_driver_unknown";
  check["install"] = dev_site::odbc_install_json(finding->install);
  return check;
}

namespace {

// Translates between the two answer forms: the retry helper takes an optional status, while a
// SiteAnswer is a flag and a number. No answer becomes {false, 0}, which check_dependencies reads
// as not answering.
SiteAnswer probe_with_slash_retry(const SiteProbeJobs& jobs, const std::string& path) {
  const auto status = probe_with_trailing_slash_retry(path, [&](std::string_view asked) -> std::optional<std::uint16_t> {
    const SiteAnswer answer = jobs.health(asked);
    if (!answer.first) return std::nullopt;
    return answer.second;
  });
  return status ? SiteAnswer{true, *status} : SiteAnswer{false, 0};
}

}  // namespace

// Runs the probes side by side, so the wait is about that of the slowest one rather than their
// sum. The jobs must therefore bear being called at the same time, jobs.health even from several
// threads at once. Nothing is written to state or health until the workers have ended.
void gather_site_probes(const SiteProbeJobs& jobs, const std::vector<std::string>& health_paths,
                        SiteProbeState& state, HealthAnswers& health) {
  std::optional<std::string> site_problem;
  bool port_open = false;
  SqlLoginState login = SqlLoginState::kNotProbed;
  GuestAnswer guest;
  // Sized before any thread starts: each worker writes its own slot, so no lock is needed, and the
  // vector must not grow while they run.
  std::vector<SiteAnswer> answers(health_paths.size());
  {
    // Leaving this block joins the threads. The results are declared outside it so that they
    // outlive the workers that write to them.
    std::vector<std::jthread> workers;
    workers.push_back(guarded_thread<std::jthread>("the site name's check", [&] { site_problem = jobs.site_name(); }));
    workers.push_back(guarded_thread<std::jthread>("the SQL port's check", [&] { port_open = jobs.sql_port_open(); }));
    workers.push_back(guarded_thread<std::jthread>("the SQL login's check", [&] { login = jobs.sql_login(); }));
    workers.push_back(guarded_thread<std::jthread>("the guest's check", [&] { guest = jobs.guest(); }));
    // The index is captured by value, because the loop changes it while earlier workers are still
    // running.
    for (size_t i = 0; i < health_paths.size(); ++i)
      workers.push_back(guarded_thread<std::jthread>("a health path's probe", [&, i] { answers[i] = probe_with_slash_retry(jobs, health_paths[i]); }));
  }  // every worker has ended here
  state.site_name_problem = std::move(site_problem);
  // After this the port is open or closed, never kNotProbed, so check_databases always has a port
  // check to make.
  state.sql_port = port_open ? SqlPortState::kOpen : SqlPortState::kClosed;
  state.sql_login = login;
  state.guest = std::move(guest);
  // Sorted by path; a later app's answer for a shared path stands.
  for (size_t i = 0; i < health_paths.size(); ++i) health[health_paths[i]] = answers[i];
}

// Tries the exact app name, then the name with case ignored, then a product name. For a product it
// picks the first app with a dev section that no other such app of the product depends on: if web
// depends on api, the product's name gives web. The pointer leads into the catalogue, which must
// outlive it. Null means no match, or a product whose apps all depend on one another.
const devkit::AppManifest* find_doctor_app(const std::vector<devkit::AppManifest>& catalogue, std::string_view name) {
  for (const auto& app : catalogue)
    if (app.app == name) return &app;
  for (const auto& app : catalogue)
    if (ascii_iequal(app.app, name)) return &app;
  std::vector<const devkit::AppManifest*> product;
  for (const auto& app : catalogue)
    if (app.dev && ascii_iequal(app.product, name)) product.push_back(&app);
  for (const auto* candidate : product) {
    bool depended_on = false;
    for (const auto* other : product)
      if (std::find(other->depends_on.begin(), other->depends_on.end(), candidate->app) != other->depends_on.end())
        depended_on = true;
    if (!depended_on) return candidate;
  }
  return nullptr;
}

// Looks for the service under the name that was asked for, then under the app's own name, which
// helps when the person typed a product name or other letter case. An app without a dev section or
// a matching service gives an empty array.
json service_task_entries(const devkit::AppManifest& app, std::string_view name) {
  json out = json::array();
  if (!app.dev) return out;
  auto service = app.dev->services.find(std::string(name));
  if (service == app.dev->services.end()) service = app.dev->services.find(app.app);
  if (service == app.dev->services.end()) return out;
  for (const auto& [task_name, task] : service->second.tasks) {
    json params = json::array();
    for (const auto& param : task.params)
      params.push_back(json{{"name", param.name}, {"label", param.label}, {"required", param.required}});
    const auto db = task.db;
    out.push_back(json{{"service", service->first},
                       {"name", task_name},
                       {"description", task.description ? json(*task.description) : json(nullptr)},
                       {"db", db == devkit::DbAccess::kWrite ? "write" : db == devkit::DbAccess::kRead ? "read" : "none"},
                       {"params", std::move(params)}});
  }
  return out;
}

// For the app at the top of a product with two or more dev apps, lists the tasks of the whole
// product; otherwise only those of the app itself. The test for "top" is the one find_doctor_app
// uses, so asking for a product by name shows all its tasks.
json doctor_task_entries(const std::vector<devkit::AppManifest>& catalogue, const devkit::AppManifest& app,
                         std::string_view name) {
  std::vector<const devkit::AppManifest*> product;
  for (const auto& other : catalogue)
    if (other.dev && ascii_iequal(other.product, app.product)) product.push_back(&other);
  bool depended_on = false;
  for (const auto* other : product)
    if (std::find(other->depends_on.begin(), other->depends_on.end(), app.app) != other->depends_on.end())
      depended_on = true;
  if (depended_on || product.size() < 2) return service_task_entries(app, name);
  json out = json::array();
  for (const auto* other : product)
    for (auto& entry : service_task_entries(*other, other->app)) out.push_back(std::move(entry));
  return out;
}

// Reduces the manifests in the app's dependency closure to the fields check_dependencies needs.
std::vector<DependencyApp> dependency_apps(const std::vector<devkit::AppManifest>& catalogue,
                                           const devkit::AppManifest& app) {
  std::vector<DependencyApp> out;
  for (const auto* dependency : devkit::dependency_closure(catalogue, app.app))
    out.push_back(DependencyApp{dependency->app, std::string(devkit::scope_word(dependency->scope)),
                                dependency->runtime.windows_services, dependency->runtime.health_url});
  return out;
}

// Puts the report together from facts gathered earlier and probes no site itself. The app, state,
// catalogue and health pointers must not be null; only toolchain.odbc may be. The order in which
// checks are added is the order in which they are shown.
json doctor_result(const DoctorInputs& in) {
  const devkit::AppManifest& app = *in.app;
  const SiteProbeState& state = *in.state;
  const bool remote_ssh = app.dev_mode == devkit::DevMode::kRemoteSsh;
  std::vector<json> entries;
  // One requirement that does not fit this PC is enough to recommend remote SSH, even if the app's
  // own mode is the host proxy.
  bool incompatible = false;
  for (const auto& req : app.toolchain) {
    entries.push_back(evaluate_toolchain_requirement(req, in.toolchain));
    if (!entries.back()["platform_compatible"].get<bool>()) incompatible = true;
  }
  std::vector<json> checks = check_vm_and_site(remote_ssh, state);
  // Has to follow the VM checks, whose hints it rewrites, and puts its own note right behind them.
  check_restart_pending(state, checks);
  // A remote SSH app is built inside the VM, so tools on this PC cannot block it. Its requirements
  // are still listed under "toolchain" in the result.
  if (!remote_ssh) {
    const bool mise = in.toolchain.program_present && in.toolchain.program_present("mise");
    if (auto check = check_toolchain(entries, mise, in.mise_fix)) checks.push_back(std::move(*check));
    // The "toolchain:odbc" check is the driver's, made once below; it never blocks.
    for (const json& entry : entries)
      if (entry.value("tool", json()) != "odbc") checks.push_back(check_tool(entry, mise));
    if (auto check = check_odbc(entries, in.toolchain.odbc)) checks.push_back(std::move(*check));
  }
  auto [depends_on, dependency_checks] = check_dependencies(dependency_apps(*in.catalogue, app), state, *in.health);
  for (auto& check : dependency_checks) checks.push_back(std::move(check));
  // Asked only of host apps that declare a database, own or shared; others are not held up by SQL
  // Server.
  if (!remote_ssh && (!app.databases.empty() || !app.shared_databases.empty()))
    for (auto& check : check_databases(state, in.name)) checks.push_back(std::move(check));

  // Gathers all hints, including those of checks that do not block; "blocking" holds the short
  // reasons of the blocking ones.
  json hints = json::array();
  for (const json& check : checks)
    if (const std::string hint = text_of(check, "hint"); !hint.empty()) hints.push_back(hint);
  // Stays null for host apps and for remote SSH apps not listed here, so a new one that has a
  // solution needs its own line.
  json windows_solution = nullptr;
  if (remote_ssh) {
    if (app.app == "lexovin") windows_solution = "Back\\Lexovin_dev.sln";
    if (app.app == "quarlen") windows_solution = "Quarlen.sln";
    if (app.app == "valdrix") windows_solution = "Valdrix.sln";
  }
  // The name is given only where vm_name stands for one recorded VM; for the other selections the
  // member is null.
  const bool named_vm = state.selection == VmSelection::kOff || state.selection == VmSelection::kRuns ||
                        state.selection == VmSelection::kWindowsSilent;
  json unfinished = nullptr;
  if (state.unfinished)
    unfinished = json{{"product", state.unfinished->product},
                      {"state", state.unfinished->state},
                      {"services", state.unfinished->services},
                      {"fix", release_leftovers_fix(state.unfinished->product, state.unfinished->vm)}};
  return json{{"app", app.app},
              {"product", app.product},
              {"scope", devkit::scope_word(app.scope)},
              {"repository", app.repository},
              {"dev_mode", remote_ssh ? "remote_ssh" : "host_proxy"},
              {"recommended_mode", remote_ssh || incompatible ? "remote_ssh" : "host_proxy"},
              {"windows_solution", windows_solution},
              {"ready", checks_ready(checks)},
              {"current_os", in.toolchain.current_os},
              {"vm", named_vm ? json(state.vm_name) : json(nullptr)},
              {"blocking", blocking_summaries(checks)},
              {"checks", checks},
              {"hints", std::move(hints)},
              {"toolchain", entries},
              {"depends_on", std::move(depends_on)},
              {"tasks", doctor_task_entries(*in.catalogue, app, in.name)},
              {"unfinished", std::move(unfinished)}};
}

// Gathers the facts, then lets doctor_result judge them. The only error returned here is an
// unknown app name; an app that is not ready is a normal result with exit code 8, against 0 for a
// ready one.
std::expected<std::pair<json, int>, CommandError> check_dev_readiness(std::string_view name, const DoctorOps& ops) {
  std::vector<devkit::AppManifest> catalogue;
  std::optional<std::vector<std::string>> reboot_reasons;
  SiteProbeState state;
  {
    // The load and the restart question run beside the VM selection, which stays on this thread.
    // Both threads write to variables declared outside the block, which may be read only after it
    // has closed and joined them.
    auto catalogue_thread = guarded_thread<std::jthread>("the catalogue's load", [&] { catalogue = ops.load_catalogue(); });
    auto restart_thread = guarded_thread<std::jthread>("the restart question", [&] { reboot_reasons = ops.restart_pending(); });
    std::tie(state.selection, state.vm_name) = ops.select_vm();
  }  // both threads have ended here
  const devkit::AppManifest* app = find_doctor_app(catalogue, name);
  if (!app) return std::unexpected(dev_site::unknown_app_error(catalogue, name));
  HealthAnswers health;
  // Without a running VM the state and health keep their defaults, which the check builders read
  // as "not probed".
  if (state.selection == VmSelection::kRuns) ops.probe_running_vm(catalogue, *app, state, health);
  state.reboot_reasons = std::move(reboot_reasons);

  std::vector<ToolchainTool> tools;
  for (const auto& req : app->toolchain) tools.push_back({req.tool, req.version});
  // Declared out here because the inputs hold a pointer to it, so it must live until doctor_result
  // has returned.
  std::optional<OdbcFinding> finding;
  if (const auto driver = doctor_odbc_driver_name(ops.recipe_values(*app), tools, ops.driver_in))
    finding = ops.find_odbc_driver_named(*driver);
  // Must come after the probe, which supplies the guest's stale routes, and before doctor_result,
  // which uses the run to word the route and dependency checks.
  state.unfinished = find_unfinished_run(ops.earlier_runs, state);

  DoctorInputs inputs{&catalogue, app, std::string(name), &state, &health, ops.toolchain, ops.mise_fix};
  inputs.toolchain.odbc = finding ? &*finding : nullptr;
  json result = doctor_result(inputs);
  const int code = result["ready"].get<bool>() ? 0 : 8;
  return std::pair{std::move(result), code};
}

}  // namespace tavrel::app_doctor
