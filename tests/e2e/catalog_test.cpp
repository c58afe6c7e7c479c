// The catalog command as a whole process: the built-in catalogue when asked for, without a
// session, or when the portal is too slow, and the portal's own catalogue when it answers.

#include <chrono>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/test_ca.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Drives the catalog command through its possible sources and checks that the output names the
// source used and the reason for it. TAVREL_CATALOG=builtin, a missing session and a portal that
// misses the deadline each lead to the built-in list; a timely answer leads to the portal's. With
// --json a load gives two records, a step and then the result, so the tests read the result at
// index 1. expect_builtin() checks that pair for one reason, and the request log shows whether the
// portal was asked.
constexpr const char* kCatalogAccess = "access-token-catalog-0123456789abcdef";
// Sorted by name, and repeated word for word in the hint for an unknown app. Counting from zero,
// ledger is number 4, the entry whose dev_services the listing test expects to be empty.
const std::string kBuiltinApps = "auth, backoffice, core-api, frontend, ledger, reports, scheduler, sync";

// One sentence serves the step record, the first line of the human listing and standard error, so
// the tests compare all three with this text.
std::string builtin_message(const std::string& reason) {
  return "app catalog built into this tavrel (the portal's was not read: " + reason + ")";
}

class CatalogE2eTest : public ::testing::Test {
 protected:
  CatalogE2eTest() : server_(ca_) {}

  void sign_in() {
    env_.temp().write("config/ca.crt", ca_.ca_pem());
    // The stored address ends in two extra slashes on purpose: the portal test expects the url in
    // the output without them.
    json session{{"portal", server_.url() + "//"},
                 {"tokens",
                  {{"access_token", kCatalogAccess},
                   {"refresh_token", "refresh-token-catalog-0123456789abcdef"},
                   {"expires_at", 4102444800u},  // 2100: never due for renewal here
                   {"refresh_expires_at", nullptr},
                   {"token_endpoint", server_.url() + "/token"},
                   {"revocation_endpoint", server_.url() + "/revoke"},
                   {"client_id", "tavrel-cli"}}},
                 {"username", "ann"}};
    env_.temp().write("config/session.json", session.dump(2), 0600);
  }

  ProgramResult run(const std::vector<std::string>& args) { return run_tavrel(args, env_.build()); }

  // The one step a load emits, then the result.
  static void expect_builtin(const ProgramResult& result, const std::string& reason) {
    auto lines = result.json_lines();
    // A failed ASSERT leaves this helper but not the test that called it, so a caller that goes on
    // to index the lines has to check the size itself.
    ASSERT_EQ(lines.size(), 2u) << result.out;
    // JSON objects compare by content, so the order of the keys here does not matter.
    EXPECT_EQ(lines[0], (json{{"args", {{"reason", reason}, {"source", "builtin"}}},
                              {"key", "catalog.builtin"},
                              {"message", builtin_message(reason)},
                              {"type", "step"}}));
    EXPECT_EQ(lines[1]["data"]["source"], (json{{"reason", reason}, {"source", "builtin"}}));
  }

  TestCa ca_;
  LoopbackServer server_;
  EnvBuilder env_;
};

TEST_F(CatalogE2eTest, BuiltinListingInBothForms) {
  sign_in();  // a session is there, but the built-in catalogue was asked for
  env_.set("TAVREL_CATALOG", "builtin");

  auto record = run({"catalog", "apps", "--json"});
  EXPECT_EQ(record.exit_code, 0) << record.err;
  expect_builtin(record, "TAVREL_CATALOG=builtin");
  auto lines = record.json_lines();
  ASSERT_EQ(lines.size(), 2u);
  const json& apps = lines[1]["data"]["apps"];
  ASSERT_EQ(apps.size(), 8u);
  EXPECT_EQ(apps[0], (json{{"app", "auth"},
                           {"dev_mode", "host_proxy"},
                           {"dev_services", {"auth-theme"}},
                           {"product", "identity"},
                           {"repository", "lab/identity/auth-theme"},
                           {"scope", "platform"}}));
  // An app without dev services has an empty array here, not null and not a missing key.
  EXPECT_EQ(apps[4]["dev_services"], json::array());

  auto human = run({"catalog", "apps"});
  EXPECT_EQ(human.exit_code, 0) << human.err;
  ASSERT_FALSE(human.lines.empty());
  EXPECT_EQ(human.lines[0], builtin_message("TAVREL_CATALOG=builtin"));
  // One line for the source and one for each of the eight apps.
  EXPECT_EQ(human.lines.size(), 9u) << human.out;
  // The leading line break ties the match to the start of a line, so the indent and the column
  // widths are checked too.
  EXPECT_NE(human.out.find("\n  auth             identity             lab/identity/auth-theme  dev: auth-theme\n"),
            std::string::npos)
      << human.out;
  EXPECT_NE(human.out.find("\n  ledger           accounting           lab/accounting/ledger\n"), std::string::npos)
      << human.out;
  // The step is said once, on standard error, in the human form too.
  EXPECT_EQ(human.err.find(builtin_message("TAVREL_CATALOG=builtin")),
            human.err.rfind(builtin_message("TAVREL_CATALOG=builtin")));
  // Needed beside the comparison above: when the text is absent, find and rfind both give npos and
  // would compare equal.
  EXPECT_NE(human.err.find(builtin_message("TAVREL_CATALOG=builtin")), std::string::npos) << human.err;

  auto one = run({"catalog", "apps", "frontend", "--json"});
  EXPECT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.json_lines().at(1)["data"]["app"]["app"], "frontend");
  // None of the three runs asked the portal, although a session was there to ask with.
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CatalogE2eTest, AnUnknownAppIsAUsageErrorNamingTheApps) {
  env_.set("TAVREL_CATALOG", "builtin");
  // An unknown name, a known app in the wrong case, and a product name taken from the listing:
  // none of them matches an app.
  for (const char* name : {"nope", "Frontend", "accounting"}) {
    SCOPED_TRACE(name);
    auto result = run({"catalog", "apps", name, "--json"});
    EXPECT_EQ(result.exit_code, 2) << result.err;
    auto lines = result.json_lines();
    ASSERT_EQ(lines.size(), 2u) << result.out;
    EXPECT_EQ(lines[1]["error"], std::string("the app catalog has no app ") + name);
    EXPECT_EQ(lines[1]["next"], "one of: " + kBuiltinApps);
  }
  auto human = run({"catalog", "apps", "nope"});
  EXPECT_EQ(human.exit_code, 2);
  EXPECT_NE(human.err.find("the app catalog has no app nope"), std::string::npos) << human.err;
}

TEST_F(CatalogE2eTest, WithoutASessionTheBuiltinCatalogueSaysNotLoggedIn) {
  auto result = run({"catalog", "apps", "--json"});
  // A missing session does not fail this command; it changes the source and the reason.
  EXPECT_EQ(result.exit_code, 0) << result.err;
  expect_builtin(result, "not logged in");
  EXPECT_TRUE(server_.requests().empty());
}

TEST_F(CatalogE2eTest, ASlowPortalGivesTheBuiltinCatalogueWithinTheDeadline) {
  sign_in();
  // A well-formed answer with an empty list and another source, so using it by mistake would fail
  // expect_builtin().
  Reply slow{200, R"({"apps":[],"source":{"kind":"git","location":"main"}})"};
  slow.delay = 8s;
  server_.on("GET", "/api/catalog/apps", slow);

  // The steady clock does not jump when the system time is corrected, which could break the bounds
  // below.
  const auto start = std::chrono::steady_clock::now();
  auto result = run({"catalog", "apps", "--json"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  expect_builtin(result, "no answer in 5 s");
  // The lower bound shows that the program really waited for its 5 s, with 100 ms allowed for
  // imprecise timing.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 7500ms) << "the deadline, not the portal (8 s), ends the wait";
  // The request did arrive, once and with the token, so the fallback came from the wait and not
  // from a failed sign-in or a retry.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("authorization"), std::string("Bearer ") + kCatalogAccess);
}

TEST_F(CatalogE2eTest, ThePortalsCatalogueWhenItAnswers) {
  sign_in();
  // The portal sends each app as the text of a YAML file; the name "web" in the result shows that
  // such an entry was accepted and listed.
  const std::string yaml = "format: 1\napp: web\nproduct: shop\nscope: domain\nrepository: g/web\n";
  server_.on("GET", "/api/catalog/apps",
             Reply{200, json{{"apps", {{{"app", "web"}, {"file", "web.yaml"}, {"yaml", yaml}}}},
                             {"source", {{"kind", "git"}, {"location", "catalog@main"}}}}
                            .dump()});
  const std::string id = "0b5e6f8e-4c1d-4c55-9a7e-2f7d3c9b1a01";
  env_.set("TAVREL_REQUEST_ID", id);
  auto result = run({"catalog", "apps", "--json"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  auto lines = result.json_lines();
  ASSERT_EQ(lines.size(), 2u) << result.out;
  // The location comes from the reply, while url is the session's portal address without its
  // trailing slashes. The reply's kind is not passed on.
  const json source{{"location", "catalog@main"}, {"source", "portal"}, {"url", server_.url()}};
  EXPECT_EQ(lines[0]["key"], "catalog.portal");
  EXPECT_EQ(lines[0]["args"], source);
  EXPECT_EQ(lines[0]["message"], "app catalog from the portal (" + server_.url() + ")");
  EXPECT_EQ(lines[1]["data"]["source"], source);
  ASSERT_EQ(lines[1]["data"]["apps"].size(), 1u);
  EXPECT_EQ(lines[1]["data"]["apps"][0]["app"], "web");
  // The request runs beside the command, and still carries the run's request id.
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].header("x-request-id"), id);
}

}  // namespace
}  // namespace tavrel::testing
