/*
 * Feeds fixed memory and disk figures to an AgentAdmission and checks which of the three outcomes
 * comes back. The first test gives each case a fresh context. The second keeps one context through
 * reservations and refusals, because held memory and the first refusal live in it. The rest cover
 * failed probes and the wording of the refusal note, which is built from a refusal made by hand.
 */
#include "cli/src/admit/admit.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrel {
namespace {

AdmissionProbe fixed(std::optional<std::uint64_t> value) {
  return [value] { return value; };
}

// The default margin of 3072 leaves 5120 - 3072 = 2048 MiB. The agent-sized loop run needs 1024
// plus the 1024 slot kept for people, exactly 2048, and must pass; the author run needs 4096 +
// 1024 = 5120 and must not.
TEST(AdmitAgentRun, DefaultsWithFiveGibAvailable) {
  struct Case {
    const char* name;
    std::uint64_t available;
    std::uint64_t disk;
    bool for_person;
    bool agent_sized;
    std::optional<std::uint64_t> fits;  // none: refused
    std::uint64_t needed = 0;
  };
  for (const Case& c : std::vector<Case>{
           {"person, agent-sized", 5120, 50, true, true, 2},
           {"loop, agent-sized: equal is enough", 5120, 50, false, true, 2},
           {"loop author run", 5120, 50, false, false, std::nullopt, 5120},
           {"disk at 95% still admits", 5120, 95, true, true, 2},
           {"disk at 96% refuses", 100000, 96, true, true, std::nullopt, 1024},
           {"below the margin: free is 0", 2000, 10, true, true, std::nullopt, 1024},
       }) {
    SCOPED_TRACE(c.name);
    AgentAdmission admission(fixed(c.available), fixed(c.disk), {}, 3);
    const AdmissionOutcome outcome = admission.admit_agent_run(c.for_person, c.agent_sized);
    if (c.fits) {
      ASSERT_TRUE(std::holds_alternative<Admitted>(outcome));
      EXPECT_EQ(std::get<Admitted>(outcome).fits, *c.fits);
      EXPECT_FALSE(admission.first_refusal());
    } else {
      ASSERT_TRUE(std::holds_alternative<AdmissionRefusal>(outcome));
      const auto& refusal = std::get<AdmissionRefusal>(outcome);
      EXPECT_EQ(refusal.needed_mib, c.needed);
      // The figures are unsigned, so subtracting the margin from 2000 would wrap to a huge number;
      // the expected value stops at 0 instead.
      EXPECT_EQ(refusal.free_mib, c.available > 3072 ? c.available - 3072 : 0);
      EXPECT_EQ(refusal.agents_running, 3u);
      EXPECT_TRUE(admission.first_refusal());
    }
  }
}

TEST(AdmitAgentRun, HeldBackMemoryAndFirstRefusalKept) {
  std::uint64_t available = 6144;
  // The memory probe captures by reference, so the assignment to available further down changes
  // what the next admission reads.
  AgentAdmission admission([&] { return std::optional(available); }, fixed(10), {}, 0);
  ASSERT_TRUE(std::holds_alternative<Admitted>(admission.admit_agent_run(false, true)));
  admission.reserve_admission(true);
  admission.reserve_admission(true);
  EXPECT_EQ(admission.held_mib(), 2048u);
  // 6144 - 3072 - 2048 = 1024 free, the loop run needs 2048.
  const auto first = admission.admit_agent_run(false, true);
  ASSERT_TRUE(std::holds_alternative<AdmissionRefusal>(first));
  EXPECT_EQ(std::get<AdmissionRefusal>(first).free_mib, 1024u);
  // This second refusal has other figures and is for a person, so the checks below can tell
  // whether it replaced the first.
  available = 3000;
  ASSERT_TRUE(std::holds_alternative<AdmissionRefusal>(admission.admit_agent_run(true, false)));
  const auto kept = admission.first_refusal();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->available_mib, 6144u);
  EXPECT_EQ(kept->needed_mib, 2048u);
  EXPECT_FALSE(kept->for_person);
}

// Either probe failing is enough for Unmeasured, and that outcome must not be recorded as a
// refusal.
TEST(AdmitAgentRun, FailedProbeIsUnmeasuredNeverAdmitted) {
  AgentAdmission no_memory(fixed(std::nullopt), fixed(10), {}, 0);
  EXPECT_TRUE(std::holds_alternative<Unmeasured>(no_memory.admit_agent_run(true, true)));
  AgentAdmission no_disk(fixed(100000), fixed(std::nullopt), {}, 0);
  EXPECT_TRUE(std::holds_alternative<Unmeasured>(no_disk.admit_agent_run(true, true)));
  EXPECT_FALSE(no_disk.first_refusal());
}

TEST(AgentMemoryNote, LoopAndPersonWording) {
  AdmissionRefusal refusal{.available_mib = 5120, .free_mib = 2048, .needed_mib = 5120,
                           .disk_used_percent = 40, .agents_running = 2, .settings = {},
                           .for_person = false};
  EXPECT_EQ(agent_memory_note(refusal),
            "2048 MiB free for agents (MemAvailable 5120 MiB minus the 3072 MiB margin), 5120 MiB "
            "needed (1024 MiB per agent, 1 slot(s) kept for people); 2 agents running; root disk "
            "40% used");
  // Only the flag changes, so the clause about kept slots must go while the needed figure stays
  // 5120.
  refusal.for_person = true;
  EXPECT_EQ(agent_memory_note(refusal),
            "2048 MiB free for agents (MemAvailable 5120 MiB minus the 3072 MiB margin), 5120 MiB "
            "needed (1024 MiB per agent); 2 agents running; root disk 40% used");
}

}  // namespace
}  // namespace tavrel
