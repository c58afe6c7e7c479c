// The libvirt host against scripted virsh, virt-install and qemu-img: the calls each operation
// makes (program, arguments, standard input, environment), canned answers and the outcome.

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/guest_agent.hpp"
#include "cli/src/services/hypervisor/libvirt.hpp"
#include "cli/src/base/text/base64.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/vm_fake.hpp"

namespace tavrel {
namespace {

using testing::FakeAnswer;
using testing::outcome_text;
using testing::FakeCall;
using Args = std::vector<std::string>;

Args session(Args words) {
  words.insert(words.begin(), {"-c", "qemu:///session"});
  return words;
}

// One expected call and its canned answer.
struct Step {
  // Compared with the recorded call as a bare name such as "virsh", not as a path.
  std::string program;
  // The whole argument list in order; virsh steps need session() around their words because the
  // "-c" pair is compared too.
  Args args;
  FakeAnswer answer;
  std::optional<std::string> input = std::nullopt;
};

// One scenario. `steps` is the full sequence of programs the operation may run, so an empty list
// claims that nothing runs. `call` turns the result into text, which lets operations with
// different return types share one string comparison with `want`.
struct LibvirtRow {
  std::string name;
  std::vector<Step> steps;
  std::function<std::string(LibvirtHypervisor&)> call;
  std::string want;
};

// A specification in which only the overlay path, the disk bus and secure boot vary. The braces
// fill the fields by position, so the order here must follow VmSpec. The second value comes back
// in the VM's description as "tavrel vm ws2025-core 3a1b".
VmSpec spec_with(std::string overlay, std::string bus, bool secure) {
  return {"dev1", "ws2025-core 3a1b", "/img/base.qcow2", std::move(overlay), {2, secure, "", std::move(bus)}, 4096, 4};
}

// The scenarios as data. The order of steps within a row matters, and a repeated call needs a step
// for each time it is made. Finding the state costs one domstate call in start_vm and
// add_hostonly_adapter, while status, remove_vm and the disk way of take_checkpoint also ask the
// guest agent for addresses once the domain is running. An agent that fails there does not stop
// the operation.
std::vector<LibvirtRow> libvirt_rows() {
  // Exit code 1, no standard output and one line on standard error. Depending on the operation
  // this line ends up behind its context, as in "cannot start dev1: ...", or the failure is read
  // as an unknown domain, which remove_vm counts as success.
  const FakeAnswer failed = FakeAnswer::exit(1, "", "error: failed to get domain 'dev1'");
  return {
      {"check_ready names the missing programs", {},
       [](LibvirtHypervisor& h) { return outcome_text(h.check_ready()); },
       "E6: libvirt is not installed: virsh, qemu-img missing | run tavrel setup --vm (it installs "
       "libvirt, QEMU, virt-install and OVMF with your package manager)"},
      {"create_vm refuses a comma before anything runs", {},
       [](LibvirtHypervisor& h) { return outcome_text(h.create_vm(spec_with("/v,x/disk.qcow2", "sata", false))); },
       "E2: the VM's directory has a comma, which virt-install cannot take: set TAVREL_VM_DIR"},
      {"create_vm", {
           {"qemu-img", {"create", "-f", "qcow2", "-F", "qcow2", "-b", "/img/base.qcow2", "/v/dev1/disk.qcow2"}, FakeAnswer::ok()},
           {"virt-install", virt_install_arguments(spec_with("/v/dev1/disk.qcow2", "sata", false), "bridge=virbr0"), FakeAnswer::ok()},
           {"virsh", session({"autostart", "dev1", "--disable"}), FakeAnswer::ok()}},
       [](LibvirtHypervisor& h) { return outcome_text(h.create_vm(spec_with("/v/dev1/disk.qcow2", "sata", false))); },
       "ok"},
      {"create_vm stops at a failing overlay", {
           {"qemu-img", {"create", "-f", "qcow2", "-F", "qcow2", "-b", "/img/base.qcow2", "/v/dev1/disk.qcow2"},
            FakeAnswer::exit(1, "", "qemu-img: /img/base.qcow2: Could not open: No such file or directory")}},
       [](LibvirtHypervisor& h) { return outcome_text(h.create_vm(spec_with("/v/dev1/disk.qcow2", "sata", false))); },
       "E1: cannot create the overlay: qemu-img: /img/base.qcow2: Could not open: No such file or directory"},
      {"start_vm resumes a paused domain", {
           {"virsh", session({"domstate", "dev1"}), FakeAnswer::ok("paused")},
           {"virsh", session({"resume", "dev1"}), FakeAnswer::ok()}},
       [](LibvirtHypervisor& h) { return outcome_text(h.start_vm("dev1")); }, "ok"},
      {"start_vm of an unknown domain", {
           {"virsh", session({"domstate", "dev1"}), failed},
           {"virsh", session({"start", "dev1"}), failed}},
       [](LibvirtHypervisor& h) { return outcome_text(h.start_vm("dev1")); },
       "E1: cannot start dev1: error: failed to get domain 'dev1'"},
      {"start_vm carries libvirt's reason from the lines after virsh's own", {
           {"virsh", session({"domstate", "dev1"}), FakeAnswer::ok("shut off")},
           {"virsh", session({"start", "dev1"}),
            FakeAnswer::exit(1, "", "error: Failed to start domain 'dev1'\n"
                                    "error: internal error: could not open kernel file '/k/vmlinuz': Permission denied\n"
                                    "\n"
                                    "next: \x1b[1mrun this\n")}},
       [](LibvirtHypervisor& h) { return outcome_text(h.start_vm("dev1")); },
       "E1: cannot start dev1: error: Failed to start domain 'dev1':\n"
       "    error: internal error: could not open kernel file '/k/vmlinuz': Permission denied\n"
       "    next: ?[1mrun this"},
      {"status of a running domain asks the agent for its address", {
           {"virsh", session({"domstate", "dev1"}), FakeAnswer::ok("running\n")},
           {"virsh", session({"qemu-agent-command", "dev1", R"({"execute":"guest-network-get-interfaces"})"}),
            FakeAnswer::ok(R"({"return":[{"name":"lo","ip-addresses":[{"ip-address-type":"ipv4","ip-address":"127.0.0.1"}]},)"
                           R"({"name":"e1","ip-addresses":[{"ip-address-type":"ipv6","ip-address":"fe80::1"},)"
                           R"({"ip-address-type":"ipv4","ip-address":"172.31.250.10","prefix":24}]}]})")}},
       [](LibvirtHypervisor& h) {
         // The line break after "running" must be gone from the state. Of the three reported
         // addresses, the loopback one and the IPv6 one are passed over, leaving 172.31.250.10.
         // The final 2 is the number of the Tristate, the same one the row for an unknown
         // host-only adapter expects.
         auto s = h.status("dev1");
         return s ? s->state + " " + s->ipv4.value_or("-") + " " + std::to_string(int(s->responding)) : "none";
       },
       "running 172.31.250.10 2"},
      {"status of an unknown domain", {{"virsh", session({"domstate", "dev1"}), failed}},
       [](LibvirtHypervisor& h) { return h.status("dev1") ? "some" : "none"; }, "none"},
      {"shutdown", {{"virsh", session({"shutdown", "dev1"}), FakeAnswer::ok()}},
       [](LibvirtHypervisor& h) { return outcome_text(h.shutdown("dev1")); }, "ok"},
      {"remove_vm of a running domain", {
           {"virsh", session({"domstate", "dev1"}), FakeAnswer::ok("running")},
           {"virsh", session({"qemu-agent-command", "dev1", R"({"execute":"guest-network-get-interfaces"})"}), failed},
           {"virsh", session({"destroy", "dev1"}), FakeAnswer::ok()},
           {"virsh", session({"undefine", "dev1", "--nvram", "--snapshots-metadata"}), FakeAnswer::ok()}},
       [](LibvirtHypervisor& h) { return outcome_text(h.remove_vm("dev1")); }, "ok"},
      {"remove_vm of a paused domain does not destroy", {
           {"virsh", session({"domstate", "dev1"}), FakeAnswer::ok("paused")},
           {"virsh", session({"undefine", "dev1", "--nvram", "--snapshots-metadata"}), FakeAnswer::ok()}},
       [](LibvirtHypervisor& h) { return outcome_text(h.remove_vm("dev1")); }, "ok"},
      {"remove_vm of an unknown domain", {{"virsh", session({"domstate", "dev1"}), failed}},
       [](LibvirtHypervisor& h) { return outcome_text(h.remove_vm("dev1")); }, "ok"},
      {"add_hostonly_adapter to a running domain", {
           {"virsh", session({"domiflist", "dev1"}), FakeAnswer::ok("vnet0 bridge virbr0 virtio 52:54:00:aa:bb:cc")},
           {"virsh", session({"domstate", "dev1"}), FakeAnswer::ok("running")},
           {"virsh", session({"attach-interface", "dev1", "--type", "bridge", "--source", "virbr-tavrel", "--mac",
                              "52:54:00:52:4e:10", "--model", "virtio", "--config", "--live"}), FakeAnswer::ok()}},
       [](LibvirtHypervisor& h) {
         // Three outcomes are told apart: true is "added", false is "there", and an error gives
         // its text. The listed adapter has another MAC address, so one is attached; as the domain
         // is running, --live joins --config and the change reaches both the running VM and its
         // stored definition.
         auto added = h.add_hostonly_adapter("dev1");
         return added ? (*added ? "added" : "there") : outcome_text(std::unexpected(added.error()));
       },
       "added"},
      {"add_hostonly_adapter sees the MAC in upper case", {
           {"virsh", session({"domiflist", "dev1"}), FakeAnswer::ok("vnet1 bridge virbr-tavrel virtio 52:54:00:52:4E:10")}},
       [](LibvirtHypervisor& h) {
         // The list shows 4E where the constant has 4e. The comparison must ignore case, or a
         // second adapter with the same MAC address would be attached; the single step proves that
         // nothing follows the listing.
         auto added = h.add_hostonly_adapter("dev1");
         return added ? (*added ? "added" : "there") : outcome_text(std::unexpected(added.error()));
       },
       "there"},
      {"add_hostonly_adapter when virsh does not start", {
           {"virsh", session({"domiflist", "dev1"}), FakeAnswer::not_started()}},
       [](LibvirtHypervisor& h) {
         // A program that does not start has no standard error to quote, so the detail is a fixed
         // phrase. The "?" marks an unexpected success.
         auto added = h.add_hostonly_adapter("dev1");
         return added ? "?" : outcome_text(std::unexpected(added.error()));
       },
       "E1: cannot list dev1's adapters: virsh did not start"},
      {"has_hostonly_adapter unknown when virsh fails", {{"virsh", session({"domiflist", "dev1"}), failed}},
       [](LibvirtHypervisor& h) { return std::to_string(int(h.has_hostonly_adapter("dev1"))); }, "2"},
      {"vm_memory_growth", {
           {"virsh", session({"list", "--name"}), FakeAnswer::ok("dev1\nother\n\n")},
           {"virsh", session({"dommemstat", "dev1"}), FakeAnswer::ok("actual 4194304\nrss 1048576\n")},
           {"virsh", session({"dommemstat", "other"}), FakeAnswer::ok("actual 1000\nrss +2000\n")}},
       [](LibvirtHypervisor& h) {
         // Growth is what a VM may still take: actual minus rss, in KiB. For dev1 that is 4194304
         // - 1048576 = 3145728 KiB, or 3072 MiB. For other, rss is above actual, so it adds
         // nothing; counting its -1000 KiB would bring the sum below 3072. Its "+2000" also shows
         // that a leading plus is accepted, and the blank lines of the list cause no dommemstat
         // call.
         auto g = h.vm_memory_growth();
         return g ? std::to_string(*g) : g.error();
       },
       "3072"},
      {"vm_memory_growth without rss", {
           {"virsh", session({"list", "--name"}), FakeAnswer::ok("dev1")},
           {"virsh", session({"dommemstat", "dev1"}), FakeAnswer::ok("actual 4194304")}},
       [](LibvirtHypervisor& h) {
         // A missing rss is an error and not zero, since a guess would distort the sum. The error
         // is a plain string here, so it carries no "E1:" prefix.
         auto g = h.vm_memory_growth();
         return g ? std::to_string(*g) : g.error();
       },
       "dev1 reports no actual and rss memory: its growth cannot be counted"},
      {"list_checkpoints", {
           {"qemu-img", {"info", "-U", "--output=json", "/v/disk.qcow2"},
            FakeAnswer::ok(R"({"snapshots":[{"name":"a"},{"id":"2"},{"name":"b"}]})")}},
       [](LibvirtHypervisor& h) {
         // "none" stands for a list that could not be read, which differs from an empty list. The
         // brackets make each name's bounds visible, and the entry that has only an id is skipped.
         // The -U in the call lets qemu-img read an image that a running VM holds locked.
         auto l = h.list_checkpoints("dev1", "/v/disk.qcow2");
         std::string s = l ? "" : "none";
         for (auto& n : l.value_or(Args{})) s += "[" + n + "]";
         return s;
       },
       "[a][b]"},
      {"take_checkpoint live", {
           {"virsh", session({"snapshot-create-as", "dev1", "cp2", "--description", "tavrel vm update", "--atomic"}), FakeAnswer::ok()},
           {"virsh", session({"snapshot-list", "dev1", "--name"}), FakeAnswer::ok("cp1\n")},
           {"virsh", session({"snapshot-delete", "dev1", "cp1"}), FakeAnswer::ok()},
           {"virsh", session({"snapshot-list", "dev1", "--name"}), FakeAnswer::ok("cp1\n")},
           {"qemu-img", {"snapshot", "-d", "gone", "/v/disk.qcow2"}, FakeAnswer::exit(1, "", "qemu-img: Could not delete snapshot 'gone'")}},
       [](LibvirtHypervisor& h) {
         // The new checkpoint is made before older ones are deleted, so a failure to make it costs
         // no existing one. Each older name is looked up afresh: cp1 is in libvirt's list and is
         // deleted there, while gone is not and goes to qemu-img. That deletion fails, which does
         // not fail the operation; the name is reported in `kept`.
         auto o = h.take_checkpoint("dev1", "/v/disk.qcow2", "cp2", {"cp1", "gone"});
         if (!o) return outcome_text(std::unexpected(o.error()));
         std::string s = o->kind;
         for (auto& k : o->kept) s += " kept " + k;
         return s;
       },
       "live kept gone"},
      {"take_checkpoint of an off VM goes straight to the disk", {
           {"virsh", session({"snapshot-create-as", "dev1", "cp", "--description", "tavrel vm update", "--atomic"}), failed},
           {"virsh", session({"domstate", "dev1"}), FakeAnswer::ok("shut off")},
           {"qemu-img", {"snapshot", "-c", "cp", "/v/disk.qcow2"}, FakeAnswer::ok()}},
       [](LibvirtHypervisor& h) {
         // libvirt refuses the snapshot, and the domain is already shut off, so qemu-img can write
         // to the disk at once. There is no shutdown before it and no start after it, because the
         // VM was not running.
         auto o = h.take_checkpoint("dev1", "/v/disk.qcow2", "cp", {});
         return o ? o->kind : outcome_text(std::unexpected(o.error()));
       },
       "disk"},
      {"take_checkpoint restarts the VM it stopped when the disk way fails", {
           {"virsh", session({"snapshot-create-as", "dev1", "cp", "--description", "tavrel vm update", "--atomic"}), failed},
           {"virsh", session({"domstate", "dev1"}), FakeAnswer::ok("running")},
           {"virsh", session({"qemu-agent-command", "dev1", R"({"execute":"guest-network-get-interfaces"})"}), failed},
           {"virsh", session({"shutdown", "dev1"}), FakeAnswer::ok()},
           {"virsh", session({"domstate", "dev1"}), FakeAnswer::ok("shut off")},
           {"qemu-img", {"snapshot", "-c", "cp", "/v/disk.qcow2"}, FakeAnswer::exit(1, "", "qemu-img: Could not write")},
           {"virsh", session({"domstate", "dev1"}), FakeAnswer::ok("shut off")},
           {"virsh", session({"start", "dev1"}), FakeAnswer::ok()}},
       [](LibvirtHypervisor& h) {
         // The disk way needs the VM off, so it is shut down and its state is asked again until it
         // reads "shut off". When qemu-img then fails, the VM is started again, which accounts for
         // the last domstate and start. The error returned is that of qemu-img, not libvirt's
         // earlier refusal.
         auto o = h.take_checkpoint("dev1", "/v/disk.qcow2", "cp", {});
         return o ? o->kind : outcome_text(std::unexpected(o.error()));
       },
       "E1: cannot take a checkpoint of dev1: qemu-img: Could not write"},
      {"restore_checkpoint of a paused VM through the disk", {
           {"virsh", session({"domstate", "dev1"}), FakeAnswer::ok("paused")},
           {"virsh", session({"destroy", "dev1"}), FakeAnswer::ok()},
           {"virsh", session({"snapshot-list", "dev1", "--name"}), FakeAnswer::ok("")},
           {"qemu-img", {"snapshot", "-a", "cp", "/v/disk.qcow2"}, FakeAnswer::ok()}},
       [](LibvirtHypervisor& h) { return outcome_text(h.restore_checkpoint("dev1", "/v/disk.qcow2", "cp")); }, "ok"},
      {"restore_checkpoint through libvirt", {
           {"virsh", session({"domstate", "dev1"}), FakeAnswer::ok("shut off")},
           {"virsh", session({"snapshot-list", "dev1", "--name"}), FakeAnswer::ok("cp\n")},
           {"virsh", session({"snapshot-revert", "dev1", "cp", "--paused"}), FakeAnswer::ok()}},
       [](LibvirtHypervisor& h) { return outcome_text(h.restore_checkpoint("dev1", "/v/disk.qcow2", "cp")); }, "ok"},
      {"delete_checkpoint that exists neither way", {
           {"virsh", session({"snapshot-list", "dev1", "--name"}), failed},
           {"qemu-img", {"snapshot", "-d", "cp", "/v/disk.qcow2"},
            FakeAnswer::exit(1, "", "qemu-img: Could not delete snapshot 'cp': snapshot not found")}},
       [](LibvirtHypervisor& h) { return outcome_text(h.delete_checkpoint("dev1", "/v/disk.qcow2", "cp")); },
       "E1: cannot delete the checkpoint cp of dev1: qemu-img: Could not delete snapshot 'cp': snapshot not found"},
  };
}

// Runs each row against its own scripted runner, then compares the result text and the recorded
// calls position by position. A missing, extra or reordered call therefore fails the row even when
// the final answer is right.
TEST(LibvirtHost, EveryOperationMakesItsCallsAndReadsTheirAnswers) {
  for (const auto& row : libvirt_rows()) {
    // All rows share the same assertions, so the row's name is what identifies a failure.
    SCOPED_TRACE(row.name);
    // A new fake for each row keeps recorded calls and unused answers from leaking into the next
    // one.
    testing::VmFake fake;
    // Only virt-install can be found, because the check_ready row expects exactly virsh and
    // qemu-img to be reported missing. The other rows run those two through their scripted answers
    // without this registration.
    fake.runner.add_program("virt-install", "/usr/bin/virt-install");
    // The final 1 lets an answer serve a single call. Rows that repeat a call depend on it: the
    // same domstate first says "running" and later "shut off".
    for (const auto& step : row.steps)
      fake.runner.on(step.program, step.args, step.answer, 1);
    // The network must match the one given to virt_install_arguments in the create_vm row. The
    // host borrows the runner, so the fake has to outlive it.
    LibvirtHypervisor host("bridge=virbr0", fake.vm);
    EXPECT_EQ(row.call(host), row.want);
    const auto& calls = fake.runner.calls();
    // This must stop the test on a mismatch, since the loop below uses the index of a call to read
    // row.steps and would run past its end if there were more calls than steps.
    ASSERT_EQ(calls.size(), row.steps.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i].program, row.steps[i].program);
      EXPECT_EQ(calls[i].args, row.steps[i].args);
      const bool is_virsh = calls[i].program == "virsh";
      // virsh gets one extra variable, while qemu-img and virt-install get none. The C locale
      // matters because the host reads words such as "shut off" from virsh, which would otherwise
      // be translated.
      EXPECT_EQ(calls[i].env_set.size(), is_virsh ? 1u : 0u);
      // The check above does not stop the test, so an empty list has to be kept away from the [0]
      // below.
      if (is_virsh && !calls[i].env_set.empty()) {
        // The outer parentheses keep the macro from splitting its argument at the commas inside
        // the braces.
        EXPECT_EQ(calls[i].env_set[0], (std::pair<std::string, std::string>{"LC_ALL", "C"}));
      }
    }
  }
}

// Checks the arguments by position, so inserting one in the middle means moving the indexes here.
TEST(LibvirtHost, VirtInstallArguments) {
  auto sata = virt_install_arguments(spec_with("/v/dev1/disk.qcow2", "sata", false), "network=default");
  // Stops before the reads below, which go up to index 27.
  ASSERT_EQ(sata.size(), 28u);
  EXPECT_EQ(sata[10], "path=/v/dev1/disk.qcow2,format=qcow2,bus=sata");
  EXPECT_EQ(sata[12], "uefi");
  // The caller's network text is kept as it is and only gains the adapter model.
  EXPECT_EQ(sata[18], "network=default,model=virtio");
  // The second adapter has the fixed MAC address that add_hostonly_adapter later looks for, so a
  // VM created this way already counts as having it.
  EXPECT_EQ(sata[20], "bridge=virbr-tavrel,mac=52:54:00:52:4e:10,model=virtio");
  EXPECT_EQ(sata[27], "--noautoconsole");
  // Both switches differ from the first case: secure boot lengthens the value at index 12 without
  // adding arguments, and the scsi bus adds the controller pair, 28 + 2 = 30.
  auto scsi = virt_install_arguments(spec_with("/d", "scsi", true), "bridge=virbr0");
  ASSERT_EQ(scsi.size(), 30u);
  EXPECT_EQ(scsi[12],
            "uefi,firmware.feature0.name=secure-boot,firmware.feature0.enabled=yes,"
            "firmware.feature1.name=enrolled-keys,firmware.feature1.enabled=yes");
  EXPECT_EQ(scsi[26], "description=tavrel vm ws2025-core 3a1b");
  // The controller pair comes last, so the positions before it are the same for both buses.
  EXPECT_EQ((Args{scsi[28], scsi[29]}), (Args{"--controller", "type=scsi,model=virtio-scsi"}));
}

// Takes check_ready through its later stages in turn: with the programs found, the connection is
// tried, and only once that answers is the bridge looked for.
TEST(LibvirtHost, ReadinessChecksInOrder) {
  testing::VmFake fake;
  for (const char* p : {"virsh", "virt-install", "qemu-img"}) fake.runner.add_program(p, std::string("/usr/bin/") + p);
  // The first answer is used up by the first check_ready, which fails on it; the second has no
  // limit and lets the next call get as far as the bridge.
  fake.runner.on("virsh", session({"uri"}), FakeAnswer::exit(1, "", "error: failed to connect to the hypervisor"), 1);
  fake.runner.on("virsh", session({"uri"}), FakeAnswer::ok("qemu:///session"));
  LibvirtHypervisor host("bridge=virbr0", fake.vm);
  EXPECT_EQ(outcome_text(host.check_ready()),
            "E1: libvirt does not answer on qemu:///session: error: failed to connect to the "
            "hypervisor | check that KVM is enabled and libvirt's session daemon runs (virsh -c "
            "qemu:///session list); or run tavrel setup --vm");
  // The bridge file is read through the runner's file reader; a missing one is the last refusal
  // (this machine has no virbr-tavrel, or the test would not tell).
  if (!fake.vm.read_file("/sys/class/net/virbr-tavrel/address")) {
    // This refusal also carries JSON with the fix and a state, so a caller can recognise the case
    // without reading the message.
    EXPECT_EQ(outcome_text(host.check_ready()),
              "E6: the bridge virbr-tavrel is missing: the host-only network the site is reached "
              "on | tavrel setup --vm (it defines libvirt's network tavrel, once) "
              "{\"fix\":\"tavrel setup --vm\",\"state\":\"no_network\"}");
  }
}

// The platform is passed in as a value, so both choices can be tested on one machine.
TEST(LibvirtHost, SelectionByValue) {
  struct Case {
    bool windows;
    // None leaves the variable unset, while an empty string sets it to nothing; both must end in
    // the default bridge=virbr0.
    std::optional<std::string> network;
    std::string kind;
    std::string text;
  };
  const Case cases[] = {{true, std::nullopt, "hyperv", ""},
                        {false, std::nullopt, "libvirt", "bridge=virbr0"},
                        {false, std::string(""), "libvirt", "bridge=virbr0"},
                        {false, std::string("network=default"), "libvirt", "network=default"}};
  for (const auto& c : cases) {
    testing::VmFake fake;
    Env::Vars vars;
    if (c.network) vars["TAVREL_VM_NETWORK"] = *c.network;
    Env env(vars, "/");
    auto host = select_hypervisor(c.windows, env, fake.vm);
    EXPECT_EQ(host->kind(), c.kind);
    // The cast gives null for the other host kind, which has no network text to compare; that is
    // why the first case leaves `text` empty.
    if (auto* lv = dynamic_cast<LibvirtHypervisor*>(host.get())) {
      EXPECT_EQ(lv->network(), c.text);
    }
  }
}

TEST(LibvirtHost, FirstUsableAddress) {
  // Loopback and link-local (169.254) addresses are skipped, the "/24" is cut off, and the first
  // address left wins over the later 10.0.0.5.
  EXPECT_EQ(first_usable_ipv4({"127.0.0.1", "169.254.10.2", "192.168.122.40/24", "10.0.0.5"}),
            "192.168.122.40");
  EXPECT_EQ(first_usable_ipv4({"169.254.10.1", "127.0.0.1"}), std::nullopt);
  EXPECT_EQ(first_usable_ipv4({"fe80::1", "1.2.3", "1.2.3.256", "010.001.002.003", "10.0.0.7"}), "10.1.2.3");
}

}  // namespace
}  // namespace tavrel
