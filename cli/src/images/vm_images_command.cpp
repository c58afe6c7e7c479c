// `vm pull`, `vm prune` and `vm lines`: the handlers that sequence the image pieces and answer.

#include "cli/src/images/vm_images_command.hpp"

#include "cli/src/context/usage.hpp"
#include "cli/src/host/process.hpp"
#include "cli/src/host/program_search.hpp"
#include "cli/src/hypervisor/hypervisor.hpp"
#include "cli/src/hypervisor/vm_runner.hpp"
#include "cli/src/images/image_lines.hpp"
#include "cli/src/images/image_pull.hpp"
#include "cli/src/images/image_store.hpp"
#include "cli/src/images/pull_credential.hpp"
#include "cli/src/images/registry_client.hpp"
#include "cli/src/images/vm_records.hpp"
#include "cli/src/portal/portal_request.hpp"
#include "cli/src/text/agent.hpp"
#include "cli/src/text/time.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;

namespace {

// Builds the grammar of `vm` and routes a matched word to its handler; words without a handler
// here are placeholders that end in the not-available answer. The handlers share one shape: read
// the arguments, find the cache root, work through the image, record and portal helpers, then emit
// one JSON result with a human text for it. A step that fails returns its error at once through
// TAVREL_TRY, so the order of the steps decides which error the user sees and what has already
// been done by then. What lasts between calls is on disk under the root, not in this code.
struct Sub {
  const char* word;
  const char* about;
};

// The tree's other words, in their listed order; their family answers them later.
constexpr Sub kOtherWords[] = {
    {"up", "Create (or start) a local Windows VM running the Tavrel site"},
    {"list", "Your local VMs, their state and address"},
    {"users", "The users of a VM's site and their passwords (kept only on this PC)"},
    {"connect", "Open Remote Desktop (credentials filled in) or a PowerShell session on a VM"},
    {"stop", "Shut a VM down"},
    {"rm", "Remove a VM and its overlay (the pulled image stays)"},
    {"config", "What a VM should be: its applications one by one, memory, CPUs, Windows variant (kept on this PC)"},
    {"plan", "The difference between what a VM runs and what its config wants, and what apply would do (changes nothing)"},
    {"update", "Update applications of a running VM in place (data, users and configuration kept; asks for --yes)"},
    {"rollback", "Bring back the checkpoint the latest update took: the whole VM as it was before it (asks for --yes)"},
    {"checkpoint", "Take a checkpoint of a VM now, the way back `vm rollback` brings (asks for --yes)"},
    {"apply", "Make a VM what its config wants: create it, or make it again from the pulled image (asks for --yes)"},
    {"recreate", "Make a VM again from its image, its site back to the image's sample data and test users (asks for --yes)"},
    {"restore", "Restore your own SQL Server backups (.bak, or .zip holding them) into a running VM (asks for --yes)"},
    {"db", "The databases of a VM's SQL Server: list them, read tables and rows, and your own login there"},
};

constexpr const char* kNoRoot = "no cache directory for the VMs: set LOCALAPPDATA or HOME, or TAVREL_VM_DIR";

// Turns an absent root into a command failure, so a handler can leave through TAVREL_TRY before it
// makes a portal client or touches a record.
std::expected<std::filesystem::path, CommandError> root_of(const Env& env) {
  auto root = vm_root_dir(kHostIsWindows, env);
  if (!root) return fail(exit_code::kUnexpected, kNoRoot);
  return *root;
}

// The lab registry's host: a label of its own before the portal's domain.
std::string lab_registry_host(std::string_view portal) {
  std::string_view host = portal;
  // The scheme must go first: the cut on the next line stops at ":" and would otherwise keep only
  // the scheme's own word.
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  // Cuts port, path, query and fragment in one step; with none of them find_first_of gives npos
  // and substr keeps the whole host.
  host = host.substr(0, host.find_first_of("/:?#"));
  auto dot = host.find('.');
  // The first label is replaced, not prefixed. A host without a dot, such as "localhost", has no
  // domain to put a label before and comes back unchanged.
  return dot == std::string_view::npos ? std::string(host) : "ruriva." + std::string(host.substr(dot + 1));
}

// TAVREL_VM_IMAGE, else the devvm/devvm-image repository on the lab registry.
std::expected<std::string, CommandError> image_reference(RunContext& ctx, PortalHost host) {
  // The override returns before a session is looked for, so naming an image needs no signed-in
  // portal at this step.
  if (auto image = ctx.env.get_nonempty("TAVREL_VM_IMAGE")) return std::string(*image);
  auto client = require_session(ctx.config_dir, detect_calling_agent(ctx.env), host);
  // The session's error is passed through the credential wording for "pull", so the user reads it
  // as a failure of the pull.
  if (!client) return fail(registry_credential_failure("pull", std::move(client.error())));
  return lab_registry_host(client->session.portal) + "/devvm/devvm-image";
}

// Under JSON the progress shares stdout with the result; otherwise it goes to stderr, which leaves
// stdout to the result alone. The target only points at the clock and the writer, so both must
// outlive it.
ProgressTarget progress_for(Output& out, Clock& clock) {
  ProgressTarget target;
  target.clock = &clock;
  if (out.is_json()) {
    target.mode = ProgressMode::kJson;
    target.writer = &out.stdout_writer();
  } else {
    // The terminal test looks at stderr because that is where this branch writes; a redirected
    // stdout does not change the mode.
    target.mode = stderr_is_terminal() ? ProgressMode::kTerminal : ProgressMode::kPlain;
    target.writer = &out.stderr_writer();
  }
  return target;
}

// Runs from the cheapest check to the dearest step: arguments, root, tools and key, image
// reference, credential, download. Moving a portal step up would ask the portal for something even
// when a local check then stops the pull.
Outcome run_pull(const Matches& m, RunContext& ctx) {
  const std::string variant = m.value("windows").value_or(std::string(kDefaultVariant));
  const std::optional<std::string> set = m.value("set");
  // A variant or set that cannot be pulled is refused before the cache root is worked out.
  TAVREL_TRY_VOID(check_pull_target(variant, set));
  const std::filesystem::path root = TAVREL_TRY(root_of(ctx.env));
  PortalHost host{ctx.services.clock, ctx.services.http};
  PullRequest request;
  request.root = root;
  request.variant = variant;
  request.set = set;
  // The disk's format follows the host this binary is built for: vhdx on Windows, qcow2 elsewhere.
  // The same flag goes to the report below, so both speak of the same disk.
  request.qcow2 = !kHostIsWindows;
  request.key_path = resolve_cosign_key(ctx.env, ctx.config_dir);
  // The tools and the key first: without them no robot is asked for.
  RegistryTools precheck{ctx.services.runner, {}, kHostIsWindows};
  // The precheck's tools get no extra environment because the login folder does not exist yet; the
  // tools that do the pull are built later with DOCKER_CONFIG.
  TAVREL_TRY_VOID(check_pull_tools(precheck, request.key_path));
  // This may need a portal session, so it waits until the local checks have passed.
  request.reference = TAVREL_TRY(image_reference(ctx, host));
  // Kept as a named local to the end of the function: DOCKER_CONFIG and the blob source below both
  // refer to this folder by its path while the pull runs.
  LoginFolder login(TAVREL_TRY(fetch_pull_credential(ctx.env, ctx.config_dir, root, request.reference, host)));
  RegistryTools tools{ctx.services.runner, {{"DOCKER_CONFIG", login.path().string()}}, kHostIsWindows};
  HttpRegistryBlobs registry(ctx.services.http, ctx.env);
  BlobSource source{registry, request.reference, login.path().string()};
  auto outcome = pull_image_disk(tools, source, request, progress_for(ctx.out, ctx.services.clock));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  PullReport report = ensure_image_pulled(*outcome, variant, set, request.qcow2);
  return ctx.out.emit_result(report.data, report.message);
}

// Needs neither a portal client nor the registry tools: the root and the variant are all that
// prune_image is given. The human text is made from the same data that JSON output carries.
Outcome run_prune(const Matches& m, RunContext& ctx) {
  const std::string variant = m.value("windows").value_or(std::string(kDefaultVariant));
  const std::filesystem::path root = TAVREL_TRY(root_of(ctx.env));
  nlohmann::json data = TAVREL_TRY(prune_image(root, variant));
  return ctx.out.emit_result(data, prune_image_text(data));
}

// An empty application list is filled from the pulled image the VM was made from.
void backfill_vm_record_apps(const std::filesystem::path& root, std::string_view name) {
  auto record = read_vm_record(root, name);
  // Stops when there is no record or when applications are already listed, so a filled list is
  // never replaced by the image's.
  if (!record || !record->apps.empty()) return;
  auto manifest = read_pulled_manifest(root, record->variant);
  if (!manifest) return;
  // Only file names are compared, so a cache root that has moved since the VM was made still
  // matches.
  const auto base = std::filesystem::path(record->base).filename();
  // The base is tried against both disk names of the manifest, qcow2 and vhdx, each derived from
  // that disk's sha256; one match is enough.
  const bool made_from = base == image_disk_path(root, record->variant, true, manifest->disks.qcow2.sha256).filename() ||
                         base == image_disk_path(root, record->variant, false, manifest->disks.vhdx.sha256).filename();
  // The variant may have been pulled again since the VM was made. Then the digest differs, and the
  // manifest's applications would describe another disk than the VM's.
  if (!made_from) return;
  // The write's result is dropped on purpose: if it fails, the caller goes on with what the record
  // on disk says.
  record->apps = manifest->apps;
  (void)write_vm_record(root, *record);
}

// Joins three views of a VM's applications: what its record says runs, what its desired state
// wants and what the portal's lines offer. Local files are read before the portal is asked, so a
// desired state that cannot be read fails without a request.
Outcome run_lines(const Matches& m, RunContext& ctx) {
  const std::filesystem::path root = TAVREL_TRY(root_of(ctx.env));
  const std::string name = TAVREL_TRY(resolve_vm(root, m.value("name")));
  // Must come before the record is read into `input.running` below, or a list filled just now
  // would be missing from this answer.
  backfill_vm_record_apps(root, name);
  const bool enrolled = vm_is_enrolled(root, name);
  // No desired state file is not a failure: the value is then empty and `input.wanted` stays empty
  // as well.
  auto desired = TAVREL_TRY(read_desired_state(root, name));
  PortalHost host{ctx.services.clock, ctx.services.http};
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, host));
  auto answer = TAVREL_TRY(send_portal_request(client, "GET", "/api/devvm/lines"));
  const LinesByApp lines = TAVREL_TRY(parse_image_lines(answer));

  LinesInput input;
  input.name = name;
  // A VM may be known by its desired state alone, since resolve_vm accepts that; without a record
  // nothing counts as running.
  if (auto record = read_vm_record(root, name)) input.running = record->apps;
  if (desired) input.wanted = desired->apps;
  // The input holds a pointer, so `lines` must stay alive until read_image_lines has returned.
  input.lines = &lines;
  input.rollback = read_rollback_record(root, name);
  // The hypervisor is asked only when a rollback record exists; without one there is no checkpoint
  // to look for.
  if (input.rollback) {
    SystemVmRunner runner(ctx.services.runner, ctx.services.clock);
    auto hypervisor = select_hypervisor(kHostIsWindows, ctx.env, runner);
    const bool qcow2 = hypervisor->disk_is_qcow2();
    const auto overlay = vm_dir(root, name) / (qcow2 ? "disk.qcow2" : "disk.vhdx");
    auto listed = hypervisor->list_checkpoints(name, overlay);
    // A listing that fails becomes a state in the answer instead of ending the command, so the
    // lines are still shown.
    if (!listed) {
      input.checkpoint = CheckpointState::kUnreadable;
    } else {
      const std::string wanted = input.rollback->checkpoint ? input.rollback->checkpoint->name : std::string();
      // A record without a checkpoint counts as gone whatever the listing holds. With "c1"
      // recorded and only "c2" listed, the state is gone too.
      const bool present = input.rollback->checkpoint &&
                           std::find(listed->begin(), listed->end(), wanted) != listed->end();
      input.checkpoint = present ? CheckpointState::kPresent : CheckpointState::kGone;
    }
  }
  input.enrolled = enrolled;
  // The option is typed `--app` but stored under the id "apps"; each repeat adds one value.
  input.apps_filter = m.values("apps");
  input.now = now_unix(ctx.env);
  nlohmann::json data = read_image_lines(input);
  return ctx.out.emit_result(data, render_image_lines(data));
}

}  // namespace

void add_vm_grammar(Command& vm) {
  vm.with_subcommand(
      Command("pull", "Download the image's disk for this machine's hypervisor")
          .with_long_about(
              "Download the image's disk for this machine's hypervisor\n\nThe vhdx on Windows (Hyper-V), the qcow2 on "
              "Linux (libvirt), into your cache directory, after its signature verifies (cosign) and checked against "
              "its digest; skipped when it is already there. Uses oras and cosign with a one-day pull login the portal "
              "makes for you; without one it stops and says why.")
          .with_arg(Arg::option("windows", "windows", "VARIANT", "The image variant").with_default(std::string(kDefaultVariant)))
          .with_arg(Arg::option("set", "set", "SET",
                                "The image built for an application set (`tavrel vm plan` names it): `<variant>-<SET>`, "
                                "pulled as the variant's")));
  // Puts `prune` just before `config` and `lines` just before `update`, giving up, list, users,
  // connect, stop, rm, prune, config, plan, lines, update and so on. Renaming either anchor word
  // in the table would drop the subcommand tied to it without an error.
  for (const Sub& sub : kOtherWords) {
    // The string_view makes this compare characters; two `const char*` would be compared by
    // address.
    if (std::string_view(sub.word) == "config") {
      vm.with_subcommand(Command("prune", "Remove a pulled image no VM is made from (its disks, partial downloads and manifest)")
                             .with_long_about("Remove a pulled image no VM is made from (its disks, partial downloads and "
                                              "manifest)\n\nFrees the tens of GB `tavrel vm pull` downloaded, once `tavrel "
                                              "vm rm` removed the VMs made from it. While a VM is made from it, only the "
                                              "older disks no VM is made from go. `tavrel vm pull` brings it back.")
                             .with_arg(Arg::option("windows", "windows", "VARIANT", "The image variant")
                                           .with_default(std::string(kDefaultVariant))));
    }
    if (std::string_view(sub.word) == "update") {
      vm.with_subcommand(
          Command("lines", "The builds each application has on the lab's lines, against what the VM runs")
              .with_long_about("The builds each application has on the lab's lines, against what the VM runs\n\nPer "
                               "application: what the VM runs, the newest build of `next` and `release` (version and "
                               "age) and the latest release. Choose one with `tavrel vm config set --app APP=next`.")
              .with_arg(Arg::positional_arg("name", "NAME", "The VM's name (default: your only VM)"))
              .with_arg(Arg::option("apps", "app", "APP", "Only this application (repeatable)").with_append()));
    }
    vm.with_subcommand(Command(sub.word, sub.about).as_placeholder());
  }
}

// The words tested here must match those given to the grammar above: a handler word spelled
// differently would fall through to the not-available answer.
Outcome run_vm_family(const CommandCall& call, RunContext& ctx) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(call.matches));
  if (word == "pull") return run_pull(*sub, ctx);
  if (word == "prune") return run_prune(*sub, ctx);
  if (word == "lines") return run_lines(*sub, ctx);
  return not_available(call, ctx);
}

}  // namespace tavrel
