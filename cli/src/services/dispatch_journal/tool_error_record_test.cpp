// Tool-error records: what reads as one, how its texts are cleaned, and the walk over a journal's
// "tool_error" events inside a time window.

#include "cli/src/services/dispatch_journal/tool_error_record.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {
using json = nlohmann::json;

// Builds a valid record's members and applies `changes` as a JSON merge patch. A null in a patch
// removes the member, which is how the "no agent" and "no time" cases come about.
json tool_error(json changes = json::object()) {
  json value = {{"area", "portal"},   {"signature", "0123456789abcdef"}, {"tool", "Bash"},
                {"agent", "claude"},  {"excerpt", "exit code 1"},        {"actor", "tavrel-dispatcher"},
                {"count", 2},         {"at", 1000}};
  value.merge_patch(changes);
  return value;
}

// Each refused object differs from the valid one in a single member, so a failure points straight
// at that member's rule.
TEST(ReadToolErrorRecord, EveryMemberMustFollowItsRule) {
  const ToolErrorRecord plain{"portal", "0123456789abcdef", "Bash", "claude", "exit code 1", "tavrel-dispatcher", 2,
                              1000};
  struct Case {
    std::string name;
    json value;
    bool reads;
  } cases[] = {
      {"all members", tool_error(), true},
      {"an empty excerpt", tool_error({{"excerpt", ""}}), true},
      {"an empty area", tool_error({{"area", ""}}), false},
      {"an empty tool", tool_error({{"tool", ""}}), false},
      {"an empty actor", tool_error({{"actor", ""}}), false},
      {"no agent", tool_error({{"agent", nullptr}}), false},
      {"a signature of 15", tool_error({{"signature", "0123456789abcde"}}), false},
      {"a signature with capitals", tool_error({{"signature", "0123456789ABCDEF"}}), false},
      {"a signature with g", tool_error({{"signature", "0123456789abcdeg"}}), false},
      {"a count of 0", tool_error({{"count", 0}}), false},
      {"a negative count", tool_error({{"count", -1}}), false},
      {"a count as text", tool_error({{"count", "2"}}), false},
      {"a fractional time", tool_error({{"at", 1000.5}}), false},
      {"a time of 0", tool_error({{"at", 0}}), true},
      {"no time", tool_error({{"at", nullptr}}), false},
      {"no object", json::array({tool_error()}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = read_tool_error_record(c.value);
    ASSERT_EQ(record.has_value(), c.reads);
    // Comparing the whole record once also shows that every member landed in its own field.
    if (c.name == "all members") {
      EXPECT_EQ(*record, plain);
    }
  }
}

// In the case of 199 letters, the two-byte character is number 200 and becomes "?", while "zz"
// falls past the limit. Counting bytes instead would split that character.
TEST(CleanToolErrorText, KeepsPrintableAsciiOfTheFirst200Characters) {
  struct Case {
    std::string text;
    std::string cleaned;
  } cases[] = {
      {"run `make` now", "run 'make' now"},
      {"line\nbreak\ttab\x7f", "line?break?tab?"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80!", "caf? ?!"},
      {"bad \xff byte", "bad ? byte"},
      {std::string(199, 'a') + "\xc3\xa9" + "zz", std::string(199, 'a') + "?"},
      {std::string(250, 'b'), std::string(200, 'b')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    EXPECT_EQ(clean_tool_error_text(c.text), c.cleaned);
  }
  // Area and actor are kept as they are; tool, agent and excerpt are cleaned.
  auto record = read_tool_error_record(tool_error({{"area", "a`b"}, {"tool", "a`b"}, {"excerpt", "x\ny"}}));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->area, "a`b");
  EXPECT_EQ(record->tool, "a'b");
  EXPECT_EQ(record->excerpt, "x?y");
}

// Walks a mixed journal with the window from 100 to 200, where the lower bound is shut out and the
// upper one let in.
TEST(NextToolErrorInWindow, YieldsEachRecordOfTheWindowOnceInJournalOrder) {
  // A null `ts` leaves the member out altogether instead of storing a null.
  auto event = [](json ts, std::string excerpt) {
    json value = tool_error({{"excerpt", excerpt}});
    value["event"] = "tool_error";
    value["at"] = "2026-01-01T00:00:00Z";  // the journal's own stamp, replaced by "ts"
    if (!ts.is_null()) value["ts"] = ts;
    return value;
  };
  json other = event(150, "another event");
  // One letter more than the real name, so a prefix match would wrongly let it through.
  other["event"] = "tool_errors";
  json broken = event(150, "no signature");
  broken.erase("signature");
  // The event at 150 after the one at 201 shows that times need not be in order: the walk passes
  // over a late event and does not stop there.
  const std::vector<json> events = {
      event(100, "at since"),  event(101, "just after since"), other,  broken, "not an object",
      event(nullptr, "no ts"), event("150", "ts as text"),      event(200, "at until"),
      event(201, "past until"), event(150, "again inside"),
  };
  std::size_t cursor = 0;
  std::vector<std::string> seen;
  while (auto record = next_tool_error_in_window(events, cursor, 100, 200)) {
    seen.push_back(record->excerpt);
    EXPECT_NE(record->at, 100u);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"just after since", "at until", "again inside"}));
  EXPECT_EQ(cursor, events.size());
  // A wider window finds nothing either, since the cursor already stands at the end.
  EXPECT_FALSE(next_tool_error_in_window(events, cursor, 0, 1000));
  std::size_t from_start = 0;
  // With a fresh cursor and `since` at 0 the first event now counts, and the cursor stops right
  // behind it at 1.
  EXPECT_EQ(next_tool_error_in_window(events, from_start, 0, 1000)->at, 100u);
  EXPECT_EQ(from_start, 1u);
}

}  // namespace
}  // namespace tavrel
