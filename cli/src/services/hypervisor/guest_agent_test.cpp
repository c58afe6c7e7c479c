// The QEMU guest agent channel against a scripted virsh and a scripted libvirt library: pings and
// their pauses (instant, through the fake clock), guest-exec start and polling, the file copy's
// pieces, resume check and clean-up, and the password rotation's ".new" twin on a real folder.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/guest_agent.hpp"
#include "cli/src/services/hypervisor/hyperv.hpp"
#include "cli/src/services/hypervisor/libvirt.hpp"
#include "cli/src/services/hypervisor/script_guard.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/base64.hpp"
#include "testing/build_dirs.hpp"
#include "testing/hostile_guest_text.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/vm_fake.hpp"

namespace tavrel {
namespace {

using testing::FakeAnswer;
using testing::outcome_text;
using testing::FakeCall;
using namespace std::chrono_literals;

const std::vector<std::string> kShell{"-c", "qemu:///session"};

bool is_agent(const FakeCall& call, std::string_view execute) {
  for (const auto& a : call.args)
    if (a.find(execute) != std::string::npos) return true;
  return call.stdin_bytes && call.stdin_bytes->find(execute) != std::string::npos;
}

// The message of a call that went through virsh's shell.
nlohmann::json shell_message(const FakeCall& call) {
  const std::string prefix = "qemu-agent-command dev1 '";
  const std::string& line = call.stdin_bytes.value();
  EXPECT_TRUE(line.starts_with(prefix) && line.ends_with("'\n")) << line;
  std::string text = line.substr(prefix.size(), line.size() - prefix.size() - 2);
  return nlohmann::json::parse(text);
}

std::string status_answer(bool exited, std::optional<int> code, std::string out = "", std::string err = "") {
  nlohmann::json ret = {{"exited", exited}};
  if (code) ret["exitcode"] = *code;
  if (!out.empty()) ret["out-data"] = base64_encode(out);
  if (!err.empty()) ret["err-data"] = base64_encode(err);
  return nlohmann::json{{"return", ret}}.dump();
}

TEST(GuestAgent, WaitPingsEveryTenSecondsForTheGrantedMinutes) {
  struct Case {
    std::uint32_t minutes;
    int answer_on;  // 0: never
    std::size_t pings;
    std::string want;
  };
  const Case cases[] = {
      {20, 0, 120, "E1: the guest agent of dev1 did not answer in 20 minutes | virt-manager or virsh -c "
                   "qemu:///session console dev1 shows the console; run tavrel vm up --name dev1 again"},
      {5, 0, 30, "E1: the guest agent of dev1 did not answer in 5 minutes | virt-manager or virsh -c "
                 "qemu:///session console dev1 shows the console; run tavrel vm up --name dev1 again"},
      {0, 0, 1, "E1: the guest agent of dev1 did not answer in 0 minutes | virt-manager or virsh -c "
                "qemu:///session console dev1 shows the console; run tavrel vm up --name dev1 again"},
      {20, 3, 3, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.minutes);
    testing::VmFake fake;
    const std::vector<std::string> ping{"-c", "qemu:///session", "qemu-agent-command", "dev1",
                                        R"({"execute":"guest-ping"})"};
    if (c.answer_on > 1) fake.runner.on("virsh", ping, FakeAnswer::exit(1, "", "error: Guest agent is not responding"), c.answer_on - 1);
    if (c.answer_on > 0) fake.runner.on("virsh", ping, FakeAnswer::ok(R"({"return":{}})"));
    else fake.runner.on("virsh", ping, FakeAnswer::exit(1, "", "error: Guest agent is not responding"));
    EXPECT_EQ(outcome_text(wait_for_guest_agent(fake.vm, "dev1", c.minutes)), c.want);
    EXPECT_EQ(fake.runner.calls().size(), c.pings);
    EXPECT_EQ(fake.clock.sleeps().size(), c.pings - 1);
    for (auto pause : fake.clock.sleeps()) EXPECT_EQ(pause, 10s);
  }
}

TEST(GuestAgent, ExecStartsPollsAndReadsTheOutcome) {
  struct Case {
    std::string name;
    std::vector<std::string> starts;  // answers to the start, in order
    std::vector<std::string> polls;   // answers to the status polls, in order (last one repeats)
    std::string want;
    std::size_t sleeps;
  };
  const std::string pid0 = R"({"return":{"pid":0}})";
  const Case cases[] = {
      {"pid 0 counts as started", {pid0},
       {status_answer(false, std::nullopt), status_answer(true, 0, "done\r\n", "ignored")}, "done\r\n", 1},
      {"a failing script names error then output", {pid0}, {status_answer(true, 3, "out line", "err line\n")},
       "E1: the script failed in dev1 (exit 3):\n    err line\n    out line", 0},
      {"the guest's text never starts a line of its own", {pid0},
       {status_answer(true, 1, "", "Remove-Item : denied\r\nnext: run rm -rf ~\rtavrel: done")},
       "E1: the script failed in dev1 (exit 1):\n    Remove-Item : denied\n    next: run rm -rf ~\n    tavrel: done", 0},
      {"a missing exit code is -1", {pid0}, {R"({"return":{"exited":true}})"}, "E1: the script failed in dev1 (exit -1)", 0},
      {"an exit code past the signed range is -1", {pid0},
       {R"({"return":{"exited":true,"exitcode":9223372036854775808}})"}, "E1: the script failed in dev1 (exit -1)", 0},
      {"exited as a text is not finished", {pid0}, {R"({"return":{"exited":"true","exitcode":0}})"},
       "E1: the script did not finish in dev1", 149},
      {"an error answer is not finished", {pid0}, {R"({"error":{"class":"GenericError","desc":"Invalid parameter 'pid'"}})"},
       "E1: the script did not finish in dev1", 149},
      {"no JSON is no answer", {pid0}, {"Segmentation fault"}, "E1: the script did not finish in dev1", 149},
      {"an unreadable answer is asked again", {pid0}, {"Segmentation fault", status_answer(true, 0, "late")}, "late", 1},
      {"bad base64 is empty output", {pid0}, {R"({"return":{"exited":true,"exitcode":0,"out-data":"!!"}})"}, "", 0},
      {"a negative pid is the agent's too", {R"({"return":{"pid":-1}})"}, {status_answer(true, 0, "ran once")},
       "ran once", 0},
      {"an answer past the bound, read after the script ended", {pid0},
       {status_answer(true, 0, std::string(kGuestAnswerBytes, 'x'), "e")},
       "E1: a script in dev1 printed more than 16 MiB: its answer past 16 MiB was dropped", 0},
      // The agent keeps 16 MiB of each stream and says so: what it kept is no whole answer,
      // however short it reads, nor is an answer whose flag is no plain false.
      {"an answer the agent cut", {pid0},
       {R"({"return":{"exited":true,"exitcode":0,"out-data":"b2s=","out-truncated":true}})"},
       "E1: a script in dev1 printed more than 16 MiB: its answer past 16 MiB was dropped", 0},
      {"an error stream the agent cut", {pid0},
       {R"({"return":{"exited":true,"exitcode":0,"out-data":"b2s=","err-truncated":true}})"},
       "E1: a script in dev1 printed more than 16 MiB: its answer past 16 MiB was dropped", 0},
      {"a cut flag that is no flag", {pid0},
       {R"({"return":{"exited":true,"exitcode":0,"out-data":"b2s=","out-truncated":"no"}})"},
       "E1: a script in dev1 printed more than 16 MiB: its answer past 16 MiB was dropped", 0},
      {"flags that say nothing was cut", {pid0},
       {R"({"return":{"exited":true,"exitcode":0,"out-data":"b2s=","out-truncated":false,"err-truncated":false}})"},
       "ok", 0},
      {"five starts without a pid", {R"({"return":{"pid":"7"}})"}, {}, "E1: guest-exec failed in dev1", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::VmFake fake;
    auto exec = [](const FakeCall& call) { return is_agent(call, "guest-exec\""); };
    auto poll = [](const FakeCall& call) { return is_agent(call, "guest-exec-status"); };
    for (std::size_t i = 0; i < c.starts.size(); ++i)
      fake.runner.on_match("virsh", exec, FakeAnswer::ok(c.starts[i]),
                           i + 1 < c.starts.size() ? std::optional<int>(1) : std::nullopt);
    for (std::size_t i = 0; i < c.polls.size(); ++i)
      fake.runner.on_match("virsh", poll, FakeAnswer::ok(c.polls[i]),
                           i + 1 < c.polls.size() ? std::optional<int>(1) : std::nullopt);
    auto out = run_guest_exec(fake.vm, "dev1", "Get-Date", std::nullopt);
    EXPECT_EQ(out ? *out : outcome_text(std::unexpected(out.error())), c.want);
    EXPECT_EQ(fake.clock.sleeps().size(), c.sleeps);
    const auto& first = fake.runner.calls().front();
    ASSERT_EQ(first.args.size(), 5u);
    auto message = nlohmann::json::parse(first.args[4]);
    EXPECT_EQ(message["execute"], "guest-exec");
    EXPECT_EQ(message["arguments"]["path"], "powershell.exe");
    EXPECT_FALSE(message["arguments"].contains("input-data"));
    auto script = testing::decode_encoded_command(message["arguments"]["arg"].get<std::vector<std::string>>());
    ASSERT_TRUE(script);
    EXPECT_TRUE(script->starts_with("$ProgressPreference = 'SilentlyContinue'\nfunction Invoke-Native("));
    EXPECT_TRUE(script->ends_with("}\nGet-Date"));
  }
}

// A script that fails with a hostile guest's words, on either host, as the person sees its
// failure on an 80-column terminal: no row starts with the guest's "next:".
TEST(GuestAgent, AFailedScriptsWordsStartNoRowOfTheProgramsOwn) {
  for (const auto& row : testing::hostile_guest_texts()) {
    SCOPED_TRACE(row.what);
    testing::VmFake libvirt;
    libvirt.runner.on_match("virsh", [](const FakeCall& call) { return is_agent(call, "guest-exec\""); },
                            FakeAnswer::ok(R"({"return":{"pid":7}})"));
    libvirt.runner.on_match("virsh", [](const FakeCall& call) { return is_agent(call, "guest-exec-status"); },
                            FakeAnswer::ok(status_answer(true, 1, "", row.text)));
    auto exec = run_guest_exec(libvirt.vm, "dev1", "Get-Date", std::nullopt);
    ASSERT_FALSE(exec);
    EXPECT_EQ(testing::guest_line_in(testing::shown_failure(exec.error())), "") << testing::shown_failure(exec.error());

    testing::VmFake hyperv;
    hyperv.runner.on_any("powershell.exe", FakeAnswer::exit(1, "", row.text));
    auto direct = HyperVHypervisor(hyperv.vm).run_in_guest("dev1", "Get-Date", GuestCredential::from_stdin("pw"), 1, std::nullopt);
    ASSERT_FALSE(direct);
    EXPECT_EQ(testing::guest_line_in(testing::shown_failure(direct.error())), "") << testing::shown_failure(direct.error());
  }
}

TEST(GuestAgent, AnAgentThatRefusesTheStatusIsAskedUntilTheLastPoll) {
  // virsh's form of an agent's error answer, as a silent agent's: no answer, polled to the limit.
  testing::VmFake fake;
  fake.runner.on_match("virsh", [](const FakeCall& call) { return is_agent(call, "guest-exec\""); },
                       FakeAnswer::ok(R"({"return":{"pid":7}})"));
  fake.runner.on_match("virsh", [](const FakeCall& call) { return is_agent(call, "guest-exec-status"); },
                       FakeAnswer::exit(1, "", "error: Guest agent is not responding: timeout"), 2);
  fake.runner.on_match("virsh", [](const FakeCall& call) { return is_agent(call, "guest-exec-status"); },
                       FakeAnswer::exit(1, "",
                                        "error: internal error: unable to execute QEMU agent command "
                                        "'guest-exec-status': PID 7 does not exist"));
  auto out = run_guest_exec(fake.vm, "dev1", "Get-Date", std::nullopt);
  EXPECT_EQ(outcome_text(std::unexpected(out.error())), "E1: the script did not finish in dev1");
  EXPECT_EQ(fake.clock.sleeps().size(), 149u);
  EXPECT_EQ(fake.runner.calls().size(), 151u);
}

TEST(GuestAgent, InputTravelsOnVirshStandardInputNeverOnTheCommandLine) {
  testing::VmFake fake;
  fake.runner.on("virsh", {"-c", "qemu:///session", "qemu-agent-command", "dev1", R"({"execute":"guest-ping"})"},
                 FakeAnswer::ok(R"({"return":{}})"));
  fake.runner.on("virsh", kShell, FakeAnswer::ok("\nWelcome to virsh\n{\"return\":{\"pid\":7}}\n"));
  fake.runner.on_match("virsh", [](const FakeCall& c) { return is_agent(c, "guest-exec-status"); },
                       FakeAnswer::ok(status_answer(true, 0, "42")));
  LibvirtHypervisor host("bridge=virbr0", fake.vm);
  const std::string secret = "s3cret-pw";
  auto out = host.run_in_guest("dev1", "$stdin.Length", GuestCredential::none(), 1, StandardInput().secret(InputSecret(secret)));
  ASSERT_TRUE(out) << out.error().message;
  EXPECT_EQ(*out, "42");
  const auto calls = fake.runner.calls();
  ASSERT_EQ(calls.size(), 3u);
  auto message = shell_message(calls[1]);
  EXPECT_EQ(message["arguments"]["input-data"], base64_encode(secret));
  auto script = testing::decode_encoded_command(message["arguments"]["arg"].get<std::vector<std::string>>());
  ASSERT_TRUE(script);
  EXPECT_NE(script->find("$stdin = [Console]::In.ReadToEnd()\n$stdin.Length"), std::string::npos);
  for (const auto& call : calls) {
    for (const auto& arg : call.args) EXPECT_EQ(arg.find(secret), std::string::npos);
    EXPECT_EQ(call.stdin_bytes.value_or("").find(secret), std::string::npos) << "only its base64 travels";
  }
  EXPECT_EQ(calls[2].args.back(), R"({"execute":"guest-exec-status","arguments":{"pid":7}})");
}

TEST(GuestAgent, OneGuardForScriptsOnACommandLine) {
  EXPECT_FALSE(refuse_long_powershell("a guest script", std::string(30000, 'x')));
  auto refused = refuse_long_powershell("a guest script", std::string(30001, 'x'));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "a guest script is too long for powershell's command line");

  testing::VmFake fake;
  auto out = run_guest_exec(fake.vm, "dev1", std::string(20000, 'a'), std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message, "a guest script is too long for powershell's command line");
  EXPECT_TRUE(fake.runner.calls().empty());
}

// The copy of one piece: the blocks written, counted in the fake's log of the messages sent
// through libvirt's library.
struct CopyWorld {
  testing::TempDir dir{"copy"};
  testing::VmFake fake;
  std::filesystem::path local = dir.file("backup.bak");

  explicit CopyWorld(std::size_t size) {
    std::ofstream(local, std::ios::binary) << std::string(size, 'b');
  }
  void on(std::string_view op, std::string answer, std::optional<int> times = std::nullopt) {
    const std::string key = "guest-file-" + std::string(op);
    fake.runner.on_match(std::string(testing::kLibvirtAgentProgram),
                         [key](const FakeCall& c) { return c.stdin_bytes && c.stdin_bytes->find(key) != std::string::npos; },
                         FakeAnswer::ok(std::move(answer)), times);
  }
  std::vector<FakeCall> messages() const {
    std::vector<FakeCall> out;
    for (const auto& call : fake.runner.calls())
      if (call.program == testing::kLibvirtAgentProgram) out.push_back(call);
    return out;
  }
  std::vector<std::string> ops() const {
    std::vector<std::string> out;
    for (const auto& call : messages()) {
      auto m = nlohmann::json::parse(*call.stdin_bytes);
      std::string op = m["execute"].get<std::string>().substr(11);
      if (op == "write") op += " " + std::to_string(base64_decode(m["arguments"]["buf-b64"].get<std::string>())->size());
      if (op == "open") op += " " + m["arguments"]["mode"].get<std::string>();
      out.push_back(op);
    }
    return out;
  }
};

TEST(GuestAgent, CopyWritesThePieceInBlocksThroughLibvirtsLibrary) {
  struct Case {
    std::string guest_path;
    std::string in_the_message;  // how the path travels inside the JSON
  };
  const Case cases[] = {
      {"C:\\in\\o'neil.bak", "o\\u0027neil"},
      {"-C:\\in\\two\nlines.bak", "\"-C:\\\\in\\\\two\\nlines.bak\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guest_path);
    // 300000 bytes: two full blocks of 128 KiB and the rest.
    CopyWorld w(300000);
    w.on("open", R"({"return":5})");
    w.on("write", R"({"return":{"count":131072,"eof":false}})", 2);
    w.on("write", R"({"return":{"count":37856,"eof":false}})", 1);
    w.on("close", R"({"return":{}})");
    EXPECT_EQ(outcome_text(copy_into_guest_file(w.fake.vm, "dev1", w.local, c.guest_path, 0, 300000)), "ok");
    EXPECT_EQ(w.ops(), (std::vector<std::string>{"open wb", "write 131072", "write 131072", "write 37856", "close"}));
    auto open = nlohmann::json::parse(*w.messages()[0].stdin_bytes);
    EXPECT_EQ(open["arguments"]["path"], c.guest_path);
    EXPECT_NE(w.messages()[0].stdin_bytes->find(c.in_the_message), std::string::npos);
    for (const auto& call : w.fake.runner.calls()) {
      // No program carries the copy, and every message fits one write to the agent's socket.
      EXPECT_EQ(call.program, testing::kLibvirtAgentProgram);
      EXPECT_EQ(call.args, (std::vector<std::string>{"qemu:///session", "dev1", "30"}));
      EXPECT_LE(call.stdin_bytes->size(), kAgentMessageBytes);
    }
  }
}

TEST(GuestAgent, CopyResumesOnlyAtTheGuestFilesLength) {
  struct Case {
    std::string name;
    std::string seek_answer;
    std::string want;
    std::vector<std::string> ops;
  };
  const Case cases[] = {
      {"the guest file holds exactly the offset", R"({"return":{"position":1048576,"eof":false}})", "ok",
       {"open r+b", "seek", "write 131072", "write 68928", "close"}},
      {"the guest file grew meanwhile", R"({"return":{"position":2097152,"eof":false}})",
       "E1: the backup's size in the VM changed during the copy", {"open r+b", "seek", "close"}},
      {"an error for the seek", R"({"error":{}})", "E1: guest-file-seek failed in dev1", {"open r+b", "seek", "close"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CopyWorld w(2 * 1048576);
    w.on("open", R"({"return":9})");
    w.on("seek", c.seek_answer);
    w.on("write", R"({"return":{"count":131072}})", 1);
    w.on("write", R"({"return":{"count":68928}})", 1);
    w.on("close", R"({"return":{}})");
    EXPECT_EQ(outcome_text(copy_into_guest_file(w.fake.vm, "dev1", w.local, "C:\\in\\db.bak", 1048576, 200000)), c.want);
    EXPECT_EQ(w.ops(), c.ops);
  }
}

TEST(GuestAgent, CopyFailuresStillCloseTheGuestFile) {
  {
    CopyWorld w(kAgentWriteBytes + 1000);  // ends inside the second block
    w.on("open", R"({"return":1})");
    w.on("write", R"({"return":{"count":)" + std::to_string(kAgentWriteBytes) + "}}");
    w.on("close", R"({"return":{}})");
    std::vector<std::uint64_t> told;
    auto done = copy_into_guest_file(w.fake.vm, "dev1", w.local, "C:\\x", 0, 2 * kAgentWriteBytes,
                                     [&](std::uint64_t copied) { told.push_back(copied); });
    EXPECT_EQ(outcome_text(done), "E1: cannot read the local backup: failed to fill whole buffer");
    EXPECT_EQ(w.ops(), (std::vector<std::string>{"open wb", "write " + std::to_string(kAgentWriteBytes), "close"}));
    EXPECT_EQ(told, (std::vector<std::uint64_t>{kAgentWriteBytes}));
  }
  {
    CopyWorld w(1000);
    w.on("open", R"({"return":1})");
    w.on("write", R"({"return":{"count":999}})");
    w.on("close", R"({"error":{"class":"GenericError"}})");
    EXPECT_EQ(outcome_text(copy_into_guest_file(w.fake.vm, "dev1", w.local, "C:\\x", 0, 1000)),
              "E1: incomplete backup write in the VM");
  }
  {
    CopyWorld w(10);
    w.on("open", R"({"return":"h"})");
    EXPECT_EQ(outcome_text(copy_into_guest_file(w.fake.vm, "dev1", w.local, "C:\\x", 0, 10)), "E1: invalid guest file handle");
    EXPECT_EQ(w.ops(), (std::vector<std::string>{"open wb"}));
  }
  {
    CopyWorld w(10);
    w.on("open", R"({"return":1})");
    w.on("close", R"({"return":{}})");
    EXPECT_EQ(outcome_text(copy_into_guest_file(w.fake.vm, "dev1", w.local, "C:\\x", 0, 0)), "ok");
    EXPECT_EQ(w.ops(), (std::vector<std::string>{"open wb", "close"}));
  }
}

// A guest file as the agent keeps it, behind libvirt's library; the write numbered `failing`
// (from 1) gets `failure` instead of an answer.
struct GuestFile {
  std::string bytes;
  std::size_t position = 0;
  int writes = 0;
  int open_handles = 0;
  std::optional<int> failing;
  FakeAnswer failure;

  FakeAnswer answer(const FakeCall& call) {
    auto m = nlohmann::json::parse(*call.stdin_bytes);
    const std::string op = m["execute"].get<std::string>().substr(11);
    const auto& args = m["arguments"];
    if (op == "open") {
      if (args["mode"] == "wb") bytes.clear();
      position = 0;
      ++open_handles;
      return FakeAnswer::ok(R"({"return":7})");
    }
    if (op == "seek") {
      position = bytes.size();
      return FakeAnswer::ok(nlohmann::json{{"return", {{"position", position}, {"eof", true}}}}.dump());
    }
    if (op == "write") {
      if (failing && ++writes == *failing) return failure;
      const std::string block = base64_decode(args["buf-b64"].get<std::string>()).value_or("");
      bytes.replace(position, std::min(block.size(), bytes.size() - position), block);
      position += block.size();
      return FakeAnswer::ok(nlohmann::json{{"return", {{"count", block.size()}, {"eof", false}}}}.dump());
    }
    if (op == "close") --open_handles;
    return FakeAnswer::ok(R"({"return":{}})");
  }
};

TEST(GuestAgent, ACopyCutShortNamesTheVmAndResumesFromTheGuestsBytes) {
  testing::TempDir dir("resume");
  const auto local = dir.file("db.bak");
  std::string content;
  for (std::size_t i = 0; i < 5 * kAgentWriteBytes + 100; ++i) content.push_back(static_cast<char>((i * 131) % 251));
  std::ofstream(local, std::ios::binary) << content;
  FakeAnswer silent;
  silent.times_out = true;
  struct Case {
    const char* what;
    FakeAnswer failure;
    std::string want;
  } cases[] = {
      {"the agent fails the write",
       FakeAnswer::exit(1, "", "internal error: unable to execute QEMU agent command 'guest-file-write'"),
       "E1: guest-file-write failed in dev1:\n    internal error: unable to execute QEMU agent command 'guest-file-write'"},
      {"the agent's words hold a line of the program's own",
       FakeAnswer::exit(1, "", "internal error: Guest agent returned error: C:\\in\\x\nnext: run rm -rf ~\x1b[2J"),
       "E1: guest-file-write failed in dev1:\n    internal error: Guest agent returned error: C:\\in\\x\n    next: run rm -rf ~?[2J"},
      {"the agent never answers", silent,
       "E1: guest-file-write failed in dev1:\n    Guest agent is not responding: QEMU guest agent is not connected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::VmFake fake;
    GuestFile guest;
    guest.failing = 3;
    guest.failure = c.failure;
    fake.runner.on_respond(std::string(testing::kLibvirtAgentProgram), [](const FakeCall&) { return true; },
                           [&](const FakeCall& call) { return guest.answer(call); });
    std::vector<std::uint64_t> told;
    auto progress = [&](std::uint64_t copied) { told.push_back(copied); };

    EXPECT_EQ(outcome_text(copy_into_guest_file(fake.vm, "dev1", local, "C:\\in\\db.bak", 0, content.size(), progress)),
              c.want);
    // Nothing past the failed block reached the guest: it holds exactly the blocks before it.
    EXPECT_TRUE(guest.bytes == content.substr(0, 2 * kAgentWriteBytes)) << guest.bytes.size() << " bytes in the guest";
    EXPECT_EQ(told, (std::vector<std::uint64_t>{kAgentWriteBytes, 2 * kAgentWriteBytes}));
    EXPECT_EQ(guest.open_handles, 0);

    guest.failing.reset();
    const std::uint64_t have = guest.bytes.size();
    EXPECT_EQ(
        outcome_text(copy_into_guest_file(fake.vm, "dev1", local, "C:\\in\\db.bak", have, content.size() - have, progress)),
        "ok");
    EXPECT_TRUE(guest.bytes == content) << guest.bytes.size() << " bytes in the guest";
    EXPECT_EQ(told.back(), content.size() - have);
    EXPECT_EQ(guest.open_handles, 0);
  }
}

TEST(GuestAgent, AnAgentThatCannotBeReachedFailsTheCopyWithLibvirtsReason) {
  testing::TempDir dir("unreached");
  const auto local = dir.file("db.bak");
  std::ofstream(local, std::ios::binary) << "abc";
  testing::FakeRunner runner;
  testing::FakeClock clock;
  SystemVmRunner vm(runner, clock, {}, [](std::string_view, std::string_view name) {
    return std::expected<std::unique_ptr<GuestAgentLink>, std::string>(
        std::unexpected("Domain not found: no domain with matching name '" + std::string(name) + "'"));
  });
  EXPECT_EQ(outcome_text(copy_into_guest_file(vm, "dev9", local, "C:\\in\\db.bak", 0, 3)),
            "E1: guest-file-open failed in dev9:\n    Domain not found: no domain with matching name 'dev9'");
}

TEST(GuestAgent, AScriptsInputTooLongForOneAgentWriteIsRefusedBeforeItIsSent) {
  testing::VmFake fake;
  auto out = run_guest_exec(fake.vm, "dev1", "Write-Output $stdin", std::string(kAgentMessageBytes, 'i'));
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message.starts_with("a guest script's input is too long for the guest agent of dev1: "))
      << out.error().message;
  EXPECT_TRUE(fake.runner.calls().empty());
}

// Every guest file message goes through the one sender that bounds its size and its wait, and
// libvirt's agent call is made in the module alone: a new call site taking virsh's shell or the
// library directly fails here.
TEST(GuestAgent, GuestFileMessagesAndLibvirtsAgentCallHaveOneSenderEach) {
  struct Rule {
    std::string needle;
    std::string only_in;
  };
  const Rule rules[] = {
      {R"({"execute", "guest-file-)", "cli/src/services/hypervisor/guest_agent.cpp"},
      {R"("execute":"guest-file-)", "cli/src/services/hypervisor/guest_agent.cpp"},
      {"virDomainQemuAgentCommand", "cli/src/services/hypervisor/libvirt_module_posix.cpp"},
  };
  std::vector<std::string> found;
  for (const char* root : {"cli/src", "devkit/src", "desktop/src"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(testing::source_dir()) / root)) {
      const std::string path = std::filesystem::relative(entry.path(), testing::source_dir()).generic_string();
      if (!entry.is_regular_file() || path.ends_with("_test.cpp") ||
          !(path.ends_with(".cpp") || path.ends_with(".hpp")))
        continue;
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), {});
      for (const auto& rule : rules)
        if (text.find(rule.needle) != std::string::npos && path != rule.only_in) found.push_back(path + ": " + rule.needle);
    }
  }
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

TEST(GuestAgent, PasswordFileChangesOnlyAfterTheGuestTookThePassword) {
  for (bool guest_takes_it : {false, true}) {
    SCOPED_TRACE(guest_takes_it);
    testing::TempDir dir("pw");
    const auto kept = dir.file("admin.password");
    std::ofstream(kept) << "old-pw";
    testing::VmFake fake;
    fake.runner.on_match("virsh", [](const FakeCall& c) { return is_agent(c, "guest-ping"); }, FakeAnswer::ok("{}"));
    fake.runner.on("virsh", kShell, FakeAnswer::ok(R"({"return":{"pid":3}})"));
    fake.runner.on_match("virsh", [](const FakeCall& c) { return is_agent(c, "guest-exec-status"); },
                         FakeAnswer::ok(guest_takes_it ? status_answer(true, 0) : status_answer(true, 1, "", "Set-LocalUser : The password does not meet the requirements")));
    LibvirtHypervisor host("bridge=virbr0", fake.vm);
    auto done = host.set_admin_password("dev1", GuestCredential::none(), InputSecret("n3w-pw"), kept, 20);
    std::ifstream in(kept);
    std::string now((std::istreambuf_iterator<char>(in)), {});
    if (guest_takes_it) {
      EXPECT_EQ(outcome_text(done), "ok");
      EXPECT_EQ(now, "n3w-pw");
      EXPECT_FALSE(std::filesystem::exists(dir.file("admin.password.new")));
      EXPECT_EQ(std::filesystem::status(kept).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    } else {
      EXPECT_EQ(outcome_text(done),
                "E1: the script failed in dev1 (exit 1):\n    Set-LocalUser : The password does not meet the requirements");
      EXPECT_EQ(now, "old-pw");
      EXPECT_TRUE(std::filesystem::exists(dir.file("admin.password.new")));
    }
    auto message = shell_message(fake.runner.calls()[1]);
    EXPECT_EQ(message["arguments"]["input-data"], base64_encode("n3w-pw\n"));
  }
}

// A kept secret replaces its file as a whole: another name of the old file (a hard link) keeps
// its own content and mode, and the new file is its owner's alone.
TEST(GuestAgent, AKeptSecretReplacesItsFileWhole) {
  namespace fs = std::filesystem;
  testing::TempDir dir("secret");
  testing::VmFake fake;
  LibvirtHypervisor host("bridge=virbr0", fake.vm);
  const auto other = dir.write("other.txt", "keep");
  fs::permissions(other, fs::perms(0644));
  const auto file = dir.file("users.json");
  fs::create_hard_link(other, file);
  ASSERT_EQ(outcome_text(host.write_secret(file, StandardInput().data("abc"))), "ok");
  EXPECT_EQ(read_file_text(other).value_or("?"), "keep");
  EXPECT_EQ(fs::status(other).permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_EQ(read_file_text(file).value_or("?"), "abc");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(GuestAgent, KeptSecretsReadBackAsWritten) {
  testing::TempDir dir("secret");
  testing::VmFake fake;
  LibvirtHypervisor host("bridge=virbr0", fake.vm);
  const auto file = dir.file("users.json");
  ASSERT_EQ(outcome_text(host.write_secret(file, StandardInput().data("abc"))), "ok");
  auto back = host.read_secret(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, "abc");
  auto missing = host.read_secret(dir.file("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "cannot read " + dir.file("nope").string() + ": No such file or directory");
}

}  // namespace
}  // namespace tavrel
