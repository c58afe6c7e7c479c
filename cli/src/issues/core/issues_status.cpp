// `issues status`: every open issue with a state label, in board order, with its merge request and
// head pipeline where it is worked on or reviewed, and what the dispatch journal says of it.

#include "cli/src/issues/core/issues_status.hpp"

#include <fmt/format.h>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/issues/core/loop_identity.hpp"
#include "cli/src/issues/core/run_state.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

struct BoardRow {
  std::string_view state;
  std::string_view label;
  bool with_merge_requests;
};
// The array's order is the order of the output. Only the working and review rows look up merge
// requests, which spares the other rows those calls.
constexpr BoardRow kBoard[] = {
    {"ready", "agent::ready", false},     {"working", "agent::working", true}, {"review", "agent::review", true},
    {"blocked", "agent::blocked", false}, {"hold", "agent::hold", false},
};

json member_or_null(const json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  // An absent key and a value that is not an object both read as null, so callers need to test
  // only the type of what they get.
  auto it = value.find(key);
  return it == value.end() ? json(nullptr) : *it;
}

// The merge request's part of the data: its number, address and head pipeline.
json merge_request_data(const json& mr) {
  json pipeline = nullptr;
  const json head = member_or_null(mr, "head_pipeline");
  if (head.is_object()) {
    const json id = member_or_null(head, "id");
    const json status = member_or_null(head, "status");
    // An id that is not a number or a status that is not a string becomes null; without a head
    // pipeline the whole member stays null.
    pipeline = {{"id", id.is_number() ? id : json(nullptr)}, {"status", status.is_string() ? status : json(nullptr)}};
  }
  return {{"iid", member_or_null(mr, "iid")}, {"url", member_or_null(mr, "web_url")}, {"pipeline", pipeline}};
}

// The "ts" of the issue's newest claim, as written.
json claim_ts(const std::vector<json>& events, std::string_view project, std::uint64_t iid) {
  // Walks from the end, so the first match is the claim recorded last. The event is matched to the
  // issue before its members are read.
  for (auto it = events.rbegin(); it != events.rend(); ++it)
    if (is_issue_event(*it, project, iid) && it->value("event", json()) == "claim") return it->value("ts", json());
  return nullptr;
}

}  // namespace

JournalIndex index_status_journal(const Env& env, std::string_view project, std::vector<std::uint64_t> iids) {
  return JournalIndex::read(env, project, std::move(iids), {"how", "kind", "person", "sha", "ts"},
                            JournalScope::kFromLastClaim);
}

std::string format_claim_age(std::uint64_t seconds) {
  // Rounds down and never goes beyond hours: 59 gives 59s, 3599 gives 59m, 3725 gives 1h02m and
  // 90000 gives 25h00m.
  if (seconds < 60) return fmt::format("{}s", seconds);
  if (seconds < 3600) return fmt::format("{}m", seconds / 60);
  return fmt::format("{}h{:02}m", seconds / 3600, seconds % 3600 / 60);
}

// Titles come from GitLab and names from the journal: each stays on its row, so a line break in
// one can never forge the row of another issue.
std::string status_issue_line(const StatusLine& line) {
  // The state is padded to eight characters and the number to five, so issue 12 in the working row
  // starts "working  #   12" and the titles line up.
  std::string text = fmt::format("{:<8} #{:>5} {}", line.state, line.iid, one_line(line.title));
  if (line.merge_request)
    text += fmt::format("  !{} pipeline {}", line.merge_request->iid, one_line(line.merge_request->pipeline_status));
  // Tested before the ordinary claim, because such a claim carries an age of 0 and would otherwise
  // read as "claimed 0s ago".
  if (line.claim && line.claim->unreadable_ts)
    text += fmt::format("  ({}, claimed at an unknown time: its ts {} is no whole number of seconds)",
                        one_line(line.claim->person), one_line(first_utf8_chars(*line.claim->unreadable_ts, 40)));
  else if (line.claim)
    text += fmt::format("  ({}, claimed {} ago)", one_line(line.claim->person), format_claim_age(line.claim->age));
  text += "\n";
  if (line.review) {
    const std::string& sha = line.review->sha;
    // The nine spaces set this second line under the "#" of the first. Empty parts show as "-",
    // and the sha is cut to ten characters.
    text += fmt::format("         review: round {}, reviewer {}, last verdict {} {}\n", line.review->round,
                        line.review->reviewer.empty() ? "-" : one_line(line.review->reviewer),
                        line.review->verdict.empty() ? "-" : one_line(line.review->verdict),
                        sha.empty() ? std::string("-") : one_line(first_utf8_chars(sha, 10)));
  }
  return text;
}

// The text and the JSON are built side by side and emitted once at the end, so a failed GitLab
// call returns its error without a partial board.
Outcome run_issues_status(const StatusArgs& args, RunContext& ctx) {
  const std::string project = resolve_dispatch_project(ctx.env, args.project);
  const PortalHost host{ctx.services.clock, ctx.services.http};
  DispatchIdentity identity =
      TAVREL_TRY(resolve_dispatch_identity(ctx.out, ctx.env, ctx.config_dir, project, host, ctx.services.runner));
  // Every row is listed, with the merge requests of its issues, before the journal is read, so
  // that it is read once for the issues shown; GitLab is asked row after row, in board order.
  struct ListedRow {
    // Refers to an element of kBoard, which lives as long as the program, so the reference stays
    // valid when `rows` grows.
    const BoardRow& row;
    std::vector<IssueRecord> issues;
    std::vector<std::optional<json>> merge_requests;
  };
  std::vector<ListedRow> rows;
  std::vector<std::uint64_t> iids;
  for (const BoardRow& row : kBoard) {
    auto listed_issues = TAVREL_TRY(list_open_issues_by_label(identity.api, row.label));
    // This reference is good only until the next emplace_back, which may move the elements; it is
    // used within this pass of the loop alone.
    ListedRow& listed = rows.emplace_back(ListedRow{row, std::move(listed_issues), {}});
    if (row.with_merge_requests) {
      // Fetched once for the row and shared by its issues, rather than once per issue.
      const json page = TAVREL_TRY(get_gitlab_project_array(identity.api, "/merge_requests",
                                                            {{"state", "opened"}, {"per_page", "100"}}));
      const std::vector<json> opened(page.begin(), page.end());
      // Pushes one entry per issue, empty when there is no merge request, so that both lists share
      // the same index below.
      for (const IssueRecord& issue : listed.issues)
        listed.merge_requests.push_back(TAVREL_TRY(get_merge_request(identity.api, opened, issue.iid)));
    }
    for (const IssueRecord& issue : listed.issues) iids.push_back(issue.iid);
  }
  const JournalIndex index = index_status_journal(ctx.env, project, std::move(iids));
  // Read once, so every age on the board is measured from the same moment.
  const std::uint64_t now = ctx.services.clock.unix_seconds();

  json issues = json::array();
  std::string text;
  for (const auto& [row, listed, merge_requests] : rows) {
    for (std::size_t at = 0; at < listed.size(); ++at) {
      const IssueRecord& issue = listed[at];
      StatusLine line{std::string(row.state), issue.iid, issue.title, std::nullopt, std::nullopt, std::nullopt};
      const std::vector<json>& events = index.events_of(issue.iid);
      // Null when the journal holds nothing about this issue, which the "last_event" member below
      // allows for.
      const json* latest = latest_issue_event(events, project, issue.iid);
      // All keys are set from the start, so each issue has the same shape; the blocks below
      // overwrite only what they have data for.
      json item = {{"iid", issue.iid},         {"title", issue.title},   {"url", issue.web_url},
                   {"state", row.state},       {"mr", nullptr},          {"review", nullptr},
                   {"claimed_at", nullptr},    {"elapsed_s", nullptr},   {"kind", nullptr},
                   {"last_event", latest != nullptr ? member_or_null(*latest, "event") : json(nullptr)},
                   {"labels", json::array()},  {"milestone", nullptr},   {"needs_human", false},
                   {"merged_at", nullptr}};
      if (auto claim = read_last_claim_event(events, project, issue.iid)) {
        item["kind"] = claim->kind;
        // A time that is no whole number of seconds reads as none: an age from it would be made up.
        const json ts = claim_ts(events, project, issue.iid);
        // Tests the value as written in the journal, not the parsed claim->ts. When it fails,
        // claimed_at and elapsed_s stay null while the kind and the person are still shown.
        if (!is_whole_count(ts)) {
          // With the replace handler, bytes that are not UTF-8 are substituted; the default
          // handler would throw and end the whole listing.
          line.claim = StatusLine::Claim{claim->person, 0, ts.dump(-1, ' ', false, json::error_handler_t::replace)};
        } else {
          // The numbers are unsigned, so a claim stamped ahead of this clock would wrap to a huge
          // age. With now at 100 and a claim at 130 the age is 0.
          const std::uint64_t age = now > claim->ts ? now - claim->ts : 0;
          item["claimed_at"] = format_unix_time(claim->ts);
          item["elapsed_s"] = age;
          line.claim = StatusLine::Claim{claim->person, age, std::nullopt};
        }
      }
      const IssueRunState state = replay_issue_run_state(events, project, issue.iid);
      // With neither a round nor a reviewer, "review" stays null and the second text line is left
      // out.
      if (state.rounds > 0 || state.reviewer_kind) {
        StatusLine::Review review{state.rounds, state.reviewer_kind.value_or(""), "", ""};
        json sha = nullptr;
        // The sha of the last verdict comes first, then the newest reviewed one. With neither, the
        // JSON has null and the text shows "-".
        if (state.last_verdict) {
          review.verdict = state.last_verdict->verdict;
          review.sha = state.last_verdict->sha;
          sha = review.sha;
        } else if (!state.reviewed_shas.empty()) {
          review.sha = state.reviewed_shas.back();
          sha = review.sha;
        }
        item["review"] = {{"round", state.rounds},
                          {"reviewer", state.reviewer_kind ? json(*state.reviewer_kind) : json(nullptr)},
                          {"verdict", state.last_verdict ? json(state.last_verdict->verdict) : json(nullptr)},
                          {"sha", sha}};
        line.review = std::move(review);
      }
      // Has to be tested before indexing: in the other rows `merge_requests` is empty.
      if (row.with_merge_requests) {
        if (const std::optional<json>& mr = merge_requests[at]) {
          item["mr"] = merge_request_data(*mr);
          const json& pipeline = item["mr"]["pipeline"];
          // A merge request without a pipeline gives null here, which the text shows as "none" and
          // the JSON keeps as null.
          const json status = member_or_null(pipeline, "status");
          line.merge_request = StatusLine::MergeRequest{json_value_text(&item["mr"]["iid"]),
                                                        status.is_string() ? status.get<std::string>() : "none"};
        }
      }
      text += status_issue_line(line);
      issues.push_back(std::move(item));
    }
  }
  // Only the text is replaced; the JSON result still carries an empty array.
  if (issues.empty()) text = "no issue carries an agent:: label\n";
  return ctx.out.emit_result({{"identity", identity.identity}, {"project", project}, {"issues", std::move(issues)}},
                             text);
}

}  // namespace tavrel
