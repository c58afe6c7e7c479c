// The Develop page's commands: readiness, the branch checkout and default folder, a
// development session's start, release and export, its tasks with their restore points, the
// migrations report, the IIS preview, the regeneration, a test user's password, the coding
// agents, the session targets and the session opened in a terminal.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/ops/terminal.hpp"
#include "desktop/src/panel/panel_ops.hpp"
#include "desktop/src/panel/panel_values.hpp"

namespace tavrel::desktop {
namespace {

using std::chrono::seconds;

// The applications that may be started as a project. dev_site_words compares against this list
// only when a project is asked for; other applications can still use the plain commands.
constexpr std::string_view kWindowsProjects[] = {"lexovin", "quarlen", "valdrix"};

// Returns a value instead of a reference, so the result can be one branch of a conditional whose
// other branch is a new array, as in list_session_targets.
nlohmann::json copy_of(const nlohmann::json& object, const char* key) { return member_of(object, key); }

// Every requested key ends up in the result, with null for one the object lacks, so the page can
// read a fixed set of members. Members that are not named here are dropped, which means a new fact
// must be added to the caller's list to reach the page.
nlohmann::json copies(const nlohmann::json& object, std::initializer_list<const char*> keys) {
  nlohmann::json out = nlohmann::json::object();
  for (const char* key : keys) out[key] = member_of(object, key);
  return out;
}

// The record's error without its hint, as the task answers word it.
std::string task_error_text(const ResultEnvelope& record) { return record.error.value_or("tavrel failed"); }

// The default answer: the data of an ok record, else the record's failure text.
PanelResult data_or_failure(const CliResult& run) {
  // Two failures are kept apart: no usable record came back from the run, or a record came back
  // that says it is not ok. The record may be read only after the first test has passed.
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  if (!run->ok) return std::unexpected(cli_error_text(*run));
  return run->data;
}

// A refusal the page can act on, returned as an ordinary answer and not as an error. Callers test
// state_is_text first, so `state` is a text here, while `reason` and `error` may be null.
nlohmann::json task_refusal_answer(const ResultEnvelope& record) {
  return {{"ok", false},
          {"code", record.code},
          {"state", member_of(record.data, "state")},
          {"reason", member_of(record.data, "reason")},
          {"error", record.error ? nlohmann::json(*record.error) : nlohmann::json()}};
}

bool state_is_text(const ResultEnvelope& record) { return member_of(record.data, "state").is_string(); }

// Treats a folder field left blank as no folder at all: "  " gives nothing, and " /src/app " gives
// "/src/app". The result is only trimmed; callers still have to check it as a folder.
std::optional<std::string> trimmed_folder(const std::optional<std::string>& dir) {
  if (!dir) return std::nullopt;
  std::string trimmed(trim_unicode_space(*dir));
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// Worktree folders are taken as given: absolute for this system and with no ";", which the
// program's own path lists would split.
std::expected<std::string, std::string> check_worktree_folder(std::string_view dir) {
  // A folder refused for what it holds (nothing, a leading "-", a control character) keeps the
  // folder rule's text; one that is not whole, or holds a ";", is asked for as an absolute one.
  const bool plain_text = !dir.empty() && dir.front() != '-' && !has_control_character(dir);
  // Decides which message is given. "src/app" and "/a;b" are refused here with the request for an
  // absolute folder, while "" and "-x" skip this test and are refused by check_folder_path in its
  // own words.
  if (plain_text && (!is_whole_path(dir) || dir.find(';') != std::string_view::npos)) {
    return std::unexpected(std::string("Choose an absolute worktree folder"));
  }
  return check_folder_path(dir);
}

// The rows of a list the answer may leave out; one with a member that is no object is an
// answer the page cannot read.
std::expected<nlohmann::json, std::string> rows_of(const nlohmann::json& list, auto&& shape) {
  // `shape` is called once for each member in the list's order, and a missing list gives an empty
  // array. One bad member fails the whole list, so a caller does not get part of it.
  const auto entries = TAVREL_TRY(read_list_or_none(list, Members::objects()));
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& entry : entries) rows.push_back(shape(entry));
  return rows;
}

nlohmann::json shape_regenerate_step(const nlohmann::json& entry) { return copies(entry, {"part", "outcome", "why"}); }

// `will` is true only for a JSON true, so an unclear value in the plan is shown as a part that
// will not be done.
nlohmann::json shape_regenerate_plan_item(const nlohmann::json& entry) {
  return nlohmann::json{{"part", member_of(entry, "part")}, {"will", member_of(entry, "will") == true}, {"why", member_of(entry, "why")}};
}

// Shared by the success and failure answers of the regeneration, so steps have the same shape in
// both.
std::expected<nlohmann::json, std::string> regen_steps(const nlohmann::json& data) {
  return rows_of(member_of(data, "steps"), shape_regenerate_step);
}

// One installed agent as the page reads it: each fact only when it is a boolean.
nlohmann::json shape_agent_row(const nlohmann::json& agent) {
  // An agent without a `tavrel` member needs no special case: the lookups below it give null, so
  // `connected` and `project` are null and `removable` is false.
  const auto& own = member_of(agent, "tavrel");
  const auto& project = member_of(own, "project");
  // Keeps "not known" apart from "no": a missing or odd value becomes null, not false.
  const auto boolean = [](const nlohmann::json& v) { return v.is_boolean() ? v : nlohmann::json(); };
  nlohmann::json project_row;
  // The project row exists only when `ready` is a real boolean; otherwise it stays null, even if a
  // slug was sent. With `ready` known, a slug that is not a text is null within the row.
  if (member_of(project, "ready").is_boolean()) {
    const auto& slug = member_of(project, "slug");
    project_row = {{"ready", member_of(project, "ready")}, {"slug", slug.is_string() ? slug : nlohmann::json()}};
  }
  return {{"kind", member_of(agent, "kind")},
          {"name", member_of(agent, "name")},
          {"signed_in", boolean(member_of(agent, "signed_in"))},
          {"connected", boolean(member_of(own, "connected"))},
          {"project", project_row},
          {"removable", member_of(own, "added") == true}};
}

}  // namespace

// Builds the words shared by the site development commands and checks both names first, so callers
// can append options directly. For "valdrix" on "web2" as a project it gives dev valdrix --target
// site --vm web2 --clone --run; without the project flag the last two are left out.
std::expected<std::vector<std::string>, std::string> dev_site_words(std::string_view app, std::string_view vm,
                                                                    bool project) {
  const auto checked_app = TAVREL_TRY(check_name_arg(app));
  const auto checked_vm = TAVREL_TRY(check_name_arg(vm));
  std::vector<std::string> words = {"dev", checked_app, "--target", "site", "--vm", checked_vm};
  if (project) {
    // Refuses before anything is run, so an application outside the list never gets as far as
    // --clone.
    if (std::find(std::begin(kWindowsProjects), std::end(kWindowsProjects), checked_app) == std::end(kWindowsProjects)) {
      return std::unexpected(std::string("unsupported Windows project"));
    }
    words.insert(words.end(), {"--clone", "--run"});
  }
  return words;
}

// The same words without the project options, for the task, undo and migrations commands.
std::expected<std::vector<std::string>, std::string> dev_site_args(std::string_view app, std::string_view vm) {
  return dev_site_words(app, vm, false);
}

// Reads the readiness report for one application. The exit code alone does not decide the result:
// code 8 with a readable list of checks is also passed on as data.
PanelResult read_dev_doctor(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const std::string app = args.text("app");
  const auto checked = TAVREL_TRY(check_name_arg(app));
  const auto run = run_cli(panel->cli, {"dev", checked, "--doctor"}, std::nullopt, seconds(120), {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  // An unready computer is a report (exit 8 with its checks), not a failure.
  const bool report = run->ok || (run->code == 8 && holds_list(member_of(run->data, "checks"), Members::objects()));
  // A code 8 without a proper list of checks ends here too, since the page would have nothing to
  // show.
  if (!report) return std::unexpected(cli_error_text(*run));
  // Done after the failure tests, so an error is not handed on as the last report. The key carries
  // the application, as in site_dev_doctor:valdrix, which keeps reports of different applications
  // apart.
  keep_answer(*panel, "site_dev_doctor:" + app, run->data);
  return run->data;
}

// Has the program clone and check out a branch, then verifies what it reports before giving the
// page a folder. A wrong branch, commit or folder is an error, while a run that is not ok is an
// answer holding only its state.
PanelResult prepare_branch_checkout(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto branch = TAVREL_TRY(check_branch_name(args.text("branch")));
  // The run may take up to 900 seconds, because it includes a clone.
  const auto run = run_cli(panel->cli, {"dev", "tavrelng", "--target", "site", "--clone", "--branch", branch},
                           std::nullopt, seconds(900), {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  // The state may be null here when the record gives none; the record's error text is not passed
  // on.
  if (!run->ok) return nlohmann::json{{"state", member_of(run->data, "state")}};
  const auto& got = member_of(run->data, "branch");
  const auto& commit = member_of(run->data, "commit");
  // Accepts a full Git object id, 40 hexadecimal digits for SHA-1 or 64 for SHA-256, in either
  // case. A shortened id of 7 digits fails.
  const auto hex = [](const std::string& text) {
    return (text.size() == 40 || text.size() == 64) && std::all_of(text.begin(), text.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
  };
  // The order of the tests matters: the commit must be known to be a text before it is read as
  // one, since nlohmann throws on the wrong type. A missing branch is null, which differs from any
  // name and so fails too.
  if (got != branch || !commit.is_string() || !hex(commit.get<std::string>())) {
    return std::unexpected(std::string("could not verify the selected branch"));
  }
  const auto& repository = member_of(run->data, "repository");
  // A repository that is missing or not a text becomes an empty folder, which the folder rule
  // refuses, so the answer cannot carry an empty `dir`.
  const auto dir = TAVREL_TRY(check_folder_path(repository.is_string() ? repository.get<std::string>() : ""));
  return nlohmann::json{{"dir", dir}, {"branch", branch}, {"commit", commit}};
}

// Looks for an existing checkout at src/<product> under the home folder and runs no program. With
// a home of /home/dev and the product lexovin it tries /home/dev/src/lexovin. Finding nothing is
// an answer with `dir` null, not an error.
PanelResult find_default_dev_folder(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto product = TAVREL_TRY(check_name_arg(args.text("product")));
  // The person's own folder: HOME here, USERPROFILE on Windows.
  const auto home = panel->env.get(kHostIsWindows ? "USERPROFILE" : "HOME");
  // An empty home must stop here: joined with the rest it would give the relative path
  // src/<product>, which depends on where the application was started.
  if (!home || home->empty()) return nlohmann::json{{"dir", nullptr}};
  const std::filesystem::path folder = std::filesystem::path(*home) / "src" / product;
  std::error_code ec;
  // A linked worktree has a .git file, a clone a folder: both count.
  if (!std::filesystem::exists(link_status(folder / ".git", ec))) return nlohmann::json{{"dir", nullptr}};
  return nlohmann::json{{"dir", folder.string()}};
}

// Starts a session, as a project with a clone and a run or as a plain one. The folder is optional
// and becomes the program's working folder, not one of its words.
PanelResult start_dev_session(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const bool project = args.flag("project");
  const auto words = TAVREL_TRY(dev_site_words(args.text("app"), args.text("vm"), project));
  std::optional<std::filesystem::path> cwd;
  // A blank folder leaves `cwd` unset, while one with text in it must pass the folder rule or the
  // start is refused.
  if (auto dir = trimmed_folder(args.maybe_text("dir"))) cwd = TAVREL_TRY(check_folder_path(*dir));
  // A project start also clones and runs, so it gets 900 seconds where a plain start gets 120.
  return data_or_failure(run_cli(panel->cli, words, cwd, seconds(project ? 900 : 120), {}));
}

// Uses the same application and VM words as the start, without the project options, so the list of
// Windows projects does not limit what can be released.
PanelResult release_dev_service(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  auto words = TAVREL_TRY(dev_site_words(args.text("app"), args.text("vm"), false));
  words.push_back("--release");
  return data_or_failure(run_cli(panel->cli, words, std::nullopt, seconds(120), {}));
}

// Like the release, this runs without a working folder: the application and VM words are all it
// passes to say which session is meant.
PanelResult export_dev_changes(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  auto words = TAVREL_TRY(dev_site_words(args.text("app"), args.text("vm"), false));
  words.push_back("--export-changes");
  return data_or_failure(run_cli(panel->cli, words, std::nullopt, seconds(120), {}));
}

// Runs one task and sorts the record into three results: an answer with output when the task
// produced an output list, a refusal when only a state is given, and otherwise an error.
PanelResult run_dev_task(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  auto words = TAVREL_TRY(dev_site_args(args.text("app"), args.text("vm")));
  const auto task = TAVREL_TRY(check_name_arg(args.text("task")));
  words.insert(words.end(), {"--task", task});
  // nlohmann's objects walk their keys in byte order: the parameters go in name order.
  const nlohmann::json params = args.value("params");
  // The parameters are held in a local first because items() refers to the object it walks; called
  // on a temporary, it could be left with a dangling reference.
  for (const auto& [name, value] : params.items()) {
    const std::string text = value.get<std::string>();
    // An empty value means the parameter was not filled in, so it is left out and not sent as
    // --param=name= with nothing after it. Its name is then not checked either.
    if (text.empty()) continue;
    const auto checked_name = TAVREL_TRY(check_name_arg(name));
    const auto checked_value = TAVREL_TRY(check_param_value(text));
    // Option, name and value form one word, such as --param=count=5, so a value with spaces stays
    // whole and cannot be taken for a separate option.
    words.push_back("--param=" + checked_name + "=" + checked_value);
  }
  if (args.flag("no_restore_point")) words.push_back("--no-restore-point");
  // TAVREL_TRY leaves only when there is no record at all. A record that is not ok passes through,
  // which is why `run.ok` is still looked at below.
  const auto run = TAVREL_TRY(run_cli_in_dev_folder(panel->cli, args.text("dir"), words));
  const nlohmann::json& data = run.data;
  // Tested before the state and regardless of `ok`: a task that ran and failed still has output,
  // and the page should show it with the exit status. Were the state tested first, a failed task
  // carrying both would lose its output.
  if (holds_list(member_of(data, "output"), Members::objects())) {
    // The copied members come from the data, while the four set below come from the record or need
    // a strict test, so `ok`, `code` and `error` describe the run itself.
    nlohmann::json answer = copies(data, {"vm", "service", "task", "db", "argv", "exit_status", "output", "restore_point", "generated"});
    answer["ok"] = run.ok;
    answer["code"] = run.code;
    answer["error"] = run.ok ? nlohmann::json() : nlohmann::json(task_error_text(run));
    answer["stopped"] = member_of(data, "stopped") == true;
    return answer;
  }
  if (state_is_text(run)) return task_refusal_answer(run);
  return std::unexpected(task_error_text(run));
}

// Takes a task back to a restore point. A success gives what was restored, a record with a state
// gives a refusal the page can show, and anything else is an error.
PanelResult undo_dev_task(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  auto words = TAVREL_TRY(dev_site_args(args.text("app"), args.text("vm")));
  words.push_back("--task-undo");
  // Without a given point the option is left out and the choice is the program's. A given point is
  // checked as a plain name before it is added.
  if (auto point = args.maybe_text("restore_point")) {
    const auto checked = TAVREL_TRY(check_name_arg(*point));
    words.insert(words.end(), {"--restore-point", checked});
  }
  const auto run = TAVREL_TRY(run_cli_in_dev_folder(panel->cli, args.text("dir"), words));
  if (run.ok) {
    nlohmann::json answer = copies(run.data, {"vm", "service", "restored"});
    answer["ok"] = true;
    return answer;
  }
  if (state_is_text(run)) return task_refusal_answer(run);
  return std::unexpected(task_error_text(run));
}

// Reads the migrations report of one service. A failed run is still an answer when it carries an
// output list, so the page can show why the report could not be made.
PanelResult read_service_migrations(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  auto words = TAVREL_TRY(dev_site_args(args.text("app"), args.text("vm")));
  words.push_back("--migrations");
  const auto run = TAVREL_TRY(run_cli_in_dev_folder(panel->cli, args.text("dir"), words));
  if (run.ok) {
    // current_output too: the page folds it open when the revision could not be read.
    nlohmann::json answer = copies(run.data, {"service", "current", "current_known", "current_error", "current_reason",
                                              "current_driver", "current_cause", "current_next", "current_install",
                                              "current_output", "heads", "up_to_date", "pending", "history"});
    answer["ok"] = true;
    return answer;
  }
  // This answer has only four members. The page must look at `ok` before it reads the revision
  // members, which are absent here and not null.
  if (holds_list(member_of(run.data, "output"), Members::objects())) {
    return nlohmann::json{{"ok", false}, {"service", member_of(run.data, "service")}, {"error", task_error_text(run)},
                          {"output", member_of(run.data, "output")}};
  }
  // No output to show, so the failure is a plain error text. Unlike the task commands, a state in
  // the record is not turned into a refusal here.
  return std::unexpected(task_error_text(run));
}

// Switches the IIS preview on or restores the earlier site, with up to 900 seconds since a preview
// can include a build. Some runs that are not ok are passed on as data, so the page has to read
// the `iis` member.
PanelResult run_iis_action(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const std::string action = args.text("action");
  // The action becomes a word for the program, so only these two texts are let through, and before
  // any other argument is looked at.
  if (action != "preview" && action != "restore") return std::unexpected(std::string("unknown IIS action"));
  auto words = TAVREL_TRY(dev_site_words(args.text("app"), args.text("vm"), false));
  words.insert(words.end(), {"--iis", action});
  const auto run = run_cli(panel->cli, words, std::nullopt, seconds(900), {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  const auto& iis = member_of(run->data, "iis");
  // A changed installed build, or a checkout that did not build, is what the page shows.
  if (run->ok || iis == "changed" || iis == "build_failed") return run->data;
  // Reached by a failed run whose `iis` is missing or is neither of the two states the page can
  // show.
  return std::unexpected(cli_error_text(*run));
}

// First shows a plan, then does the work once the person confirms. The record is read in a fixed
// order: success, plan, failure with steps, then a plain error. Moving the plan test after the
// failure test would turn a plan that also carries a state into a failure.
PanelResult regenerate_dev_site(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto vm = TAVREL_TRY(check_name_arg(args.text("vm")));
  // The three parts are fixed here and not taken from the page, so this command cannot be used to
  // regenerate anything else.
  std::vector<std::string> words = {"regenerate", "--vm", vm, "--only", "checkpoint", "--only", "sql-login", "--only", "ruriva"};
  // Without the confirm flag the program is not given its yes, and the plan branch below handles
  // the record that comes back.
  if (args.flag("confirm")) words.push_back("--yes");
  const auto run = run_cli(panel->cli, words, std::nullopt, seconds(1800), {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  const nlohmann::json& data = run->data;
  if (run->ok) {
    auto steps = TAVREL_TRY(regen_steps(data));
    return nlohmann::json{{"ok", true}, {"vm", member_of(data, "vm")}, {"steps", std::move(steps)}};
  }
  // A plan arrives in a record that is not ok, yet it is no failure. The answer has no `ok`
  // member, unlike the two answers with steps, so the page can tell them apart.
  if (!member_of(data, "plan").is_null()) {
    auto plan = TAVREL_TRY(rows_of(member_of(data, "plan"), shape_regenerate_plan_item));
    return nlohmann::json{{"vm", member_of(data, "vm")}, {"plan", std::move(plan)}};
  }
  // Any one of the three is enough to show the failure as an answer. The steps already done go
  // with it, so the page can show how far the work came; missing steps give an empty array.
  if (member_of(data, "state").is_string() || member_of(data, "failed").is_string() || !member_of(data, "steps").is_null()) {
    nlohmann::json answer = copies(data, {"state", "failed", "hint"});
    answer["ok"] = false;
    answer["steps"] = TAVREL_TRY(regen_steps(data));
    return answer;
  }
  // With no plan, state or steps, the hint is preferred to the error text when there is one.
  if (const auto& hint = member_of(data, "hint"); hint.is_string()) return std::unexpected(hint.get<std::string>());
  return std::unexpected(task_error_text(*run));
}

// Looks up one login in the site's user list and returns just its password, so the rest of the
// list does not reach the page.
PanelResult reveal_test_user_password(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto vm = TAVREL_TRY(check_name_arg(args.text("vm")));
  const auto login = TAVREL_TRY(check_name_arg(args.text("login")));
  // The answer goes to the page only: never kept, logged or handed to the tray.
  const auto run = run_cli(panel->cli, {"vm", "users", vm}, std::nullopt, seconds(120), {});
  // One fixed text covers both kinds of failure, so nothing from the program's own message is
  // repeated to the page.
  if (!run || !run->ok) return std::unexpected(std::string("could not load the site's test user"));
  const auto users = read_list(member_of(run->data, "users"), Members::named("login"));
  if (!users) return std::unexpected(users.error());
  for (const auto& user : *users) {
    // The first entry with this login decides. If it has no password text, the search stops and
    // the error below is given; a later entry with the same login is not tried.
    if (member_of(user, "login") != login) continue;
    if (const auto& password = member_of(user, "password"); password.is_string()) {
      return nlohmann::json{{"password", password}};
    }
    break;
  }
  return std::unexpected(std::string("no password is available for this test user"));
}

// Lists the coding agents installed on this computer. With a folder given, the program is also
// told which project to report on; a blank one leaves --dir out.
PanelResult list_dev_agents(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  std::vector<std::string> words = {"agents", "status"};
  if (auto dir = trimmed_folder(args.maybe_text("dir"))) {
    const auto checked = TAVREL_TRY(check_folder_path(*dir));
    words.insert(words.end(), {"--dir", checked});
  }
  const auto data = TAVREL_TRY(data_or_failure(run_cli(panel->cli, words, std::nullopt, seconds(120), {})));
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& agent : TAVREL_TRY(read_list_or_none(member_of(data, "agents"), Members::objects()))) {
    // Only a JSON true counts, so an agent with a missing or unclear `installed` is left out of
    // the list.
    if (member_of(agent, "installed") == true) rows.push_back(shape_agent_row(agent));
  }
  return nlohmann::json{{"agents", rows}};
}

// Removes the link to one agent and reports each item with its outcome. A run that is not ok but
// lists its items is an answer with `ok` false, so the page can show which items failed.
PanelResult unlink_dev_agent(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto kind = TAVREL_TRY(check_name_arg(args.text("kind")));
  const auto run = run_cli(panel->cli, {"agents", "unlink", kind}, std::nullopt, seconds(120), {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  const auto& items = member_of(run->data, "items");
  // Must come before the rows are built: a failed run without a list would otherwise look like an
  // unlink with no items, and its error text would be lost.
  if (!run->ok && !holds_list(items, Members::objects())) return std::unexpected(cli_error_text(*run));
  // No list at all is an empty one; a list with a member that is no object is no answer.
  auto rows = TAVREL_TRY(rows_of(holds_list(items, Members::values()) ? items : nlohmann::json(),
                                 [](const nlohmann::json& e) { return copies(e, {"what", "outcome"}); }));
  // `ok` is the record's own result, so a partly failed unlink is not shown as done just because
  // its items could be read.
  return nlohmann::json{{"ok", run->ok}, {"items", std::move(rows)}};
}

// Finds where a session can be opened: the worktrees and tools on this computer and, when a VM is
// named, that VM's entry. Folder and VM are both optional, and each is checked before the program
// runs.
PanelResult list_session_targets(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  std::optional<std::string> dir;
  if (auto given = args.maybe_text("dir")) dir = TAVREL_TRY(check_worktree_folder(*given));
  std::vector<std::string> words = {"work", "targets"};
  std::optional<std::string> vm;
  if (auto given = args.maybe_text("vm")) {
    vm = TAVREL_TRY(check_name_arg(*given));
    words.insert(words.end(), {"--vm", *vm});
  }
  std::optional<std::filesystem::path> cwd;
  // The folder is passed as the working folder and not as an option, so the program reports the
  // worktrees of the project it is started in.
  if (dir) cwd = *dir;
  const auto data = TAVREL_TRY(data_or_failure(run_cli(panel->cli, words, cwd, seconds(60), {})));
  const auto& local = member_of(data, "local");
  nlohmann::json guest;
  // The list of VMs is read only when one was asked for, so a malformed list does not fail a
  // purely local question. A VM that is not in the list leaves `guest` null, which is not an
  // error.
  if (vm) {
    for (const auto& entry : TAVREL_TRY(read_list_or_none(member_of(data, "vms"), Members::named("name")))) {
      if (member_of(entry, "name") == *vm) {
        guest = entry;
        break;
      }
    }
  }
  // Without a folder there is no project to list, so `trees` is an empty array whatever the
  // program sent. With one it is the program's value, null if missing.
  return nlohmann::json{{"trees", dir ? copy_of(local, "project_worktrees") : nlohmann::json::array()},
                        {"tools", copy_of(local, "tools")},
                        {"guest", guest}};
}

// Opens an agent session in a terminal, either in a local worktree or on a VM as a named user. The
// words are fully checked before run_then_launch gets them.
PanelResult open_agent_session(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto dir = args.maybe_text("dir");
  const auto vm = args.maybe_text("vm");
  const auto user = args.maybe_text("user");
  std::vector<std::string> words = {"work", "session"};
  // The two forms exclude each other. A folder alone is local, and a VM with a user is remote; a
  // folder with a VM, or a VM without a user, falls to the error below, so no target is guessed.
  if (dir && !vm && !user) {
    const auto folder = TAVREL_TRY(check_worktree_folder(*dir));
    const auto kind = TAVREL_TRY(check_name_arg(args.text("kind")));
    words.insert(words.end(), {"--dir", folder, "--agent", kind});
  } else if (!dir && vm && user) {
    const auto checked_vm = TAVREL_TRY(check_name_arg(*vm));
    const auto checked_user = TAVREL_TRY(check_name_arg(*user));
    const auto kind = TAVREL_TRY(check_name_arg(args.text("kind")));
    words.insert(words.end(), {"--vm", checked_vm, "--user", checked_user, "--agent", kind});
  } else {
    return std::unexpected(std::string("Choose a local worktree or a VM and personal login"));
  }
  return run_then_launch(panel->cli, panel->env, words);
}

}  // namespace tavrel::desktop
