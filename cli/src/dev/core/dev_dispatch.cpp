// `dev`'s combination checks and the hand-off of a command line to its mode: the doctor, the run
// status, the clone, the site run (a product or one service) or the lab run.

#include <string>
#include <string_view>
#include <utility>

#include "cli/src/dev/core/dev.hpp"
#include "cli/src/dev/core/dev_modes.hpp"
#include "cli/src/dev/core/run_status.hpp"

namespace tavrel {

namespace {

// Matched whole and case-sensitively, so "Lexovin" does not count; a name added here gains --iis,
// --export-changes and review IDs at once.
constexpr std::string_view kWindowsSolutions[] = {"lexovin", "quarlen", "valdrix"};

bool windows_solution(std::string_view service) {
  for (auto name : kWindowsSolutions)
    if (name == service) return true;
  return false;
}

// Every refusal made here shares the usage exit code, so callers supply just the message.
CommandError refusal(std::string message) { return new_command_error(exit_code::kUsage, std::move(message)); }

// Exactly 16 lowercase hex digits: "0123456789abcdef" passes, while the same ID in capitals or one
// digit short does not.
bool review_id_shape(std::string_view id) {
  if (id.size() != 16) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::optional<CommandError> check_dev_args(const DevArgs& args) {
  // Tests presence, not value: --timeout 0 is refused here just as --timeout 60 is.
  if (args.target == DevTarget::kSite &&
      (args.flags.address || args.flags.profile || args.flags.timeout || args.flags.no_wait))
    return refusal("--address, --profile, --no-wait and --timeout require --target lab");
  if (args.target == DevTarget::kLab) {
    // Table order decides which option the message names: with both --debug and --vm given, --vm
    // is reported.
    const std::pair<bool, const char*> site_only[] = {
        {args.vm.has_value(), "--vm"},        {args.doctor, "--doctor"},
        {args.status, "--status"},            {args.reinstall_deps, "--reinstall-deps"},
        {args.debug, "--debug"},              {args.in_site, "--in-site"},
        {args.export_changes, "--export-changes"}, {args.iis.has_value(), "--iis"},
        {args.exec.exec, "--exec"},           {args.exec.task.has_value(), "--task"},
        {args.exec.task_undo, "--task-undo"}, {args.exec.migrations, "--migrations"},
    };
    for (const auto& [given, name] : site_only)
      if (given) return refusal(std::string(name) + " is available only with --target site");
  }
  if (args.review_id) {
    // An absent --iis compares unequal to "preview", so no separate presence check is needed.
    const bool purpose = (args.flags.branch && args.clone) || args.export_changes || args.iis == "preview";
    if (args.target != DevTarget::kSite || !windows_solution(args.service) || !purpose ||
        !review_id_shape(*args.review_id))
      return refusal("Use a Windows review ID with --target site and --clone --branch, --iis preview or --export-changes.");
  }
  // Comes after the review ID rule, so a command line that breaks both gets the review ID message.
  if ((args.export_changes || args.iis) && !windows_solution(args.service))
    return refusal("This action requires a Windows solution");
  return std::nullopt;
}

Outcome run_dev(const DevArgs& args, RunContext& ctx) {
  if (auto refused = check_dev_args(args)) return fail(std::move(*refused));
  // Doctor and status return before the --branch rule below, so they accept --branch without
  // --clone; with both given, doctor wins.
  if (args.doctor) return app_doctor::run_dev_doctor(args, ctx, dev_core::list_leftover_runs(ctx.config_dir));
  if (args.status) return dev_core::list_dev_runs(ctx.out, ctx.config_dir, args.service, args.vm);
  if (args.target == DevTarget::kSite && args.flags.branch && !args.clone)
    return fail(refusal("Use --clone with --branch for a separate local checkout, or omit --branch to use this folder."));
  if (args.clone) return dev_clone::run_dev_clone(args, ctx);
  if (args.target == DevTarget::kSite) return dev_product::run_dev_site_here(args, ctx);
  // Only the lab target gets this far, and check_dev_args has already turned away the options
  // listed as site-only.
  return lab::run_dev_lab(args, {}, ctx);
}

}  // namespace tavrel
