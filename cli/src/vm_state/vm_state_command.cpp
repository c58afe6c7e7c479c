// `vm config`, `vm plan` and `vm apply`: the handlers that read the VM's files, reach the portal
// and the registry where the command needs them, and answer.

#include "cli/src/vm_state/vm_state_command.hpp"

#include <limits>

#include "cli/src/context/usage.hpp"
#include "cli/src/host/program_search.hpp"
#include "cli/src/images/image_lines.hpp"
#include "cli/src/hypervisor/vm_runner.hpp"
#include "cli/src/images/pull_credential.hpp"
#include "cli/src/images/small_records.hpp"
#include "cli/src/vm_core/vm_records.hpp"
#include "cli/src/vm_core/vm_select.hpp"
#include "cli/src/portal/portal_request.hpp"
#include "cli/src/vm_state/desired_state.hpp"
#include "cli/src/vm_state/vm_plan.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;

namespace {

// Declares the grammar of the three commands and runs them. Each handler finds the VM root,
// settles the VM's name, then reads or plans against the wanted state, and returns early with the
// error when a required step fails. The config handler can keep new choices, while plan and apply
// share build_vm_plan, which gets its portal and registry access as callbacks. Results are built
// as JSON first and the readable text is rendered from that same JSON, so the two forms agree.
constexpr const char* kNameHelp = "The VM's name (default: your only VM)";

std::expected<std::filesystem::path, CommandError> root_of(const Env& env) {
  auto root = vm_root_dir(kHostIsWindows, env);
  if (!root) return fail(exit_code::kUnexpected, "no cache directory for the VMs: set LOCALAPPDATA or HOME, or TAVREL_VM_DIR");
  return *root;
}

PortalHost portal_host(RunContext& ctx) { return {ctx.services.clock, ctx.services.http}; }

// The lab's lines with the person's session.
std::expected<LinesByApp, CommandError> fetch_image_lines(RunContext& ctx) {
  // Each call makes a new client and request; nothing is cached here. A failure of the session,
  // the request or the parsing goes back to the caller, who decides whether it matters.
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, portal_host(ctx)));
  return parse_image_lines(TAVREL_TRY(send_portal_request(client, "GET", "/api/devvm/lines")));
}

std::expected<DesiredChoices, CommandError> read_set_choices(const Matches& m) {
  DesiredChoices choices;
  choices.reset = m.flag("reset");
  choices.windows = m.value("windows");
  choices.memory_gib = m.unsigned_value("memory");
  if (auto cpus = m.unsigned_value("cpus")) {
    // The choice is stored in 32 bits while the parser accepts more. Without this test 4294967296
    // would wrap to 0 in the cast below; 4294967295 is the largest value that passes.
    if (*cpus > std::numeric_limits<std::uint32_t>::max()) {
      return fail(usage_error("invalid value '" + std::to_string(*cpus) +
                              "' for '--cpus <CPUS>': number too large to fit in target type"));
    }
    choices.cpus = static_cast<std::uint32_t>(*cpus);
  }
  choices.apps = m.values("apps");
  return choices;
}

// The sources of a plan on this computer: the portal's lines, the pull credential and the image
// repository, and the run's command runner.
PlanSources plan_sources(RunContext& ctx, const std::filesystem::path& root) {
  // Filling these in contacts nobody: the portal is asked only when a callback is called, which
  // lets a plan stay offline. The callbacks hold the run context by reference and the runner by
  // pointer, so the sources must not outlive that context; the root is copied.
  PlanSources sources;
  sources.lines = [&ctx] { return fetch_image_lines(ctx); };
  sources.reference = [&ctx] { return vm_image_reference(ctx.env, ctx.config_dir, portal_host(ctx)); };
  sources.credential = [&ctx, root](std::string_view reference) {
    return fetch_pull_credential(ctx.env, ctx.config_dir, root, reference, portal_host(ctx));
  };
  sources.runner = &ctx.services.runner;
  return sources;
}

// The pulled image against the one the portal publishes for its variant; no freshness when the
// portal cannot be asked.
void attach_freshness(VmPlan& plan, RunContext& ctx) {
  // Both early returns leave the plan's freshness as it was: here there is no pulled image to
  // compare, and below the portal could not be asked.
  if (!plan.image) return;
  auto published = sync_vm_image_tags(ctx.config_dir, ctx.env, portal_host(ctx), {plan.variant});
  if (!published) return;
  for (const DevvmImage& image : *published) {
    if (image.variant == plan.variant) {
      plan.freshness = compare_with_published_image(*plan.image, std::nullopt, image);
      return;
    }
  }
  // A different case from a failed request: an answer came, but without this variant. The plan
  // then gets a freshness that carries the reason, instead of none.
  ImageFreshness unknown;
  unknown.why = "the portal did not answer for " + plan.variant;
  plan.freshness = unknown;
}

}  // namespace

Command vm_config_command() {
  Command config("config", "What a VM should be: its applications one by one, memory, CPUs, Windows variant (kept on this PC)");
  config.with_subcommand(Command("show", "A VM's wanted state, what it runs and the versions the catalog offers")
                             .with_arg(Arg::positional_arg("name", "NAME", kNameHelp)));
  // The first text of each option is the key that read_set_choices looks up, such as "apps" for
  // --app, so the two must be renamed together.
  config.with_subcommand(
      Command("set", "Choose what a VM should be; `tavrel vm plan` shows the difference, `tavrel vm apply` makes it")
          .with_arg(Arg::positional_arg("name", "NAME",
                                        "The VM's name (default: your only VM; a new name describes a VM `apply` creates)"))
          .with_arg(Arg::option("apps", "app", "APP=VERSION|next|release|off",
                                "An application at a version of the catalog, on a line (next, release) or off to leave "
                                "it out (repeatable)")
                        .with_append())
          .with_arg(Arg::option("memory", "memory", "GIB", "Memory in GiB").with_type(grammar::ValueType::kUnsigned))
          .with_arg(Arg::option("cpus", "cpus", "CPUS", "Virtual CPUs").with_type(grammar::ValueType::kUnsigned))
          .with_arg(Arg::option("windows", "windows", "VARIANT", "The image variant"))
          .with_arg(Arg::flag("reset", "reset", "Forget the earlier choices first (the VM as it is)")));
  return std::move(config.requiring_subcommand());
}

// The "check_registry" key becomes the argument of build_vm_plan that permits the registry
// question; without the flag it is false.
Command vm_plan_command() {
  return Command("plan",
                 "The difference between what a VM runs and what its config wants, and what apply would do (changes nothing)")
      .with_long_about(
          "The difference between what a VM runs and what its config wants, and what apply would do (changes "
          "nothing)\n\nOffline: when the pulled image does not carry the wanted applications and versions, it names the "
          "image built for that set (needs_image) without asking the registry; --check-registry asks it (with the "
          "one-day pull login): there, apply pulls it; not there, it says which to build. --app plans a choice over "
          "the config without saving it (`tavrel vm config set` keeps it).")
      .with_arg(Arg::positional_arg("name", "NAME", kNameHelp))
      .with_arg(Arg::option("apps", "app", "APP=VERSION|off",
                            "An application at a version, or off: planned over the config, never saved (repeatable)")
                    .with_append())
      .with_arg(Arg::flag("check_registry", "check-registry",
                          "Ask the registry whether the image of the wanted set exists (a one-day pull login from the "
                          "portal)"));
}

// There is no registry flag here because --yes takes its place: run_vm_apply passes it to
// build_vm_plan where the plan command passes --check-registry.
Command vm_apply_command() {
  return Command("apply", "Make a VM what its config wants: create it, or make it again from the pulled image (asks for --yes)")
      .with_long_about(
          "Make a VM what its config wants: create it, or make it again from the pulled image (asks for --yes)\n\nA "
          "change of applications, memory, CPUs or variant makes the VM again from the pulled image of its variant, "
          "which must carry exactly the wanted applications and versions; the site users keep their passwords, what "
          "was written inside the VM is lost. When the registry has the image of that set it pulls it first; without "
          "such an image it refuses and says which image is needed.")
      .with_arg(Arg::positional_arg("name", "NAME", kNameHelp))
      .with_arg(Arg::flag("yes", "yes", "Really do it (`tavrel vm plan` first)"));
}

// Show and set share one path and end in the same report; set adds the reading, merging and
// writing of choices on the way.
Outcome run_vm_config(const Matches& config, RunContext& ctx) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(config));
  if (word != "show" && word != "set") return fail(unknown_subcommand(word));
  const bool set = word == "set";
  const std::filesystem::path root = TAVREL_TRY(root_of(ctx.env));
  const std::optional<std::string> given = sub->value("name");
  std::string name;
  // Only set may take a valid name that nothing knows yet, which is how a VM is described before
  // it exists. Every other case, a name that breaks the rule included, goes through
  // pick_described_vm and can be refused there.
  if (set && given && is_vm_name(*given)) {
    name = *given;
  } else {
    name = TAVREL_TRY(pick_described_vm(root, given));
  }
  DesiredChoices choices;
  // Read before the portal is asked and before anything is written, so a bad --cpus value stops
  // the command with no effect.
  if (set) choices = TAVREL_TRY(read_set_choices(*sub));

  // Holds either the offered versions or the text of the portal's error. An unreachable portal
  // therefore does not end the command; the report is given the message in place of the versions.
  std::variant<OfferedVersions, std::string> catalog;
  if (auto lines = fetch_image_lines(ctx)) {
    catalog = offered_from_lines(*lines);
  } else {
    catalog = lines.error().message;
  }
  // Nothing kept yet means a default state, but a failed read ends the command, so set does not
  // write over a state it could not read.
  DesiredState desired = TAVREL_TRY(read_desired_state(root, name)).value_or(DesiredState{});
  if (set) {
    // Null when the portal gave no lines, so the merge has to work without a list to check
    // against.
    const auto* offered = std::get_if<OfferedVersions>(&catalog);
    desired = TAVREL_TRY(merge_desired_choices(desired, choices, offered));
    // Reached only after a successful merge; refused choices leave the kept state untouched.
    TAVREL_TRY_VOID(write_desired_state(desired, root, name));
  }
  SystemVmRunner vm_runner(ctx.services.runner, ctx.services.clock);
  auto hypervisor = select_hypervisor(kHostIsWindows, ctx.env, vm_runner);
  // Must stay ahead of the read below, so that the report is built from the record as this call
  // leaves it.
  record_vm_apps_from_image(root, name, *hypervisor);
  // Empty for a VM that is only described; the report takes it as it is.
  const auto record = read_vm_record(root, name);
  const nlohmann::json report = desired_state_report(root, name, desired, record, catalog);
  return ctx.out.emit_result(report, render_desired_state_text(report));
}

Outcome run_vm_plan(const Matches& m, RunContext& ctx) {
  const std::filesystem::path root = TAVREL_TRY(root_of(ctx.env));
  const std::string name = TAVREL_TRY(pick_described_vm(root, m.value("name")));
  // These choices go to the plan and into its result, and nothing here writes them to the kept
  // state.
  const std::vector<std::string> apps = m.values("apps");
  SystemVmRunner vm_runner(ctx.services.runner, ctx.services.clock);
  auto hypervisor = select_hypervisor(kHostIsWindows, ctx.env, vm_runner);
  VmPlan plan =
      TAVREL_TRY(build_vm_plan(root, name, apps, m.flag("check_registry"), *hypervisor, plan_sources(ctx, root)));
  // The plan only asked whether the set image exists: the throwaway login goes now.
  std::optional<LoginFolder> login;
  if (plan.credential) login.emplace(*plan.credential);
  // Comes after the plan is built, since it compares the image and variant found there. It returns
  // nothing, so a silent portal cannot fail the command.
  attach_freshness(plan, ctx);
  const nlohmann::json data = plan_result_json(plan, apps);
  return ctx.out.emit_result(data, render_plan_text(data));
}

Outcome run_vm_apply(const Matches& m, RunContext& ctx) {
  const std::filesystem::path root = TAVREL_TRY(root_of(ctx.env));
  // Accepts a VM that is only described, because apply is also meant for one that has no record
  // yet. A name neither recorded nor described is refused.
  const std::string name = TAVREL_TRY(pick_described_vm(root, m.value("name")));
  const bool yes = m.flag("yes");
  SystemVmRunner vm_runner(ctx.services.runner, ctx.services.clock);
  auto hypervisor = select_hypervisor(kHostIsWindows, ctx.env, vm_runner);
  // The empty list means that only the kept config counts. Passing yes as the registry switch
  // keeps a run without --yes from asking the registry.
  VmPlan plan = TAVREL_TRY(build_vm_plan(root, name, {}, yes, *hypervisor, plan_sources(ctx, root)));
  // Declared ahead of the gate so that its lifetime covers each way out below, a refusal by the
  // gate included.
  std::optional<LoginFolder> login;
  if (plan.credential) login.emplace(*plan.credential);
  // The gate has three outcomes: an error ends the command, false answers with the plan alone, and
  // true goes on.
  const bool go_on = TAVREL_TRY(gate_vm_apply(plan, yes));
  if (!go_on) {
    // Not going on is a normal result and no error: the output says applied is false and carries
    // the plan, from which the text is rendered.
    const nlohmann::json data{{"applied", false}, {"plan", plan_to_json(plan)}};
    return ctx.out.emit_result(data, render_plan_text(data["plan"]));
  }
  return fail(new_command_error(exit_code::kUnavailable, "vm apply is not available in this build yet: " + name +
                                                             " would be " + std::string(plan_action_word(plan.action)) +
                                                             "d, and making a VM is not wired in"));
}

}  // namespace tavrel
