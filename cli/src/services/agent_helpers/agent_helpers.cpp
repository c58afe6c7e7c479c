/*
 * Turns loosely shaped data from outside into decisions or short display text: a process entry
 * into an orphaned agent, installer and probe JSON into single lines, event lines and summaries
 * into matches and totals. The JSON functions rest on member, value_text, whole_number and
 * text_is, which treat a missing key or a wrong type as absence, so odd input ends as "-", false
 * or nullopt. Nothing is kept between calls, and dev_checkout_folders is the one function that
 * reads the file system.
 */
#include "cli/src/services/agent_helpers/agent_helpers.hpp"

#include <charconv>
#include <limits>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Bounds the walk up the parent table, which could otherwise circle forever if its entries form a
// loop.
constexpr int kAncestryLimit = 64;

std::string_view last_part(std::string_view word) {
  const std::size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

// Splits on whitespace alone: quotes mean nothing, so a path with a space becomes two words. The
// views point into text, which must outlive them.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Any name beginning with "python" counts, so "python3.12" is covered.
bool is_interpreter(std::string_view name) {
  return name == "sh" || name == "bun" || name == "node" || name == "deno" || name == "bash" ||
         (name.starts_with("python") && name.size() >= 6);
}

// The value's text: "-" for null or nothing, a string's content (a text from outside kept on
// the line it is shown in), else compact JSON.
std::string value_text(const json* value) {
  if (!value || value->is_null()) return "-";
  if (value->is_string()) return one_line(value->get_ref<const std::string&>());
  // Invalid UTF-8 inside the value is replaced; the library's default handler would throw instead.
  return value->dump(-1, ' ', false, json::error_handler_t::replace);
}

// The pointer refers into object and lasts only as long as it does. A key holding null gives a
// pointer to that null, not nullptr.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Refuses fractions, even 3.0, and negatives. A non-negative number may be stored as signed, as
// when built from an int, hence the second branch.
std::optional<std::uint64_t> whole_number(const json* value) {
  if (!value || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto number = value->get<std::int64_t>();
  if (number < 0) return std::nullopt;
  return static_cast<std::uint64_t>(number);
}

bool text_is(const json& object, const char* key, std::string_view text) {
  const json* value = member(object, key);
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

}  // namespace

// Compares whole components, so /work/ab is not under /work/a, while a folder is under itself. It
// works on the text alone: ".." and symbolic links are not resolved, and an empty root matches
// every folder.
bool path_is_under(const fs::path& folder, const fs::path& root) {
  auto f = folder.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    while (f != folder.end() && f->empty()) ++f;
    if (f == folder.end() || *f != *r) return false;
    ++f;
  }
  return true;
}

// Reports a process that runs a listed agent program in a worktree, outside the excluded roots,
// with no pane process found among its ancestors. The result keeps the original pid, not the one
// the walk ended on.
std::optional<OrphanAgent> match_orphan_agent(const OrphanContext& context, const ProcessEntry& process) {
  const std::vector<std::string_view> words = words_of(process.command_line);
  if (words.empty()) return std::nullopt;
  auto agent = [&](std::string_view word) -> std::optional<std::string> {
    for (const std::string& name : context.agent_programs)
      if (last_part(word) == name) return name;
    return std::nullopt;
  };
  std::optional<std::string> program = agent(words[0]);
  // An agent may be a script run by an interpreter: for "node --flag /opt/bin/x" the options are
  // skipped and x is compared. Just the first word that is no option is tried, so an agent's name
  // among later arguments does not match.
  if (!program && is_interpreter(last_part(words[0]))) {
    for (std::size_t i = 1; i < words.size(); ++i) {
      if (words[i].starts_with('-')) continue;
      program = agent(words[i]);
      break;
    }
  }
  if (!program || !process.folder) return std::nullopt;
  bool under = false;
  for (const fs::path& root : context.worktree_roots) under = under || path_is_under(*process.folder, root);
  if (!under) return std::nullopt;
  for (const fs::path& root : context.excluded_roots)
    if (path_is_under(*process.folder, root)) return std::nullopt;
  std::int32_t pid = process.pid;
  // Starts at the process itself, so a pane's own process is ruled out too. With parents 50→40 and
  // 40→1, the walk checks 50 and 40, then sees a parent below 2 and reports an orphan. An unknown
  // parent or one equal to the pid also ends it that way.
  for (int step = 0; step < kAncestryLimit; ++step) {
    if (context.pane_pids.contains(pid)) return std::nullopt;
    auto parent = context.parents.find(pid);
    if (parent == context.parents.end() || parent->second < 2 || parent->second == pid)
      return OrphanAgent{*program, process.pid, *process.folder, process.flags};
    pid = parent->second;
  }
  // The limit ran out with no end to the chain found, so the process is not reported.
  return std::nullopt;
}

// A task "sync" of kind "every" with value "5m", account "root" and enabled false reads "sync:
// every 5m as root (disabled)". An unknown kind shows the bare value, and missing parts show "-".
std::string installer_task_line(const json& task) {
  const json* schedule = member(task, "schedule");
  const json* kind = schedule ? member(*schedule, "kind") : nullptr;
  const json* value = schedule ? member(*schedule, "value") : nullptr;
  std::string trigger;
  if (kind && *kind == json("at_startup")) trigger = "at startup";
  else if (kind && *kind == json("every")) trigger = "every " + value_text(value);
  else if (kind && *kind == json("daily")) trigger = "daily at " + value_text(value);
  else trigger = value_text(value);
  // Only an explicit false marks the task disabled; a missing or null field does not.
  const json* enabled = member(task, "enabled");
  return value_text(member(task, "name")) + ": " + trigger + " as " + value_text(member(task, "account")) +
         (enabled && *enabled == json(false) ? " (disabled)" : "");
}

std::string installer_list_line(const json& value) { return "- " + value_text(&value); }

std::string installer_requirement_text(const json& item) {
  if (!item.is_object() || item.empty()) return "-";
  const json* range = member(item, "range");
  return value_text(member(item, "name")) + (range && range->is_string() ? " (" + value_text(range) + ")" : "");
}

// A status outside these three is shown as it came, and null as "-".
std::string installer_status_label(const json& status) {
  if (status == json("failed")) return "FAILED";
  if (status == json("building")) return "BUILDING";
  if (status == json("not_published")) return "NOT PUBLISHED";
  return value_text(&status);
}

// Items that are not strings are skipped without leaving a gap: ["a", 3, "b"] gives "a, b". The
// flag, unlike a test for empty output, still puts a separator after an empty first string.
std::string installer_joined_list(const json& value) {
  std::string out;
  if (!value.is_array()) return out;
  bool first = true;
  for (const json& item : value) {
    if (!item.is_string()) continue;
    out += (first ? "" : ", ") + value_text(&item);
    first = false;
  }
  return out;
}

// The head must match too, so a round logged for another commit of the same iid does not count. An
// iid that is missing or written as a string gives nullopt, which equals no number.
bool is_ci_fix_round_event(const json& line, std::string_view project, std::uint64_t iid, std::string_view head) {
  return text_is(line, "event", "ci_fix_round") && text_is(line, "project", project) &&
         whole_number(member(line, "iid")) == iid && text_is(line, "head", head);
}

bool is_conflict_round_event(const json& line, std::string_view project, std::uint64_t iid) {
  return text_is(line, "event", "conflict_round") && text_is(line, "project", project) &&
         whole_number(member(line, "iid")) == iid;
}

std::optional<std::uint64_t> summary_tool_total(std::string_view summary, std::string_view tool) {
  const auto document = records::parse_outside_json(summary);
  if (!document) return std::nullopt;
  const json* tools = member(*document, "tools");
  if (!tools || !tools->is_object()) return std::nullopt;
  auto it = tools->find(std::string(tool));
  if (it == tools->end() || !it->is_object()) return std::nullopt;
  // A skipped tool yields nullopt even if it carries a total, so it cannot be mistaken for a tool
  // that ran and counted 0.
  if (text_is(*it, "status", "skipped")) return std::nullopt;
  return whole_number(member(*it, "total"));
}

std::string probe_row_text(const json& probe) {
  // The portal's texts stay on the row's one line.
  const auto cell = [&probe](const char* key) {
    const json* value = member(probe, key);
    return value && value->is_string() ? one_line(value->get_ref<const std::string&>()) : value_text(value);
  };
  return cell("name") + ": " + cell("kind") + " " + cell("address");
}

// Takes a JSON number, an RFC 3339 text or a text of digits; fractions and negative numbers give
// nullopt.
std::optional<std::uint64_t> json_unix_seconds(const json& value) {
  if (value.is_number()) return whole_number(&value);
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  // A result of 0 is not accepted here and falls through to the digits, where a date such as
  // 1970-01-01T00:00:00Z stops at its first "-" and is refused.
  if (auto seconds = parse_rfc3339_seconds(text); seconds && *seconds != 0) return seconds;
  // from_chars accepts no plus sign, so one is removed first: "+12" gives 12, "++12" nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t seconds = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be consumed, so "12s" is refused, and a number too large for 64 bits fails
  // through ec.
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return seconds;
}

std::optional<std::string> name_with_detail(std::string_view name, const json& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string(name) + " (" + value.get<std::string>() + ")";
}

// Drops other characters without a substitute, so "a b/c-1" becomes "abc-1". Different inputs can
// give the same result, and the result can be empty.
std::string sanitize_identifier(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_ascii_alnum(c) || c == '_' || c == '-') out += c;
  return out;
}

// The first entry wins if the name occurs twice, and a variable set to nothing gives an empty
// string, not nullopt.
std::optional<std::string> virtual_env_of(const std::vector<std::pair<std::string, std::string>>& env) {
  for (const auto& [name, value] : env)
    if (name == "VIRTUAL_ENV") return value;
  return std::nullopt;
}

// A missing or unreadable file gives an empty list. Lines that name no existing directory are left
// out, and duplicates are kept.
std::vector<fs::path> dev_checkout_folders(const fs::path& site_packages) {
  std::vector<fs::path> folders;
  auto text = read_file_text(site_packages / "tavrel_dev_checkout.pth");
  if (!text) return folders;
  const std::string decoded = utf8_lossy(*text);
  std::size_t start = 0;
  while (start < decoded.size()) {
    std::size_t end = decoded.find('\n', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string_view line = trim_ascii_space(std::string_view(decoded).substr(start, end - start));
    std::error_code ec;
    // The error_code overload makes a path that cannot be examined count as no directory instead
    // of throwing.
    if (!line.empty() && fs::is_directory(fs::path(std::string(line)), ec)) folders.emplace_back(std::string(line));
    start = end + 1;
  }
  return folders;
}

std::optional<std::string> read_line_trimmed(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  if (in.eof() && line.empty()) return std::nullopt;
  // Reaching the end of input means the line had no newline, so a "\r" there is kept as content;
  // it is dropped just as part of "\r\n".
  if (!in.eof() && !line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace tavrel
