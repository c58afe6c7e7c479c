// The hardening ledger: the block survives a round trip whatever its texts hold, edits make
// it untrusted, the lowest iid is the ledger, labels follow the count, and the close check
// answers in its order.

#include "cli/src/services/loop_gitlab/hardening_ledger.hpp"

#include <gtest/gtest.h>

#include "cli/src/services/loop_gitlab/ready_sections.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;
// Forty hex digits, the length of a full SHA-1 commit id. The tests use it both as a ledger's run
// and as main's head, so the two compare equal.
const std::string kSha = "0123456789abcdef0123456789abcdef01234567";

TEST(HardeningLedger, BlockRoundTripsAwkwardTexts) {
  // The rows stand in Survivor order, file first, so the comparison below holds whether or not
  // formatting sorts them. Between them they carry a pipe in a path, a pipe in a mutant, backtick
  // runs of one and two, a trailing backtick, a backslash before a pipe and a non-ASCII path. The
  // two empty ledgers differ only in whether the run is known.
  const HardeningLedger cases[] = {
      {{}, kSha, 0},
      {{}, std::nullopt, 0},
      {{{"src/a.rs", 3, "replace + with -"},
        {"src/a|b.rs", 7, "a | b"},
        {"src/c.rs", 9, "``code`` and `one`"},
        {"src/d.rs", 12, "ends with `"},
        {"src/é.rs", 1, "\\| stays"}},
       kSha,
       5},
  };
  for (const auto& ledger : cases) {
    const std::string block = format_hardening_block(ledger);
    SCOPED_TRACE(block);
    // The text on both sides shows that the block is found inside a longer description and that
    // nothing around it is read as a row.
    EXPECT_EQ(parse_hardening_block("before\n" + block + "\nafter"), ledger);
  }
  // This pins the exact bytes. Trust compares a description byte for byte with a fresh rendering,
  // so a change of wording here also makes ledgers written with the old wording untrusted.
  EXPECT_EQ(format_hardening_block({{}, kSha, 0}),
            "<!-- hardening:begin -->\nSurvivors: 0\n\nRun on main: `" + kSha +
                "`\n\nNo surviving mutant.\n<!-- hardening:end -->");
}

TEST(HardeningLedger, CodeSpanCells) {
  // The fence is one backtick longer than the longest run inside. "plain" has no run and gets one
  // backtick without padding; "x `y` z" has a run of one and gets two, with a space inside each
  // fence; a run of two gets three.
  struct Case {
    std::string text, cell;
  } cases[] = {
      {"plain", "`plain`"},
      {"a|b", "`a\\|b`"},
      {"x `y` z", "`` x `y` z ``"},
      {"two `` ticks", "``` two `` ticks ```"},
  };
  // A line break would end the table row: the cell holds it as a space.
  EXPECT_EQ(encode_code_span_cell("a\n| b"), "`a \\| b`");
  for (const auto& c : cases) {
    EXPECT_EQ(encode_code_span_cell(c.text), c.cell);
    EXPECT_EQ(decode_code_span_cell(c.cell), c.text);
  }
  // In turn: no fence, an opening fence that is not closed, a two-backtick fence without the
  // padding that encoding writes, a lone backtick, and a closing fence shorter than the opening
  // one.
  for (const std::string bad : {"plain", "`open", "``x``", "`", "``` a ``"}) EXPECT_EQ(decode_code_span_cell(bad), std::nullopt) << bad;
}

TEST(HardeningLedger, ParsingAnEditedBlock) {
  const std::string begin = "<!-- hardening:begin -->\n", end = "<!-- hardening:end -->";
  // The overflowing count has twenty nines, more than the 18446744073709551615 a 64-bit count can
  // hold. In the last case only row `a` reads: `b` has a line that is no number, `c` has a mutant
  // outside a code span and `d` has a fourth cell. The count still stays 3 as written, and the
  // carriage returns do no harm.
  struct Case {
    std::string name;
    std::string description;
    std::optional<HardeningLedger> want;
  } cases[] = {
      {"no end marker", begin + "Survivors: 1\n", std::nullopt},
      {"end marker only before the begin", end + "\n" + begin + "Survivors: 1\n", std::nullopt},
      {"no count line", begin + "Run on main: `abc`\n" + end, std::nullopt},
      {"an unreadable count", begin + "Survivors: 1x\n" + end, std::nullopt},
      {"an overflowing count", begin + "Survivors: 99999999999999999999\n" + end, std::nullopt},
      {"a later count wins, + allowed, run unknown",
       begin + "Survivors: 2\nSurvivors: +3\nRun on main: `abc`\nRun on main: unknown\n" + end,
       HardeningLedger{{}, std::nullopt, 3}},
      {"rows that do not read are skipped",
       begin + "Survivors: 3\r\n| `a` | 1 | `m` |\r\n| `b` | x | `m` |\n| `c` | 2 | m |\n| `d` | 3 | `m` | extra |\n" + end,
       HardeningLedger{{{"a", 1, "m"}}, std::nullopt, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_hardening_block(c.description), c.want);
  }
}

// Builds the issue as user 100 would have written it through the sync. Tests copy it and change
// single fields, so it must stay trusted for bot id 100.
IssueRecord sync_written(std::string milestone, const HardeningLedger& ledger) {
  IssueRecord issue;
  issue.iid = 5;
  issue.title = ledger_title(milestone);
  issue.milestone_title = milestone;
  issue.labels = {"hardening", "owner::portal"};
  issue.author_id = 100;
  issue.description = render_ledger_description(milestone, format_hardening_block(ledger));
  return issue;
}

TEST(HardeningLedger, TrustedOnlyAsTheBotWroteIt) {
  const HardeningLedger ledger{{{"a.rs", 1, "m"}, {"b.rs", 2, "n"}}, kSha, 2};
  const IssueRecord written = sync_written("M01 intake", ledger);
  EXPECT_TRUE(missing_ready_sections(written.description).empty());
  EXPECT_TRUE(is_trusted_hardening_ledger(written, 100));
  // Each case departs from the trusted issue in one respect, so a failure points at the one check
  // that let it through. The bot id defaults to 100, the author's id.
  struct Case {
    std::string name;
    IssueRecord issue;
    std::optional<std::uint64_t> bot = 100;
  } cases[] = {
      {"no milestone", [&] { auto i = written; i.milestone_title.reset(); return i; }()},
      {"no bot id", written, std::nullopt},
      {"another author", [&] { auto i = written; i.author_id = 7; return i; }()},
      {"last edited by a person", [&] { auto i = written; i.last_edited_by_id = 7; return i; }()},
      {"no hardening label", [&] { auto i = written; i.labels = {"owner::portal"}; return i; }()},
      {"another title", [&] { auto i = written; i.title = "Hardening M02"; return i; }()},
      {"text added outside the block", [&] { auto i = written; i.description += "ps\n"; return i; }()},
      {"a count that disagrees with the rows",
       [&] {
         auto i = written;
         const auto at = i.description.find("Survivors: 2");
         // "Survivors: 2" is 12 characters long, so only that text is replaced and the two rows
         // stay as they were.
         i.description.replace(at, 12, "Survivors: 3");
         return i;
       }()},
  };
  for (const auto& c : cases) EXPECT_FALSE(is_trusted_hardening_ledger(c.issue, c.bot)) << c.name;
  // An edit by the bot itself keeps the trust, which a later sync of the same issue relies on.
  IssueRecord self_edited = written;
  self_edited.last_edited_by_id = 100;
  EXPECT_TRUE(is_trusted_hardening_ledger(self_edited, 100));
}

TEST(HardeningLedger, TheLowestIidIsTheLedger) {
  // Only 9 and 6 qualify, and 9 comes first, so taking the first match would fail. Issue 4 lacks
  // the label, 2 has a trailing space in its title, and the last one's iid is a string rather than
  // a number.
  const json page = json::array({
      {{"iid", 9}, {"title", "Hardening M01"}, {"labels", {"hardening"}}},
      {{"iid", 4}, {"title", "Hardening M01"}, {"labels", {"other"}}},
      {{"iid", 6}, {"title", "Hardening M01"}, {"labels", {"hardening"}}},
      {{"iid", 2}, {"title", "Hardening M01 "}, {"labels", {"hardening"}}},
      {{"iid", "1"}, {"title", "Hardening M01"}, {"labels", {"hardening"}}},
  });
  ASSERT_TRUE(find_hardening_ledger(page, "M01"));
  EXPECT_EQ(find_hardening_ledger(page, "M01")->iid, 6u);
  EXPECT_FALSE(find_hardening_ledger(page, "M02"));
  // An answer that is not an array yields no ledger instead of an exception.
  EXPECT_FALSE(find_hardening_ledger(json::object(), "M01"));
}

TEST(HardeningLedger, LabelsAndFieldsFollowTheCount) {
  using Labels = std::vector<std::string>;
  // Another `agent::` state stops `agent::ready` from being added, but does not stop it from being
  // removed once `keep_ready` is false.
  struct Case {
    Labels labels;
    bool keep_ready;
    Labels add, remove;
  } cases[] = {
      {{}, true, {"hardening", "owner::portal", "agent::ready"}, {}},
      {{}, false, {"hardening", "owner::portal"}, {}},
      {{"hardening", "owner::portal", "agent::ready"}, true, {}, {}},
      {{"hardening", "owner::portal", "agent::ready"}, false, {}, {"agent::ready"}},
      {{"hardening", "owner::portal", "agent::working"}, true, {}, {}},
      {{"hardening", "owner::portal", "agent::working", "agent::ready"}, false, {}, {"agent::ready"}},
  };
  for (const auto& c : cases) {
    const LedgerLabelPlan plan = plan_ledger_labels(c.labels, c.keep_ready);
    EXPECT_EQ(plan.add, c.add);
    EXPECT_EQ(plan.remove, c.remove);
  }
  IssueRecord closed = sync_written("M01", {{}, kSha, 0});
  closed.state = "closed";
  // The record itself carries `hardening`, yet the label is added: the plan works from the labels
  // passed in, not from those in the record.
  EXPECT_EQ(ledger_update_fields(closed, "new", {"owner::portal"}, true),
            json({{"description", "new"}, {"add_labels", "hardening,agent::ready"}, {"state_event", "reopen"}}));
  const IssueRecord current = sync_written("M01", {{}, kSha, 0});
  // With the same text, the same labels and an open issue there is no field to send.
  EXPECT_EQ(ledger_update_fields(current, current.description, current.labels, false), json::object());
}

TEST(HardeningLedger, CloseCheckAnswersInOrder) {
  const HardeningLedger clean{{}, kSha, 0};
  // Each row clears the obstacle of the row before and leaves later ones in place, which fixes the
  // order of the checks. The second ledger has a count of 2 and no rows, so the count decides, not
  // the list.
  struct Case {
    std::optional<HardeningLedger> ledger;
    std::optional<std::string> head;
    std::optional<std::string> reason;
  } cases[] = {
      {std::nullopt, std::nullopt, "no_ledger"},
      {HardeningLedger{{}, std::nullopt, 2}, std::nullopt, "survivors"},
      {HardeningLedger{{}, std::nullopt, 0}, std::nullopt, "run_unknown"},
      {clean, std::nullopt, "head_unknown"},
      {clean, "ffff", "stale_run"},
      {clean, kSha, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto refusal = close_check_hardening(c.ledger, c.head);
    EXPECT_EQ(refusal ? std::optional(refusal->reason) : std::nullopt, c.reason);
  }
  EXPECT_EQ(close_check_hardening(clean, "ffff")->message,
            "main moved since the run (" + kSha + " -> ffff): the merges since are not mutation-tested");
}

TEST(HardeningLedger, TheBrakeIsStrictlyOverTheThreshold) {
  // The block holds only a count line, with no run and no rows; that is enough for it to be
  // readable.
  auto ledger_issue = [](std::uint64_t iid, std::string milestone, std::uint64_t count) {
    return json{{"iid", iid},
                {"title", "Hardening " + milestone},
                {"labels", {"hardening"}},
                {"milestone", {{"title", milestone}}},
                {"description", "<!-- hardening:begin -->\nSurvivors: " + std::to_string(count) +
                                    "\n<!-- hardening:end -->"}};
  };
  // Its 80 survivors exceed the threshold of 50, but the title names another milestone than the
  // issue's own, so it is passed over.
  json other_title = ledger_issue(3, "M01", 80);
  other_title["title"] = "Hardening M09";
  const std::vector<json> issues = {other_title, ledger_issue(4, "M01", 50), ledger_issue(5, "M02", 51),
                                    ledger_issue(6, "M03", 90)};
  // M01 sits exactly at 50 and does not brake. M02 with 51 is the first one over, and the higher
  // count of M03 does not displace it.
  EXPECT_EQ(find_braking_ledger(issues, 50), (BrakingLedger{"M02", 5, 51, 50}));
  EXPECT_EQ(find_braking_ledger(issues, 90), std::nullopt);
}

}  // namespace
}  // namespace tavrel
