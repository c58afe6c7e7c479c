#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/dispatch_journal/loop_metrics.hpp"

namespace tavrel {
namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

constexpr std::string_view kNoStateWarning =
    "no state directory (HOME or XDG_STATE_HOME): the dispatch log is not written";

// The journal grows for ever; it is read whole, so the cap only keeps a runaway file from taking
// the machine's memory.
constexpr std::size_t kMaxJournalBytes = std::size_t{4} << 30;

const json* field(const json& event, std::string_view key) {
  if (!event.is_object()) return nullptr;
  auto it = event.find(key);
  return it == event.end() ? nullptr : &*it;
}

std::optional<std::string_view> text_field(const json& event, std::string_view key) {
  const json* value = field(event, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_ref<const std::string&>());
}

std::optional<std::uint64_t> unsigned_field(const json& event, std::string_view key) {
  const json* value = field(event, key);
  if (value == nullptr || !is_whole_count(*value)) return std::nullopt;
  return value->get<std::uint64_t>();
}

bool has_event_name(const json& event, std::string_view name) { return text_field(event, "event") == name; }

// Missing equals missing; otherwise JSON value equality.
bool same_member(const json& a, const json& b, std::string_view key) {
  const json* left = field(a, key);
  const json* right = field(b, key);
  if (left == nullptr || right == nullptr) return left == right;
  return *left == *right;
}

bool equals_text(const json& event, std::string_view key, std::string_view expected) {
  return text_field(event, key) == expected;
}

std::optional<std::string> read_journal_file(const Env& env) {
  auto path = resolve_dispatch_journal_path(env);
  if (!path) return std::nullopt;
  auto text = read_file_text(*path, kMaxJournalBytes);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Splits at "\n"; a "\r" before it is dropped; a last line without "\n" counts.
template <typename Visit>
void for_each_line(std::string_view text, Visit&& visit) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!visit(line)) return;
  }
}

// Writes the stamped line under the journal's lock; the failure text names the journal.
std::expected<void, std::string> write_event_line(const fs::path& path, const json& event,
                                                  std::chrono::milliseconds wait, bool durable) {
  auto written = append_locked_line(path, journal_line(event), wait, durable);
  if (written) return {};
  if (written.error().busy)
    return std::unexpected("could not write " + path.string() + ": another writer held the journal's lock");
  return std::unexpected("could not write " + path.string() + ": " + written.error().text);
}

// A fixed text searched for in many lines.
class Needle {
 public:
  explicit Needle(std::string text) : text_(std::move(text)), searcher_(text_.begin(), text_.end()) {}
  std::size_t find(std::string_view line, std::size_t from = 0) const {
    if (from > line.size()) return std::string_view::npos;
    const auto it = std::search(line.begin() + static_cast<std::ptrdiff_t>(from), line.end(), searcher_);
    return it == line.end() ? std::string_view::npos : static_cast<std::size_t>(it - line.begin());
  }
  std::size_t size() const { return text_.size(); }

 private:
  std::string text_;
  std::boyer_moore_horspool_searcher<std::string::const_iterator> searcher_;
};

// The texts a look at one project's lines searches for.
struct ProjectNeedles {
  explicit ProjectNeedles(std::string_view project)
      : quoted_project("\"" + std::string(project) + "\""), project_key("\"project\""), iid_key("\"iid\"") {}
  Needle quoted_project, project_key, iid_key;
};

// What a look at a line's text says of it for one project.
struct LineLook {
  enum Kind { kNoIssue, kIssue, kParse } kind = kNoIssue;
  std::uint64_t iid = 0;
};

// Reads the top-level keys of a line that holds no backslash (so no key or text is escaped) and
// finds its last "project" and "iid", as the JSON reader keeps the last of a repeated key. Any
// doubt (an escape, an odd number, something the walk does not expect) asks for a parse.
class LineScanner {
 public:
  LineScanner(std::string_view line, const ProjectNeedles& needles) : line_(line), needles_(needles) {}

  LineLook look(std::string_view project) {
    const LineLook parse{LineLook::kParse, 0};
    if (line_.find('\\') != std::string_view::npos) return parse;
    if (auto quick = look_flat(project)) return *quick;
    pos_ = 0;
    skip_blanks();
    if (!take('{')) return {};  // not an object: no issue's event
    std::optional<std::string_view> project_text;
    std::optional<std::uint64_t> iid;
    skip_blanks();
    if (!take('}')) {
      while (true) {
        skip_blanks();
        auto key = string_token();
        if (!key) return parse;
        skip_blanks();
        if (!take(':')) return parse;
        skip_blanks();
        if (*key == "project") {
          project_text = at('"') ? string_token() : std::nullopt;
          if (!project_text && !skip_value()) return parse;
        } else if (*key == "iid") {
          auto number = digits();
          if (!number) return parse;
          iid = *number;
        } else if (!skip_value()) {
          return parse;
        }
        skip_blanks();
        if (take('}')) break;
        if (!take(',')) return parse;
      }
    }
    if (project_text != project || !iid) return {};
    return {LineLook::kIssue, *iid};
  }

 private:
  // A line that opens with "{" and holds no other "{" has no nested object, so every key in it is
  // a top-level key, and without escapes a quoted key name followed by ":" is a key wherever it
  // stands. The last such key counts. None when that does not settle it (the walk does).
  std::optional<LineLook> look_flat(std::string_view project) {
    if (line_.empty() || line_[0] != '{' || line_.find('{', 1) != std::string_view::npos) return std::nullopt;
    auto value_at = [&](const Needle& quoted_key) -> std::optional<std::size_t> {
      // The last occurrence, found forwards.
      auto key = quoted_key.find(line_);
      if (key == std::string_view::npos) return std::string_view::npos;
      for (auto next = key; (next = quoted_key.find(line_, next + 1)) != std::string_view::npos;) key = next;
      pos_ = key + quoted_key.size();
      skip_blanks();
      if (!take(':')) return std::nullopt;
      skip_blanks();
      return pos_;
    };
    auto project_at = value_at(needles_.project_key);
    if (!project_at) return std::nullopt;
    if (*project_at == std::string_view::npos) return LineLook{};
    if (!at('"')) return std::nullopt;
    auto text = string_token();
    if (!text) return std::nullopt;
    if (*text != project) return LineLook{};
    auto iid_at = value_at(needles_.iid_key);
    if (!iid_at) return std::nullopt;
    if (*iid_at == std::string_view::npos) return LineLook{};
    auto number = digits();
    if (!number) return std::nullopt;
    skip_blanks();
    if (!at(',') && !at('}')) return std::nullopt;
    return LineLook{LineLook::kIssue, *number};
  }

  bool at(char c) const { return pos_ < line_.size() && line_[pos_] == c; }
  bool take(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  void skip_blanks() {
    while (pos_ < line_.size() && (line_[pos_] == ' ' || line_[pos_] == '\t' || line_[pos_] == '\r' || line_[pos_] == '\n'))
      ++pos_;
  }
  std::optional<std::string_view> string_token() {
    if (!take('"')) return std::nullopt;
    const auto end = line_.find('"', pos_);
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view text = line_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return text;
  }
  // A plain unsigned integer's number; none for any other value.
  std::optional<std::uint64_t> digits() {
    const std::size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] >= '0' && line_[pos_] <= '9') ++pos_;
    const std::string_view run = line_.substr(start, pos_ - start);
    // Fractions, exponents, signs, leading zeros and numbers past 64 bits are the parser's to judge.
    if (run.empty() || run.size() > 19 || (run.size() > 1 && run[0] == '0')) return std::nullopt;
    if (at('.') || at('e') || at('E')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : run) value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value;
  }
  // Passes over one value: a text, an object or array (nesting counted, texts inside skipped), or
  // a number or word up to its end.
  bool skip_value() {
    if (at('"')) return string_token().has_value();
    if (at('{') || at('[')) {
      std::size_t depth = 0;
      while (pos_ < line_.size()) {
        const char c = line_[pos_];
        if (c == '"') {
          if (!string_token()) return false;
          continue;
        }
        ++pos_;
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) return true;
      }
      return false;
    }
    const std::size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] != ',' && line_[pos_] != '}' && line_[pos_] != ' ' &&
           line_[pos_] != '\t' && line_[pos_] != '\r' && line_[pos_] != '\n')
      ++pos_;
    return pos_ > start;
  }

  std::string_view line_;
  const ProjectNeedles& needles_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string read_dispatch_journal_text(const Env& env) { return read_journal_file(env).value_or(""); }

JournalIndex::JournalIndex(std::string_view text, std::string_view project) : project_(project) {
  if (!is_valid_utf8(text)) return;
  // Without an escape anywhere in the line, a top-level "project" of this text has to spell it
  // as it is between quotes: a line without that spelling belongs to another project.
  const ProjectNeedles needles(project);
  for_each_line(text, [&](std::string_view line) {
    if (needles.quoted_project.find(line) == std::string_view::npos && line.find('\\') == std::string_view::npos)
      return true;
    const LineLook look = LineScanner(line, needles).look(project);
    if (look.kind == LineLook::kIssue) {
      lines_.emplace_back(look.iid, line);
    } else if (look.kind == LineLook::kParse) {
      auto value = records::parse_json_value(line);
      if (value && equals_text(*value, "project", project))
        if (auto iid = unsigned_field(*value, "iid")) lines_.emplace_back(*iid, line);
    }
    return true;
  });
  std::stable_sort(lines_.begin(), lines_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

std::vector<json> JournalIndex::events_of(std::uint64_t iid) const {
  std::vector<json> events;
  auto it = std::lower_bound(lines_.begin(), lines_.end(), iid,
                             [](const auto& entry, std::uint64_t wanted) { return entry.first < wanted; });
  for (; it != lines_.end() && it->first == iid; ++it) {
    auto value = records::parse_json_value(it->second);
    if (value && is_issue_event(*value, project_, iid)) events.push_back(std::move(*value));
  }
  return events;
}

std::optional<fs::path> resolve_dispatch_journal_path(const Env& env) {
  auto folder = state_dir(env);
  if (!folder) return std::nullopt;
  return *folder / "dispatch.jsonl";
}

void stamp_journal_event(json& event, std::uint64_t ts) {
  if (!event.is_object()) return;
  event["ts"] = ts;
  event["at"] = format_unix_time(ts);
}

std::string journal_line(const json& event) {
  return event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void append_dispatch_event(JournalContext& ctx, json event, const std::optional<fs::path>& worktree,
                           std::chrono::milliseconds wait) {
  stamp_journal_event(event, ctx.clock.unix_seconds());
  auto path = resolve_dispatch_journal_path(ctx.env);
  if (!path) {
    ctx.out.emit_warning(kNoStateWarning);
    return;
  }
  if (auto written = write_event_line(*path, event, wait, false); !written) ctx.out.emit_warning(written.error());
  spool_loop_metrics(ctx.out, ctx.env, ctx.runner, event, worktree);
}

std::expected<void, std::string> record_reviewer_reservation(JournalContext& ctx, json event,
                                                             std::chrono::milliseconds wait) {
  stamp_journal_event(event, ctx.clock.unix_seconds());
  auto path = resolve_dispatch_journal_path(ctx.env);
  if (!path) return std::unexpected(std::string(kNoStateWarning));
  auto written = write_event_line(*path, event, wait, true);
  spool_loop_metrics(ctx.out, ctx.env, ctx.runner, event, std::nullopt);
  return written;
}

std::vector<json> parse_journal_text(std::string_view text) {
  std::vector<json> events;
  if (!is_valid_utf8(text)) return events;
  for_each_line(text, [&](std::string_view line) {
    if (auto value = records::parse_json_value(line)) events.push_back(std::move(*value));
    return true;
  });
  return events;
}

std::optional<std::vector<json>> parse_journal_text_strict(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  std::vector<json> events;
  bool whole = true;
  for_each_line(text, [&](std::string_view line) {
    auto value = records::parse_json_value(line);
    if (!value || !value->is_object()) {
      whole = false;
      return false;
    }
    events.push_back(std::move(*value));
    return true;
  });
  if (!whole) return std::nullopt;
  return events;
}

std::vector<json> read_dispatch_journal(const Env& env) {
  auto text = read_journal_file(env);
  if (!text) return {};
  return parse_journal_text(*text);
}

std::optional<std::vector<json>> read_dispatch_journal_strict(const Env& env) {
  auto text = read_journal_file(env);
  if (!text) return std::nullopt;
  return parse_journal_text_strict(*text);
}

bool is_issue_event(const json& event, std::string_view project, std::uint64_t iid) {
  return equals_text(event, "project", project) && unsigned_field(event, "iid") == iid;
}

std::optional<LastClaim> read_last_claim_event(const std::vector<json>& events, std::string_view project,
                                               std::uint64_t iid) {
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (!has_event_name(*it, "claim") || !is_issue_event(*it, project, iid)) continue;
    return LastClaim{std::string(text_field(*it, "kind").value_or("?")), unsigned_field(*it, "ts").value_or(0),
                     std::string(text_field(*it, "person").value_or("?"))};
  }
  return std::nullopt;
}

const json* latest_issue_event(const std::vector<json>& events, std::string_view project, std::uint64_t iid) {
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (is_issue_event(*it, project, iid)) return &*it;
  return nullptr;
}

std::expected<void, std::string> verify_review_run_is_latest_in(const std::optional<std::vector<json>>& events,
                                                                std::string_view project, std::uint64_t iid,
                                                                const ReviewRunIdentity& identity) {
  if (!events)
    return std::unexpected(
        "the dispatch journal is missing, unreadable, or malformed; the exact reviewer run cannot be verified");
  const std::string_view lens = identity.security_scope ? "security-scope" : "general";
  for (auto it = events->rbegin(); it != events->rend(); ++it) {
    const json& event = *it;
    if (!has_event_name(event, "review_start") || !is_issue_event(event, project, iid) ||
        !equals_text(event, "label", identity.label)) {
      continue;
    }
    auto same = [&](std::string_view key, std::string_view run_key) {
      const json* mine = field(event, key);
      const json* theirs = field(identity.run, run_key);
      return mine != nullptr && theirs != nullptr && *mine == *theirs;
    };
    if (equals_text(event, "sha", identity.sha) && equals_text(event, "agent_name", identity.agent_name) &&
        equals_text(event, "kind", identity.kind) && equals_text(event, "model", identity.model) &&
        equals_text(event, "lens", lens) && same("ts", "run_started_at") && same("round", "run_round") &&
        same("tab", "run_tab")) {
      return {};
    }
    break;
  }
  return std::unexpected("the exact review run is no longer the latest run for this slot");
}

std::expected<void, std::string> verify_review_run_is_latest(const Env& env, std::string_view project,
                                                             std::uint64_t iid, const ReviewRunIdentity& identity) {
  return verify_review_run_is_latest_in(read_dispatch_journal_strict(env), project, iid, identity);
}

bool review_run_not_lost(const std::vector<json>& events, const json& run) {
  std::size_t from = 0;
  for (std::size_t i = events.size(); i > 0; --i) {
    if (has_event_name(events[i - 1], "review_start") && same_member(events[i - 1], run, "agent_name")) {
      from = i - 1;
      break;
    }
  }
  for (std::size_t i = from; i < events.size(); ++i) {
    const json& event = events[i];
    if (has_event_name(event, "review_lost") && same_member(event, run, "sha") &&
        same_member(event, run, "agent_name") && same_member(event, run, "model") && same_member(event, run, "lens")) {
      return false;
    }
  }
  return true;
}

bool is_project_claim_event(const json& event, std::string_view project) {
  return has_event_name(event, "claim") && equals_text(event, "project", project);
}

std::vector<ClaimLookback> claim_lookback(const std::vector<json>& events, std::string_view project) {
  std::vector<ClaimLookback> entries;
  for (const json& event : events) {
    if (!is_project_claim_event(event, project)) continue;
    const json* refactor = field(event, "refactor");
    entries.push_back({refactor != nullptr && refactor->is_boolean() && refactor->get<bool>(),
                       unsigned_field(event, "ts").value_or(0)});
  }
  return entries;
}

std::optional<std::uint64_t> find_event_after(const std::vector<json>& events, std::string_view project,
                                              std::uint64_t iid, std::string_view event_name, std::uint64_t since) {
  for (const json& event : events) {
    if (!is_issue_event(event, project, iid) || !has_event_name(event, event_name)) continue;
    auto ts = unsigned_field(event, "ts");
    if (ts && *ts > since) return ts;
  }
  return std::nullopt;
}

std::string_view last_path_segment(std::string_view text) {
  const auto slash = text.rfind('/');
  return slash == std::string_view::npos ? text : text.substr(slash + 1);
}

}  // namespace tavrel
