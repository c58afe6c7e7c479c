#pragma once
// The setup wizard's plan: what `setup plan` says is left on this computer, grouped into the six
// groups the wizard shows, corrected from `doctor`, `whoami` and `vm list`, with what the page
// needs to choose where it opens.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/src/core/runner.hpp"
#include "desktop/src/ops/context.hpp"
#include "desktop/src/ops/status.hpp"
#include "desktop/src/ops/wizard_memory.hpp"

namespace tavrel::desktop {

/// The wizard's group of a setup step name ("vpn", "cert", "account", "git", "vmtools", "site"),
/// none for a name of none.
std::optional<std::string> step_group(std::string_view name);

/// The step's `name` is a text of `group`.
bool step_in_group(std::string_view group, const nlohmann::json& step);

/// The group objects of `steps` in their order; without the VM groups when `with_vm` is false.
nlohmann::json plan_groups(const nlohmann::json& steps, bool with_vm);

/// The estimated seconds of setup's own steps (a step of no group counts as setup's), or of the
/// VM groups' steps when `vm`; only non-negative whole numbers count.
std::int64_t plan_seconds(const nlohmann::json& steps, bool vm);

/// Setup has work left, or the person chose the site (`vm` true) and the VM has.
bool plan_work_left(const nlohmann::json& plan, std::optional<bool> vm);

/// The portal address the settings beside `settings` keep, when it is an https address.
std::optional<std::string> kept_portal_address(const std::filesystem::path& settings);

/// "setup", "plan" when `plan`, "--vm" when `vm`, then "--from" and the address when given.
std::vector<std::string> setup_args(bool plan, bool vm, const std::optional<std::string>& from);

/// `run_cli` without a folder, each non-result line to `on_line`: the plan is a question (its
/// limit), the setup and the site runs tasks.
CliResult run_cli_with_lines(const Cli& cli, const std::vector<std::string>& args, RunLimit limit,
                             const LineObserver& on_line);

/// The doctor's site check asks for `setup --vm`: the VM tools are to do again (with the
/// host-only network item once in `vm_admin`).
void apply_site_check(nlohmann::json& plan, const std::vector<DoctorCheck>& checks);

/// No VM yet: the site is to do.
void apply_vm_list(nlohmann::json& plan, bool has_vms);

/// The plan object of a `setup plan` answer's data; `vm_why` the reason the VM part cannot be
/// planned, or none.
std::expected<nlohmann::json, std::string> build_plan_object(const nlohmann::json& data,
                                                           const std::optional<std::string>& vm_why);

/// What the tray read of the program at its start, shared with the wizard's decision so that
/// nothing is asked twice: the overview context (none when it was not built) and the doctor's
/// report (none when the run gave none).
struct StartupRead {
  std::optional<Context> context;
  std::optional<DoctorReport> doctor;
};

/// The plan: `from` (checked first) or, when the program knows no address, `fallback_from`;
/// the VM part when it can be planned, then the corrections. The error is the address check's,
/// the run's or the answer's text. With `known`, its doctor report and signed-in person stand in
/// for asking `doctor` and `whoami` again.
std::expected<nlohmann::json, std::string> plan_setup(const Cli& cli, const std::optional<std::string>& from,
                                                      const std::optional<std::string>& fallback_from,
                                                      const StartupRead* known = nullptr);

/// Whether an interrupted run goes on by itself on this plan.
bool plan_goes_on(const nlohmann::json& plan, const WizardMemory& memory);

/// Marks the wizard opened in its memory; with `done` (its plan's screen is "done") and no run
/// to resume, the wizard is done for good and the settings' `wizard_done` is set too.
void mark_wizard_opened(const std::filesystem::path& settings, bool done);

/// The page's plan: `plan_setup` with the kept portal address as fallback, `go_on`, the memory
/// after this plan's marks (held beside `settings`), `os`, and for the lab screen `hint` and
/// `default_from`.
std::expected<nlohmann::json, std::string> build_wizard_plan(const Cli& cli, const std::filesystem::path& settings,
                                                             const std::optional<std::string>& from);

/// The memory as the page reads it.
nlohmann::json memory_json(const WizardMemory& memory);

}  // namespace tavrel::desktop
