/*
 * Checks the status record in two steps: the mapping from data alone, as a table of cases, then
 * the whole read through a fake program whose answer is set before each run.
 */
#include "desktop/src/ops/support.hpp"

#include <gtest/gtest.h>

#include "testing/fake_tavrel.hpp"

namespace tavrel::desktop {
namespace {

TEST(SupportStatus, CopiesTheStateWithItsDefaults) {
  struct Case {
    std::string name;
    nlohmann::json data;
    nlohmann::json status;
  };
  const nlohmann::json closed = {{"state", "closed"}, {"session", nullptr}, {"expires_at", nullptr},
                                 {"remaining_secs", nullptr}, {"connect", nullptr}, {"events", nullptr},
                                 {"events_error", nullptr}, {"events_known", true}, {"audit_note_id", "ssh_log"}};
  nlohmann::json open = {{"state", "open"}, {"session", {{"id", "s-1"}, {"odd", true}}}, {"expires_at", 1900},
                         {"remaining_secs", 60}, {"connect", "ssh x"}, {"events", {{{"id", 1}, {"kind", "connect"}}}},
                         {"events_error", "session_expired"}, {"events_known", false}, {"audit_note_id", "full_log"}};
  // Data without members differs from the closed status in `state` alone, null here; the two
  // defaults still apply.
  nlohmann::json not_object = closed;
  not_object["state"] = nullptr;
  // The first case gives a number as `audit_note_id` and a text as `events_known`: both have the
  // wrong type, so the defaults "ssh_log" and true are expected.
  const std::vector<Case> cases = {
      {"closed, members missing", {{"state", "closed"}, {"audit_note_id", 3}, {"events_known", "no"}}, closed},
      {"open, every member copied as it came (the session too)", open, open},
      {"data that is no object", nlohmann::json::array(), not_object},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(support_status_from_data(c.data), c.status);
  }
}

TEST(SupportStatus, ReadFailsWithTheRecordsText) {
  testing::FakeTavrel fake;
  Cli cli;
  cli.path = fake.program();
  fake.answer("support status", R"({"type":"result","ok":true,"data":{"state":"open","session":"s-9"}})");
  const auto status = read_support_status(cli);
  // Stops the test on failure, since the next line reads a value that would not be there.
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->at("session"), "s-9");
  fake.answer("support status", R"({"type":"result","ok":false,"error":"portal down"})");
  EXPECT_EQ(read_support_status(cli).error(), "portal down");
}

}  // namespace
}  // namespace tavrel::desktop
