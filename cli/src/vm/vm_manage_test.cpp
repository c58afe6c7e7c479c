// `vm list`, `vm stop` and `vm rm` over a scripted computer of either host: the answers and
// texts, what the hypervisor is asked, the fleet host's release and the files left behind.

#include "cli/src/vm/vm_manage.hpp"

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/http/http_build.hpp"
#include "cli/src/output/writer.hpp"
#include "cli/src/vm/vm_command.hpp"
#include "cli/src/vm_up/site_users.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"
#include "testing/vm_fake/vm_world.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
// A VM of the world's table: running or off, its address, whether Hyper-V's heartbeat reaches it.
testing::VmWorld::Domain vm(bool running, std::optional<std::string> ipv4 = std::nullopt, bool responding = true) {
  // The state words are libvirt's on both hosts. On Hyper-V the list test expects "Running" for
  // this same domain, so a test sets the words here and must not compare them with the answer
  // unchanged.
  testing::VmWorld::Domain d;
  d.state = running ? "running" : "shut off";
  d.ipv4 = std::move(ipv4);
  // Only the Hyper-V half can see this flag; under libvirt a false here changes nothing in the
  // list's answer.
  d.responding = responding;
  return d;
}

// Each TEST_P runs twice, with true for Hyper-V and false for libvirt. A VM exists in two
// independent places: its files under root(), written by record() and enrol(), and its entry in
// world_.domains, which is what the scripted hypervisor knows. A test sets up either or both, then
// reads the answer through data(), lines() and warnings().
class VmManageTest : public ::testing::TestWithParam<bool> {
 protected:
  VmManageTest() : portal_(ca_), host_(GetParam()) {}

  // record() and enrol() spell this same folder as home/vms-root below the temp directory, so the
  // two spellings have to change together.
  std::filesystem::path root() const { return env_.home() / "vms-root"; }
  // Writes the record alone: no domain is added and the overlay disk it names is not created. A
  // name recorded without a domain is how the list test gets a "missing" VM.
  void record(const std::string& name, std::uint64_t memory_mib = 4096) {
    env_.temp().write("home/vms-root/vms/" + name + "/vm.json",
                      json{{"name", name}, {"variant", "ws2025-core"}, {"hypervisor", host_.hypervisor->kind()},
                           {"base", "/img/disk-aaaaaaaaaaaa.qcow2"}, {"overlay", (root() / "vms" / name / "disk.qcow2").string()},
                           {"memory_mib", memory_mib}, {"cpus", 2}}
                          .dump());
  }
  // Writes the enrolment file alone. The portal learns nothing of the host, so a test that expects
  // its release must also sign in and script the DELETE reply.
  void enrol(const std::string& name, const std::string& host) {
    env_.temp().write("home/vms-root/eph/" + name + ".json",
                      json{{"host", host}, {"env", "eph"}, {"domain", "d"}, {"host_key", "k"}, {"created_at", 1},
                           {"expires_at", 2}, {"installed", true}}
                          .dump());
  }
  // Kept out of the constructor so that a test can run signed out. It takes the time from clock_,
  // the same clock run() hands to the command.
  void sign_in() { testing::sign_in_for_test(env_.config_dir(), ca_, portal_.url(), clock_.unix_seconds()); }

  // Parses `vm <args> --json` and runs it over the world's host.
  Outcome run(std::vector<std::string> args) {
    grammar::Command tree("tavrel");
    tree.with_arg(grammar::Arg::flag("json", "json", "JSON").with_global());
    grammar::Command vm("vm", "VMs");
    add_vm_grammar(vm);
    tree.with_subcommand(std::move(vm.requiring_subcommand()));
    // For example, {"stop", "dev1"} becomes vm stop dev1 --json. The flag may come last because it
    // was declared global on the root command.
    args.insert(args.begin(), "vm");
    args.push_back("--json");
    grammar::Parsed parsed;
    // A line the grammar refuses comes back as code 2 in the same Outcome type a handler returns,
    // so tests read both kinds of failure alike.
    if (auto error = grammar::parse(tree, args, parsed)) return std::unexpected(new_command_error(2, error->message));
    // The writers are emptied only once the line has parsed. After a refused line, lines() would
    // still show the previous run's output.
    out_.clear();
    err_.clear();
    Output output(out_, err_, true);
    // Built anew for each run, so changes a test makes to env_ between two runs take effect.
    const Env env = env_.build();
    const auto config = env_.config_dir();
    Services services{clock_, host_.fake.runner, curl_client_factory()};
    RunContext ctx{output, env, config, services};
    VmContext context{ctx, root(), host_.fake.vm, *host_.hypervisor};
    return run_vm_command(CommandCall{"vm", *parsed.matches.subcommand()}, context);
  }

  // The JSON lines written to standard output, the result last.
  std::vector<json> lines() const {
    std::vector<json> out;
    std::string_view text = out_.text();
    while (!text.empty()) {
      auto nl = text.find('\n');
      out.push_back(json::parse(text.substr(0, nl)));
      // Without a final newline nl is npos, and npos + 1 would wrap to 0 and loop forever, so the
      // whole rest is dropped instead. With a newline at index 5, six characters go: the line and
      // its newline.
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return out;
  }
  // Needs a run that wrote at least one line, since back() on an empty vector is undefined; at()
  // throws if the last line carries no data.
  json data() const { return lines().back().at("data"); }
  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    // The lines are const, and operator[] on a const json object requires the key to exist, so
    // this relies on each output line having a "type".
    for (const json& line : lines())
      if (line["type"] == "warning") out.push_back(line["message"]);
    return out;
  }

  // Members are built in the order they are declared, and portal_ is constructed from ca_, so ca_
  // has to stay above it.
  testing::TestCa ca_;
  testing::LoopbackServer portal_;
  testing::EnvBuilder env_;
  testing::FakeClock clock_;
  testing::HostedVmWorld host_;
  // Refers into host_, so it must be declared after it. What a test changes here is what the
  // hypervisor under test sees.
  testing::VmWorld& world_ = host_.world;
  StringWriter out_;
  StringWriter err_;
};

// The lambda ends each test's name in HyperV or Libvirt instead of an index, so a failure tells at
// once which host it was.
INSTANTIATE_TEST_SUITE_P(Hosts, VmManageTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "HyperV" : "Libvirt"; });

// One VM for each situation: dev1 is known and answers, gone has a record but no domain, and hung
// runs without a heartbeat. The checks below go by position: 0 is dev1, 1 is gone, 2 is hung.
TEST_P(VmManageTest, ListShowsEachRecordedVmWithTheHypervisorsView) {
  record("dev1");
  record("gone");
  record("hung");
  world_.domains["dev1"] = vm(true, "172.31.250.10");
  world_.domains["hung"] = vm(true, std::nullopt, false);
  // Set for both hosts on purpose: the libvirt half then proves that the reasons are left out
  // there, not merely that there were none.
  world_.restart_reasons = std::vector<std::string>{"windows_update"};

  ASSERT_TRUE(run({"list"}));
  const json d = data();
  EXPECT_EQ(d["dir"], root().string());
  ASSERT_EQ(d["vms"].size(), 3u);
  const json& dev1 = d["vms"][0];
  EXPECT_EQ(dev1["name"], "dev1");
  // The state is passed on in the hypervisor's own spelling, which differs in case between the
  // hosts; the running member is the one that reads the same on both.
  EXPECT_EQ(dev1["state"], (host_.windows ? "Running" : "running"));
  EXPECT_EQ(dev1["running"], true);
  EXPECT_EQ(dev1["ipv4"], "172.31.250.10");
  EXPECT_EQ(dev1["memory_mib"], 4096);
  EXPECT_EQ(dev1["newer_image"], nullptr);
  const json& gone = d["vms"][1];
  EXPECT_EQ(gone["state"], "missing");
  EXPECT_EQ(gone["running"], false);
  EXPECT_EQ(gone["ipv4"], nullptr);
  // Left out even on Hyper-V, because no domain exists to have a heartbeat. False is kept for a VM
  // that is there and silent, like hung.
  EXPECT_FALSE(gone.contains("responding"));
  if (host_.windows) {
    EXPECT_EQ(dev1["responding"], true);
    EXPECT_EQ(d["vms"][2]["responding"], false);
    EXPECT_EQ(d["reboot_pending"], true);
    EXPECT_EQ(d["reboot_reasons"], json::array({"windows_update"}));
  } else {
    // libvirt never tells whether a guest answers, nor whether the computer waits for a restart.
    EXPECT_FALSE(d["vms"][2].contains("responding"));
    EXPECT_FALSE(d.contains("reboot_pending"));
    EXPECT_FALSE(d.contains("reboot_reasons"));
  }
}

TEST_P(VmManageTest, ListWithoutVms) {
  // Hyper-V's restart probe gets no answer it can read: the reboot members are left out.
  ASSERT_TRUE(run({"list"}));
  // The whole object is compared, so a stray reboot member would fail the test too. Nothing here
  // creates the VM folder, so a root without records has to give an empty list and not an error.
  EXPECT_EQ(data(), (json{{"dir", root().string()}, {"vms", json::array()}}));
  EXPECT_EQ(list_text(data()), "no VM yet: tavrel vm up\n");
}

TEST_P(VmManageTest, StopShutsDownOnlyARunningRecordedVm) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool running;
    bool refuse;
    std::string want;  // the answer's data, or the failure
  };
  const Case cases[] = {
      {"bare name", {"stop", "dev1"}, true, false, R"({"name":"dev1","stopped":true})"},
      {"--name", {"stop", "--name", "dev1"}, true, false, R"({"name":"dev1","stopped":true})"},
      {"already off", {"stop", "dev1"}, false, false, R"({"name":"dev1","stopped":false})"},
      {"no record", {"stop", "ghost"}, true, false, "E5: no VM named ghost was made by tavrel vm"},
      {"refused", {"stop", "dev1"}, true, true, "E1: cannot stop dev1"},
      {"neither name", {"stop"}, true, false, "E2: the following required argument was not provided: vm (or --name)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Cases share dev1, and a successful stop leaves it shut off, so the record, the domain and
    // the refusal are set again each time.
    record("dev1");
    world_.domains["dev1"] = vm(c.running);
    world_.refuse_shutdown.clear();
    if (c.refuse) world_.refuse_shutdown.insert("dev1");
    // The operations log grows from case to case; this index marks where the current case's
    // entries start.
    const std::size_t before = world_.operations.size();
    auto done = run(c.args);
    if (done) {
      // dump() writes the keys in sorted order without spaces, which is why the expected text has
      // "name" before "stopped".
      EXPECT_EQ(data().dump(), c.want);
      EXPECT_EQ(lines().back()["type"], "result");
      // This holds for the VM that was already off as well, so it cannot show whether a shutdown
      // was asked for; the log check below does that.
      EXPECT_EQ(world_.domains["dev1"].state, "shut off");
    } else {
      // Only the start is compared: "E1: cannot stop dev1" is 20 characters, and any cause the
      // message adds after them is accepted.
      EXPECT_EQ(("E" + std::to_string(done.error().code) + ": " + done.error().message).substr(0, c.want.size()), c.want);
    }
    const auto ops = world_.operations;
    const bool shut = std::find(ops.begin() + before, ops.end(), "shutdown dev1") != ops.end();
    // The refused case expects true: the shutdown was asked for, though it failed. The already off
    // case expects false because the VM is not running, and the two excluded labels never get as
    // far as dev1.
    EXPECT_EQ(shut, c.running && std::string(c.label) != "no record" && std::string(c.label) != "neither name");
  }
}

// Both forms carry the same name here, and the line is still refused.
TEST_P(VmManageTest, StopRefusesBothNames) {
  EXPECT_FALSE(run({"stop", "dev1", "--name", "dev1"}));
}

// No sign_in() here, so the fleet host's release fails before any request leaves, as the empty
// portal log at the end shows. That costs one warning; the VM and its files must still go.
TEST_P(VmManageTest, RmOfAnEnrolledVmWhileSignedOutWarnsAndStillRemoves) {
  record("dev1");
  enrol("dev1", "h-dev1");
  env_.temp().write("home/vms-root/desired/dev1.json", "{}");
  // The site users a failed remake set aside go with the VM.
  const auto set_aside = set_aside_users_path(*host_.hypervisor, root(), "dev1");
  // The temporary stream closes at the end of this statement, so the file is complete on disk
  // before rm runs.
  std::ofstream(set_aside) << "[]";
  world_.domains["dev1"] = vm(true);

  ASSERT_TRUE(run({"rm", "dev1"}));
  // The base image is named as kept because only the VM's own files are removed. The site
  // authority's state is "none" since this test writes no certificate files.
  EXPECT_EQ(data(), (json{{"name", "dev1"}, {"removed", true}, {"base_kept", "/img/disk-aaaaaaaaaaaa.qcow2"},
                          {"site_ca", {{"state", "none"}}}}));
  ASSERT_EQ(warnings().size(), 1u);
  // The text in the parentheses is the cause of the failure, which this test leaves open; only the
  // wording around it is fixed.
  EXPECT_TRUE(warnings()[0].starts_with("h-dev1's eph host could not be removed (")) << warnings()[0];
  EXPECT_TRUE(warnings()[0].ends_with("): it ends by itself within days"));
  const auto all = lines();  // the running VM is turned off before it is removed
  EXPECT_TRUE(std::any_of(all.begin(), all.end(), [](const json& l) { return l.value("key", "") == "vm.turning_off"; }));
  EXPECT_FALSE(world_.domains.contains("dev1"));
  EXPECT_FALSE(std::filesystem::exists(root() / "vms" / "dev1"));
  EXPECT_FALSE(std::filesystem::exists(root() / "eph" / "dev1.json"));
  EXPECT_FALSE(std::filesystem::exists(root() / "desired" / "dev1.json"));
  EXPECT_FALSE(std::filesystem::exists(set_aside));
  EXPECT_TRUE(portal_.requests().empty());
}

// Whatever the portal answers, the VM's removal goes through and its enrolment file is deleted; a
// refusal adds only a warning.
TEST_P(VmManageTest, RmReleasesTheFleetHostThroughThePortal) {
  struct Case {
    const char* label;
    int status;
    std::size_t warnings;
  };
  const Case cases[] = {{"taken", 202, 0}, {"refused", 500, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sign_in();
    // The first pass removed the record and the enrolment, so each pass writes them afresh.
    record("dev1");
    enrol("dev1", "h/1");
    // The route is given with the decoded path h/1, while the request log keeps the raw target
    // with %2F. Both spellings are needed for the two checks to hold.
    portal_.on("DELETE", "/api/devvm/eph/h/1", testing::Reply{c.status, "{}"});
    const std::size_t before = portal_.requests().size();
    ASSERT_TRUE(run({"rm", "dev1"}));
    auto requests = portal_.requests();
    // Exactly one more request, also after the 500: the release is not tried again.
    ASSERT_EQ(requests.size(), before + 1);
    // The recorded host is one encoded path segment.
    EXPECT_EQ(requests.back().target, "/api/devvm/eph/h%2F1");
    EXPECT_EQ(warnings().size(), c.warnings);
    EXPECT_FALSE(std::filesystem::exists(root() / "eph" / "dev1.json"));
  }
}

TEST_P(VmManageTest, RmTakesTheSiteAuthorityOutOfThisUsersTrust) {
  // Each host's trust store: libvirt's browser NSS database takes the removal; Hyper-V's certutil
  // cannot start, so the removal failed and the certificate files stay for the next try.
  record("dev1");
  const std::string ext = host_.windows ? "dpapi" : "json";
  env_.temp().write("home/vms-root/site-cert/dev1.crt", ca_.ca_pem());
  env_.temp().write("home/vms-root/site-cert/dev1.keys." + ext, "keys");
  if (host_.windows) {
    // This answer stands for a program that could not be started at all, not one that ran and
    // returned an error.
    host_.fake.runner.on_any("certutil", testing::FakeAnswer::not_started());
  } else {
    std::filesystem::create_directories(env_.home() / ".pki" / "nssdb");
    host_.fake.runner.add_program("certutil", "/usr/bin/certutil");
    host_.fake.runner.on_any("certutil", testing::FakeAnswer::ok());
  }

  ASSERT_TRUE(run({"rm", "dev1"}));
  EXPECT_EQ(data()["site_ca"]["state"], host_.windows ? "failed" : "removed") << data().dump();
  const auto calls = host_.fake.runner.calls_to("certutil");
  ASSERT_FALSE(calls.empty());
  if (!host_.windows) {
    // The certificate's name is copied from the call itself, so it matches whatever it is; the
    // flags, their order, the database and the count of five arguments are what is checked. The
    // sql: prefix selects the SQLite form of the NSS database.
    EXPECT_EQ(calls.back().args, (std::vector<std::string>{"-d", "sql:" + (env_.home() / ".pki" / "nssdb").string(),
                                                           "-D", "-n", calls.back().args[4]}));
  }
  // host_.windows stands here for "the removal failed", as set up above, and not for a rule that
  // Hyper-V keeps these files.
  EXPECT_EQ(std::filesystem::exists(root() / "site-cert" / "dev1.crt"), host_.windows);
  EXPECT_EQ(std::filesystem::exists(root() / "site-cert" / ("dev1.keys." + ext)), host_.windows);
  // The VM's folder goes on both hosts, so a failed removal from the trust store does not hold up
  // the rest of rm.
  EXPECT_FALSE(std::filesystem::exists(root() / "vms" / "dev1"));
}

// Calls the handler directly instead of through run(), so that it can pass its own callback and
// count how often it is called.
TEST_P(VmManageTest, RmOfAnUnknownNameAsksNobodyAndRemovesNothing) {
  record("dev1");
  int forgot = 0;
  grammar::Command rm("rm");
  add_rm_args(rm);
  grammar::Matches m;
  // Filled by hand because no line is parsed here; the key has to be the one the handler reads the
  // VM's name from.
  m.add_value("name", "ghost");
  StringWriter out, err;
  Output output(out, err, true);
  const Env env = env_.build();
  const auto config = env_.config_dir();
  Services services{clock_, host_.fake.runner, curl_client_factory()};
  RunContext ctx{output, env, config, services};
  VmContext context{ctx, root(), host_.fake.vm, *host_.hypervisor};
  auto done = run_vm_rm_with(m, context, [&](VmContext&, std::string_view name) {
    EXPECT_EQ(name, "ghost");
    ++forgot;
    return json{{"state", "absent"}};
  });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().code, 5);
  EXPECT_EQ(forgot, 0);  // nothing is released for a VM without its record
  // The failure travels only in the returned Outcome; the handler writes neither a result nor a
  // warning for it.
  EXPECT_TRUE(out.text().empty());
  EXPECT_TRUE(world_.operations.empty());
  EXPECT_TRUE(std::filesystem::exists(root() / "vms" / "dev1" / "vm.json"));
}

TEST_P(VmManageTest, ARecordThatIsNotItsFoldersOwnChangesNothing) {
  // dev1's folder holds a copy of dev2's record, a record naming a folder outside the VMs, or a
  // damaged one; dev1 runs, is enrolled and has a site authority. Stop and rm refuse it before
  // the hypervisor, the portal or any file is touched.
  struct Case {
    const char* label;
    std::string record;  // dev1's vm.json
  };
  const Case cases[] = {
      {"copy of dev2", json{{"name", "dev2"}, {"variant", "v"}, {"hypervisor", "h"}, {"base", "/b"}, {"overlay", "/o"},
                            {"memory_mib", 1}, {"cpus", 1}}
                           .dump()},
      {"names a path", json{{"name", "../../victim"}, {"variant", "v"}, {"hypervisor", "h"}, {"base", "/b"},
                            {"overlay", "/o"}, {"memory_mib", 1}, {"cpus", 1}}
                           .dump()},
      {"damaged", R"({"name":"dev1","variant":)"},
  };
  for (const Case& c : cases) {
    // Both words run on each record, and everything is written again first, so a wrong removal by
    // one cannot hide in the other's checks.
    for (const char* word : {"stop", "rm"}) {
      SCOPED_TRACE(std::string(c.label) + ": " + word);
      sign_in();
      record("dev2");
      env_.temp().write("home/vms-root/vms/dev1/vm.json", c.record);
      // This is where the second case's name would lead: vms-root/vms/../../victim is home/victim.
      // If rm trusted the name in the record, this file would be gone.
      env_.temp().write("home/victim/keep", "x");
      enrol("dev1", "h-dev1");
      env_.temp().write("home/vms-root/site-cert/dev1.crt", ca_.ca_pem());
      world_.domains["dev1"] = vm(true);
      world_.domains["dev2"] = vm(true);
      world_.operations.clear();
      // The runner's and the portal's logs are not cleared between passes, so their sizes are
      // noted and compared afterwards; the operations log is cleared above and must stay empty.
      const std::size_t certutil = host_.fake.runner.calls_to("certutil").size();
      const std::size_t requests = portal_.requests().size();

      auto done = run({word, "dev1"});
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().code, 5);
      // The message carries the name that was asked for, not the one found in the record, and is
      // the same as for a VM with no record at all.
      EXPECT_EQ(done.error().message, "no VM named dev1 was made by tavrel vm");
      // The streamed text is evaluated only when the check fails, so front() is never called on an
      // empty log.
      EXPECT_TRUE(world_.operations.empty()) << world_.operations.front();
      EXPECT_EQ(host_.fake.runner.calls_to("certutil").size(), certutil);
      EXPECT_EQ(portal_.requests().size(), requests);
      EXPECT_EQ(world_.domains["dev1"].state, "running");
      // dev2 is the VM that would be stopped or removed if the copied record's name were followed.
      EXPECT_EQ(world_.domains["dev2"].state, "running");
      for (const char* kept : {"vms/dev1/vm.json", "vms/dev2/vm.json", "eph/dev1.json", "site-cert/dev1.crt"})
        EXPECT_TRUE(std::filesystem::exists(root() / kept)) << kept;
      EXPECT_TRUE(std::filesystem::exists(env_.home() / "victim" / "keep"));
    }
  }
}

// The text is rendered from the JSON entry alone, so no host or fixture is needed.
TEST(VmListText, ColumnsAndWarnings) {
  // Longer than the name column: the name is not cut, one space still follows it, and the rest of
  // the row moves right.
  const std::string long_name(30, 'a');
  struct Case {
    const char* label;
    json entry;
    std::string want;
  };
  // The memory figure is aligned to the right, so 4096 and 1 end in the same column. An address
  // that is null, as in the second case, or absent, as in the third, prints as a dash. Warnings
  // follow the row on lines of their own, the newer image before the silent guest.
  const Case cases[] = {
      {"aligned",
       {{"name", "dev1"}, {"state", "running"}, {"variant", "ws2025-core"}, {"memory_mib", 4096}, {"cpus", 2},
        {"ipv4", "172.31.250.10"}},
       "dev1                     running    ws2025-core    4096 MiB  2 vCPU  172.31.250.10\n"},
      {"long name pushes right",
       {{"name", long_name}, {"state", "missing"}, {"variant", "v"}, {"memory_mib", 1}, {"cpus", 1}, {"ipv4", nullptr}},
       long_name + " missing    v                 1 MiB  1 vCPU  -\n"},
      {"warnings",
       {{"name", "dev1"}, {"state", "Running"}, {"variant", "v"}, {"memory_mib", 1}, {"cpus", 1},
        {"newer_image", "a newer image"}, {"responding", false}},
       "dev1                     Running    v                 1 MiB  1 vCPU  -\n  warning: a newer image\n"
       "  warning: its Windows does not answer: restart it: tavrel vm stop dev1, then tavrel vm up --name dev1 (what "
       "was not saved in the VM is lost)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(render_vm_list(c.entry), c.want);
  }
}

}  // namespace
}  // namespace tavrel
