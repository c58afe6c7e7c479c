// The site VM's works: start, stop and removal, making it, its updates and plan, the site check
// with the repair and the recreation, restores and their undo, and its databases and kept
// passwords. Secrets go to the clipboard only, never into an outcome.
#include <thread>

#include <fmt/format.h>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/tray/task_work.hpp"

namespace tavrel::desktop {
namespace {

using std::chrono::seconds;

// The answer when the host has not set the callback a step needs: copy_text, find_db_tools or
// start_program.
constexpr std::string_view kNotAvailableYet = "not available in this build yet";
constexpr std::chrono::seconds kCopyClears{45};
// Used in place of kCopyClears when a program is started after the copy, so the text outlives the
// time the tool takes to open. The same number goes into the outcome as clears_in.
constexpr std::chrono::seconds kToolCopyClears{180};
// Looks are counted from 0, so the last is look 5. With about ten seconds between looks, a silent
// site is given five pauses, some 50 seconds plus the time of the checks themselves.
constexpr int kSiteLooks = 6;

// Lives at namespace scope because member() hands out references to it.
const nlohmann::json kNull;

// A missing key and a parent that is no object both read as null, so calls can be nested without a
// test at each level. The result refers into the object passed in: keep that object alive for as
// long as the reference is used, and do not pass a temporary whose member is kept.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Strict on purpose of type: null, 1 and the text "true" all count as not true.
bool is_true(const nlohmann::json& value) { return value.is_boolean() && value.get<bool>(); }

// The error side means that no envelope was had from the command. A command that ran and refused
// comes back as a value with ok false, so callers must test both.
std::expected<ResultEnvelope, std::string> run_unbounded(const TaskCall& call, const std::vector<std::string>& args) {
  auto run = run_cli(call.cli, args, std::nullopt, RunLimit::task(), {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  return *run;
}

std::expected<std::string, std::string> name_arg(std::string_view text) { return check_name_arg(text); }

// Appends one --app pair for each name: {"a", "b"} adds --app a --app b. If a name is refused, the
// pairs before it are already in the line, so the caller must drop the line on an error.
std::expected<void, std::string> app_choice_args(const std::vector<std::string>& apps, std::vector<std::string>& line) {
  for (const std::string& app : apps) {
    auto checked = check_name_arg(app);
    if (!checked) return std::unexpected(checked.error());
    line.emplace_back("--app");
    line.push_back(*checked);
  }
  return {};
}

// Takes the "app=value" texts made by choice_texts, already checked there, and stores them in one
// call. With no choices nothing is run and the stored ones stay as they are.
std::expected<void, std::string> store_choices(const TaskCall& call, const std::string& name,
                                               const std::vector<std::string>& choices) {
  if (choices.empty()) return {};
  std::vector<std::string> line = {"vm", "config", "set", name};
  for (const std::string& choice : choices) {
    line.emplace_back("--app");
    line.push_back(choice);
  }
  if (auto stored = run_cli_json(call.cli, line); !stored) return std::unexpected(stored.error());
  return {};
}

// Each of the seven keys is set, to null where the entry lacks it. shape_update_outcome relies on
// that: it reads rows through a const reference, where operator[] must not meet a missing key.
nlohmann::json app_outcome_row(const nlohmann::json& entry) {
  nlohmann::json row = nlohmann::json::object();
  for (const char* key : {"app", "from", "to", "line", "outcome", "reason", "healthy"}) row[key] = member(entry, key);
  return row;
}

// A pause given by the host replaces the wait entirely. Otherwise 50 sleeps of 200 ms make the
// same ten seconds, ended early once the call is stopped.
void pause_between_looks(const TaskCall& call) {
  if (call.host->pause) {
    call.host->pause(seconds(10));
    return;
  }
  // Short sleeps, so that a stop is seen while the site is waited for.
  for (int i = 0; i < 50 && !call.stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

// Either sign is enough, the state or the wording of the error. The words must match the program's
// message exactly, so a change of that message has to be made here too; without a match,
// run_vm_create does not try to make the network.
bool network_missing(const ResultEnvelope& envelope) {
  constexpr std::string_view kWords = "the host-only network the site is reached on";
  return member(envelope.data, "state") == "no_network" ||
         (envelope.error && envelope.error->find(kWords) != std::string::npos);
}

// Lack of memory is returned as a value, with the whole data under "memory", so that the caller
// has the figures and not just a sentence. It is tested before site_start_refusal, which does not
// look at the reason.
TaskOutcome vm_up_outcome(const ResultEnvelope& envelope) {
  if (envelope.ok) return site_started_outcome(envelope, true);
  if (member(envelope.data, "reason") == "memory") {
    return nlohmann::json{{"ok", false}, {"error", cli_error_text(envelope)}, {"memory", envelope.data}};
  }
  return site_start_refusal(envelope);
}

// Gives the secret first and the user second. The kind is held to this fixed list before it goes
// on the command line or into a message.
std::expected<std::pair<std::string, std::string>, std::string> fetch_db_secret(const TaskCall& call,
                                                                                const std::string& name,
                                                                                const std::string& database,
                                                                                const std::string& kind) {
  if (kind != "odbc" && kind != "jdbc" && kind != "dotnet" && kind != "sqlalchemy" && kind != "password") {
    return std::unexpected("no " + kind + " to copy");
  }
  auto vm = check_name_arg(name);
  if (!vm) return std::unexpected(vm.error());
  auto db = check_text_arg(database);
  if (!db) return std::unexpected(db.error());
  auto data = run_cli_json(call.cli, {"vm", "db", "connect", *vm, *db, "--format", kind});
  if (!data) return std::unexpected(data.error());
  const nlohmann::json& value = member(*data, "value");
  if (!value.is_string()) return std::unexpected("tavrel gave no " + kind);
  // A missing user is no failure: it becomes an empty string, and the copy task does not use it at
  // all.
  const nlohmann::json& user = member(*data, "user");
  return std::pair{value.get<std::string>(), user.is_string() ? user.get<std::string>() : std::string()};
}

std::expected<void, std::string> copy_secret(const TaskCall& call, const std::string& value, seconds clears) {
  if (!call.host->copy_text) return std::unexpected(std::string(kNotAvailableYet));
  return call.host->copy_text(value, clears);
}

}  // namespace

// Fills in every key whether or not the program gave it, with null for what is missing. The
// running flag is the caller's word, not read from the envelope.
nlohmann::json site_started_outcome(const ResultEnvelope& envelope, bool running) {
  const nlohmann::json& data = envelope.data;
  // Both branches are references to constants, so nothing is copied. A "site" that is no object is
  // treated as absent, which makes the fields below null.
  const nlohmann::json& site = member(data, "site").is_object() ? member(data, "site") : kNull;
  nlohmann::json block = nlohmann::json::object();
  for (const char* key : {"url", "sign_in", "resolves", "warning", "trusted"}) block[key] = member(site, key);
  // Only null falls back to the top level: an "enrolled" of false inside the site block is an
  // answer and is kept.
  block["enrolled"] = member(site, "enrolled").is_null() ? member(data, "enrolled") : member(site, "enrolled");
  return {{"name", member(data, "name")}, {"running", running}, {"site", block}};
}

// Refusals that the caller can act on come back as values with ok false and a state or flag; the
// rest become a plain error text. The tests run in order and the first match wins.
TaskOutcome site_start_refusal(const ResultEnvelope& envelope) {
  const nlohmann::json& data = envelope.data;
  const std::string error = cli_error_text(envelope);
  const nlohmann::json& state = member(data, "state");
  if (state == "vm_not_booting") {
    return nlohmann::json{{"ok", false}, {"state", "vm_not_booting"}, {"reboot_pending", member(data, "reboot_pending")},
                          {"error", error}};
  }
  if (state == "not_member") return nlohmann::json{{"ok", false}, {"state", "not_member"}, {"error", error}};
  // Two forms of the same answer are brought to one: a bare sign_out flag also yields the state
  // added_sign_out. This stands before the reboot test, so data with both flags is reported as a
  // sign-out.
  if (state == "added_sign_out" || is_true(member(data, "sign_out"))) {
    return nlohmann::json{{"ok", false}, {"state", "added_sign_out"}, {"sign_out", true}, {"error", error}};
  }
  if (is_true(member(data, "reboot"))) return nlohmann::json{{"ok", false}, {"reboot", true}, {"error", error}};
  return std::unexpected(error);
}

// The name may be left out for a start, where the program is run without --name, but not for a
// stop. Starting passes the name as an option, stopping as a plain argument.
TaskOutcome start_or_stop_site(const TaskCall& call, const std::optional<std::string>& name, bool start) {
  std::vector<std::string> line;
  if (name) {
    auto checked = name_arg(*name);
    if (!checked) return std::unexpected(checked.error());
    line = start ? std::vector<std::string>{"vm", "up", "--name", *checked}
                 : std::vector<std::string>{"vm", "stop", *checked};
  } else if (start) {
    line = {"vm", "up"};
  } else {
    return std::unexpected(std::string("name is missing"));
  }
  auto answered = run_unbounded(call, line);
  if (!answered) return std::unexpected(answered.error());
  // The flag for running is simply what was asked for: a stop that succeeded reports false.
  if (answered->ok) return site_started_outcome(*answered, start);
  return site_start_refusal(*answered);
}

TaskOutcome remove_site(const TaskCall& call, const std::string& name, bool image,
                        const std::optional<std::string>& variant) {
  auto checked = name_arg(name);
  if (!checked) return std::unexpected(checked.error());
  // Checked before anything is removed, so that a bad variant is refused while the VM still
  // exists. This holds even when the image is to be kept.
  if (variant) {
    if (auto ok = name_arg(*variant); !ok) return std::unexpected(ok.error());
  }
  emit_cli_step(call.cli.on_line, "vm.remove_vm");
  auto removed = run_cli_data(call.cli, {"vm", "rm", *checked}, RunLimit::task());
  if (!removed) return std::unexpected(removed.error());
  // freed_bytes stays null when the image was not to be freed, which differs from a prune that
  // freed 0 bytes.
  nlohmann::json result = {{"name", *checked}, {"removed", member(*removed, "removed")}, {"freed_bytes", nullptr}};
  if (image) {
    emit_cli_step(call.cli.on_line, "vm.free_image");
    std::vector<std::string> line = {"vm", "prune"};
    // Narrows the prune to one variant; without it the command carries no --windows.
    if (variant) {
      line.emplace_back("--windows");
      line.push_back(*variant);
    }
    auto pruned = run_cli_data(call.cli, line, RunLimit::task());
    // The VM is already gone here, but a failed prune still makes the whole task answer with an
    // error.
    if (!pruned) return std::unexpected(pruned.error());
    result["freed_bytes"] = member(*pruned, "freed_bytes");
  }
  return result;
}

// Tries the start, and when the host-only network is what is missing, makes it and tries exactly
// once more with the same line.
TaskOutcome run_vm_create(const TaskCall& call, const nlohmann::json& args) {
  std::vector<std::string> line = {"vm", "up"};
  // Takes whole numbers from zero up: 8 gives --memory 8, while -1, 8.5 and "8" leave the option
  // out without an error. The unsigned test comes first so that the signed read is made just for
  // values stored as signed.
  if (const nlohmann::json& memory = member(args, "memory_gib");
      memory.is_number_unsigned() || (memory.is_number_integer() && memory.get<std::int64_t>() >= 0)) {
    line.emplace_back("--memory");
    line.push_back(std::to_string(memory.get<std::uint64_t>()));
  }
  auto answered = run_unbounded(call, line);
  if (!answered) return std::unexpected(answered.error());
  if (answered->ok || !network_missing(*answered)) return vm_up_outcome(*answered);
  // Kept from the first try, since this is the error reported when the network cannot be made or
  // is not usable yet.
  const std::string first_error = cli_error_text(*answered);
  auto network = ensure_host_network(call);
  if (!network) {
    // Why the network failed goes to the log; the outcome carries the start's own error with the
    // state no_network.
    log_line("the host-only network was not made: " + network.error());
    return nlohmann::json{{"ok", false}, {"state", "no_network"}, {"error", first_error}};
  }
  // The network step asks for a sign-out or a reboot first, so a second start now is not tried.
  // Both values are passed on as given, null included.
  if (is_true(member(*network, "sign_out")) || is_true(member(*network, "reboot"))) {
    return nlohmann::json{{"ok", false}, {"error", first_error}, {"sign_out", member(*network, "sign_out")},
                          {"reboot", member(*network, "reboot")}};
  }
  // The second answer is final: network_missing is not asked again, so a network that still does
  // not show cannot cause a loop.
  auto again = run_unbounded(call, line);
  if (!again) return std::unexpected(again.error());
  return vm_up_outcome(*again);
}

std::expected<std::string, std::string> check_backup_path(std::string_view path) {
  // A whole path, as the choosers and a drop give it: `vm restore` reads a relative one against
  // this process's folder, which is no folder of the person's choosing.
  if (!check_text_arg(path) || !is_whole_path(path)) return std::unexpected(std::string(path) + " is not a valid backup path");
  return std::string(path);
}

// Plans or carries out a restore with the same checks and the same line; just the last option
// differs. Everything is checked before the program is run.
TaskOutcome run_vm_restore(const TaskCall& call, const nlohmann::json& args, bool plan_only) {
  auto name = required_text_arg(args, "name");
  if (!name) return std::unexpected(name.error());
  auto vm = name_arg(*name);
  if (!vm) return std::unexpected(vm.error());
  const std::vector<std::string> files = string_list_arg(member(args, "files"));
  const std::vector<std::string> maps = string_list_arg(member(args, "maps"));
  if (files.empty()) return std::unexpected(std::string("choose at least one .bak file"));
  std::vector<std::string> line = {"vm", "restore", *vm};
  for (const std::string& file : files) {
    auto checked = check_backup_path(file);
    if (!checked) return std::unexpected(checked.error());
    line.push_back(*checked);
  }
  for (const std::string& map : maps) {
    // Splits at the first equals sign: C:\bak\a.bak=Sales gives the path C:\bak\a.bak and the
    // database Sales. A path that itself holds one is cut there, and the rest is checked as part
    // of the database name.
    const std::size_t equals = map.find('=');
    if (equals == std::string::npos) return std::unexpected(map + " must be FILE=DB");
    if (auto file = check_backup_path(map.substr(0, equals)); !file) return std::unexpected(file.error());
    if (auto db = name_arg(map.substr(equals + 1)); !db) return std::unexpected(db.error());
    line.emplace_back("--target");
    // The two halves were split for checking only; the program gets the text whole.
    line.push_back(map);
  }
  line.emplace_back(plan_only ? "--plan" : "--yes");
  auto answered = run_unbounded(call, line);
  if (!answered) return std::unexpected(answered.error());
  if (answered->ok) return answered->data;
  const nlohmann::json& data = answered->data;
  // A refusal with something to show is returned as a value so that its plan or details are not
  // lost. The comparison matches a JSON false alone: a missing "ok" reads as null and does not
  // count.
  if (member(data, "ok") == false || holds_list(member(data, "plan"), Members::objects())) {
    nlohmann::json kept = data;
    // Replaces any error text already in the data, where undo_restore keeps one.
    if (kept.is_object()) kept["error"] = cli_error_text(*answered);
    return kept;
  }
  if (const nlohmann::json& hint = member(data, "hint"); hint.is_string()) return std::unexpected(hint.get<std::string>());
  return std::unexpected(cli_error_text(*answered));
}

// Turns pairs into "app=value" texts: [["one", "2"]] gives "one=2". Input that is not a list of
// text pairs counts as no choice made, while a pair with a name that fails the check is an error.
std::expected<std::vector<std::string>, std::string> choice_texts(const nlohmann::json& choices) {
  std::vector<std::string> out;
  if (!holds_list(choices, Members::values())) return out;
  const auto pairs = read_list(choices, Members::text_pairs());
  if (!pairs) return std::vector<std::string>{};
  for (const nlohmann::json& pair : *pairs) {
    // Indexing the pair and get_ref both need two texts here; the read with text_pairs() above is
    // what provides for that.
    auto app = check_name_arg(pair[0].get_ref<const std::string&>());
    if (!app) return std::unexpected(app.error());
    auto value = check_name_arg(pair[1].get_ref<const std::string&>());
    if (!value) return std::unexpected(value.error());
    out.push_back(*app + "=" + *value);
  }
  return out;
}

// Shared by update, continue, repair and rollback, which differ in the key that holds the rows. A
// success and a failure that lists failed apps both become values; a failure without such a list
// becomes an error, with the hint preferred over the general text.
TaskOutcome shape_update_outcome(const ResultEnvelope& envelope, std::string_view key) {
  const nlohmann::json& data = envelope.data;
  nlohmann::json apps = nlohmann::json::array();
  for (const nlohmann::json& entry : TAVREL_TRY(read_list_or_none(member(data, key), Members::objects()))) {
    apps.push_back(app_outcome_row(entry));
  }
  nlohmann::json site = nullptr;
  if (const nlohmann::json& given = member(data, "site"); given.is_object()) {
    site = {{"state", member(given, "state")}, {"message", member(given, "message")}, {"hint", member(given, "hint")}};
  }
  if (envelope.ok) {
    return nlohmann::json{{"ok", true}, {"apps", apps}, {"failed", nlohmann::json::array()},
                          {"next", member(data, "next")}, {"hint", member(data, "hint")}, {"site", site}};
  }
  const nlohmann::json& failed = member(data, "failed");
  // An empty list is treated like a missing one: there is no app to report on, so the refusal is
  // told as a plain error below.
  if (const auto listed = read_list(failed, Members::values()); listed && !listed->empty()) {
    std::string error = envelope.error.value_or("tavrel failed");
    std::vector<std::string> lines;
    for (const nlohmann::json& row : apps) {
      if (row["outcome"] != "failed") continue;
      const std::string reason = row["reason"].is_string() ? row["reason"].get<std::string>() : "failed";
      // A reason the main error already contains is not said twice. With the error "2 failed" and
      // the reasons "disk full" for a and "timeout" for b, the text becomes "2 failed [a: disk
      // full; b: timeout]". A row without a reason uses "failed", which that error contains, so it
      // adds nothing.
      if (error.find(reason) != std::string::npos) continue;
      lines.push_back((row["app"].is_string() ? row["app"].get<std::string>() : "?") + ": " + reason);
    }
    if (!lines.empty()) error += fmt::format(" [{}]", fmt::join(lines, "; "));
    // On this path "next" comes from the envelope, not from the data as it does on success.
    return nlohmann::json{{"ok", false}, {"error", error}, {"apps", apps}, {"failed", failed},
                          {"next", envelope.next ? nlohmann::json(*envelope.next) : nlohmann::json()},
                          {"hint", member(data, "hint")}, {"site", site}};
  }
  if (const nlohmann::json& hint = member(data, "hint"); hint.is_string()) return std::unexpected(hint.get<std::string>());
  return std::unexpected(cli_error_text(envelope));
}

// All arguments are checked before store_choices, because that call changes the stored
// configuration and a later refusal would leave it changed with no update run.
TaskOutcome update_site(const TaskCall& call, const std::string& name, const nlohmann::json& choices,
                        const std::vector<std::string>& apps, bool all) {
  auto vm = name_arg(name);
  if (!vm) return std::unexpected(vm.error());
  if (!all && apps.empty()) return std::unexpected(std::string("nothing to update"));
  auto texts = choice_texts(choices);
  if (!texts) return std::unexpected(texts.error());
  std::vector<std::string> line = {"vm", "update", *vm};
  if (auto added = app_choice_args(apps, line); !added) return std::unexpected(added.error());
  if (all) line.emplace_back("--all");
  line.emplace_back("--yes");
  // Must come before the update: its line names the apps but not the chosen values, which travel
  // through the stored configuration. If storing fails, the update is not started.
  if (auto stored = store_choices(call, *vm, *texts); !stored) return std::unexpected(stored.error());
  auto answered = run_unbounded(call, line);
  if (!answered) return std::unexpected(answered.error());
  return shape_update_outcome(*answered, "updated");
}

TaskOutcome continue_site_update(const TaskCall& call, const std::string& name) {
  auto vm = name_arg(name);
  if (!vm) return std::unexpected(vm.error());
  auto answered = run_unbounded(call, {"vm", "update", *vm, "--continue", "--yes"});
  if (!answered) return std::unexpected(answered.error());
  return shape_update_outcome(*answered, "updated");
}

TaskOutcome rollback_site(const TaskCall& call, const std::string& name) {
  auto vm = name_arg(name);
  if (!vm) return std::unexpected(vm.error());
  auto answered = run_unbounded(call, {"vm", "rollback", *vm, "--yes"});
  if (!answered) return std::unexpected(answered.error());
  // The rows of a rollback stand under their own key; with "updated" here the list of apps would
  // be looked for in the wrong place.
  return shape_update_outcome(*answered, "rolled_back");
}

// Stores the choices first, as update_site does, so that the plan is applied with them. A refusal
// is a plain error here, without rows for each app.
TaskOutcome apply_site_plan(const TaskCall& call, const std::string& name, const nlohmann::json& choices) {
  auto vm = name_arg(name);
  if (!vm) return std::unexpected(vm.error());
  auto texts = choice_texts(choices);
  if (!texts) return std::unexpected(texts.error());
  if (auto stored = store_choices(call, *vm, *texts); !stored) return std::unexpected(stored.error());
  auto answered = run_unbounded(call, {"vm", "apply", *vm, "--yes"});
  if (!answered) return std::unexpected(answered.error());
  if (!answered->ok) return std::unexpected(cli_error_text(*answered));
  return nlohmann::json{{"applied", member(answered->data, "applied")}, {"plan", member(answered->data, "plan")}};
}

// Adds the next step to the summary unless it holds a command to type. "No answer" with "Restart
// the site" gives "No answer: Restart the site"; with "Run tavrel vm up" it stays "No answer".
std::string site_check_text(std::string_view summary, const nlohmann::json& next) {
  if (!next.is_string()) return std::string(summary);
  std::string lowered = next.get<std::string>();
  for (char& c : lowered) {
    // Lowers ASCII letters by hand, so other UTF-8 bytes and the locale play no part. Only the
    // copy used for the search is lowered; the text shown keeps its case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The space after each word is part of the match, so the bare word at the end of a sentence does
  // not suppress the step.
  for (const std::string_view word : {"tavrel ", "ssh ", "powershell ", "sudo "}) {
    if (lowered.find(word) != std::string::npos) return std::string(summary);
  }
  return std::string(summary) + ": " + next.get<std::string>();
}

// Two levels of failure: the outer error means the check command gave no answer, the outcome
// inside tells what the check said of the site. Callers have to look at both.
std::expected<SiteCheck, std::string> run_site_check(const TaskCall& call) {
  for (int look = 0;; ++look) {
    auto answered = run_cli(call.cli, {"doctor", "--no-workspace"}, std::nullopt, seconds(120), {});
    if (!answered) return std::unexpected(describe_cli_error(answered.error()));
    // Checks it cannot read are a check that did not run.
    const auto checks = read_list(member(answered->data, "checks"), Members::objects());
    // Stands as the outcome if the checks cannot be read or none of them is about the site.
    SiteCheck check{std::unexpected(std::string("the site check did not run after the repair")), {}};
    if (checks) {
      for (const nlohmann::json& entry : *checks) {
        // The first site entry alone decides the outcome, hence the break below. Any state but
        // "ok" counts as unresolved.
        if (member(entry, "id") != "site") continue;
        const nlohmann::json& summary = member(entry, "summary");
        const std::string said = summary.is_string() ? summary.get<std::string>() : std::string();
        if (member(entry, "state") == "ok") {
          check.outcome = nlohmann::json{{"resolved", true}, {"message", said}};
        } else {
          check.outcome = std::unexpected(site_check_text(said, member(entry, "next")));
        }
        break;
      }
      // A second pass, because applications are gathered from every failed site entry and not just
      // the first. An entry in another state can make the outcome an error and still ask for no
      // reinstall.
      for (const nlohmann::json& entry : *checks) {
        if (member(entry, "id") != "site" || member(entry, "state") != "fail") continue;
        // Each id stands alone: the applications it names are reinstalled, another value names none.
        if (const auto ids = read_list(member(member(entry, "args"), "reinstall"), Members::values())) {
          for (const nlohmann::json& id : *ids) {
            if (id.is_string()) check.reinstall.push_back(id.get<std::string>());
          }
        }
      }
    }
    // Waiting helps just when the site is silent, which is told by these words in the error text.
    // Any other result, good or bad, is returned from the look that found it.
    const bool silent = !check.outcome && check.outcome.error().find("nothing answers") != std::string::npos;
    if (!silent || look == kSiteLooks - 1) return check;
    pause_between_looks(call);
  }
}

// Returns the component's data on success, in which run_vm_create looks for sign_out and reboot.
TaskOutcome ensure_host_network(const TaskCall& call) {
  auto answered = run_components_update(call, std::vector<std::string>{"hostonly-network"}, false, std::nullopt);
  if (!answered) return std::unexpected(answered.error());
  if (answered->ok) return answered->data;
  return std::unexpected(components_failure_text(*answered));
}

// Works in a fixed order: the network, then the start, then a check, and a reinstall only if that
// check names applications. The check needs the site started to say anything useful.
TaskOutcome repair_site(const TaskCall& call, const std::string& name) {
  auto vm = name_arg(name);
  if (!vm) return std::unexpected(vm.error());
  if (auto network = ensure_host_network(call); !network) return network;
  if (auto started = start_or_stop_site(call, *vm, true); !started) return started;
  auto first = run_site_check(call);
  if (!first) return std::unexpected(first.error());
  // With nothing to reinstall, the first check is the answer whether it is good or bad.
  if (first->reinstall.empty()) return first->outcome;
  std::vector<std::string> line = {"vm", "update", *vm};
  if (auto added = app_choice_args(first->reinstall, line); !added) return std::unexpected(added.error());
  line.emplace_back("--reinstall");
  line.emplace_back("--yes");
  auto answered = run_unbounded(call, line);
  if (!answered) return std::unexpected(answered.error());
  if (auto shaped = shape_update_outcome(*answered, "updated"); !shaped) return shaped;
  // The answer comes from a fresh check of the site, not from the rows of the reinstall.
  auto second = run_site_check(call);
  if (!second) return std::unexpected(second.error());
  return second->outcome;
}

TaskOutcome recreate_site(const TaskCall& call, const std::string& name) {
  auto vm = name_arg(name);
  if (!vm) return std::unexpected(vm.error());
  auto answered = run_unbounded(call, {"vm", "recreate", *vm, "--yes"});
  if (!answered) return std::unexpected(answered.error());
  if (!answered->ok) return std::unexpected(cli_error_text(*answered));
  auto check = run_site_check(call);
  if (!check) return std::unexpected(check.error());
  // The recreation has succeeded by now, so a site that fails its check is told inside the site
  // block and the task still returns a value. Only a check that gave no answer, just above, fails
  // the task.
  const nlohmann::json site = check->outcome ? nlohmann::json{{"ok", true}, {"message", member(*check->outcome, "message")}}
                                             : nlohmann::json{{"ok", false}, {"message", check->outcome.error()}};
  return nlohmann::json{{"name", *vm}, {"recreated", true}, {"site", site}};
}

// Each database named adds a --db pair; with an empty list the line has none and the choice is
// left to the program.
TaskOutcome undo_restore(const TaskCall& call, const std::string& name, const std::vector<std::string>& databases) {
  auto vm = name_arg(name);
  if (!vm) return std::unexpected(vm.error());
  std::vector<std::string> line = {"vm", "restore", *vm, "--undo"};
  for (const std::string& database : databases) {
    auto checked = name_arg(database);
    if (!checked) return std::unexpected(checked.error());
    line.emplace_back("--db");
    line.push_back(*checked);
  }
  line.emplace_back("--yes");
  auto answered = run_unbounded(call, line);
  if (!answered) return std::unexpected(answered.error());
  if (answered->ok) return answered->data;
  if (member(answered->data, "ok") == false) {
    // The page says why the undo stopped half-way in the program's words.
    nlohmann::json kept = answered->data;
    if (!member(kept, "error").is_string()) kept["error"] = cli_error_text(*answered);
    return kept;
  }
  return std::unexpected(cli_error_text(*answered));
}

// Refuses the characters that would split or extend a connection written as name=value parts with
// bars between them: a database called "a|user=b" would otherwise add a part of its own.
std::expected<void, std::string> check_dbeaver_fields(std::string_view database, std::string_view user) {
  for (const std::string_view field : {database, user}) {
    for (const char c : field) {
      // Where char is signed, a UTF-8 byte such as 0xC3 is negative and would pass for a control
      // character below 0x20. The cast keeps accented names valid.
      const auto byte = static_cast<unsigned char>(c);
      if (c == '|' || c == '=' || byte < 0x20 || byte == 0x7F) {
        return std::unexpected(tavrel::quoted(field) + " is not a valid database name");
      }
    }
  }
  return {};
}

// Repair and access need just the VM's name and return early. The copy also needs a database and a
// kind of string, and any other task kind falls through to opening a tool.
TaskOutcome site_db_task(TaskKind kind, const nlohmann::json& args, const TaskCall& call) {
  auto name = required_text_arg(args, "name");
  if (!name) return std::unexpected(name.error());
  if (kind == TaskKind::kSiteDbRepair) {
    auto vm = name_arg(*name);
    if (!vm) return std::unexpected(vm.error());
    auto data = run_cli_json(call.cli, {"vm", "db", "repair", *vm});
    if (!data) return std::unexpected(data.error());
    return nlohmann::json{{"repaired", member(*data, "repaired")}};
  }
  if (kind == TaskKind::kSiteDbAccess) {
    // A missing or non-boolean "open" reads as false, so it closes the access.
    const bool open = is_true(member(args, "open"));
    auto vm = name_arg(*name);
    if (!vm) return std::unexpected(vm.error());
    auto data = run_cli_json(call.cli, {"vm", "db", open ? "connect" : "close", *vm});
    if (!data) return std::unexpected(data.error());
    return nlohmann::json{{"access", member(*data, "access")}, {"open", open}};
  }
  auto database = required_text_arg(args, "database");
  if (!database) return std::unexpected(database.error());
  if (kind == TaskKind::kSiteDbCopy) {
    auto secret_kind = required_text_arg(args, "string");
    if (!secret_kind) return std::unexpected(secret_kind.error());
    auto secret = fetch_db_secret(call, *name, *database, *secret_kind);
    if (!secret) return std::unexpected(secret.error());
    if (auto copied = copy_secret(call, secret->first, kCopyClears); !copied) return std::unexpected(copied.error());
    return nlohmann::json{{"copied", *secret_kind}, {"clears_in", kCopyClears.count()}};
  }
  auto how = required_text_arg(args, "how");
  if (!how) return std::unexpected(how.error());
  // Both callbacks are tested before a secret is fetched, since without them it could not be put
  // to use.
  if (!call.host->find_db_tools || !call.host->start_program) return std::unexpected(std::string(kNotAvailableYet));
  std::optional<FoundDbTool> tool;
  for (FoundDbTool& found : call.host->find_db_tools()) {
    if (found.id == *how) {
      // Moved out because the list is a temporary that ends with the loop.
      tool = std::move(found);
      break;
    }
  }
  if (!tool) return std::unexpected(*how + " is not installed on this computer");
  // A tool given the server, database and user on its command line takes the password alone.
  const auto bare = db_tool_args(*how, "db", "user");
  // No argument list, or an error from the trial, selects the full connection string; the call
  // with the real values below reports an error of its own.
  const std::string secret_kind = bare && *bare ? "password" : "dotnet";
  auto secret = fetch_db_secret(call, *name, *database, secret_kind);
  if (!secret) return std::unexpected(secret.error());
  if (*how == "dbeaver") {
    if (auto fields = check_dbeaver_fields(*database, secret->second); !fields) return std::unexpected(fields.error());
  }
  const auto tool_args = db_tool_args(*how, *database, secret->second);
  if (!tool_args) return std::unexpected(tool_args.error());
  // The copy comes before the start so that the text is there when the tool opens, and a failed
  // copy leaves the program unstarted.
  if (auto copied = copy_secret(call, secret->first, kToolCopyClears); !copied) return std::unexpected(copied.error());
  // A tool without an argument list is started with an empty one.
  if (auto started = call.host->start_program(tool->program, tool_args->value_or(std::vector<std::string>{})); !started) {
    return std::unexpected(started.error());
  }
  return nlohmann::json{{"opened", *how}, {"copied", secret_kind}, {"clears_in", kToolCopyClears.count()}};
}

TaskOutcome copy_site_user_password(const TaskCall& call, const std::string& name, const std::string& login) {
  auto vm = name_arg(name);
  if (!vm) return std::unexpected(vm.error());
  // The login is only compared with the listed ones: it reaches no command line.
  auto data = run_cli_json(call.cli, {"vm", "users", *vm});
  if (!data) return std::unexpected(data.error());
  const auto users = read_list(member(*data, "users"), Members::named("login"));
  if (!users) return std::unexpected(users.error());
  for (const nlohmann::json& user : *users) {
    if (member(user, "login") != login) continue;
    const nlohmann::json& password = member(user, "password");
    // A listed login without a text password ends the search, and gets the same answer as a login
    // that is not listed.
    if (!password.is_string()) break;
    if (auto copied = copy_secret(call, password.get<std::string>(), kCopyClears); !copied) {
      return std::unexpected(copied.error());
    }
    return nlohmann::json{{"copied", true}};
  }
  return std::unexpected("no password kept for " + login);
}

}  // namespace tavrel::desktop
