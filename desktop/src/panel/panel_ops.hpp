#pragma once
// The works behind the page commands of the command table (panel_commands.cpp). Each takes the
// panel's state and the arguments the table has checked already, and answers the page's value or
// its failure text; none of them touches the window but through the panel's hooks.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/src/ops/status.hpp"
#include "desktop/src/panel/panel.hpp"

namespace tavrel::desktop {

/// A command's answer or its failure text.
using PanelResult = std::expected<nlohmann::json, std::string>;

/// The checked arguments of one call.
struct PanelArgs {
  nlohmann::json values;
  /// The text under `key` (checked to be one when required).
  std::string text(std::string_view key) const;
  /// The text under `key`, none when absent or null.
  std::optional<std::string> maybe_text(std::string_view key) const;
  /// The boolean under `key`; false when absent or null.
  bool flag(std::string_view key) const;
  /// The value under `key`; null when absent.
  nlohmann::json value(std::string_view key) const;
};

/// What a command of a later part of the program answers until it is built.
inline constexpr std::string_view kNotAvailableYet = "not available in this build yet";

/// The member `key` of `object`; null when `object` is no object or lacks it.
const nlohmann::json& member_of(const nlohmann::json& object, const char* key);

/// A copy of the context the panel holds, none while it holds none.
std::optional<Context> current_context(Panel& panel);

using PanelWork = PanelResult(const std::shared_ptr<Panel>&, const PanelArgs&);

// Immediate commands (panel_state_commands.cpp).
PanelWork run_about, run_cached_command, run_fleet_change_unfollow, run_open_logs, run_open_setup, run_panel_tab,
    run_report_ui_error, run_settings_get, run_settings_set, run_strings, run_task_refusals, run_task_start, run_task_stop,
    run_tasks;

// Jobs (panel_jobs.cpp).
PanelWork run_components_command, run_context_command, copy_page_text, read_error_reports, run_error_reports_set,
    run_open_url, list_quick_actions, run_setup_plan, run_status_command, run_support_status, run_vpn_status,
    run_whats_new, run_whats_new_notice, read_ws_list, plan_site, read_sites_map, discard_vm_image;

// The profile page (panel_profile.cpp).
PanelWork read_profile_person, read_profile_connection, connect_gitlab_account, disconnect_gitlab_account, list_profile_sessions,
    revoke_profile_session, sign_out_here, end_all_sessions;

// The VM defaults and the tools (panel_preferences.cpp).
PanelWork read_vm_defaults, set_vm_defaults, run_tools_list;

/// The VM defaults view from `vm config` data and, when given, a components answer: the desired
/// values else the current ones (memory in GiB, rounded up), the variants the page offers.
nlohmann::json shape_vm_defaults(const nlohmann::json& data, const std::optional<nlohmann::json>& components);

/// The address a tool opens: its https `url`, or its https `sso_url` when that extends the url
/// with "/" or "?"; none without an https url.
std::optional<std::string> choose_tool_address(const nlohmann::json& link);

/// The Tools page's groups from `links`' data, for an administrator or not.
std::expected<nlohmann::json, std::string> list_tools(const nlohmann::json& data, bool admin);

// The choosers of backups and of a folder (panel_jobs.cpp).
PanelWork run_site_pick_baks, run_site_dev_pick_dir;

/// {"files": the paths in order, each once} of the backup chooser's answer; its error as
/// "could not open file picker: REASON".
PanelResult backup_picker_answer(const std::expected<std::vector<std::string>, std::string>& picked);
/// {"dir": the first path, or null} of the folder chooser's answer; its error as "could not open
/// folder picker: REASON".
PanelResult folder_picker_answer(const std::expected<std::vector<std::string>, std::string>& picked);
/// The system's folder dialog (`site_dev_pick_dir`): {"dir": the chosen folder} or {"dir": null}.
PanelResult pick_folder(const Panel& panel);

// My site (panel_site.cpp).
PanelWork run_site_state, run_site_check;

/// A VM's site users from `vm users NAME` (with --no-check unless `check`): the site's url,
/// sign-in, warning, fix, enrolled and trusted, and the users without their passwords; the empty
/// object when the question fails.
nlohmann::json read_site_users(const Cli& cli, const std::string& name, bool check);

/// `vm config show NAME`'s data; none when it fails.
std::optional<nlohmann::json> read_vm_config(const Cli& cli, const std::string& name);

/// The site check of a users record: warning, fix and trust when `check`, and checked.
nlohmann::json site_check_fields(const nlohmann::json& users, bool check);

/// The My site listing: `vm list`, then every VM's users and (with `vm_config`) its
/// configuration, all at once; a VM name that is not plain fails the whole listing.
std::expected<nlohmann::json, std::string> read_site_state(const Cli& cli, bool vm_config, bool no_check);

/// The site check of the running VMs apart, by name; nothing to check without `no_check`.
std::expected<nlohmann::json, std::string> check_site(const Cli& cli, bool no_check);

// Help & diagnostic (panel_diagnostic.cpp).
PanelWork preview_diagnostic, send_diagnostic;

/// The names a report replaces: each kept only with 3 bytes or more.
struct MachineNames {
  std::optional<std::string> machine;
  std::optional<std::string> user;
};

/// USER (else USERNAME) and HOSTNAME (else COMPUTERNAME, else /etc/hostname).
MachineNames machine_and_user_names(const Env& env);

/// One space-free word with its e-mail address replaced by "[email]", what stands around it kept.
std::string mask_email_words(std::string_view word);

/// A check's summary as a report carries it: secrets, e-mail addresses, user folders ("~"), the
/// machine's and the person's names masked, "|" as "/" and line feeds as spaces.
std::string mask_personal_paths(std::string_view text, const MachineNames& names);

/// The report's title and Markdown body.
std::pair<std::string, std::string> diagnostic_body(const DoctorReport& report, std::string_view cli_version,
                                                    const MachineNames& names);

/// "portal" when the "gitlab" check is not ok, else "gitlab".
std::string report_route(const DoctorReport& report);

/// TAVREL_DESKTOP_REPORT_REPO when set and not empty, else the lab's own project.
std::string report_repository(const Env& env);

/// The refused answer of a report: {"failed", "detail", "retry_after"}.
nlohmann::json send_failure_answer(const ResultEnvelope& record);

/// The host of a VPN management address ("https://vpn.example:443/x" gives "vpn.example"); none
/// without "://" or a host.
std::optional<std::string> management_network(const nlohmann::json& address);

/// The ws_list answer from `ws list`'s data: {"workspaces": [{id, name, state, template, repos,
/// failure}], "opens": the editors present}.
std::expected<nlohmann::json, std::string> ws_list_answer(const nlohmann::json& data, const Env& env);

/// The setup plan's shape for the page: the steps left, the estimate, done, dev_site.
std::expected<nlohmann::json, std::string> shape_setup_plan(const nlohmann::json& data, bool dev_site);

// The fleet pages (panel_fleet.cpp).
PanelWork list_fleet_envs, read_fleet_env, list_fleet_places, read_fleet_place, set_fleet_place, list_fleet_versions,
    run_fleet_plan, run_fleet_change_request, show_fleet_change, decide_fleet_change, watch_fleet_change,
    read_fleet_calendar, run_fleet_windows_set, set_fleet_freeze, run_fleet_change_move, get_enrolment_line,
    list_fleet_roles, adopt_fleet_host;

// The Develop page (panel_site_dev.cpp).
PanelWork read_dev_doctor, prepare_branch_checkout, find_default_dev_folder, start_dev_session, release_dev_service,
    export_dev_changes, run_dev_task, undo_dev_task, read_service_migrations, run_iis_action,
    regenerate_dev_site, reveal_test_user_password, list_dev_agents, unlink_dev_agent,
    list_session_targets, open_agent_session;

/// "dev APP --target site --vm VM" with the application, then the VM, checked as plain names;
/// with `project`, "--clone --run" for a Windows project (lexovin, quarlen, valdrix) and
/// "unsupported Windows project" for any other.
std::expected<std::vector<std::string>, std::string> dev_site_words(std::string_view app, std::string_view vm,
                                                                    bool project);

/// "dev APP --target site --vm VM" (`dev_site_words` without a Windows project): the words every
/// development task, undo and migrations view of a checkout starts with.
std::expected<std::vector<std::string>, std::string> dev_site_args(std::string_view app, std::string_view vm);

// My site's databases and lines (panel_site_db.cpp).
PanelWork list_site_databases, list_database_tables, read_table_rows, prepare_database_login, read_site_lines;

}  // namespace tavrel::desktop
