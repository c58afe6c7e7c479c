#include "desktop/src/tray/cli_probe.hpp"

#include <gtest/gtest.h>

#include "testing/fake_tavrel.hpp"

namespace tavrel::desktop {
namespace {

TEST(CliTrayProbe, ReadsTheProgramsAnswersAsThePanelsDo) {
  testing::FakeTavrel fake;
  Cli cli;
  cli.path = fake.program();
  CliTrayProbe probe(cli, Env{}, {});

  fake.answer("doctor --no-workspace",
              R"({"type":"result","ok":false,"data":{"overall":"connected","checks":[{"id":"ca","state":"fail"}]}})");
  const auto doctor = probe.run_doctor();
  ASSERT_TRUE(doctor);
  EXPECT_EQ(doctor->checks.at(0).at("name"), "ca");
  ASSERT_TRUE(doctor->report);
  EXPECT_EQ(doctor->report->overall, "degraded");
  // Checks it cannot read are no answer: a failing check left out would read "connected".
  fake.answer("doctor --no-workspace",
              R"({"type":"result","ok":true,"data":{"overall":"connected","checks":[null,{"id":"ca","state":"fail"}]}})");
  EXPECT_FALSE(probe.run_doctor());

  // A VPN that is down answers ok false and still tells its state.
  fake.answer("vpn status", R"({"type":"result","ok":false,"data":{"state":"off","reason":"needs_login"}})");
  EXPECT_EQ(probe.vpn_reason(), "needs_login");
  // An answer without a reason is told from a run that gave no answer at all.
  fake.answer("vpn status", R"({"type":"result","ok":true,"data":{"state":"on"}})");
  EXPECT_EQ(probe.vpn_reason(), std::optional<std::optional<std::string>>(std::in_place));
  fake.answer("vpn status", "@exit 1");
  EXPECT_EQ(probe.vpn_reason(), std::nullopt);

  fake.answer("support status", R"({"type":"result","ok":true,"data":{"state":"open","session":{"expires_at":90}}})");
  const auto support = probe.support_status();
  ASSERT_TRUE(support);
  EXPECT_EQ(support->at("session"), (nlohmann::json{{"expires_at", 90}}));
  EXPECT_EQ(support->at("audit_note_id"), "ssh_log");

  fake.answer("components notes",
              R"({"type":"result","ok":true,"data":{"notes":[{"commit":"b","note":{"en":"New"}},{"commit":"a"}]}})");
  const auto news = probe.whats_new({{"b", "2.0", std::nullopt, 2}, {"a", "1.0", std::nullopt, 1}});
  ASSERT_TRUE(news);
  EXPECT_EQ(news->at("updates").at(0).at("lines").at(0).at("note").at("en"), "New");

  fake.answer("--version", R"({"type":"result","ok":true,"data":{"version":"1.2.3","pipeline_iid":7}})");
  EXPECT_EQ(probe.cli_version()->build, 7u);
  fake.answer("support status", R"({"type":"result","ok":false,"error":"portal down"})");
  EXPECT_FALSE(probe.support_status());
}

}  // namespace
}  // namespace tavrel::desktop
