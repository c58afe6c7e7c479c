/*
 * Checks how the loop reads GitLab's JSON and what it sends back. The pure readers and label, note
 * and text checks run on hand-made JSON with no server. The calls that take a `GitLabApi` then run
 * against a loopback server with canned replies, where tests compare the exact queries and bodies
 * it recorded. The last test drives the same calls through a stateful fake project, so that a
 * label change or a posted note must show up in later reads. Work time, milestones, refill and
 * job-log redaction are covered here as well, because they read the same kinds of list.
 */
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/services/loop_gitlab/loop_records.hpp"
#include "cli/src/services/loop_gitlab/ci_jobs.hpp"
#include "cli/src/services/loop_gitlab/gitlab_pages.hpp"
#include "cli/src/services/loop_gitlab/loop_milestones.hpp"
#include "cli/src/services/loop_gitlab/refill.hpp"
#include "cli/src/services/loop_gitlab/work_time.hpp"
#include "testing/fake_gitlab.hpp"
#include "testing/loopback_server.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using Labels = std::vector<std::string>;

TEST(IssueRecord, ReadsLenientlyWithDefaults) {
  auto full = read_issue_record(json::parse(R"({
    "iid": 12, "title": "T", "description": " d ", "web_url": "u", "state": "closed",
    "labels": ["a", 3, "b"], "author": {"id": 9, "username": "bot"}, "milestone": {"title": "M1"},
    "project_id": 4, "blocking_issues_count": 0, "last_edited_by": {"id": "x"},
    "created_at": "2026-01-02T03:04:05Z"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->iid, 12u);
  EXPECT_EQ(full->description, " d ");
  EXPECT_EQ(full->labels, (Labels{"a", "b"}));
  EXPECT_EQ(full->author_id, 9u);
  EXPECT_EQ(full->milestone_title, "M1");
  EXPECT_EQ(full->blocking_issues_count, 0u);
  // An editor object whose id does not read gives 0, while a null `last_edited_by`, as in the bare
  // issue below, gives none. A reader can thus tell "edited by someone unreadable" from "no editor
  // given".
  EXPECT_EQ(full->last_edited_by_id, 0u);
  // 2026-01-02T03:04:05Z in Unix seconds: 1767225600 for the start of 2026, plus 86400 for one
  // day, plus 11045 for 03:04:05.
  EXPECT_EQ(full->created_at, 1767323045);

  // Unusable optional fields do not fail the record. A date that does not parse and a negative
  // project id both become none; the -3 must not wrap round to a huge unsigned number.
  auto bare = read_issue_record(json::parse(R"({"iid": 1, "milestone": null, "last_edited_by": null,
    "created_at": "yesterday", "project_id": -3})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->state, "opened");
  EXPECT_EQ(bare->author_id, 0u);
  EXPECT_EQ(bare->author_username, "?");
  EXPECT_FALSE(bare->milestone_title);
  EXPECT_FALSE(bare->last_edited_by_id);
  EXPECT_FALSE(bare->created_at);
  EXPECT_FALSE(bare->project_id);

  // The iid is the one field without a usable default. Text, a missing member, a negative number,
  // a fraction and a value that is no object each refuse the whole record.
  for (const char* bad : {R"({"iid": "7"})", R"({"title": "x"})", R"({"iid": -1})", R"({"iid": 1.5})", "[1]"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(read_issue_record(json::parse(bad)));
  }
}

TEST(LoopChecks, PipelinesJobsAndMergeRequests) {
  // Id 11 is the greatest but has no sha, so it does not read and cannot win. Of the two pipelines
  // with id 9 the later in the list is taken, which gives sha "c".
  const std::vector<json> pipelines = {json{{"id", 5}, {"sha", "a"}, {"status", "ok"}},
                                       json{{"id", 9}, {"sha", "b"}, {"status", "ok"}},
                                       json{{"id", 9}, {"sha", "c"}, {"status", "ok"}},
                                       json{{"id", 11}, {"status", "ok"}}};
  EXPECT_EQ(pick_newest_pipeline(pipelines)->sha, "c");
  EXPECT_FALSE(pick_newest_pipeline({json{{"id", 1}}}));

  // Only a boolean true excuses a failure: "a" is left out, but "c", whose `allow_failure` is the
  // text "true", still counts as failed. The last job failed too, yet its name is no text, so the
  // list of names cannot show it.
  const std::vector<json> jobs = {json{{"name", "a"}, {"status", "failed"}, {"allow_failure", true}},
                                  json{{"name", "b"}, {"status", "failed"}},
                                  json{{"name", "c"}, {"status", "failed"}, {"allow_failure", "true"}},
                                  json{{"name", "d"}, {"status", "success"}},
                                  json{{"name", 4}, {"status", "failed"}}};
  EXPECT_EQ(failed_job_names(jobs), (Labels{"b", "c"}));

  // For issue 12, "120-x" shares the digits but not the dash after them, so the exact "12" is the
  // first match, ahead of "12-y". For issue 1 nothing matches, though all three branches begin
  // with "1".
  const std::vector<json> mrs = {json{{"source_branch", "120-x"}, {"iid", 1}}, json{{"source_branch", "12"}, {"iid", 2}},
                                 json{{"source_branch", "12-y"}, {"iid", 3}}};
  EXPECT_EQ(find_issue_merge_request(mrs, 12)->at("iid"), 2);
  EXPECT_FALSE(find_issue_merge_request(mrs, 1));

  const json incident = {{"iid", 3}, {"title", "main is red"}, {"labels", {"severity::P0"}}, {"author", {{"id", 7}}}};
  EXPECT_TRUE(is_red_main_incident(7, incident));
  // With the bot's id unknown, authorship cannot be shown, so the check answers false rather than
  // going by title and label alone. The verify status below follows the same rule.
  EXPECT_FALSE(is_red_main_incident(std::nullopt, incident));
  EXPECT_FALSE(is_red_main_incident(8, incident));
  const json status = {{"name", "tavrel/verify"}, {"status", "success"}, {"author", {{"id", 7}}}};
  EXPECT_TRUE(is_verify_success_status(7, status));
  EXPECT_FALSE(is_verify_success_status(std::nullopt, status));
}

TEST(LoopChecks, AMergeRequestMergedWithACommit) {
  const std::string sha(40, 'a');
  // A merge request that passes. Each case lays its change over a copy of this one, so a refusal
  // comes from the changed field alone.
  const json merged = {{"state", "merged"}, {"iid", 3}, {"merge_commit_sha", sha}};
  struct Case {
    std::string name;
    json change;
    bool merged;
  } cases[] = {
      {"merged at a commit", json::object(), true},
      {"upper-case hexadecimal", {{"merge_commit_sha", std::string(40, 'F')}}, true},
      {"a 64-character commit", {{"merge_commit_sha", std::string(64, 'a')}}, false},
      {"39 characters", {{"merge_commit_sha", std::string(39, 'a')}}, false},
      {"a letter past f", {{"merge_commit_sha", std::string(39, 'a') + "g"}}, false},
      {"no commit", {{"merge_commit_sha", nullptr}}, false},
      {"closed", {{"state", "closed"}}, false},
      {"iid 0", {{"iid", 0}}, false},
      {"a negative iid", {{"iid", -3}}, false},
      {"an iid as text", {{"iid", "3"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json mr = merged;
    // `update` replaces whole top-level members and stores a null as a value, so the "no commit"
    // case has the key present and holding null, not a missing key.
    mr.update(c.change);
    EXPECT_EQ(is_merged_with_commit(mr), c.merged);
  }
  // A merged request wrapped in an array is refused: the value itself must be the object.
  EXPECT_FALSE(is_merged_with_commit(json::array({merged})));
}

// A members answer: only whole numbers of at least 0 make a pair, in the answer's order.
TEST(LoopChecks, MemberAccessLevelsTakeOnlyWholeNumbers) {
  // Only ids 7, 12 and 14 give pairs. Level 0 is a valid level and stays. Id 13.0 is whole in
  // value, but the parser holds it as a floating-point number, so it is passed over like 30.5.
  const json members = json::parse(R"([
    {"id": 7, "access_level": 40, "username": "ann", "state": "active"},
    {"id": 8, "access_level": "30"},
    {"id": 9, "access_level": 30.5},
    {"id": -1, "access_level": 30},
    {"id": 10},
    "eleven",
    {"id": 12, "access_level": 0},
    {"id": 13.0, "access_level": 30},
    {"id": 14, "access_level": 50}
  ])");
  using Pairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(collect_member_access_levels(members), (Pairs{{7, 40}, {12, 0}, {14, 50}}));
  EXPECT_EQ(collect_member_access_levels(json::array()), Pairs{});
}

TEST(LoopChecks, NoteLines) {
  struct Case {
    json body;
    std::optional<std::string> first;
  };
  // An empty body has no first line, while a body starting with a line feed has one that is empty.
  // The "\r" is dropped only as part of a "\r\n" ending; in "end\r" no line feed follows, so it
  // stays in the line.
  const Case cases[] = {{"", std::nullopt}, {json(3), std::nullopt}, {"\nrest", ""}, {"one\r\ntwo", "one"},
                        {"whole", "whole"}, {"end\r", "end\r"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    EXPECT_EQ(note_first_line(json{{"body", c.body}}), c.first);
  }
  const std::vector<json> notes = {
      json{{"author", {{"username", "eve"}}}, {"body", "<!-- gate-rebase from=abc -->"}},
      json{{"author", {{"username", "bot"}}}, {"body", "Approved\nwith words"}}};
  // The marker is in eve's note, so it does not count for the bot: both author and text must match
  // within the same note.
  EXPECT_FALSE(has_rebase_marker_note(notes, "bot"));
  EXPECT_TRUE(has_rebase_marker_note(notes, "eve"));
  EXPECT_TRUE(has_note_first_line(notes, "bot", "Approved"));
  // A first line holds no line feed, so a wanted text of two lines can never equal it, even when
  // the body is exactly that text.
  EXPECT_FALSE(has_note_first_line(notes, "bot", "Approved\nwith words"));
  // The empty text is contained in any text body, which makes it a probe for the type: a null body
  // still answers false.
  EXPECT_TRUE(note_body_contains(notes[1], ""));
  EXPECT_FALSE(note_body_contains(json{{"body", nullptr}}, ""));
}

TEST(LoopLabels, StateRemovalsKeepTheStatesExclusive) {
  struct Case {
    Labels add;
    Labels remove;
    Labels sent;
  };
  // The caller's removals come first, then the remaining state labels in the order of
  // `kAgentStateLabels`. "agent::ready" is not among those five, so it is sent only when the
  // caller lists it. Adding hold clears nothing by itself, so an issue on hold keeps the state it
  // was in, and a label that is no state, such as "plan::split", clears nothing either. In the
  // last case "agent::working" is already listed and is not sent twice.
  const Case cases[] = {
      {{"agent::working"}, {"agent::ready"},
       {"agent::ready", "agent::hold", "agent::review", "agent::blocked", "agent::question"}},
      {{"agent::review"}, {}, {"agent::hold", "agent::working", "agent::blocked", "agent::question"}},
      {{"agent::hold"}, {"x"}, {"x"}},
      {{"agent::hold"}, {}, {}},
      {{"plan::split"}, {"agent::ready"}, {"agent::ready"}},
      {{"agent::blocked"}, {"agent::working"}, {"agent::working", "agent::hold", "agent::review", "agent::question"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.add[0]);
    EXPECT_EQ(agent_state_removals(c.add, c.remove), c.sent);
  }
}

TEST(LoopLabels, SmallChecks) {
  // The greatest tier wins, not the first or the last. A leading "+" or zero is accepted when
  // digits follow, so "+3" and "03" both read as 3, but a bare "+" or nothing reads as no tier.
  // Labels outside 0 to 3 are ignored singly: "tier::-1" beside "tier::0" still gives 0.
  EXPECT_EQ(read_tier_label({"tier::2", "tier::1"}), 2u);
  EXPECT_EQ(read_tier_label({"tier::7"}), std::nullopt);
  EXPECT_EQ(read_tier_label({"tier::"}), std::nullopt);
  EXPECT_EQ(read_tier_label({"tier::+"}), std::nullopt);
  EXPECT_EQ(read_tier_label({"tier::+3"}), 3u);
  EXPECT_EQ(read_tier_label({"tier::03"}), 3u);
  EXPECT_EQ(read_tier_label({"tier::-1", "tier::0"}), 0u);
  // With no current model every model label counts as another one; with "model::a" current, only
  // "model::b" is left.
  EXPECT_EQ(list_other_model_labels({"model::a", "x", "model::b"}, std::nullopt), (Labels{"model::a", "model::b"}));
  EXPECT_EQ(list_other_model_labels({"model::a", "model::b"}, "model::a"), (Labels{"model::b"}));
  // An owner label counts whether or not state labels are excluded; the flag affects the five
  // state labels alone. "agent::ready" shares their prefix but is not one of them.
  EXPECT_TRUE(is_owner_or_state_label("owner::portal", true));
  EXPECT_FALSE(is_owner_or_state_label("agent::review", true));
  EXPECT_TRUE(is_owner_or_state_label("agent::review", false));
  EXPECT_FALSE(is_owner_or_state_label("agent::ready", false));

  // Only the whole sha names a commit: a prefix, however long, can be ground to match.
  const std::string full = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_TRUE(same_commit_sha("0123456789ABCDEF0123456789ABCDEF01234567", full));
  EXPECT_FALSE(same_commit_sha(full.substr(0, 7), full));
  EXPECT_FALSE(same_commit_sha(full.substr(0, 39), full));
  EXPECT_FALSE(same_commit_sha(full + "0", full));
  // The two texts are equal and 40 long, but "g" is no hexadecimal digit. Equality alone is not
  // enough to name a commit.
  EXPECT_FALSE(same_commit_sha("0123456789abcdef0123456789abcdef0123456g", "0123456789abcdef0123456789abcdef0123456g"));
  EXPECT_TRUE(sha_prefix_matches("0123456789ABCDEF", full));
  // Six digits are one short of the minimum of 7. The next line fails at the other end: 41 digits
  // run past a sha of 40, so they cannot be its prefix.
  EXPECT_FALSE(sha_prefix_matches("012345", full));
  EXPECT_FALSE(sha_prefix_matches(full + "0", full));
  // A SHA-256 head: a prefix of 48 of its 64 digits still names it.
  const std::string full256 = full + "89abcdef01234567abcdef01";
  EXPECT_TRUE(sha_prefix_matches(full256.substr(0, 48), full256));

  EXPECT_TRUE(is_safe_name("7"));
  EXPECT_TRUE(is_safe_name("gpt-5.1_codex"));
  // One byte over the limit of 64, then three marks that are allowed inside a name but not at its
  // start, then a space, a non-ASCII letter and the empty text.
  for (const std::string& bad : {std::string(65, 'a'), std::string("-a"), std::string(".a"), std::string("_a"),
                                std::string("a b"), std::string("caf\xC3\xA9"), std::string()}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_safe_name(bad));
  }
  EXPECT_EQ(take_date_part("2026-12-27T10:00:00Z"), "2026-12-27");
  // Nothing is checked or filled in: a text shorter than 10 bytes comes back as it is, so a caller
  // cannot rely on getting a full date.
  EXPECT_EQ(take_date_part("2026-12"), "2026-12");
}

TEST(LoopLabels, ClosingReferences) {
  struct Case {
    const char* text;
    bool closes;
  };
  // The keyword must stand as a word of its own, so "prefix" and "unfixed" do not close, and only
  // white space may come before the "#", so "Closes:" does not either. A non-ASCII letter counts
  // as a letter on both sides: "éfix #12" and "#12é" are refused. A reference to another issue
  // does not end the search, as "closes #1 and fixes #12" shows. The split literal before "fix" is
  // needed because "f" would otherwise be read as part of the hexadecimal escape.
  const Case cases[] = {
      {"Closes #12", true},         {"fixes #12,", true},     {"RESOLVED #12.", true}, {"x\nfixed\t #12", true},
      {"\xC3\xA9t\xC3\xA9: Fix #12", true},
      {"closes #123", false},       {"prefix #12", false},    {"Closes: #12", false},  {"Closes #12a", false},
      {"#12", false},               {"unfixed #12", false},   {"closes #12\xC3\xA9", false},
      {"\xC3\xA9" "fix #12", false}, {"closes #1 and fixes #12", true}, {"CLOSES #12 \xC3\x89", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(closes_issue_reference(c.text, 12), c.closes);
  }
}

// A note as GitLab lists it. `system` is written as false by default because `pick_marker_note`
// finds only a note that says it is no system note. A discarded value leaves the field out.
json note(std::uint64_t id, std::uint64_t author, std::string body, json system = false) {
  json n{{"id", id}, {"author", {{"id", author}}}, {"body", std::move(body)}};
  if (!system.is_discarded()) n["system"] = std::move(system);
  return n;
}

TEST(MarkerNote, OnlyTheBotsOneUntouchedNoteCounts) {
  const std::string marker = "<!-- reminder r1 -->";
  const std::string body = marker + "\nplease review";
  struct Case {
    const char* name;
    std::vector<json> notes;
    MarkerNoteLookup lookup;
  };
  // The right author and body, but without the `system` field. Absence is not read as false, so
  // this note is untrusted.
  json unmarked_system = note(4, 7, body);
  unmarked_system.erase("system");
  // A note takes part as soon as its body contains the marker. Absent therefore means that no note
  // contains it, and one stray quote of it by another user spoils an otherwise good note: two
  // notes hold the marker where exactly one may. The added "." in "edited" leaves the marker whole
  // but breaks the exact body. The id is given for a found note alone.
  const Case cases[] = {
      {"found", {note(1, 9, "other"), note(4, 7, body)}, {MarkerLookupKind::kFound, 4}},
      {"edited", {note(4, 7, body + ".")}, {MarkerLookupKind::kUntrusted, std::nullopt}},
      {"posted twice", {note(4, 7, body), note(5, 7, body)}, {MarkerLookupKind::kUntrusted, std::nullopt}},
      {"quoted by another", {note(3, 9, "> " + marker), note(4, 7, body)}, {MarkerLookupKind::kUntrusted, std::nullopt}},
      {"a system note", {note(4, 7, body, true)}, {MarkerLookupKind::kUntrusted, std::nullopt}},
      {"no system field", {unmarked_system}, {MarkerLookupKind::kUntrusted, std::nullopt}},
      {"another author alone", {note(4, 9, body)}, {MarkerLookupKind::kUntrusted, std::nullopt}},
      {"none", {note(4, 7, "plain")}, {MarkerLookupKind::kAbsent, std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pick_marker_note(c.notes, 7, marker, body), c.lookup);
  }
}

// Gives each test its own loopback server and a client bound to the project "grp/repo". `ca_` is
// declared before `server_` because members are built in declaration order and the server's
// constructor takes the CA; the HTTP client gets the same CA's certificate.
class LoopProjectTest : public ::testing::Test {
 protected:
  LoopProjectTest() : server_(ca_) {
    auto client = build_http_client(curl_client_factory(), ca_.ca_pem());
    api_ = *new_gitlab_api(server_.url(), "grp/repo", "glpat-x", *client);
  }
  testing::TestCa ca_;
  testing::LoopbackServer server_;
  GitLabApi api_;
};

TEST_F(LoopProjectTest, TheLabelSwitchIsOnePut) {
  server_.on("PUT", "/api/v4/projects/grp/repo/issues/12", testing::Reply{200, "{}"});
  ASSERT_TRUE(set_agent_state_label(api_, 12, {"agent::working"}, {"agent::ready"}));
  ASSERT_TRUE(set_agent_state_label(api_, 12, {"agent::hold"}, {}));
  const auto log = server_.requests();
  // Two calls make two requests, so the labels are switched without reading the issue first.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].body,
            R"({"add_labels":"agent::working","remove_labels":"agent::ready,agent::hold,agent::review,agent::blocked,agent::question"})");
  // With nothing to remove, `remove_labels` is still sent, as an empty text.
  EXPECT_EQ(log[1].body, R"({"add_labels":"agent::hold","remove_labels":""})");
}

// The working time takes every page of the issue's label events: a review pause on page 2 is
// still a pause. A first answer that is no list gives no events; a later page that is no list, or
// a list longer than the pages read, fails the reading rather than giving a time drawn from part
// of the history.
TEST_F(LoopProjectTest, WorkTimeReadsEveryPageOfTheLabelEvents) {
  // The span measured is 1000 seconds, and the event times below are offsets from its start.
  const std::uint64_t since = 1'800'000'000, now = since + 1000;
  const auto event = [](int id, const char* label, const char* action, std::uint64_t at) {
    return json{{"id", id}, {"label", {{"name", label}}}, {"action", action}, {"created_at", format_unix_time(at)}};
  };
  // "per_page=" itself ends in "page=", so the search starts after its 9 characters. A query with
  // no page number after it stands for page 1.
  const auto page_of = [](const testing::RecordedRequest& request) {
    const auto at = request.query.find("page=", request.query.find("per_page=") + 9);
    return at == std::string::npos ? 1 : std::stoi(request.query.substr(at + 5));
  };
  struct Case {
    const char* name;
    std::function<json(int page)> page;
    std::optional<std::uint64_t> worked;
  };
  // A full page of 100 events makes the reader ask for the next one. In the first case page 2
  // holds a review from second 100 to second 400, so 300 of the 1000 seconds are a pause and 700
  // remain. In the last case no page is ever short, so the reader runs into its page limit. An
  // expected none stands for a failed reading, not for zero time.
  const std::vector<Case> cases = {
      {"the review pause on the second page",
       [&](int page) {
         json items = json::array();
         if (page == 1)
           for (int i = 0; i < 100; ++i) items.push_back(event(i + 1, "kind::bug", "add", since + 1));
         if (page == 2) {
           items.push_back(event(101, "agent::review", "add", since + 100));
           items.push_back(event(102, "agent::review", "remove", since + 400));
         }
         return items;
       },
       700},
      {"a second page that is no list",
       [&](int page) {
         json items = json::array();
         for (int i = 0; i < 100; ++i) items.push_back(event(i + 1, "kind::bug", "add", since + 1));
         return page == 1 ? items : json{{"message", "x"}};
       },
       std::nullopt},
      {"a first page that is no list", [](int) { return json{{"message", "x"}}; }, 1000},
      {"a list past every page read",
       [&](int page) {
         json items = json::array();
         for (int i = 0; i < 100; ++i) items.push_back(event(page * 1000 + i, "kind::bug", "add", since + 1));
         return items;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler takes `c` by reference, which holds because the reading is done within the same
    // turn of the loop. The next turn registers its own handler for the same path.
    server_.on("GET", "/api/v4/projects/grp/repo/issues/12/resource_label_events",
               [&](const testing::RecordedRequest& request) { return testing::Reply{200, c.page(page_of(request)).dump()}; });
    const auto worked = read_agent_work_time(api_, "grp/repo", 12, std::nullopt, {}, since, now);
    // The error may be read only when there is one, so an unexpected success prints an empty
    // message.
    ASSERT_EQ(worked.has_value(), c.worked.has_value()) << (worked ? std::string() : worked.error().message);
    if (c.worked) {
      EXPECT_EQ(*worked, *c.worked);
    }
  }
}

TEST_F(LoopProjectTest, ListsAndMarkerLookups) {
  // The iid given as text and the missing iid are skipped without failing the list, so issues 2
  // and 3 remain, in GitLab's order.
  json issues = json::array({{{"iid", "1"}}, {{"iid", 2}}, {{"title", "x"}}, {{"iid", 3}}});
  server_.on("GET", "/api/v4/projects/grp/repo/issues", testing::Reply{200, issues.dump()});
  auto listed = list_open_issues_by_label(api_, "agent::ready");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1].iid, 3u);
  // The requests are checked by position in the log: this is the first, the merge request list the
  // second. A request added before either would shift them.
  EXPECT_EQ(server_.requests()[0].query, "labels=agent%3A%3Aready&state=opened&per_page=100&order_by=created_at&sort=asc");

  server_.on("GET", "/api/v4/projects/grp/repo/merge_requests",
             testing::Reply{200, R"([{"iid": 31, "source_branch": "12-fix"}])"});
  // The list above gives this merge request without a sha. Finding "s" later shows that
  // `get_merge_request` took only the iid 31 from the list, by way of the branch "12-fix", and
  // then asked for the full object.
  server_.on("GET", "/api/v4/projects/grp/repo/merge_requests/31", testing::Reply{200, R"({"iid": 31, "sha": "s"})"});
  auto mrs = list_bot_merge_requests(api_, std::nullopt, "tavrel-agent");
  ASSERT_TRUE(mrs);
  EXPECT_EQ(server_.requests()[1].query, "state=opened&per_page=100&author_username=tavrel-agent");
  auto mr = get_merge_request(api_, *mrs, 12);
  ASSERT_TRUE(mr && *mr);
  EXPECT_EQ((**mr)["sha"], "s");

  server_.on("GET", "/api/v4/projects/grp/repo/issues/5/notes", testing::Reply{404, "{}"});
  // A history that cannot be read is unavailable, not absent; otherwise a caller could take an
  // unread marker for one never posted and post it again.
  EXPECT_EQ(find_marker_note(api_, "m", "m", 5, 7).kind, MarkerLookupKind::kUnavailable);
  server_.on("GET", "/api/v4/projects/grp/repo/issues/6/notes",
             testing::Reply{200, json::array({note(8, 7, "m")}).dump()});
  EXPECT_EQ(find_marker_note(api_, "m", "m", 6, 7), (MarkerNoteLookup{MarkerLookupKind::kFound, 8}));
}

// The loop's lists of issues, merge requests and milestones fail on a success that is no list, as
// on GitLab away, where each was read as empty: no issue ready, no merge request open, no
// milestone, nothing to refill.
TEST_F(LoopProjectTest, ListsThatAreNoListFailAsGitlabAway) {
  std::string answer;
  // With `listed` set, a query without "milestone=" gets an empty list and only the query for a
  // milestone's issues gets the bad answer, so the failure comes from that one. `answer` is held
  // by reference, so a handler registered once serves each body in turn.
  const auto reply = [&](bool listed) {
    return [&answer, listed](const testing::RecordedRequest& r) {
      return testing::Reply{200, listed && r.query.find("milestone=") == std::string::npos ? "[]" : answer};
    };
  };
  // The error a read ended with, if any.
  const auto error_of = [](const auto& read) { return read ? std::nullopt : std::optional<CommandError>(read.error()); };
  const struct {
    const char* name;
    const char* path;
    std::function<std::optional<CommandError>()> read;
  } cases[] = {
      {"issues by label", "/issues", [&] { return error_of(list_open_issues_by_label(api_, "agent::ready")); }},
      {"the bot's merge requests", "/merge_requests",
       [&] { return error_of(list_bot_merge_requests(api_, 100, "tavrel-agent")); }},
      {"milestones", "/milestones", [&] { return error_of(list_active_milestones(api_)); }},
      {"a milestone's issues to refill", "/issues",
       [&] { return error_of(plan_split_issues(api_, 1, 5, false, 100, [](std::uint64_t) { return std::nullopt; })); }},
  };
  // Matched to `cases` by index: only the fourth row is the refill. Adding or moving a case means
  // changing this array with it.
  const bool refill_rows[] = {false, false, false, true};
  server_.on("GET", "/api/v4/projects/grp/repo/labels/plan%3A%3Asplit", testing::Reply{200, R"({"name":"plan::split"})"});
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    server_.on("GET", std::string("/api/v4/projects/grp/repo") + c.path, reply(refill_rows[i]));
    // The milestones row before this one left a handler that answers no list. The refill needs a
    // readable milestone to get as far as its issues, so the path is given a good list again.
    if (refill_rows[i])
      server_.on("GET", "/api/v4/projects/grp/repo/milestones", testing::Reply{200, R"([{"title":"M1"}])"});
    // All three are valid JSON, so the reading fails on the type of the answer and not on its
    // parsing.
    for (const char* body : {R"({"message":"rate limited"})", "3", R"("list")"}) {
      SCOPED_TRACE(std::string(c.name) + " " + body);
      answer = body;
      const auto error = c.read();
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, 7);
      EXPECT_EQ(error->message, std::string("GitLab: ") + c.path + " did not answer a list");
    }
  }
}

// The loop's moves against the stateful fake project: what it sends is what the fake keeps.
TEST(LoopOnFakeGitlab, ClaimNoteAndLookupAgainstAStatefulProject) {
  testing::TestCa ca;
  testing::LoopbackServer server(ca);
  testing::FakeGitlab gitlab(server);
  gitlab.accept_token("glpat-bot");
  // Three kinds of label at once: ready is removed because the caller asks for it, hold because a
  // new state comes in, and the owner label must survive.
  gitlab.add_issue("grp/repo", 12, json{{"title", "Fix"}, {"labels", {"agent::ready", "agent::hold", "owner::portal"}},
                                         {"author", {{"id", 3}}}});
  // GitLab gives at most 100 notes a page, so the claim note posted below can be missed or
  // miscounted unless the whole history is read.
  for (int i = 0; i < 150; ++i) gitlab.add_note("grp/repo", 12, json{{"body", "chatter"}, {"author", {{"id", 3}}}});
  auto client = build_http_client(curl_client_factory(), ca.ca_pem());
  const GitLabApi api = *new_gitlab_api(server.url(), "grp/repo", "glpat-bot", *client);

  ASSERT_TRUE(set_agent_state_label(api, 12, {"agent::working"}, {"agent::ready"}));
  EXPECT_EQ(gitlab.issue_puts(),
            (std::vector<std::string>{
                R"({"add_labels":"agent::working","remove_labels":"agent::ready,agent::hold,agent::review,agent::blocked,agent::question"})"}));
  EXPECT_EQ(gitlab.issue_now("grp/repo", 12)["labels"], json({"owner::portal", "agent::working"}));

  const std::string body = "<!-- claim r1 -->\nclaimed";
  ASSERT_TRUE(post_issue_note(api, 12, body));
  auto notes = fetch_notes_paged(api, "/issues/12/notes");
  ASSERT_TRUE(notes) << notes.error().message;
  EXPECT_EQ(notes->size(), 151u);
  // Looked up as user 100, the author under which the fake keeps what this client posts. The 150
  // chatter notes come from user 3 and do not hold the marker.
  const auto found = find_marker_note(api, "<!-- claim r1 -->", body, 12, 100);
  EXPECT_EQ(found.kind, MarkerLookupKind::kFound);
  ASSERT_TRUE(found.id);
  // The marker is still in place after the edit, but the body is no longer the expected one. The
  // note becomes untrusted rather than absent, so it does not look as if no claim had been made.
  gitlab.edit_note("grp/repo", 12, *found.id, body + " (edited)");
  EXPECT_EQ(find_marker_note(api, "<!-- claim r1 -->", body, 12, 100).kind, MarkerLookupKind::kUntrusted);

  // Both branches fit issue 12. Only the author tells them apart, so the narrowing to the bot's
  // own must happen in the list, before the search by branch.
  gitlab.add_merge_request("grp/repo", json{{"iid", 31}, {"source_branch", "12-fix"}, {"author", {{"id", 100}}}});
  gitlab.add_merge_request("grp/repo", json{{"iid", 32}, {"source_branch", "12-other"}, {"author", {{"id", 3}}}});
  auto mrs = list_bot_merge_requests(api, 100, "tavrel-agent");
  ASSERT_TRUE(mrs);
  ASSERT_EQ(mrs->size(), 1u);
  auto mr = get_merge_request(api, *mrs, 12);
  ASSERT_TRUE(mr && *mr);
  EXPECT_EQ((**mr)["iid"], 31);
  gitlab.add_pipeline("grp/repo", json{{"id", 5}, {"sha", "a"}, {"status", "success"}});
  gitlab.add_pipeline("grp/repo", json{{"id", 9}, {"sha", "b"}, {"status", "failed"}});
  gitlab.add_job("grp/repo", 9, json{{"id", 77}, {"name", "check"}, {"status", "failed"}},
                 "\x1b[31mcompiling\x1b[0m\nexport GITLAB_TOKEN=glpat-zz\nerror: a test failed\n");
  auto pipelines = get_gitlab_project_list(api, "/pipelines");
  ASSERT_TRUE(pipelines);
  // Pipeline 9 is taken for its greater id, and its number then leads to the jobs, as in a real
  // look at a red pipeline.
  const auto newest = pick_newest_pipeline(pipelines->get<std::vector<json>>());
  ASSERT_TRUE(newest);
  auto jobs = get_gitlab_project_list(api, "/pipelines/" + std::to_string(newest->id) + "/jobs");
  ASSERT_TRUE(jobs);
  EXPECT_EQ(failed_job_names(jobs->get<std::vector<json>>()), (std::vector<std::string>{"check"}));
  auto trace = get_gitlab_project_text(api, "/jobs/77/trace");
  ASSERT_TRUE(trace);
  // The colour codes are gone and the line that exports a token is dropped whole, while the lines
  // around it stay.
  EXPECT_EQ(redact_job_log(*trace, 40), "compiling\nerror: a test failed");
  EXPECT_FALSE(get_gitlab_project_text(api, "/jobs/78/trace"));

  testing::Reply busy{429, "{}"};
  busy.headers.push_back({"Retry-After", "30"});
  gitlab.fault("GET", "/issues", busy);
  // Counted before the call so that the last check can show a single request: a 429 is returned to
  // the caller at once, with no second try, even though the reply carries a Retry-After.
  const auto before = server.requests().size();
  auto listed = list_open_issues_by_label(api, "agent::ready");
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message, "GitLab answered 429 for /issues");
  EXPECT_EQ(listed.error().code, 5);
  EXPECT_EQ(server.requests().size(), before + 1);
}

}  // namespace
}  // namespace tavrel
