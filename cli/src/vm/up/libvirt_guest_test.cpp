// The libvirt form of the local VM against a real peer: the kit's guest (Debian's kernel, busybox
// and QEMU guest agent under a real libvirtd), driven through virsh and libvirt's library as the
// program drives its Windows guest. One guest for the whole walk: define, start, the boot watch,
// the agent's wait, guest-exec with its output, a file written and read back, stop, destroy.
// Steps that only a Windows guest can carry out (PowerShell) check the message sent.

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/services/hypervisor/guest_agent.hpp"
#include "cli/src/services/hypervisor/libvirt.hpp"
#include "cli/src/vm/up/boot_watch.hpp"
#include "testing/libvirt_guest/real_guest.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/vm_fake.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using testing::outcome_text;

// Tears the guest down however the walk ends.
struct GuestTeardown {
  std::string name;
  ~GuestTeardown() {
    try {
      testing::run_guest_script({"down", name});
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
};

std::string read_back(VmRunner& vm, const std::string& name, const std::string& path) {
  auto handle = guest_file_call(vm, name, "open", {{"path", path}, {"mode", "rb"}});
  EXPECT_TRUE(handle) << outcome_text(VmDone(std::unexpected(handle.error())));
  if (!handle) return {};
  std::string bytes;
  for (;;) {
    auto read = guest_file_call(vm, name, "read", {{"handle", *handle}, {"count", 4 * 1048576}});
    if (!read || !read->contains("buf-b64")) break;
    bytes += base64_decode((*read)["buf-b64"].get<std::string>()).value_or("");
    if ((*read)["eof"] == true || (*read)["count"] == 0) break;
  }
  EXPECT_TRUE(guest_file_call(vm, name, "close", {{"handle", *handle}}));
  return bytes;
}

std::string random_bytes(std::size_t size) {
  std::mt19937 random(7);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

TEST(LibvirtGuest, TheLibvirtFormWalksARealGuestFromDefineToDestroy) {
  TAVREL_REQUIRE_LIBVIRT_GUEST();
  testing::TempDir dir = testing::TempDir::open_to_others("libvirt-guest");
  const std::string name = "tavrel-e2e-" + std::to_string(getpid());
  testing::run_guest_script({"stage", name, dir.path().string()});
  GuestTeardown teardown{name};

  Env env = Env::from_process();
  LocalRunner runner(env);
  SystemClock clock;
  SystemVmRunner vm(runner, clock);
  LibvirtHypervisor host("bridge=virbr0", vm);

  {
    SCOPED_TRACE("define");
    auto defined = run_virsh(vm, {"define", dir.file(name + ".xml").string()});
    ASSERT_TRUE(defined && defined->success) << (defined ? defined->stderr_text : "virsh did not start");
    auto off = host.status(name);
    ASSERT_TRUE(off);
    EXPECT_EQ(off->state, "shut off");
    EXPECT_FALSE(off->running);
    EXPECT_FALSE(off->ipv4);
  }
  {
    SCOPED_TRACE("start and the boot watch");
    ASSERT_EQ(outcome_text(host.start_vm(name)), "ok");
    auto on = host.status(name);
    ASSERT_TRUE(on);
    EXPECT_EQ(on->state, "running");
    EXPECT_TRUE(on->running);
    EXPECT_EQ(on->responding, Tristate::kUnknown);
    // libvirt has no activity samples: the watch ends at once and the agent's wait applies.
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome_text(watch_vm_boot(host, name, dir.path(), 20)), "ok");
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(outcome_text(wait_for_guest_agent(vm, name, 2)), "ok");
    // The guest has no network card: no address, and still no failure.
    auto answered = host.status(name);
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->state, "running");
    EXPECT_FALSE(answered->ipv4);
  }
  {
    SCOPED_TRACE("guest-exec with its output");
    const nlohmann::json exec = {
        {"execute", "guest-exec"},
        {"arguments",
         {{"path", "/bin/busybox"}, {"arg", {"sh", "-c", "echo out-line; echo err-line >&2; exit 3"}}, {"capture-output", true}}}};
    auto started = guest_agent_command(vm, name, exec.dump());
    ASSERT_TRUE(started && (*started)["return"].contains("pid")) << (started ? started->dump() : "no answer");
    const std::string poll = R"({"execute":"guest-exec-status","arguments":{"pid":)" +
                             std::to_string((*started)["return"]["pid"].get<std::int64_t>()) + "}}";
    std::optional<GuestExecStatus> status;
    for (int i = 0; i < 100 && !status; ++i) {
      auto answer = guest_agent_command(vm, name, poll);
      if (answer) status = parse_guest_exec_status(*answer);
      if (!status) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exit_code, 3);
    EXPECT_EQ(status->out, "out-line\n");
    EXPECT_EQ(status->err, "err-line\n");
    EXPECT_TRUE(status->whole) << "a real agent's uncut answer reads as cut";
  }
  {
    SCOPED_TRACE("PowerShell, which only a Windows guest runs: the message sent");
    const std::string message = guest_exec_message("Get-Date", std::nullopt);
    auto sent = nlohmann::json::parse(message);
    EXPECT_EQ(sent["execute"], "guest-exec");
    EXPECT_EQ(sent["arguments"]["path"], "powershell.exe");
    EXPECT_EQ(sent["arguments"]["capture-output"], true);
    auto script = testing::decode_encoded_command(sent["arguments"]["arg"].get<std::vector<std::string>>());
    ASSERT_TRUE(script);
    EXPECT_TRUE(script->ends_with("Get-Date")) << *script;
    // The real agent takes the message whole and answers that it has no such program.
    EXPECT_FALSE(guest_agent_command(vm, name, message));
  }
  {
    SCOPED_TRACE("a file written through libvirt's library and read back");
    // Larger than one write to the agent's socket takes, written in two pieces as a resumed copy.
    const std::string content = random_bytes(1048576 + 12345);
    const auto local = dir.file("backup.bak");
    std::ofstream(local, std::ios::binary) << content;
    const std::string guest_path = "/tmp/backup.bak";
    std::vector<std::uint64_t> told;
    auto progress = [&](std::uint64_t copied) { told.push_back(copied); };
    EXPECT_EQ(outcome_text(host.copy_file_into_guest(name, GuestCredential::none(), local, guest_path, 0, 300000, progress)),
              "ok");
    EXPECT_EQ(outcome_text(host.copy_file_into_guest(name, GuestCredential::none(), local, guest_path, 7, 10, {})),
              "E1: the backup's size in the VM changed during the copy");
    EXPECT_EQ(outcome_text(host.copy_file_into_guest(name, GuestCredential::none(), local, guest_path, 300000,
                                                     content.size() - 300000, progress)),
              "ok");
    EXPECT_EQ(told.back(), content.size() - 300000);
    const std::string back = read_back(vm, name, guest_path);
    EXPECT_EQ(back.size(), content.size());
    EXPECT_TRUE(back == content);

    // The channel's pace through libvirt's library, for the record (no speed is asserted).
    const std::string big = random_bytes(8 * 1048576);
    std::ofstream(dir.file("big.bak"), std::ios::binary) << big;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(outcome_text(host.copy_file_into_guest(name, GuestCredential::none(), dir.file("big.bak"), "/tmp/big.bak", 0,
                                                     big.size(), {})),
              "ok");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("copy through libvirt's library: 8 MiB in %.2f s, %.2f MiB/s (%llu-byte writes)\n", seconds,
                8 / seconds, static_cast<unsigned long long>(kAgentWriteBytes));
  }
  {
    SCOPED_TRACE("a guest that is gone: the copy names the VM");
    auto gone = host.copy_file_into_guest(name + "-missing", GuestCredential::none(), dir.file("backup.bak"), "/tmp/x", 0,
                                          10, {});
    // libvirt's reason follows on a line of its own, quoted.
    EXPECT_TRUE(outcome_text(gone).starts_with("E1: guest-file-open failed in " + name + "-missing:\n    "))
        << outcome_text(gone);
  }
  {
    SCOPED_TRACE("stop");
    ASSERT_EQ(outcome_text(host.shutdown(name)), "ok");
    std::optional<VmStatus> now;
    for (int i = 0; i < 600; ++i) {
      now = host.status(name);
      if (!now || (!now->running && now->state != "in shutdown")) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(now);
    EXPECT_EQ(now->state, "shut off");
  }
  {
    SCOPED_TRACE("destroy");
    ASSERT_EQ(outcome_text(host.start_vm(name)), "ok");
    EXPECT_EQ(outcome_text(host.remove_vm(name)), "ok");
    EXPECT_FALSE(host.status(name));
  }
}

}  // namespace
}  // namespace tavrel
