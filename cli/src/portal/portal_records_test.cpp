/*
 * Checks the portal record readers through decode_portal_json, the route commands use, with tables
 * of JSON answers. The catalogue cases pin which deviations are tolerated, which are refused and
 * what the failure says; the event cases pin the kinds, the integer range and the JSON written
 * back.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/portal/portal_records.hpp"
#include "cli/src/portal/portal_request.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

TEST(PortalRecords, CatalogAnswersReadStrictlyByField) {
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    std::string reason;  // part of the failure's message
  };
  // Extra keys and the array form must pass, while a missing field, a null or a short array must
  // fail. Later code picks the array form by its index 2, so new cases belong at the end.
  const Case cases[] = {
      {"empty apps", R"({"source":{"kind":"git","location":"x"},"apps":[]})", true, ""},
      {"extra keys", R"({"v":2,"source":{"kind":"git","location":"x","at":1},"apps":[{"app":"a","file":"a.yaml","yaml":"y","sha":"z"}]})",
       true, ""},
      {"array form", R"({"source":["git","x"],"apps":[["a","a.yaml","y"]]})", true, ""},
      {"no source", R"({"apps":[]})", false, "missing field `source`"},
      {"no apps", R"({"source":{"kind":"git","location":"x"}})", false, "missing field `apps`"},
      {"yaml null", R"({"source":{"kind":"git","location":"x"},"apps":[{"app":"a","file":"f","yaml":null}]})", false,
       "invalid type: null"},
      {"short array", R"({"source":{"kind":"git","location":"x"},"apps":[["a","f"]]})", false, "invalid length 2"},
      {"not an object", R"("apps")", false, "struct CatalogApps"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decode_portal_json(json::parse(c.answer), "/api/catalog/apps", read_catalog_apps);
    // The assertion stops the test on a mismatch, so the error() calls below are not reached when
    // a value was read against expectation.
    ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().message);
    if (!c.ok) {
      EXPECT_NE(read.error().message.find(c.reason), std::string::npos) << read.error().message;
      // Bad answers share one exit code and one hint, whatever the reason in the message.
      EXPECT_EQ(read.error().code, 1);
      EXPECT_EQ(read.error().next, "update tavrel");
    }
  }
  // Having passed is not enough for the array form: this checks that each value landed in the
  // right field.
  auto read = decode_portal_json(json::parse(cases[2].answer), "/api/catalog/apps", read_catalog_apps);
  EXPECT_EQ(*read, (CatalogApps{{"git", "x"}, {{"a", "a.yaml", "y"}}}));
}

TEST(PortalRecords, SupportEventsKnowTheirKindsAndWriteEveryField) {
  struct Case {
    std::string answer;
    bool ok;
  };
  // Negative ids are allowed. Refused are an unknown kind, a fractional id, and
  // 9223372036854775808, which is 2^63 and so one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {R"({"id":-3,"at":1700000000,"actor":"ann","kind":"open_failed","detail":""})", true},
      {R"({"id":1,"at":1,"actor":"ann","kind":"paused","detail":""})", false},
      {R"({"id":1.5,"at":1,"actor":"ann","kind":"command","detail":""})", false},
      {R"({"id":9223372036854775808,"at":1,"actor":"ann","kind":"command","detail":""})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto read = decode_portal_json(json::parse(c.answer), "/api/support", read_support_event);
    EXPECT_EQ(read.has_value(), c.ok);
  }
  SupportEvent event{-3, 1700000000, "ann", SupportEventKind::kOpenFailed, ""};
  // Compares with the first case, so the written form equals an answer the reader accepts, with
  // the empty detail kept as a field.
  EXPECT_EQ(support_event_json(event), json::parse(cases[0].answer));
}

}  // namespace
}  // namespace tavrel
