/*
 * Checks which interface or route is reported as an overlap, the exact wording of the message and
 * its hints, and the order of the lab check. The inputs are small hand-made listings, so the
 * machine's own network plays no part. Two tests run a table of cases, with SCOPED_TRACE naming
 * the row that failed; the last one calls lab_network_overlap directly, as its answers depend on
 * which facts are present.
 */
#include "cli/src/base/plumbing/network_overlap.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// Builds a listing entry from "a.b.c.d/n". The text goes through the same parser as the ranges,
// and the host bits must survive it, since messages quote the interface's own address. A text that
// does not parse fails the test but yields 0/0 instead of reading an empty optional.
Ipv4Network net(std::string name, std::string_view cidr) {
  auto parsed = parse_ipv4_prefix(cidr);
  EXPECT_TRUE(parsed) << cidr;
  return {std::move(name), parsed ? parsed->first : 0, parsed ? parsed->second : std::uint8_t{0}};
}

// The parser wants a prefix, so /32 is added and only the address is kept. The result is not
// checked: pass valid literals only.
std::uint32_t addr(std::string_view text) { return parse_ipv4_prefix(std::string(text) + "/32")->first; }

TEST(NetworkOverlap, WhichInterfaceOrRouteIsReported) {
  // The label and the consequence are free text for find_network_overlap; they are compared only
  // as parts of the message.
  const std::string lab = "the lab network";
  const std::string tail = "traffic to the lab stays local";
  struct Case {
    std::string name;
    bool windows;
    std::vector<Ipv4Network> interfaces;
    std::vector<Ipv4Network> routes;
    std::optional<std::uint32_t> netbird;
    std::vector<std::string> ranges;
    std::optional<NetworkConflict> conflict;
  };
  const Case cases[] = {
      {"interface keeps host bits, fix uses the network",
       false,
       {net("eth1", "10.40.7.9/24")},
       {},
       {},
       {"10.40.0.0/16"},
       NetworkConflict{"the interface eth1 has 10.40.7.9/24, which overlaps the lab network "
                       "10.40.0.0/16: " + tail,
                       {"change that interface's subnet or turn it off"}}},
      {"netbird interfaces, loopback and /0 never count",
       false,
       {net("wt0", "10.40.0.5/16"), net("NetBird Tunnel", "10.40.0.6/16"), net("eth9", "10.40.0.7/16"),
        net("lo", "127.0.0.1/8"), net("any", "10.40.1.1/0")},
       {},
       addr("10.40.0.7"),
       {"10.40.0.0/16", "127.0.0.0/8"},
       std::nullopt},
      {"routes: default, loopback, link-local and broader routes skipped",
       false,
       {},
       {net("eth0", "0.0.0.0/0"), net("lo", "10.40.0.0/24"), net("eth0", "127.0.0.0/8"),
        net("eth0", "169.254.0.0/16"), net("eth0", "10.0.0.0/8")},
       {},
       {"10.40.0.0/16", "169.254.1.0/24"},
       std::nullopt},
      {"a narrower route is reported",
       false,
       {},
       {net("tailscale0", "100.64.0.0/10"), net("tailscale0", "10.229.4.0/24")},
       {},
       {"10.229.0.0/16"},
       NetworkConflict{"the route 10.229.4.0/24 on tailscale0 overlaps the lab network "
                       "10.229.0.0/16: " + tail,
                       {"sudo ip route del 10.229.4.0/24 dev tailscale0",
                        "or stop accepting that subnet in Tailscale: tailscale set "
                        "--accept-routes=false (or stop advertising it from the node that does)"}}},
      {"interface wins over route; ranges that do not read are ignored",
       false,
       {net("incusbr0", "10.40.3.1/24")},
       {net("eth0", "10.40.9.0/24")},
       {},
       {"10.40.0.0/33", "10.40.0.0", "10.40.0.0/x", " 10.40.0.0/16 "},
       NetworkConflict{"the interface incusbr0 has 10.40.3.1/24, which overlaps the lab network  "
                       "10.40.0.0/16 : " + tail,
                       {"incus network set incusbr0 ipv4.address 10.254.254.1/24",
                        "or, if nothing needs it: sudo systemctl stop incus (or incus network "
                        "delete incusbr0)"}}},
      {"lxd bridge",
       false,
       {net("lxdbr0", "10.40.3.1/24")},
       {},
       {},
       {"10.40.0.0/16"},
       NetworkConflict{"the interface lxdbr0 has 10.40.3.1/24, which overlaps the lab network "
                       "10.40.0.0/16: " + tail,
                       {"lxc network set lxdbr0 ipv4.address 10.254.254.1/24",
                        "or, if nothing needs it: sudo systemctl stop lxc (or lxc network delete "
                        "lxdbr0)"}}},
      {"windows hints",
       true,
       {net("lxdbr0", "10.40.3.1/24")},
       {},
       {},
       {"10.40.0.0/16"},
       NetworkConflict{"the interface lxdbr0 has 10.40.3.1/24, which overlaps the lab network "
                       "10.40.0.0/16: " + tail,
                       {"disable the adapter lxdbr0"}}},
      {"windows tailscale",
       true,
       {net("Tailscale", "10.40.3.1/24")},
       {},
       {},
       {"10.40.0.0/16"},
       NetworkConflict{"the interface Tailscale has 10.40.3.1/24, which overlaps the lab network "
                       "10.40.0.0/16: " + tail,
                       {"Remove-NetRoute -DestinationPrefix 10.40.3.0/24 -InterfaceAlias "
                        "'Tailscale' (in a PowerShell as administrator)",
                        "or turn off \"Use Tailscale subnets\" in the Tailscale menu"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole optional is compared, so the message, the hints and their order must match to the
    // letter; changing a hint's wording means changing this table.
    EXPECT_EQ(find_network_overlap(c.windows, c.interfaces, c.routes, c.netbird, lab, c.ranges, tail),
              c.conflict);
  }
}

// The person pastes these commands: a name holding what a shell reads (Linux allows ";", "$", a
// backtick, "|", "&" and "'" in interface names) stays one word.
TEST(NetworkOverlap, AnInterfaceNameInACommandIsOneWord) {
  // `command` is the first hint only, the one offered to the person to paste.
  struct Case {
    bool windows;
    std::string interface;
    std::string command;
  };
  // Names of letters, digits, ".", "_" and "-" stay bare; one other character, even the "@" of
  // lxdbr@x, gets the whole name quoted. In sh a quote inside the name closes the word, adds an
  // escaped quote and opens it again: tailscale'x becomes 'tailscale'\''x'. PowerShell doubles the
  // quote instead, and the bytes \xE2\x80\x99 must be doubled in the same way.
  const Case cases[] = {
      {false, "tailscale0", "sudo ip route del 10.230.1.0/24 dev tailscale0"},
      {false, "tailscale.x_y-1", "sudo ip route del 10.230.1.0/24 dev tailscale.x_y-1"},
      {false, "tailscale;x", "sudo ip route del 10.230.1.0/24 dev 'tailscale;x'"},
      {false, "tailscale$(id)`x`|&", "sudo ip route del 10.230.1.0/24 dev 'tailscale$(id)`x`|&'"},
      {false, "tailscale'x", "sudo ip route del 10.230.1.0/24 dev 'tailscale'\\''x'"},
      {false, "incusbr;x", "incus network set 'incusbr;x' ipv4.address 10.254.254.1/24"},
      {false, "lxdbr@x", "lxc network set 'lxdbr@x' ipv4.address 10.254.254.1/24"},
      {true, "Tailscale 'x'",
       "Remove-NetRoute -DestinationPrefix 10.230.1.0/24 -InterfaceAlias 'Tailscale ''x''' (in a PowerShell as "
       "administrator)"},
      {true, "Tailscale \xE2\x80\x99;x",
       "Remove-NetRoute -DestinationPrefix 10.230.1.0/24 -InterfaceAlias 'Tailscale \xE2\x80\x99\xE2\x80\x99;x' (in a "
       "PowerShell as administrator)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interface);
    const auto hints = overlap_fix_hints(c.windows, c.interface, "10.230.1.0/24");
    // ASSERT and not EXPECT: front() on an empty vector would be undefined.
    ASSERT_FALSE(hints.empty());
    EXPECT_EQ(hints.front(), c.command);
  }
  // The second hint holds the name inside a longer sentence and must quote it as well.
  EXPECT_EQ(overlap_fix_hints(false, "incusbr;x", "10.230.1.0/24").back(),
            "or, if nothing needs it: sudo systemctl stop incus (or incus network delete 'incusbr;x')");
}

TEST(NetworkOverlap, LabCheckOrderAndItsThreeAnswers) {
  using Kind = LabNetworkOverlap::Kind;
  const std::vector<Ipv4Network> none;
  // Nothing overlaps in either of these two calls. They differ only in the lab networks, absent
  // here and an empty list in the next, and that alone separates kNoLabNetworks from kClear.
  auto absent = lab_network_overlap(false, none, none, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(absent.kind, Kind::kNoLabNetworks);
  EXPECT_EQ(absent.note, "setup.json has no lab_networks");
  EXPECT_EQ(lab_network_overlap(false, none, none, std::nullopt, std::vector<std::string>{},
                                std::nullopt)
                .kind,
            Kind::kClear);

  // Inside the default VPN range: reported as the VPN range even without lab networks.
  const std::vector<Ipv4Network> both{net("eth0", "10.229.1.5/24"), net("eth1", "10.40.0.9/24")};
  auto vpn = lab_network_overlap(false, {both[0]}, none, std::nullopt, std::nullopt, std::nullopt);
  // The message below has meaning only for a conflict, so the test stops here on another kind.
  ASSERT_EQ(vpn.kind, Kind::kConflict);
  EXPECT_EQ(vpn.conflict.message,
            "the interface eth0 has 10.229.1.5/24, which overlaps the Tavrel VPN range "
            "10.229.0.0/16: traffic to the lab stays local");
  // A lab-network conflict comes before a VPN-range one.
  auto first = lab_network_overlap(false, both, none, std::nullopt,
                                   std::vector<std::string>{"10.40.0.0/16"}, std::nullopt);
  // Only the interface name is looked for, which is enough to tell the two conflicts apart.
  EXPECT_NE(first.conflict.message.find("eth1"), std::string::npos);
  // The facts' own VPN range replaces the default.
  EXPECT_EQ(lab_network_overlap(false, {both[0]}, none, std::nullopt, std::vector<std::string>{},
                                std::string("10.230.0.0/16"))
                .kind,
            Kind::kClear);
}

}  // namespace
}  // namespace tavrel
