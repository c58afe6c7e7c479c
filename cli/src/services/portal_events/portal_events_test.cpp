/*
 * Runs follow_portal_events against a loopback server, with a session and a pinned test CA saved
 * in a temporary directory. The fixture's follow() scripts the server's chunks, builds a client
 * from that directory and hands over a small event callback; the tests then compare the exit code
 * or failure with what reached the two writers. Data parsing has a test of its own that needs no
 * server.
 */
#include "cli/src/services/portal_events/portal_events.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// Keeps every write apart, so a test sees what reached standard output piece by piece.
class PieceWriter final : public Writer {
 public:
  void write(std::string_view bytes) noexcept override { pieces.emplace_back(bytes); }
  std::vector<std::string> pieces;
};

class PortalEventsTest : public ::testing::Test {
 protected:
  // Both files must be saved before follow() runs, since portal_client is built from this
  // directory. The access token has 900 seconds left on the fake clock, and NamedEventsUntilTheEnd
  // expects the same access-1 in the request.
  void SetUp() override {
    ASSERT_TRUE(save_pinned_ca(cfg(), ca_.ca_pem()).has_value());
    Session session{server_.url() + "/",
                    Tokens{"access-1", "refresh-1", clock_.unix_seconds() + 900, std::nullopt,
                           server_.url() + "/token", std::nullopt, "tavrel-cli"},
                    "ana"};
    ASSERT_TRUE(save_session(cfg(), session).has_value());
  }
  std::filesystem::path cfg() const { return dir_.path() / "cfg"; }

  // Follows /api/s with events "step" (a line of its data) and "end" (0 for "done", else 1).
  Outcome follow(const std::vector<std::string>& chunks, bool json_mode, bool cut = false) {
    Reply reply{200, "", "text/event-stream"};
    reply.chunks = chunks;
    reply.cut = cut;
    server_.on("GET", "/api/s", reply);
    auto client = portal_client(cfg(), {}, host_);
    EXPECT_TRUE(client.has_value());
    // Makes printed() show the latest run alone when one test follows several streams. The
    // warnings in err_ are not cleared here.
    out_.pieces.clear();
    Output out(out_, err_, json_mode);
    PortalEventFollow follow{
        .path = "/api/s",
        .events = {"step", "end"},
        .on_event = [](const StreamEvent& event, bool json_mode) -> FollowStep {
          // The parsed value decides the exit code, while the human line below keeps the raw text.
          // So data "done" with its quotes is the JSON text done and gives 0, yet prints with the
          // quotes; {cut does not parse, becomes null and gives 1.
          json data = event_data_json(event.data, UnreadableEventData::kNull);
          FollowStep step;
          step.text = json_mode ? event_json_line(json::object({{event.event, data}})) : event.event + " " + event.data + "\n";
          if (event.event == "end") step.exit_code = data == "done" ? 0 : 1;
          return step;
        },
        .unfinished_message = "the stream ended before the thing did",
        .unfinished_next = "tavrel thing show 42",
        .adjust_refusal = [](CommandError error) { return with_next_hint(std::move(error), "adjusted"); },
    };
    return follow_portal_events(*client, out, follow);
  }
  std::string printed() const {
    std::string all;
    for (const auto& piece : out_.pieces) all += piece;
    return all;
  }

  testing::TempDir dir_;
  testing::TestCa ca_;
  // Members are built in the order they are declared: ca_ has to stand before server_, and clock_
  // before host_, because each is passed to the other's constructor.
  testing::LoopbackServer server_{ca_};
  testing::FakeClock clock_;
  PortalHost host_{clock_, curl_client_factory()};
  PieceWriter out_;
  StringWriter err_;
};

TEST_F(PortalEventsTest, NamedEventsUntilTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    int code;
    std::string printed;
  };
  // In the second case the end event's own line is still printed, because its text is added before
  // the loop stops; step 3 in the same piece is not. The last case splits an event name and a
  // blank line between chunks and mixes LF with CRLF, so it passes only if the parser's state
  // carries over from piece to piece.
  const std::vector<Case> cases = {
      {"steps then done; comments, unnamed and unknown events passed over",
       {": hello\n\nevent: step\ndata: 1\n\ndata: no name\n\nevent: ping\ndata: x\n\n", "event: step\ndata: 2\n\n",
        "event: end\ndata: \"done\"\n\n"},
       0,
       "step 1\nstep 2\nend \"done\"\n"},
      {"an end that is not done, and what follows it in its piece dropped",
       {"event: step\ndata: 1\n\nevent: end\ndata: \"failed\"\n\nevent: step\ndata: 3\n\n"},
       1,
       "step 1\nend \"failed\"\n"},
      {"an end as the first event, its data not JSON", {"event: end\ndata: {cut\n\n"}, 1, "end {cut\n"},
      {"an event cut across pieces", {"event: st", "ep\ndata: 1", "\n\nevent: end\r\ndata: \"done\"\r\n\r\n"}, 0,
       "step 1\nend \"done\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = follow(c.chunks, false);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    EXPECT_EQ(*outcome, c.code);
    EXPECT_EQ(printed(), c.printed);
  }
  EXPECT_EQ(server_.requests().back().header("accept"), "text/event-stream");
  EXPECT_EQ(server_.requests().back().header("authorization"), "Bearer access-1");
}

TEST_F(PortalEventsTest, JsonLinesAsTheyAreAndHumanLinesThroughTheOutputLayer) {
  auto outcome = follow({"event: step\ndata: {\"a\":1}\n\nevent: step\ndata: 2\n\n", "event: end\ndata: \"done\"\n\n"},
                        true);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(printed(), "{\"step\":{\"a\":1}}\n{\"step\":2}\n{\"end\":\"done\"}\n");
  // Written piece by piece as the pieces arrive (the network may join two), never a line split.
  for (const std::string& piece : out_.pieces) EXPECT_TRUE(piece.ends_with('\n')) << piece;

  // Human lines pass the output layer: a control character from the stream never reaches the terminal.
  ASSERT_TRUE(follow({"event: step\ndata: a\x1b[2Jb\n\nevent: end\ndata: 1\n\n"}, false).has_value());
  // Looks for the escape byte alone, so the test does not fix what the output layer writes in its
  // place.
  EXPECT_EQ(printed().find('\x1b'), std::string::npos);
}

// An event's data nested without end (a peer's 200 KB of brackets) reads as data that is not
// JSON: writing it out as a line no longer recurses past the stack. Data nested within the bound
// reads as before.
TEST(PortalEventDataTest, DataNestedWithoutEndReadsAsUnreadable) {
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // 127 nested arrays, a depth that must still parse, against the 100000 of `deep`. The expected
  // value for kText is one flat JSON string, so writing it does not nest at all.
  const std::string held = std::string(127, '[') + std::string(127, ']');
  struct Case {
    std::string data;
    UnreadableEventData unreadable;
    json value;
  };
  const std::vector<Case> cases = {
      {deep, UnreadableEventData::kNull, json(nullptr)},
      {deep, UnreadableEventData::kText, json(deep)},
      {held, UnreadableEventData::kNull, json::parse(held)},
  };
  for (const Case& c : cases) {
    const json value = event_data_json(c.data, c.unreadable);
    // Compares the written lines rather than the values, so that the writing step, where deep
    // nesting would recurse, is run as well.
    EXPECT_EQ(event_json_line(value), event_json_line(c.value));
  }
}

// A stream that never ends its event holds the follow to a bounded memory: the event is
// dropped with one warning and the steps after it still print.
TEST_F(PortalEventsTest, AnEventTooLargeIsDroppedWithOneWarning) {
  std::vector<std::string> chunks = {"event: step\ndata: 1\n\n"};
  const std::string lines = [] {
    std::string piece;
    // Each line is 6 + 1024 + 1 = 1031 bytes, far below the line limit, so it is the event as a
    // whole that grows too large.
    for (int i = 0; i < 1024; ++i) piece += "data: " + std::string(1024, 'k') + "\n";
    return piece;
  }();
  // One piece is 1024 lines, 1055744 bytes. With a cap of 4194304 bytes the loop adds four pieces,
  // 4222976 bytes, all belonging to one event because no blank line comes between them.
  for (std::size_t sent = 0; sent <= kEventStreamDataCap; sent += lines.size()) chunks.push_back(lines);
  // The leading line feed is the blank line that ends the oversized event. Without it, step 2
  // would be read as more of the event being dropped.
  chunks.push_back("\nevent: step\ndata: 2\n\nevent: end\ndata: \"done\"\n\n");
  auto outcome = follow(chunks, false);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  EXPECT_EQ(*outcome, 0);
  EXPECT_EQ(printed(), "step 1\nstep 2\nend \"done\"\n");
  EXPECT_EQ(err_.text(), "warning: an event of the stream was dropped: it held more than 4 MiB or a line of more than 1 MiB\n");
}

TEST_F(PortalEventsTest, StreamsThatEndEarlyBreakOrAreRefused) {
  // The body ends normally but without an end event, so the caller's unfinished message is used.
  // The line already printed stays printed.
  auto early = follow({"event: step\ndata: 1\n\n"}, false);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().code, 7);
  EXPECT_EQ(early.error().message, "the stream ended before the thing did");
  EXPECT_EQ(early.error().next, "tavrel thing show 42");
  EXPECT_EQ(printed(), "step 1\n");

  // Same event, but the connection is cut: the transport's failure must win over the unfinished
  // message.
  auto broken = follow({"event: step\ndata: 1\n\n"}, false, /*cut=*/true);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, 7);
  // rfind from position 0 is a prefix check; the words after the colon come from the transport and
  // are left open.
  EXPECT_EQ(broken.error().message.rfind("the portal (" + server_.url() + "/api/s) is unreachable: ", 0), 0u)
      << broken.error().message;

  server_.on("GET", "/api/s", Reply{404, R"({"error":"unknown change","code":"unknown_change"})"});
  auto client = portal_client(cfg(), {}, host_);
  Output out(out_, err_, false);
  // out_ still holds the lines of the broken run. The callback below would write a line for an end
  // event, so an empty list at the end shows that nothing of the refused answer was printed.
  out_.pieces.clear();
  auto refused = follow_portal_events(
      *client, out,
      {.path = "/api/s", .events = {"end"}, .on_event = [](const StreamEvent&, bool) { return FollowStep{"x\n", 0}; },
       .unfinished_message = "", .unfinished_next = "",
       .adjust_refusal = [](CommandError error) { return with_next_hint(std::move(error), "adjusted"); }});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "unknown change");
  EXPECT_EQ(refused.error().next, "adjusted");
  EXPECT_TRUE(out_.pieces.empty());
}

}  // namespace
}  // namespace tavrel
