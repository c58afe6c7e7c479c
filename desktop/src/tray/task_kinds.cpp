// The dispatch of the kinds to their works, and the works of the connection, setup, update,
// components, sessions, support and database-browser kinds.
#include <fmt/format.h>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/cli_version.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/ops/wizard_lines.hpp"
#include "desktop/src/tray/task_work.hpp"

namespace tavrel::desktop {
namespace {

using std::chrono::seconds;

// Shared text for a host callback that is not set and for a kind the dispatch does not handle, so
// both end with the same words.
constexpr std::string_view kNotAvailableYet = "not available in this build yet";

// Null with static lifetime: member() hands out references to it, which a local null could not
// outlive.
const nlohmann::json kNull;

// Looks a key up without throwing: an absent key, or an `object` that is an array, a text or null,
// gives kNull. Lookups can therefore be nested, as in member(member(check, "fix"), "commands").
// The result refers into `object`, so that value must stay alive and unchanged while the reference
// is used.
const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

// Strict on type: an absent key, null, 1 or the text "true" all count as false.
bool flag(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json& value = member(args, key);
  return value.is_boolean() && value.get<bool>();
}

// Keeps an absent text visible as an explicit null, so the key stays in the answer.
nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json();
}

// Runs the CLI with each element of `args` as its own argument. Callers have three results to tell
// apart: no envelope at all, an envelope with ok false, and one with ok true.
CliResult run(const TaskCall& call, const std::vector<std::string>& args, RunLimit limit,
              const LineObserver& progress = {}) {
  return run_cli(call.cli, args, std::nullopt, limit, progress);
}

// The whole envelope of a run, or its failure text.
std::expected<ResultEnvelope, std::string> envelope_of(const CliResult& result) {
  // Just a run without an envelope is an error here. An envelope with ok false passes through, so
  // callers still have to test ok, and can read its code and data.
  if (!result) return std::unexpected(describe_cli_error(result.error()));
  return *result;
}

// Folds both kinds of failure into one text. The code and data of a refused run are lost on this
// path, so kinds that decide by them use envelope_of instead.
TaskOutcome data_or_error(const CliResult& result) {
  if (!result) return std::unexpected(describe_cli_error(result.error()));
  if (!result->ok) return std::unexpected(cli_error_text(*result));
  return result->data;
}

// Nullopt for a value that does not read as a list of texts, and an empty vector for an empty
// list. run_components_update depends on the difference: the first means every component, the
// second is refused.
std::optional<std::vector<std::string>> text_list(const nlohmann::json& value) {
  const auto listed = read_list(value, Members::texts());
  if (!listed) return std::nullopt;
  std::vector<std::string> out;
  for (const nlohmann::json& item : *listed) out.push_back(item.get<std::string>());
  return out;
}

// Turning the VPN on and turning it off read their answers the same way, since either can come
// back asking for a sign-in page.
TaskOutcome run_vpn(const TaskCall& call, const char* verb) {
  auto answered = envelope_of(run(call, {"vpn", verb}, seconds(300)));
  if (!answered) return std::unexpected(answered.error());
  return read_vpn_answer(*call.host, *answered);
}

// The opener is copied into the observer, so the observer does not depend on `call` staying alive.
LineObserver sign_in_opener(const TaskCall& call) {
  const AddressOpener opener = call.host->open_address;
  return [opener](const nlohmann::json& line) { open_sign_in_page(opener, line); };
}

}  // namespace

// Tests presence and type, not content: an empty text passes here and is left to the checks of the
// single kinds. A number or null reads as absent, giving for example "how is missing".
std::expected<std::string, std::string> required_text_arg(const nlohmann::json& args, std::string_view key) {
  const nlohmann::json& value = member(args, key);
  if (!value.is_string()) return std::unexpected(std::string(key) + " is missing");
  return value.get<std::string>();
}

// Unlike text_list, this makes an unreadable value and an empty list the same, so it suits the
// arguments where "none given" is a valid meaning.
std::vector<std::string> string_list_arg(const nlohmann::json& value) { return text_list(value).value_or(std::vector<std::string>{}); }

// Turns any text into one line of at most 500 characters: each control character becomes a space,
// then the ends are trimmed. "a\nb" gives "a b". The cap applies before the trim, so the result
// can be shorter than 500 even for a long text.
std::string one_line_text(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  std::size_t i = 0;
  // The cap counts characters, not bytes: 500 two-byte characters give 1000 bytes. Stopping
  // between characters keeps a multi-byte one from being cut in half.
  while (i < text.size() && chars < 500) {
    // Gathers the lead byte and the continuation bytes after it, those of the form 10xxxxxx. For
    // "é", written C3 A9, `end` moves from i + 1 to i + 2.
    std::size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    const std::string_view one = text.substr(i, end - i);
    // Plain char may be signed, and then a byte such as 0xC2 would compare as negative and pass
    // the `< 0x20` test.
    const auto byte = static_cast<unsigned char>(one[0]);
    // C1 controls are U+0080..U+009F, written C2 80..C2 9F.
    const bool c1 = one.size() == 2 && byte == 0xC2 && static_cast<unsigned char>(one[1]) <= 0x9F;
    // C2 85 is a C1 control and becomes a space, while C2 A0 lies above the range and is copied.
    if (byte < 0x20 || byte == 0x7F || c1) {
      out.push_back(' ');
    } else {
      out.append(one);
    }
    ++chars;
    i = end;
  }
  return std::string(trim_unicode_space(out));
}

// Reads the answer of a VPN run. Code 13 with a text `url` is tested before ok and becomes a
// successful outcome with needs_browser, because the person has to go on in the browser. Code 13
// without such a url is treated like any other answer.
TaskOutcome read_vpn_answer(const TaskHost& host, const ResultEnvelope& envelope) {
  if (envelope.code == 13 && member(envelope.data, "url").is_string()) {
    // The address is checked before anything is opened, and the checked form is used from here on.
    // An address that is refused fails the whole task.
    auto url = check_https_address(member(envelope.data, "url").get_ref<const std::string&>());
    if (!url) return std::unexpected(url.error());
    // A page that does not open is logged and is no failure: the answer still carries the url,
    // with `opened` false.
    bool opened = false;
    if (!host.open_address) {
      log_line("the sign-in page did not open: " + std::string(kNotAvailableYet));
    } else if (auto done = host.open_address(*url); !done) {
      log_line("the sign-in page did not open: " + done.error());
    } else {
      opened = true;
    }
    return nlohmann::json{{"needs_browser", true}, {"url", *url}, {"opened", opened},
                          {"message", "Confirm the sign-in in the page that opened in your browser"}};
  }
  if (envelope.ok) return envelope.data;
  return std::unexpected(cli_error_text(envelope));
}

// Runs the login while its progress lines are handed to open_signin_page, which shares `pages`
// with this method. Three failures are then looked at in order: no envelope, a page that did not
// open, and a refused login.
TaskOutcome run_sign_in(const TaskCall& call) {
  // The slot takes the reason a sign-in page did not open; the sign-in then fails with it.
  SigninPageContext pages;
  const AddressOpener opener = call.host->open_address;
  // A host without an opener reports success here, so the login is not failed for that reason.
  pages.open = [opener](std::string_view url) -> std::expected<void, std::string> {
    if (!opener) return {};
    return opener(std::string(url));
  };
  // The observer borrows `pages` by reference, so `pages` has to be declared before the run and
  // outlive it.
  auto answered = envelope_of(run(call, {"login"}, seconds(900), [&pages](const nlohmann::json& line) {
    open_signin_page(pages, line);
  }));
  if (!answered) return std::unexpected(answered.error());
  // The page's reason wins over the CLI's own error text, and even over an envelope with ok true.
  // The lock lasts to the end of this if statement.
  if (std::lock_guard lock(pages.mutex); pages.outcome) return std::unexpected(*pages.outcome);
  if (!answered->ok) return std::unexpected(cli_error_text(*answered));
  // Of the login's data just the username is passed on, as null when the answer has none.
  const nlohmann::json& username = member(answered->data, "username");
  return nlohmann::json{{"username", username}};
}

// Tries the waiting renewal first and falls back to the plain one when that ends with code 2. The
// waiting run opens its page through progress lines; the plain run has no observer, and a page it
// needs arrives as code 13 in its answer.
TaskOutcome run_renew(const TaskCall& call) {
  CliResult first = run(call, {"netbird", "renew", "--wait"}, seconds(310), sign_in_opener(call));
  // Code 2 arrives in two shapes: inside an envelope, or as the exit code of a process that left
  // no result line. Other failures are not run again.
  const bool again = first ? first->code == 2
                           : first.error().kind == CliRunError::Kind::kExited && first.error().exit_code == 2;
  // The second result replaces the first, so the reason of the waiting run is dropped.
  if (again) first = run(call, {"netbird", "renew"}, seconds(300));
  auto answered = envelope_of(first);
  if (!answered) return std::unexpected(answered.error());
  // An ok envelope can still say that nothing was renewed. An absent `renewed` is null, which does
  // not equal false, so such an answer goes on as a success.
  if (answered->ok && member(answered->data, "renewed") == false) {
    return std::unexpected(std::string("NetBird did not renew the VPN login. Please try again."));
  }
  return read_vpn_answer(*call.host, *answered);
}

// Turns the answer of `doctor --fix` into step rows, mended things first. With `dns` under fixed
// and a `clock` check still listed, the rows are dns/fixed and then clock/needs_you. If one of the
// two lists is unreadable, the other adds nothing either.
std::vector<nlohmann::json> repair_rows(const nlohmann::json& data) {
  std::vector<nlohmann::json> rows;
  // An answer whose lists it cannot read adds no row, as one that did not come.
  const auto fixed = read_list_or_none(member(data, "fixed"), Members::objects());
  const auto checks = read_list_or_none(member(data, "checks"), Members::objects());
  if (!fixed || !checks) return rows;
  for (const nlohmann::json& item : *fixed) {
    rows.push_back({{"name", member(item, "name")}, {"state", "fixed"}, {"message", member(item, "message")}});
  }
  for (const nlohmann::json& check : *checks) {
    // Checks that the fix run was not meant to mend are passed over, so they add no row here.
    if (!fixed_by_doctor_fix(check)) continue;
    rows.push_back({{"name", member(check, "id")}, {"state", "needs_you"}, {"message", member(check, "summary")}});
  }
  return rows;
}

// Connects, lets doctor mend what it can, asks doctor again, and repairs the site if that check
// still fails. Each stage adds rows to one list, and a single needs_you row makes the whole answer
// not ok. A failed connect does not stop the later stages as long as it lists its steps.
TaskOutcome run_repair(const TaskCall& call) {
  auto connected = envelope_of(run(call, {"connect", "--no-workspace"}, seconds(1200)));
  if (!connected) return std::unexpected(connected.error());
  const nlohmann::json& steps = member(connected->data, "steps");
  // Without steps there is nothing to add rows to: the connect answer alone decides, and doctor is
  // not run.
  if (steps.is_null()) {
    if (!connected->ok) return std::unexpected(cli_error_text(*connected));
    return nlohmann::json{{"ok", true}, {"steps", steps}, {"error", text_or_null(connected->error)},
                          {"next", text_or_null(connected->next)}};
  }
  nlohmann::json rows = TAVREL_TRY(read_list(steps, Members::objects())).json();
  // Best effort: a run that fails or gives no object adds no rows. ok is not tested, since a run
  // that could not mend everything can still list what it did.
  if (auto fixed = run(call, {"doctor", "--fix", "--no-workspace"}, seconds(120)); fixed && fixed->data.is_object()) {
    for (nlohmann::json& row : repair_rows(fixed->data)) rows.push_back(std::move(row));
  }
  // Asked after the fix run, so that the site check reflects what was just mended.
  auto doctor = run(call, {"doctor", "--no-workspace"}, seconds(120));
  const auto checks = read_list(doctor ? member(doctor->data, "checks") : kNull, Members::objects());
  bool site_fails = false;
  if (checks) {
    for (const nlohmann::json& check : *checks) {
      // A failing site check starts the repair just when its fix names at least one command; a
      // failure without commands is left alone.
      const auto commands = read_list(member(member(check, "fix"), "commands"), Members::texts());
      if (member(check, "id") == "site" && member(check, "state") == "fail" && commands && !commands->empty()) {
        site_fails = true;
        break;
      }
    }
  }
  if (site_fails) {
    // A listing that fails adds no row and leaves the repair's outcome as it stands.
    if (auto listed = run_cli_json(call.cli, {"vm", "list"})) {
      // A listing it cannot read names no VM to repair.
      const auto vms = answer_list(*listed, "vms", "name");
      // Points into `vms`, so it is valid inside this block alone. The loop ends at the second
      // running VM, because two are enough to need a choice.
      const nlohmann::json* running = nullptr;
      bool several = false;
      if (vms) {
        for (const nlohmann::json& vm : *vms) {
          if (member(vm, "running") != true) continue;
          if (running) {
            several = true;
            break;
          }
          running = &vm;
        }
      }
      // The first running VM decides: without a name it gives nothing to repair, even beside
      // another running one; a second running VM leaves the choice to the person.
      const bool named = running && member(*running, "name").is_string();
      if (named && several) {
        rows.push_back({{"name", "site_choice"}, {"state", "needs_you"}});
      } else if (named) {
        // A failed site repair becomes a needs_you row and not an error, so the rows of the
        // earlier stages still reach the caller.
        auto repaired = repair_site(call, member(*running, "name").get<std::string>());
        if (repaired && repaired->is_object()) {
          rows.push_back({{"name", "site"}, {"state", "fixed"}, {"message", member(*repaired, "message")}});
        } else if (!repaired) {
          rows.push_back({{"name", "site"}, {"state", "needs_you"}, {"message", repaired.error()}});
        }
      }
    }
  }
  // The rows of the connect run are looked at too, so a needs_you among its own steps also turns
  // ok to false.
  bool ok = connected->ok;
  for (const nlohmann::json& row : rows) {
    if (member(row, "state") == "needs_you") ok = false;
  }
  return nlohmann::json{{"ok", ok}, {"steps", rows}, {"error", text_or_null(connected->error)},
                        {"next", text_or_null(connected->next)}};
}

TaskOutcome close_support_session(const TaskCall& call) {
  auto data = run_cli_data(call.cli, {"support", "close"}, seconds(600));
  if (!data) return std::unexpected(data.error());
  return nlohmann::json{{"state", member(*data, "state")}, {"id", member(*data, "id")},
                        {"session_closed", member(*data, "session_closed")}};
}

// Runs setup, and once more with the portal's address when the first run ends with code 2. A
// refused setup comes back as data with ok false, so its admin steps and commands are not lost.
TaskOutcome run_setup(const TaskCall& call) {
  auto answered = envelope_of(run(call, {"setup"}, seconds(1800)));
  if (!answered) return std::unexpected(answered.error());
  if (answered->code == 2 && call.portal) {
    // A portal address that is not accepted skips the second run and keeps the first answer. With
    // an https one the line becomes `setup --from <address>`.
    if (auto address = check_https_address(*call.portal)) {
      auto again = envelope_of(run(call, {"setup", "--from", *address}, seconds(1800)));
      if (!again) return std::unexpected(again.error());
      // The whole first answer is replaced, so its admin steps go too. This has to come before
      // `steps` is taken below, as that refers into this data.
      answered = std::move(again);
    }
  }
  // Null means the answer had no admin list; an empty list stays an empty array.
  nlohmann::json admin = nullptr;
  if (const nlohmann::json& steps = member(answered->data, "admin"); !steps.is_null()) {
    admin = nlohmann::json::array();
    for (const nlohmann::json& step : TAVREL_TRY(read_list(steps, Members::objects()))) {
      admin.push_back({{"id", member(step, "id")}, {"reason", member(step, "reason")}, {"done", member(step, "done")}});
    }
  }
  return nlohmann::json{{"ok", answered->ok}, {"error", text_or_null(answered->error)},
                        {"next", text_or_null(answered->next)}, {"admin", admin},
                        {"commands", member(answered->data, "commands")}};
}

// The result is held until the cached version has been dropped, so a failed or stopped update
// clears it as well.
TaskOutcome run_update(const TaskCall& call) {
  const CliResult answered = run(call, {"update"}, seconds(900));
  // The program may have been replaced, stopped half-way or not: its version is asked again.
  forget_cli_version(call.cli);
  return data_or_error(answered);
}

// Builds `components update` with either the ids or --all, then --rollback and --channel. Every id
// and the channel are checked before the run, so one bad value among several means nothing is
// updated.
std::expected<ResultEnvelope, std::string> run_components_update(const TaskCall& call,
                                                                 const std::optional<std::vector<std::string>>& ids,
                                                                 bool rollback, const std::optional<std::string>& channel) {
  std::vector<std::string> args = {"components", "update"};
  if (ids) {
    // Without this the line would name neither a component nor --all.
    if (ids->empty()) return std::unexpected(std::string("nothing to update"));
    for (const std::string& id : *ids) {
      auto checked = check_component_id(id);
      if (!checked) return std::unexpected(checked.error());
      args.push_back(*checked);
    }
  } else {
    args.emplace_back("--all");
  }
  if (rollback) args.emplace_back("--rollback");
  if (channel) {
    // The match is exact, so "Beta" is refused.
    if (*channel != "beta" && *channel != "stable") return std::unexpected("no " + *channel + " channel");
    args.emplace_back("--channel");
    args.push_back(*channel);
  }
  return envelope_of(run(call, args, RunLimit::task()));
}

namespace {

// "id: message" of a refused or failed component, the message without its trailing ":" and
// blanks; nothing for another entry or one without a text id and message.
std::optional<std::string> component_failure_line(const nlohmann::json& item) {
  const nlohmann::json& outcome = member(item, "outcome");
  const nlohmann::json& message = member(item, "message");
  const nlohmann::json& id = member(item, "id");
  if ((outcome != "refused" && outcome != "failed") || !message.is_string() || !id.is_string()) return std::nullopt;
  // Trailing marks are taken off one at a time: "in use: " loses the blank, then the colon, and
  // gives "a: in use" for id "a".
  std::string text = message.get<std::string>();
  while (!text.empty() && (text.back() == ':' || text.back() == ' ')) text.pop_back();
  return id.get<std::string>() + ": " + text;
}

}  // namespace

// Names the components behind a failed run, as in "some failed (a: in use) (next: retry)". When no
// entry gives a line, the envelope's general error text is used instead.
std::string components_failure_text(const ResultEnvelope& envelope) {
  std::vector<std::string> lines;
  if (const auto results = read_list(member(envelope.data, "results"), Members::objects())) {
    for (const nlohmann::json& item : *results) {
      if (auto line = component_failure_line(item)) lines.push_back(std::move(*line));
    }
  }
  if (lines.empty()) return cli_error_text(envelope);
  std::string text = envelope.error.value_or("tavrel failed") + " (" + fmt::format("{}", fmt::join(lines, "; ")) + ")";
  if (envelope.next) text += " (next: " + *envelope.next + ")";
  return text;
}

// Has three endings: the plain data on success, an error when no component failed by itself, and
// otherwise data with `failed` true, which keeps the results beside the error text.
TaskOutcome components_update_outcome(const TaskCall& call, const std::optional<std::vector<std::string>>& ids,
                                      bool rollback, const std::optional<std::string>& channel) {
  auto answered = run_components_update(call, ids, rollback, channel);
  if (!answered) return std::unexpected(answered.error());
  if (answered->ok) return answered->data;
  const nlohmann::json& results = member(answered->data, "results");
  bool any_failed = false;
  // Results it cannot read show no failure of their own: the run's failure text is the answer.
  if (const auto listed = read_list(results, Members::objects())) {
    for (const nlohmann::json& item : *listed) {
      const nlohmann::json& outcome = member(item, "outcome");
      // Wider than component_failure_line: an entry without an id or message counts here although
      // it adds no words to the error text.
      if (outcome == "refused" || outcome == "failed") any_failed = true;
    }
  }
  if (!any_failed) return std::unexpected(components_failure_text(*answered));
  return nlohmann::json{{"error", components_failure_text(*answered)}, {"failed", true}, {"results", results}};
}

TaskOutcome open_db_browser(const TaskCall& call) {
  auto answered = envelope_of(run(call, {"db", "open"}, seconds(120)));
  if (!answered) return std::unexpected(answered.error());
  if (answered->ok) return nlohmann::json{{"opened", true}};
  // The codes `db open` gives for a browser the person can install, find already open or open
  // elsewhere: the person's to act on, not a failure.
  const nlohmann::json& code = member(answered->data, "code");
  if (code == "dbdelve_missing" || code == "dbdelve_running" || code == "dbdelve_no_graphics") {
    return nlohmann::json{{"code", code}, {"error", cli_error_text(*answered)}, {"ok", false}};
  }
  return std::unexpected(cli_error_text(*answered));
}

// The two modes take different ways. PowerShell is handed to the host to open in a terminal, so
// there is no envelope to read; RDP is an ordinary CLI run with a time limit.
TaskOutcome open_vm_session(const TaskCall& call, const std::string& name, bool powershell) {
  // Checked ahead of both branches, so a name such as "-rf" cannot reach either command line as an
  // option.
  auto checked = check_name_arg(name);
  if (!checked) return std::unexpected(checked.error());
  if (powershell) {
    if (!call.host->open_in_terminal) return std::unexpected(std::string(kNotAvailableYet));
    auto opened = call.host->open_in_terminal({call.cli.path.string(), "vm", "connect", *checked, "--powershell"});
    if (!opened) return std::unexpected(opened.error());
    return nlohmann::json{{"mode", "powershell"}};
  }
  auto data = data_or_error(run(call, {"vm", "connect", *checked, "--rdp"}, seconds(120)));
  if (!data) return data;
  return nlohmann::json{{"mode", "rdp"}, {"launched", member(*data, "launched")}};
}

TaskOutcome start_workspace(const TaskCall& call, const std::string& name) {
  auto checked = check_name_arg(name);
  if (!checked) return std::unexpected(checked.error());
  auto data = data_or_error(run(call, {"ws", "start", *checked}, seconds(900)));
  if (!data) return data;
  return nlohmann::json{{"state", member(*data, "state")}};
}

// `unlimited` wins, and then `minutes` is not even looked at. Otherwise just 30, 60 and 120 pass,
// so the 0 that stands for an absent number is refused.
TaskOutcome open_support_session(const TaskCall& call, bool unlimited, std::uint64_t minutes) {
  std::vector<std::string> args = {"support", "open"};
  if (unlimited) {
    args.emplace_back("--unlimited");
  } else {
    if (minutes != 30 && minutes != 60 && minutes != 120) {
      return std::unexpected(std::to_string(minutes) + " minutes is not one of [30, 60, 120]");
    }
    args.emplace_back("--minutes");
    args.push_back(std::to_string(minutes));
  }
  auto data = run_cli_data(call.cli, args, seconds(600));
  if (!data) return std::unexpected(data.error());
  return nlohmann::json{{"session", member(*data, "session")}, {"connect", member(*data, "connect")},
                        {"admin", member(*data, "admin")}};
}

// Picks the work for a kind and digs its arguments out of `args`. Wrong types are handled per
// argument: a required text ends the task, an optional one counts as not given, and a flag counts
// as false.
TaskOutcome run_task_work(TaskKind kind, const nlohmann::json& args, const TaskCall& call) {
  auto name = [&] { return required_text_arg(args, "name"); };
  // Reads the name when a kind asks for it, so kinds without a name do not fail over its absence.
  // The name's form is left to the work.
  auto with_name = [&](auto&& work) -> TaskOutcome {
    auto given = name();
    if (!given) return std::unexpected(given.error());
    return work(*given);
  };
  // There is no default label, so a compiler can warn when a new kind is not listed here.
  switch (kind) {
    case TaskKind::kVpnOn: return run_vpn(call, "up");
    case TaskKind::kVpnOff: return run_vpn(call, "down");
    case TaskKind::kRepair: return run_repair(call);
    case TaskKind::kSignIn: return run_sign_in(call);
    case TaskKind::kRenew: return run_renew(call);
    case TaskKind::kSupportClose: return close_support_session(call);
    case TaskKind::kSetup: return run_setup(call);
    case TaskKind::kUpdate: return run_update(call);
    case TaskKind::kVmStart: {
      const nlohmann::json& given = member(args, "name");
      const std::optional<std::string> vm = given.is_string() ? std::optional(given.get<std::string>()) : std::nullopt;
      // The name is optional for a start. A restart without a name is treated as a plain start,
      // since there is no named VM to stop.
      if (!flag(args, "restart") || !vm) return start_or_stop_site(call, vm, true);
      if (auto checked = check_name_arg(*vm); !checked) return std::unexpected(checked.error());
      // A stop that fails ends the task before the start. When it succeeds its data is dropped,
      // and the start's answer is the result.
      auto stopped = start_or_stop_site(call, vm, false);
      if (!stopped) return stopped;
      return start_or_stop_site(call, vm, true);
    }
    case TaskKind::kVmStop:
      return with_name([&](const std::string& vm) { return start_or_stop_site(call, vm, false); });
    case TaskKind::kVmCreate: return run_vm_create(call, args);
    case TaskKind::kVmApply:
      return with_name([&](const std::string& vm) { return apply_site_plan(call, vm, member(args, "choices")); });
    case TaskKind::kVmUpdate:
      return with_name([&](const std::string& vm) {
        // Continuing an update takes precedence: choices, apps and `all` are not read then.
        if (flag(args, "continue")) return continue_site_update(call, vm);
        return update_site(call, vm, member(args, "choices"), string_list_arg(member(args, "apps")), flag(args, "all"));
      });
    case TaskKind::kVmRollback:
      return with_name([&](const std::string& vm) { return rollback_site(call, vm); });
    case TaskKind::kVmRecreate:
      return with_name([&](const std::string& vm) { return recreate_site(call, vm); });
    case TaskKind::kSiteRepair:
      return with_name([&](const std::string& vm) { return repair_site(call, vm); });
    case TaskKind::kVmRestore: return run_vm_restore(call, args, false);
    case TaskKind::kVmRestoreRead: return run_vm_restore(call, args, true);
    case TaskKind::kVmRestoreUndo:
      return with_name([&](const std::string& vm) { return undo_restore(call, vm, string_list_arg(member(args, "databases"))); });
    case TaskKind::kVmRemove:
      return with_name([&](const std::string& vm) {
        const nlohmann::json& variant = member(args, "variant");
        return remove_site(call, vm, flag(args, "image"),
                           variant.is_string() ? std::optional(variant.get<std::string>()) : std::nullopt);
      });
    case TaskKind::kVmRdp:
      return with_name([&](const std::string& vm) { return open_vm_session(call, vm, false); });
    case TaskKind::kVmPowershell:
      return with_name([&](const std::string& vm) { return open_vm_session(call, vm, true); });
    case TaskKind::kComponentsUpdate: {
      const nlohmann::json& channel = member(args, "channel");
      // Uses text_list and not string_list_arg, because an empty list of ids must not turn into an
      // update of everything.
      return components_update_outcome(call, text_list(member(args, "ids")), flag(args, "rollback"),
                                       channel.is_string() ? std::optional(channel.get<std::string>()) : std::nullopt);
    }
    case TaskKind::kWsStart:
      return with_name([&](const std::string& ws) { return start_workspace(call, ws); });
    case TaskKind::kWsOpen:
      // The return type is written out because the branches return different types, which a lambda
      // cannot deduce.
      return with_name([&](const std::string& ws) -> TaskOutcome {
        auto how = required_text_arg(args, "how");
        if (!how) return std::unexpected(how.error());
        auto checked = check_name_arg(ws);
        if (!checked) return std::unexpected(checked.error());
        // `how` only picks a row of the editors table; it never goes on a command line.
        if (!call.host->open_workspace_editor) return std::unexpected(std::string(kNotAvailableYet));
        return call.host->open_workspace_editor(*checked, *how);
      });
    case TaskKind::kSiteCopy:
      return with_name([&](const std::string& vm) -> TaskOutcome {
        auto login = required_text_arg(args, "login");
        if (!login) return std::unexpected(login.error());
        return copy_site_user_password(call, vm, *login);
      });
    case TaskKind::kDbOpen: return open_db_browser(call);
    case TaskKind::kSupportOpen: {
      const nlohmann::json& minutes = member(args, "minutes");
      std::uint64_t given = 0;
      // JSON parsed from text holds 45 as unsigned, while a value built from a C++ int is signed;
      // both are taken. A negative, fractional or text value leaves 0, which is refused unless the
      // session is unlimited.
      if (minutes.is_number_unsigned()) {
        given = minutes.get<std::uint64_t>();
      } else if (minutes.is_number_integer() && minutes.get<std::int64_t>() >= 0) {
        given = static_cast<std::uint64_t>(minutes.get<std::int64_t>());
      }
      return open_support_session(call, flag(args, "unlimited"), given);
    }
    case TaskKind::kSiteDev: {
      auto dir = required_text_arg(args, "dir");
      if (!dir) return std::unexpected(dir.error());
      return run_dev_site(call, *dir, flag(args, "reinstall"));
    }
    case TaskKind::kDevFix: {
      auto app = required_text_arg(args, "app");
      if (!app) return std::unexpected(app.error());
      auto action = required_text_arg(args, "action");
      if (!action) return std::unexpected(action.error());
      return run_dev_fix(call, *app, *action);
    }
    case TaskKind::kDevDefender: {
      auto dir = required_text_arg(args, "dir");
      if (!dir) return std::unexpected(dir.error());
      auto folder = check_folder_path(*dir);
      if (!folder) return std::unexpected(folder.error());
      return data_or_error(run(call, {"setup", "defender-checkout", *folder}, seconds(120)));
    }
    case TaskKind::kSiteDbCopy: case TaskKind::kSiteDbOpen: case TaskKind::kSiteDbRepair: case TaskKind::kSiteDbAccess:
      return site_db_task(kind, args, call);
  }
  return std::unexpected(std::string(kNotAvailableYet));
}

}  // namespace tavrel::desktop
