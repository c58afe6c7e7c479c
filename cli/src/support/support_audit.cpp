// The SSH server's log, the audit form of commands and the status record.

#include "cli/src/support/support_audit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/support/support_local.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Turns raw traces of a support session into records people can read. Server log text, from a
// saved copy or a live query, is split into lines and reduced to timed login and logout entries,
// which are then paired with recorded connect events by kind and time. Separately, command text is
// rewritten round by round so that encoded PowerShell shows as plain text before it is cut to
// length for an event. The last function takes facts its caller has gathered and gives them in two
// forms, JSON data and a human line.
constexpr std::string_view kConnectDetail = "tavrel support connect from";
constexpr std::size_t kDetailLimit = 2000;
constexpr std::uint64_t kMatchWindow = 120;

bool is_quote(char c) { return c == '\'' || c == '"'; }

// Quotes come off first so that a closing quote can't hide `.exe`. Splitting at spaces may leave
// just the tail of a quoted path, such as `Files\PowerShell\7\pwsh.exe"`, and this still reduces
// to `pwsh`.
bool names_powershell(std::string_view word) {
  while (!word.empty() && is_quote(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_quote(word.back())) word.remove_suffix(1);
  if (const std::size_t slash = word.find_last_of("/\\"); slash != std::string_view::npos) word.remove_prefix(slash + 1);
  std::string name = ascii_lower(word);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name == "pwsh" || name == "powershell";
}

// Base64 of UTF-16LE text, as PowerShell's -EncodedCommand takes it; none when the value does
// not decode to non-empty, printable text.
std::optional<std::string> decode_encoded_command(std::string_view value) {
  // Each UTF-16 unit takes two bytes, so an odd length can't be such text and is refused before
  // the loop reads bytes in pairs.
  auto bytes = base64_decode(value);
  if (!bytes || bytes->empty() || bytes->size() % 2 != 0) return std::nullopt;
  std::string text;
  for (std::size_t i = 0; i < bytes->size(); i += 2) {
    char32_t unit = static_cast<unsigned char>((*bytes)[i]) | (static_cast<unsigned char>((*bytes)[i + 1]) << 8);
    // A low surrogate is consumed together with the high one before it, so meeting one here means
    // it stands alone and the text is malformed.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes->size()) return std::nullopt;
      const char32_t low = static_cast<unsigned char>((*bytes)[i + 2]) | (static_cast<unsigned char>((*bytes)[i + 3]) << 8);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Joins the pair into one code point: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. The extra step of 2 below, added to the loop's own, moves past all four bytes.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(text, unit);
  }
  // A byte order mark in the UTF-16 input has become these three UTF-8 bytes. It goes before the
  // trim so that spaces behind it are trimmed too, and a value holding nothing else counts as
  // empty.
  std::string_view view = text;
  while (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  view = trim_unicode_space(view);
  if (view.empty()) return std::nullopt;
  for (std::size_t i = 0; i < view.size();) {
    const auto [cp, length] = decode_utf8(view, i);
    // Tabs and line ends are normal in a script. Any other control character suggests that the
    // value merely happened to be valid base64, so the caller keeps the original word.
    if (is_control_code_point(cp) && cp != '\t' && cp != '\n' && cp != '\r') return std::nullopt;
    i += length;
  }
  return std::string(view);
}

// One round: the first encoded command that decodes, replaced; none when nothing decodes.
std::optional<std::string> unwrap_once(std::string_view command) {
  const std::vector<std::string_view> words = split_unicode_space(command);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!names_powershell(words[i])) continue;
    // The bound leaves room for a value after the option, so `words[j + 1]` exists; an encoded
    // option standing last is left as it is.
    for (std::size_t j = i + 1; j + 1 < words.size(); ++j) {
      const std::string_view word = words[j];
      if (word.size() < 2 || (word.front() != '-' && word.front() != '/')) continue;
      const std::string name = ascii_lower(word.substr(1));
      // Any prefix counts, so `-c` and `-f` match as well. Without this stop, in `pwsh -File
      // run.ps1 -e abcd` the script's own `-e` would be taken for an encoded command.
      if ((name.size() <= 7 && std::string_view("command").starts_with(name)) ||
          (name.size() <= 4 && std::string_view("file").starts_with(name))) {
        i = j;  // plain text from here: the search goes on after this option
        break;
      }
      // `ec` needs its own test because it is not a prefix of `encodedcommand`, while `e`, `en`
      // and `enc` are.
      if (name != "ec" && !std::string_view("encodedcommand").starts_with(name)) continue;
      std::string_view value = words[j + 1];
      // Counts the quotes around the value so they can be put back around the decoded text; a
      // closing one may belong to a quote opened earlier in the command. The second count stops
      // where the first ended, so a value of nothing but quotes is not counted twice.
      std::size_t lead = 0, trail = 0;
      while (lead < value.size() && is_quote(value[lead])) ++lead;
      while (trail < value.size() - lead && is_quote(value[value.size() - 1 - trail])) ++trail;
      const auto decoded = decode_encoded_command(value.substr(lead, value.size() - lead - trail));
      if (!decoded) {
        ++j;  // the value is passed over with its option
        continue;
      }
      // Rebuilds the command from the words before the option, the replacement, and the words
      // after its value. Joining with single spaces collapses longer runs of white space, but just
      // when something was decoded.
      std::vector<std::string> out(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(j));
      out.emplace_back("-Command");
      out.push_back(std::string(value.substr(0, lead)) + *decoded + std::string(value.substr(value.size() - trail)));
      out.insert(out.end(), words.begin() + static_cast<std::ptrdiff_t>(j + 2), words.end());
      return join_texts(out, " ");
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

constexpr std::string_view kAccepted = "Accepted ";
constexpr std::string_view kDisconnected = "Disconnected from user ";

// "sshd:", "sshd[811]:", "sshd-session[9]:": the name sshd's lines carry before its message.
bool is_sshd_name(std::string_view word) {
  if (!word.ends_with(':')) return false;
  word.remove_suffix(1);
  if (word.ends_with(']')) {
    const std::size_t open = word.find('[');
    if (open == std::string_view::npos) return false;
    const std::string_view pid = word.substr(open + 1, word.size() - open - 2);
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    word = word.substr(0, open);
  }
  return word == "sshd" || word == "sshd-session";
}

// sshd's own message in what follows a line's time: the Windows reader's message (sshd's name
// before it or not), or a journal line's after its host and sshd's name.
std::optional<std::string_view> sshd_message(std::string_view rest) {
  const auto after_name = [](std::string_view text) -> std::optional<std::string_view> {
    const std::size_t space = text.find(' ');
    if (space == std::string_view::npos || !is_sshd_name(text.substr(0, space))) return std::nullopt;
    return text.substr(space + 1);
  };
  if (rest.starts_with(kAccepted) || rest.starts_with(kDisconnected)) return rest;
  if (auto message = after_name(rest)) return message;
  const std::size_t space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return after_name(rest.substr(space + 1));
}

}  // namespace

std::optional<std::vector<SshLogEntry>> read_ssh_log_entries(const Env& env, CommandRunner& runner, bool windows,
                                                             const api::SupportLocal& local) {
  std::vector<SshLogEntry> entries;
  // Shared by both sources, so saved and live logs are parsed alike. Returning true asks the
  // reader to go on.
  const auto take = [&entries](std::string_view piece) {
    for (std::string_view line : split_at(piece, '\n'))
      if (auto entry = parse_ssh_log_line(line)) entries.push_back(std::move(*entry));
    return true;
  };
  // The id becomes part of a file name, so its form is checked before the path is built.
  if (is_support_session_id(local.id) &&
      read_file_in_line_pieces(support_state_dir(env, windows) / ("audit-" + local.id + ".log"), take))
    return entries;
  // A read that failed part way may already have added entries; dropping them keeps the live log
  // from listing them twice.
  entries.clear();
  const std::string since = std::to_string(local.opened_at);
  RunRequest request;
  request.time_limit = kRunProgramLimit;
  // Only the two kinds of lines are asked for, and all of them are kept: a login behind any
  // amount of failed attempts is still found.
  request.max_output = kNoOutputCap;
  if (windows) {
    request.program = "powershell";
    request.args = {"-NoProfile", "-NonInteractive", "-Command", windows_ssh_log_script(since, true)};
  } else {
    const std::string unit = find_ssh_server_unit(runner).value_or("sshd");
    request.program = "journalctl";
    // `@` marks the start time as Unix seconds, and `short-unix` prints each line's time the same
    // way, which is the form `parse_ssh_log_line` expects.
    request.args = {"-u", unit + ".service", "--since", "@" + since, "-o", "short-unix", "--no-pager",
                    "--grep", "^(Accepted |Disconnected from user )"};
  }
  auto run = runner.run(request);
  if (!run || !run->success) return std::nullopt;
  take(run->stdout_text);
  return entries;
}

std::optional<SshLogEntry> parse_ssh_log_line(std::string_view line) {
  line = trim_unicode_space(line);
  const std::size_t space = line.find(' ');
  const std::string_view time_field = line.substr(0, space);
  const auto at = parse_decimal_seconds(time_field.substr(0, time_field.find('.')));
  // The missing space must be caught before `space + 1` is used: with `npos` that sum wraps to 0
  // and the whole line would pass as the message.
  if (!at || space == std::string_view::npos) return std::nullopt;
  const auto message = sshd_message(line.substr(space + 1));
  if (!message) return std::nullopt;
  SshLogEntry entry;
  entry.at = *at;
  if (message->starts_with(kAccepted)) entry.kind = api::SupportEventKind::kConnected;
  else if (message->starts_with(kDisconnected)) entry.kind = api::SupportEventKind::kDisconnected;
  else return std::nullopt;
  // Drops the protocol name and the key details after it: `... port 50522 ssh2: ED25519 ...` ends
  // at `50522`. A message without ` ssh2` is kept whole.
  entry.text = std::string(trim_unicode_space(message->substr(0, message->find(" ssh2"))));
  return entry;
}

std::vector<SshLogEntry> parse_ssh_log(std::string_view log) {
  std::vector<SshLogEntry> entries;
  for (std::string_view line : split_at(log, '\n'))
    if (auto entry = parse_ssh_log_line(line)) entries.push_back(std::move(*entry));
  return entries;
}

// Matching is greedy: events are taken in their given order, and each claims the earliest unmarked
// entry that fits, not the nearest in time. An entry already marked is skipped, so two connects
// close together need two log entries.
std::vector<bool> mark_connect_events(const std::vector<SshLogEntry>& entries,
                                      const std::vector<api::SupportEvent>& events) {
  std::vector<bool> marks(entries.size(), false);
  for (const api::SupportEvent& event : events) {
    if (!event.detail.starts_with(kConnectDetail)) continue;
    const std::uint64_t event_at = event.at < 0 ? 0 : static_cast<std::uint64_t>(event.at);
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (marks[i] || entries[i].kind != event.kind) continue;
      // Both times are unsigned, so the smaller is taken from the larger to avoid wrapping. The
      // window is inclusive: an entry at 1000 matches an event at 1120 but not one at 1121.
      const std::uint64_t gap = entries[i].at > event_at ? entries[i].at - event_at : event_at - entries[i].at;
      if (gap > kMatchWindow) continue;
      marks[i] = true;
      break;
    }
  }
  return marks;
}

std::string normalize_support_command(std::string_view command) {
  std::string current(command);
  // Each round replaces one encoded command, and the next can find another inside the decoded
  // text. Two side by side also use up two rounds, and whatever remains after the third stays
  // encoded.
  for (int round = 0; round < 3; ++round) {
    auto next = unwrap_once(current);
    if (!next) break;
    current = std::move(*next);
  }
  return current;
}

api::SupportEventPost support_event_body(api::SupportEventKind kind, std::string_view detail) {
  // Decoding comes before the cut, since a base64 value cut short might no longer decode. The
  // limit therefore applies to the decoded text.
  const std::string text =
      kind == api::SupportEventKind::kCommand ? normalize_support_command(detail) : std::string(detail);
  return {kind, std::string(first_utf8_chars(text, kDetailLimit))};
}

std::pair<json, std::string> support_session_status(const SupportStatusFacts& facts) {
  // `facts.local` must be set; it is dereferenced without a check.
  const api::SupportLocal& local = *facts.local;
  // Stays an empty array when no detail is present, so a reader needs `events_known` to tell that
  // from a session without events.
  json events = json::array();
  if (facts.detail)
    for (const api::SupportEvent& event : facts.detail->events)
      // json-read-ok: the program's own writing of a record it built, to change its kind
      events.push_back(json::parse(api::support_event_json(event).dump()));
  std::string note(kSupportAuditNote);
  if (!facts.log_read) note += "; this PC's SSH log could not be read now (it is kept when the session closes)";
  const json data{
      {"state", facts.open ? "open" : "closed"},
      // json-read-ok: the program's own writing of a record it built, to change its kind
      {"session", facts.detail ? json::parse(api::support_session_json(facts.detail->session).dump()) : json(nullptr)},
      {"expires_at", local.expires_at ? json(*local.expires_at) : json(nullptr)},
      {"remaining_secs", facts.seconds_left ? json(*facts.seconds_left) : json(nullptr)},
      {"connect", facts.open ? json(shown_command_with_values({"tavrel", "support", "connect"}, {local.id})) : json(nullptr)},
      {"events", events},
      {"events_known", facts.detail.has_value()},
      {"events_error", facts.events_error ? json(*facts.events_error) : json(nullptr)},
      {"audit_note", note},
      {"audit_note_id", facts.log_read ? "ssh_log" : "ssh_log_unread"},
      {"cleanup_pending", facts.cleanup_pending}};
  std::string text;
  if (!facts.open) {
    text = fmt::format("the support session {} has ended", local.id);
    if (facts.cleanup_pending) text += ": tavrel support close removes what is left";
  } else if (!local.expires_at) {
    text = "open until closed: tavrel support close ends it now";
  } else {
    const std::uint64_t left = facts.seconds_left.value_or(0);
    // Minutes are rounded up, so 61 seconds show as 2 and a single second still shows as 1; 0
    // appears just when no time is left or none was given.
    text = fmt::format("open until {} ({} min left): tavrel support close ends it now",
                       support_until_text(*local.expires_at), (left + 59) / 60);
  }
  return {data, text + "\n"};
}

}  // namespace tavrel
