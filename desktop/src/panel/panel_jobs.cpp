// The jobs of the Overview, the components, the workspaces, remote help, what's new and the
// window's services: each runs on a thread of its own (panel_commands.cpp), asks the
// command-line program and keeps its answer where the page draws it from at once.

#include <algorithm>
#include <chrono>

#include "cli/src/base/build_info/build_info.hpp"
#include "desktop/src/ops/terminal.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/cli_version.hpp"
#include "desktop/src/core/error_report_setting.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/folders.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/ops/components.hpp"
#include "desktop/src/ops/shared.hpp"
#include "desktop/src/ops/status.hpp"
#include "desktop/src/ops/support.hpp"
#include "desktop/src/ops/whats_new.hpp"
#include "desktop/src/ops/wizard_memory.hpp"
#include "desktop/src/ops/workspace_editor.hpp"
#include "desktop/src/panel/panel_ops.hpp"

namespace tavrel::desktop {
namespace {

// A copied clipboard text is taken off again after this long.

Caps current_caps(Panel& panel) {
  // Before a context has been built the jobs see a default Caps, so they must not take a
  // capability for granted here.
  auto context = current_context(panel);
  return context ? context->caps : Caps{};
}

// Puts a successful answer in the panel's cache under key and hands the result on unchanged. A
// failure is not kept: the caller gets the error, while the last good answer under that key stays
// for the page. A JSON null is a success too and does replace the older answer.
PanelResult kept(Panel& panel, std::string_view key, PanelResult result) {
  if (result) keep_answer(panel, key, *result);
  return result;
}

// The wizard's memory says the person chose the site VM, read by the wizard's own rules: a memory
// the wizard refuses says nothing. Only the person's own file is read.
bool wizard_chose_site(const Env& env) {
  // A file that cannot be read ends the test at false, the same as a memory without the choice.
  const auto text = read_own_file(wizard_state_path(settings_path(env)));
  return text && parse_wizard_state(*text).vm == true;
}

// The time is the moment of the call, so two results for one build differ in it. Compare installs
// by commit, as run_whats_new does.
Install running_install() {
  const auto& id = build_identity();
  return Install{std::string(id.source_sha), std::string(id.version), id.pipeline_iid, unix_now_secs()};
}

// Offers to copy the sign-in of the first VM in the list. It asks the command-line program twice,
// first for the VMs and then for that VM's users. A failed command, an empty list or a missing
// member gives nothing, so the Overview goes without this action instead of showing an error.
std::optional<nlohmann::json> site_copy_action(const Cli& cli) {
  auto list = run_cli_json(cli, {"vm", "list"});
  if (!list) return std::nullopt;
  const auto vms = answer_list(*list, "vms", "name");
  if (!vms || vms->empty()) return std::nullopt;
  // The name becomes a word of the next command line, so it has to pass check_name_arg first.
  // get<std::string>() throws for anything but text, so this also relies on answer_list for rows
  // with a text name.
  auto checked = check_name_arg(member_of(vms->front(), "name").get<std::string>());
  if (!checked) return std::nullopt;
  auto users = run_cli_json(cli, {"vm", "users", *checked});
  if (!users) return std::nullopt;
  const auto sign_in = member_of(*users, "sign_in");
  const auto list_of_users = read_list(member_of(*users, "users"), Members::objects());
  // Without the string test, a null sign_in would match a user whose login is null.
  if (!sign_in.is_string() || !list_of_users) return std::nullopt;
  for (const auto& user : *list_of_users) {
    // The password is looked at just to see that there is one to copy. The action carries the VM's
    // name and the login, so the password itself does not enter the kept answer.
    if (member_of(user, "login") == sign_in && member_of(user, "password").is_string()) {
      return nlohmann::json{{"kind", "site_copy"}, {"args", {{"name", *checked}, {"login", sign_in}}}};
    }
  }
  return std::nullopt;
}

// Looks for the editor first, so a machine without it is spared the run of the command-line
// program.
std::optional<nlohmann::json> ws_open_action(const Cli& cli, const Env& env) {
  if (!program_on_path(env, "code")) return std::nullopt;
  auto list = run_cli_json(cli, {"ws", "list"});
  if (!list) return std::nullopt;
  const auto workspaces = read_list(member_of(*list, "workspaces"), Members::named("name"));
  if (!workspaces || workspaces->empty()) return std::nullopt;
  // The first workspace is the fallback and one named "main" wins over it: "a", "main", "b" gives
  // "main", while "a", "b" gives "a". The pointer reaches into *workspaces, so that list must live
  // until the name has been read.
  const nlohmann::json* chosen = &workspaces->front();
  for (const auto& ws : *workspaces) {
    if (member_of(ws, "name") == "main") {
      chosen = &ws;
      break;
    }
  }
  const auto name = member_of(*chosen, "name");
  return nlohmann::json{{"kind", "ws_open"}, {"args", {{"name", name}, {"how", "vscode"}}}};
}

}  // namespace

// Builds the page's answer from the raw list: a row per workspace with the six members named
// below, and the editors whose program is on the PATH, in the order of kWorkspaceEditors. Other
// members of a workspace do not reach the page. A list of the wrong shape fails the whole answer,
// so no half list is shown.
std::expected<nlohmann::json, std::string> ws_list_answer(const nlohmann::json& data, const Env& env) {
  nlohmann::json workspaces = nlohmann::json::array();
  const auto given = read_list_or_none(member_of(data, "workspaces"), Members::named("name"));
  if (!given) return std::unexpected(given.error());
  for (const auto& ws : *given) {
    nlohmann::json row = nlohmann::json::object();
    for (const char* key : {"id", "name", "state", "template", "repos", "failure"}) row[key] = member_of(ws, key);
    workspaces.push_back(std::move(row));
  }
  nlohmann::json opens = nlohmann::json::array();
  for (const WorkspaceEditor& editor : kWorkspaceEditors) {
    if (program_on_path(env, editor.program)) opens.push_back(editor.how);
  }
  return nlohmann::json{{"workspaces", std::move(workspaces)}, {"opens", std::move(opens)}};
}

// Turns the raw plan into what the page draws: the steps still to do and the totals. A step drops
// out just when its state is exactly "done"; one with an unknown or missing state stays in the
// list.
std::expected<nlohmann::json, std::string> shape_setup_plan(const nlohmann::json& data, bool dev_site) {
  nlohmann::json left = nlohmann::json::array();
  const auto steps = read_list_or_none(member_of(data, "steps"), Members::named("name"));
  if (!steps) return std::unexpected(steps.error());
  for (const auto& step : *steps) {
    if (member_of(step, "state") == "done") continue;
    left.push_back({{"name", member_of(step, "name")},
                    {"state", member_of(step, "state")},
                    {"est_seconds", member_of(step, "est_seconds")}});
  }
  // est_seconds is the plan's own figure, not a sum over the steps left. Comparing with true makes
  // a missing or non-boolean "done" count as false.
  return nlohmann::json{{"left", std::move(left)},
          {"est_seconds", member_of(data, "est_seconds")},
          {"done", member_of(data, "done") == true},
          {"dev_site", dev_site}};
}

// Answers from the kept context when there is one, and builds a new one on the first call or when
// the page asks for a refresh.
PanelResult run_context_command(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const bool refresh = args.flag("refresh");
  std::optional<Context> context = current_context(*panel);
  if (!context || refresh) {
    // The kept version answer has to go before build_context runs, or a refresh could be served
    // the old version from it. The lock ends with this block and is not held during the build.
    if (refresh) {
      std::lock_guard lock(panel->cli.version_cache->mutex);
      panel->cli.version_cache->answer.reset();
    }
    // Built before context_mutex is taken, so readers of the kept context do not wait for the
    // build. When two calls build at once, the one that stores last stays.
    context = build_context(panel->cli, panel->env);
    std::lock_guard lock(panel->context_mutex);
    panel->context = *context;
  }
  // Runs on each call, also when the context was not rebuilt. Without an address the page gets a
  // null portal.
  const auto portal = remember_portal_address(settings_path(panel->env), context->person.portal);
  return nlohmann::json{{"context", context_to_json(*context)},
                        {"tab", panel->tab},
                        {"portal", portal ? nlohmann::json(*portal) : nlohmann::json()}};
}

PanelResult run_status_command(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  auto context = current_context(*panel);
  const bool vpn = context && context->caps.vpn;
  // Without a context the skew is passed as absent, which differs from a context that says the
  // versions fit.
  const std::optional<Skew> skew = context ? std::optional<Skew>(context->skew) : std::nullopt;
  return kept(*panel, "status", read_status(panel->cli, vpn, skew));
}

// The answer goes straight to the caller and is not kept, so cached_answer finds nothing of it.
PanelResult run_vpn_status(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  return run_cli_json(panel->cli, {"vpn", "status"});
}

PanelResult run_setup_plan(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  // A null is kept, not just returned, so a plan cached earlier does not stay on the page once the
  // capability is gone.
  if (!current_caps(*panel).setup_plan) return kept(*panel, "setup_plan", nlohmann::json());
  auto plan = run_cli_json(panel->cli, {"setup", "plan"});
  // Goes through kept like the other ways out, but an error leaves the last good plan in the
  // cache.
  if (!plan) return kept(*panel, "setup_plan", std::unexpected(plan.error()));
  return kept(*panel, "setup_plan", shape_setup_plan(*plan, wizard_chose_site(panel->env)));
}

// Collects the shortcuts that can be offered now, the site copy before the workspace. An action
// that cannot be built is left out, so the answer is a success even with an empty list, and that
// empty list replaces the one kept before.
PanelResult list_quick_actions(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  const Caps caps = current_caps(*panel);
  nlohmann::json actions = nlohmann::json::array();
  if (caps.vm) {
    if (auto action = site_copy_action(panel->cli)) actions.push_back(std::move(*action));
  }
  if (caps.ws) {
    if (auto action = ws_open_action(panel->cli, panel->env)) actions.push_back(std::move(*action));
  }
  return kept(*panel, "quick", nlohmann::json{{"actions", std::move(actions)}});
}

PanelResult run_components_command(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  return kept(*panel, "components", run_components_list(panel->cli, args.flag("check")));
}

PanelResult read_ws_list(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  auto list = run_cli_json(panel->cli, {"ws", "list"});
  if (!list) return kept(*panel, "ws", std::unexpected(list.error()));
  return kept(*panel, "ws", ws_list_answer(*list, panel->env));
}

PanelResult run_support_status(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  return read_support_status(panel->cli);
}

// Lists the recorded installs with the running build in front. With B, A recorded, a running C
// gives C, B, A, while a running B leaves the list as it is. The addition is made in memory and is
// not written to the settings.
PanelResult run_whats_new(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  std::vector<Install> builds = parse_settings(settings_path(panel->env)).installs;
  const Install running = running_install();
  if (builds.empty() || builds.front().commit != running.commit) builds.insert(builds.begin(), running);
  return load_whats_new(panel->cli, builds);
}

PanelResult run_whats_new_notice(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  const auto path = settings_path(panel->env);
  const Install running = running_install();
  // Recording comes first and decides whether there is a notice: when it reports nothing new, the
  // answer is a null, which is a success and not an error.
  if (!record_app_install(path, running)) return nullptr;
  // The settings are read again after the record was made, so the list is the one now on disk.
  // Notes that fail to load do not cost the notice: it still names the release and the build, with
  // no lines.
  const auto notes = load_whats_new(panel->cli, parse_settings(path).installs);
  const auto& id = build_identity();
  return nlohmann::json{{"release", std::string(version_release_part(id.version))},
                        {"build", id.pipeline_iid ? nlohmann::json(*id.pipeline_iid) : nlohmann::json()},
                        {"lines", notes ? nlohmann::json(release_first_lines(*notes)) : nlohmann::json::array()}};
}

PanelResult read_error_reports(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  return read_error_reports_status(panel->cli);
}

PanelResult run_error_reports_set(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  return set_error_reports(panel->cli, args.flag("on"));
}

// Opens the address that address_to_open gives back, not the text the page sent, so a refused
// address never gets to the hook.
PanelResult run_open_url(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  auto address = address_to_open(args.text("url"));
  if (!address) return std::unexpected(address.error());
  if (!panel->hooks.open_address) return std::unexpected(std::string(kNotAvailableYet));
  if (auto opened = panel->hooks.open_address(*address); !opened) return std::unexpected(opened.error());
  return nlohmann::json{{"opened", true}};
}

// A text the page shows (a connection command) stays on the clipboard for a short time, as a
// copied secret does: it is emptied 45 seconds later when the clipboard still holds it.
PanelResult copy_page_text(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  // What the page showed of it is what is copied, or nothing.
  if (auto shown = check_shown_text(args.text("text")); !shown) return std::unexpected(shown.error());
  if (!panel->hooks.copy_text) return std::unexpected(std::string(kNotAvailableYet));
  if (auto copied = panel->hooks.copy_text(args.text("text"), std::chrono::seconds(45)); !copied) {
    return std::unexpected(copied.error());
  }
  return nlohmann::json{{"copied", true}};
}

// Builds one "vm plan" command from the name and the chosen versions. The name, the app and the
// version each pass check_name_arg before they are joined, and the first refusal returns before
// anything is run. The choice "crm" with "v2" adds the two words --app and crm=v2.
PanelResult plan_site(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  auto name = check_name_arg(args.text("name"));
  if (!name) return std::unexpected(name.error());
  std::vector<std::string> words = {"vm", "plan", *name};
  // A choice has to be a pair of strings, the app first and the version second; the indexing and
  // get below depend on it.
  for (const auto& choice : args.value("choices")) {
    auto app = check_name_arg(choice[0].get<std::string>());
    if (!app) return std::unexpected(app.error());
    auto version = check_name_arg(choice[1].get<std::string>());
    if (!version) return std::unexpected(version.error());
    words.insert(words.end(), {"--app", *app + "=" + *version});
  }
  return run_cli_json(panel->cli, words);
}

PanelResult read_sites_map(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  return kept(*panel, "sites", run_cli_json(panel->cli, {"sites", "map"}));
}

// Names no image: which ones go is left to the command.
PanelResult discard_vm_image(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  return run_cli_json(panel->cli, {"vm", "prune"});
}

// Keeps the order in which the files were picked and drops empty paths and repeats: "/a.bak", "",
// "/a.bak", "/b.bak" gives "/a.bak", "/b.bak". Picking nothing is a success with an empty list; an
// error means the picker itself failed.
PanelResult backup_picker_answer(const std::expected<std::vector<std::string>, std::string>& picked) {
  if (!picked) return std::unexpected("could not open file picker: " + picked.error());
  nlohmann::json files = nlohmann::json::array();
  for (const std::string& path : *picked) {
    if (path.empty() || std::find(files.begin(), files.end(), path) != files.end()) continue;
    files.push_back(path);
  }
  return nlohmann::json{{"files", files}};
}

// Takes the first path that is not empty and ignores the rest. With nothing picked, dir is null,
// so the page can tell that from a picker that failed.
PanelResult folder_picker_answer(const std::expected<std::vector<std::string>, std::string>& picked) {
  if (!picked) return std::unexpected("could not open folder picker: " + picked.error());
  for (const std::string& path : *picked) {
    if (!path.empty()) return nlohmann::json{{"dir", path}};
  }
  return nlohmann::json{{"dir", nullptr}};
}

PanelResult run_site_pick_baks(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  if (!panel->hooks.pick_paths) return std::unexpected(std::string(kNotAvailableYet));
  // The argument of pick_paths chooses between the two pickers: false for files here, true for a
  // folder in pick_folder.
  return backup_picker_answer(panel->hooks.pick_paths(false));
}

PanelResult pick_folder(const Panel& panel) {
  if (!panel.hooks.pick_paths) return std::unexpected(std::string(kNotAvailableYet));
  return folder_picker_answer(panel.hooks.pick_paths(true));
}

PanelResult run_site_dev_pick_dir(const std::shared_ptr<Panel>& panel, const PanelArgs&) { return pick_folder(*panel); }

}  // namespace tavrel::desktop
