#include "cli/src/setup/setup_main.hpp"

#include <algorithm>

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/plumbing/setup_shared.hpp"
#include "cli/src/setup/anchoring.hpp"
#include "cli/src/setup/git_setup.hpp"
#include "cli/src/setup/lab_facts.hpp"
#include "cli/src/setup/lab_network.hpp"
#include "cli/src/setup/netbird_join.hpp"
#include "cli/src/setup/os_support.hpp"
#include "cli/src/setup/setup_survey.hpp"
#include "cli/src/setup/setup_vm.hpp"
#include "cli/src/services/workspace_env/workspace_env.hpp"

namespace tavrel {
namespace {

using nlohmann::json;


std::expected<int, CommandError> report_workspace_managed(Output& out, SetupRun& run) {
  for (std::string_view name : {"facts", "netbird", "ca", "login", "git"})
    record_setup_step(run, out, name, "skip", json::object(), "managed by the workspace");
  return out.emit_result(json{{"workspace", true}, {"steps", run.steps}},
                         "inside a workspace: Netbird, the CA and git's credentials are managed by the workspace\n");
}

std::vector<json> setup_status_items(SetupHost& host, const std::filesystem::path& config_dir, const Facts& facts,
                                     const SetupSurvey& survey) {
  std::vector<json> steps;
  auto add = [&](std::string_view name, bool todo, std::string_view state, std::uint32_t seconds) {
    steps.push_back(plan_step(name, todo ? state : "done", seconds));
  };
  const auto overlap = check_lab_network_overlap(host, facts);
  add("lab_network", overlap.kind == LabNetworkOverlap::Kind::kConflict, "needs_admin", 60);
  const bool missing = netbird_missing(survey);
  add("netbird_install", missing, "needs_admin", 120);
  if (std::holds_alternative<netbird::Problem>(survey.netbird)) add("netbird", true, "todo", 15);
  else add("netbird", !std::holds_alternative<netbird::Connected>(survey.netbird), "needs_browser", 90);
  add("ca", !survey.lab_ca_pinned, "todo", 2);
  add("ca_store", lab_ca_plan_command(survey.lab_ca_pinned, survey.trust_store, host, config_dir).has_value(),
      "needs_admin", 10);
  add("login", !survey.session_usable, "needs_browser", 60);
  add("git", !git_available(host), "needs_admin", 120);
  if (host.windows) {
    add("vc_runtime", survey.vc_runtime_needed, "needs_admin", 60);
    add("long_paths", survey.long_paths == LongPathsState::kDisabled, "needs_admin", 5);
    add("defender_dev", defender_wanted(survey.defender.state), "needs_admin", 5);
    add("dev_forward", survey.dev_forward == DevForwardState::kMissing, "needs_admin", 5);
  }
  add("git_helper", !git_helper_configured(host, facts.gitlab_host), "todo", 1);
  add("git_identity", !git_email_is_set(host), "todo", 3);
  add("mise", !mise_present(host), "todo", 60);
  if (!host.windows && (survey.dev_forward == DevForwardState::kPresent || survey.dev_forward == DevForwardState::kMissing))
    add("dev_forward", survey.dev_forward == DevForwardState::kMissing, "needs_admin", 5);
  return steps;
}

}  // namespace

std::expected<int, CommandError> finish_setup(Output& out, const SetupRun& run, const std::string& resume,
                                              const Facts& facts, bool in_workspace) {
  const json admin = admin_entries(run);
  if (run.reboot || run.sign_out || !run.commands.empty()) {
    std::string action, message, next;
    if (!run.commands.empty()) {
      action = "commands";
      message = "the rest of setup is done; run the command(s) in a terminal then tavrel doctor";
      next = run.commands.front();
    } else if (run.reboot) {
      action = "reboot";
      message = "the rest of setup is done; restart Windows to finish";
      next = "restart Windows";
    } else {
      action = "sign_out";
      message = "the rest of setup is done; sign out and sign in again to finish";
      next = "sign out and sign in again";
    }
    CommandError error = new_command_error(exit_code::kSetupInTerminal, message);
    error.next = next;
    error.data = json{{"commands", run.commands}, {"steps", run.steps}, {"admin", admin}, {"reboot", run.reboot},
                      {"sign_out", run.sign_out}, {"action", action}, {"resume", resume}};
    return fail(std::move(error));
  }
  // A step that failed without stopping the run still leaves setup unfinished.
  std::vector<std::string> failed;
  std::optional<std::string> failed_next;
  for (const auto& step : run.steps) {
    if (member_or(step, "state", "") != "fail") continue;
    failed.push_back(member_or(step, "name", ""));
    if (!failed_next && step.contains("next") && step["next"].is_string()) failed_next = step["next"].get<std::string>();
  }
  if (!failed.empty()) {
    std::string names;
    for (const auto& name : failed) names += (names.empty() ? "" : ", ") + name;
    CommandError error = new_command_error(exit_code::kUnexpected, "setup did not finish: " + names + " failed");
    error.next = failed_next.value_or(resume);
    error.data = json{{"failed", failed}, {"steps", run.steps}, {"admin", admin}, {"resume", resume}};
    return fail(std::move(error));
  }
  return out.emit_result(json{{"workspace", in_workspace}, {"portal", facts.portal}, {"gitlab_host", facts.gitlab_host},
                              {"steps", run.steps}, {"admin", admin}, {"reboot", false}, {"sign_out", false},
                              {"resume", resume}},
                         "setup done for " + facts.portal + " (tavrel doctor checks it again any time)\n");
}

std::expected<void, CommandError> vm_host_not_built(const SetupContext& ctx, SetupRun& run,
                                                    const std::optional<VmHostPlan>&) {
  record_setup_step(run, ctx.out, "vm_host", "warn", json::object(),
                    "the local VM host preparation is not part of this build: only the lab's parts were set up");
  return {};
}

std::expected<int, CommandError> run_setup(const SetupContext& ctx, const SetupArgs& args, const Confirmer& confirm,
                                           const PortalSignIn& sign_in, const VmHostStep& vm_host) {
  Output& out = ctx.out;
  // One run at a time changes this computer: two would rewrite the same files under each other.
  const LockFile lock = TAVREL_TRY(wait_setup_lock(ctx.env, ctx.config_dir));
  SetupRun run;
  const bool in_workspace = workspace_environment(ctx.env);
  auto loaded = TAVREL_TRY(load_lab_facts(out, ctx.env, ctx.config_dir, ctx.http, args.from, in_workspace));
  if (!loaded) return report_workspace_managed(out, run);
  Facts facts = loaded->facts;
  facts.vm = (args.vm && !in_workspace) || (loaded->stored && loaded->stored->vm);
  // The facts are stored now, for the resume of a run that stops later; a run that is declined,
  // or that refuses the authority of the lab it named, puts the file back as it found it.
  const FactsFileBefore facts_before = FactsFileBefore::take(ctx.config_dir);
  auto refused = [&](CommandError error) {
    if (auto put_back = facts_before.put_back(); !put_back)
      out.emit_warning("setup.json was not put back: " + put_back.error().message);
    return fail(std::move(error));
  };
  TAVREL_TRY_VOID(store_lab_facts(out, run, ctx.config_dir, facts, loaded->stored));

  if (!in_workspace) {
    anchor_installed_program(out, ctx.host, facts, ctx.config_dir, ctx.update);
    const auto overlap = check_lab_network_overlap(ctx.host, facts);
    if (overlap.kind == LabNetworkOverlap::Kind::kConflict) {
      const NetworkConflict* conflict = &overlap.conflict;
      record_setup_step(run, out, "lab_network", "fail", json::object(), conflict->message, conflict->commands.front());
      return fail(handoff_error(run, conflict->message, conflict->commands.front(), exit_code::kSetupInTerminal,
                                conflict->commands));
    }
    if (overlap.kind == LabNetworkOverlap::Kind::kNoLabNetworks)
      record_setup_step(run, out, "lab_network", "skip", json::object(), "setup.json has no lab_networks");
    else record_setup_step(run, out, "lab_network", "ok", json::object(), "no local network overlaps the lab's");
    if (detect_tailscale(ctx.host))
      record_setup_step(run, out, "tailscale", "warn", json::object(),
                        "Tailscale is running: fine alongside the Tavrel VPN; if the lab's names do not resolve, run "
                        "tavrel doctor");
  }
  const bool with_vm = args.vm && !in_workspace;
  SetupSurvey survey = TAVREL_TRY(collect_admin_plan(out, run, ctx.env, ctx.config_dir, ctx.host, facts, with_vm));
  if (!in_workspace)
    TAVREL_TRY_VOID(check_os_support(out, run, ctx.env, ctx.host, !netbird_missing(survey), args.skip_os_check));

  const auto changes = list_planned_changes(survey, ctx.host, ctx.config_dir, facts, in_workspace);
  bool asked = false;
  if (!changes.empty() && !args.yes && !out.is_json()) {
    // While the question is open the file holds what it held before, so that a person who ends
    // the run there (Ctrl-C, a closed terminal) keeps the lab this computer is on; a yes stores
    // the new facts again.
    const bool stored_anew = !(loaded->stored && *loaded->stored == facts);
    if (stored_anew) TAVREL_TRY_VOID(facts_before.put_back());
    if (!confirm(changes))
      return fail(with_confirmation_hint(new_command_error(exit_code::kUnexpected, "cancelled: nothing else was changed"),
                                         ", to run it without asking"));
    if (stored_anew) TAVREL_TRY_VOID(facts_before.store_again(facts));
    asked = true;
  }
  run.admin = new_admin_batch(ctx.env, ctx.host, asked);
  // Root's one approval may run the lab CA's script before its own step: a pin kept with text
  // around its certificates is written again in the canonical form first (its step would write
  // it so anyway), so that the file the script checks holds the very bytes it installs.
  std::optional<PinnedCaFile> lab_ca_file;
  if (survey.lab_ca_pin && !in_workspace) lab_ca_file = pinned_ca_file(ctx.config_dir).value_or(std::nullopt);
  plan_admin_items(survey, *run.admin, ctx.host, ctx.config_dir, lab_ca_file, in_workspace);
  if (!run.admin->items.empty())
    out.emit_admin_plan(admin_plan_items_json(*run.admin));
  const std::string resume = setup_resume_command(args.vm);
  auto resumable = [&](CommandError error) { return attach_setup_resume(std::move(error), admin_entries(run), resume); };

  if (auto joined = join_lab_network(ctx, run, facts, in_workspace, args.yes, survey); !joined) {
    if (joined.error().code == exit_code::kCaChanged) return refused(std::move(joined.error()));
    return fail(resumable(std::move(joined.error())));
  }

  if (in_workspace) {
    record_setup_step(run, out, "login", "skip", json::object(), "the workspace has its own portal credential");
  } else if (survey.session_usable) {
    record_setup_step(run, out, "login", "skip", json::object(), "already logged in");
  } else {
    auto message = sign_in(facts.portal);
    if (!message) return fail(resumable(std::move(message.error())));
    record_setup_step(run, out, "login", "done", json::object(), *message);
  }

  if (in_workspace) {
    record_setup_step(run, out, "git", "skip", json::object(), "managed by the workspace");
  } else {
    if (install_git(out, run, ctx.host)) {
      configure_git_helper(out, run, ctx.host, facts);
      set_git_identity(ctx, run, confirm, facts, args.yes);
    }
    install_vc_runtime(out, run, ctx.env, ctx.host);
    install_odbc_driver(out, run, ctx.host, survey.odbc);
    enable_long_paths(out, run, ctx.host, survey.long_paths);
    exclude_from_defender(out, run, ctx.host, ctx.env, ctx.config_dir, survey.defender);
    install_mise(out, run, ctx.host);
  }
  if (with_vm && vm_host) {
    if (auto prepared = vm_host(ctx, run, survey.vm_host); !prepared) return fail(resumable(std::move(prepared.error())));
  }
  if (!in_workspace) allow_dev_forward(out, run, ctx.host, survey.dev_forward);
  auto finished = finish_setup(out, run, resume, facts, in_workspace);
  if (!finished) return fail(resumable(std::move(finished.error())));
  return finished;
}

std::expected<int, CommandError> run_setup_plan(const SetupContext& ctx, const PlanArgs& args) {
  const bool in_workspace = workspace_environment(ctx.env);
  auto loaded = TAVREL_TRY(load_lab_facts(ctx.out, ctx.env, ctx.config_dir, ctx.http, args.from, in_workspace));
  if (!loaded)
    return ctx.out.emit_result(
        json{{"admin", json::array()}, {"resume", setup_resume_command(false)}, {"steps", json::array()}, {"workspace", true}},
        "inside a workspace: nothing of setup applies\n");
  const bool prepare_vm = args.vm && !in_workspace;
  Facts would_store = loaded->facts;
  would_store.vm = prepare_vm || (loaded->stored && loaded->stored->vm);

  // The plan's survey runs its reads without a line reaching the person.
  DiscardWriter discard;
  Output silent(discard, discard, true);
  SetupRun scratch;
  SetupSurvey survey =
      TAVREL_TRY(collect_admin_plan(silent, scratch, ctx.env, ctx.config_dir, ctx.host, loaded->facts, prepare_vm));
  std::vector<json> steps;
  steps.push_back(plan_step("facts", loaded->stored && *loaded->stored == would_store ? "done" : "todo", 2));
  if (!in_workspace) {
    auto machine = setup_status_items(ctx.host, ctx.config_dir, loaded->facts, survey);
    steps.insert(steps.end(), machine.begin(), machine.end());
  }
  json disk_needed = nullptr;
  if (prepare_vm) {
    // The survey read the VM host as `setup --vm` does before its confirmation.
    if (survey.vm_host)
      for (auto& step : vm_status_items(*survey.vm_host)) steps.push_back(std::move(step));
    auto [image, needed] = plan_vm_image_disk(ctx.env, ctx.host.windows);
    steps.push_back(std::move(image));
    disk_needed = std::move(needed);
  }
  // Nothing runs and nothing is written: the items are named with the pin as it is.
  AdminBatch batch;
  plan_admin_items(survey, batch, ctx.host, ctx.config_dir, canonical_pin_as_it_is(ctx.config_dir), in_workspace);

  std::uint64_t total = 0;
  bool needs_admin = false, needs_browser = false, reboot = false, sign_out = false, done = true;
  for (const auto& step : steps) {
    total += step["est_seconds"].get<std::uint64_t>();
    const std::string state = step["state"];
    needs_admin = needs_admin || state == "needs_admin";
    needs_browser = needs_browser || state == "needs_browser";
    reboot = reboot || (step["name"] == "hypervisor" && state == "needs_reboot");
    sign_out = sign_out || (step["name"] == "hyperv_group" && state == "needs_reboot");
    done = done && state == "done";
  }
  const std::string resume = setup_resume_command(prepare_vm);
  std::string text;
  for (const auto& step : steps) {
    std::string name = step["name"];
    if (name.size() < 16) name.append(16 - name.size(), ' ');
    text += name + " " + step["state"].get<std::string>() + "\n";
  }
  if (done) text += "nothing left: setup is done\n";
  else text += "about " + std::to_string((total + 59) / 60) + " min left: " + resume + "\n";
  const std::uint32_t est = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, 0xffffffffu));
  return ctx.out.emit_result(json{{"admin", admin_plan_items_json(batch)},
                                  {"disk_needed", disk_needed},
                                  {"done", done},
                                  {"est_seconds", est},
                                  {"needs_admin", needs_admin},
                                  {"needs_browser", needs_browser},
                                  {"portal", loaded->facts.portal},
                                  {"reboot", reboot},
                                  {"resume", resume},
                                  {"sign_out", sign_out},
                                  {"steps", steps},
                                  {"workspace", false}},
                             text);
}

}  // namespace tavrel
