/*
 * Checks how notes on a merge request become verdicts and how verdicts become a decision. Notes
 * are built as JSON by small helpers and passed through the parsers and collectors; votes are then
 * sorted by the tally, and a round built from verdict and vote pairs is asked whether it has
 * converged. Most tests are tables of cases run in a loop, sharing one trusted author id and one
 * full commit id. The last test is of another kind: it reads the program's own sources and
 * restricts which files may mention prefix matching of commit ids.
 */
#include "cli/src/issues/review/review_verdicts.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "testing/build_dirs.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// The one author the collecting tests trust. Notes by other authors, such as 7 and 99 below, must
// have no effect.
constexpr std::uint64_t kReviewer = 41;
// A full head of 40 lower-case digits, handed to the collectors as the commit under review. Many
// note bodies below spell the same digits out as literals, so changing this value alone would make
// their notes belong to another head.
constexpr std::string_view kHead = "0123abcdef0123456789abcdef0123456789abcd";

// Builds a note that passes the author and system filters by default; a test that needs a rejected
// note passes another author or overwrites "system" afterwards. The web_url ends in the id, which
// a later check on note 5 relies on.
json note(std::uint64_t id, std::string body, std::uint64_t author = kReviewer) {
  // The double braces round the author matter: {{"id", author}} becomes an object with one key,
  // while {"id", author} would become an array of two elements and the note would have no readable
  // author id.
  return {{"id", id}, {"body", std::move(body)}, {"author", {{"id", author}}},
          {"web_url", "https://gl/n/" + std::to_string(id)}, {"system", false}};
}

// Gives one well-formed FINDING line. dump() without an indent writes the JSON on a single line,
// which a line-based format needs. The id and fix can be replaced with blank text to produce a
// finding that is rejected.
std::string finding(std::string_view id, std::string_view fix = "guard it") {
  return "FINDING " + json{{"id", id}, {"path", "src/a.cpp"}, {"line", 3}, {"description", "d"}, {"fix", fix}}.dump();
}

// The parser lower-cases the head but does not judge its length, so the ten-digit head in the
// first case is still an answer; whether it fits a verdict is decided when answers are applied.
// Words after the outcome are free text, yet the outcome itself must match exactly: "refuted."
// with its full stop and "Refuted" both fail. The carriage return after "confirmed" does not
// become part of the word.
TEST(RebuttalAnswers, TheFirstLineNamesHeadFindingAndOutcome) {
  struct Case {
    const char* body;
    std::optional<RebuttalAnswer> answer;
  } cases[] = {
      {"REBUTTAL-ANSWER 0123ABCDEF F1 refuted the guard is upstream\nmore", RebuttalAnswer{"0123abcdef", "F1", 9, AnswerOutcome::kRefuted}},
      {"REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F2 confirmed\r\n", RebuttalAnswer{"0123abcdef0123456789abcdef0123456789abcd", "F2", 9, AnswerOutcome::kConfirmed}},
      {"REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F2 superseded", RebuttalAnswer{"0123abcdef0123456789abcdef0123456789abcd", "F2", 9, AnswerOutcome::kSuperseded}},
      {"\nREBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F1 refuted", std::nullopt},  // a blank first line
      {"REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F1 Refuted", std::nullopt},
      {"REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F1 refuted.", std::nullopt},
      {"REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F1", std::nullopt},
      {"rebuttal-answer 0123abcdef0123456789abcdef0123456789abcd F1 refuted", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The id 9 given to the note is the one written into each expected answer, since the
    // comparison covers all fields.
    EXPECT_EQ(parse_rebuttal_answer(note(9, c.body)), c.answer);
  }
  // A body that is a number must give no answer instead of letting the JSON library throw on a
  // wrong type.
  EXPECT_EQ(parse_rebuttal_answer(json{{"body", 3}}), std::nullopt);
  // A note id that is not a non-negative integer reads as 0.
  EXPECT_EQ(parse_rebuttal_answer(json{{"id", -4}, {"body", "REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F1 refuted"}})->note_id, 0u);
}

TEST(RebuttalAnswers, OnlyTrustedNonSystemNotesAnswer) {
  json system_note = note(3, "REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F1 refuted");
  system_note["system"] = true;
  // Five notes, two survivors: the first is by author 7, the third is a system note and the fourth
  // has no author at all. Notes 2 and 5 remain, in list order, which is why F2 comes before F4.
  const std::vector<json> notes = {note(1, "REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F1 refuted", 7), note(2, "REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F2 refuted"),
                                   system_note, json{{"id", 4}, {"body", "REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F3 refuted"}},
                                   note(5, "REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F4 confirmed")};
  const auto answers = rebuttal_answers(notes, {kReviewer});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].finding_id, "F2");
  EXPECT_EQ(answers[1].finding_id, "F4");
}

TEST(ReviewVerdicts, TheVerdictLineAndItsSettings) {
  // Filled by position: head, verdict, lens, model, available. A setting missing from the line
  // must stay nullopt.
  const VerdictTail approve{"0123abcdef0123456789abcdef0123456789abcd", Verdict::kApprove, std::nullopt, std::nullopt, std::nullopt};
  // "available=none" must read as a list that is present but empty, not as nullopt. The equality
  // tells the two apart, and the tally later treats them differently: an empty list can let a
  // same-vendor approval count, a missing one cannot.
  const VerdictTail scoped{"0123abcdef0123456789abcdef0123456789abcd", Verdict::kChanges, Lens::kSecurityScope, "claude-opus", std::vector<std::string>{}};
  // One bad word rejects the whole line, so free text such as "looks good" after the verdict
  // leaves no verdict at all. Settings may come in any order but not twice. Repeated names inside
  // one available list are kept as written: "openai,google,openai" gives three entries.
  struct Case {
    const char* line;
    std::optional<VerdictTail> tail;
  } cases[] = {
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE", approve},
      {"REVIEW 0123ABCDEF0123456789ABCDEF0123456789ABCD APPROVE", approve},
      {"REVIEW\t0123abcdef0123456789abcdef0123456789abcd   APPROVE", approve},
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd CHANGES lens=security-scope model=claude-opus available=none", scoped},
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd CHANGES available=none lens=security-scope model=claude-opus", scoped},
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE available=openai,google,openai",
       VerdictTail{"0123abcdef0123456789abcdef0123456789abcd", Verdict::kApprove, std::nullopt, std::nullopt, std::vector<std::string>{"openai", "google", "openai"}}},
      {"REVIEW 0123ab APPROVE", std::nullopt},                                   // 6 characters
      {"REVIEW 0123abc APPROVE", std::nullopt},  // a prefix names no commit
      {"REVIEW 0123abcdef0123456789abcdef0123456789abc APPROVE", std::nullopt},  // 39
      {"REVIEW 0123456789abcdef0123456789abcdef012345678 APPROVE", std::nullopt},  // 41
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcg APPROVE", std::nullopt},
      {"review 0123abcdef0123456789abcdef0123456789abcd APPROVE", std::nullopt},
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVED", std::nullopt},
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd approve", std::nullopt},
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd", std::nullopt},
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE looks good", std::nullopt},
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE lens=general lens=general", std::nullopt},
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE lens=General", std::nullopt},
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE lens=", std::nullopt},
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE model=", std::nullopt},
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE model=-opus", std::nullopt},
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE model=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt},  // 65
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE available=", std::nullopt},
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE available=openai,,google", std::nullopt},
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE available=OpenAI", std::nullopt},
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE effort=high", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(parse_verdict_tail(c.line), c.tail);
  }
  // The upper bound of a model name: 64 characters are accepted here, while the 65 in the table
  // above are refused.
  EXPECT_TRUE(parse_verdict_tail("REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE model=" + std::string(64, 'a')));
}

TEST(ReviewVerdicts, ANoteIsReadFromItsFirstLineAfterWhiteSpace) {
  // The white space before the verdict may span several lines and include non-ASCII spaces, given
  // here as UTF-8 bytes. The escape \x83 ends before the R only because R is not a hexadecimal
  // digit; a following letter from A to F would be read into the escape. Ordinary text before the
  // verdict line, as in "Summary first", makes the note no verdict.
  struct Case {
    std::string body;
    bool verdict;
  } cases[] = {
      {"\n\n  REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE\nfine", true},
      {"\xc2\xa0\xe2\x80\x83REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE", true},  // no-break and em spaces
      {"REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE\r\nthanks", true},
      {"Summary first\nREVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE", false},
      {"   \n\t", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(parse_review_note(note(5, c.body), {}).has_value(), c.verdict);
  }
  // The second FINDING line is indented by two spaces and must still be read, so both findings
  // arrive, in the order of the body.
  const auto verdict = parse_review_note(note(5, "REVIEW 0123abcdef0123456789abcdef0123456789abcd CHANGES\n" + finding("F1") + "\n  " + finding("F2")), {});
  ASSERT_TRUE(verdict);
  EXPECT_EQ(verdict->note_id, 5u);
  EXPECT_EQ(verdict->web_url, "https://gl/n/5");
  ASSERT_EQ(verdict->findings.size(), 2u);
  EXPECT_EQ(verdict->findings[1].id, "F2");
  EXPECT_EQ(verdict->findings[1].line, 3u);
  EXPECT_FALSE(verdict->findings_error);
  // A note without any body gives no verdict and does not throw.
  EXPECT_EQ(parse_review_note(json{{"id", 5}}, {}), std::nullopt);
}

// Each note must land in exactly one of the two collections. A CHANGES note needs readable
// findings, because authors dispute and reviewers answer them by id: a blank id, a blank fix or an
// id used twice makes it malformed. An APPROVE note with the same broken line stays valid, only
// with an empty findings list.
TEST(ReviewVerdicts, BrokenFindingLinesMakeOnlyAChangesNoteMalformed) {
  struct Case {
    std::string verdict;
    std::string findings;
    std::optional<std::string> error;
  } cases[] = {
      {"CHANGES", "FINDING {not json", "a FINDING line is not the findings schema: "},
      {"CHANGES", finding(" "), "a finding has an empty id"},
      {"CHANGES", finding("F1", " "), "finding F1 has no fix"},
      {"CHANGES", finding("F1") + "\n" + finding("F1"), "finding id F1 is used twice"},
      {"APPROVE", "FINDING {not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verdict + " " + c.findings);
    const std::vector<json> notes = {note(5, "REVIEW 0123abcdef0123456789abcdef0123456789abcd " + c.verdict + "\n" + c.findings)};
    const auto valid = collect_review_verdicts(notes, {kReviewer}, kHead);
    const auto malformed = collect_malformed_review_verdicts(notes, {kReviewer}, kHead);
    if (c.error) {
      EXPECT_TRUE(valid.empty());
      ASSERT_EQ(malformed.size(), 1u);
      // Compared by its beginning because the schema error goes on with details after the colon,
      // which the table does not fix.
      EXPECT_TRUE(malformed[0].findings_error->starts_with(*c.error)) << *malformed[0].findings_error;
      EXPECT_TRUE(malformed[0].findings.empty());
    } else {
      ASSERT_EQ(valid.size(), 1u);
      EXPECT_TRUE(valid[0].findings.empty());
      EXPECT_TRUE(malformed.empty());
    }
  }
}

// The verdict is note 5, so an answer counts only with a greater id, the same full head, the
// outcome "refuted" and the id of an existing finding. Refuting F1 alone leaves F2 standing and
// the verdict at CHANGES; refuting both turns it into APPROVE. The second refutation of F1, in
// note 8, must not list F1 twice, and the upper-case head in note 7 still matches.
TEST(ReviewVerdicts, RefutedFindingsTurnChangesIntoApprove) {
  const std::string changes = "REVIEW " + std::string(kHead) + " CHANGES\n" + finding("F1") + "\n" + finding("F2");
  struct Case {
    const char* name;
    std::vector<json> answers;
    Verdict verdict;
    std::vector<std::string> refuted;
  } cases[] = {
      {"one refuted", {note(6, "REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F1 refuted no")}, Verdict::kChanges, {"F1"}},
      {"both refuted",
       {note(6, "REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F1 refuted"), note(7, "REBUTTAL-ANSWER 0123ABCDEF0123456789ABCDEF0123456789ABCD F2 refuted"),
        note(8, "REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F1 refuted again")},
       Verdict::kApprove,
       {"F1", "F2"}},
      {"answers that change nothing",
       {note(5, "REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F1 refuted"),        // not later than the verdict
        note(4, "REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F2 refuted"),        // earlier
        note(6, "REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F1 confirmed"), note(7, "REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F2 superseded"),
        note(8, "REBUTTAL-ANSWER 9999abc F1 refuted"),        // another head
        note(9, "REBUTTAL-ANSWER 0123ab F2 refuted"),         // too short a head
        note(9, "REBUTTAL-ANSWER 0123abcdef F2 refuted"),     // a prefix names no commit
        note(10, "REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F9 refuted"),       // no such finding
        note(11, "REBUTTAL-ANSWER 0123abcdef0123456789abcdef0123456789abcd F2 refuted", 99)},  // not the reviewer
       Verdict::kChanges,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Verdict and answers go into one list, as both are read from the same notes by the collector.
    std::vector<json> notes = {note(5, changes)};
    notes.insert(notes.end(), c.answers.begin(), c.answers.end());
    const auto verdicts = collect_review_verdicts(notes, {kReviewer}, kHead);
    ASSERT_EQ(verdicts.size(), 1u);
    EXPECT_EQ(verdicts[0].verdict, c.verdict);
    EXPECT_EQ(verdicts[0].refuted, c.refuted);
  }
  // A CHANGES verdict without findings stays one whatever is answered.
  ReviewVerdict bare{.head = "0123abcdef0123456789abcdef0123456789abcd", .verdict = Verdict::kChanges, .note_id = 1};
  // This answer is later than the verdict and on its head, so nothing but the empty findings list
  // keeps the verdict at CHANGES. A plain "all findings are refuted" test would be true for an
  // empty list and would wrongly approve.
  apply_rebuttal_answers(bare, {RebuttalAnswer{"0123abcdef0123456789abcdef0123456789abcd", "F1", 2, AnswerOutcome::kRefuted}});
  EXPECT_EQ(bare.verdict, Verdict::kChanges);
}

TEST(ReviewVerdicts, TheNewestNoteOfEachSlotOnTheHeadWins) {
  // With id 20 this would be the newest note for model m1 and the general lens, and would replace
  // note 12 if system notes were not skipped.
  json system_note = note(20, "REVIEW 0123abcdef0123456789abcdef0123456789abcd CHANGES model=m1 lens=general\n" + finding("F1"));
  system_note["system"] = true;
  // A slot is the pair of model and lens. Notes 12 and 10 share one and the greater id wins, not
  // the later place in the list; 14 differs by lens, and 15 has neither setting. The last entry is
  // a plain JSON string, which must be passed over without an error.
  const std::vector<json> notes = {
      note(12, "REVIEW 0123abcdef0123456789abcdef0123456789abcd CHANGES model=m1 lens=general\n" + finding("F1")),
      note(10, "REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE model=m1 lens=general"),  // older, listed later
      note(14, "REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE model=m1 lens=security-scope"),
      note(15, "REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE"),                          // no model, no lens: a slot of its own
      note(16, "REVIEW fedcba9876543210fedcba9876543210fedcba98 APPROVE model=m2 lens=general"),    // another head
      note(17, "REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE model=m3 lens=general", 7),  // not trusted
      system_note,
      json("not an object"),
  };
  // The result is ordered by note id, so the checks by index expect 12, 14 and 15.
  const auto verdicts = collect_review_verdicts(notes, {kReviewer}, kHead);
  ASSERT_EQ(verdicts.size(), 3u);
  EXPECT_EQ(verdicts[0].note_id, 12u);
  EXPECT_EQ(verdicts[0].verdict, Verdict::kChanges);
  EXPECT_EQ(verdicts[1].note_id, 14u);
  EXPECT_EQ(verdicts[2].note_id, 15u);

  // A 7-character head counts for every head it begins, never for another.
  EXPECT_EQ(collect_review_verdicts({note(3, "REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE")}, {kReviewer}, kHead).size(), 1u);
  EXPECT_TRUE(collect_review_verdicts({note(3, "REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE")}, {kReviewer}, "9" + std::string(kHead)).empty());

  // A malformed newest note hides the earlier valid one of its slot.
  const std::vector<json> hidden = {note(30, "REVIEW 0123abcdef0123456789abcdef0123456789abcd APPROVE model=m1"),
                                    note(31, "REVIEW 0123abcdef0123456789abcdef0123456789abcd CHANGES model=m1\nFINDING {")};
  EXPECT_TRUE(collect_review_verdicts(hidden, {kReviewer}, kHead).empty());
  // The winner of a slot is chosen before readable and malformed notes are separated. Note 31
  // therefore appears here, and the approval in note 30 does not come back in its place.
  ASSERT_EQ(collect_malformed_review_verdicts(hidden, {kReviewer}, kHead).size(), 1u);
}

TEST(VoteTally, AgentKindsAndTheirVendors) {
  EXPECT_EQ(resolve_agent_vendor("claude"), "anthropic");
  EXPECT_EQ(resolve_agent_vendor("codex"), "openai");
  EXPECT_EQ(resolve_agent_vendor("gemini"), "google");
  // Kinds are matched exactly: a capital letter or a trailing space is enough to have no vendor.
  for (const char* kind : {"opencode", "pi", "Claude", "claude ", ""}) EXPECT_EQ(resolve_agent_vendor(kind), std::nullopt) << kind;
}

// Takes the arguments in the order the table varies them, which is not the field order of
// ReviewVote; the return statement puts them in place by position. Votes share id 1 unless told
// otherwise, so the counts in the table cannot depend on note ids.
ReviewVote vote(std::string vendor, Verdict verdict, std::optional<std::string> model = std::nullopt,
                std::optional<Lens> lens = Lens::kGeneral,
                std::optional<std::vector<std::string>> available = std::nullopt, std::uint64_t id = 1) {
  return ReviewVote{std::move(vendor), std::move(model), std::move(available), id, verdict, lens};
}

// An approval that merely repeats a counted one is dropped without a reason: in the first case two
// openai approvals and one google approval give 2, and only the anthropic vote is listed as not
// counted. For the same vendor the key is model and lens, so three claude-sonnet approvals, two of
// them on the general lens, also give 2. The author's own vendor in an available list does no
// harm, and repeated other vendors stay in the reason.
TEST(VoteTally, VotesAreCountedByVendorPolicyAndModel) {
  using V = std::vector<std::string>;
  const auto A = Verdict::kApprove;
  const auto C = Verdict::kChanges;
  struct Case {
    const char* name;
    std::vector<ReviewVote> votes;
    std::optional<std::string> author_vendor, author_model;
    bool same_vendor;
    std::size_t approvals, changes;
    std::vector<std::string> not_counted;  // describe_uncounted_reason of each, in order
  } cases[] = {
      {"other vendors count once per vendor",
       {vote("anthropic", A), vote("openai", A, "gpt", Lens::kGeneral), vote("openai", A, "gpt", Lens::kSecurityScope),
        vote("google", A)},
       "anthropic", "claude-opus", false, 2, 0, {"SameVendor"}},
      {"a same-vendor change request is no change request",
       {vote("anthropic", C)}, "anthropic", std::nullopt, false, 0, 0, {"SameVendor"}},
      {"change requests are never merged", {vote("openai", C), vote("openai", C, "m2")}, "anthropic", std::nullopt, false, 0, 2, {}},
      {"same vendor, another model, nothing else available",
       {vote("anthropic", A, "claude-sonnet", Lens::kGeneral, V{})}, "anthropic", "claude-opus", true, 1, 0, {}},
      {"same vendor, each model and lens once",
       {vote("anthropic", A, "claude-sonnet", Lens::kGeneral, V{"anthropic"}),
        vote("anthropic", A, "claude-sonnet", Lens::kGeneral, V{}),
        vote("anthropic", A, "claude-sonnet", Lens::kSecurityScope, V{})},
       "anthropic", "claude-opus", true, 2, 0, {}},
      {"same vendor while another was available",
       {vote("anthropic", A, "claude-sonnet", Lens::kGeneral, V{"anthropic", "openai", "google", "openai"})},
       "anthropic", "claude-opus", true, 0, 0, {R"(OtherVendorAvailable(["openai", "google", "openai"]))"}},
      {"same vendor without an available list",
       {vote("anthropic", A, "claude-sonnet", Lens::kGeneral)}, "anthropic", "claude-opus", true, 0, 0, {"NotAllowed"}},
      {"same vendor on the same, a default or no model",
       {vote("anthropic", A, "claude-opus", Lens::kGeneral, V{}), vote("anthropic", A, "default", Lens::kGeneral, V{}),
        vote("anthropic", A, std::nullopt, Lens::kGeneral, V{})},
       "anthropic", "claude-opus", true, 0, 0, {"SameModel", "SameModel", "SameModel"}},
      {"same vendor while the author's model is unknown",
       {vote("anthropic", A, "claude-sonnet", Lens::kGeneral, V{})}, "anthropic", std::nullopt, true, 0, 0, {"SameModel"}},
      {"same vendor while the author ran default",
       {vote("anthropic", A, "claude-sonnet", Lens::kGeneral, V{})}, "anthropic", "default", true, 0, 0, {"SameModel"}},
      {"a same-vendor change request counts when allowed", {vote("anthropic", C)}, "anthropic", "claude-opus", true, 0, 1, {}},
      {"an author kind without a vendor", {vote("anthropic", A), vote("openai", C)}, std::nullopt, std::nullopt, false, 1, 1, {}},
      {"no votes", {}, "anthropic", std::nullopt, false, 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const VoteTally tally = tally_votes(c.votes, c.author_vendor, c.author_model, c.same_vendor);
    EXPECT_EQ(tally.approvals.size(), c.approvals);
    EXPECT_EQ(tally.changes.size(), c.changes);
    std::vector<std::string> reasons;
    // The reasons are compared as text and in vote order, so this also fixes the wording that
    // describe_uncounted_reason produces, including the quoted vendor list.
    for (const auto& uncounted : tally.not_counted) reasons.push_back(describe_uncounted_reason(uncounted));
    EXPECT_EQ(reasons, c.not_counted);
  }
}

TEST(VoteTally, TheRoundConvergesOnItsNewestCountedApproval) {
  // Puts the vendor into web_url as a marker, because a ReviewVerdict has no vendor field and the
  // tie checks below need to tell apart verdicts with equal ids.
  const auto make_pair = [](std::string vendor, Verdict verdict, std::uint64_t id) {
    ReviewVerdict v{.head = "0123abcdef0123456789abcdef0123456789abcd", .verdict = verdict, .lens = Lens::kGeneral, .note_id = id, .web_url = vendor};
    return VotedVerdict{vote_of_verdict(v, vendor), v};
  };
  TalliedRound round;
  round.pairs = {make_pair("google", Verdict::kApprove, 9), make_pair("openai", Verdict::kApprove, 7),
                 make_pair("anthropic", Verdict::kApprove, 11)};
  std::vector<ReviewVote> votes;
  for (const auto& pair : round.pairs) votes.push_back(pair.vote);
  round.tally = tally_votes(votes, std::string("anthropic"), std::nullopt, false);

  // Google's note 9 and openai's note 7 count, anthropic's note 11 does not, so there are two
  // approvals: enough for 2, too few for 3.
  round.required_approvals = 2;
  ASSERT_TRUE(converged_approval(round));
  EXPECT_EQ(converged_approval(round)->note_id, 9u);  // the same-vendor note 11 is not counted
  round.required_approvals = 3;
  EXPECT_FALSE(converged_approval(round));

  round.pairs.push_back(make_pair("openai", Verdict::kChanges, 12));
  votes.push_back(round.pairs.back().vote);
  // The tally is a stored value that does not follow the pairs, so it has to be computed again
  // after a vote is added.
  round.tally = tally_votes(votes, std::string("anthropic"), std::nullopt, false);
  round.required_approvals = 1;
  // Two approvals would satisfy the required one, but a single counted change request blocks
  // convergence, even though the same vendor also approved in note 7.
  EXPECT_FALSE(converged_approval(round));
  const auto changes = changes_verdicts(round);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].note_id, 12u);

  // Zero approvals never converge, whatever is required.
  round = TalliedRound{};
  // With nothing required, 0 approvals would meet the number, yet there is no approval to return.
  round.required_approvals = 0;
  EXPECT_FALSE(converged_approval(round));

  // On equal note ids the later pair wins.
  const std::vector<VotedVerdict> tied = {make_pair("openai", Verdict::kApprove, 4), make_pair("google", Verdict::kApprove, 4)};
  EXPECT_EQ(newest_tallied_verdict(tied, {tied[0].vote, tied[1].vote})->web_url, "google");
  // Membership in the votes is checked before the id: the google pair comes later but its vote is
  // not in the list, so openai's is returned.
  EXPECT_EQ(newest_tallied_verdict(tied, {tied[0].vote})->web_url, "openai");
  EXPECT_FALSE(newest_tallied_verdict(tied, {}));
}

// A commit whose first digits match a written prefix can be made at will: only a text that holds
// a merge back (a person's change request) may name the head by a prefix. Every other reader of a
// written sha goes through `same_commit_sha`.
TEST(ReviewVerdicts, OnlyAPersonsChangeRequestMatchesAShaByItsPrefix) {
  namespace fs = std::filesystem;
  const fs::path root = fs::path(testing::source_dir()) / "cli/src";
  // Paths relative to cli/src with forward slashes, compared in full. Moving or renaming one of
  // these files means changing its entry too.
  const std::set<std::string> allowed = {"issues/review/review_disputes.cpp", "services/loop_gitlab/loop_records.cpp",
                                         "services/loop_gitlab/loop_records.hpp"};
  std::vector<std::string> found;
  // Throws when the directory does not exist, so a wrong root fails the test instead of letting it
  // pass with nothing scanned.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    // Test sources have to be left out: this one contains the searched name itself and would
    // otherwise report itself.
    if (!entry.is_regular_file() || name.find("_test.") != std::string::npos) continue;
    if (entry.path().extension() != ".cpp" && entry.path().extension() != ".hpp") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    // generic_string gives forward slashes on every platform, which the entries of the allowed set
    // need.
    const std::string relative = fs::relative(entry.path(), root).generic_string();
    // A plain text search, so mentioning the name in a comment counts as much as calling it.
    if (text.str().find("sha_prefix_matches") != std::string::npos && !allowed.contains(relative))
      found.push_back(relative);
  }
  // The leading :: reaches GoogleTest's namespace even if an enclosing namespace has a testing of
  // its own.
  EXPECT_TRUE(found.empty()) << "a written sha matched by its prefix in: " << ::testing::PrintToString(found);
}

}  // namespace
}  // namespace tavrel
