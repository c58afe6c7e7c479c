/*
 * Keeps a milestone's surviving mutants as text in a GitLab issue: renders the block, parses it
 * back, finds the issue again, and judges whether the survivors or a stale run stand in the way of
 * closing. Rendering and parsing share the markers, prefixes and table layout and have to change
 * together, because one check renders the parsed ledger again and demands an identical
 * description. Lookups go by exact title and label. The functions that plan labels and fields send
 * nothing themselves; they return what an update should contain.
 */
#include "cli/src/services/loop_gitlab/hardening_ledger.hpp"

#include <algorithm>
#include <charconv>

#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

// HTML comments, so they do not show in rendered Markdown yet can be found by plain search.
// Changing a marker or a prefix makes the blocks already stored in issues unreadable to the
// parser.
constexpr std::string_view kBegin = "<!-- hardening:begin -->";
constexpr std::string_view kEnd = "<!-- hardening:end -->";
constexpr std::string_view kCountPrefix = "Survivors: ";
constexpr std::string_view kRunPrefix = "Run on main: ";

std::string_view trim(std::string_view s) { return trim_ascii_space(s); }

// A decimal count as people may edit it: an optional "+", digits only, no overflow.
std::optional<std::uint64_t> read_decimal(std::string_view text) {
  // `from_chars` takes no leading "+", hence the removal: "+12" reads as 12, while "+" alone
  // becomes empty and is refused below.
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing the end pointer refuses trailing text such as "12 files", and the error code covers
  // both a missing digit and a number too large for 64 bits.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The cells of a table row, split at every pipe not escaped by a backslash.
std::vector<std::string_view> row_cells(std::string_view row) {
  std::vector<std::string_view> cells;
  std::size_t start = 0;
  for (std::size_t i = 0; i < row.size(); ++i) {
    // A pipe after a backslash belongs to the cell, so `a \| b` stays whole.
    if (row[i] == '|' && (i == 0 || row[i - 1] != '\\')) {
      cells.push_back(trim(row.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The text after the last pipe is a cell too, even when empty: "| a | b | c |" gives five cells,
  // the first and last empty, which is the shape the parser asks for.
  cells.push_back(trim(row.substr(start)));
  return cells;
}

bool has_label(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : ",") + word;
  return out;
}

}  // namespace

// Doubles as the search key: the lookups compare titles exactly, so new wording here would leave
// existing ledgers unfound.
std::string ledger_title(std::string_view milestone) { return "Hardening " + std::string(milestone); }

// `decode_code_span_cell` has to undo whatever this writes, or a freshly rendered ledger would not
// match its own parse.
std::string encode_code_span_cell(std::string_view text) { return markdown_code(text, true); }

// Measures the opening run of backticks, requires an equally long closing run, strips the padding
// of longer fences, then removes the backslash before each pipe. Anything of another shape gives
// no value.
std::optional<std::string> decode_code_span_cell(std::string_view cell) {
  std::size_t fence = 0;
  while (fence < cell.size() && cell[fence] == '`') ++fence;
  // Keeps the two fences from overlapping and the lengths below from wrapping: "```" counts as a
  // fence of 3 but has only 3 characters where 6 are needed.
  if (fence == 0 || cell.size() < 2 * fence) return std::nullopt;
  if (cell.substr(cell.size() - fence).find_first_not_of('`') != std::string_view::npos) return std::nullopt;
  std::string_view inner = cell.substr(fence, cell.size() - 2 * fence);
  // A fence of two or more needs one space of padding on each side, which lets the text itself
  // begin or end with a backtick: "`` `x` ``" leaves " `x` " inside and yields "`x`".
  if (fence >= 2) {
    if (inner.size() < 2 || inner.front() != ' ' || inner.back() != ' ') return std::nullopt;
    inner = inner.substr(1, inner.size() - 2);
  }
  std::string text;
  for (std::size_t i = 0; i < inner.size(); ++i) {
    // Skips just the backslash; the next turn of the loop adds the pipe. Backslashes before other
    // characters are kept.
    if (inner[i] == '\\' && i + 1 < inner.size() && inner[i + 1] == '|') continue;
    text += inner[i];
  }
  return text;
}

// The number written comes from the rows, not from `ledger.count`. A parsed block that claims 5
// survivors but lists 3 is therefore rendered with 3 and no longer equals its source.
std::string format_hardening_block(const HardeningLedger& ledger) {
  std::string block(kBegin);
  block += "\n" + std::string(kCountPrefix) + std::to_string(ledger.survivors.size()) + "\n\n";
  block += std::string(kRunPrefix) + (ledger.run_sha ? markdown_code(*ledger.run_sha) : std::string("unknown")) + "\n";
  if (ledger.survivors.empty()) {
    block += "\nNo surviving mutant.\n";
  } else {
    // The parser recognises data rows by their leading "| `", which the header and separator rows
    // lack, so the first column has to stay a code span.
    block += "\n| File | Line | Mutant |\n| --- | --- | --- |\n";
    for (const Survivor& s : ledger.survivors)
      block += "| " + encode_code_span_cell(s.file) + " | " + std::to_string(s.line) + " | " +
               encode_code_span_cell(s.mutant) + " |\n";
  }
  block += kEnd;
  return block;
}

// `ledger_matches_rendering` compares this whole text, not only the block, so any change of
// wording makes existing descriptions stop matching until they are rewritten.
std::string render_ledger_description(std::string_view milestone, std::string_view block) {
  std::string text = "The hardening ledger of milestone **" + std::string(milestone) +
                     "**: the mutants that survive the nightly mutation run on main (" +
                     markdown_code_list({std::string(kMutationJobs[0]), std::string(kMutationJobs[1])}) +
                     "). `tavrel issues hardening sync` rewrites the block between the markers; edit only outside it.\n";
  text +=
      "\n"
      "## Goal\n"
      "Kill the surviving mutants listed below: add or sharpen tests (or simplify the code) so each one is caught.\n"
      "## Non-goals\n"
      "No behaviour change beyond what a test needs; no unrelated refactors.\n"
      "## Allowed paths\n"
      "portal/\n"
      "## Verification plan\n"
      "The package's tests and its mutation run on the changed files (cargo mutants for portal/cli, portal/api and "
      "portal/devkit; Stryker for portal/web); the next nightly run updates this ledger.\n"
      "## Tier hint\n"
      "1: tests only.\n"
      "\n"
      "## Survivors\n";
  text += block;
  text += "\n";
  return text;
}

// Gives no value without both markers and a readable count; a malformed table row is merely
// skipped.
std::optional<HardeningLedger> parse_hardening_block(std::string_view description) {
  const auto begin = description.find(kBegin);
  if (begin == std::string_view::npos) return std::nullopt;
  // Searching from the opening marker ignores an end marker that stands earlier in the
  // description.
  const auto end = description.find(kEnd, begin);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view block = description.substr(begin, end + kEnd.size() - begin);
  std::optional<std::uint64_t> count;
  HardeningLedger ledger;
  while (!block.empty()) {
    const auto nl = block.find('\n');
    const std::string_view line = trim(block.substr(0, nl));
    // Consumes the line with its newline, or everything left when there is none, so the loop
    // always moves on and ends.
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 1);
    if (line.size() >= kCountPrefix.size() && line.starts_with(kCountPrefix)) {
      count = read_decimal(trim(line.substr(kCountPrefix.size())));
    } else if (line.size() >= kRunPrefix.size() && line.starts_with(kRunPrefix)) {
      // The commit is rendered as a code span, so the backticks come off first. The word "unknown"
      // stands for no recorded run and maps back to an empty `run_sha`.
      std::string_view run = trim(line.substr(kRunPrefix.size()));
      while (run.starts_with('`')) run.remove_prefix(1);
      while (run.ends_with('`')) run.remove_suffix(1);
      if (run == "unknown") ledger.run_sha.reset();
      else ledger.run_sha = std::string(run);
    } else if (line.size() >= 3 && line.starts_with("| `")) {
      const auto cells = row_cells(line);
      // Five cells are the three columns plus the empty ones outside the outer pipes; an unescaped
      // pipe inside a value gives more, and the row is passed over.
      if (cells.size() != 5 || !cells[0].empty() || !cells[4].empty()) continue;
      auto file = decode_code_span_cell(cells[1]);
      auto number = read_decimal(cells[2]);
      auto mutant = decode_code_span_cell(cells[3]);
      // A row with one undecodable cell is left out whole, while `count` still comes from its own
      // line, so `count` and the number of survivors can differ.
      if (file && number && mutant) ledger.survivors.push_back(Survivor{std::move(*file), *number, std::move(*mutant)});
    }
  }
  if (!count) return std::nullopt;
  ledger.count = *count;
  return ledger;
}

// Exact comparison after a round trip: text added around the block, an altered count or a row the
// parser skipped each make it false.
bool ledger_matches_rendering(const IssueRecord& issue, std::string_view milestone, const HardeningLedger& ledger) {
  return issue.description == render_ledger_description(milestone, format_hardening_block(ledger));
}

// All conditions must hold, and an unknown bot id fails at once. An absent last editor passes, but
// one other than the bot does not. The title is held against the issue's own milestone, so an
// issue moved to another milestone fails until it is retitled.
bool is_trusted_hardening_ledger(const IssueRecord& issue, std::optional<std::uint64_t> bot_user_id) {
  if (!issue.milestone_title) return false;
  if (!bot_user_id || issue.author_id != *bot_user_id) return false;
  if (issue.last_edited_by_id && *issue.last_edited_by_id != *bot_user_id) return false;
  if (!has_label(issue.labels, kHardeningLabel)) return false;
  if (issue.title != ledger_title(*issue.milestone_title)) return false;
  const auto ledger = parse_hardening_block(issue.description);
  return ledger && ledger_matches_rendering(issue, *issue.milestone_title, *ledger);
}

std::optional<IssueRecord> find_hardening_ledger(const json& issues, std::string_view milestone) {
  if (!issues.is_array()) return std::nullopt;
  const std::string title = ledger_title(milestone);
  std::optional<IssueRecord> found;
  for (const json& value : issues) {
    auto issue = read_issue_record(value);
    if (!issue || issue->title != title || !has_label(issue->labels, kHardeningLabel)) continue;
    // Among duplicates the lowest iid wins whatever the order of the list: iids 12 and 7 give 7,
    // so repeated runs settle on the same issue.
    if (!found || issue->iid < found->iid) found = std::move(issue);
  }
  return found;
}

// Asks for issues in every state so that a closed ledger is found again, which
// `ledger_update_fields` can then reopen.
std::expected<std::optional<IssueRecord>, CommandError> read_hardening_ledger(const GitLabApi& api,
                                                                             std::string_view milestone) {
  // Read as a list or not at all: another answer taken for "no ledger" would file a second one.
  const json page = TAVREL_TRY(get_gitlab_project_array(
      api, "/issues",
      {{"labels", std::string(kHardeningLabel)}, {"milestone", std::string(milestone)}, {"state", "all"},
       {"per_page", "100"}}));
  return find_hardening_ledger(page, milestone);
}

// A failed request passes up as an error, whereas a missing branch or an answer of unexpected
// shape gives an empty value, which `close_check_hardening` reports as "head_unknown".
std::expected<std::optional<std::string>, CommandError> read_main_head(const GitLabApi& api) {
  const std::optional<json> branch = TAVREL_TRY(call_gitlab_project(api, "/repository/branches/main"));
  if (!branch || !branch->is_object()) return std::nullopt;
  // `value` throws on anything but a JSON object, so each level is tested before the next lookup;
  // the null default makes an absent key fail the following test.
  const json commit = branch->value("commit", json());
  if (!commit.is_object()) return std::nullopt;
  const json id = commit.value("id", json());
  if (!id.is_string()) return std::nullopt;
  return id.get<std::string>();
}

LedgerLabelPlan plan_ledger_labels(const std::vector<std::string>& labels, bool keep_ready) {
  LedgerLabelPlan plan;
  for (const std::string_view own : {kHardeningLabel, kLedgerOwnerLabel})
    if (!has_label(labels, own)) plan.add.emplace_back(own);
  // GitLab lets an issue hold one label per "::" scope, so adding "agent::ready" would displace a
  // state such as "agent::review". Ready is therefore added only when no other agent state is
  // present.
  const bool other_state = std::any_of(labels.begin(), labels.end(), [](const std::string& label) {
    return label.starts_with("agent::") && label != "agent::ready";
  });
  const bool ready = has_label(labels, "agent::ready");
  if (!keep_ready && ready) plan.remove.emplace_back("agent::ready");
  if (keep_ready && !other_state && !ready) plan.add.emplace_back("agent::ready");
  return plan;
}

// Holds just the fields that differ; an empty object means the issue is already up to date. The
// comparison uses `labels` as passed in, not `issue.labels`.
json ledger_update_fields(const IssueRecord& issue, std::string_view description,
                          const std::vector<std::string>& labels, bool keep_ready) {
  json fields = json::object();
  if (issue.description != description) fields["description"] = description;
  const LedgerLabelPlan plan = plan_ledger_labels(labels, keep_ready);
  if (!plan.add.empty()) fields["add_labels"] = joined(plan.add);
  if (!plan.remove.empty()) fields["remove_labels"] = joined(plan.remove);
  if (issue.state != "opened") fields["state_event"] = "reopen";
  return fields;
}

// The order matters: each test establishes the optional that later lines dereference, and the
// first obstacle is the one reported. No value means nothing stands in the way.
std::optional<LedgerRefusal> close_check_hardening(const std::optional<HardeningLedger>& ledger,
                                                   const std::optional<std::string>& head) {
  if (!ledger) return LedgerRefusal{"no_ledger", "the milestone has no hardening ledger: run `tavrel issues hardening sync`"};
  // Uses the stated count instead of the parsed rows, so survivors whose rows could not be read
  // still block.
  if (ledger->count > 0) return LedgerRefusal{"survivors", std::to_string(ledger->count) + " surviving mutants remain"};
  if (!ledger->run_sha) return LedgerRefusal{"run_unknown", "the ledger does not record the main commit of its run"};
  if (!head) return LedgerRefusal{"head_unknown", "main's head cannot be read"};
  if (*head != *ledger->run_sha)
    return LedgerRefusal{"stale_run", "main moved since the run (" + *ledger->run_sha + " -> " + *head +
                                          "): the merges since are not mutation-tested"};
  return std::nullopt;
}

// Returns the first match in list order, not the worst one. Each title is checked against that
// issue's own milestone, so one list may span several milestones.
std::optional<BrakingLedger> find_braking_ledger(const std::vector<json>& issues, std::uint64_t threshold) {
  for (const json& value : issues) {
    const auto issue = read_issue_record(value);
    if (!issue || !issue->milestone_title || issue->title != ledger_title(*issue->milestone_title) ||
        !has_label(issue->labels, kHardeningLabel))
      continue;
    const auto ledger = parse_hardening_block(issue->description);
    // Strictly above: with a threshold of 10, a count of 10 passes and 11 brakes.
    if (ledger && ledger->count > threshold)
      return BrakingLedger{*issue->milestone_title, issue->iid, ledger->count, threshold};
  }
  return std::nullopt;
}

}  // namespace tavrel
