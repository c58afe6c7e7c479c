// The watches' shared ground: the time-limited runner, the alert issues through `glab`, the
// ntfy notification through `curl`, the project and the host name.

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fmt/format.h>

#include "cli/src/base/host/text_decode.hpp"
#include "cli/src/base/http/child_secret.hpp"
#include "cli/src/base/http/given_url.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/disk_watch/disk_watch.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

namespace {

// argv must hold at least the program name, because front() is read here without a check;
// run_watch_command turns an empty list away before it gets this far.
RunRequest watch_request(const std::vector<std::string>& argv, std::chrono::nanoseconds limit, bool raw) {
  RunRequest request;
  request.program = argv.front();
  request.args.assign(argv.begin() + 1, argv.end());
  request.time_limit = limit;
  // Whatever the program prints as an error message is dropped, so the functions here judge a run
  // by ok and its standard output alone.
  request.discard_stderr = true;
  request.raw_stdout = raw;
  return request;
}

// raw must be the value the request was built with: it also decides here whether the captured
// bytes still have to be turned into UTF-8 text.
WatchRun watch_run(CommandRunner& runner, const RunRequest& request, bool raw) {
  const auto captured = runner.run(request);
  // A run that did not end by itself (time-out, cap) answers nothing it printed.
  if (!captured || !captured->exit_code) return {};
  // A program that ended by itself with a failure keeps its output beside the failed result, so
  // callers check ok before they read out.
  return {raw ? utf8_lossy(captured->stdout_text) : captured->stdout_text, captured->success};
}

}  // namespace

WatchRun run_watch_command(CommandRunner& runner, const std::vector<std::string>& argv,
                           std::optional<std::string> input, std::chrono::nanoseconds limit, bool raw) {
  if (argv.empty()) return {};
  RunRequest request = watch_request(argv, limit, raw);
  request.stdin_bytes = std::move(input);
  // A configuration or body the program took only part of must not count as sent (a secret
  // handed over requires the same).
  request.input_must_arrive = true;
  return watch_run(runner, request, raw);
}

// Prepares the configuration for run_curl, and with it the way it travels: with secret_to set,
// run_curl hands it over as a child secret, otherwise as ordinary input. An address that GivenUrl
// refuses comes back as the error text, and nothing is run.
std::expected<CurlInput, std::string> curl_input(std::string_view url, std::string config) {
  auto given = GivenUrl::read(url, "");
  if (!given) return std::unexpected(std::move(given.error()));
  CurlInput input{std::move(config), given->destination(), {}};
  if (given->credential()) input.secrets = given->credential()->secrets();
  // Curl takes proxies from its environment, and over an unencrypted connection a proxy would read
  // the credentials; "*" turns proxies off for every host. The line is appended as it stands, so
  // config must already end in a line break, as curl_url_config and ntfy_curl_config make sure.
  if (input.secret_to && input.secret_to->in_clear()) input.config += "noproxy = \"*\"\n";
  return input;
}

// argv needs "-K" and "-": the address is only in the configuration on standard input, so without
// them curl would have nothing to fetch.
WatchRun run_curl(CommandRunner& runner, const std::vector<std::string>& argv, const CurlInput& input,
                  std::chrono::nanoseconds limit) {
  if (!input.secret_to) return run_watch_command(runner, argv, input.config, limit);
  RunRequest request = watch_request(argv, limit, false);
  // The request goes straight to watch_run, since run_watch_command would build its own and attach
  // the configuration as plain input.
  hand_child_secret(request, *input.secret_to, ChildSecret::input(input.config, input.secrets));
  return watch_run(runner, request, false);
}

namespace {

WatchRun glab(CommandRunner& runner, std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  args.insert(args.begin(), "glab");
  return run_watch_command(runner, args, std::move(input), kWatchCommandLimit);
}

// What starts or ends markup inside a table cell: emphasis, code, links, HTML and entities,
// strike-through, math, the cell's own end.
bool is_markdown_punctuation(char c) {
  // Parentheses are not in the set: once the square brackets are escaped, no labelled link can
  // form around them.
  return std::string_view("\\`*_[]<>!#|~&$").find(c) != std::string_view::npos;
}

}  // namespace

// Makes outside text fit for one table cell: "a|b" becomes "a\|b", and a line break becomes a
// space because it would end the table row. A carriage return followed by a line feed gives two
// spaces.
std::string markdown_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\r' || c == '\n') {
      out += ' ';
      continue;
    }
    if (is_markdown_punctuation(c)) out += '\\';
    out += c;
  }
  return out;
}

// The label is inserted as given, so text from outside has to pass through markdown_text first.
// Without an address the bare label is returned, not a link to nowhere.
std::string markdown_link(std::string_view label, std::string_view url) {
  if (url.empty()) return std::string(label);
  // A closing parenthesis or a space would end the link's destination early, so both are encoded:
  // "a b)" becomes "a%20b%29". The percent sign is kept, so that an address already encoded is not
  // encoded twice.
  static constexpr std::string_view kKept =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:/?#@!$&'*+,;=%";
  std::string destination;
  for (const char c : url) {
    if (kKept.find(c) != std::string_view::npos) {
      destination += c;
      continue;
    }
    // The cast matters where char is signed: a byte above 7F would otherwise be formatted as a
    // negative number. "é" in UTF-8 gives "%C3%A9".
    destination += fmt::format("%{:02X}", static_cast<unsigned char>(c));
  }
  return fmt::format("[{}]({})", label, destination);
}

// The limit counts characters, not bytes, and the ellipsis takes one of them, so a title that is
// too long ends up at no more than the limit.
std::string fit_issue_title(std::string_view title) {
  const std::string line = one_line(title);
  if (utf8_char_count(line) <= kMaxIssueTitleChars) return line;
  return std::string(first_utf8_chars(line, kMaxIssueTitleChars - 1)) + "\u2026";
}

// The note's own length is taken off the limit first, so text and note together stay within it.
// The cut is made by utf8_cut, so that no character is split in the middle.
std::string fit_alert_description(std::string_view description) {
  if (description.size() <= kMaxAlertDescriptionBytes) return std::string(description);
  const std::string note = fmt::format("\n\n(cut: {} bytes in all, over the {} this watch writes)\n",
                                       description.size(), kMaxAlertDescriptionBytes);
  return std::string(utf8_cut(description, kMaxAlertDescriptionBytes - note.size())) + note;
}

// Returns how many rows were left out, for the caller to mention. It stops at the first row that
// does not fit, even if a later, shorter one would: with five rows and the third too long, two are
// added and 3 is returned. reserve keeps room for text the caller adds afterwards.
std::size_t append_rows_within(std::string& text, const std::vector<std::string>& rows, std::size_t reserve) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (text.size() + rows[i].size() + reserve > kMaxAlertDescriptionBytes) return rows.size() - i;
    text += rows[i];
  }
  return 0;
}

// GitLab wants the whole project path as a single segment, so "group/app" with "issues" gives
// "projects/group%2Fapp/issues". Only the slash is encoded, and relative is appended untouched.
// The list already starts with "glab", so it belongs in run_watch_command, not in the glab helper,
// which would add the name again.
std::vector<std::string> glab_api_args(std::string_view project, std::string_view relative) {
  std::string path = "projects/";
  for (const char c : project) {
    if (c == '/') path += "%2F";
    else path += c;
  }
  return {"glab", "api", path + "/" + std::string(relative)};
}

namespace {

// The elements that count, in GitLab's order, with their iids as GitLab wrote them: only the
// first one's iid must be usable.
struct CountedIssue {
  // Null when the element has no iid; usable_issue refuses it only if this issue is the one
  // chosen.
  nlohmann::json iid;
  std::string title;
  std::string description;
};

// A failed command or an unreadable answer is an error, while an empty list means that no such
// issue is open. The two must stay apart: a failure taken for "none" would make open_alert_issue
// create a duplicate.
std::expected<std::vector<CountedIssue>, std::monostate> counted_alert_issues(CommandRunner& runner,
                                                                              std::string_view project,
                                                                              const IssueKey& key) {
  // GitLab holds the title as open_alert_issue shortened it, so the comparison needs the same
  // shortening; a long title would otherwise never match its own issue.
  const std::string title = fit_issue_title(key.title);
  // The search is looser than equality, so each hit is checked again below. The label is fixed to
  // "alert" whatever key.labels says, so labels without it would create an issue that later runs
  // cannot find.
  const WatchRun run = glab(runner, {"issue", "list", "-R", std::string(project), "--label", "alert", "--search",
                                     key.search, "--output", "json"});
  if (!run.ok) return std::unexpected(std::monostate{});
  const auto list = records::parse_outside_json(run.out);
  if (!list || !list->is_array()) return std::unexpected(std::monostate{});
  std::vector<CountedIssue> counted;
  for (const auto& item : *list) {
    if (!item.is_object()) continue;
    const auto state = item.find("state");
    const auto item_title = item.find("title");
    if (state == item.end() || !state->is_string() || *state != "opened") continue;
    if (item_title == item.end() || !item_title->is_string()) continue;
    const std::string& text = item_title->get_ref<const std::string&>();
    // With by_prefix, the search text "Disk on h1" also finds "Disk on h1: 91%", so a title whose
    // tail changes between runs still leads to the same issue.
    if (text != title && !(key.by_prefix && text.starts_with(key.search))) continue;
    const auto iid = item.find("iid");
    const auto description = item.find("description");
    counted.push_back(CountedIssue{iid == item.end() ? nlohmann::json() : *iid, text,
                                   description != item.end() && description->is_string() ? description->get<std::string>()
                                                                                          : std::string()});
  }
  return counted;
}

// Accepts only a whole number from zero up; a string such as "12", a fraction or a negative is
// refused. The iid later becomes a glab argument, and this way it consists of digits alone.
std::expected<FoundIssue, std::monostate> usable_issue(const CountedIssue& issue) {
  const nlohmann::json& iid = issue.iid;
  if (!(iid.is_number_unsigned() || (iid.is_number_integer() && iid.get<std::int64_t>() >= 0)))
    return std::unexpected(std::monostate{});
  return FoundIssue{std::to_string(iid.get<std::uint64_t>()), issue.title, issue.description};
}

}  // namespace

// Three outcomes: an error when GitLab gave no usable answer, an empty optional when no issue is
// open, or the issue itself.
std::expected<std::optional<FoundIssue>, std::monostate> find_alert_issue(CommandRunner& runner,
                                                                          std::string_view project,
                                                                          const IssueKey& key) {
  const auto counted = counted_alert_issues(runner, project, key);
  if (!counted) return std::unexpected(std::monostate{});
  if (counted->empty()) return std::optional<FoundIssue>{};
  // If several issues match, the first one listed counts and the others stay untouched. A bad iid
  // there is an error and not a reason to try the next.
  auto usable = usable_issue(counted->front());
  if (!usable) return std::unexpected(std::monostate{});
  return std::optional<FoundIssue>(std::move(*usable));
}

// Gives "created" or "updated", or nothing when any step failed. run_probes relies on the
// difference: it notifies unless the answer is "updated", so a lasting outage does not send a
// message on every run.
std::optional<std::string> open_alert_issue(CommandRunner& runner, std::string_view project, const IssueKey& key,
                                            std::string_view description) {
  const auto found = find_alert_issue(runner, project, key);
  // Without a reliable lookup nothing is created, since an issue may well be open already.
  if (!found) return std::nullopt;
  const std::string title = fit_issue_title(key.title);
  const std::string text = fit_alert_description(description);
  if (!*found) {
    const WatchRun created = glab(runner, {"issue", "create", "-R", std::string(project), "--title", title, "--label",
                                           key.labels, "--description", text, "--yes"});
    return created.ok ? std::optional<std::string>("created") : std::nullopt;
  }
  std::vector<std::string> args{"issue", "update", (*found)->iid, "-R", std::string(project)};
  // The titles can differ only after a match by prefix; an exact match needs no new title.
  if ((*found)->title != title) {
    args.push_back("--title");
    args.push_back(title);
  }
  // The description is replaced as a whole, so the issue shows the latest run and not a history.
  // Labels are set only at creation.
  args.push_back("--description");
  args.push_back(text);
  const WatchRun updated = glab(runner, std::move(args));
  return updated.ok ? std::optional<std::string>("updated") : std::nullopt;
}

// Title and search text are the same and must match exactly. run_probes builds an equal key to
// find the issue it closes, so a change to one key has to be made in both places.
std::optional<std::string> raise_alert(CommandRunner& runner, std::string_view project, std::string_view title,
                                       std::string_view description) {
  const IssueKey key{std::string(title), std::string(title), "alert", false};
  return open_alert_issue(runner, project, key, description);
}

// An iid counts within one project only, so it must come from find_alert_issue with the same
// project.
bool close_alert_issue(CommandRunner& runner, std::string_view project, std::string_view iid) {
  return glab(runner, {"issue", "close", std::string(iid), "-R", std::string(project)}).ok;
}

namespace {

// A folder of this user's own, no link; `closed`: no access for group or others either.
std::optional<std::string> own_folder_problem(const std::filesystem::path& folder, bool closed) {
#ifndef _WIN32
  struct stat info {};
  // lstat looks at the entry itself, so a link to a folder fails the folder test below instead of
  // passing as its target.
  if (::lstat(folder.c_str(), &info) != 0)
    return fmt::format("{}: {}", folder.string(), std::error_code(errno, std::generic_category()).message());
  if (!S_ISDIR(info.st_mode)) return fmt::format("{} is not a folder", folder.string());
  if (info.st_uid != ::geteuid()) return fmt::format("{} is not this user's own", folder.string());
  // The mask covers every group and other bit: mode 0750 leaves 050 and is refused, 0700 leaves 0
  // and passes.
  if (closed && (info.st_mode & 077) != 0) return fmt::format("{} is open to other users", folder.string());
#else
  (void)folder;
  (void)closed;
#endif
  return std::nullopt;
}

}  // namespace

// The runtime folder is checked before anything is created in it, because the protection of the
// folder below rests on it.
std::expected<std::filesystem::path, std::string> watch_lock_folder(const Env& env) {
  const auto runtime = env.get_nonempty("XDG_RUNTIME_DIR");
  if (!runtime) return std::unexpected("XDG_RUNTIME_DIR is not set");
  const std::filesystem::path root{std::string(*runtime)};
  if (auto problem = own_folder_problem(root, true)) return std::unexpected(std::move(*problem));
  // Inside a folder no one else may enter, the loop's own folder needs no mode of its own.
  const std::filesystem::path folder = root / "tavrel";
  std::error_code ec;
  // True only when the folder was made just now, so the mode of an existing one is left alone.
  // Errors from both calls are ignored here; on POSIX systems the check that follows reports a
  // folder that is missing.
  if (std::filesystem::create_directory(folder, ec))
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  if (auto problem = own_folder_problem(folder, false)) return std::unexpected(std::move(*problem));
  return folder;
}

// Gives the held lock, or an empty optional when the run goes on without one, or an error when
// another run holds it. Only the last stops the watch: a lock that cannot be set up must not
// silence the alerts.
std::expected<std::optional<LockFile>, CommandError> take_watch_lock(const Env& env, const WatchSettings& settings,
                                                                     std::string_view kind) {
  if (!settings.take_lock) return std::optional<LockFile>{};
  auto no_lock = [&](std::string_view why) {
    if (settings.warn)
      settings.warn(fmt::format("{}: no lock ({}): this run goes on without one, so a run at the same time may "
                                "raise the alert twice",
                                kind, why));
    return std::optional<LockFile>{};
  };
  const auto folder = watch_lock_folder(env);
  if (!folder) return no_lock(folder.error());
  // Each kind has its own file, so different watches do not block each other.
  const std::filesystem::path file = *folder / fmt::format("{}.lock", kind);
  LockAttempt attempt = try_lock_file(file);
  if (attempt.take == LockTake::kHeld) return std::optional<LockFile>(std::move(*attempt.lock));
  if (attempt.take == LockTake::kBusy)
    return fail(exit_code::kUnexpected,
                fmt::format("{}: another run is going on ({}): this one did nothing", kind, file.string()));
  return no_lock(fmt::format("cannot lock {}: {}", file.string(), attempt.error));
}

namespace {

// Inside a quoted value of a curl configuration a bare quote would end the value, and a backslash
// would start an escape such as \n. A real line break would let the rest be read as a further
// option, so it becomes a space.
std::string escape_config_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\r' || c == '\n') out += ' ';
    else out += c;
  }
  return out;
}

}  // namespace

// The closing line break lets further options be appended, as ntfy_curl_config and curl_input do.
std::string curl_url_config(std::string_view url) { return "url = \"" + escape_config_value(url) + "\"\n"; }

// The data option makes curl send a POST with the body, while the title travels as a header. Line
// breaks in either arrive as spaces.
std::string ntfy_curl_config(std::string_view url, std::string_view title, std::string_view body) {
  return curl_url_config(url) + "header = \"Title: " + escape_config_value(title) +
         "\"\ndata = \"" + escape_config_value(body) + "\"\n";
}

// A notification is an extra beside the issue, so nothing here fails the run: a refused address
// gives a warning, and the result of curl is ignored.
void send_ntfy(CommandRunner& runner, const WatchSettings& settings, std::string_view url, std::string_view title,
               std::string_view body) {
  auto input = curl_input(url, ntfy_curl_config(url, title, body));
  if (!input) {
    if (settings.warn) settings.warn("DISK_WATCH_NTFY_URL: " + input.error() + ": no notification sent");
    return;
  }
  (void)run_curl(runner, {"curl", "-fsS", "--max-time", "10", "-K", "-"}, *input, kWatchCommandLimit);
}

std::expected<std::string, CommandError> watch_project(const Env& env, const WatchSettings& settings) {
  const auto named = env.get_nonempty("DISK_WATCH_PROJECT");
  const std::string project = named ? std::string(*named) : settings.default_project;
  // The default from the settings is checked just like the named project, before either reaches a
  // glab command.
  if (!is_usable_project_path(project))
    return fail(exit_code::kUnexpected, "\"" + project + "\" is not a usable GitLab project path");
  return project;
}

// Tries the file, then HOSTNAME, then "unknown", so the name is never empty. Where it goes into an
// issue title, as in run_probes, it has to stay the same between runs: under a new name the old
// issue is no longer found.
std::string watch_host_name(const Env& env, const std::filesystem::path& hostname_file) {
  if (const auto text = read_file_text(hostname_file)) {
    std::string name = decode_and_trim(*text);
    if (!name.empty()) return name;
  }
  if (const auto host = env.get_nonempty("HOSTNAME")) return std::string(*host);
  return "unknown";
}

}  // namespace tavrel
