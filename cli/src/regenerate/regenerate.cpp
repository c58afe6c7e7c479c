/*
 * Renews a developer's own environment in up to three parts: a restore point of the local VM, the
 * SQL login inside it and the login to Ruriva. `run_regenerate_command` gathers the system's
 * services into a `RegenerateWorld` for `run_regenerate`, which picks the parts and the VM, makes
 * a plan and, without `--yes`, refuses with that plan as its answer. With `--yes` it holds a lock
 * and works through the plan in order, noting finished parts in a journal in the configuration
 * folder. A failed run leaves the journal, so the next one resumes from it; a completed run
 * removes it.
 */
#include "cli/src/regenerate/regenerate.hpp"
#include "cli/src/base/git/tool_failure.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/ruriva/ruriva.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "cli/src/vm/core/vm_core.hpp"
#include "cli/src/vm/restore/vm_restore.hpp"
#include "cli/src/vm/update/vm_update.hpp"

namespace tavrel::regenerate {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The order in which parts run, whatever order they were asked for: `selected_parts` walks this
// list. The restore point comes first, so it holds the VM as it was before its SQL login is
// renewed.
constexpr Part kParts[] = {Part::kCheckpoint, Part::kSqlLogin, Part::kRuriva};
constexpr std::string_view kNoVm = "no local VM on this PC (tavrel vm up makes one)";
constexpr std::string_view kNext =
    "tavrel dev <product> --target site: writes your configuration again with the new password and your Vault secrets";
constexpr std::string_view kPlanHint =
    "Nothing changed yet. Regenerating makes your own environment again: a restore point of your VM, a new password "
    "for your SQL login in it and a new login to your Ruriva project.";

fs::path journal_path(const fs::path& config_dir) { return config_dir / "regenerate.json"; }

bool contains(const std::vector<Part>& parts, Part part) {
  return std::find(parts.begin(), parts.end(), part) != parts.end();
}

json optional_text(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The lock of one regeneration per computer: held until the command ends.
std::expected<LockFile, CommandError> take_regenerate_lock(const fs::path& config_dir) {
  std::error_code ec;
  fs::create_directories(config_dir, ec);
  if (ec) return fail(exit_code::kUnexpected, config_dir.string() + ": " + ec.message());
  LockAttempt attempt = try_lock_file(config_dir / "regenerate.lock");
  // The lock lasts as long as the returned `LockFile`, so the caller must keep it to the end of
  // its work.
  if (attempt.take == LockTake::kHeld) return std::move(*attempt.lock);
  if (attempt.take == LockTake::kBusy)
    return fail(with_error_data(
        new_command_error(exit_code::kRefused, "another tavrel regenerate is running on this PC"),
        json{{"state", "regenerate_busy"}, {"hint", "Another regeneration is running: wait for it to end."}}));
  // The attempt's text is the system's reason either way; a file that cannot even be opened for
  // writing tells that the open, not the lock, failed.
  if (!std::ofstream(config_dir / "regenerate.lock", std::ios::app))
    return fail(exit_code::kUnexpected, "cannot open the regenerate lock: " + attempt.error);
  return fail(exit_code::kUnexpected, "cannot lock: " + attempt.error);
}

// `running` must not be empty: the hint shows the command for its first product. `run_regenerate`
// calls this only after that check.
CommandError dev_running_error(const std::vector<std::string>& running) {
  std::string joined;
  for (const std::string& p : running) joined += (joined.empty() ? "" : ", ") + p;
  return with_error_data(
      with_next_hint(new_command_error(exit_code::kRefused,
                                       "a development run of " + joined + " is going on: nothing changed"),
                     "stop it (" + shown_dev_command(running.front(), {"--target", "site", "--release"}) + "), then run it again"),
      json{{"state", "dev_running"},
           {"running", running},
           {"hint", "Stop your development session first, then regenerate."}});
}

// The confirming command is the one given: a bare "--yes" after "--only sql-login" would renew
// all three parts, and a new checkpoint drops the older ones.
CommandError plan_refusal(const Plan& plan, const std::optional<std::string>& vm,
                          const std::vector<std::string>& running) {
  std::string message = "nothing changed without --yes; it would:";
  for (const PlanEntry& entry : plan.entries)
    message += "\n  " + std::string(part_name(entry.part)) + (entry.why ? ": skip (" + *entry.why + ")" : ": yes");
  return with_error_data(with_confirmation_hint(new_command_error(exit_code::kRefused, message)),
                         json{{"vm", optional_text(vm)},
                              {"plan", plan_entries(plan)},
                              {"running", running},
                              {"hint", kPlanHint}});
}

// Stands in for a part that an interrupted run finished: nothing is run again, and the
// checkpoint's name comes from the journal since this run took none.
json resumed_step(Part part, const Journal& journal) {
  json step{{"part", part_name(part)}, {"outcome", "done"}, {"resumed", true}};
  if (part == Part::kCheckpoint) step["checkpoint"] = optional_text(journal.checkpoint);
  return step;
}

std::expected<json, CommandError> record_part_done(std::expected<json, CommandError>&& outcome, Part part,
                                                   Journal& journal, const fs::path& config_dir) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  json step = std::move(*outcome);
  step["part"] = part_name(part);
  step["outcome"] = "done";
  journal.done.push_back(part);
  // Saved before the step is reported. If the journal cannot be written the part counts as failed,
  // since a later run could not know it was done.
  TAVREL_TRY_VOID(save_regenerate_journal(journal, config_dir));
  return step;
}

// The part's message, hint and code stand; its own data moves under "cause".
CommandError part_failed_error(CommandError error, Part part, const json& steps) {
  const std::optional<json> cause = std::move(error.data);
  // A text the cause gives itself is kept and the general one fills in for the rest: a cause with
  // just "state" keeps that state and gets the general hint. A cause that is no object, or whose
  // value is no string, counts as giving none.
  const auto text_of = [&](const char* key, std::string fallback) {
    if (cause && cause->is_object() && cause->contains(key) && (*cause)[key].is_string())
      return (*cause)[key].get<std::string>();
    return fallback;
  };
  error.data = json{{"state", text_of("state", "part_failed")},
                    {"hint", text_of("hint", "Part of the regeneration did not finish; what was done stays. Running "
                                             "it again finishes it.")},
                    {"failed", part_name(part)},
                    {"steps", steps},
                    {"cause", cause ? *cause : json(nullptr)}};
  return error;
}

std::string summary_text(const json& steps) {
  std::string text;
  for (const json& step : steps) {
    const std::string part = member_or(step, "part", "");
    if (member_or(step, "outcome", "") == "skipped")
      text += part + ": skipped, " + member_or(step, "why", "") + "\n";
    else
      text += part + ": done\n";
  }
  return text + "next: tavrel dev <product> --target site writes your configuration again\n";
}

// Needs `choice.vm` and `choice.root`; a plan without a VM marks this part as skipped, so it is
// never reached then. Reuses the journal's checkpoint or takes a new one, and on success either
// way gives its name.
std::expected<json, CommandError> run_checkpoint_part(Output& out, const VmChoice& choice, const fs::path& config_dir,
                                                      Journal& journal, RegenerateWorld& world) {
  Hypervisor& host = *choice.hypervisor;
  const std::string& vm = *choice.vm;
  // From the look at the checkpoint this run recorded to the record of the new one, as
  // `vm checkpoint` does: one beside it waits, or is refused as busy.
  const VmLock held = TAVREL_TRY(lock_vm(*choice.root, vm));
  // Just a checkpoint seen to be present is reused. With any other answer a new one is taken, so
  // the journal's word alone is not relied on.
  if (journal.checkpoint &&
      checkpoint_exists(host, *choice.root, vm, *journal.checkpoint) == CheckpointPresence::kPresent)
    return json{{"checkpoint", *journal.checkpoint}, {"resumed", true}};
  const TakenCheckpoint taken = TAVREL_TRY(take_rollback_checkpoint(held, out, host, *choice.root, world.now()));
  // Recorded at once: an interrupted run reuses this checkpoint rather than taking another.
  journal.checkpoint = taken.name;
  TAVREL_TRY_VOID(save_regenerate_journal(journal, config_dir));
  return json{{"checkpoint", taken.name}, {"kind", taken.kind}};
}

std::string not_running_text(const std::string& vm) { return vm + " is not running"; }

// Like the checkpoint part, needs a VM and a root, which the plan has made sure of. The renewal is
// prepared first and carried out in the guest last.
std::expected<json, CommandError> run_sql_login_part(const VmChoice& choice) {
  Hypervisor& host = *choice.hypervisor;
  const std::string& vm = *choice.vm;
  const auto kind = vm_restore::dev_login_kind();
  // The kept login is read, renewed in the guest and kept again under one hold of the VM's lock.
  const VmLock held = TAVREL_TRY(lock_vm(*choice.root, vm));
  auto plan = TAVREL_TRY(vm_restore::prepare_sql_login_renewal(held, host, *choice.root, kind));
  if (!plan) return json{{"login", kind.login}, {"restarted", false}};
  // The plan looked at this too, but the VM may have stopped since, for instance while the
  // checkpoint was taken. It now fails the part instead of skipping it, which leaves the journal
  // for the next run.
  auto status = host.status(vm);
  if (!status || !status->running)
    return fail(with_next_hint(new_command_error(exit_code::kRefused, not_running_text(vm)), shown_command({"tavrel", "vm", "up", "--name", vm})));
  const GuestCredential credential = TAVREL_TRY(kept_admin_credential(host, *choice.root, vm));
  const auto outcome = TAVREL_TRY(vm_restore::run_sql_login(host, credential, 5, *plan));
  return json{{"login", kind.login}, {"restarted", outcome.restarted}};
}

std::expected<json, CommandError> run_ruriva_part(RegenerateWorld& world) {
  const json login = TAVREL_TRY(world.ruriva_login());
  json step{{"images", "kept"}};
  // Just these four keys are carried over from the login's data, null where one is absent, so
  // whatever else it holds stays out of the printed steps.
  for (const char* key : {"project", "push_to", "expires_at", "tool"})
    step[key] = login.is_object() && login.contains(key) ? login[key] : json(nullptr);
  return step;
}

}  // namespace

std::string_view part_name(Part part) { return regeneration_part_name(part); }

// Example: `--only sql-login --vm dev` gives `RegenerateArgs { only: [SqlLogin], vm: Some("dev"),
// yes: false }`; the JSON dump supplies the quotes and escapes.
std::string describe_regenerate_args(const RegenerateArgs& args) {
  std::string text = "RegenerateArgs { only: [";
  for (std::size_t i = 0; i < args.only.size(); ++i) {
    if (i > 0) text += ", ";
    switch (args.only[i]) {
      case Part::kCheckpoint: text += "Checkpoint"; break;
      case Part::kSqlLogin: text += "SqlLogin"; break;
      case Part::kRuriva: text += "Ruriva"; break;
    }
  }
  text += "], vm: ";
  text += args.vm ? "Some(" + nlohmann::json(*args.vm).dump() + ")" : "None";
  text += args.yes ? ", yes: true }" : ", yes: false }";
  return text;
}

void add_regenerate_grammar(grammar::Command& command) {
  // The grammar admits just these three values, which is why `parse_regenerate_args` has no branch
  // for another.
  command.with_arg(grammar::Arg::option("only", "only", "ONLY",
                                        "Only these parts (repeatable; default: all of them, in this order): "
                                        "checkpoint, sql-login, ruriva")
                       .with_append()
                       .with_values({{"checkpoint", ""}, {"sql-login", ""}, {"ruriva", ""}}));
  command.with_arg(grammar::Arg::option("vm", "vm", "VM", "Your local VM (default: your only VM)"));
  command.with_arg(
      grammar::Arg::flag("yes", "yes", "Really do it (without it, the plan is listed and nothing changes)"));
}

RegenerateArgs parse_regenerate_args(const grammar::Matches& matches) {
  RegenerateArgs args;
  for (const std::string& value : matches.values("only")) {
    if (value == "checkpoint") args.only.push_back(Part::kCheckpoint);
    else if (value == "sql-login") args.only.push_back(Part::kSqlLogin);
    else if (value == "ruriva") args.only.push_back(Part::kRuriva);
  }
  args.vm = matches.value("vm");
  args.yes = matches.flag("yes");
  return args;
}

// An empty `only` means all parts. Since the fixed list is walked, order and repeats do not
// matter: ruriva, checkpoint, ruriva gives checkpoint, ruriva.
std::vector<Part> selected_parts(const std::vector<Part>& only) {
  std::vector<Part> parts;
  for (Part part : kParts)
    if (only.empty() || contains(only, part)) parts.push_back(part);
  return parts;
}

// The journal as written, or none: a value of another type, or a part name that is not one of
// the three exactly as written, makes the file one that does not parse.
std::optional<Journal> read_journal(const records::Node& node) {
  records::ObjectReader r(node, "Journal");
  Journal journal;
  journal.vm = r.optional<std::string>("vm");
  journal.checkpoint = r.optional<std::string>("checkpoint");
  const auto done = r.optional("done", [](const records::Node& n) { return records::decode_sequence(n, read_regeneration_part); });
  for (Part part : done.value_or(std::vector<Part>{}))
    if (!contains(journal.done, part)) journal.done.push_back(part);
  return r.finish(std::move(journal));
}

// Reports no error: a journal that is missing, cannot be read or does not parse gives an empty
// one, and the regeneration then starts from its first part.
Journal load_regenerate_journal(const fs::path& config_dir) {
  auto text = read_file_text(journal_path(config_dir), 1 << 20);
  if (!text) return {};
  auto parsed = records::parse_json_value(*text);
  if (!parsed) return {};
  auto journal = records::read_record(*parsed, read_journal);
  return journal ? std::move(*journal) : Journal{};
}

// What was done to one VM says nothing about another, while the Ruriva login belongs to no VM. A
// journal for "a" with checkpoint and ruriva done becomes, for "b", one with just ruriva done and
// no checkpoint name. A run without a VM counts as a change too. `vm` itself is left for
// `run_regenerate` to set.
Journal journal_for_vm(Journal journal, const std::optional<std::string>& vm) {
  if (journal.vm == vm) return journal;
  journal.checkpoint.reset();
  std::erase_if(journal.done, [](Part part) { return part != Part::kRuriva; });
  return journal;
}

std::expected<void, CommandError> save_regenerate_journal(const Journal& journal, const fs::path& config_dir) {
  nlohmann::ordered_json value;
  value["vm"] = journal.vm ? nlohmann::ordered_json(*journal.vm) : nlohmann::ordered_json(nullptr);
  value["checkpoint"] =
      journal.checkpoint ? nlohmann::ordered_json(*journal.checkpoint) : nlohmann::ordered_json(nullptr);
  value["done"] = nlohmann::ordered_json::array();
  for (Part part : journal.done) value["done"].push_back(part_name(part));
  return write_state_file(journal_path(config_dir), value.dump(2));
}

// Leaves `vm` empty, without an error, when no chosen part needs one, or when none was named and
// there is no cache folder or no VM record in it; the plan then skips the VM's parts. If a part
// does need a VM, a name given without a cache folder is an error.
std::expected<VmChoice, CommandError> choose_regenerate_vm(Hypervisor& hypervisor, const std::optional<fs::path>& root,
                                                           const std::optional<std::string>& vm,
                                                           const std::vector<Part>& parts) {
  VmChoice choice{std::nullopt, &hypervisor, root};
  if (std::all_of(parts.begin(), parts.end(), [](Part p) { return p == Part::kRuriva; })) return choice;
  if (!root) {
    if (vm) return fail(exit_code::kUnexpected, "no cache directory for the VMs on this PC");
    return choice;
  }
  if (!vm && list_vm_records(*root).empty()) return choice;
  choice.vm = TAVREL_TRY(pick_vm(*root, vm));
  return choice;
}

// Decides for each chosen part whether it can run, for the refusal and the real run alike. An
// entry without `why` will run; one with it is skipped for that reason.
Plan plan_regeneration(const VmChoice& choice, const std::vector<Part>& parts, RegenerateWorld& world) {
  Plan plan;
  const bool vm_present = choice.vm && choice.root;
  for (Part part : parts) {
    PlanEntry entry{part, std::nullopt};
    if (part == Part::kRuriva) {
      // A Ruriva login needs no VM, only a container tool to log in.
      if (auto tool = world.container_tool(); !tool) entry.why = tool.error().message;
    } else if (!vm_present) {
      entry.why = std::string(kNoVm);
    } else if (part == Part::kSqlLogin) {
      const std::string& vm = *choice.vm;
      std::error_code ec;
      const fs::path kept =
          vm_restore::kept_sql_login_path(*choice.root, *choice.hypervisor, vm, vm_restore::dev_login_kind());
      // Only a record known to be missing skips the part: one that cannot be looked at is left
      // to the part, whose reader names the cause instead of a run that ends with nothing done.
      if (link_status(kept, ec).type() == fs::file_type::not_found)
        entry.why = vm + " has no developer SQL login yet: the first tavrel dev <product> --target site makes it";
      else if (auto status = choice.hypervisor->status(vm); !status || !status->running)
        entry.why = not_running_text(vm);
    }
    plan.entries.push_back(std::move(entry));
  }
  // Names the checkpoint that a new one would take the place of. It is read whatever parts were
  // chosen; `plan_entries` shows it just on the checkpoint's entry.
  if (vm_present)
    if (auto record = read_rollback_record(*choice.root, *choice.vm); record && record->checkpoint)
      plan.replaces = record->checkpoint->name;
  return plan;
}

json plan_entries(const Plan& plan) {
  json entries = json::array();
  for (const PlanEntry& entry : plan.entries) {
    json value{{"part", part_name(entry.part)},
               {"will", !entry.why},
               {"destructive", false},
               {"why", optional_text(entry.why)},
               {"code", nullptr}};
    if (entry.part == Part::kCheckpoint) value["replaces"] = optional_text(plan.replaces);
    entries.push_back(std::move(value));
  }
  return entries;
}

Outcome run_regenerate(const RegenerateArgs& args, RunContext& ctx, Hypervisor& hypervisor,
                       const std::optional<fs::path>& root, RegenerateWorld& world) {
  // With an empty folder the lock and journal would get relative paths and land in the current
  // directory.
  if (ctx.config_dir.empty()) return fail(exit_code::kUnexpected, "no configuration folder for this run");
  const std::vector<Part> parts = selected_parts(args.only);
  const VmChoice choice = TAVREL_TRY(choose_regenerate_vm(hypervisor, root, args.vm, parts));
  const std::vector<std::string> running = world.running_products();
  // Declared out here so that the lock is held until the function returns, past the removal of the
  // journal; inside the block below it would be released at once.
  std::optional<LockFile> lock;
  if (args.yes) {
    if (!running.empty()) return fail(dev_running_error(running));
    lock = TAVREL_TRY(take_regenerate_lock(ctx.config_dir));
  }
  // Read after the lock is taken, so with `--yes` no other regeneration can write the journal
  // between this look and the saves below.
  Journal journal = journal_for_vm(load_regenerate_journal(ctx.config_dir), choice.vm);
  const Plan plan = plan_regeneration(choice, parts, world);
  if (!args.yes) return fail(plan_refusal(plan, choice.vm, running));

  // Set after the comparison in `journal_for_vm`, which needs the old value. It reaches the disk
  // with the first part that saves the journal.
  journal.vm = choice.vm;
  json steps = json::array();
  for (const PlanEntry& entry : plan.entries) {
    // Asked before the reason to skip: a SQL login renewed by an interrupted run is reported as
    // done even if the VM has stopped since.
    if (contains(journal.done, entry.part)) {
      steps.push_back(resumed_step(entry.part, journal));
      continue;
    }
    // A skipped part is not added to the journal, so a run after a later failure plans it afresh.
    if (entry.why) {
      steps.push_back({{"part", part_name(entry.part)}, {"outcome", "skipped"}, {"why", *entry.why}, {"code", nullptr}});
      continue;
    }
    std::expected<json, CommandError> outcome;
    switch (entry.part) {
      case Part::kCheckpoint: outcome = run_checkpoint_part(ctx.out, choice, ctx.config_dir, journal, world); break;
      case Part::kSqlLogin: outcome = run_sql_login_part(choice); break;
      case Part::kRuriva: outcome = run_ruriva_part(world); break;
    }
    auto step = record_part_done(std::move(outcome), entry.part, journal, ctx.config_dir);
    // `steps` holds what came before this part. Returning here leaves the journal and ends the
    // run, so later parts are not tried after a failure.
    if (!step) return fail(part_failed_error(std::move(step.error()), entry.part, steps));
    steps.push_back(std::move(*step));
  }
  std::error_code ec;
  // Ends this regeneration: were the journal kept, the next run for the same VM would report the
  // finished parts as done and not renew them.
  fs::remove(journal_path(ctx.config_dir), ec);
  return ctx.out.emit_result(json{{"vm", optional_text(choice.vm)}, {"steps", steps}, {"next", kNext}},
                             summary_text(steps));
}

// The functions put into `world` refer to this call's `ctx`, so `world` must not outlive it;
// `run_regenerate` is done with them before this returns.
Outcome run_regenerate_command(const grammar::Matches& matches, RunContext& ctx) {
  const RegenerateArgs args = parse_regenerate_args(matches);
  const std::optional<fs::path> root = vm_root_dir(kHostIsWindows, ctx.env);
  SystemVmRunner vm_runner(ctx.services.runner, ctx.services.clock);
  std::unique_ptr<Hypervisor> hypervisor = select_hypervisor(kHostIsWindows, ctx.env, vm_runner);
  RegenerateWorld world;
  world.ruriva_login = [&]() -> std::expected<json, CommandError> {
    auto login = TAVREL_TRY(ruriva_login(ctx.env, ctx.config_dir, ctx.services.runner,
                                         PortalHost{ctx.services.clock, ctx.services.http}, std::nullopt));
    return login.second;
  };
  // A run going on would keep the old password in its configuration: every VM's runs count, and
  // a one-service site run signs in with the same developer login as a product's.
  world.container_tool = [&] { return pick_container_tool(ctx.services.runner, std::nullopt); };
  world.running_products = [&] { return live_run_products(ctx.config_dir, std::nullopt, true); };
  world.now = [&] { return static_cast<std::int64_t>(ctx.services.clock.unix_seconds()); };
  return run_regenerate(args, ctx, *hypervisor, root, world);
}

}  // namespace tavrel::regenerate
