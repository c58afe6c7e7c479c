// The snapshot confirmations of the guest.

#include "cli/src/vm/update/guest_steps.hpp"

#include <gtest/gtest.h>

#include "testing/guest_words.hpp"

namespace tavrel {
namespace {

// Checks the two halves of snapshot confirmation apart from each other, with no VM. The first test
// feeds raw script output to the reader and looks at the rows it cuts. The second builds rows by
// hand and runs a table of database lists against them, comparing either the names or the whole
// error.
TEST(GuestSteps, ConfirmationLinesOfTheScript) {
  auto rows = read_snapshot_confirmations(GuestAnswer(
      "starting\r\n  tavrel-rp|taken|Sales|Sales_rp_1  \ntavrel-rp|none|Stock\ntavrel-rp|status-only\n"
      "tavrel-rp|restored|Web|a|b\nnoise tavrel-rp|taken|X|Y\ntavrel-rp|none||"));
  // Seven lines go in and four rows come out: "starting" has no marker, "status-only" has no
  // second "|", and the "noise" line has its marker in the middle.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ((std::vector<GuestText>{rows[0].kind, rows[0].database, rows[0].snapshot}),
            testing::guest_texts({"taken", "Sales", "Sales_rp_1"}));
  EXPECT_EQ((std::vector<GuestText>{rows[1].kind, rows[1].database, rows[1].snapshot}),
            testing::guest_texts({"none", "Stock", ""}));
  EXPECT_EQ(rows[2].snapshot, testing::guest_text("a|b"));
  // In "none||" both bars are present with nothing after them, so the row is kept with an empty
  // database.
  EXPECT_EQ((std::vector<GuestText>{rows[3].kind, rows[3].database, rows[3].snapshot}),
            testing::guest_texts({"none", "", ""}));
}

TEST(GuestSteps, ConfirmedSnapshotsPerDatabase) {
  const auto row = [](std::string_view kind, std::string_view db, std::string_view snapshot) {
    return SnapshotConfirmation{testing::guest_text(kind), testing::guest_text(db), testing::guest_text(snapshot)};
  };
  // "Sales" has two taken rows and "sales" one, so a lookup that took the last match or ignored
  // case would give another result.
  const std::vector<SnapshotConfirmation> rows = {row("taken", "Sales", "s1"),  row("restored", "Web", "w0"),
                                                  row("taken", "sales", "s-lower"), row("taken", "Sales", "s2"),
                                                  row("taken", "Stock", "k1"),  row("taken", "Other", "o1")};
  struct Case {
    std::vector<std::string> databases;
    const char* kind;
    std::optional<std::vector<std::string>> names;  // none: the error below
    const char* error;
  };
  // No databases is a success with an empty list. In the last case "Sales" is found, "Gone" fails,
  // and "Missing" is not reached, so the error names "Gone" alone.
  const Case cases[] = {
      {{}, "taken", std::vector<std::string>{}, ""},
      {{"Sales", "Stock", "Sales"}, "taken", std::vector<std::string>{"s1", "k1", "s1"}, ""},  // the first row wins
      {{"Web"}, "taken", std::nullopt, "local VM dev1 did not confirm the taken snapshot of Web"},  // kind differs
      {{"SALES"}, "taken", std::nullopt, "local VM dev1 did not confirm the taken snapshot of SALES"},  // case differs
      {{"Web"}, "restored", std::vector<std::string>{"w0"}, ""},
      {{"Sales", "Gone", "Missing"}, "taken", std::nullopt, "local VM dev1 did not confirm the taken snapshot of Gone"},
  };
  for (const Case& c : cases) {
    auto got = collect_confirmed_snapshots(c.databases, rows, c.kind, "dev1");
    if (c.names) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.names);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
      EXPECT_EQ(got.error().code, 1);
      EXPECT_FALSE(got.error().next);
      EXPECT_FALSE(got.error().data);
    }
  }
}

}  // namespace
}  // namespace tavrel
