#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/services/portal/portal_records.hpp"
#include "cli/src/services/portal/portal_request.hpp"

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
    ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().message);
    if (!c.ok) {
      EXPECT_NE(read.error().message.find(c.reason), std::string::npos) << read.error().message;
      EXPECT_EQ(read.error().code, 1);
      EXPECT_EQ(read.error().next, "update tavrel");
    }
  }
  auto read = decode_portal_json(json::parse(cases[2].answer), "/api/catalog/apps", read_catalog_apps);
  EXPECT_EQ(*read, (CatalogApps{{"git", "x"}, {{"a", "a.yaml", "y"}}}));
}

// The environments with their host's queue: strict on the queue's fields, the environments
// themselves kept as they came, and written back with every field and empty lists kept.
TEST(PortalRecords, DevListsReadTheQueueStrictlyAndWriteEveryField) {
  const std::string entry = R"({"id":"e1","owner":"ann","profile":"small","state":"ready","since":17,"need_bytes":4096})";
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    std::string reason;
  };
  const Case cases[] = {
      {"full", R"({"environments":[{"id":"e1","extra":[1]}],"queue":{"host":"h","max_running":2,"running":[)" + entry +
                   R"(],"waiting":[]}})",
       true, ""},
      {"zero and array forms", R"({"environments":[],"queue":["h",0,[["e1","ann","small","ready",17,4096]],[]]})",
       true, ""},
      {"no queue", R"({"environments":[]})", false, "missing field `queue`"},
      {"negative max_running", R"({"environments":[],"queue":{"host":"h","max_running":-1,"running":[],"waiting":[]}})",
       false, "max_running"},
      {"fractional max_running",
       R"({"environments":[],"queue":{"host":"h","max_running":2.5,"running":[],"waiting":[]}})", false,
       "max_running"},
      {"environment not an object", R"({"environments":["e1"],"queue":{"host":"h","max_running":1,"running":[],"waiting":[]}})",
       false, "struct DevEnvironment"},
      {"entry without need_bytes",
       R"({"environments":[],"queue":{"host":"h","max_running":1,"running":[{"id":"e1","owner":"ann","profile":"s","state":"ready","since":1}],"waiting":[]}})",
       false, "missing field `need_bytes`"},
      {"entry in a state that is none of the five",
       R"({"environments":[],"queue":{"host":"h","max_running":1,"running":[],"waiting":[{"id":"e1","owner":"ann","profile":"s","state":"running","since":1,"need_bytes":1}]}})",
       false, "unknown variant `running`, expected one of `queued`, `preparing`, `ready`, `stopped`, `failed`"},
      {"null", "null", false, "struct DevList"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decode_portal_json(json::parse(c.answer), "/api/dev", read_dev_list);
    ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().message);
    if (!c.ok) {
      EXPECT_EQ(read.error().message.rfind("/api/dev: unexpected answer (", 0), 0u) << read.error().message;
      EXPECT_NE(read.error().message.find(c.reason), std::string::npos) << read.error().message;
    }
  }
  auto full = decode_portal_json(json::parse(cases[0].answer), "/api/dev", read_dev_list);
  EXPECT_EQ(dev_list_json(*full), json::parse(cases[0].answer));
  auto arrays = decode_portal_json(json::parse(cases[1].answer), "/api/dev", read_dev_list);
  EXPECT_EQ(dev_list_json(*arrays),
            json::parse(R"({"environments":[],"queue":{"host":"h","max_running":0,"running":[)" + entry +
                        R"(],"waiting":[]}})"));
}

}  // namespace
}  // namespace tavrel
