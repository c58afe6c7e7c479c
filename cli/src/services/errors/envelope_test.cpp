// Reading envelopes and relaying only their events under the tunnel's header.

#include "cli/src/services/errors/envelope.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

constexpr const char* kDsn = "https://pub@errors.example/3";
constexpr const char* kId1 = "0123456789abcdef0123456789abcdef";
// The same id as the dashed, upper-case one in the relay test, so a match shows that the relay
// writes ids as 32 lower-case digits.
constexpr const char* kId2 = "fedcba9876543210fedcba9876543210";

// The stated length counts the payload's bytes without the line feed after it: a payload of "{}"
// gives length 2.
std::string event_item(const std::string& payload) {
  return R"({"type":"event","length":)" + std::to_string(payload.size()) + "}\n" + payload + "\n";
}

// Text after the last line feed is not returned as a line, so the check at the end makes such a
// tail fail the test. Empty text gives no lines and passes.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t from = 0;
  for (std::size_t at; (at = text.find('\n', from)) != std::string::npos; from = at + 1)
    lines.push_back(text.substr(from, at - from));
  EXPECT_EQ(from, text.size()) << "every line ends with a line feed";
  return lines;
}

// Lines are compared as exact text, so the payloads have their keys in the sorted order in which
// nlohmann::json writes an object. In the second case the envelope header is "{}", so the relayed
// id can only come from the first event; its second item states no length, so that payload runs up
// to the line feed. The session case parses but has nothing to relay.
TEST(EnvelopeTest, RelayKeepsEventsUnderTheTunnelHeader) {
  const std::string event1 = std::string(R"({"event_id":")") + kId1 + R"(","message":"one"})";
  const std::string event2 = R"({"event_id":"FEDCBA98-7654-3210-FEDC-BA9876543210","level":"error"})";
  const std::string event2_out = std::string(R"({"event_id":")") + kId2 + R"(","level":"error"})";
  struct Case {
    std::string name, input;
    std::optional<std::vector<std::string>> lines;
  } cases[] = {
      {"event and attachment",
       std::string(R"({"event_id":")") + kId1 + R"(","sent_at":"2024-01-01T00:00:00Z","sdk":{"name":"x"}})" + "\n" +
           event_item(event1) + "{\"type\":\"attachment\",\"length\":3,\"filename\":\"a.txt\"}\nabc\n",
       std::vector<std::string>{std::string(R"({"dsn":")") + kDsn + R"(","event_id":")" + kId1 + "\"}",
                                R"({"type":"event","length":)" + std::to_string(event1.size()) + "}",
                                event1}},
      {"two events, the first one's id",
       "{}\n" + event_item(event1) + "{\"type\":\"event\"}\n" + event2 + "\n",
       std::vector<std::string>{
           std::string(R"({"dsn":")") + kDsn + R"(","event_id":")" + kId1 + "\"}",
           R"({"type":"event","length":)" + std::to_string(event1.size()) + "}", event1,
           R"({"type":"event","length":)" + std::to_string(event2_out.size()) + "}", event2_out}},
      {"only a session", "{}\n{\"type\":\"session\"}\n{\"sid\":\"x\"}\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto envelope = parse_envelope(c.input);
    ASSERT_TRUE(envelope) << envelope.error();
    auto relayed = relay_error_envelope(*envelope, kDsn, std::nullopt);
    // Fatal, so that the expected lines are there to dereference whenever a relayed text is.
    ASSERT_EQ(relayed.has_value(), c.lines.has_value());
    if (relayed) {
      EXPECT_EQ(lines_of(*relayed), *c.lines);
    }
  }
}

TEST(EnvelopeTest, RelayScrubsWhenGivenAnIdentityAndNamesEventsWithoutId) {
  auto envelope = parse_envelope("{}\n{\"type\":\"event\"}\n{\"message\":\"for jo.ann\",\"server_name\":\"pc\"}\n");
  ASSERT_TRUE(envelope);
  auto relayed = relay_error_envelope(*envelope, kDsn, ScrubIdentity{std::nullopt, "jo.ann"});
  ASSERT_TRUE(relayed);
  auto lines = lines_of(*relayed);
  ASSERT_EQ(lines.size(), 3u);
  auto header = nlohmann::json::parse(lines[0]);
  auto event = nlohmann::json::parse(lines[2]);
  // The relay has to make up one id and write it in both places; two separate calls to
  // new_event_id would differ here.
  EXPECT_EQ(header["event_id"], event["event_id"]);
  EXPECT_EQ(header["event_id"].get<std::string>().size(), 32u);
  EXPECT_EQ(event, (nlohmann::json{{"event_id", header["event_id"]}, {"message", "for <user>"}}));
}

TEST(EnvelopeTest, RelayedFormIsCappedAtOneMebibyte) {
  // Header and item lines around a message whose length is chosen to hit the limit exactly.
  auto relayed_size = [](std::size_t message_size) {
    std::string payload = std::string(R"({"event_id":")") + kId1 + R"(","message":")" +
                          std::string(message_size, 'x') + "\"}";
    auto envelope = parse_envelope("{}\n" + event_item(payload));
    // Not an ASSERT: a fatal assertion needs a function that returns void, and this lambda returns
    // a size.
    EXPECT_TRUE(envelope);
    auto relayed = relay_error_envelope(*envelope, kDsn, std::nullopt);
    return relayed ? std::optional<std::size_t>(relayed->size()) : std::nullopt;
  };
  // With 10 characters the payload is 70 bytes and the relayed text 185: 85 for the header line,
  // 29 for the item header and 71 for the payload, line feeds included. The exact message size is
  // then 1048576 - 185 + 10 - 5 = 1048396.
  auto small = relayed_size(10);
  ASSERT_TRUE(small);
  // The item header's length grows by digits; 10 -> 1048xxx adds 5 of them.
  std::size_t exact = kMaxEnvelopeBytes - *small + 10 - 5;
  EXPECT_EQ(relayed_size(exact), kMaxEnvelopeBytes);
  EXPECT_EQ(relayed_size(exact + 1), std::nullopt);
}

TEST(EnvelopeTest, ReaderRefusesWhatIsNoEnvelope) {
  struct Case {
    std::string name, input;
  } cases[] = {
      {"empty", ""},
      {"header not JSON", "hello\n"},
      {"item header not JSON", "{}\nnope\n"},
      {"item without type", "{}\n{\"length\":1}\nx\n"},
      {"length past the end", "{}\n{\"type\":\"event\",\"length\":99}\n{}\n"},
      {"event not an object", "{}\n{\"type\":\"event\"}\n[1]\n"},
      {"bad event id", "{}\n{\"type\":\"event\"}\n{\"event_id\":\"xyz\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto envelope = parse_envelope(c.input);
    ASSERT_FALSE(envelope);
    EXPECT_FALSE(envelope.error().empty());
  }
  // A header alone is an envelope, even without a final line feed. Its id "x" passes because only
  // event items have their id checked.
  auto header_only = parse_envelope("{\"event_id\":\"x\"}");
  ASSERT_TRUE(header_only);
  EXPECT_TRUE(header_only->items.empty());
}

}  // namespace
}  // namespace tavrel
