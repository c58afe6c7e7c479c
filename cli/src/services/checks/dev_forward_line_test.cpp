// The dev-forward check line for each probe outcome on both platforms.

#include "cli/src/services/checks/dev_forward_line.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

// The expected messages are written out in full rather than built with `forward_target`, so a
// changed word in that function or in the line itself fails here.
TEST(DevForwardLine, EachOutcomeOnEachPlatform) {
  struct Case {
    int outcome;
    bool windows;
    std::optional<CheckLine> line;
  };
  // The outcomes are plain numbers instead of the header's constants, so renumbering a constant
  // would fail a row. Number 4 has no constant and checks the default branch.
  const Case cases[] = {
      {0, true, CheckLine{"the local site VM can reach tavrel's dev runs (firewall rule Tavrel-DevForward)", "ok", {}}},
      {0, false, CheckLine{"the local site VM can reach tavrel's dev runs (firewalld rules in zone libvirt)", "ok", {}}},
      {1, true,
       CheckLine{"the firewall rule Tavrel-DevForward is missing (or is not for this tavrel): the local site VM cannot "
                 "reach tavrel's dev runs and its routes to this PC answer 502; tavrel setup adds it",
                 "warn", "tavrel setup"}},
      {1, false,
       CheckLine{"firewalld's libvirt zone does not let the local site VM reach tavrel's dev runs on 172.31.250.1 (its "
                 "routes to this PC time out); tavrel setup adds the firewalld rules in zone libvirt",
                 "warn", "tavrel setup"}},
      {3, true,
       CheckLine{"could not read the firewall rule Tavrel-DevForward (the firewall did not answer in time): check "
                 "again; if it stays unreadable, run tavrel setup, which adds the rule when it is missing",
                 "warn", "tavrel doctor"}},
      {3, false,
       CheckLine{"firewalld runs but its libvirt zone rules cannot be read without administrator rights (as over SSH): "
                 "the local site VM may not reach tavrel's dev runs on 172.31.250.1; tavrel setup adds the firewalld "
                 "rules in zone libvirt",
                 "warn", "tavrel setup"}},
      {2, true, std::nullopt},
      {2, false, std::nullopt},
      {4, true, std::nullopt},
      {4, false, std::nullopt},
  };
  for (const Case& c : cases) {
    auto line = dev_forward_check_line(c.outcome, c.windows);
    // Two empty optionals are equal; otherwise the defaulted comparison of `CheckLine` looks at
    // message, status and next command together. The text after it names the outcome and platform
    // of the failing row, and "(none)" keeps an absent line from being dereferenced.
    EXPECT_EQ(line, c.line) << c.outcome << (c.windows ? " windows" : " linux") << ": "
                            << (line ? line->message : "(none)");
  }
}

}  // namespace
}  // namespace tavrel
