#include <gtest/gtest.h>

#include "desktop/src/panel/panel_ops.hpp"
#include "testing/panel_test_fixture.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using PanelFixture = BasicPanelFixture<testing::FakeTavrel, testing::TempDir>;

constexpr const char* kTwoVms =
    R"({"type":"result","ok":true,"code":0,"data":{"reboot_pending":true,"reboot_reasons":["update"],"vms":[)"
    R"({"name":"web2","running":true,"state":"running","enrolled":null},)"
    R"({"name":"old1","running":false,"state":"stopped","enrolled":false}]}})";
constexpr const char* kUsers =
    R"({"type":"result","ok":true,"code":0,"data":{"url":"https://web2.site","sign_in":"ana","warning":"name does not resolve",)"
    R"("fix":["tavrel vm hosts"],"trusted":false,"enrolled":true,"users":[{"login":"ana","may_sign_in":true,"password":"s3cret","roles":{"/":"admin"}}]}})";

void set_caps(PanelFixture& f, bool vm_config, bool no_check) {
  Context context;
  context.caps.vm_config = vm_config;
  context.caps.vm_users_no_check = no_check;
  std::lock_guard lock(f.panel->context_mutex);
  f.panel->context = context;
}

TEST(PanelSite, ListingReadsEveryVmAndNeverCopiesAPassword) {
  PanelFixture f(true);
  set_caps(f, true, false);
  f.fake.answer("vm list", kTwoVms);
  f.fake.answer("vm users web2", kUsers);
  f.fake.answer("vm users old1", kUsers);
  f.fake.answer("vm config show web2", R"({"type":"result","ok":true,"code":0,"data":{"current":{"apps":{"a":"1","portal":"2","traefik":"3","valdrix":"4"}}}})");
  f.fake.answer("vm config show old1", R"({"type":"result","ok":true,"code":0,"data":{"current":{}}})");
  auto listing = f.call("site_state");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->dump().find("s3cret"), std::string::npos);
  EXPECT_EQ(listing->at("reboot_reasons"), nlohmann::json({"update"}));
  const auto& vms = listing->at("vms");
  ASSERT_EQ(vms.size(), 2u);
  const auto& web = vms[0];
  EXPECT_EQ(web["name"], "web2");
  EXPECT_EQ(web["url"], "https://web2.site");
  EXPECT_EQ(web["enrolled"], true);
  EXPECT_EQ(web["apps_known"], true);
  EXPECT_EQ(web["site_warning"], "name does not resolve");
  EXPECT_EQ(web["site_fix"], nlohmann::json({"tavrel vm hosts"}));
  EXPECT_EQ(web["site_trusted"], false);
  EXPECT_EQ(web["users"], nlohmann::json({{{"login", "ana"}, {"may_sign_in", true}}}));
  // The built-in catalogue joins the configuration: the portal and its security service are one
  // card, the proxy is platform, and an application it does not know is a card of its own.
  EXPECT_EQ(web["platform"], nlohmann::json({"traefik"}));
  ASSERT_EQ(web["products"].size(), 2u);
  EXPECT_EQ(web["products"][0]["id"], "a");
  EXPECT_EQ(web["products"][1]["id"], "site");
  EXPECT_EQ(web["products"][1]["members"], nlohmann::json({"portal", "valdrix"}));
  EXPECT_EQ(web["products"][1]["url"], "https://web2.site/portal/");
  // Ana's one role is on no card's instances: she is listed once for the whole site.
  EXPECT_EQ(web["products"][1]["users"], nlohmann::json::array());
  EXPECT_EQ(web["site_users"], nlohmann::json::parse(R"([{"login":"ana","roles":[]}])"));
  ASSERT_EQ(web["apps"].size(), 4u);
  EXPECT_EQ(web["apps"][1]["name"], "Portal");
  EXPECT_EQ(web["apps"][1]["url"], "https://web2.site/portal/");
  const auto& old = vms[1];
  // A stopped VM has no address and no check, and its own enrolment stands.
  EXPECT_EQ(old["url"], nullptr);
  EXPECT_EQ(old["enrolled"], false);
  EXPECT_EQ(old["apps_known"], false);
  EXPECT_EQ(old["apps"], nlohmann::json::array());
  EXPECT_EQ(old["products"], nlohmann::json::array());
  EXPECT_EQ(old["site_warning"], nullptr);
  EXPECT_EQ(old["site_fix"], nlohmann::json::array());
  EXPECT_EQ(old["site_checked"], true);
  // Kept for the page; handed to the tray because no password travels with it.
  EXPECT_EQ(f.call("cached", {{"name", "site"}}).value()["data"], *listing);
  ASSERT_EQ(f.written().size(), 1u);
  EXPECT_TRUE(f.written()[0].starts_with("site {"));
  // The site check apart answers that nothing was checked apart, without a run.
  const std::string before = f.fake.calls();
  EXPECT_EQ(f.call("site_check").value(), nlohmann::json({{"vms", nlohmann::json::object()}}));
  EXPECT_EQ(f.fake.calls(), before);
}

// A listing with members the page cannot read is an answer it cannot read, never "no site yet"
// nor a row without a name.
TEST(PanelSite, AListingOfUnreadableMembersIsAnUnexpectedAnswer) {
  for (const char* vms : {R"([null,5])", R"([{"name":"web2"},{"name":7}])", R"([{"state":"x"}])"}) {
    SCOPED_TRACE(vms);
    PanelFixture f;
    set_caps(f, false, true);
    f.fake.answer("vm list", std::string(R"({"type":"result","ok":true,"code":0,"data":{"vms":)") + vms + "}}");
    const auto listing = f.call("site_state");
    ASSERT_FALSE(listing);
    EXPECT_EQ(listing.error(), kUnexpectedAnswer);
  }
}

TEST(PanelSite, WithoutTheCheckTheListingIsQuickAndTheCheckComesApart) {
  PanelFixture f;
  set_caps(f, false, true);
  f.fake.answer("vm list", kTwoVms);
  f.fake.answer("vm users web2 --no-check", kUsers);
  f.fake.answer("vm users old1 --no-check", R"({"type":"result","ok":false,"code":3,"error":"down"})");
  f.fake.answer("vm users web2", kUsers);
  auto listing = f.call("site_state");
  ASSERT_TRUE(listing) << listing.error();
  for (const auto& vm : listing->at("vms")) {
    EXPECT_EQ(vm["site_checked"], false);
    EXPECT_EQ(vm["products"], nullptr);  // no configuration asked, nothing to join
    EXPECT_EQ(vm["apps"], nullptr);
    EXPECT_EQ(vm["config"], false);
    EXPECT_EQ(vm["apps_known"], nullptr);
  }
  EXPECT_EQ(listing->at("vms")[1]["users"], nullptr);
  EXPECT_EQ(f.fake.calls().find("vm config show"), std::string::npos);
  auto checked = f.call("site_check");
  ASSERT_TRUE(checked) << checked.error();
  EXPECT_EQ(checked->at("vms"), nlohmann::json({{"web2", {{"site_warning", "name does not resolve"}, {"site_fix", {"tavrel vm hosts"}},
                                                           {"site_trusted", false}, {"site_checked", true}}}}));
}

TEST(PanelSite, AVmNameThatIsNotPlainFailsTheWholeListing) {
  for (const auto& [value, refusal] : hostile_names()) {
    SCOPED_TRACE(value);
    PanelFixture f;
    set_caps(f, true, true);
    const nlohmann::json list = {{"type", "result"}, {"ok", true}, {"code", 0},
                                 {"data", {{"vms", {{{"name", "web2"}, {"running", true}}, {{"name", value}, {"running", true}}}}}}};
    f.fake.answer("vm list", list.dump());
    EXPECT_EQ(f.call("site_state").error(), refusal);
    EXPECT_EQ(f.call("site_check").error(), refusal);
    EXPECT_EQ(f.fake.calls(), "vm list --json\nvm list --json\n");
  }
}

// A program older or newer than the app may answer `vm list` in another shape: that is an answer
// the page cannot read, never a listing without sites ("No site yet").
TEST(PanelSite, AListingOfAnotherShapeIsAnUnexpectedAnswer) {
  for (const nlohmann::json& data : {nlohmann::json("devbox"), nlohmann::json::array({{{"name", "devbox"}}}),
                                     nlohmann::json({{"vms", {{"devbox", {{"running", true}}}}}}), nlohmann::json::object()}) {
    SCOPED_TRACE(data.dump());
    PanelFixture f;
    set_caps(f, true, true);
    f.fake.answer("vm list", nlohmann::json({{"type", "result"}, {"ok", true}, {"code", 0}, {"data", data}}).dump());
    EXPECT_EQ(f.call("site_state").error(), "tavrel gave an unexpected answer");
    EXPECT_EQ(f.call("site_check").error(), "tavrel gave an unexpected answer");
  }
}

}  // namespace
}  // namespace tavrel::desktop
