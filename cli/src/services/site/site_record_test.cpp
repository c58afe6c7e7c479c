#include "cli/src/services/site/site_record.hpp"

#include <gtest/gtest.h>

#include "testing/guest_words.hpp"
#include "testing/hostile_guest_text.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::FakeHypervisor;
using testing::TempDir;

// A kept user as the guest listed it: its login, paths and roles the guest's words.
SiteUserView view(std::string_view login, bool granted, const std::vector<std::string>& authorized,
                  const std::map<std::string, std::string>& roles, std::string password) {
  SiteUserView u{testing::guest_text(login), granted, {}, {}, std::move(password)};
  for (const std::string& path : authorized) u.authorized.push_back(testing::guest_text(path));
  for (const auto& [path, role] : roles) u.roles[testing::guest_text(path)] = testing::guest_text(role);
  return u;
}

SiteUserView user(std::string_view login, bool granted, const std::map<std::string, std::string>& roles, std::string password = "pw") {
  std::vector<std::string> authorized;
  for (const auto& [path, role] : roles) authorized.push_back(path);
  return view(login, granted, authorized, roles, std::move(password));
}

// The `vm users` record's human form, of a record read back as the guest's JSON.
std::string render_site_users(const json& record) { return tavrel::render_site_users(GuestReader::peer_json(record)); }

TEST(SiteUsers, TheSignInUserHasTheMostRolesBeyondReading) {
  const auto admin3 = user("a", true, {{"/x", "Admin"}, {"/y", "Gestionnaire"}, {"/z", "Admin"}});
  const auto admin3b = user("b", true, {{"/x", "Admin"}, {"/y", "Admin"}, {"/z", "Admin"}});
  const auto reader = user("r", true, {{"/x", "LECTEUR"}, {"/y", "lecteur"}});
  const auto refused = user("n", false, {{"/x", "Admin"}, {"/y", "Admin"}, {"/z", "Admin"}, {"/w", "Admin"}});
  EXPECT_EQ(choose_sign_in_user({refused, admin3, admin3b}), "a");
  EXPECT_EQ(choose_sign_in_user({refused, reader}), "r");
  EXPECT_EQ(choose_sign_in_user({refused}), std::nullopt);
  const SiteUserView unroled = view("u", true, {"/p"}, {}, "");
  EXPECT_EQ(sign_in_score(unroled), 1u);
}

// A path's role is found whatever the letter case of its path: the site's paths are not case-sensitive.
TEST(SiteUsers, APathsRoleIsFoundWhateverTheCaseOfItsPath) {
  struct Case {
    const char* label;
    std::vector<std::string> authorized;
    std::map<std::string, std::string> roles;
    std::size_t want;
  };
  const Case cases[] = {
      {"same case, reading", {"/portal"}, {{"/portal", "Lecteur"}}, 0},
      {"other case, reading", {"/Portal"}, {{"/portal", "Lecteur"}}, 0},
      {"other case, admin", {"/PORTAL"}, {{"/portal", "Admin"}}, 1},
      {"no role at all", {"/portal"}, {{"/billing", "Lecteur"}}, 1},
      // Two entries for one path: the first in path order decides.
      {"first in path order", {"/portal"}, {{"/PORTAL", "Lecteur"}, {"/portal", "Admin"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const SiteUserView u = view("u", true, c.authorized, c.roles, "");
    EXPECT_EQ(sign_in_score(u), c.want);
  }
}

TEST(SiteUsers, VmUsersRecordWithAndWithoutTheCheck) {
  TempDir root;
  FakeHypervisor hv;
  hv.vms["dev1"].running = true;
  hv.os_trusts_ca = Tristate::kNo;
  root.write("site-cert/dev1.crt", "pem");
  const std::vector<SiteUserView> users{user("alice", true, {{"/portal", "Admin"}}, "s3cret"),
                                        user("bob", false, {}, "pw2")};

  auto missing = check_vm_site(hv, root.path(), "dev1", true, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "dev1's site users have no password of this PC yet");
  EXPECT_EQ(missing.error().next, "tavrel vm up --name dev1");
  EXPECT_EQ(missing.error().code, 6);

  auto unchecked = check_vm_site(hv, root.path(), "dev1", false, users);
  ASSERT_TRUE(unchecked);
  EXPECT_EQ(json(*unchecked), json({{"name", "dev1"},
                              {"url", "https://site.tavrel.internal/"},
                              {"host", "site.tavrel.internal"},
                              {"sign_in", "alice"},
                              {"users",
                               {{{"login", "alice"}, {"may_sign_in", true}, {"roles", {{"/portal", "Admin"}}}, {"password", "s3cret"}},
                                {{"login", "bob"}, {"may_sign_in", false}, {"roles", json::object()}, {"password", "pw2"}}}},
                              {"checked", false},
                              {"warning", nullptr},
                              {"fix", nullptr},
                              {"hint", nullptr},
                              {"trusted", nullptr},
                              {"state", nullptr}}));
  EXPECT_TRUE(hv.log.empty());

  auto checked = check_vm_site(hv, root.path(), "dev1", true, users);
  ASSERT_TRUE(checked);
  EXPECT_EQ(json(*checked)["trusted"], false);
  EXPECT_EQ(json(*checked)["fix"], json({"tavrel vm up"}));
  EXPECT_TRUE(json(*checked)["warning"].get<std::string>().find("does not trust its CA yet") != std::string::npos);
  EXPECT_EQ(json(*checked)["state"], nullptr);

  hv.os_trusts_ca = Tristate::kYes;
  auto ok = check_vm_site(hv, root.path(), "dev1", true, users);
  EXPECT_EQ(json(*ok)["warning"], nullptr);
  EXPECT_EQ(json(*ok)["hint"], nullptr);
  EXPECT_EQ(json(*ok)["fix"], json::array());

  EXPECT_EQ(testing::whole(render_site_users(json(*unchecked))),
            "https://site.tavrel.internal/ (VM dev1): sign in as alice\n"
            "LOGIN            SIGN-IN  PASSWORD           ROLES\n"
            "alice            yes      s3cret             /portal=Admin\n"
            "bob              refused  pw2                -\n");
  json nobody = json(*unchecked);
  nobody["sign_in"] = nullptr;
  EXPECT_TRUE(testing::whole(render_site_users(nobody)).starts_with("https://site.tavrel.internal/ (VM dev1): sign in as -\n"));
  // A role whose value is no text shows an empty one; a user that is no object has nothing but "refused".
  nobody["users"] = json::array({json{{"login", "carol"}, {"roles", {{"/b", 1}, {"/a", "Reader"}}}, {"may_sign_in", "yes"}}, 7});
  const std::string head = "https://site.tavrel.internal/ (VM dev1): sign in as -\n"
                           "LOGIN            SIGN-IN  PASSWORD           ROLES\n";
  EXPECT_EQ(testing::whole(render_site_users(nobody)), head + "carol" + std::string(11, ' ') + " refused  " + std::string(18, ' ') +
                                           " /a=Reader; /b=\n" + std::string(16, ' ') + " refused  " +
                                           std::string(18, ' ') + " -\n");
  // The columns count characters, not bytes: a login of four characters in five bytes keeps its row.
  nobody["users"] = json::array({json{{"login", "José"}, {"password", "pässwörd"}, {"may_sign_in", true}}});
  EXPECT_EQ(testing::whole(render_site_users(nobody)), head + "José" + std::string(12, ' ') + " yes      pässwörd" + std::string(10, ' ') +
                                           " -\n");
}

// The users the guest listed, as `vm users` shows them at 80 columns: a hostile login, role or
// sign-in user starts no row of its own; the record keeps each whole.
TEST(SiteUsers, AHostileGuestsUsersStartNoRowOfTheTable) {
  for (const auto& row : testing::hostile_guest_texts()) {
    SCOPED_TRACE(row.what);
    const json record{{"url", "https://site.tavrel.internal/"},
                      {"name", "dev1"},
                      {"sign_in", row.text},
                      {"users", {{{"login", row.text}, {"password", "pw"}, {"may_sign_in", true}},
                                 {{"login", "alice"}, {"password", "pw"}, {"roles", {{"/portal", row.text}}}}}}};
    const std::string shown = testing::shown_result(render_site_users(record));
    EXPECT_EQ(testing::guest_line_in(shown), "") << shown;
    EXPECT_EQ(record["users"][0]["login"], row.text);
  }
}

TEST(SiteUsers, UpsSiteRecordFromTheNameAlone) {
  FakeHypervisor hv;
  hv.vms["dev1"].adapter = false;
  json site = check_site_name(hv, "dev1", std::nullopt);
  EXPECT_EQ(site["resolves"], true);
  EXPECT_EQ(site["dns"], nullptr);
  EXPECT_EQ(site["fix"], json({"tavrel setup --vm", "tavrel vm up"}));
  EXPECT_EQ(site["sign_in"], nullptr);
  EXPECT_EQ(site["passwords"], "tavrel vm users dev1");
  EXPECT_EQ(site["address"], "172.31.250.10");
  hv.vms["dev1"].adapter = true;
  hv.resolved = {};
  site = check_site_name(hv, "dev1", std::vector<SiteUserView>{user("a", true, {})});
  EXPECT_EQ(site["resolves"], false);
  EXPECT_TRUE(site["dns"].get<std::string>().starts_with("the lab's DNS answers it only while"));
  EXPECT_EQ(site["hint"], "Check that this PC is connected to the lab (its VPN); the site's name comes from the lab.");
  EXPECT_EQ(site["sign_in"], "a");
  // Only the name's probes run: no HTTPS, certificate or trust question.
  EXPECT_EQ(site["certificate"], "the image's shared self-signed one: the browser warns, accept it for this local VM only");
}

}  // namespace
}  // namespace tavrel
