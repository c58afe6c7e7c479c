// The texts of `vm up` and `vm apply`, read from the answer's data.

#include "cli/src/vm/core/vm_texts.hpp"

#include <gtest/gtest.h>

#include "testing/hostile_guest_text.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// Compares the rendered texts with whole expected strings, so order, spacing and line breaks are
// all fixed, and tries missing or odd members beside complete data. Texts that may hold a guest's
// words are compared without their guest spans, or checked to start no row of their own on the
// screen.
TEST(UpText, ReadsEveryLineFromTheData) {
  struct Case {
    const char* label;
    json data;
    std::string want;
  };
  // The apps come out in key order, billing before portal, because the JSON object sorts its keys.
  // The numeric version of billing leaves its row blank after the padded name.
  const json full = {{"name", "dev1"},
                     {"hypervisor", "libvirt"},
                     {"memory_mib", 8192},
                     {"cpus", 4},
                     {"ipv4", "172.31.250.10"},
                     {"apps", {{"portal", "4.2.0"}, {"billing", 7}}},
                     {"labels", {{"owner", "ana"}, {"environment", "local-box"}}},
                     {"logs", "https://logs"},
                     {"ov", {{"outcome", "updated"}, {"from", "1.0"}, {"to", "1.1"}}},
                     {"eph", {{"state", "enrolled"}, {"host", "h1"}, {"action", "a"}, {"renamed", {{"from", "old"}}}}}};
  const Case cases[] = {
      {"full",
       full,
       "dev1 is up (libvirt, 8192 MiB, 4 vCPUs), address 172.31.250.10\n"
       "  billing          \n"
       "  portal           4.2.0\n"
       "Logs go to the lab as owner ana environment local-box: https://logs\n"
       "SITE\n"
       "ov in the VM updated from 1.0 to 1.1\n"
       "ov fleet: h1 in eph (a); the computer old renamed after it\n"},
      {"bare",
       json::object(),
       "dev1 is up (, null MiB, null vCPUs), address unknown yet (tavrel vm list)\n"
       "Logs go to the lab as owner  environment : \n"
       "SITE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    json data = c.data;
    // The bare case brings no name, so it is filled in here; everything else stays missing and
    // shows the fallbacks.
    if (!data.contains("name")) data["name"] = "dev1";
    EXPECT_EQ(without_guest_spans(up_text(data, "SITE\n")), c.want);
  }
}

TEST(UpText, AGuestsWordsStartNoRowOfTheScreen) {
  // A version the record holds and the computer's old name are what a guest said.
  for (const auto& row : testing::hostile_guest_texts()) {
    SCOPED_TRACE(row.what);
    // The same text is planted both as an app version and as the computer's old name, the two
    // places where these lines take a guest's words.
    const json data = {{"name", "dev1"},
                       {"apps", {{"portal", row.text}}},
                       {"eph", {{"state", "enrolled"}, {"host", "h1"}, {"action", "a"}, {"renamed", {{"from", row.text}}}}}};
    // An empty answer means that no row of the shown result belongs to the guest.
    EXPECT_EQ(testing::guest_line_in(testing::shown_result(up_text(data))), "");
  }
}

// Without "renamed" the enrolled line ends after the action. An unknown state and a null both give
// the empty text.
TEST(EphText, OnlyFailedAndEnrolledSaySomething) {
  EXPECT_EQ(eph_text({{"state", "enrolled"}, {"host", "h1"}, {"action", "a"}}), "ov fleet: h1 in eph (a)\n");
  EXPECT_EQ(eph_text({{"state", "failed"}, {"error", "e"}, {"next", "n"}}), "ov fleet: not enrolled (e); n\n");
  EXPECT_EQ(eph_text({{"state", "pending"}}), "");
  EXPECT_EQ(eph_text(nullptr), "");
}

TEST(ApplyText, TheVmWhenAppliedElseThePlan) {
  // The plan renderer shows exactly the JSON it was handed, which proves which member was passed.
  // The VM renderer is the real `up_text`.
  auto plan = [](const json& p) { return "plan " + p.dump() + "\n"; };
  auto vm = [](const json& v) { return up_text(v); };
  EXPECT_EQ(apply_text({{"applied", false}, {"plan", {{"action", "none"}}}}, plan, vm), "plan {\"action\":\"none\"}\n");
  // The first ten characters are enough to tell the VM text from the plan; the comma right after
  // the bracket comes from the missing hypervisor.
  EXPECT_EQ(apply_text({{"applied", true}, {"vm", {{"name", "d"}}}}, plan, vm).substr(0, 10), "d is up (,");
  // Only the boolean true is applied.
  EXPECT_EQ(apply_text({{"applied", "true"}, {"vm", {{"name", "d"}}}}, plan, vm), "plan null\n");
}

}  // namespace
}  // namespace tavrel
