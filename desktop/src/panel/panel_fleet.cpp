// The fleet pages' commands: environments, places and versions read; changes planned,
// requested, shown, decided and followed; the schedule (calendar, windows, freezes, moves); and
// a machine's enrolment and adoption. Each checks every value before its one command line.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/panel/panel_ops.hpp"
#include "desktop/src/panel/panel_values.hpp"

namespace tavrel::desktop {
namespace {

// Reads a missing or non-string member as the empty text, so a caller that must have a value has
// to check it; check_value_arg refuses the empty text.
std::string text_of(const nlohmann::json& object, const char* key) {
  const auto& v = member_of(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

std::optional<std::string> maybe_text_of(const nlohmann::json& object, const char* key) {
  const auto& v = member_of(object, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// What a kind of change acts on. It picks the branch of build_change_args, and with it the order
// of the command line's words and what may be named.
enum class Group { kOneServer, kServers, kOneApplication };

struct Kind {
  // The word the command line takes and the messages name.
  std::string_view word;
  Group group;
};

// Looked up by exact word, so Deploy is not found. The page's own word update has no entry:
// ask_fleet_change turns it into deploy first.
constexpr Kind kKinds[] = {
    {"deploy", Group::kOneApplication}, {"back", Group::kOneApplication}, {"add", Group::kServers},
    {"remove", Group::kServers},        {"pause", Group::kServers},       {"resume", Group::kServers},
    {"retire", Group::kOneServer},      {"unretire", Group::kOneServer},  {"forget", Group::kOneServer},
    {"role", Group::kOneServer},
};

struct Pick {
  std::string name;
  // Read for an add; the other kinds drop it, and a deploy takes its version from the ask itself.
  std::optional<std::string> version;
};

// Returns either no words or the pair --role and its value. An add may have a role in place of
// applications, a role change must have one, and the other kinds refuse one.
std::expected<std::vector<std::string>, std::string> change_role_args(const Kind& kind,
                                                                      const std::optional<std::string>& role,
                                                                      bool has_applications) {
  const std::string k(kind.word);
  if (kind.word == "add") {
    if (role && has_applications) return std::unexpected("a change of kind " + k + " names applications or a role, not both");
  } else if (kind.word == "role") {
    if (!role) return std::unexpected(std::string("a role change names the role"));
  } else if (role) {
    return std::unexpected("a change of kind " + k + " names no role");
  }
  if (!role) return std::vector<std::string>{};
  const auto checked = TAVREL_TRY(check_name_arg(*role));
  return std::vector<std::string>{"--role", checked};
}

// Builds the words after the subcommand, shared by a plan and a request: environment, kind, then
// what the group takes. An error leaves before a process is started. An update of A to 1.2 on s1
// gives prod deploy A 1.2 --server s1.
std::expected<std::vector<std::string>, std::string> build_change_args(const nlohmann::json& ask, const Kind& kind,
                                                                       const std::vector<Pick>& picks) {
  const std::string k(kind.word);
  std::vector<std::string> servers;
  // The get throws on an entry that is not a string, so the list has to hold texts by the time it
  // arrives here.
  for (const auto& s : member_of(ask, "servers")) servers.push_back(s.get<std::string>());
  const auto role = maybe_text_of(ask, "role");
  const auto env = TAVREL_TRY(check_name_arg(text_of(ask, "env")));
  std::vector<std::string> args = {env, std::string(kind.word)};
  switch (kind.group) {
    case Group::kOneServer: {
      // An application that does not belong is reported ahead of a wrong number of servers: two
      // servers and one application give names no application.
      if (servers.size() != 1 || !picks.empty()) {
        return std::unexpected("a change of kind " + k + (picks.empty() ? " names one server" : " names no application"));
      }
      const auto server = TAVREL_TRY(check_name_arg(servers.front()));
      args.push_back(server);
      const auto role_args = TAVREL_TRY(change_role_args(kind, role, false));
      args.insert(args.end(), role_args.begin(), role_args.end());
      break;
    }
    case Group::kServers: {
      if (servers.empty()) return std::unexpected("a change of kind " + k + " names its servers");
      const auto role_args = TAVREL_TRY(change_role_args(kind, role, !picks.empty()));
      // A pause or resume may leave out the applications, a remove may not, and an add may if it
      // brings a role. change_role_args has already refused a role on a remove, so that kind
      // cannot pass this way.
      if ((kind.word == "add" || kind.word == "remove") && picks.empty() && role_args.empty()) {
        return std::unexpected("a change of kind " + k + " names its applications");
      }
      for (const auto& s : servers) {
        const auto server = TAVREL_TRY(check_name_arg(s));
        args.push_back(server);
      }
      args.insert(args.end(), role_args.begin(), role_args.end());
      for (const Pick& pick : picks) {
        const auto name = TAVREL_TRY(check_name_arg(pick.name));
        std::string app = name;
        // Name and version are checked apart and joined after: A with version 3 becomes --app A@3
        // for an add and --app A for a pause.
        if (kind.word == "add" && pick.version) {
          const auto version = TAVREL_TRY(check_name_arg(*pick.version));
          app += "@" + version;
        }
        args.insert(args.end(), {"--app", app});
      }
      break;
    }
    case Group::kOneApplication: {
      // Called for its refusal: deploy and back take no role, so what it returns on success is
      // empty.
      const auto role_args = TAVREL_TRY(change_role_args(kind, role, !picks.empty()));
      // Counts the single application and the list together, as ask_fleet_change has merged them.
      if (picks.size() != 1) return std::unexpected("a " + k + " names one application");
      const auto app = TAVREL_TRY(check_name_arg(picks.front().name));
      args.push_back(app);
      if (kind.word == "deploy") {
        const auto version = maybe_text_of(ask, "version");
        if (!version) return std::unexpected(std::string("a deploy names its version"));
        const auto checked = TAVREL_TRY(check_name_arg(*version));
        args.push_back(checked);
      }
      for (const auto& s : servers) {
        const auto server = TAVREL_TRY(check_name_arg(s));
        args.insert(args.end(), {"--server", server});
      }
      break;
    }
  }
  return args;
}

// Turns the page's ask into one command line for a plan or a request. The checks run in a fixed
// order, kind, start, then the change itself, and the first failure is what the page sees.
PanelResult ask_fleet_change(const std::shared_ptr<Panel>& panel, const nlohmann::json& ask, bool request) {
  std::vector<Pick> picks;
  // An ask may give one application, a list, or both. Both end up in the same list, so a deploy
  // with application A and a list holding B counts two and is refused.
  if (auto one = maybe_text_of(ask, "application")) picks.push_back({*one, std::nullopt});
  for (const auto& entry : member_of(ask, "applications")) {
    picks.push_back({text_of(entry, "name"), maybe_text_of(entry, "version")});
  }
  std::string word = text_of(ask, "kind");
  if (word == "update") word = "deploy";
  const auto kind = std::find_if(std::begin(kKinds), std::end(kKinds), [&](const Kind& k) { return k.word == word; });
  if (kind == std::end(kKinds)) return std::unexpected(tavrel::quoted(text_of(ask, "kind")) + " is not a kind of change");
  std::vector<std::string> when;
  if (request) {
    // A plan has no start, so its when is not even read: soon passes in a plan and is refused in a
    // request.
    const auto start = TAVREL_TRY(read_change_when(member_of(ask, "when")));
    when = when_arguments(start);
  }
  const auto change = TAVREL_TRY(build_change_args(ask, *kind, picks));
  std::vector<std::string> words = request ? std::vector<std::string>{"fleet", "change", "request"}
                                           : std::vector<std::string>{"fleet", "plan"};
  words.insert(words.end(), change.begin(), change.end());
  words.insert(words.end(), when.begin(), when.end());
  // A refusal whose code is in the list becomes an answer with ok false; other refusals come back
  // as errors.
  return map_cli_refusal(panel->cli, words, fleet_refusal_codes());
}

// Hands each step of a followed change to the page and keeps the newest change it prints.
struct FollowObserver {
  // Not owned: watch_fleet_change holds the shared pointer for as long as the run lasts.
  Panel* panel;
  std::string env;
  std::string id;
  // Shared pointers, so that a copy of the observer writes to the same slot that
  // watch_fleet_change reads after the run.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<nlohmann::json>> kept = std::make_shared<std::optional<nlohmann::json>>();

  void operator()(const nlohmann::json& line) const {
    const auto& progress = member_of(line, "progress");
    // Both texts are needed to count as a step; a progress line without a status falls through
    // and, having no change, is dropped.
    if (progress.is_object() && member_of(progress, "step").is_string() && member_of(progress, "status").is_string()) {
      nlohmann::json entry = nlohmann::json::object();
      // Copies a fixed set of keys, so the page gets the same shape for every step, with null for
      // what the line leaves out.
      for (const char* key : {"at", "step", "server", "status", "code", "params", "text"}) entry[key] = member_of(progress, key);
      if (panel->hooks.emit) panel->hooks.emit("fleet-progress", {{"env", env}, {"id", id}, {"entry", entry}});
      return;
    }
    if (const auto& change = member_of(line, "change"); change.is_object()) {
      // A later change replaces an earlier one; the lock pairs with the read in
      // watch_fleet_change.
      std::lock_guard lock(*mutex);
      *kept = change;
    }
  }
};

}  // namespace

// Passes the program's data through as it is. run_cli_json reports a refusal as an error, where
// map_cli_refusal can make an answer of it.
PanelResult list_fleet_envs(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  return run_cli_json(panel->cli, {"fleet", "envs"});
}

PanelResult read_fleet_env(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto env = TAVREL_TRY(check_name_arg(args.text("env")));
  return run_cli_json(panel->cli, {"fleet", "env", env});
}

PanelResult list_fleet_places(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  return run_cli_json(panel->cli, {"fleet", "place", "list"});
}

PanelResult read_fleet_place(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto id = TAVREL_TRY(check_name_arg(args.text("id")));
  return run_cli_json(panel->cli, {"fleet", "place", "show", id});
}

// Sets a place from the page's form: the five texts must be there and not empty, while days off
// and office hours may be missing.
PanelResult set_fleet_place(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto id = TAVREL_TRY(check_name_arg(args.text("id")));
  const nlohmann::json fields = args.value("fields");
  const auto& label = member_of(fields, "label");
  std::vector<std::string> words = {"fleet", "place", "set", id};
  // Pairs the object to read from with the key and its option. The pointers refer to label and
  // fields, which outlive the loop.
  const std::pair<const nlohmann::json*, std::pair<const char*, const char*>> texts[] = {
      {&label, {"es", "--label-es"}}, {&label, {"en", "--label-en"}}, {&label, {"fr", "--label-fr"}},
      {&fields, {"country", "--country"}}, {&fields, {"time_zone", "--time-zone"}}};
  for (const auto& [object, names] : texts) {
    const auto value = TAVREL_TRY(check_value_arg(text_of(*object, names.first)));
    words.insert(words.end(), {names.second, value});
  }
  // Repeats the option for each day, as sat and sun give --weekend sat --weekend sun; an empty
  // list adds nothing.
  for (const auto& day : member_of(fields, "weekend")) {
    const auto checked = TAVREL_TRY(check_name_arg(day.get<std::string>()));
    words.insert(words.end(), {"--weekend", checked});
  }
  // Hours go as a pair or not at all, since a missing end reads as the empty text and is refused.
  if (const auto& hours = member_of(fields, "office_hours"); hours.is_object()) {
    const auto from = TAVREL_TRY(check_value_arg(text_of(hours, "from")));
    const auto to = TAVREL_TRY(check_value_arg(text_of(hours, "to")));
    words.insert(words.end(), {"--from", from, "--to", to});
  }
  return run_cli_json(panel->cli, words);
}

PanelResult list_fleet_versions(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto env = TAVREL_TRY(check_name_arg(args.text("env")));
  const auto application = TAVREL_TRY(check_name_arg(args.text("application")));
  return run_cli_json(panel->cli, {"fleet", "versions", env, application});
}

PanelResult run_fleet_plan(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  return ask_fleet_change(panel, args.value("ask"), false);
}

PanelResult run_fleet_change_request(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  return ask_fleet_change(panel, args.value("ask"), true);
}

PanelResult show_fleet_change(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto env = TAVREL_TRY(check_name_arg(args.text("env")));
  const auto id = TAVREL_TRY(check_name_arg(args.text("id")));
  return run_cli_json(panel->cli, {"fleet", "change", "show", env, id});
}

PanelResult decide_fleet_change(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const std::string decision = args.text("decision");
  // The decision becomes a word of the command line, so it must be one of these three exactly. It
  // is looked at before the environment: approved with a bad environment reports the decision.
  if (decision != "approve" && decision != "reject" && decision != "cancel") {
    return std::unexpected(tavrel::quoted(decision) + " is not a decision");
  }
  const auto env = TAVREL_TRY(check_name_arg(args.text("env")));
  const auto id = TAVREL_TRY(check_name_arg(args.text("id")));
  std::vector<std::string> words = {"fleet", "change", decision, env, id};
  if (decision == "reject") {
    // A rejection always carries its reason: none given is the empty text, which fails.
    const auto reason = TAVREL_TRY(check_value_arg(args.maybe_text("reason").value_or("")));
    words.insert(words.end(), {"--reason", reason});
  }
  return map_cli_refusal(panel->cli, words, fleet_refusal_codes());
}

// Blocks until the followed change's run ends. The answer is picked in order: a failing result,
// the newest change kept, the run's own error, then the result's data.
PanelResult watch_fleet_change(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  // The newest follow is the one the page can stop; the one before it ends now, even when this
  // call's own checks refuse it.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::shared_ptr<std::atomic<bool>> earlier;
    {
      // Swapping under the lock gives two simultaneous follows a different predecessor to stop.
      std::lock_guard lock(panel->follow_mutex);
      earlier = std::exchange(panel->follow_slot, flag);
    }
    if (earlier) earlier->store(true);
  }
  const auto env = TAVREL_TRY(check_name_arg(args.text("env")));
  const auto id = TAVREL_TRY(check_name_arg(args.text("id")));
  // The follow's copy has a stop flag of its own and shares the panel's counter of runs: the
  // panel process's end stops it with every other run.
  Cli cli = panel->cli;
  cli.cancel = flag;
  const FollowObserver observer{panel.get(), env, id};
  const auto run =
      run_cli(cli, {"fleet", "change", "show", env, id, "--follow"}, std::nullopt, RunLimit::task(), observer);
  // Comes before the kept change, so a stream that reports its own failure is not shown as a
  // success.
  if (run && !run->ok) return std::unexpected(cli_error_text(*run));
  {
    // A stopped run, or one that ended without a result record, still answers with the last change
    // it printed.
    std::lock_guard lock(*observer.mutex);
    if (*observer.kept) return **observer.kept;
  }
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  return run->data;
}

PanelResult read_fleet_calendar(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto env = TAVREL_TRY(check_name_arg(args.text("env")));
  std::vector<std::string> words = {"fleet", "calendar", env};
  for (const auto& [key, option] : {std::pair{"from", "--from"}, std::pair{"to", "--to"}}) {
    if (auto bound = args.maybe_text(key)) {
      const auto time = TAVREL_TRY(check_rfc3339_time(*bound));
      words.insert(words.end(), {option, time});
    }
  }
  return run_cli_json(panel->cli, words);
}

// Reads the windows before the environment, so a bad window is the error reported when both are
// wrong. Their texts go out in the page's order.
std::expected<nlohmann::json, std::string> set_fleet_windows(const Cli& cli, const std::string& env,
                                                             const std::optional<std::string>& time_zone,
                                                             const nlohmann::json& windows) {
  std::vector<std::string> texts;
  for (const auto& window : windows) {
    const auto text = TAVREL_TRY(window_text(window));
    texts.push_back(text);
  }
  const auto name = TAVREL_TRY(check_name_arg(env));
  std::vector<std::string> words = {"fleet", "windows", "set", name};
  if (time_zone) {
    const auto checked = TAVREL_TRY(check_time_zone(*time_zone));
    words.insert(words.end(), {"--time-zone", checked});
  }
  for (const auto& text : texts) words.insert(words.end(), {"--window", text});
  // Makes an empty list an explicit wish; without the option the command would say nothing about
  // windows.
  if (texts.empty()) words.push_back("--none");
  return map_cli_refusal(cli, words, schedule_refusal_codes());
}

PanelResult run_fleet_windows_set(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  return set_fleet_windows(panel->cli, args.text("env"), args.maybe_text("timeZone"), args.value("windows"));
}

// An id means that freeze is to be removed, and whatever else was sent is ignored, even a
// malformed end. Without one a freeze is added, with an end and a reason required and a start
// optional.
PanelResult set_fleet_freeze(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  std::vector<std::string> words;
  if (auto id = args.maybe_text("id")) {
    const auto env = TAVREL_TRY(check_name_arg(args.text("env")));
    const auto checked = TAVREL_TRY(check_name_arg(*id));
    words = {"fleet", "freeze", "remove", env, checked};
  } else {
    const auto to = args.maybe_text("to");
    if (!to) return std::unexpected(std::string("a freeze needs its end"));
    const auto env = TAVREL_TRY(check_name_arg(args.text("env")));
    words = {"fleet", "freeze", "add", env};
    if (auto from = args.maybe_text("from")) {
      const auto checked = TAVREL_TRY(check_rfc3339_time(*from));
      words.insert(words.end(), {"--from", checked});
    }
    const auto end = TAVREL_TRY(check_rfc3339_time(*to));
    const auto reason = TAVREL_TRY(check_value_arg(args.maybe_text("reason").value_or("")));
    words.insert(words.end(), {"--to", end, "--reason", reason});
  }
  return map_cli_refusal(panel->cli, words, schedule_refusal_codes());
}

// Reads the start first, then environment and change, so a wrong start is reported ahead of a
// wrong environment.
std::expected<nlohmann::json, std::string> move_fleet_change(const Cli& cli, const std::string& env, const std::string& id,
                                                             const nlohmann::json& when) {
  const auto start = TAVREL_TRY(read_change_when(when));
  const auto name = TAVREL_TRY(check_name_arg(env));
  const auto change = TAVREL_TRY(check_name_arg(id));
  std::vector<std::string> words = {"fleet", "change", "move", name, change};
  // A move always names its choice: the program asks for one.
  auto choice = when_arguments(start);
  // when_arguments gives nothing for a start of now, which is enough for a request; here the gap
  // is filled with --now.
  if (choice.empty()) choice = {"--now"};
  words.insert(words.end(), choice.begin(), choice.end());
  return map_cli_refusal(cli, words, schedule_refusal_codes());
}

PanelResult run_fleet_change_move(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  return move_fleet_change(panel->cli, args.text("env"), args.text("id"), args.value("when"));
}

PanelResult get_enrolment_line(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto env = TAVREL_TRY(check_name_arg(args.text("env")));
  return map_cli_refusal(panel->cli, {"fleet", "enroll-command", "--env", env}, enrollment_refusal_codes());
}

PanelResult list_fleet_roles(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto env = TAVREL_TRY(check_name_arg(args.text("env")));
  return map_cli_refusal(panel->cli, {"fleet", "roles", "--env", env}, enrollment_refusal_codes());
}

PanelResult adopt_fleet_host(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto host = TAVREL_TRY(check_name_arg(args.text("host")));
  const auto env = TAVREL_TRY(check_name_arg(args.text("env")));
  const auto site = TAVREL_TRY(check_name_arg(args.text("site")));
  const auto role = TAVREL_TRY(check_name_arg(args.text("role")));
  // Checked as a value and not as a name because a fingerprint may hold spaces and colons: SHA256:
  // ab:cd ef passes and stays one word of the command line.
  const auto fingerprint = TAVREL_TRY(check_value_arg(args.text("fingerprint")));
  // The page has shown the plan and asked already: the program adopts at once.
  return map_cli_refusal(panel->cli,
                         {"fleet", "adopt", host, "--env", env, "--site", site, "--role", role, "--fingerprint",
                          fingerprint, "--yes"},
                         enrollment_refusal_codes());
}

}  // namespace tavrel::desktop
