#include "cli/src/services/site/site_services.hpp"

#include <gtest/gtest.h>

#include "cli/src/services/site/try_environments.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

SiteCheck check(std::string state, std::string message, std::optional<std::string> next = std::nullopt) {
  SiteCheck c;
  c.state = std::move(state);
  c.message = std::move(message);
  c.next = std::move(next);
  return c;
}

TEST(SiteServicesResult, WhetherTheSiteCameBack) {
  const SiteCheck ok = check("ok", "fine");
  struct Case {
    SiteServices services;
    std::optional<std::string> problem;
  } cases[] = {
      {{{}, {{"W3SVC", "disabled"}}, ok, std::nullopt}, "the site did not come back: 1 service did not start (W3SVC)"},
      {{{}, {{"A", "x"}, {"B", "y"}}, ok, std::nullopt}, "the site did not come back: 2 services did not start (A, B)"},
      {{{}, {{"A", "x"}}, ok, std::string("timed out")},
       "the site did not come back: the guest could not be asked about its services: timed out"},
      {{{"A"}, {}, check("fail", "x resolves, but nothing answers HTTPS there (starting)"), std::nullopt},
       "the site did not come back: every service runs, but x resolves, but nothing answers HTTPS there (starting)"},
      {{{}, {}, check("fail", "nothing answers HTTPS there", "wait"), std::nullopt},
       "the site did not come back: every service runs, but nothing answers HTTPS there: wait"},
      {{{}, {}, check("fail", "another failure"), std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(site_services_problem(c.services), c.problem);

  const SiteServices down{{"A"}, {{"B", "disabled"}}, check("fail", "nothing answers HTTPS there"), std::nullopt};
  EXPECT_EQ(site_services_data(down), json({{"started", {"A"}},
                                            {"stopped", {{{"name", "B"}, {"reason", "disabled"}}}},
                                            {"unknown", nullptr},
                                            {"answering", false}}));
  auto error = check_site_services(down, "vm.site_services", "dev1");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, 1);
  EXPECT_EQ(error->next, "tavrel vm up --name dev1");
  EXPECT_EQ((*error->data)["step"], "vm.site_services");
  EXPECT_EQ((*error->data)["services"], site_services_data(down));
  EXPECT_FALSE(check_site_services({{}, {}, ok, std::nullopt}, "vm.site_services", "dev1"));
}

TEST(SiteServicesResult, ErrorTrackingLines) {
  EXPECT_EQ(read_error_tracking_lines(GuestAnswer(" errors|on|crm|CrmWeb|restarted \r\n"
                                      "errors|on|crm|CrmJobs|restarted\n"
                                      "errors|off|ledger|Ledger|not restarted\n"
                                      "errors|on|auth|Auth|same\n"
                                      "errors|on|app|svc\n"
                                      "noise\n")),
            json({{"reporting", {"crm", "auth"}},
                  {"off", {"ledger"}},
                  {"restarted", {"CrmWeb", "CrmJobs"}},
                  {"not_restarted", {"Ledger"}}}));
}

TEST(TryEnvironments, TheBuiltInFileGivesItsUsersSection) {
  auto users = builtin_try_environments();
  ASSERT_TRUE(users) << users.error().message;
  EXPECT_EQ(users->database, "LAB_VALDRIX");
  EXPECT_EQ(users->table, "dbo.Users");
  EXPECT_EQ(users->login_column, "Login");
  EXPECT_EQ(users->password_column, "Password");
  for (const char* want : {"u.Login", "Is_Access_Granted", "dbo.[Authorization]", "dbo.Instance", "dbo.Role",
                           "a.Role_ID <> 4", "ORDER BY u.ID"})
    EXPECT_NE(users->list.find(want), std::string::npos) << want;
}

}  // namespace
}  // namespace tavrel
