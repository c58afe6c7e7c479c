// Which reopenings of an alert issue are a new incident generation the loop may escalate, and
// when the producers' notes since the closure tie it to the issue's one recorded fingerprint.

#include "cli/src/services/loop_gitlab/incidents.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "testing/loopback_server.hpp"

namespace tavrel {
namespace {
using json = nlohmann::json;

constexpr std::uint64_t kBot = 100, kProducer = 50, kPerson = 7;
// Person 7 is in neither field, so any event or note made with kPerson tests how an actor without
// authority is treated.
const IncidentAuthorities kWho{kBot, {kProducer}};

// Times are minutes after 10:00 on one day.
std::string at(int minute) {
  // Minutes carry into the hour, so at(70) gives 11:10. A larger minute must stay below 840 to
  // remain on the same day.
  char text[32];
  std::snprintf(text, sizeof text, "2026-03-01T%02d:%02d:00Z", 10 + minute / 60, minute % 60);
  return text;
}
// The default actors differ: state events come from the producer and label events from the bot,
// the pairing that qualifies. A case names an actor only where it departs from that.
json state(std::uint64_t id, std::string kind, int minute, std::uint64_t actor = kProducer) {
  return {{"id", id}, {"state", kind}, {"user", {{"id", actor}}}, {"created_at", at(minute)}};
}
json label(std::string action, std::string name, int minute, std::uint64_t actor = kBot) {
  return {{"action", action}, {"label", {{"name", name}}}, {"user", {{"id", actor}}}, {"created_at", at(minute)}};
}

// With kEscalated this is the baseline: escalated at 10:05, closed at 10:10, reopened at 10:20.
// Most cases change one of the two lists, so an unexpected result points at that change.
const std::vector<json> kGeneration = {state(1, "closed", 10), state(2, "reopened", 20)};
const std::vector<json> kEscalated = {label("add", "needs::human", 5)};
const std::string kNotLatest = "the dispatcher's `needs::human` is not the latest, before the closure, with no hold since";

TEST(IncidentGeneration, OnlyAProducersReopeningAfterTheDispatchersEscalationQualifies) {
  using Found = std::variant<std::monostate, IncidentGeneration, std::string>;
  // The event ids of kGeneration followed by its times in seconds: 1772359800 is at(10), the
  // closure, and 1772360400 is at(20), the reopening.
  const Found generation = IncidentGeneration{1, 2, 1772359800, 1772360400};
  // Valid apart from the missing user, so that the malformed event reason can only come from the
  // actor being absent.
  json no_user = state(2, "reopened", 20);
  no_user.erase("user");
  struct Case {
    const char* name;
    std::vector<json> states, labels;
    Found expected;
  };
  // The expected strings are compared whole, so rewording a reason in the code needs the same
  // change here. The boundary cases sit at minute 10, the closure itself: a person's label change
  // in that second already disqualifies, and an escalation in that second comes too late.
  const std::vector<Case> cases = {
      {"never closed", {}, kEscalated, std::monostate{}},
      {"closed and reopened after the escalation", kGeneration, kEscalated, generation},
      {"the last pair of two generations",
       {state(7, "closed", 1), state(8, "reopened", 2), state(1, "closed", 10), state(2, "reopened", 20)},
       {label("add", "needs::human", 0)}, Found{IncidentGeneration{1, 2, 1772359800, 1772360400}}},
      {"a malformed state event", {state(1, "closed", 10), no_user}, kEscalated, "a state event is malformed"},
      {"an unknown state", {state(1, "closed", 10), state(2, "locked", 20)}, kEscalated, "a state event is malformed"},
      {"a person reopened it", {state(1, "closed", 10), state(2, "reopened", 20, kPerson)}, kEscalated,
       "a state change is by an actor that is not a monitoring producer"},
      {"two events in one second", {state(1, "closed", 10), state(2, "reopened", 10)}, kEscalated,
       "state events share a time or are out of order"},
      {"an odd count", {state(1, "closed", 10), state(2, "reopened", 20), state(3, "closed", 30)}, kEscalated,
       "the closures and reopenings do not alternate from a closure"},
      {"two closures", {state(1, "closed", 10), state(2, "closed", 20)}, kEscalated,
       "the closures and reopenings do not alternate from a closure"},
      {"a person's label in the closure's second", kGeneration,
       {label("add", "needs::human", 5), label("add", "priority::1", 10, kPerson)},
       "a person changed a label after the closure"},
      {"the producer's or the dispatcher's label then is fine", kGeneration,
       {label("add", "needs::human", 5), label("add", "severity::P1", 10, kProducer), label("add", "x", 11)},
       generation},
      {"a hold after the escalation", kGeneration,
       {label("add", "needs::human", 5), label("add", "agent::hold", 6, kPerson), label("remove", "agent::hold", 7, kPerson)},
       kNotLatest},
      {"a hold before it", kGeneration, {label("add", "agent::hold", 1, kPerson), label("add", "needs::human", 5)},
       generation},
      {"the latest is a removal", kGeneration, {label("add", "needs::human", 3), label("remove", "needs::human", 5)},
       kNotLatest},
      {"a person's escalation", kGeneration, {label("add", "needs::human", 5, kPerson)}, kNotLatest},
      {"escalated at the closure", kGeneration, {label("add", "needs::human", 10)}, kNotLatest},
      {"no label events", kGeneration, {}, kNotLatest},
      {"two escalations in one second", kGeneration,
       {label("add", "needs::human", 5), label("add", "needs::human", 5)},
       "`needs::human` events share a time or are out of order"},
      {"an unknown action", kGeneration, {label("move", "needs::human", 5)}, "a label event has an unknown action"},
      {"a label event without a label", kGeneration, {json{{"action", "add"}, {"created_at", at(5)}, {"user", {{"id", kBot}}}}},
       "a label event is malformed"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_incident_generation(kWho, c.states, c.labels), c.expected) << c.name;
  // The baseline history again, now with no monitoring producers configured. The empty set admits
  // nobody, so the producer's own closure is refused like a stranger's.
  EXPECT_EQ(find_incident_generation({kBot, {}}, kGeneration, kEscalated),
            Found{"a state change is by an actor that is not a monitoring producer"});
}

TEST(IncidentGeneration, TheProducersNotesSinceTheClosureNameOneRecordedFingerprint) {
  // Records fp-a, with extra spaces that must be trimmed, and fp-b. The last marker has no closing
  // arrow, so "open" is not a recorded fingerprint, which the unrecorded case below relies on.
  const std::string description =
      "Firing\n<!-- alert-fingerprint:  fp-a  -->\n<!-- alert-fingerprint: fp-b -->\n<!-- alert-fingerprint: open";
  // The defaults make a note that counts, a producer's and not a system note. The last case
  // overrides one of the two at a time to show that either alone excludes it.
  const auto note = [](std::string body, int minute, std::uint64_t author = kProducer, bool system = false) {
    return json{{"author", {{"id", author}}}, {"body", body}, {"created_at", at(minute)}, {"system", system}};
  };
  struct Case {
    const char* name;
    std::vector<json> notes;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"one fingerprint named twice", {note("Fingerprint: fp-a\r\nFingerprint: fp-a ", 10), note("Fingerprint: fp-a", 15)},
       std::nullopt},
      {"Also firing after the closure", {note("Also firing: fp-c", 10)},
       "a fingerprint new to the group fired; it needs an explicit mapping"},
      {"Also firing before it is ignored", {note("Also firing: fp-c", 9)}, std::nullopt},
      {"two fingerprints", {note("Fingerprint: fp-a", 10), note("x\nFingerprint: fp-b", 11)},
       "the new generation names several fingerprints; they need an explicit mapping"},
      {"an unrecorded fingerprint", {note("Fingerprint: open", 10)},
       "a note names a fingerprint the description does not record"},
      {"a person's or a system note does not count",
       {note("Also firing", 10, kPerson), note("Also firing", 10, kProducer, true)}, std::nullopt},
  };
  // The closure time passed is at(10), and the limit is inclusive: a note at minute 10 is examined
  // and one at minute 9 is not, as the two "Also firing" cases show.
  for (const auto& c : cases)
    EXPECT_EQ(check_generation_fingerprints(description, c.notes, kWho, 1772359800), c.expected) << c.name;
}

// The three lists of an issue's history are asked for at once: each answer here waits until all
// three requests are in. Of two failures the one that came first is the result.
TEST(IncidentHistory, TheThreeListsAreReadAtOnceAndTheFirstFailureIsTheResult) {
  testing::LoopbackServer server;
  const std::string base = "/api/v4/projects/g/p/issues/3/";
  // Builds a reply that is held back until the server has seen the given number of requests. A
  // reader that asked for one list after another would leave the first request waiting for three
  // seconds and then get a 500, so reading in sequence fails the test instead of only slowing it.
  // The extra delay runs after that wait.
  const auto together = [&](std::size_t requests, int status, std::chrono::milliseconds after = {}) {
    return [&server, requests, status, after](const testing::RecordedRequest&) {
      if (!server.wait_for_requests(requests, std::chrono::seconds(3))) return testing::Reply{500, "[]"};
      std::this_thread::sleep_for(after);
      return testing::Reply{status, R"([{"id":1}])"};
    };
  };
  auto client = build_http_client(curl_client_factory(), std::nullopt);
  ASSERT_TRUE(client);
  const auto api = new_gitlab_api(server.url(), "g/p", "t", *client);
  ASSERT_TRUE(api);

  // All three answers wait for the third request, so this read succeeds only if none of the
  // requests depends on another's answer.
  server.on("GET", base + "resource_state_events", together(3, 200));
  server.on("GET", base + "resource_label_events", together(3, 200));
  server.on("GET", base + "notes", together(3, 200));
  const auto read = read_incident_history(*api, 3);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->state_events, (std::vector<json>{json{{"id", 1}}}));
  EXPECT_EQ(read->label_events.size(), 1u);
  EXPECT_EQ(read->notes.size(), 1u);

  // The count includes the three requests of the first read, so six means that the second read has
  // sent all of its own. This failure then waits another 300 ms, which makes it arrive well after
  // the 404 on the notes.
  server.on("GET", base + "resource_label_events", together(6, 500, std::chrono::milliseconds(300)));
  server.on("GET", base + "resource_state_events", together(6, 200));
  // Answers at once without waiting for the others, so it is the earliest failure in time.
  server.on("GET", base + "notes", testing::Reply{404, "{}"});
  const auto failed = read_incident_history(*api, 3);
  ASSERT_FALSE(failed);
  // The message must name the notes list. A reader that took failures in a fixed order, label
  // events before notes, would report the 500 instead and fail here.
  EXPECT_NE(failed.error().message.find("/notes"), std::string::npos) << failed.error().message;
}

}  // namespace
}  // namespace tavrel
