// The device key, the host keys and the SSH configuration against an HTTPS fake portal, with the
// real ssh-keygen making the key in a temporary home.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/connect_ssh/editor_ssh.hpp"
#include "cli/src/services/connect_ssh/known_hosts.hpp"
#include "cli/src/services/connect_ssh/ssh_config.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/ws_core/ws_portal.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/fake_workspaces.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/ssh_reads.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Base64 body of an ed25519 host key. The tests file it under the type "ssh-ed25519", so an
// expected known_hosts line is the host list, that type and this text.
constexpr const char* kHostKey = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";

// The rule the cases pin down: the name ends at the first dot that follows other text, letters
// become lower case, a run of other characters becomes one "-", dashes at the ends go, and the
// rest is cut to 30 characters. "Büro-PC" with blanks around it gives "b-ro-pc", the two UTF-8
// bytes of the umlaut making a single dash. When nothing is left, as with "...", the name is
// "device".
TEST(DeviceName, FollowsTheNameRule) {
  struct Case {
    std::string raw, name;
  } cases[] = {
      {"Ana's Laptop.lab", "ana-s-laptop"}, {std::string(40, 'a'), std::string(30, 'a')},
      {"---x---", "x"},                     {"...", "device"},
      {"", "device"},                       {"  Büro-PC  ", "b-ro-pc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(sanitize_device_name(c.raw), c.name);
  }
  testing::FakeRunner runner;
  // An empty HOSTNAME does not count as a name, so COMPUTERNAME is taken; "Desk.corp" loses its
  // domain part and its capital and becomes "desk".
  testing::EnvBuilder env({{"HOSTNAME", ""}, {"COMPUTERNAME", "Desk.corp"}});
  EXPECT_EQ(device_name(env.build(), runner), "desk");
  // The variable set by the person wins over the computer's name but goes through the same rule,
  // so "Mine" comes out as "mine".
  env.set("TAVREL_DEVICE_NAME", "Mine");
  EXPECT_EQ(device_name(env.build(), runner), "mine");
}

// Starts from a complete record and spoils it step by step: an access object with a wrong member,
// then none at all, each give no target instead of a half-filled one.
TEST(WorkspaceSshTargets, NeedCompleteAccess) {
  auto record = testing::FakeWorkspacePortal::workspace_record("u1", "main", "stopped");
  auto target = workspace_ssh_target(record);
  ASSERT_TRUE(target);
  // The last member is false because the record's state is "stopped"; a stopped workspace still
  // has a target, which is how it gets its Host block before it starts.
  EXPECT_EQ(*target, (WorkspaceSshTarget{"ws-u1-main", "main", "host1.lab", "u1", false}));
  // The state is compared exactly: "Running" with a capital does not count as running.
  record["state"] = "Running";
  EXPECT_FALSE(workspace_is_running(record));
  // A host of the wrong JSON type is handled like an absent one: no target comes back and nothing
  // is thrown.
  record["access"]["host"] = 7;
  EXPECT_FALSE(workspace_ssh_target(record));
  record.erase("access");
  EXPECT_FALSE(workspace_ssh_target(record));
}

// Covers three parts in turn: parsing a file and writing it back, building one entry from a portal
// answer, and refusing values that would change what a known_hosts line means.
TEST(KnownHosts, RewritesHostsTogetherInByteOrderAndRefusesUnsafeParts) {
  // The input mixes a comment, an empty line, a CR before a line break, and blanks around a line.
  // The two zeta lines stand apart here and come out next to each other, below "h1,h2", with the
  // old comment replaced by the program's own heading.
  auto map = parse_known_hosts("# old comment\n\nzeta ssh-ed25519 Z1Z1\r\nh1,h2 ssh-rsa R1R1\n  zeta ssh-rsa Z2Z2  \n");
  EXPECT_EQ(render_known_hosts(map),
            "# Written by tavrel: the workspaces' SSH host keys, from the portal\n"
            "h1,h2 ssh-rsa R1R1\nzeta ssh-ed25519 Z1Z1\nzeta ssh-rsa Z2Z2\n");

  HostKeys keys{"ws-u1-main", "host1.lab", {"10.0.0.5"}, "u1", {{"ssh-ed25519", kHostKey}}};
  auto entry = known_hosts_entry(keys);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->first, "host1.lab");
  EXPECT_EQ(entry->second, std::vector<std::string>{std::string("host1.lab,10.0.0.5 ssh-ed25519 ") + kHostKey});
  // ssh looks up a host on a port other than 22 as "[host]:port", so that form is accepted as an
  // alias as long as the host inside the brackets is the entry's own.
  keys.aliases = {"[host1.lab]:2222"};
  entry = known_hosts_entry(keys);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->second, std::vector<std::string>{std::string("host1.lab,[host1.lab]:2222 ssh-ed25519 ") + kHostKey});

  // The host field of a known_hosts line is a comma-separated pattern list: "*" matches any text,
  // "!" negates, a leading "|" marks a hashed name, and a line starting with "@" carries a marker
  // such as "@cert-authority". Any of these coming from an answer would make the key count for
  // other hosts than the workspace's, so the whole entry is refused, not just the bad part.
  struct Case {
    std::string what;
    HostKeys keys;
  } unsafe[] = {
      {"space in host", {"w", "evil host", {}, "u", {{"ssh-ed25519", kHostKey}}}},
      {"line break in alias", {"w", "h", {"a\n@cert-authority *"}, "u", {{"ssh-ed25519", kHostKey}}}},
      {"wildcard", {"w", "*", {}, "u", {{"ssh-ed25519", kHostKey}}}},
      {"hashed marker", {"w", "|1|abc", {}, "u", {{"ssh-ed25519", kHostKey}}}},
      {"comma", {"w", "a,b", {}, "u", {{"ssh-ed25519", kHostKey}}}},
      {"negated alias", {"w", "h", {"!other"}, "u", {{"ssh-ed25519", kHostKey}}}},
      {"negation inside", {"w", "h!x", {}, "u", {{"ssh-ed25519", kHostKey}}}},
      {"bracketed host", {"w", "[h]:2222", {}, "u", {{"ssh-ed25519", kHostKey}}}},
      {"port form of another host", {"w", "h", {"[other]:22"}, "u", {{"ssh-ed25519", kHostKey}}}},
      {"port form without a port", {"w", "h", {"[h]:"}, "u", {{"ssh-ed25519", kHostKey}}}},
      {"port form past 65535", {"w", "h", {"[h]:65536"}, "u", {{"ssh-ed25519", kHostKey}}}},
      {"port form with more", {"w", "h", {"[h]:22]"}, "u", {{"ssh-ed25519", kHostKey}}}},
      {"bare bracket", {"w", "h", {"h]"}, "u", {{"ssh-ed25519", kHostKey}}}},
      {"key type", {"w", "h", {}, "u", {{"ssh-ed25519 x", kHostKey}}}},
      {"body", {"w", "h", {}, "u", {{"ssh-ed25519", "not base64!"}}}},
  };
  for (const auto& c : unsafe) {
    SCOPED_TRACE(c.what);
    // A refusal has to come with a reason, since callers turn it into a message for the person.
    std::string why;
    EXPECT_FALSE(known_hosts_entry(c.keys, &why));
    EXPECT_FALSE(why.empty());
  }
}

TEST(KnownHosts, TheConfigurationAndKnownHostsJudgeAHostAlike) {
  // A host the configuration would name must get its known_hosts line, and a host refused there
  // must be refused here too; the two used to disagree on "@", brackets and non-ASCII letters.
  struct Case {
    std::string host;
    bool safe;
  } cases[] = {
      {"host1.lab", true}, {"10.0.0.5", true},     {"fd00::5", true},   {"ws_1-main.lab", true},
      {"u1@host1.lab", false}, {"host[1]", false}, {"h\xc3\xb4st", false}, {"evil host", false},
      {"", false},          {"|1|abc", false},     {"a,b", false},      {"*", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(is_safe_ssh_host(c.host), c.safe);
    // The other values of the target are plain letters, digits and dashes, so the host alone
    // decides the result.
    EXPECT_EQ(safe_for_ssh_config(WorkspaceSshTarget{"ws-u1-main", "main", c.host, "u1", true}), c.safe);
    HostKeys keys{"ws-u1-main", c.host, {}, "u1", {{"ssh-ed25519", kHostKey}}};
    EXPECT_EQ(known_hosts_entry(keys).has_value(), c.safe);
    // The same value is tried as an alias of a good host: an alias has to meet the rule the host
    // itself meets.
    HostKeys as_alias{"ws-u1-main", "host1.lab", {c.host}, "u1", {{"ssh-ed25519", kHostKey}}};
    EXPECT_EQ(known_hosts_entry(as_alias).has_value(), c.safe);
    // known_hosts' form of the entry's own host on another port judges the host by the same rule;
    // the port form of another host is never an alias.
    HostKeys on_port{"ws-u1-main", c.host, {"[" + c.host + "]:2222"}, "u1", {{"ssh-ed25519", kHostKey}}};
    EXPECT_EQ(known_hosts_entry(on_port).has_value(), c.safe);
    // "host0.lab" is not among the cases, so the bracketed name is another host's every time, and
    // even a well-formed one such as "[host1.lab]:2222" is refused.
    HostKeys other_port{"ws-u1-main", "host0.lab", {"[" + c.host + "]:2222"}, "u1", {{"ssh-ed25519", kHostKey}}};
    EXPECT_FALSE(known_hosts_entry(other_port).has_value());
  }
  // The host part is the entry's own here, so what fails is the port: empty, with a letter in it,
  // 123456 being above 65535, and no ":port" at all.
  for (std::string port : {"[host1.lab]:", "[host1.lab]:22x", "[host1.lab]:123456", "[host1.lab]"}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(known_hosts_entry(HostKeys{"ws-u1-main", "host1.lab", {port}, "u1", {{"ssh-ed25519", kHostKey}}}));
  }
}

// Blanks around the line and a CR before the line break are trimmed, then the comparison is exact.
// A lower-case "include" is therefore not found, although ssh reads its keywords in any case, and
// "config2" shows that a longer line starting with the same text does not count.
TEST(IncludeLine, IsFoundOnlyAsAWholeLine) {
  EXPECT_TRUE(contains_include_line("Host x\n   Include ~/.ssh/tavrel/config  \r\n"));
  EXPECT_FALSE(contains_include_line("include ~/.ssh/tavrel/config\n"));
  EXPECT_FALSE(contains_include_line("Include ~/.ssh/tavrel/config2\n"));
}

// One signed-in home in a temporary folder, a fake portal behind HTTPS, and a runner that starts
// real programs. A test sets up workspaces and answers on portal_, runs pass() or run_command(),
// and then compares the returned steps, the printed output and the files below the home.
// Everything persists between passes of one test, so a second pass sees the key, the record and
// the configuration that the first one left.
class SshConfigTest : public ::testing::Test {
 protected:
  // The server takes its certificate from ca_ and the portal adds its answers to server_, so the
  // members have to stay declared in the order ca_, server_, portal_: C++ initialises them in
  // declaration order, whatever this list says.
  SshConfigTest() : server_(ca_), portal_(server_) {
    // The fixed device name makes the key file names predictable ("laptop_ed25519"), and PATH is
    // needed for the runner to find the real ssh-keygen.
    env_.set("TAVREL_DEVICE_NAME", "laptop").inherit("PATH");
    // Made here and not in the initialiser list, because the runner is given the environment as
    // built at this point, after the two settings above.
    runner_ = std::make_unique<LocalRunner>(env_.build());
    // Signs in against this server's address at the fake clock's time; the client made in pass()
    // uses the same clock, so the two agree on what time it is.
    testing::sign_in_for_test(env_.config_dir(), ca_, server_.url(), clock_.unix_seconds());
    files_ = device_ssh_files(env_.home(), "laptop");
  }

  // Runs one write_ssh_config pass over a list freshly fetched from the fake portal, so changes a
  // test made to portal_ since the last pass take effect. With `repair` false the list is still
  // requested here, before the pass; the pass itself gets a client but has to leave it alone.
  ConnectSteps pass(bool repair = true, std::optional<std::string> connecting_to = std::nullopt) {
    // Cleared first, so that a test reading out_ afterwards sees the records of this pass and not
    // those of earlier ones.
    out_.clear();
    err_.clear();
    Output output(out_, err_, true);
    const Env env = env_.build();
    auto client = portal_client(env_.config_dir(), env, PortalHost{clock_, curl_client_factory()});
    EXPECT_TRUE(client) << client.error().message;
    auto listed = request_workspace_listing(*client, output);
    EXPECT_TRUE(listed);
    // A failed listing has already failed the expectation above; the pass then gets a JSON null as
    // its list, which keeps the test running to its end.
    return write_ssh_config(SshConfigRun{output, env, *runner_, &*client, false, std::move(connecting_to)},
                            listed.value_or(nullptr), repair);
  }

  // `tavrel ssh-config` as the command table runs it.
  Outcome run_command() {
    // As in pass(), the output of earlier runs is dropped so that checks on the text concern this
    // run.
    out_.clear();
    err_.clear();
    Output output(out_, err_, true);
    const Env env = env_.build();
    Services services{clock_, *runner_, curl_client_factory()};
    RunContext ctx{output, env, env_.config_dir(), services};
    // Empty matches stand for the command typed without any option or argument.
    return run_ssh_config_command(grammar::Matches{}, ctx);
  }

  // Flattens the steps to "name.state", for example "device_key.fixed", so that one comparison
  // checks which steps came, their order and their result.
  static std::vector<std::string> states(const ConnectSteps& steps) {
    std::vector<std::string> all;
    for (const auto& s : steps) all.push_back(s.name + "." + s.state);
    return all;
  }

  // The temporary folder reads by paths relative to itself while DeviceSshFiles holds absolute
  // ones, hence the conversion.
  std::string read(const fs::path& path) const { return env_.temp().read(fs::relative(path, env_.temp().path()).string()); }

  // Members are destroyed in reverse order, so the portal goes before the server it answers
  // through, and the server before the certificate authority.
  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::FakeWorkspacePortal portal_;
  testing::EnvBuilder env_;
  // Held by pointer because it can be built only after env_ has been filled in the constructor's
  // body.
  std::unique_ptr<LocalRunner> runner_;
  testing::FakeClock clock_;
  StringWriter out_, err_;
  DeviceSshFiles files_;
};

// Follows one device key through its life: made and registered, found unchanged, then replaced.
// The second pass has to report "ok" for both steps, which shows that the first left nothing it
// would write again.
TEST_F(SshConfigTest, FirstRunMakesRegistersAndWritesSecondChangesNothing) {
  portal_.add("main", "running");
  portal_.add("old", "stopped");
  // Only "main" gets host keys. "old" is stopped and on the same host1.lab, so the single line
  // filed for that host is enough for both Host blocks.
  portal_.host_keys("ws-u1-main", testing::FakeWorkspacePortal::host_keys_record("ws-u1-main", "host1.lab", "ssh-ed25519", kHostKey));
  env_.temp().write("home/.ssh/config", "Host mine\n  User me\n");

  auto first = pass();
  EXPECT_EQ(states(first), (std::vector<std::string>{"device_key.fixed", "ssh_config.fixed"}));
  EXPECT_EQ(first[0].message, "device key made; registered on ws-u1-main");
  const std::string key = *read_device_public_key(files_);
  ASSERT_EQ(portal_.posted_keys("ws-u1-main").size(), 1u);
  EXPECT_EQ(portal_.posted_keys("ws-u1-main")[0], (json{{"device", {{"key", key}, {"label", "laptop"}}}}));
  // A key can be registered only where a workspace runs; the stopped one gets nothing now and is
  // named in the second pass's message instead.
  EXPECT_TRUE(portal_.posted_keys("ws-u1-old").empty());
  // The record holds the hash of the public key text, not the key. Comparing that hash with the
  // current key's is what tells a later pass whether to register again.
  EXPECT_EQ(read(files_.registered), "{\n  \"ws-u1-main\": \"" + sha256_hex(key) + "\"\n}");
  // The line has to come before the person's blocks: ssh applies an Include that follows a "Host"
  // line only when that host matches, so at the end of this file it would work for "mine" alone.
  EXPECT_EQ(read(files_.user_config), "Include ~/.ssh/tavrel/config\n\nHost mine\n  User me\n");
  EXPECT_EQ(read(files_.known_hosts), std::string("# Written by tavrel: the workspaces' SSH host keys, from the portal\n"
                                                  "host1.lab ssh-ed25519 ") + kHostKey + "\n");
  // Both workspaces have the same host and user, so their blocks differ in the Host line only.
  // IdentitiesOnly keeps ssh from offering the agent's other keys, and StrictHostKeyChecking with
  // the program's own known_hosts makes it refuse an unknown host key instead of asking.
  const std::string block = "  HostName host1.lab\n  User u1\n  IdentityFile ~/.ssh/tavrel/laptop_ed25519\n"
                            "  IdentitiesOnly yes\n  UserKnownHostsFile ~/.ssh/tavrel/known_hosts\n"
                            "  StrictHostKeyChecking yes\n";
  EXPECT_EQ(read(files_.config),
            "# Written by tavrel (tavrel ssh-config): one block per workspace, regenerated from your workspace list.\n"
            "\nHost tavrel-main\n" + block + "\nHost tavrel-old\n" + block);

  auto second = pass();
  EXPECT_EQ(states(second), (std::vector<std::string>{"device_key.ok", "ssh_config.ok"}));
  EXPECT_EQ(second[0].message, "laptop: registered where it runs; ws-u1-old registered when it starts");
  // Still one post after two passes: the recorded hash matches the key, so the portal is not asked
  // to register it again.
  EXPECT_EQ(portal_.posted_keys("ws-u1-main").size(), 1u);
  EXPECT_EQ(read(files_.user_config), "Include ~/.ssh/tavrel/config\n\nHost mine\n  User me\n");

  // A new key (the old pair deleted by hand) no longer matches the record: registered again.
  fs::remove(files_.private_key);
  // Both halves have to go. With the private key still there, the public half would be derived
  // from it again and the key would stay the same.
  fs::remove(files_.public_key);
  auto renewed = pass();
  EXPECT_EQ(renewed[0].state, "fixed");
  // The record still lists ws-u1-main, but with the old key's hash, so the count goes from one
  // post to two.
  EXPECT_EQ(portal_.posted_keys("ws-u1-main").size(), 2u);
  EXPECT_NE(*read_device_public_key(files_), key);
}

// Runs at once on a fresh home make one device key: each waits for the one making it.
TEST_F(SshConfigTest, KeysMadeAtOnceAreOneKey) {
  // Sized before the threads start, so each thread writes to an element of its own and the vector
  // never moves them.
  std::vector<std::expected<DeviceKey, CommandError>> keys(4);
  {
    // A jthread joins when it is destroyed, so the closing brace of this block waits for all four
    // runs and the results below are complete when they are read.
    std::vector<std::jthread> runs;
    for (auto& key : keys) runs.emplace_back([&] { key = make_device_key(*runner_, files_, "laptop", false); });
  }
  int made = 0;
  for (const auto& key : keys) {
    ASSERT_TRUE(key) << key.error().message;
    // Each run returns the key that is on the disk in the end, including the runs that found it
    // already made.
    EXPECT_EQ(key->public_key, read_device_public_key(files_));
    made += key->made_now ? 1 : 0;
  }
  // Exactly one of the four reports having made the key; the others found it once their wait was
  // over.
  EXPECT_EQ(made, 1);
}

// While `connect` connects to one workspace, another's refused key or host keys are warnings of
// the run, not a stop; `ssh-config` (no workspace named) and the workspace itself still stop.
TEST_F(SshConfigTest, AnotherWorkspacesTroubleStopsOnlyTheRunThatConnectsToIt) {
  // Both workspaces start out healthy, on the same host with the same key, so the trouble set up
  // next belongs to "other" alone.
  for (const char* name : {"main", "other"}) {
    portal_.add(name, "running");
    const std::string id = std::string("ws-u1-") + name;
    portal_.host_keys(id, testing::FakeWorkspacePortal::host_keys_record(id, "host1.lab", "ssh-ed25519", kHostKey));
  }
  // "other" fails in both places a pass talks to the portal about a workspace, the key
  // registration and the host keys, so that both steps are exercised.
  portal_.refuse_keys("ws-u1-other", 500, {{"error", "no room"}});
  portal_.host_keys("ws-u1-other", {{"error", "boom"}}, 500);
  struct Case {
    std::optional<std::string> connecting_to;
    std::vector<std::string> states;
    std::vector<std::string> warnings;
  };
  // The order matters: the first case makes the device key and writes the files, which is why its
  // steps read "fixed". The same two failures are warnings when connecting to "main", and steps
  // that need the person when no workspace is named or "other" itself is meant; in those cases no
  // warning is printed as well.
  const Case cases[] = {
      {"ws-u1-main", {"device_key.fixed", "ssh_config.fixed"},
       {"device_key: ws-u1-other: no room", "ssh_config: ws-u1-other: boom"}},
      {std::nullopt, {"device_key.needs_you", "ssh_config.needs_you"}, {}},
      {"ws-u1-other", {"device_key.needs_you", "ssh_config.needs_you"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connecting_to.value_or("ssh-config"));
    const ConnectSteps steps = pass(true, c.connecting_to);
    EXPECT_EQ(states(steps), c.states);
    std::vector<std::string> warnings;
    // The output is JSON, one record a line, so the warnings are picked out by their "type" and
    // compared in the order they were printed.
    std::istringstream lines(out_.text());
    for (std::string line; std::getline(lines, line);)
      if (auto record = json::parse(line); record["type"] == "warning") warnings.push_back(record["message"]);
    EXPECT_EQ(warnings, c.warnings);
    if (c.states[0] == "device_key.needs_you") {
      EXPECT_EQ(steps[0].message, "ws-u1-other: no room");
      EXPECT_EQ(steps[1].message, "ws-u1-other: boom");
    }
  }
  // The workspace connected to has its block and its host keys, as if the other were not there.
  EXPECT_NE(read(files_.config).find("Host tavrel-main\n"), std::string::npos);
  // Files are shared by the three cases, so this also shows that the later passes, which ended in
  // needs_you, did not take the host key away.
  EXPECT_NE(read(files_.known_hosts).find(kHostKey), std::string::npos);
}

// Two workspaces on one host whose answers give that host other keys: while connecting to one,
// the other's answer does not replace the lines the first gives (ssh would then refuse the
// first's host); it is the other's problem, a warning of the run.
TEST_F(SshConfigTest, AnotherWorkspaceOnTheSameHostKeepsTheHostKeysOfTheOneConnectedTo) {
  // A second well-formed key, so the answer for "other" is valid in itself and conflicts only with
  // what the other workspace says about host1.lab.
  constexpr const char* kOtherKey = "AAAAC3NzaC1lZDI1NTE5AAAAINinmsARLrzXVqQ6a8FXICdiTsD24nUY6/2MYn3knnLp";
  portal_.add("main", "running");
  portal_.add("other", "running");
  portal_.host_keys("ws-u1-main", testing::FakeWorkspacePortal::host_keys_record("ws-u1-main", "host1.lab", "ssh-ed25519", kHostKey));
  portal_.host_keys("ws-u1-other",
                    testing::FakeWorkspacePortal::host_keys_record("ws-u1-other", "host1.lab", "ssh-ed25519", kOtherKey));
  struct Case {
    std::string connecting_to, kept, warning;
  };
  // The cases mirror each other, so the outcome has to follow from connecting_to and not from the
  // order of the workspaces in the list.
  const Case cases[] = {
      {"ws-u1-main", kHostKey,
       "ssh_config: ws-u1-other: the portal's host keys for host1.lab differ from those of ws-u1-main: not filed"},
      {"ws-u1-other", kOtherKey,
       "ssh_config: ws-u1-main: the portal's host keys for host1.lab differ from those of ws-u1-other: not filed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connecting_to);
    const ConnectSteps steps = pass(true, c.connecting_to);
    // ssh_config reads "fixed" in the second case too, because the kept line changes from the
    // first key to the second.
    EXPECT_EQ(states(steps), (std::vector<std::string>{"device_key.fixed", "ssh_config.fixed"}));
    // The whole file is compared: one line for host1.lab, with no second line carrying the other
    // key.
    EXPECT_EQ(read(files_.known_hosts), std::string("# Written by tavrel: the workspaces' SSH host keys, from the portal\n"
                                                    "host1.lab ssh-ed25519 ") + c.kept + "\n");
    EXPECT_NE(out_.text().find("\"message\":\"" + c.warning + "\""), std::string::npos) << out_.text();
    // Without the record the next pass registers the key again, so device_key reads "fixed" in
    // both cases; with it, the second case would read "ok".
    std::filesystem::remove(files_.registered);
  }
}

// The Include line added to the person's own ~/.ssh/config leaves the file's mode as it was.
TEST_F(SshConfigTest, TheIncludeLineKeepsTheModeOfThePersonsConfig) {
  env_.temp().write("home/.ssh/config", "Host mine\n  User me\n");
  // Mode 0600, chosen because a file newly made under the umask set below would commonly come out
  // as 0644: a rewrite that forgot the mode would show.
  fs::permissions(files_.user_config, fs::perms::owner_read | fs::perms::owner_write);
  // The umask belongs to the whole process. It is put back right after the call and before the
  // assertions, so a failing one cannot leave it changed for later tests.
  const mode_t umask_was = ::umask(022);
  const auto added = ensure_include_line(files_, kSshIncludeLine);
  ::umask(umask_was);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_TRUE(*added);
  EXPECT_EQ(read(files_.user_config), "Include ~/.ssh/tavrel/config\n\nHost mine\n  User me\n");
  EXPECT_EQ(fs::status(files_.user_config).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

// No workspace is needed here: with an empty list a pass still makes the device key, which is all
// this test looks at.
TEST_F(SshConfigTest, LostPublicHalfComesBackFromThePrivateKey) {
  pass();
  const std::string key = *read_device_public_key(files_);
  // The file is there but holds only the key type. Being present is not enough, it has to hold a
  // readable key, or the half is derived from the private key.
  env_.temp().write("home/.ssh/tavrel/laptop_ed25519.pub", "ssh-ed25519\n");
  auto again = pass();
  // The state is "ok" and not "fixed", as the key itself did not change; the check below shows the
  // same key text written back with its "tavrel-laptop" comment.
  EXPECT_EQ(again[0].state, "ok");
  EXPECT_EQ(read(files_.public_key), key + " tavrel-laptop\n");
}

TEST_F(SshConfigTest, CheckModeWritesAndCallsNothing) {
  portal_.add("main", "running");
  // On a fresh home there is no key to compare anything with, so the pass ends after the single
  // device_key step and names the file it looked for.
  auto checked = pass(false);
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0].message, "no device key (" + files_.private_key.string() + ")");
  // Not even the folder is made: check mode leaves a home without ~/.ssh as it found it.
  EXPECT_FALSE(fs::exists(files_.ssh_dir));
  const auto before = server_.requests().size();
  pass();  // no host keys known: ssh_config needs the person, the files are written all the same
  auto after = pass(false);
  EXPECT_EQ(states(after), (std::vector<std::string>{"device_key.ok", "ssh_config.needs_you"}));
  // Check mode finds this by looking in the known_hosts file alone. The pass before had registered
  // the key, so device_key is "ok" while the host key is still wanting.
  EXPECT_EQ(after[1].message, "ws-u1-main: no host key in known_hosts");
  EXPECT_GT(server_.requests().size(), before);
}

// Each workspace fails in its own way: "exp" refuses the key and has no host keys, while "main"
// takes the key but answers with an empty key list, which counts as an unreadable answer and not
// as a host without keys.
TEST_F(SshConfigTest, ProblemsBecomeStepsThatNeedThePerson) {
  portal_.add("main", "running");
  portal_.add("exp", "running");
  portal_.refuse_keys("ws-u1-exp", 403, json{{"error", "not yours"}});
  portal_.host_keys("ws-u1-main", json{{"workspace", "ws-u1-main"}, {"host", "host1.lab"}, {"user", "u1"}, {"keys", json::array()}});
  auto steps = pass();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].message, "ws-u1-exp: not yours");
  EXPECT_EQ(steps[0].next, "tavrel ssh-config");
  EXPECT_NE(steps[1].message.find("ws-u1-main: the portal's answer to /api/workspaces/ws-u1-main/host-keys is not what this tavrel reads"),
            std::string::npos)
      << steps[1].message;
  // Both workspaces' problems are in the one ssh_config step, so the first does not hide the
  // second.
  EXPECT_NE(steps[1].message.find("ws-u1-exp: no host keys for ws-u1-exp"), std::string::npos) << steps[1].message;

  // A symbolic ~/.ssh/config is left alone.
  fs::remove(files_.user_config);
  // The earlier pass wrote the configuration in spite of its problems, so the file is removed
  // above and a link put in its place, pointing at a file whose content can be checked.
  env_.temp().write("home/elsewhere", "Host x\n");
  fs::create_symlink(env_.temp().file("home/elsewhere"), files_.user_config);
  portal_.host_keys("ws-u1-main", testing::FakeWorkspacePortal::host_keys_record("ws-u1-main", "host1.lab", "ssh-ed25519", kHostKey));
  auto linked = pass();
  // Compared whole, although "exp" still has no host keys: a configuration file that cannot be
  // written is reported by itself, with the line the person can add by hand.
  EXPECT_EQ(linked[1].message, files_.user_config.string() +
                                   " is a symbolic link. Add this line to its target: Include ~/.ssh/tavrel/config");
  // The link is not followed for writing, so its target is unchanged.
  EXPECT_EQ(env_.temp().read("home/elsewhere"), "Host x\n");
}

// One workspace's host-key answer files keys for that workspace only: an answer naming another
// workspace's id, host or alias is refused for it, and the lines of both stay as they were.
TEST_F(SshConfigTest, AHostKeyAnswerSetsOnlyItsOwnWorkspacesLines) {
  // Two workspaces with hosts of their own, so that a key filed under the wrong name shows up as a
  // change to the other's line.
  portal_.add("alpha", "running");
  portal_.add("beta", "running");
  portal_.set("ws-u1-alpha", "/access/host", "alpha.lab");
  portal_.set("ws-u1-beta", "/access/host", "beta.lab");
  // Builds an answer with every part free to choose, since the cases need an id, host or alias
  // that does not belong to the workspace asked about.
  const auto answer = [](std::string_view id, std::string_view host, std::vector<std::string> aliases,
                         std::string_view key) {
    return json{{"workspace", id}, {"host", host}, {"aliases", aliases}, {"user", "u1"},
                {"keys", {{{"type", "ssh-ed25519"}, {"key", key}}}}};
  };
  // Differs from kHostKey, which both workspaces start with: if any part of a bad answer were
  // filed, the file would no longer equal the snapshot.
  const std::string alpha_key = "AAAAC3NzaC1lZDI1NTE5AAAAIAlphaAlphaAlphaAlphaAlphaAlphaAlphaAlph";
  portal_.host_keys("ws-u1-alpha", answer("ws-u1-alpha", "alpha.lab", {"alpha.internal"}, kHostKey));
  portal_.host_keys("ws-u1-beta", answer("ws-u1-beta", "beta.lab", {"beta.internal"}, kHostKey));
  pass();
  // The snapshot is taken with both workspaces filed, the state each refused answer below has to
  // leave untouched.
  const std::string before = read(files_.known_hosts);
  ASSERT_NE(before.find("beta.lab,beta.internal ssh-ed25519"), std::string::npos) << before;

  struct Case {
    const char* what;
    json alpha;
    std::string problem;
  };
  // Aliases are checked against the other workspace's host in the list and also against the
  // aliases its own answer gives, both without regard to case. The host and id of an answer have
  // to be those of the workspace it was asked for.
  const Case cases[] = {
      {"an alias that is the other's host", answer("ws-u1-alpha", "alpha.lab", {"beta.lab"}, alpha_key),
       "ws-u1-alpha: an alias of its host keys names a host of workspace ws-u1-beta"},
      {"an alias the other's answer gives", answer("ws-u1-alpha", "alpha.lab", {"beta.internal"}, alpha_key),
       "ws-u1-alpha: an alias of its host keys names a host of workspace ws-u1-beta"},
      // ssh matches a known-hosts name whatever its case.
      {"the other's host in capitals", answer("ws-u1-alpha", "alpha.lab", {"BETA.LAB"}, alpha_key),
       "ws-u1-alpha: an alias of its host keys names a host of workspace ws-u1-beta"},
      {"the other's alias in mixed case", answer("ws-u1-alpha", "alpha.lab", {"Beta.Internal"}, alpha_key),
       "ws-u1-alpha: an alias of its host keys names a host of workspace ws-u1-beta"},
      {"the other's host", answer("ws-u1-alpha", "beta.lab", {}, alpha_key),
       "ws-u1-alpha: the portal's host keys name another host than the workspace's"},
      {"the other's id", answer("ws-u1-beta", "alpha.lab", {}, alpha_key),
       "ws-u1-alpha: the portal's host keys are those of another workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Only alpha's answer changes, and a refused one files nothing, so each case starts from the
    // same files as the first.
    portal_.host_keys("ws-u1-alpha", c.alpha);
    const ConnectSteps steps = pass();
    ASSERT_FALSE(steps.empty());
    // The last step is ssh_config, which comes after device_key and is where host key problems are
    // reported.
    EXPECT_EQ(steps.back().state, "needs_you");
    EXPECT_NE(steps.back().message.find(c.problem), std::string::npos) << steps.back().message;
    // Equality of the whole file also covers alpha's earlier line: a refused answer does not
    // remove the keys already known for that workspace.
    EXPECT_EQ(read(files_.known_hosts), before);
  }
}

// The lines a stopped workspace keeps come from the file, which an older build (or another hand)
// wrote: each is judged as the portal's answer is, and a line naming another workspace's host, a
// pattern or a marker goes, or ssh would trust that key for more than the workspace's own host.
TEST_F(SshConfigTest, TheLinesKeptFromTheFileAreJudgedAsAnAnswerIs) {
  // alpha is stopped, so its lines can come only from the file below, while beta's line comes from
  // the portal's answer in the same pass.
  portal_.add("alpha", "stopped");
  portal_.add("beta", "running");
  portal_.set("ws-u1-alpha", "/access/host", "alpha.lab");
  portal_.set("ws-u1-beta", "/access/host", "beta.lab");
  portal_.host_keys("ws-u1-beta", testing::FakeWorkspacePortal::host_keys_record("ws-u1-beta", "beta.lab", "ssh-ed25519", kHostKey));
  const std::string other = "AAAAC3NzaC1lZDI1NTE5AAAAIAlphaAlphaAlphaAlphaAlphaAlphaAlphaAlph";
  // Of the six lines only the first stays. The next four name alpha.lab along with a host or
  // pattern that is not its own, and the last has a key body that is not base64. A line with one
  // bad name goes whole; it is not cut down to the good name.
  env_.temp().write("home/.ssh/tavrel/known_hosts",
                    "alpha.lab ssh-ed25519 " + other + "\n" +             // its own: kept
                        "alpha.lab,beta.lab ssh-ed25519 " + other + "\n" +  // another workspace's host
                        "alpha.lab,BETA.lab ssh-rsa " + other + "\n" +      // the same in another case
                        "alpha.lab,* ssh-ed25519 " + other + "\n" +         // every host
                        "alpha.lab,!x ssh-ed25519 " + other + "\n" +        // every host but one
                        "alpha.lab ssh-ed25519 not-base64!\n");
  pass();
  EXPECT_EQ(read(files_.known_hosts), "# Written by tavrel: the workspaces' SSH host keys, from the portal\n"
                                      "alpha.lab ssh-ed25519 " + other + "\n" +
                                      "beta.lab ssh-ed25519 " + kHostKey + "\n");
}

TEST_F(SshConfigTest, AWorkspaceWithUnsafeValuesIsLeftOutAndShownEvenWhenTheRunStops) {
  portal_.add("main", "stopped");
  portal_.add("evil", "stopped");
  // The name carries a line break followed by a directive. Written as it stands, it would add a
  // ProxyCommand to the configuration, a command that ssh runs when it connects.
  portal_.set("ws-u1-evil", "/name", "evil\n  ProxyCommand touch /tmp/x");
  auto steps = pass();
  // The bad workspace costs a skip step and nothing more; the key is still made and "main" still
  // gets its block.
  EXPECT_EQ(states(steps), (std::vector<std::string>{"workspace_alias.skip", "device_key.fixed", "ssh_config.fixed"}));
  EXPECT_EQ(steps[0].message.rfind("ws-u1-evil: left out", 0), 0u);
  EXPECT_EQ(read(files_.config).find("ProxyCommand"), std::string::npos);
  EXPECT_NE(read(files_.config).find("Host tavrel-main\n"), std::string::npos);

  // A refused key registration stops `ssh-config` at device_key: the skip is printed before it
  // and travels in the failure's steps.
  portal_.add("exp", "running");
  // The unsafe "evil" is still in the list, so the run now has a skip and a stop at once.
  portal_.refuse_keys("ws-u1-exp", 403, json{{"error", "not yours"}});
  auto stopped = run_command();
  ASSERT_FALSE(stopped);
  // Exit code 12 is what the command gives for a step that needs the person; the message starts
  // with the name of that step.
  EXPECT_EQ(stopped.error().code, 12);
  EXPECT_EQ(stopped.error().message, "device_key: ws-u1-exp: not yours");
  ASSERT_TRUE(stopped.error().data);
  // The skip is first in the failure's steps, so a program reading only the error still learns
  // that a workspace was left out.
  EXPECT_EQ(stopped.error().data->at("steps").at(0).at("name"), "workspace_alias");
  EXPECT_NE(out_.text().find("ws-u1-evil: left out"), std::string::npos) << out_.text();
}

// ssh takes the first block whose Host matches, whatever its case: two listed workspaces whose
// names (or ids) meet get no block, so neither alias leads to the other's host.
TEST_F(SshConfigTest, WorkspacesWhoseNamesMeetAreBothLeftOut) {
  portal_.add("main", "stopped");
  portal_.add("other", "stopped");
  portal_.add("dev", "stopped");
  // "Main" and "main" differ only in case, and the two hosts differ, so one alias could otherwise
  // lead to either machine.
  portal_.set("ws-u1-other", "/name", "Main");
  portal_.set("ws-u1-other", "/access/host", "elsewhere.lab");
  auto steps = pass();
  // Both are skipped, the one listed first included: keeping it would make the meaning of the
  // alias depend on the order of the list.
  EXPECT_EQ(states(steps), (std::vector<std::string>{"workspace_alias.skip", "workspace_alias.skip",
                                                     "device_key.fixed", "ssh_config.fixed"}));
  for (const ConnectStep& step : {steps[0], steps[1]})
    EXPECT_NE(step.message.find(": left out of the SSH configuration: another listed workspace has the same"),
              std::string::npos)
        << step.message;
  const std::string config = read(files_.config);
  // Searched in lower case, so a block under either spelling would be found.
  EXPECT_EQ(ascii_lower(config).find("tavrel-main"), std::string::npos) << config;
  EXPECT_NE(config.find("Host tavrel-dev\n"), std::string::npos) << config;
}

// The files are rewritten from the list: an answer that is not the portal's list is exit 7 with
// every file as it was, never an empty configuration reported as ssh access in place.
TEST_F(SshConfigTest, AListOfAnotherShapeStopsTheRunWithTheFilesAsTheyWere) {
  portal_.add("main", "running");
  portal_.host_keys("ws-u1-main", testing::FakeWorkspacePortal::host_keys_record("ws-u1-main", "host1.lab", "ssh-ed25519", kHostKey));
  // Fills the files first, so that there is something a bad list could wipe out.
  pass();
  const std::string config = read(files_.config);
  const std::string hosts = read(files_.known_hosts);
  ASSERT_NE(config.find("Host tavrel-main\n"), std::string::npos);
  // An object without the list, one with an object in its place, an array, a null, and text that
  // is not JSON. Taken as an empty list, any of these would rewrite the configuration with no
  // blocks at all.
  const std::string kinds[] = {"{}", R"({"workspaces":{}})", "[]", "null", "not json"};
  for (const std::string& body : kinds) {
    SCOPED_TRACE(body);
    server_.on("GET", "/api/workspaces", testing::Reply{200, body});
    auto refused = run_command();
    ASSERT_FALSE(refused);
    // The run ends with the portal's error code before the files are touched, as the two
    // comparisons below confirm.
    EXPECT_EQ(refused.error().code, 7);
    EXPECT_NE(refused.error().message.find("the portal's answer to /api/workspaces is not what this tavrel reads"),
              std::string::npos)
        << refused.error().message;
    EXPECT_EQ(read(files_.config), config);
    EXPECT_EQ(read(files_.known_hosts), hosts);
    EXPECT_EQ(out_.text().find("ssh access is in place"), std::string::npos) << out_.text();
  }
}

// The list is used as received, not as the typed list: an element missing a member, with a state
// this build does not know, or without a host costs only that element its block; the command goes on.
TEST_F(SshConfigTest, AWorkspaceThatCannotBeReadIsSkippedNotFatal) {
  portal_.add("main", "running");
  portal_.add("odd", "stopped");
  portal_.host_keys("ws-u1-main", testing::FakeWorkspacePortal::host_keys_record("ws-u1-main", "host1.lab", "ssh-ed25519", kHostKey));
  // Starts from the portal's regular answer and spoils single parts of it, so that "main" stays
  // exactly as a good list would have it.
  nlohmann::json body = portal_.list_body();
  for (auto& w : body["workspaces"])
    if (w["name"] == "odd") {
      // The id, name and access are left in place, and they are all a Host block needs, so "odd"
      // keeps its block in spite of the unknown state.
      w.erase("created_at");
      w["state"] = "hibernating";
    }
  // No access object, so no host to connect to: this element gets no block. The number pushed
  // after it is not an object at all and is passed over in the same way.
  body["workspaces"].push_back(nlohmann::json{{"id", "ws-u1-new"}, {"name", "new"}, {"state", "warming"}});
  body["workspaces"].push_back(7);
  // A member beside the list that this command does not use may be absent without the answer being
  // refused.
  body.erase("templates");
  server_.on("GET", "/api/workspaces", testing::Reply{200, body.dump()});
  auto ran = run_command();
  ASSERT_TRUE(ran) << ran.error().message;
  const std::string config = read(files_.config);
  EXPECT_NE(config.find("Host tavrel-main\n"), std::string::npos) << config;
  EXPECT_NE(config.find("Host tavrel-odd\n"), std::string::npos) << config;
  EXPECT_EQ(config.find("tavrel-new"), std::string::npos) << config;
}

// Checks the entry for a VM's editor: its text, that a second call adds nothing, and the inputs
// that are refused before an entry is written.
TEST(EditorSsh, OneEntryPerVmAndTheEditorsIncludeLine) {
  testing::EnvBuilder env;
  const fs::path key = env.temp().write("vm/key", "k");
  // The entry's HostName is taken from this line, without the brackets.
  const fs::path known = env.temp().write("vm/known_hosts", "[172.31.250.10] ssh-ed25519 AAAA\n");
  env.temp().write("home/.ssh/config", "Include ~/.ssh/tavrel/config\n");
  auto alias = write_editor_ssh_config(env.build(), "site", key, known);
  ASSERT_TRUE(alias) << alias.error().message;
  // The alias depends on the path of the VM's known_hosts file and not on the name "site": 16 hex
  // digits of its hash, so the same VM folder leads to the same alias and the same .conf file on
  // each call.
  EXPECT_EQ(*alias, "tavrel-vm-" + sha256_hex(known.string()).substr(0, 16));
  const std::string entry = env.temp().read("home/.ssh/tavrel/editors/" + *alias + ".conf");
  // Both paths are quoted so that blanks in them do not split the value. "GlobalKnownHostsFile
  // none" leaves the VM's own known_hosts as the only file a host key is looked up in.
  EXPECT_EQ(entry, "Host " + *alias + "\n  HostName 172.31.250.10\n  User Administrator\n  IdentityFile \"" + key.string() +
                       "\"\n  IdentitiesOnly yes\n  UserKnownHostsFile \"" + known.string() +
                       "\"\n  StrictHostKeyChecking yes\n  GlobalKnownHostsFile none\n");
  // The editors' line goes on top and the workspaces' line stays; the two includes are looked for
  // separately.
  EXPECT_EQ(env.temp().read("home/.ssh/config"),
            "Include ~/.ssh/tavrel/editors/*.conf\n\nInclude ~/.ssh/tavrel/config\n");
  auto again = write_editor_ssh_config(env.build(), "site", key, known);
  EXPECT_EQ(*again, *alias);
  EXPECT_EQ(env.temp().read("home/.ssh/config"),
            "Include ~/.ssh/tavrel/editors/*.conf\n\nInclude ~/.ssh/tavrel/config\n");

  const fs::path empty = env.temp().write("vm/empty", "");
  // Code 6 marks what the person can put right, by setting up the key or pairing. Code 1 marks a
  // path that cannot be written so that ssh reads it back unchanged: "%" starts a token there and
  // a double quote would end the quoted value.
  struct Case {
    std::string what;
    // An absent path and a path that is a folder lead to the same message, since neither is a key
    // file.
    std::optional<fs::path> key;
    fs::path known;
    int code;
    std::string message;
  } cases[] = {
      {"no key", std::nullopt, known, 6, "Set up the device key for site before opening an editor"},
      {"key is a folder", env.temp().mkdir("vm/dir"), known, 6, "Set up the device key for site before opening an editor"},
      {"not paired", key, empty, 6, "Pair site over SSH before opening an editor"},
      {"percent", env.temp().write("vm/%key%", "k"), known, 1, "unsupported SSH path for the VM editor"},
      {"quote", env.temp().write("vm/a\"b", "k"), known, 1, "unsupported SSH path for the VM editor"},
      // ssh fills "${NAME}" whatever the quoting, and a line break would end the entry's line.
      {"variable", env.temp().write("vm/${HOME}key", "k"), known, 1, "unsupported SSH path for the VM editor"},
      {"line break", env.temp().write("vm/a\nIdentityFile b", "k"), known, 1, "unsupported SSH path for the VM editor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = write_editor_ssh_config(env.build(), "site", c.key, c.known);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, c.code);
    EXPECT_EQ(refused.error().message, c.message);
  }
}

// A VM folder whose path holds what ssh reads as its own in a quoted value (backslashes, a
// blank, a single quote) is named in the entry so that ssh, reading the entry itself, uses exactly that folder's
// key and known hosts.
TEST(EditorSsh, SshUsesTheVmFolderAsItIsWhateverItsPathHolds) {
  // Asks ssh itself instead of comparing text: the right escaping is whatever makes ssh arrive at
  // the original path.
  testing::EnvBuilder env;
  env.inherit("PATH");
  LocalRunner runner(env.build());
  // In C++ escapes, "two\\\\back" is a folder name with two backslashes and "a\\b" one with a
  // single backslash. The pair is there because a reader that unescapes would turn two into one.
  for (const std::string folder : {"it's", "two\\\\back", "a\\b", "a blank", "tab#hash"}) {
    SCOPED_TRACE(folder);
    const fs::path key = env.temp().path() / folder / "key";
    fs::create_directories(key.parent_path());
    // A real key pair is needed, because the check at the end relies on ssh managing to load it.
    const auto made = runner.run_program("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", key.string()});
    ASSERT_TRUE(made && made->success);
    const fs::path known = env.temp().write(folder + "/known_hosts", "[172.31.250.10] ssh-ed25519 AAAA\n");
    auto alias = write_editor_ssh_config(env.build(), "site", key, known);
    ASSERT_TRUE(alias) << alias.error().message;
    const std::string entry = (env.temp().path() / "home/.ssh/tavrel/editors" / (*alias + ".conf")).string();
    EXPECT_EQ(testing::ssh_reads(runner, {"-F", entry}, *alias, "userknownhostsfile"), known.string());
    // "-G" shows the key's path before its tokens are filled: ssh says which key it loaded when it
    // starts, here through a proxy that closes at once, so nothing leaves the machine.
    const auto started = runner.run_program(
        "ssh", {"-v", "-F", entry, "-o", "BatchMode=yes", "-o", "ProxyCommand=true", *alias});
    // Checks only that ssh could be started. Its exit status is left out, since a connection
    // through a proxy that closes at once has to fail.
    ASSERT_TRUE(started);
    const std::string& log = started->stderr_text;
    const std::size_t line = log.find("identity file ");
    ASSERT_NE(line, std::string::npos) << log;
    // Cuts out the first "identity file" line alone, so that what the log says later does not
    // affect the result.
    const std::string first = log.substr(line, log.find('\n', line) - line);
    // OpenSSH ends this line with "type -1" when it could not load a key from the path, which is
    // how a wrongly escaped path would show.
    EXPECT_FALSE(first.ends_with(" type -1")) << first;
  }
}

// The control folder follows the process as it is when asked, whatever a run's snapshot holds.
TEST(EditorSsh, TheVmsSshSettingsReadTheProcessEnvironmentAtTheCall) {
  // Keeps unset apart from empty, because the two are different states to put back at the end.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"XDG_RUNTIME_DIR", "HOME"}) {
    const char* value = std::getenv(name);
    saved.push_back({name, value ? std::optional<std::string>(value) : std::nullopt});
  }
  struct Case {
    std::optional<std::string> runtime, home;
    std::optional<fs::path> control_dir;
  };
  // The runtime folder is used when it has a value, and an empty one counts as unset: the second
  // case falls back to ".cache/tavrel" under the home. With the home empty or unset as well, there
  // is no control folder, rather than a path starting at the root.
  const Case cases[] = {{"/run/user/7", "/home/p", fs::path("/run/user/7/tavrel")},
                        {"", "/home/p", fs::path("/home/p/.cache/tavrel")},
                        {std::nullopt, "", std::nullopt},
                        {std::nullopt, std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control_dir.value_or("none").string());
    for (const auto& [name, value] : {std::pair{"XDG_RUNTIME_DIR", c.runtime}, std::pair{"HOME", c.home}}) {
      // An absent value has to unset the variable; setting it to an empty text would test another
      // case.
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
    // The context holds only the root folder and the key, so the control folder can come from
    // nowhere but the process environment set just above.
    const VmSshSettings settings = device_ssh_paths(VmSshContext{"/vmroot", fs::path("/k")}, "dev1");
    EXPECT_EQ(settings.control_dir, c.control_dir);
    // The known_hosts path is built from the root and the device id, and the identity is passed
    // through; neither follows the two variables.
    EXPECT_EQ(settings.known_hosts, fs::path("/vmroot/vms/dev1/known_hosts"));
    EXPECT_EQ(settings.identity, fs::path("/k"));
  }
  // The loop above uses expectations that do not end the test, so a failed case still gets here
  // and later tests find the environment as it was.
  for (const Saved& s : saved) {
    if (s.value) ::setenv(s.name, s.value->c_str(), 1);
    else ::unsetenv(s.name);
  }
}

}  // namespace
}  // namespace tavrel
