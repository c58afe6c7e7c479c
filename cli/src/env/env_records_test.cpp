/*
 * Tests how the portal's JSON answers become records, and how those records become JSON and text
 * again. Most cases start from one minimal environment, patch it through with() and read it with
 * read_env, so each shows only the keys it is about. The tests cover defaults for absent keys, the
 * wording of refusals, queue labels, the listing with its expiry times, and the request bodies.
 * Times are fixed numbers passed in as arguments, so no clock is involved.
 */
#include "cli/src/services/env_core/env_records.hpp"

#include <gtest/gtest.h>

#include "cli/src/services/env_core/env_model.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel::lab {
namespace {

using nlohmann::json;

// Holds no routes, parts, replaced, expires_at or expiring, yet reads without error. Taking out
// one of the keys that are required, such as url, would make the cases built on it fail to read.
const json kMinimal = json::parse(R"({"id":"ann-main","owner":"ann","branch":"main","definition":"tavrelng",
  "profile":"full","state":"ready","host":"lab1","url":"https://ann-main.lab","simulated":false,
  "need_bytes":10,"created_at":1,"active_at":2})");

// Takes the base by value, so the shared constant stays as it is. merge_patch merges objects key
// by key, replaces arrays whole and removes a key whose patch value is null.
json with(json base, const json& patch) {
  base.merge_patch(patch);
  return base;
}

// Uses the name "the environment", which the refusals below expect at the start of their message.
std::expected<DevEnvironment, CommandError> read_env(const json& value) {
  return decode_portal_json(value, "the environment", read_dev_environment);
}

// Reads a minimal answer and then a fuller one, and writes each back to see which keys survive the
// round trip.
TEST(EnvRecords, AMinimalEnvironmentReadsWithDefaultsAndWritesWhatTheRecordSays) {
  // The null takes "repo" out in the merge, so the record reads it as absent. "cost" is a key the
  // record does not know: it is accepted here and is gone from the written form.
  auto read = read_env(with(kMinimal, json::parse(R"({"repo":null,"cost":3})")));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->repo);
  json written = dev_environment_json(*read);
  json expected = kMinimal;
  // These five keys were not in the answer; they are the defaults that the record writes out.
  expected.update(json::parse(R"({"routes":[],"parts":[],"replaced":[],"expires_at":0,"expiring":false})"));
  EXPECT_EQ(written, expected);

  // Adds the optional parts in one go. The route has no "replaces", which comes back as an empty
  // list, while its path loses the false strip_prefix and the empty except.
  auto full = read_env(with(kMinimal, json::parse(R"({"recreating":true,"alternatives":[{"profile":"linux",
    "title":"Linux","need_bytes":5,"fits_now":true}],"queue":{"position":1,"ahead":[],"running":[],"reason":"full"},
    "routes":[{"service":"web","paths":[{"path":"/ng","strip_prefix":false,"except":[]}],
    "address":"100.64.0.7","port":4200,"updated_at":9}]})")));
  ASSERT_TRUE(full) << full.error().message;
  written = dev_environment_json(*full);
  EXPECT_EQ(written["recreating"], true);
  EXPECT_EQ(written["alternatives"].size(), 1u);
  EXPECT_EQ(written["queue"]["estimated_wait_seconds"], nullptr);
  // A route path is written with its one key: a false flag and an empty list are left out.
  EXPECT_EQ(written["routes"][0], json::parse(R"({"service":"web","paths":[{"path":"/ng"}],"address":"100.64.0.7",
    "port":4200,"replaces":[],"updated_at":9})"));
}

// Each case breaks one thing in an otherwise valid environment. An unknown key inside a route path
// is refused, unlike one at the top level, which the first test shows being passed over.
TEST(EnvRecords, AnswersThatDoNotFitAreRefusedWithTheirReason) {
  json no_url = kMinimal;
  no_url.erase("url");
  struct Case {
    const char* name;
    json answer;
    std::string reason;
  } cases[] = {
      {"unknown state", with(kMinimal, {{"state", "stopping"}}),
       "unknown variant `stopping`, expected one of `queued`, `preparing`, `ready`, `stopped`, `failed`"},
      {"state in another case", with(kMinimal, {{"state", "Ready"}}), "unknown variant `Ready`"},
      {"missing url", no_url, "missing field `url`"},
      {"percent above 255", with(kMinimal, json::parse(R"({"progress":{"percent":256,"remaining_seconds":1,"step":"x"}})")),
       "invalid value"},
      {"fractional bytes", with(kMinimal, {{"need_bytes", 1.5}}), "invalid type"},
      {"port above 16 bits",
       with(kMinimal, json::parse(R"({"routes":[{"service":"w","paths":[],"address":"a","port":65536,"updated_at":1}]})")),
       "invalid value"},
      {"route without updated_at",
       with(kMinimal, json::parse(R"({"routes":[{"service":"w","paths":[],"address":"a","port":1}]})")),
       "missing field `updated_at`"},
      {"a route path with a key of its own",
       with(kMinimal,
            json::parse(R"({"routes":[{"service":"w","paths":[{"path":"/ng","prefix":true}],"address":"a","port":1,"updated_at":1}]})")),
       "unknown field `prefix`, expected one of `path`, `strip_prefix`, `except`"},
  };
  // The checks shared by the cases: exit code 1, the hint to update, the fixed start of the
  // message, and the reason somewhere within it. rfind with position 0 matches only at the very
  // start, so it works as a "starts with" test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_env(c.answer);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, 1);
    EXPECT_EQ(read.error().next, "update tavrel");
    EXPECT_EQ(read.error().message.rfind("the environment: unexpected answer (", 0), 0u) << read.error().message;
    EXPECT_NE(read.error().message.find(c.reason), std::string::npos) << read.error().message;
    EXPECT_NE(read.error().message.find("is the CLI older than the portal?"), std::string::npos);
  }
  // merge_patch drops null members, so the null list is set directly.
  json null_routes = kMinimal;
  // An absent list reads as empty, but a list given as null is refused.
  null_routes["routes"] = nullptr;
  auto read = read_env(null_routes);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("invalid type: null"), std::string::npos) << read.error().message;
}

// The waiting time is rounded up to whole minutes: 125 seconds give 3, 61 give 2 and exactly 60
// give 1. Without an estimate the "about" part is left out. A queued environment whose answer has
// no queue entry gets an empty label.
TEST(EnvRecords, LabelsOfStatesAndQueuePlaces) {
  struct Case {
    json patch;
    std::string label;
  } cases[] = {
      {{{"state", "preparing"}}, "preparing"},
      {{{"state", "queued"}}, ""},
      {json::parse(R"({"state":"queued","queue":{"position":3,"ahead":[],"running":[],"estimated_wait_seconds":125,
        "reason":"the host is full"}})"),
       "queued, position 3, about 3 min (the host is full)"},
      {json::parse(R"({"state":"queued","queue":{"position":2,"ahead":[],"running":[],"estimated_wait_seconds":61,"reason":"r"}})"),
       "queued, position 2, about 2 min (r)"},
      {json::parse(R"({"state":"queued","queue":{"position":2,"ahead":[],"running":[],"estimated_wait_seconds":60,"reason":"r"}})"),
       "queued, position 2, about 1 min (r)"},
      {json::parse(R"({"state":"queued","queue":{"position":1,"ahead":[],"running":[],"reason":"r"}})"),
       "queued, position 1 (r)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = read_env(with(kMinimal, c.patch));
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(state_label(*read), c.label);
  }
}

// Covers the two other kinds of answer: the definitions, with their profiles and replaceable
// services, and an application's rendered configuration.
TEST(EnvRecords, DefinitionsAndRenderedConfigurations) {
  auto defs = decode_portal_json(json::parse(R"({"definitions":[{"id":"tavrelng","title":"NG","default_profile":"full",
    "profiles":[{"id":"full","title":"Full","need_bytes":1,"parts":["db"]}],
    "replaceable":{"api":{"routes":[{"path":"/api"}],"port":8000,"migrates_at_start":false,"site_port":null}}}]})"),
                                 "/api/dev/definitions", read_dev_definitions);
  ASSERT_TRUE(defs) << defs.error().message;
  // The profile was given without "services", which reads as an empty list; the null site_port
  // below reads as no value.
  EXPECT_TRUE(defs->definitions[0].profiles[0].services.empty());
  EXPECT_FALSE(defs->definitions[0].replaceable.at("api").site_port);

  auto missing = decode_portal_json(json::parse("{}"), "/api/dev/definitions", read_dev_definitions);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "/api/dev/definitions: unexpected answer (missing field `definitions`): is the CLI older than the portal?");

  auto config = decode_portal_json(json::parse(R"({"app":"web","keys":{"b":"2","A":"1"},"simulated":true})"),
                                   "the configuration", read_rendered_config);
  ASSERT_TRUE(config);
  // The keys come out in byte order, so the upper-case "A" stands before "b" although the answer
  // names "b" first.
  EXPECT_EQ(format_config_keys(config->keys), "  A = 1\n  b = 2\n");
  // The first has a number where a key's value must be a string, the second lacks "simulated".
  for (const char* bad : {R"({"app":"web","keys":{"a":1},"simulated":true})", R"({"app":"web","keys":{}})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_portal_json(json::parse(bad), "the configuration", read_rendered_config));
  }
}

// Uses 1000 as the current time, so each expected time left can be worked out from expires_at.
TEST(EnvRecords, ListingTextsShowTimeLeftAndTheQueue) {
  json environments = json::array();
  // Expires at 91000. Seen from 1000 that leaves 90000 seconds, which is 86400 + 3600 and is shown
  // as "1d 1h".
  environments.push_back(with(kMinimal, {{"expires_at", 1000 + 90000}}));
  // The id has 38 characters, more than the 32 it mentions, and must still be listed whole with
  // one space after it. An expires_at of 0 means the time is not known: "?" in the text and null
  // in the JSON. The expiring flag is separate from it and still brings the warning.
  environments.push_back(
      with(kMinimal, {{"id", "ann-a-branch-name-longer-than-32-chars"}, {"expires_at", 0}, {"expiring", true}}));
  json answer{{"environments", environments},
              {"queue", {{"host", "lab1"}, {"max_running", 2}, {"running", json::array()}, {"waiting", json::array()}}}};
  auto list = decode_portal_json(answer, "/api/dev/environments", read_dev_list);
  ASSERT_TRUE(list) << list.error().message;
  // The same list given as an array of its two values, as every record of the portal's API may be.
  auto as_array = decode_portal_json(json::array({environments, answer["queue"]}), "/api/dev/environments", read_dev_list);
  ASSERT_TRUE(as_array) << as_array.error().message;
  EXPECT_EQ(dev_list_json(*as_array), dev_list_json(*list));
  const std::string text = env_ls_text(*list, 1000);
  EXPECT_NE(text.find("ready  https://ann-main.lab  expires in 1d 1h\n"), std::string::npos) << text;
  EXPECT_NE(text.find("ann-a-branch-name-longer-than-32-chars main"), std::string::npos) << text;
  EXPECT_NE(text.find("expires in ?\n"), std::string::npos) << text;
  // rfind finds the last "your", so this compares everything from there to the end of the text and
  // shows that the summary is the last line.
  EXPECT_EQ(text.substr(text.rfind("your")), "your environments on lab1: 0 running, 0 waiting\n");
  EXPECT_EQ(expires_in_json(list->environments[0], 1000), 90000);
  // Long after the expiry the time left is 0; it does not go negative or wrap around.
  EXPECT_EQ(expires_in_json(list->environments[0], 999999), 0);
  EXPECT_EQ(expires_in_json(list->environments[1], 1000), nullptr);
  EXPECT_EQ(expiry_warning(list->environments[1]),
            "ann-a-branch-name-longer-than-32-chars expires soon: tavrel env recreate "
            "ann-a-branch-name-longer-than-32-chars");
  // The portal's id in the command to copy is quoted as a shell reads it.
  auto hostile = decode_portal_json(with(kMinimal, {{"id", "ann-x; rm -rf ~"}, {"expiring", true}}), "the environment",
                                    read_dev_environment);
  ASSERT_TRUE(hostile) << hostile.error().message;
  // Only the id inside the command is quoted. The one that opens the sentence is shown as it came.
  EXPECT_EQ(expiry_warning(*hostile), "ann-x; rm -rf ~ expires soon: tavrel env recreate 'ann-x; rm -rf ~'");

  // With no environments the listing still ends in the queue's summary, after a line that says how
  // to start one.
  DevList empty;
  empty.queue.host = "lab1";
  EXPECT_EQ(env_ls_text(empty, 0),
            "no lab environments (local: tavrel dev <service>, lab: tavrel dev <service> --target lab)\n"
            "your environments on lab1: 0 running, 0 waiting\n");
}

// Unset choices are left out of the body, not sent as null, so a start without profile and repo
// has just two keys.
TEST(EnvRecords, RequestBodiesLeaveOutWhatIsNotChosen) {
  EXPECT_EQ(dev_start_request_json(DevStartRequest{"main", "tavrelng", std::nullopt, std::nullopt}),
            json::parse(R"({"branch":"main","definition":"tavrelng"})"));
  // The first path has a false flag and no exceptions and shrinks to its one key; the second keeps
  // all three. The empty "replaces" of the route itself is still written.
  RouteRequest route{{RoutePath{"/a", false, {}}, RoutePath{"/b", true, {"/b/x"}}}, "100.64.0.7", 4200, {}};
  EXPECT_EQ(route_request_json(route), json::parse(R"({"paths":[{"path":"/a"},{"path":"/b","strip_prefix":true,
    "except":["/b/x"]}],"address":"100.64.0.7","port":4200,"replaces":[]})"));
}

}  // namespace
}  // namespace tavrel::lab
