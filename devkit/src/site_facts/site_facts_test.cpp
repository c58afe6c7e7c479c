#include "devkit/src/site_facts/site_facts.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "devkit/src/catalog_data/builtin_catalog.hpp"

namespace tavrel::devkit {
namespace {

AppManifest app(std::string name, std::vector<std::string> services = {}, std::optional<std::string> health = {}) {
  AppManifest m;
  m.format = 1;
  m.app = std::move(name);
  m.product = "p";
  m.repository = "g/" + m.app;
  m.runtime.windows_services = std::move(services);
  m.runtime.health_url = std::move(health);
  return m;
}

Service service(std::uint16_t port, bool routed) {
  Service s;
  s.port = port;
  s.run = "run";
  if (routed) s.routes.push_back({.path = "/p" + std::to_string(port)});
  return s;
}

TEST(SiteFacts, DevPortsOfRoutedServicesOfHostProxyApps) {
  std::vector<AppManifest> ms{app("a"), app("b"), app("remote"), app("norecipe")};
  ms[0].dev = DevFile{.services = {{"web", service(4200, true)}, {"worker", service(4300, false)}}};
  ms[1].dev = DevFile{.services = {{"api", service(4200, true)}, {"admin", service(3000, true)}}};
  ms[2].dev_mode = DevMode::kRemoteSsh;
  ms[2].dev = DevFile{.services = {{"x", service(5000, true)}}};
  EXPECT_EQ(dev_ports(ms), (std::vector<std::uint16_t>{3000, 4200}));
  // The built-in catalogue: frontend, backoffice, core-api and auth are routed host-proxy apps.
  const std::vector<std::uint16_t> builtin = builtin_dev_ports();
  EXPECT_TRUE(std::is_sorted(builtin.begin(), builtin.end()));
  EXPECT_NE(std::find(builtin.begin(), builtin.end(), 4200), builtin.end());
  EXPECT_NE(std::find(builtin.begin(), builtin.end(), 8000), builtin.end());
}

TEST(SiteFacts, SiteAppServicesOfTheVmsKnownApps) {
  const std::vector<AppManifest> ms{app("web", {}, "/ng/health"), app("svc", {"B", "A"}), app("bare")};
  const std::map<std::string, std::string> vm = {{"web", "1.0.0"}, {"unknown", "2"}, {"svc", "3"}, {"bare", "4"}};
  EXPECT_EQ(site_app_services(ms, vm),
            (std::vector<SiteAppServices>{{"svc", {"B", "A"}, std::nullopt}, {"web", {}, "/ng/health"}}));
  EXPECT_TRUE(site_app_services(std::nullopt).empty());
  const auto builtin = site_app_services(std::map<std::string, std::string>{{"core-api", "1"}, {"nope", "1"}});
  ASSERT_EQ(builtin.size(), 1u);
  EXPECT_EQ(builtin[0].services, (std::vector<std::string>{"TavrelCoreApi", "TavrelCoreWorker"}));
}

TEST(SiteFacts, UpdateOrderFollowsChosenDependencies) {
  std::vector<AppManifest> ms{app("a"), app("b"), app("c")};
  ms[1].depends_on = {"a"};
  ms[2].depends_on = {"b"};
  const std::map<std::string, std::string> vm = {
      {"a", "4.2.0-next.17"}, {"b", "4.2.0-release.3"}, {"c", "4.2.0-next.17+b"}};
  struct Case {
    std::vector<std::string> chosen;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {{"b", "a"}, {"a", "b"}},
      {{"b"}, {"b"}},  // a dependency that was not chosen is not added
      {{"c", "a"}, {"a", "c"}},
      {{"a", "a"}, {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen.front());
    auto apps = order_update_apps(ms, vm, c.chosen);
    ASSERT_TRUE(apps);
    std::vector<std::string> order;
    for (const UpdateApp& u : *apps) order.push_back(u.app);
    EXPECT_EQ(order, c.order);
  }
  const std::vector<std::string> all = {"c", "b", "a"};
  auto apps = order_update_apps(ms, vm, all);
  ASSERT_TRUE(apps);
  EXPECT_EQ((*apps)[0], (UpdateApp{"a", "4.2.0-next.17", "4.2.0-next.17", "next", std::nullopt}));
  EXPECT_EQ((*apps)[1].line, "release");
  EXPECT_EQ((*apps)[2].line, std::nullopt);

  const std::vector<std::string> foreign = {"a", "zz", "yy"};
  auto refused = order_update_apps(ms, vm, foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "zz is not an application this VM runs");
  EXPECT_EQ(refused.error().next, "tavrel vm lines");
  EXPECT_EQ(refused.error().code, exit_code::kUsage);
}

TEST(SiteFacts, LineVersions) {
  struct Case {
    std::string version;
    std::optional<std::string> line;
  };
  const Case cases[] = {{"4.2.0-next.17", "next"}, {"4.2.0-release.1", "release"}, {"4.2.0-next", std::nullopt},
                        {"4.2.0-next.", std::nullopt}, {"4.2.0-next.17+b", std::nullopt},
                        {"4.2.0-beta.1", std::nullopt}, {"4.2.0", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(parse_line_version(c.version), c.line);
  }
}

TEST(SiteFacts, ServiceStatusScripts) {
  const std::vector<AppManifest> ms{app("o'app", {"Svc'1", "Svc2"}), app("bare", {}, "/h")};
  EXPECT_EQ(service_status_script(ms, "o'app"),
            "$s = Get-Service -Name 'Svc''1' -ErrorAction SilentlyContinue; if ($s) { 'service|o''app|' + $s.Name + "
            "'|' + $s.Status }\n"
            "$s = Get-Service -Name 'Svc2' -ErrorAction SilentlyContinue; if ($s) { 'service|o''app|' + $s.Name + "
            "'|' + $s.Status }\n");
  const std::string wildcard =
      "foreach ($a in @('bare')) { Get-Service -Name \"*$a*\" -ErrorAction SilentlyContinue | ForEach-Object { "
      "\"service|$a|$($_.Name)|$($_.Status)\" } }\n";
  EXPECT_EQ(service_status_script(ms, "bare"), wildcard);
  EXPECT_EQ(service_status_script(std::vector<AppManifest>{}, "bare"), wildcard);
  EXPECT_EQ(service_status_script("frontend"),  // built in, without a Windows service
            "foreach ($a in @('frontend')) { Get-Service -Name \"*$a*\" -ErrorAction SilentlyContinue | "
            "ForEach-Object { \"service|$a|$($_.Name)|$($_.Status)\" } }\n");

  const std::vector<std::string> names = {"a", "it's"};
  EXPECT_EQ(join_app_names(names), "'a','it''s'");
  EXPECT_EQ(join_app_names(std::vector<std::string>{}), "");
}

}  // namespace
}  // namespace tavrel::devkit
