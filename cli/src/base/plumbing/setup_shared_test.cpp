#include "cli/src/base/plumbing/setup_shared.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/git/tool_failure.hpp"
#include "testing/fake_runner/fake_runner.hpp"

namespace tavrel {
namespace {

using testing::FakeAnswer;
using testing::FakeRunner;

constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

TEST(AdminSteps, JsonInTableOrder) {
  const AdminSteps steps{{AdminStep::kGit, true}, {AdminStep::kNetbird, false}};
  const nlohmann::json json = admin_steps_json(steps);
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0]["id"], "netbird");
  EXPECT_EQ(json[0]["done"], false);
  EXPECT_EQ(json[0]["reason"], "install Netbird, the lab's VPN: its daemon runs as a system service");
  EXPECT_EQ(json[1]["id"], "git");
  EXPECT_EQ(json[1]["done"], true);
  EXPECT_EQ(admin_step_id(AdminStep::kSupport), "support");
  EXPECT_EQ(admin_step_id(AdminStep::kHostonlyNetwork), "hostonly_network");
}

TEST(Ipv4Networks, FromInterfaces) {
  const std::vector<InterfaceAddress> addresses{
      {"eth0", true, ip(192, 168, 1, 20), ip(255, 255, 255, 0)},
      {"eth0", false},  // IPv6
      {"wt0", true, ip(100, 92, 3, 4), ip(255, 255, 0, 0)},
  };
  EXPECT_EQ(interface_ipv4_networks(addresses),
            (std::vector<Ipv4Network>{{"eth0", ip(192, 168, 1, 20), 24}, {"wt0", ip(100, 92, 3, 4), 16}}));
  // The real lister at least finds the loopback interface.
  SystemInterfaceLister lister;
  const auto real = interface_ipv4_networks(lister.interface_addresses());
  EXPECT_TRUE(std::any_of(real.begin(), real.end(), [](const Ipv4Network& n) {
    return n.address == ip(127, 0, 0, 1) && n.prefix_length == 8;
  }));
}

TEST(Ipv4Prefix, Parse) {
  struct Case {
    const char* text;
    std::optional<std::pair<std::uint32_t, std::uint8_t>> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"10.8.0.0/16", std::pair{ip(10, 8, 0, 0), std::uint8_t{16}}},
           {"  100.64.0.0/10 ", std::pair{ip(100, 64, 0, 0), std::uint8_t{10}}},
           {"10.1.2.3/+8", std::pair{ip(10, 1, 2, 3), std::uint8_t{8}}},
           {"0.0.0.0/0", std::pair{0u, std::uint8_t{0}}},
           {"10.8.0.0", std::nullopt},
           {"10.8.0.0/33", std::nullopt},
           {"10.8.0/16", std::nullopt},
           {"10.8.0.0/16/1", std::nullopt},
           {"10.8.0.0/", std::nullopt},
           {"10.8.0.0/-1", std::nullopt},
           {"256.1.1.1/8", std::nullopt},
           {"fe80::/64", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_ipv4_prefix(c.text), c.expected);
  }
}

TEST(RouteList, ParseQueryOutput) {
  EXPECT_EQ(parse_route_list(R"({"DestinationPrefix":"0.0.0.0/0","InterfaceAlias":"Ethernet"})"),
            (std::vector<Ipv4Network>{{"Ethernet", 0, 0}}));
  EXPECT_EQ(parse_route_list(R"([{"DestinationPrefix":"10.8.0.0/16","InterfaceAlias":"wt0"},
                                 {"DestinationPrefix":"10.9.0.0/33","InterfaceAlias":"wt0"},
                                 {"DestinationPrefix":"fe80::/64","InterfaceAlias":"wt0"},
                                 {"DestinationPrefix":"10.10.0.0/16"},
                                 "text",
                                 {"DestinationPrefix":"192.168.1.0/24","InterfaceAlias":"Wi-Fi"}])"),
            (std::vector<Ipv4Network>{{"wt0", ip(10, 8, 0, 0), 16}, {"Wi-Fi", ip(192, 168, 1, 0), 24}}));
  EXPECT_TRUE(parse_route_list("not json").empty());
  EXPECT_TRUE(parse_route_list("42").empty());
}

TEST(RouteList, CaptureThroughPowershell) {
  const std::vector<std::string> args{
      "-NoProfile", "-Command",
      "Get-NetRoute -AddressFamily IPv4 | Select-Object DestinationPrefix,InterfaceAlias | "
      "ConvertTo-Json -Compress"};
  FakeRunner runner;
  runner.on("powershell", args,
            FakeAnswer::ok(R"({"DestinationPrefix":"10.8.0.0/16","InterfaceAlias":"wt0"})"), 1);
  runner.on("powershell", args, FakeAnswer::exit(1, "{}"), 1);
  EXPECT_EQ(capture_ipv4_routes(runner), (std::vector<Ipv4Network>{{"wt0", ip(10, 8, 0, 0), 16}}));
  EXPECT_TRUE(capture_ipv4_routes(runner).empty());
  ASSERT_EQ(runner.calls().size(), 2u);
  EXPECT_EQ(runner.calls()[0].limit, std::chrono::seconds(20));
}

TEST(SummarizeCommandFailure, Reasons) {
  struct Case {
    const char* name;
    CapturedOutput output;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"no output with code", {"", "", false, 3}, "no output, exit code 3"},
           {"no output without code", {"", " \n ", false, std::nullopt}, "no output"},
           {"error level wins", {"", "time=1 level=info msg=start\ntime=2 level=ERROR msg=boom", false, 1},
            "time=2 level=ERROR msg=boom"},
           {"only a log line", {"", "level=info msg=x", false, 1},
            "the command failed and printed only a log line, not its error (level=info msg=x)"},
           {"powershell block",
            {"", "Access is denied.\nAt line:1 char:1\n+ Get-Thing\n+ CategoryInfo : x", false, 1},
            "Access is denied."},
           {"blank stderr falls back to stdout", {"  first\nsecond", "  \n", false, 2}, "first"},
           {"warning reads as a log line", {"", "level=warning msg=slow\nplain failure", false, 1},
            "plain failure"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_command_failure(c.output), c.expected);
  }
  EXPECT_EQ(log_line_level("a level=warning b"), "warn");
  EXPECT_EQ(log_line_level("level=info level=error"), "error");
  EXPECT_EQ(log_line_level("levels=error"), std::nullopt);
}

}  // namespace
}  // namespace tavrel
