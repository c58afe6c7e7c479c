/*
 * Asks the command-line program for its `setup plan` answer, turns that into one JSON plan object
 * and corrects it with further answers before the page gets it. build_wizard_plan drives the whole
 * path: it takes the plan from plan_setup, compares it with the wizard's memory and then marks the
 * wizard opened. plan_setup reads the answer, hands its data to build_plan_object, and lets
 * apply_site_check and apply_vm_list reopen groups that the steps alone reported as done. Those
 * corrections edit the plan in place after its screen was chosen, so they can raise `vm_left`
 * while the screen stays "done".
 */
#include "desktop/src/ops/wizard_plan.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/ops/shared.hpp"

namespace tavrel::desktop {
namespace {

using Json = nlohmann::json;

// The order here is the order of the groups in the plan. The last two are the VM groups, which
// plan_groups can leave out.
constexpr std::array<std::string_view, 6> kGroups = {"vpn", "cert", "account", "git", "vmtools", "site"};

// The text "true" or the number 1 counts as false. The type test comes first because get<bool>()
// throws on a value of another type.
bool is_true(const Json& v) { return v.is_boolean() && v.get<bool>(); }

// The member of an answer, null when it has none.
const Json& member(const Json& v, std::string_view key) { return records::member_or_null(v, key); }

// Adds a step's estimate; a sum past what is counted stays at the largest count.
void add_seconds(std::int64_t& sum, const Json& v) {
  // An estimate that is no whole number from zero up adds nothing, so `add` is not negative.
  const std::int64_t add = whole_from_zero(v).value_or(0);
  // Compares with the room left instead of adding first, because signed overflow is undefined.
  // With `sum` at the largest count the room is 0, so an `add` of 1 leaves it there.
  sum = add > std::numeric_limits<std::int64_t>::max() - sum ? std::numeric_limits<std::int64_t>::max() : sum + add;
}

// A step whose name is missing or no text has no group, the same result as for an unknown name.
std::optional<std::string> step_group_of(const Json& step) {
  const Json& name = member(step, "name");
  if (!name.is_string()) return std::nullopt;
  return step_group(name.get<std::string>());
}

// Gathers one group's record in a single pass over all steps. A group without any step of its own
// reads "done" with 0 seconds, because `all_done` starts true and nothing clears it.
Json group_record(std::string_view group, const Json& steps) {
  bool reboot = false, all_done = true, admin = false, browser = false;
  std::int64_t seconds = 0;
  Json names = Json::array();
  if (const auto listed = read_list(steps, Members::objects())) {
    for (const Json& step : *listed) {
      if (!step_in_group(group, step)) continue;
      const Json& state = member(step, "state");
      // A state that is missing or no text becomes an empty string, which is not "done", so such a
      // step keeps its group open.
      const std::string s = state.is_string() ? state.get<std::string>() : std::string();
      reboot = reboot || s == "needs_reboot";
      all_done = all_done && s == "done";
      admin = admin || s == "needs_admin";
      browser = browser || s == "needs_browser";
      // Estimates are added whatever the step's state is, so a done step that still carries one
      // counts too.
      add_seconds(seconds, member(step, "est_seconds"));
      names.push_back(member(step, "name"));
    }
  }
  return Json{{"id", group},      {"state", reboot ? "reboot" : all_done ? "done" : "todo"},
              {"est_seconds", seconds}, {"admin", admin},
              {"browser", browser},     {"steps", std::move(names)}};
}


void ignore_line(const Json&) {}

// One plan reading; with no address known the fallback gets one more try.
std::expected<ResultEnvelope, std::string> read_setup_plan(const Cli& cli, bool vm, const std::optional<std::string>& from,
                                                           const std::optional<std::string>& fallback_from,
                                                           std::optional<std::string>* tried) {
  auto read = [&](const std::optional<std::string>& address) -> std::expected<ResultEnvelope, std::string> {
    // The plan's reading takes as long as the program's checks take: no limit; the wizard's
    // window ends it when the person closes it.
    auto run = run_cli_with_lines(cli, setup_args(true, vm, address), RunLimit::task(), ignore_line);
    // Only a run that gave no answer becomes an error here. An answer with `ok` false comes back
    // as a value, so that the caller can choose by its code.
    if (!run) return std::unexpected(describe_cli_error(run.error()));
    return *run;
  };
  auto answer = read(from);
  if (!answer) return answer;
  // Code 2 is the answer of a program that knows no address. An address given in `from` is not
  // replaced by the fallback, whatever the answer.
  if (!from && answer->code == 2 && fallback_from && check_https_address(*fallback_from)) {
    // Set before the second run, so the caller knows which address was tried even when that run
    // fails and gives back only a text.
    if (tried) *tried = fallback_from;
    return read(fallback_from);
  }
  return answer;
}

}  // namespace

// Exact names are looked up before prefixes, and that order matters: "vm_network" is listed as
// "vmtools", while the prefix "vm" would put it in "site", where "vm_image" goes.
std::optional<std::string> step_group(std::string_view name) {
  struct Exact {
    std::string_view name, group;
  };
  static constexpr Exact kExact[] = {
      {"facts", "vpn"},       {"os", "vpn"},          {"dns", "vpn"},          {"tailscale", "vpn"},
      {"lab_network", "vpn"}, {"ca", "cert"},         {"ca_store", "cert"},    {"login", "account"},
      {"vc_runtime", "git"},  {"long_paths", "git"},  {"defender_dev", "git"}, {"dev_forward", "git"},
      {"mise", "git"},        {"hypervisor", "vmtools"}, {"hypervisors", "vmtools"}, {"vm_network", "vmtools"},
      {"oras", "vmtools"},    {"cosign", "vmtools"}};
  static constexpr Exact kPrefix[] = {
      {"netbird", "vpn"}, {"git", "git"}, {"hyperv", "vmtools"}, {"libvirt", "vmtools"}, {"vm", "site"}};
  for (const auto& e : kExact) {
    if (e.name == name) return std::string(e.group);
  }
  // A prefix needs no separator after it and the first match wins, so a new entry here must not
  // also be the start of a name that belongs elsewhere.
  for (const auto& p : kPrefix) {
    if (name.starts_with(p.name)) return std::string(p.group);
  }
  return std::nullopt;
}

// A step of no group gives an empty optional, which is unequal to every group name.
bool step_in_group(std::string_view group, const Json& step) { return step_group_of(step) == group; }

// Each group gets a record even when no step falls into it, so the result has six entries, or four
// without the VM. Steps of no group appear in none of them.
Json plan_groups(const Json& steps, bool with_vm) {
  Json groups = Json::array();
  for (std::string_view g : kGroups) {
    if (!with_vm && (g == "vmtools" || g == "site")) continue;
    groups.push_back(group_record(g, steps));
  }
  return groups;
}

std::int64_t plan_seconds(const Json& steps, bool vm) {
  std::int64_t sum = 0;
  const auto listed = read_list(steps, Members::objects());
  if (!listed) return 0;
  for (const Json& step : *listed) {
    // Any group outside the two VM ones would do here; it only puts a step of no group on setup's
    // side of the next test.
    const auto group = step_group_of(step).value_or("vpn");
    if ((group == "vmtools" || group == "site") == vm) add_seconds(sum, member(step, "est_seconds"));
  }
  return sum;
}

bool plan_work_left(const Json& plan, std::optional<bool> vm) {
  // `vm` has three states; no choice yet and a refused site both leave the VM's work out.
  return is_true(member(plan, "setup_left")) || (vm == true && is_true(member(plan, "vm_left")));
}

std::optional<std::string> kept_portal_address(const std::filesystem::path& settings) {
  auto portal = parse_settings(settings).portal;
  if (!portal || !check_https_address(*portal)) return std::nullopt;
  return portal;
}

std::vector<std::string> setup_args(bool plan, bool vm, const std::optional<std::string>& from) {
  std::vector<std::string> args{"setup"};
  if (plan) args.emplace_back("plan");
  if (vm) args.emplace_back("--vm");
  if (from) {
    args.emplace_back("--from");
    args.push_back(*from);
  }
  return args;
}

CliResult run_cli_with_lines(const Cli& cli, const std::vector<std::string>& args, RunLimit limit,
                             const LineObserver& on_line) {
  return run_cli(cli, args, std::nullopt, limit, on_line);
}

// Expects a plan from build_plan_object and changes it in place. Only the check with the id "site"
// counts, even if another check names the same repair command.
void apply_site_check(Json& plan, const std::vector<DoctorCheck>& checks) {
  for (const DoctorCheck& check : checks) {
    if (check.id != "site") continue;
    if (check.state == "ok") return;
    for (const std::string& command : check.repair) {
      // Looks for the words anywhere in the command, so the program's name may stand before them:
      // "tavrel setup --vm" matches and "tavrel vm up" does not.
      if (command.find("setup --vm") == std::string::npos) continue;
      for (Json& g : plan["groups"]) {
        if (member(g, "id") == "vmtools") {
          g["state"] = "todo";
          g["admin"] = true;
        }
      }
      plan["vm_left"] = true;
      Json& vm_admin = plan["vm_admin"];
      if (holds_list(vm_admin, Members::objects())) {
        bool present = false;
        // Applying the same report twice must not list the item twice.
        for (const Json& item : vm_admin) present = present || member(item, "id") == "hostonly_network";
        if (!present) vm_admin.push_back(Json{{"id", "hostonly_network"}, {"reason", nullptr}, {"done", false}});
      }
      return;
    }
  }
}

// Can only reopen the site: having a VM does not turn an open group into a done one.
void apply_vm_list(Json& plan, bool has_vms) {
  if (has_vms) return;
  for (Json& g : plan["groups"]) {
    if (member(g, "id") == "site") g["state"] = "todo";
  }
  plan["vm_left"] = true;
}

std::expected<Json, std::string> build_plan_object(const Json& data, const std::optional<std::string>& vm_why) {
  const Json steps = TAVREL_TRY(read_list_or_none(member(data, "steps"), Members::objects())).json();
  Json admin = Json::array(), vm_admin = Json::array();
  for (const Json& item : TAVREL_TRY(read_list_or_none(member(data, "admin"), Members::objects()))) {
    // An item with any other id, even one that is no text, stays with setup's own.
    const Json& id = member(item, "id");
    (id == "hypervisor" || id == "hostonly_network" ? vm_admin : admin).push_back(item);
  }
  Json groups = plan_groups(steps, true);
  bool setup_left = false, vm_left = false;
  for (const Json& g : groups) {
    // Anything but "done" is work left, so a group waiting for a restart counts as well.
    const bool left = member(g, "state") != "done";
    const Json& id = member(g, "id");
    if (id != "vmtools" && id != "site") setup_left = setup_left || left;
    // Covers all six groups, since the VM part builds on setup: open setup work makes both flags
    // true.
    vm_left = vm_left || left;
  }
  // The first match wins: a workspace goes before a due restart, and a due restart before "done".
  // With `workspace` and `reboot` both true the screen is "workspace".
  std::string screen = "welcome";
  if (is_true(member(data, "workspace"))) {
    screen = "workspace";
  } else if (is_true(member(data, "reboot")) || is_true(member(data, "sign_out"))) {
    screen = "reboot";
  } else if (!setup_left) {
    screen = "done";
  }
  return Json{{"screen", screen},
              {"portal", member(data, "portal")},
              {"steps", steps},
              {"groups", std::move(groups)},
              {"admin", std::move(admin)},
              {"vm_admin", std::move(vm_admin)},
              {"seconds", plan_seconds(steps, false)},
              {"vm_seconds", plan_seconds(steps, true)},
              {"disk_needed", member(data, "disk_needed")},
              {"setup_left", setup_left},
              {"vm_left", vm_left},
              {"reboot", member(data, "reboot")},
              {"sign_out", member(data, "sign_out")},
              {"vm_possible", !vm_why.has_value()},
              {"vm_why", vm_why ? Json(*vm_why) : Json(nullptr)},
              {"developer", nullptr}};
}

std::expected<Json, std::string> plan_setup(const Cli& cli, const std::optional<std::string>& from,
                                            const std::optional<std::string>& fallback_from, const StartupRead* known) {
  // Runs before any program is started, so a refused address costs no run and changes nothing.
  if (from) {
    if (auto checked = check_https_address(*from); !checked) return std::unexpected(checked.error());
  }
  // The kept address was only a guess of where the lab is: when it fails otherwise than by
  // knowing no address either, the person is shown the lab screen with it and the reason, to
  // correct it; a plan failure would come back at every start with only Try again.
  std::optional<std::string> tried;
  // Reads `*tried`, so it may be called only after a test that `tried` is set.
  const auto not_the_lab = [&](const std::string& why) {
    return Json{{"screen", "needs_from"}, {"error", why}, {"tried", *tried}};
  };
  auto answer = read_setup_plan(cli, true, from, fallback_from, &tried);
  if (!answer) return tried ? std::expected<Json, std::string>(not_the_lab(answer.error())) : std::unexpected(answer.error());
  std::optional<std::string> vm_why;
  // A refusal other than code 2 is taken as the VM part's: its text is kept as the reason and the
  // plan is asked again without it. A missing address would be missing there too, so code 2 skips
  // this.
  if (!answer->ok && answer->code != 2) {
    vm_why = cli_error_text(*answer);
    // The second reading starts again without an address and may use the fallback itself, so the
    // mark of the first must not outlast it.
    tried.reset();
    answer = read_setup_plan(cli, false, from, fallback_from, &tried);
    if (!answer) return tried ? std::expected<Json, std::string>(not_the_lab(answer.error())) : std::unexpected(answer.error());
  }
  // Must stand before the plain error return below, which would otherwise hide the lab screen for
  // a kept address that was refused.
  if (tried && !answer->ok && answer->code != 2) return not_the_lab(cli_error_text(*answer));
  if (answer->code == 2) return Json{{"screen", "needs_from"}, {"error", answer->error ? Json(*answer->error) : Json(nullptr)}};
  if (!answer->ok) return std::unexpected(cli_error_text(*answer));
  Json plan = TAVREL_TRY(build_plan_object(answer->data, vm_why));
  const bool vm_possible = !vm_why;
  if (vm_possible) {
    // With `known` given but no report in it, the doctor is not asked again and the correction is
    // left out.
    if (known) {
      if (known->doctor) apply_site_check(plan, known->doctor->checks);
    } else if (auto report = run_doctor(cli)) {
      apply_site_check(plan, report->checks);
    }
  }
  // Without a signed-in person, or when `whoami` fails, `developer` keeps the null from
  // build_plan_object.
  if (known) {
    if (known->context && known->context->person.username) plan["developer"] = known->context->person.developer;
  } else if (auto whoami = run_cli(cli, {"whoami"}, std::nullopt, std::chrono::seconds(120), ignore_line);
             whoami && whoami->ok) {
    plan["developer"] = person_from_whoami(whoami->data).developer;
  }
  if (vm_possible) {
    if (auto vms = run_cli_json(cli, {"vm", "list"})) {
      // An answer that lists no VM has none to offer; one whose VMs it cannot read says nothing.
      if (member(*vms, "vms").is_null()) {
        apply_vm_list(plan, false);
      } else if (const auto list = answer_list(*vms, "vms", "name")) {
        apply_vm_list(plan, !list->empty());
      }
    }
  }
  return plan;
}

bool plan_goes_on(const Json& plan, const WizardMemory& memory) {
  // Needs the resume mark, a reason to go on, and work left. A plan whose screen is "reboot" does
  // not go on although the memory says `restart`, because that restart is still due.
  const Json& screen = member(plan, "screen");
  return memory.resume && (memory.restart || memory.vm == true) && plan_work_left(plan, memory.vm) &&
         screen != "needs_from" && screen != "workspace" && screen != "reboot";
}

Json memory_json(const WizardMemory& memory) {
  return Json{{"opened", memory.opened},
              {"vm", memory.vm ? Json(*memory.vm) : Json(nullptr)},
              {"resume", memory.resume},
              {"restart", memory.restart},
              {"done", memory.done}};
}

// The wizard was opened; with `done` (the plan's screen is "done") and no run to resume, it is
// done for good, and the settings say so too. The mark and the settings' flag in one hold of the
// settings lock.
void mark_wizard_opened(const std::filesystem::path& settings, bool done) {
  // Shared by both callbacks: the first decides it from the memory held under the lock, the second
  // reads it, so they must run in this order.
  bool finished = false;
  change_wizard_state(
      settings,
      [&](WizardMemory& m) {
        m.opened = true;
        finished = done && !m.resume;
        // Once true, `done` is not cleared here by a later plan that has work left.
        m.done = m.done || finished;
      },
      [&](const SessionLock& held) {
        if (finished) set_settings_flag(settings, held);
      });
}

std::expected<Json, std::string> build_wizard_plan(const Cli& cli, const std::filesystem::path& settings,
                                                   const std::optional<std::string>& from) {
  auto plan = plan_setup(cli, from, kept_portal_address(settings));
  // Returning before the mark leaves the memory untouched when there is no plan.
  if (!plan) return plan;
  const WizardMemory before = read_wizard_state(wizard_state_path(settings));
  (*plan)["go_on"] = plan_goes_on(*plan, before);
  mark_wizard_opened(settings, member(*plan, "screen") == "done");
  // What the file holds now: a mark that could not be written is not remembered.
  (*plan)["memory"] = memory_json(read_wizard_state(wizard_state_path(settings)));
  (*plan)["os"] = kHostIsWindows ? "windows" : "linux";
  if (member(*plan, "screen") == "needs_from") {
    auto hint = installer_hint();
    (*plan)["hint"] = hint ? Json(*hint) : Json(nullptr);
    (*plan)["default_from"] = kDefaultGetAddress;
  }
  return plan;
}

}  // namespace tavrel::desktop
