#include "cli/src/base/text/event_stream.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

std::vector<StreamEvent> feed_all(EventStreamState& state, const std::vector<std::string>& chunks) {
  std::vector<StreamEvent> all;
  for (const auto& chunk : chunks) {
    auto events = split_event_stream(state, chunk);
    all.insert(all.end(), events.begin(), events.end());
  }
  return all;
}

TEST(SplitEventStream, LineAndFieldRules) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<StreamEvent> events;
  };
  const Case cases[] = {
      {"two data lines join with a line feed", "data: a\ndata: b\n\n", {{"message", "a\nb", {}}}},
      {"blank line alone emits nothing", "\n\n\r\n", {}},
      {"event without data", "event: ping\n\n", {{"ping", "", {}}}},
      {"event type and id", "event: job\nid: 7\ndata: {\"x\":1}\n\n", {{"job", "{\"x\":1}", "7"}}},
      {"only one leading space is removed", "data:  two\ndata:none\n\n", {{"message", " two\nnone", {}}}},
      {"a line without colon is a field with empty value", "data\ndata\n\n", {{"message", "\n", {}}}},
      {"comments and unknown fields ignored", ": hi\nretry: 10\nfoo: bar\ndata: x\n\n",
       {{"message", "x", {}}}},
      {"field names are exact", "Data: x\nevent : y\n\n", {}},
      {"CRLF endings", "data: a\r\ndata: b\r\n\r\n", {{"message", "a\nb", {}}}},
      {"a lone CR does not end a line", "data: a\rb\n\n", {{"message", "a\rb", {}}}},
      {"only one CR is removed", "data: a\r\r\n\n", {{"message", "a\r", {}}}},
      {"events are reset after dispatch", "event: a\nid: 1\ndata: x\n\ndata: y\n\n",
       {{"a", "x", "1"}, {"message", "y", {}}}},
      {"invalid UTF-8 replaced", "data: \xFF\xC3\n\n", {{"message", "\xEF\xBF\xBD\xEF\xBF\xBD", {}}}},
      {"unfinished event is not emitted", "data: x\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventStreamState state;
    EXPECT_EQ(split_event_stream(state, c.stream), c.events);
  }
}

TEST(SplitEventStream, PiecesCutAnywhereGiveTheSameEventOnce) {
  EventStreamState state;
  EXPECT_TRUE(split_event_stream(state, "event: up\r\ndata: hel").empty());
  EXPECT_TRUE(split_event_stream(state, "lo\r").empty());
  auto events = split_event_stream(state, "\n\r\n");
  EXPECT_EQ(events, (std::vector<StreamEvent>{{"up", "hello", {}}}));
  EXPECT_TRUE(state.pending.empty());

  // Byte by byte gives the same as all at once.
  const std::string stream = "id: 9\nevent: e\ndata: \xC3\xA9t\xC3\xA9\r\n\r\ndata: z\n\n";
  EventStreamState whole, bytes;
  std::vector<std::string> singles;
  for (char ch : stream) singles.emplace_back(1, ch);
  EXPECT_EQ(feed_all(bytes, singles), split_event_stream(whole, stream));
  EXPECT_EQ(bytes.last_event_id, "9");
}

// Events handed to a sink come from memory kept from one event to the next: nothing of one event
// (its type, id or data) may reach the next, however the bytes are cut.
TEST(SplitEventStream, HandedEventsKeepNothingOfTheOneBefore) {
  const std::string stream =
      ": hello\r\nevent: job\r\nid: 7\r\ndata: first\r\ndata: second\r\n\r\n"
      "data: plain\n\n"
      "event: ping\n\n"
      ":keep\n\nid: 8\ndata: {\"kind\":\"k\"}\n\n"
      "data\n\n";
  const std::vector<StreamEvent> expected = {{"job", "first\nsecond", "7"},
                                             {"message", "plain", {}},
                                             {"ping", "", {}},
                                             {"message", "{\"kind\":\"k\"}", "8"},
                                             {"message", "", {}}};
  for (std::size_t step = 1; step <= stream.size(); ++step) {
    SCOPED_TRACE("pieces of " + std::to_string(step));
    EventStreamState state;
    std::vector<StreamEvent> handed;
    for (std::size_t at = 0; at < stream.size(); at += step)
      split_event_stream(state, std::string_view(stream).substr(at, step),
                         [&](const StreamEvent& event) { handed.push_back(event); });
    EXPECT_EQ(handed, expected);
    EXPECT_EQ(state.last_event_id, "8");
  }
}

// A byte that is not UTF-8 is replaced wherever it falls in a line, and a line of well-formed
// text is kept as it came, whatever lies before it in the piece and after its line feed.
TEST(SplitEventStream, BrokenBytesAreReplacedWhereverTheyFallInAPiece) {
  for (std::size_t before = 0; before <= 17; ++before) {
    for (std::size_t at = 0; at <= 34; ++at) {
      SCOPED_TRACE(std::to_string(before) + " bytes before, the broken byte at " + std::to_string(at));
      std::string line(34, 'a');
      line.insert(at, "\xFF");
      const std::string first(before, 'x');
      const std::string stream = "data: " + first + "\ndata: " + line + "\ndata: \xC3\xA9\xFF\n\ndata: " + first + "\n\n";
      std::string repaired = line;
      repaired.replace(at, 1, "\xEF\xBF\xBD");
      EventStreamState state;
      EXPECT_EQ(split_event_stream(state, stream),
                (std::vector<StreamEvent>{{"message", first + "\n" + repaired + "\n\xC3\xA9\xEF\xBF\xBD", {}},
                                          {"message", first, {}}}));
    }
  }
}

TEST(SplitEventStream, LastEventIdSurvivesAndRefusesNul) {
  EventStreamState state;
  auto events = feed_all(state, {"id: 1\ndata: a\n\n", std::string("id: x\0y\ndata: b\n\n", 17),
                                 "data: c\n\n"});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].id, "1");
  EXPECT_EQ(events[1].id, std::nullopt);  // the NUL id changed nothing
  EXPECT_EQ(events[2].id, std::nullopt);
  EXPECT_EQ(state.last_event_id, "1");

  split_event_stream(state, "id\n\n");  // an empty id is a valid id
  EXPECT_EQ(state.last_event_id, "");
}

// What a hostile stream can make the reader hold is bounded: a line over the cap is dropped
// whole up to its line feed, however the bytes are cut, and an event that cannot be read whole
// is dropped and counted rather than grown or delivered in part.
TEST(SplitEventStream, OverlongLinesAndEventsAreDroppedWhole) {
  const std::string long_line(kEventStreamLineCap, 'x');
  const std::string kilobyte_line = "data: " + std::string(1024, 'k') + "\n";
  std::string endless;
  for (std::size_t i = 0; i < kEventStreamDataCap / 1024 + 8; ++i) endless += kilobyte_line;
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<StreamEvent> events;
    std::size_t dropped;
  };
  const Case cases[] = {
      {"a line of exactly the cap is read", {"data: " + long_line.substr(6), "\n\n"},
       {{"message", long_line.substr(6), {}}}, 0},
      {"endless data lines without the blank line",
       {endless, endless, "\n", "data: next\n\n"},
       {{"message", "next", {}}}, 1},
      {"an over-long line split across reads", {"data: " + long_line, long_line, "tail\n", "\ndata: ok\n\n"},
       {{"message", "ok", {}}}, 1},
      {"a remainder that begins with a field name",
       {"data: " + long_line, "data: forged\nevent: end\n", "\ndata: ok\n\n"},
       {{"message", "ok", {}}}, 1},
      {"an over-long line read in one piece", {"data: a\ndata: " + long_line + "\n\ndata: ok\n\n"},
       {{"message", "ok", {}}}, 1},
      {"an over-long comment drops only itself", {":" + long_line, long_line + "\n", "data: ok\n\n"},
       {{"message", "ok", {}}}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EventStreamState state;
    std::vector<StreamEvent> events;
    for (const auto& piece : c.pieces) {
      for (auto& event : split_event_stream(state, piece)) events.push_back(std::move(event));
      EXPECT_LE(state.pending.size(), kEventStreamLineCap);
      EXPECT_LE(state.ready.data.size(), kEventStreamDataCap);
    }
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(state.dropped_events, c.dropped);
  }
}

// The usual form read where it lies gives the events, ids and counts the line by line reading
// gives, next to every form that reading takes otherwise, however the bytes are cut.
TEST(SplitEventStream, ViewsOfTheUsualFormAreTheEventsOfTheLines) {
  const std::string over_cap = "id: 5\ndata: " + std::string(kEventStreamLineCap, 'y') + "\n\n";
  const std::string streams[] = {
      "id: 1\ndata: {\"kind\":\"a\"}\n\nid: 2\ndata: b\n\n",
      "id: 1\r\ndata: a\r\n\r\nid: 2\ndata: b\r\n\nid: 3\r\ndata: c\n\n",
      std::string("id: x\0y\ndata: a\n\nid: 2\ndata: b\n\n", 32),
      "id: 1\ndata: \xC3\xA9\xFF\n\nid: \xC3\xA9\ndata: b\n\n",
      "id:1\ndata:a\n\nid: \ndata: \n\nid: 1\ndata: a\ndata: b\n\n",
      "data: a\nid: 1\ndata: b\n\nevent: e\nid: 2\ndata: c\n\n: hi\nid: 3\ndata: d\n\n",
      "id: 1\ndata: a\nid: 2\ndata: b\n\nid: 3\ndata: c\n\r\nid: 4\ndata: d\n",
      over_cap + "id: 6\ndata: z\n\n",
  };
  for (const std::string& stream : streams) {
    EventStreamState whole;
    const std::vector<StreamEvent> expected = split_event_stream(whole, stream);
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, stream.size()}) {
      SCOPED_TRACE(stream.substr(0, 40) + ", pieces of " + std::to_string(step));
      EventStreamState state;
      std::vector<StreamEvent> handed;
      for (std::size_t at = 0; at < stream.size(); at += step)
        split_event_stream_views(state, std::string_view(stream).substr(at, step), [&](const StreamEventView& event) {
          handed.push_back({std::string(event.event), std::string(event.data),
                            event.id ? std::optional<std::string>(*event.id) : std::nullopt});
        });
      EXPECT_EQ(handed, expected);
      EXPECT_EQ(state.last_event_id, whole.last_event_id);
      EXPECT_EQ(state.dropped_events, whole.dropped_events);
    }
  }
}

}  // namespace
}  // namespace tavrel
