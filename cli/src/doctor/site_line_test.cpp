// Doctor's site line over the libvirt host and the scripted runner: no line without local VMs,
// and the line's args carry the fix commands, the hint, the stopped services and the
// applications to reinstall. (What the guest answers is tested with the site's own code.)

#include "cli/src/doctor/site_line.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/output/output.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/vm_fake.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::EnvBuilder;
using testing::FakeAnswer;
using testing::TempDir;

struct SiteBench {
  TempDir vms;
  EnvBuilder env;
  testing::VmFake fake;
  SetupHost host{fake.runner, "tavrel", false};
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
  StepList steps;

  SiteBench() { env.set("TAVREL_VM_DIR", vms.path().string()); }
  void run() {
    const Env e = env.build();
    CheckContext context = build_check_context(e, env.config_dir(), host);
    check_local_site(out, context, steps, fake.vm);
  }
};

TEST(DoctorSiteLine, NoLineWithoutLocalVms) {
  SiteBench none;
  none.run();
  EXPECT_TRUE(none.steps.empty());
  SiteBench empty;
  empty.vms.mkdir("vms");
  empty.run();
  EXPECT_TRUE(empty.steps.empty());
}

TEST(DoctorSiteLine, TheLineCarriesTheRepairForTheDesktop) {
  SiteBench b;
  b.vms.write("vms/dev1/vm.json",
              R"({"name":"dev1","variant":"v","hypervisor":"libvirt","base":"b","overlay":"o","memory_mib":4096,"cpus":2})");
  // The VM is off and has no host-only adapter (no such MAC in its interface list).
  b.fake.runner.on_match("virsh", [](const testing::FakeCall& c) {
    return std::find(c.args.begin(), c.args.end(), "domiflist") != c.args.end();
  }, FakeAnswer::ok("vnet0 network default virtio 52:54:00:aa:bb:cc"));
  b.fake.runner.on_match("virsh", [](const testing::FakeCall& c) {
    return std::find(c.args.begin(), c.args.end(), "domstate") != c.args.end();
  }, FakeAnswer::ok("shut off"));
  b.fake.runner.on_any("virsh", FakeAnswer::exit(1));
  b.run();
  ASSERT_EQ(b.steps.size(), 1u);
  const json& step = b.steps[0];
  EXPECT_EQ(step["name"], "site");
  EXPECT_EQ(step["state"], "fail") << step.dump();
  EXPECT_NE(step["message"].get<std::string>().find("(the VM has no host-only adapter)"), std::string::npos);
  EXPECT_EQ(step["next"], "tavrel setup --vm, then tavrel vm up");
  EXPECT_EQ(step["args"], json({{"fix", {"tavrel setup --vm", "tavrel vm up"}},
                                {"hint", "Press Repair: it fixes this PC's network and then the VM's (Windows asks once "
                                         "for permission)."},
                                {"services", json::array()},
                                {"reinstall", json::array()}}));
}

}  // namespace
}  // namespace tavrel
