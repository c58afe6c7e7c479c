// `tavrel issues units`: the prerequisites, the status of each embedded unit, and the sync that
// writes what is missing or different, moves an old dispatcher copy's local options into a
// drop-in once, reloads systemd and restarts what changed and was running.

#include "cli/src/units/units.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/units/embedded_units.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Bounds each systemctl call on its own, not the command as a whole.
constexpr std::chrono::seconds kSystemctlLimit{20};

// `ok` is false both when systemctl could not be run and when it exited with a failure; in the
// second case `out` can still hold text, which unit_state relies on.
struct SystemctlAnswer {
  bool ok = false;
  std::string out;
};

// Takes `args` by value because "--user" goes in front of the verb: {"is-active", "x"} runs as
// `systemctl --user is-active x`. A run that gives no result comes back as ok = false with empty
// output.
SystemctlAnswer systemctl_user(CommandRunner& runner, std::vector<std::string> args) {
  args.insert(args.begin(), "--user");
  auto run = runner.run_with_timeout("systemctl", args, kSystemctlLimit);
  if (!run) return {};
  return {run->success, run->stdout_text};
}

// The first line systemctl prints for a state question, whatever its exit status.
std::string unit_state(CommandRunner& runner, std::string_view verb, std::string_view unit) {
  // `ok` is left unread on purpose: is-active and is-enabled exit with a failure for states such
  // as "inactive" or "disabled", and the word they print is the answer wanted here.
  const SystemctlAnswer answer = systemctl_user(runner, {std::string(verb), std::string(unit)});
  std::string line = answer.out.substr(0, answer.out.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // "unknown" equals neither "active" nor "enabled", so when systemctl prints nothing sync_units
  // does not restart the unit, but with `install` it does try to enable it.
  return line.empty() ? "unknown" : line;
}

// Shared by the checks in run_units_command, so each refusal has the same exit code and hint and
// differs in its reason alone.
CommandError no_session(std::string reason) {
  return with_next_hint(new_command_error(exit_code::kRefused, "units need a Linux session with systemd: " + reason),
                        "run it in the operator workspace, in a login session (systemctl --user works there)");
}

// Drops the cause of a failed read, so callers see one "no text" case: report_status calls it
// "missing", and sync_units writes the unit without looking for local options.
std::optional<std::string> read_unit(const fs::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The first 16 hex digits, which is 64 bits of the digest, for display; whether a unit is in step
// is decided on the full text.
std::string short_hash(std::string_view bytes) { return sha256_hex(bytes).substr(0, 16); }

// A folder that is not there gives an empty list, since the error code stops the loop instead of
// throwing. Names are sorted because directory order is unspecified, and entries are listed
// whatever their extension.
std::vector<std::string> list_drop_ins(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The command lines of a unit's ExecStart= settings, a line that ends in "\" joined to the next
// by a space, as systemd reads them.
std::vector<std::string> exec_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string logical;
  // There is no step in the loop header: `start` moves past the newline in the body, before either
  // way of ending the turn.
  for (std::size_t start = 0; start < text.size();) {
    const auto nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The backslash is replaced by a space and the text stays in `logical` for the next turn.
    // "ExecStart=/bin/a \" followed by "--x 1" becomes "ExecStart=/bin/a  --x 1"; the doubled
    // blank does no harm, as exec_words skips runs of blanks.
    if (line.ends_with('\\') && start < text.size()) {
      logical += line.substr(0, line.size() - 1);
      logical += ' ';
      continue;
    }
    logical += line;
    // 10 is the length of "ExecStart=". The test runs on the joined line, so a continuation line
    // that happens to begin with "ExecStart=" does not count as a setting of its own.
    if (logical.starts_with("ExecStart=")) lines.push_back(logical.substr(10));
    logical.clear();
  }
  if (logical.starts_with("ExecStart=")) lines.push_back(logical.substr(10));
  return lines;
}

// One word of a command line, as systemd hands it to the program.
struct ExecWord {
  // The argument itself, quotes, "\\", "\"", "\'" and "$$" read; a "%" kept as written, to
  // go into an Environment= setting as it stands: systemd fills in its "%" sequences there alike.
  std::string text;
  // Set from the word as written in the unit, not from `text`; option_groups drops such words.
  bool variable = false;  // a whole $NAME or ${NAME}, which systemd fills in
  // Whether the unbraced $TAVREL_DISPATCH_EXTRA carries it as it is: systemd splits that
  // variable's value at white space, and reads no quote or escape in it. A word with a blank, a
  // control character, another escape, a variable inside, an open quote, or none of its own
  // characters is none such.
  bool carried = true;
};

// Expects the raw word. "${AB}" has 5 characters, so substr(2, 2) leaves "AB"; "$1" fails on the
// leading digit, and "$A$B" fails on the second "$".
bool is_variable_reference(std::string_view raw) {
  if (raw.starts_with("${") && raw.ends_with('}')) raw = raw.substr(2, raw.size() - 3);
  else if (raw.starts_with('$')) raw.remove_prefix(1);
  else return false;
  return !raw.empty() && !is_ascii_digit(raw.front()) &&
         std::ranges::all_of(raw, [](char c) { return is_ascii_alnum(c) || c == '_'; });
}

// Splits one command line in a single pass, keeping two views of each word: `text` with quotes and
// escapes read, and the raw slice from `begin`, which is needed to recognise a bare variable.
std::vector<ExecWord> exec_words(std::string_view line) {
  std::vector<ExecWord> words;
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t at = 0;
  while (true) {
    while (at < line.size() && blank(line[at])) ++at;
    if (at == line.size()) break;
    ExecWord word;
    const std::size_t begin = at;
    char quote = 0;
    bool reference = false;
    // A blank ends the word only outside quotes, so `"a b"c` is the one word `a bc`.
    for (; at < line.size() && (quote || !blank(line[at])); ++at) {
      const char c = line[at];
      const char next = at + 1 < line.size() ? line[at + 1] : '\0';
      // Only the same quote character closes. The other kind inside quotes falls through to the
      // last branch and is kept as text, so `"it's"` gives `it's`.
      if (quote && c == quote) {
        quote = 0;
      } else if (!quote && (c == '"' || c == '\'')) {
        quote = c;
      } else if (c == '\\') {
        // For another escape neither character goes into `text`, so the word no longer equals what
        // the program received; clearing `carried` keeps it from being migrated in that form.
        if (next == '\\' || next == '"' || next == '\'') word.text += next;
        else word.carried = false;
        ++at;
      } else if (c == '%') {
        word.text += c;
        if (next == c) {
          word.text += c;
          ++at;
        }
      } else if (c == '$') {
        // "$$" stands for one literal "$", so `a$$b` reads as `a$b` and can still be carried.
        if (next == c) {
          word.text += c;
          ++at;
        } else {
          // A single "$" starts a variable. Its value is not known here, and it would not be
          // filled in inside the value of another variable, so the word cannot be carried.
          reference = true;
          word.carried = false;
          word.text += c;
        }
      } else {
        word.text += c;
      }
    }
    if (quote) word.carried = false;
    // Looks at the raw slice because `text` has lost its quotes: `"$NAME"` also has the text
    // `$NAME`, but its slice starts with a quote, so it stays an ordinary word that is not
    // carried.
    if (reference && is_variable_reference(line.substr(begin, at - begin))) word.variable = true;
    // These are checked on the finished text, since a quoted blank or an empty `""` only shows
    // there. Splitting a value at white space can yield neither an empty argument nor one with a
    // blank in it.
    if (word.text.empty() || !is_valid_utf8(word.text) || has_control_character(word.text) ||
        word.text.find_first_of(" \t") != std::string::npos)
      word.carried = false;
    words.push_back(std::move(word));
  }
  return words;
}

// The option groups of one command line: each "--" word opens a group that takes the words
// after it; what stands before the first one (the program and its words) and the variables
// systemd fills in are dropped.
std::vector<std::vector<ExecWord>> option_groups(const std::string& line) {
  // `/bin/p run --a 1 $V --b` gives {--a, 1} and {--b}: "/bin/p" and "run" come before any group,
  // and $V is skipped without closing the group it stands in.
  std::vector<std::vector<ExecWord>> groups;
  for (ExecWord& word : exec_words(line)) {
    if (word.variable) continue;
    if (word.text.starts_with("--")) {
      groups.push_back({std::move(word)});
    } else if (!groups.empty()) {
      groups.back().push_back(std::move(word));
    }
  }
  return groups;
}

// What an old copy of a dispatcher unit passed beyond the options this build's copy passes: the
// words in order, and whether the dispatcher's variable carries each as the copy passed it.
struct LocalOptions {
  // The words joined by single spaces, ready to be the variable's value; empty when there is
  // nothing to move.
  std::string text;
  // One word that cannot be carried clears this for the whole set, so options are moved all
  // together or not at all.
  bool carried = true;
};

// Groups are compared by their first word only. If the embedded unit passes `--n 5`, an installed
// `--n 9` is known and its value is not moved; with `--n 5 --x 3 --x 3` installed, the result is
// `--x 3`.
LocalOptions local_options(std::string_view embedded, std::string_view installed) {
  // "--no-review" counts as known whatever the embedded text says, so it is never moved into a
  // drop-in.
  std::set<std::string> known{"--no-review"};
  for (const auto& line : exec_lines(embedded))
    for (const auto& group : option_groups(line)) known.insert(group.front().text);
  std::vector<std::string> moved;
  LocalOptions options;
  for (const auto& line : exec_lines(installed)) {
    for (const auto& group : option_groups(line)) {
      if (known.contains(group.front().text)) continue;
      std::string text;
      for (const auto& word : group) {
        text += (text.empty() ? "" : " ") + word.text;
        options.carried = options.carried && word.carried;
      }
      // A repeated group, in one command line or across several ExecStart= lines, is kept once at
      // its first place. The whole group is compared, so `--l a --l b` keeps both.
      if (std::find(moved.begin(), moved.end(), text) == moved.end()) moved.push_back(text);
    }
  }
  for (const auto& text : moved) options.text += (options.text.empty() ? "" : " ") + text;
  return options;
}

// A plain text search: the name counts even in a comment line. The migrated.conf that sync_units
// writes matches too, so a later sync does not overwrite it.
bool drop_in_sets_extra(const fs::path& folder) {
  for (const auto& name : list_drop_ins(folder))
    if (auto text = read_unit(folder / name); text && text->find("TAVREL_DISPATCH_EXTRA") != std::string::npos)
      return true;
  return false;
}

// The temporary file is "." + the unit's name + ".tmp" + this process's id, beside it; a failure
// names the unit's path once, then the system's reason.
std::expected<void, CommandError> write_unit(const fs::path& path, std::string_view text) {
  // The process id gives two syncs running at once different temporary files.
  const fs::path temporary =
      path.parent_path() / ("." + path.filename().string() + ".tmp" + std::to_string(current_process_id()));
  if (auto written = write_state_file_via(path, temporary, text); !written)
    return std::unexpected(new_command_error(exit_code::kUnexpected,
                                             "writing " + path.string() + ": " + state_file_write_cause(written.error())));
  return {};
}

// Expects an array of strings, since get<std::string>() throws on any other element; ["a","b"]
// gives "a, b".
std::string names_or_none(const json& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name.get<std::string>();
  return text.empty() ? "none" : text;
}

// Goes by name and does not read the unit's text, so a new unit that sync must not restart has to
// be added here.
bool is_oneshot(std::string_view unit) {
  return unit == "tavrel-dispatch.service" || unit == "tavrel-units-sync.service" || unit == "tavrel-health.service" ||
         unit == "tavrel-sessions.service";
}

// Changes nothing on disk or in systemd. Being out of step is reported through `in_step` and the
// "next:" line, not as an error.
Outcome report_status(const fs::path& folder, RunContext& ctx) {
  CommandRunner& runner = ctx.services.runner;
  json units = json::array();
  bool in_step = true;
  std::string text = "units in " + folder.string() + "\n";
  for (const EmbeddedUnit& unit : embedded_units()) {
    const auto installed = read_unit(folder / unit.name);
    // Compares every byte, so even a changed comment or line ending makes a unit "different".
    const std::string state = !installed ? "missing" : *installed == unit.text ? "identical" : "different";
    // Only the unit files count: drop-ins and the active and enabled states are shown but do not
    // affect this.
    in_step = in_step && state == "identical";
    const std::vector<std::string> drop_ins = list_drop_ins(folder / (unit.name + ".d"));
    const std::string active = unit_state(runner, "is-active", unit.name);
    const std::string enabled = unit_state(runner, "is-enabled", unit.name);
    units.push_back({{"name", unit.name},
                     {"installed", installed.has_value()},
                     {"state", state},
                     {"hash", installed ? json(short_hash(*installed)) : json(nullptr)},
                     {"embedded_hash", short_hash(unit.text)},
                     {"drop_ins", drop_ins},
                     {"active", active},
                     {"enabled", enabled}});
    // 9 is the length of "identical" and "different", the longest states.
    text += "  " + pad_right(unit.name, 32) + " " + pad_right(state, 9) + " active=" + active + " enabled=" + enabled;
    if (!drop_ins.empty()) {
      text += " drop-ins: ";
      for (std::size_t i = 0; i < drop_ins.size(); ++i) text += (i ? ", " : "") + drop_ins[i];
    }
    text += "\n";
  }
  if (!in_step) text += "next: tavrel issues units sync\n";
  return ctx.out.emit_result({{"dir", folder.string()}, {"units", units}, {"in_step", in_step}}, text);
}

// The steps depend on their order: files first, then daemon-reload so systemd reads them, then
// restarts, then enabling. A failed write, reload or enable ends the command with an error, while
// a failed restart is only a warning.
Outcome sync_units(const fs::path& folder, bool install, RunContext& ctx) {
  CommandRunner& runner = ctx.services.runner;
  json written = json::array(), migrated = json::array(), restarted = json::array(), enabled = json::array();
  for (const EmbeddedUnit& unit : embedded_units()) {
    const fs::path path = folder / unit.name;
    const auto installed = read_unit(path);
    // An identical unit is left out of `written`, so a second sync in a row neither reloads nor
    // restarts anything.
    if (installed && *installed == unit.text) continue;
    const bool dispatcher = unit.name == "tavrel-dispatch.service" || unit.name == "tavrel-dispatch-watch.service";
    if (installed && dispatcher) {
      const LocalOptions local = local_options(unit.text, *installed);
      const std::string& options = local.text;
      const fs::path drop_ins = folder / (unit.name + ".d");
      // Has no value when the options cannot be written as an Environment= line; the second branch
      // below catches that, so the last one can dereference it.
      const auto setting = systemd_environment_line("TAVREL_DISPATCH_EXTRA", options, UnitPercent::kFilledIn);
      // Checked first, so a value already set in a drop-in wins over the old copy's options.
      if (!options.empty() && drop_in_sets_extra(drop_ins)) {
        ctx.out.emit_warning(unit.name + ": the copy had local options (" + options +
                             ") but a drop-in already sets TAVREL_DISPATCH_EXTRA; not migrated");
      } else if (!options.empty() && (!local.carried || !setting)) {
        ctx.out.emit_warning(unit.name + ": the copy had local options (" + options +
                             ") that TAVREL_DISPATCH_EXTRA cannot pass as the copy did (it is split at blanks and "
                             "reads no quote, escape or variable); not migrated");
      } else if (!options.empty()) {
        const fs::path file = drop_ins / "migrated.conf";
        // The drop-in is written before the unit. The other way round, a failure here would lose
        // the options: the next sync would find the unit identical and skip it.
        TAVREL_TRY_VOID(write_unit(file, "# Written by `tavrel issues units sync`: the local options the old copy of " +
                                             unit.name + " carried.\n# Edit or replace it (local.conf is the place for "
                                             "your own).\n[Service]\n" + *setting + "\n"));
        ctx.out.emit_step(unit.name + ": local options moved to " + file.string() + " (TAVREL_DISPATCH_EXTRA=" + options +
                          ")");
        migrated.push_back({{"unit", unit.name}, {"file", file.string()}, {"options", options}});
      }
    }
    // Runs in the warning cases too: the old copy is replaced even when its options were not
    // moved, and the warning text then repeats them.
    TAVREL_TRY_VOID(write_unit(path, unit.text));
    ctx.out.emit_step(unit.name + ": written");
    written.push_back(unit.name);
  }
  // Testing `written` covers the drop-ins as well, because a unit whose options were moved is also
  // written in the same turn.
  const bool reload = !written.empty();
  if (reload) {
    if (!systemctl_user(runner, {"daemon-reload"}).ok)
      return std::unexpected(
          with_next_hint(new_command_error(exit_code::kUnexpected, "systemctl --user daemon-reload failed"), "systemctl --user status"));
    for (const auto& name : written) {
      const std::string unit = name.get<std::string>();
      // A unit in another state, such as "failed" or "inactive", is left as it is, so sync does
      // not start what was not running.
      if (is_oneshot(unit) || unit_state(runner, "is-active", unit) != "active") continue;
      // With --no-block systemctl returns once the job is queued, so "restarted" means the restart
      // was accepted, not that the unit is up again.
      if (systemctl_user(runner, {"restart", "--no-block", unit}).ok) {
        ctx.out.emit_step(unit + ": restarted");
        restarted.push_back(unit);
      } else {
        ctx.out.emit_warning(unit + ": restart failed");
      }
    }
  }
  // Does not depend on `written`: units already in step can still need enabling.
  if (install) {
    for (const char* timer : {"tavrel-units-sync.timer", "tavrel-health.timer"}) {
      // Asks only whether the timer is enabled, so one that is enabled but stopped is not started
      // here.
      if (unit_state(runner, "is-enabled", timer) == "enabled") continue;
      if (!systemctl_user(runner, {"enable", "--now", timer}).ok)
        return std::unexpected(
            new_command_error(exit_code::kUnexpected, std::string("systemctl --user enable --now ") + timer + " failed"));
      ctx.out.emit_step(std::string(timer) + ": enabled and started");
      enabled.push_back(timer);
    }
    constexpr const char* kSessions = "tavrel-sessions.service";
    if (unit_state(runner, "is-enabled", kSessions) != "enabled") {
      // No --now, unlike the timers: the service is set to start with its target but is not
      // started by this command.
      if (!systemctl_user(runner, {"enable", kSessions}).ok)
        return std::unexpected(
            new_command_error(exit_code::kUnexpected, std::string("systemctl --user enable ") + kSessions + " failed"));
      ctx.out.emit_step(std::string(kSessions) + ": enabled");
      enabled.push_back(kSessions);
    }
  }
  // `restarted` need not be tested, as a restart happens only for a written unit.
  const std::string text = written.empty() && enabled.empty()
                               ? "units already in step with this CLI\n"
                               : "written: " + names_or_none(written) + "; restarted: " + names_or_none(restarted) +
                                     "; enabled: " + names_or_none(enabled) + "\n";
  return ctx.out.emit_result({{"dir", folder.string()},
                              {"written", written},
                              {"migrated", migrated},
                              {"daemon_reload", reload},
                              {"restarted", restarted},
                              {"enabled", enabled}},
                             text);
}

#ifdef __linux__
// A constant instead of an #ifdef around the code, so everything above is compiled on every
// platform and only the check in run_units_command differs.
constexpr bool kUserUnits = true;
#else
constexpr bool kUserUnits = false;
#endif

}  // namespace

// The checks run from cheapest to most telling, each with its own reason, and all of them come
// before any unit file is read or written.
Outcome run_units_command(const UnitsRequest& request, RunContext& ctx) {
  if (!kUserUnits) return std::unexpected(no_session("only Linux has systemd user units"));
  const fs::path home = TAVREL_TRY(home_folder(ctx.env));
  const fs::path folder = home / ".config" / "systemd" / "user";
  if (!ctx.services.runner.find_program("systemctl")) return std::unexpected(no_session("systemctl was not found"));
  // show-environment changes nothing and needs an answer from the user's systemd manager, so it
  // shows whether the later calls can reach it.
  if (!systemctl_user(ctx.services.runner, {"show-environment"}).ok)
    return std::unexpected(no_session("`systemctl --user` does not answer (no user session bus)"));
  // `install` has an effect only together with `sync`; a status request ignores it.
  return request.sync ? sync_units(folder, request.install, ctx) : report_status(folder, ctx);
}

}  // namespace tavrel
