// `worker on` in process with a test digest: the Windows refusal before anything, the option
// checks, a first installation (download checked and placed, registration with the token only
// in the child's environment, byte-exact units, the lab's lines in the configuration), a second
// `on` that changes nothing, the digest mismatch and the unreachable download, and a refused
// registration whose message masks the token.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/worker/worker.hpp"
#include "cli/src/worker/worker_flows.hpp"
#include "cli/src/worker/worker_state.hpp"
#include "testing/portal_family_fixture.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeCall;
using testing::Reply;

// The fake portal hands out this token. Its text is distinctive, so the tests can search
// arguments, messages and the configuration for it. Being a string_view, it is turned into a
// std::string wherever it is joined to other text.
constexpr std::string_view kToken = "glrt-s3cr3t-token-value";
// The download server serves these bytes and the test digest is computed from them, so a download
// passes the check unless a test replaces the reply.
const std::string kRunnerBytes = "#!/bin/sh\n# pinned runner\n";

// A file that cannot be read becomes the text "<missing>", so a comparison fails with a readable
// difference instead of an exception from an empty result.
std::string file_text(const fs::path& path) { return read_file_text(path).value_or("<missing>"); }

// The mask keeps the nine read, write and execute bits, so a set-group or sticky bit on a folder
// does not disturb an exact comparison.
fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

// `worker on` with the test digest; the other subcommands as they are.
Outcome install_with_test_digest(const grammar::Matches& matches, RunContext& ctx) {
  auto command = parse_worker_command(matches);
  if (!command) return std::unexpected(command.error());
  // Only `on` takes this way; the digest comes from the test's own bytes, so no real release is
  // needed.
  if (const auto* on = std::get_if<WorkerOn>(&*command)) return install_runner_pinned(*on, ctx, sha256_hex(kRunnerBytes));
  return run_worker(*command, ctx);
}

// Each test drives whole commands through run() and then looks at what the fakes recorded: server_
// stands for the portal, download_ for the place the runner is fetched from, and runner_ for the
// child processes. The environment set in the constructor is a machine that can install; a test
// changes only the part it is about.
class WorkerOnTest : public testing::PortalFamilyTest {
 protected:
  WorkerOnTest() : PortalFamilyTest({{"worker", add_worker_grammar, install_with_test_digest, true}}) {
    env_.set("TAVREL_WORKER_OS", "linux");
    env_.set("TAVREL_WORKER_SYSTEMCTL", "fake-systemctl");
    env_.set("TAVREL_GITLAB_HOST", "gitlab.lab.test");
    // The second entry has spaces around the comma and the equals sign on purpose: the
    // registration arguments checked below carry the names and addresses without them.
    env_.set("TAVREL_WORKER_HOSTS", "gitlab.lab.test=10.0.0.5, registry.lab.test = 10.0.0.6, s3.lab.test=10.0.0.7");
    env_.set("XDG_RUNTIME_DIR", "/run/user/4242");
    // The base ends in a slash while the path served below begins with one, so joining the two has
    // to give a single slash.
    env_.set("TAVREL_WORKER_DOWNLOAD_BASE", download_.url() + "/");
    const fs::path bin = env_.home() / "bin";
    fs::create_directories(bin);
    // An empty file is enough for podman to be found, as child processes are answered by runner_.
    // The temporary stream closes at the end of this statement, before the permissions are set.
    std::ofstream(bin / "podman") << "";
    fs::permissions(bin / "podman", fs::perms::owner_all);
    // PATH holds this one folder, so a podman installed on the machine running the tests plays no
    // part.
    env_.set("PATH", bin.string());
    download_.on("GET", "/v18.6.0/binaries/gitlab-runner-linux-amd64", Reply{200, kRunnerBytes, "application/octet-stream"});
    runner_.on_any("fake-systemctl", FakeAnswer::ok());
  }

  fs::path worker_dir() const { return env_.home() / ".local/share/tavrel/worker"; }
  fs::path runner_program() const { return worker_dir() / "gitlab-runner-18.6.0"; }
  fs::path runner_config() const { return env_.config_dir() / "worker/config.toml"; }
  // Units go to the user's own systemd folder, not the system one, which matches the `--user`
  // given to systemctl.
  fs::path unit(std::string_view name) const { return env_.home() / ".config/systemd/user" / name; }

  // gitlab-runner register as the real one behaves: it appends its sections to the file.
  void register_appends_sections() {
    // The predicate limits the answer to calls whose first argument is `register`. The second
    // lambda runs in the middle of `worker on`, at the point where the real program would change
    // the file.
    runner_.on_respond(
        runner_program().string(), [](const FakeCall& call) { return call.args.at(0) == "register"; },
        [this](const FakeCall&) {
          // Append mode keeps the lines `worker on` put in the file before registering; a later
          // check wants `concurrent = 1` still in front of the first section. The stream is closed
          // before the answer is returned, so the caller reads the finished file.
          std::ofstream(runner_config(), std::ios::app)
              << "[[runners]]\n  name = \"box\"\n  token = \"" << kToken << "\"\n  [runners.docker]\n    image = \"alpine:3\"\n";
          return FakeAnswer::ok();
        });
  }

  // Reads the JSON answer of the latest run from its last line, so earlier output in the buffer
  // does not matter. The trailing newlines go first, or the last line would be empty. With a
  // single line rfind gives npos, and npos + 1 wraps to 0, which takes the whole text. Output that
  // is not JSON, or has no `data`, throws and fails the test.
  json result() const {
    std::string text = out_.text();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return json::parse(text.substr(text.rfind('\n') + 1)).at("data");
  }

  // A server apart from the portal's, so that downloads and portal requests are counted
  // separately. As a member it is built before the constructor's body asks for its url().
  testing::LoopbackServer download_;
};

TEST_F(WorkerOnTest, WindowsIsRefusedBeforeAnyFileOrRequest) {
  env_.set("TAVREL_WORKER_OS", "windows");
  auto refused = run({"worker", "on", "--project", "g/p"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 12);
  EXPECT_EQ(refused.error().message, "tavrel worker on needs Linux: on Windows it runs inside WSL2");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(download_.requests().empty());
  EXPECT_TRUE(runner_.calls().empty());
  // The runner's folder lies under `.local`, so its absence shows that the refusal came before any
  // folder was made. The test does not sign in either: the refusal needs no session.
  EXPECT_FALSE(fs::exists(env_.home() / ".local"));
}

// check_on_args needs only the parsed options, so this test and the next two use no fixture.
TEST(WorkerOnArgs, SizesAndCpusAreChecked) {
  struct Case {
    std::optional<std::string> memory;
    std::optional<std::uint32_t> cpus;
    bool ok;
  };
  // A size is digits with an optional unit in either case: "1024" passes without one. "g" has no
  // digits, "4x" an unknown unit, "4 g" a space inside, and an empty text is refused as well. The
  // last row gives no memory, so its refusal comes from the zero cpus alone.
  const Case cases[] = {{"512M", {}, true}, {"4GB", 2, true}, {"1024", {}, true}, {"g", {}, false},
                        {"4x", {}, false},  {"4 g", {}, false}, {"", {}, false},  {{}, 0u, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.memory.value_or("<none>"));
    auto checked = check_on_args(WorkerOn{{}, c.cpus, c.memory});
    EXPECT_EQ(bool(checked), c.ok);
    // error() may be read only when the check failed, so the accepted rows stop here.
    if (!checked) {
      EXPECT_EQ(checked.error().code, 2);
    }
  }
  EXPECT_EQ(check_on_args(WorkerOn{{}, {}, "4x"}).error().message, "--memory 4x: expected a size such as 4g or 512m");
}

TEST(WorkerOnProjects, PathsAreNormalisedOrRefusedAsGiven) {
  // Outer spaces, outer slashes and the `.git` ending are dropped. The second and third inputs
  // both become "group/project", which is kept once, at its first place, so three inputs give two
  // projects.
  EXPECT_EQ(normalize_given_projects({" /group/sub/project.git/ ", "group/project/", "group/project.git"}).value(),
            (std::vector<std::string>{"group/sub/project", "group/project"}));
  // One has no group, one has a space inside, one is empty. The message repeats the text as it was
  // given.
  for (const std::string bad : {"project", "group/my project", ""}) {
    SCOPED_TRACE(bad);
    auto refused = normalize_given_projects({bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 2);
    EXPECT_EQ(refused.error().message, bad + ": expected a GitLab project, group/path");
  }
}

TEST(WorkerOnConfig, LabLinesAreRewrittenOncePerAnchor) {
  // The input has Windows line ends and two runner sections, the first with an old tls-ca-file
  // line and the second with none, so replacing and adding are both covered.
  const std::string config =
      "concurrent = 1\r\n[[runners]]\r\n  tls-ca-file = \"/old\"\r\n  [runners.docker]\r\n[[runners]]\r\n";
  const std::string line = "  tls-ca-file = \"/ca\"";
  const std::string once = rewrite_config_lines(config, "tls-ca-file", "[[runners]]", line);
  // The old line is gone, the new one stands directly under each of the two anchors, and the
  // carriage returns are dropped. The indented [runners.docker] line is not taken for the anchor.
  EXPECT_EQ(once, "concurrent = 1\n[[runners]]\n" + line + "\n  [runners.docker]\n[[runners]]\n" + line + "\n");
  // Running it on its own result gives the same text: the lines written before are removed and put
  // back in the same places. This is what lets every `on` rewrite the configuration without making
  // it grow.
  EXPECT_EQ(rewrite_config_lines(once, "tls-ca-file", "[[runners]]", line), once);
  // The two rewrites never touch each other's lines.
  const std::string hosts = rewrite_config_lines(once, "extra_hosts", "[runners.docker]", "    extra_hosts = []");
  EXPECT_EQ(rewrite_config_lines(hosts, "tls-ca-file", "[[runners]]", line), hosts);
  // The port and the path are cut off and the scheme may be absent. A bracketed IPv6 address keeps
  // its brackets, and the colons inside them are not taken for the start of a port.
  EXPECT_EQ(host_of_url("https://gitlab.lab.test:8443/x"), "gitlab.lab.test");
  EXPECT_EQ(host_of_url("gitlab.lab.test/x"), "gitlab.lab.test");
  EXPECT_EQ(host_of_url("https://[fd00::5]:8443/x"), "[fd00::5]");
}

// A runner's path a unit cannot carry is refused before the portal is asked for a runner: a line
// break in it would add a setting to the unit, and a registered runner would have no unit.
TEST_F(WorkerOnTest, ARunnerPathTheUnitCannotCarryIsRefusedBeforeAnyRequest) {
  sign_in();
  // Counted after signing in, so the comparison below covers only what `on` itself sends.
  const auto asked = server_.requests().size();
  // No file is made at this path, and the error is still the unit's: the unit's text is checked
  // before the program is needed.
  env_.set("TAVREL_WORKER_RUNNER_BIN", (env_.home() / "own\nExecStartPre=/bin/sh -c id").string());
  auto refused = run({"worker", "on", "--project", "g/a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 2);
  EXPECT_NE(refused.error().message.find("tavrel-worker.service: a path of its command holds a line break"),
            std::string::npos)
      << refused.error().message;
  EXPECT_EQ(server_.requests().size(), asked);
  EXPECT_TRUE(runner_.calls().empty());
  EXPECT_FALSE(fs::exists(unit("tavrel-worker.service")));
}

// With a runner of the person's own there is no download, hence no download step that could create
// the folder; `on` must still create it, and the builds folder in it, for the owner only.
TEST_F(WorkerOnTest, ARunnerFromTheEnvironmentStillGetsAnOwnerOnlyFolder) {
  sign_in();
  server_.on("POST", "/api/workers/projects", Reply{200, R"({"runner_id":12,"token":")" + std::string(kToken) + R"("})"});
  server_.on("GET", "/api/workers", Reply{200, R"([{"runner_id":12,"projects":["g/a"]}])"});
  const fs::path own = env_.home() / "own-runner";
  std::ofstream(own) << kRunnerBytes;
  env_.set("TAVREL_WORKER_RUNNER_BIN", own.string());
  // This fake accepts `register` but adds no section to the configuration; `on` goes by the exit
  // status and succeeds.
  runner_.on_any(own.string(), FakeAnswer::ok());
  ASSERT_EQ(run({"worker", "on", "--project", "g/a"}, true), 0) << out_.text();
  EXPECT_TRUE(download_.requests().empty());
  EXPECT_EQ(mode_of(worker_dir()), fs::perms::owner_all);
  EXPECT_EQ(mode_of(worker_dir() / "builds"), fs::perms::owner_all);
}

TEST_F(WorkerOnTest, FirstInstallationThenASecondOnChangesNothing) {
  sign_in();
  // Counts the POSTs, so the first is answered as the creation of a runner, with id and token, and
  // a later one with an empty object. Adding a project to a runner that exists must therefore work
  // without either field in the answer.
  int created = 0;
  server_.on("POST", "/api/workers/projects", [&](const testing::RecordedRequest&) {
    return ++created == 1 ? Reply{200, R"({"runner_id":12,"token":")" + std::string(kToken) + R"("})"} : Reply{200, "{}"};
  });
  server_.on("GET", "/api/workers", Reply{200, R"([{"runner_id":12,"projects":["g/a","g/b"]}])"});
  register_appends_sections();

  // `g/b.git` shows that names are normalised before they reach the portal, and `--cpus 3` has to
  // arrive in the registration. Memory is left out to see its default.
  ASSERT_EQ(run({"worker", "on", "--project", "g/a", "--project", "g/b.git", "--cpus", "3"}, true), 0);
  EXPECT_EQ(result(), json::parse(R"({"installed":true,"projects":["g/a","g/b"],"runner_id":12,"service":"tavrel-worker.service"})"));

  // The runner, placed whole and owner-only; the records.
  EXPECT_EQ(file_text(runner_program()), kRunnerBytes);
  EXPECT_EQ(mode_of(runner_program()), fs::perms::owner_all);
  EXPECT_EQ(mode_of(worker_dir()), fs::perms::owner_all);
  EXPECT_FALSE(fs::exists(worker_dir() / ".gitlab-runner.new"));
  // The exact text matters: the record of a registration under way has been replaced by the plain
  // one, with no project left in it.
  EXPECT_EQ(file_text(worker_state_path(env_.config_dir())), R"({"runner_id":12})");
  for (const fs::path& secret : {runner_config(), unit("tavrel-worker.service"), unit("tavrel-worker-guard.service"),
                                 worker_state_path(env_.config_dir())}) {
    // Read and write for the owner and nothing for others: the configuration holds the token after
    // registering.
    EXPECT_EQ(mode_of(secret), fs::perms::owner_read | fs::perms::owner_write) << secret;
  }

  // The portal: the runner created for the first project, the second enabled on it.
  std::vector<std::string> bodies;
  // The portal also receives GET requests, so only the POST bodies are kept, in the order sent.
  for (const auto& request : server_.requests()) {
    if (request.method == "POST") bodies.push_back(request.body);
  }
  // An assertion rather than an expectation, because both bodies are indexed next.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(json::parse(bodies[0]).at("project"), "g/a");
  // Without a runner_id the portal is asked for a new runner; the second body carries 12, the id
  // from the first answer.
  EXPECT_FALSE(json::parse(bodies[0]).contains("runner_id"));
  json second = json::parse(bodies[1]);
  // The value of host is not fixed by the test, so only its type is checked. It is then removed
  // and the rest compared whole, which makes an unexpected extra key fail too.
  EXPECT_TRUE(second.at("host").is_string());
  second.erase("host");
  EXPECT_EQ(second, json::parse(R"({"os":"linux","project":"g/b","runner_id":12})"));

  // The registration: the token only in the environment, podman's socket, the lab's names.
  const auto registrations = runner_.calls_to(runner_program().string());
  ASSERT_EQ(registrations.size(), 1u);
  const FakeCall& reg = registrations[0];
  // Arguments of a process can be seen in the process list by other users, so the token may be in
  // none of them, not even as part of a longer one.
  for (const std::string& arg : reg.args) EXPECT_EQ(arg.find(kToken), std::string::npos) << arg;
  // gitlab-runner reads CI_SERVER_TOKEN as its token option. The whole list is compared, so
  // nothing else is added to the child's environment.
  EXPECT_EQ(reg.env_set, (std::vector<std::pair<std::string, std::string>>{{"CI_SERVER_TOKEN", std::string(kToken)}}));
  const std::vector<std::string> expected_args{
      "register", "--non-interactive", "--config", runner_config().string(), "--url", "https://gitlab.lab.test",
      "--executor", "docker", "--docker-image", "alpine:3", "--docker-privileged=false", "--docker-volumes", "/cache",
      "--docker-cpus", "3", "--docker-memory", "4g", "--request-concurrency", "1",
      "--docker-host", "unix:///run/user/4242/podman/podman.sock",
      "--docker-extra-hosts", "gitlab.lab.test:10.0.0.5", "--docker-extra-hosts", "registry.lab.test:10.0.0.6",
      "--docker-extra-hosts", "s3.lab.test:10.0.0.7"};
  EXPECT_EQ(reg.args, expected_args);
  // The portal's host is an address (127.0.0.1): nothing to resolve, nothing to warn about.
  EXPECT_EQ(out_.text().find("does not resolve here"), std::string::npos) << out_.text();

  // The configuration carries the lab's authority; the units are exact.
  const std::string config = file_text(runner_config());
  // The two general lines written before the registration come first, and the authority line
  // stands directly under the section header, ahead of the name the fake wrote. It can only get
  // there after `register` has added the section. The path it holds is not compared.
  EXPECT_TRUE(config.starts_with("concurrent = 1\ncheck_interval = 0\n[[runners]]\n  tls-ca-file = \"")) << config;
  // This holds the text of the guard's unit. The program path in its ExecStart is not compared, so
  // the start and the end are checked on their own.
  const std::string exe = file_text(unit("tavrel-worker-guard.service"));
  // The paths are in double quotes, so systemd keeps a home folder with a space in it as one
  // argument.
  EXPECT_EQ(file_text(unit("tavrel-worker.service")),
            "[Unit]\nDescription=Tavrel CI worker (gitlab-runner)\nAfter=network-online.target\n\n[Service]\n"
            "ExecStart=\"" + runner_program().string() + "\" run --config \"" + runner_config().string() +
                "\" --working-directory \"" + (worker_dir() / "builds").string() +
                "\"\nRestart=always\nRestartSec=10\nNice=10\n\n[Install]\nWantedBy=default.target\n");
  EXPECT_TRUE(exe.starts_with("[Unit]\nDescription=Tavrel CI worker guard (pauses the runner on battery or a busy machine)\n"
                              "BindsTo=tavrel-worker.service\nAfter=tavrel-worker.service\n\n[Service]\nExecStart=\""));
  EXPECT_TRUE(exe.ends_with("\" worker guard\nRestart=always\nRestartSec=10\nNice=10\n\n[Install]\nWantedBy=default.target\n"));
  const auto starts = runner_.calls_to("fake-systemctl");
  // Only the last call is compared: one command enables and starts both units, once their files
  // are written.
  EXPECT_EQ(starts.back().args,
            (std::vector<std::string>{"--user", "enable", "--now", "tavrel-worker.service", "tavrel-worker-guard.service"}));

  // A second `on`: no download, no registration, the same files byte for byte.
  const std::string units_before = file_text(unit("tavrel-worker.service")) + exe;
  const auto downloads = download_.requests().size();
  // The machine is already registered, so the new `--cpus` cannot take effect through a
  // registration; the run succeeds and says so in its output.
  ASSERT_EQ(run({"worker", "on", "--project", "g/a", "--cpus", "2"}, true), 0);
  EXPECT_EQ(result()["installed"], false);
  EXPECT_EQ(download_.requests().size(), downloads);
  // Still the one call from the first run, so the runner program was not started again.
  EXPECT_EQ(runner_.calls_to(runner_program().string()).size(), 1u);
  EXPECT_EQ(file_text(unit("tavrel-worker.service")) + file_text(unit("tavrel-worker-guard.service")), units_before);
  EXPECT_NE(out_.text().find("--cpus and --memory only apply"), std::string::npos);
  // The lab's names are written under the docker section once, and stay as they are after.
  const std::string refreshed = file_text(runner_config());
  EXPECT_NE(refreshed.find("  [runners.docker]\n    extra_hosts = [\"gitlab.lab.test:10.0.0.5\", \"registry.lab.test:10.0.0.6\", "
                           "\"s3.lab.test:10.0.0.7\"]\n    image"),
            std::string::npos)
      << refreshed;
  // A third run over a file that already has the extra_hosts line must give the same bytes, so the
  // line is replaced and not added again.
  ASSERT_EQ(run({"worker", "on", "--project", "g/a"}, true), 0);
  EXPECT_EQ(file_text(runner_config()), refreshed);
  EXPECT_EQ(file_text(unit("tavrel-worker.service")) + file_text(unit("tavrel-worker-guard.service")), units_before);
}

// Without XDG_RUNTIME_DIR podman's socket is in the runtime folder of the user this program runs
// as; the lab names, from the person's environment, go into config.toml as TOML strings that no
// value can end.
TEST_F(WorkerOnTest, PodmanIsThisUsersAndEachLabNameStaysOneString) {
  sign_in();
  env_.unset("XDG_RUNTIME_DIR");
  // The first value holds a quote, a bracket and real line breaks around something that looks like
  // a setting; the second ends in a backslash, which unescaped would take the closing quote with
  // it. The comma after `#` still separates the two entries.
  env_.set("TAVREL_WORKER_HOSTS", "gitlab.lab.test=10.0.0.5\"]\n    privileged = true\n#, registry.lab.test=10.0.0.6\\");
  server_.on("POST", "/api/workers/projects", Reply{200, R"({"runner_id":12,"token":")" + std::string(kToken) + R"("})"});
  server_.on("GET", "/api/workers", Reply{200, R"([{"runner_id":12,"projects":["g/a"]}])"});
  register_appends_sections();
  ASSERT_EQ(run({"worker", "on", "--project", "g/a"}, true), 0) << out_.text();
  const auto registrations = runner_.calls_to(runner_program().string());
  ASSERT_EQ(registrations.size(), 1u);
  const std::vector<std::string>& args = registrations[0].args;
  const auto host = std::find(args.begin(), args.end(), "--docker-host");
  // Asserted before the next element is read: at end() there would be nothing to dereference.
  ASSERT_NE(host, args.end());
  EXPECT_EQ(*(host + 1), "unix:///run/user/" + std::to_string(::getuid()) + "/podman/podman.sock");

  // The extra_hosts line is looked for after a second `on`, which refreshes the configuration of a
  // registered runner; the first one passes the names as arguments.
  ASSERT_EQ(run({"worker", "on", "--project", "g/a"}, true), 0) << out_.text();
  const std::string config = file_text(runner_config());
  // In the file the quote is written as \", each line break as the two characters \n, and the
  // backslash doubled, so both entries stay inside their own strings on one line.
  EXPECT_NE(config.find("  [runners.docker]\n    extra_hosts = [\"gitlab.lab.test:10.0.0.5\\\"]\\n    privileged = "
                        "true\\n#\", \"registry.lab.test:10.0.0.6\\\\\"]\n    image"),
            std::string::npos)
      << config;
  // With a real line break in front, the same words would be a setting of the docker section.
  EXPECT_EQ(config.find("\n    privileged = true"), std::string::npos) << config;
}

TEST_F(WorkerOnTest, AWrongDigestOrNoDownloadPlacesNothing) {
  sign_in();
  // Replaces the fixture's reply for the same path, so the download succeeds but its digest
  // differs.
  download_.on("GET", "/v18.6.0/binaries/gitlab-runner-linux-amd64", Reply{200, "tampered", "application/octet-stream"});
  auto wrong = run({"worker", "on", "--project", "g/a"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, 1);
  EXPECT_EQ(wrong.error().message, "sha256 of gitlab-runner 18.6.0 is " + sha256_hex("tampered") + ", expected " +
                                       sha256_hex(kRunnerBytes) + ": nothing installed");
  // Neither the folder nor a portal request exists, so the digest is checked before either. A
  // failure here leaves no runner to take back.
  EXPECT_FALSE(fs::exists(worker_dir()));
  EXPECT_TRUE(server_.requests().empty());

  // A port just found free has no listener, so the connection fails, which has its own exit code,
  // 7, apart from the 1 of a wrong digest.
  env_.set("TAVREL_WORKER_DOWNLOAD_BASE", "http://127.0.0.1:" + std::to_string(testing::free_tcp_port()));
  auto unreachable = run({"worker", "on", "--project", "g/a"});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().code, 7);
  EXPECT_FALSE(fs::exists(worker_dir()));
}

TEST_F(WorkerOnTest, ARefusedRegistrationMasksTheTokenAndUndoesItsPart) {
  sign_in();
  server_.on("POST", "/api/workers/projects", Reply{200, R"({"runner_id":12,"token":")" + std::string(kToken) + R"("})"});
  server_.on("DELETE", "/api/workers/projects", Reply{200, R"({"deleted":true,"projects":[]})"});
  // The error output has two lines. The message below keeps only the last one, with the token
  // replaced by `<token>`.
  runner_.on_any(runner_program().string(),
                 FakeAnswer::exit(1, "", "checking\ntoken " + std::string(kToken) + " is not valid\n"));
  auto refused = run({"worker", "on", "--project", "g/a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 1);
  EXPECT_EQ(refused.error().message, "gitlab-runner register failed: token <token> is not valid");
  EXPECT_FALSE(fs::exists(runner_config()));
  EXPECT_FALSE(fs::exists(worker_state_path(env_.config_dir())));
  // The undo is the last request. It names the project and the runner in the query, with the slash
  // of `g/a` written as %2F.
  EXPECT_EQ(server_.requests().back().target, "/api/workers/projects?project=g%2Fa&runner_id=12");

  // The portal's answer without a token disables the project again.
  server_.on("POST", "/api/workers/projects", Reply{200, R"({"runner_id":12,"token":""})"});
  // The answer did carry runner_id 12, so there is a runner to give back even though no
  // registration could start.
  EXPECT_EQ(run({"worker", "on", "--project", "g/a"}).error().message, "the portal sent no runner token");
  EXPECT_EQ(server_.requests().back().method, "DELETE");
  EXPECT_FALSE(fs::exists(worker_state_path(env_.config_dir())));

  // An undo the portal refuses keeps the registering record (and says so); `worker off` then
  // takes the runner back.
  server_.on("POST", "/api/workers/projects", Reply{200, R"({"runner_id":12,"token":")" + std::string(kToken) + R"("})"});
  server_.on("DELETE", "/api/workers/projects", Reply{503, R"({"error":"portal busy"})"});
  auto kept = run({"worker", "on", "--project", "g/a"});
  ASSERT_FALSE(kept);
  // The person still gets the reason the registration failed; the undo that failed as well is
  // reported on the error output and does not replace it.
  EXPECT_EQ(kept.error().message, "gitlab-runner register failed: token <token> is not valid");
  EXPECT_NE(err_.text().find("runner 12 is still lent for g/a: portal busy; `tavrel worker off` takes it back"),
            std::string::npos)
      << err_.text();
  // The kept record has both the runner's id and the project, which are what the DELETE needs
  // later.
  EXPECT_EQ(file_text(worker_state_path(env_.config_dir())), serialize_registering_state(12, "g/a"));
  EXPECT_FALSE(fs::exists(runner_config()));
  // A record of an unfinished registration does not count as a lent runner, so there is nothing to
  // pause.
  EXPECT_EQ(run({"worker", "pause"}).error().code, 12);
  server_.on("DELETE", "/api/workers/projects", Reply{200, R"({"deleted":true,"projects":[]})"});
  // The runner program is still set to exit with 1 here, and `off` succeeds all the same: it works
  // from the record, as the configuration is already gone.
  ASSERT_EQ(run({"worker", "off"}, true), 0);
  EXPECT_EQ(result(), json::parse(R"({"deleted":true,"projects":[],"runner_id":12})"));
  EXPECT_EQ(server_.requests().back().target, "/api/workers/projects?project=g%2Fa&runner_id=12");
  EXPECT_FALSE(fs::exists(worker_state_path(env_.config_dir())));
}

// A registering record left by a `worker on` that was killed: status shows it, and the next `on`
// takes that runner back before it registers a new one.
TEST_F(WorkerOnTest, ARegistrationThatDidNotFinishIsUndoneBeforeTheNext) {
  sign_in();
  // An ofstream creates no folders and fails silently without one, so the folder comes first.
  fs::create_directories(runner_config().parent_path());
  std::ofstream(worker_state_path(env_.config_dir())) << serialize_registering_state(77, "g/old");
  // The killed run's configuration holds the old runner's section. If the next `on` kept the file,
  // `register` would append a second section beside the old token.
  std::ofstream(runner_config()) << "concurrent = 1\n[[runners]]\n  token = \"glrt-old-token\"\n";
  server_.on("GET", "/api/workers", Reply{200, R"([{"runner_id":77,"projects":["g/old"],"status":"online"}])"});
  ASSERT_EQ(run({"worker", "status"}), 0);
  EXPECT_NE(out_.text().find("this machine: not lent; runner 77 for g/old did not finish registering: tavrel worker off\n"),
            std::string::npos)
      << out_.text();
  ASSERT_EQ(run({"worker", "status"}, true), 0);
  EXPECT_EQ(result()["local"]["registering"], json::parse(R"({"project":"g/old","runner_id":77})"));
  // On a json that is not const, operator[] gives null for an absent key, so this holds whether
  // runner_id is null or left out.
  EXPECT_EQ(result()["local"]["runner_id"], nullptr);

  server_.on("DELETE", "/api/workers/projects", Reply{200, R"({"deleted":true,"projects":[]})"});
  server_.on("POST", "/api/workers/projects", Reply{200, R"({"runner_id":12,"token":")" + std::string(kToken) + R"("})"});
  server_.on("GET", "/api/workers", Reply{200, R"([{"runner_id":12,"projects":["g/a"]}])"});
  register_appends_sections();
  ASSERT_EQ(run({"worker", "on", "--project", "g/a"}, true), 0) << out_.text();
  std::vector<std::string> sent;
  for (const auto& request : server_.requests())
    if (request.method != "GET") sent.push_back(request.method + " " + request.target);
  // The order is the point: runner 77 is taken back with the project from the old record before
  // the POST asks for a new runner.
  EXPECT_EQ(sent, (std::vector<std::string>{"DELETE /api/workers/projects?project=g%2Fold&runner_id=77",
                                            "POST /api/workers/projects"}));
  EXPECT_EQ(file_text(worker_state_path(env_.config_dir())), R"({"runner_id":12})");
  EXPECT_EQ(file_text(runner_config()).find("glrt-old-token"), std::string::npos);
}

// A `worker off` begun while `worker on` registers (the desktop's beside a terminal's) is refused
// before it asks the portal for anything: it took the registering record for one a killed run
// left, took the runner back, and the `on` then recorded a runner the portal no longer lends.
TEST_F(WorkerOnTest, AnOffWhileOnRegistersIsRefusedAndTheRunnerStaysLent) {
  sign_in();
  server_.on("POST", "/api/workers/projects", Reply{200, R"({"runner_id":12,"token":")" + std::string(kToken) + R"("})"});
  server_.on("DELETE", "/api/workers/projects", Reply{200, R"({"deleted":true,"projects":[]})"});
  server_.on("GET", "/api/workers", Reply{200, R"([{"runner_id":12,"projects":["g/a"]}])"});
  // Filled from inside the fake registration. It stays empty if `register` was never called, which
  // is why has_value() is asserted before the outcome is read.
  std::optional<Outcome> off;
  runner_.on_respond(
      runner_program().string(), [](const FakeCall& call) { return call.args.at(0) == "register"; },
      [this, &off](const FakeCall&) {
        // Runs while the outer `on` waits for its child, so the machine is taken at this moment.
        // Both commands are in one process here, so the guard between them must also refuse a
        // second holder from the same process.
        off = run({"worker", "off"});
        std::ofstream(runner_config(), std::ios::app) << "[[runners]]\n  token = \"" << kToken << "\"\n";
        return FakeAnswer::ok();
      });
  ASSERT_EQ(run({"worker", "on", "--project", "g/a"}, true), 0) << out_.text();
  ASSERT_TRUE(off.has_value());
  ASSERT_FALSE(*off);
  EXPECT_EQ(off->error().code, exit_code::kRefused);
  EXPECT_EQ(off->error().message, "another `tavrel worker on` or `off` is at work on this machine");
  EXPECT_EQ(off->error().next, "tavrel worker status");
  // The fake would have answered a DELETE with success, so its absence shows that `off` stopped
  // before asking.
  for (const auto& request : server_.requests()) EXPECT_NE(request.method, "DELETE") << request.target;
  EXPECT_EQ(file_text(worker_state_path(env_.config_dir())), R"({"runner_id":12})");
  EXPECT_NE(file_text(runner_config()).find(kToken), std::string::npos);

  // Once the `on` is done, `off` takes the runner back.
  runner_.on_any(runner_program().string(), FakeAnswer::ok());
  runner_.on_any("podman", FakeAnswer::ok());
  ASSERT_EQ(run({"worker", "off"}, true), 0) << out_.text();
  EXPECT_FALSE(fs::exists(worker_state_path(env_.config_dir())));
}

// The runner sends its token to GitLab itself: to the address it registers with, and later (its
// service, its unregistration) to the one its configuration keeps. One the secrets rule refuses
// (in clear off this computer; 127.0.0.2 stands for one) gets no token, and the portal is asked
// for nothing.
TEST_F(WorkerOnTest, AGitLabAddressTheSecretsRuleRefusesGetsNoRunnerToken) {
  sign_in();
  server_.on("POST", "/api/workers/projects", Reply{200, R"({"runner_id":12,"token":")" + std::string(kToken) + R"("})"});
  runner_.on_any(runner_program().string(), FakeAnswer::ok());
  env_.set("TAVREL_GITLAB_URL", "http://127.0.0.2:9");
  auto refused = run({"worker", "on", "--project", "g/a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, exit_code::kRefused);
  EXPECT_TRUE(refused.error().message.starts_with("the runner would send its token to GitLab at http://127.0.0.2:9 is not"))
      << refused.error().message;

  // A registration kept from before, whose configuration names such an address.
  env_.unset("TAVREL_GITLAB_URL");
  fs::create_directories(runner_config().parent_path());
  std::ofstream(runner_config()) << "concurrent = 1\n[[runners]]\n  url = \"http://127.0.0.2:9\"\n  token = \"" << kToken
                                 << "\"\n";
  // With a finished record for runner 12, `on` takes the way of a machine already registered, and
  // the address checked is the one in config.toml, not the one from the environment.
  ASSERT_TRUE(write_state_file(worker_state_path(env_.config_dir()), serialize_worker_state(12)));
  refused = run({"worker", "on", "--project", "g/a"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, exit_code::kRefused);
  EXPECT_EQ(refused.error().message,
            runner_config().string() + " sends the runner's token to http://127.0.0.2:9 is not an https:// address: the token "
            "is only sent over TLS (or in clear to 127.0.0.1 or [::1])");

  // Covers both refusals at once: no runner was asked for, no runner program started and no
  // service touched.
  for (const auto& request : server_.requests()) EXPECT_NE(request.method, "POST") << request.target;
  EXPECT_TRUE(runner_.calls_to(runner_program().string()).empty());
  EXPECT_TRUE(runner_.calls_to("fake-systemctl").empty());
}

// The runner made for the first project is said by its id: any other answer makes no runner, the
// portal's error object included, and nothing is recorded.
TEST_F(WorkerOnTest, AnAnswerWithoutARunnerIdMakesNoRunner) {
  sign_in();
  // Registering would succeed, so a failure below can come only from the portal's answer.
  runner_.on_any(runner_program().string(), FakeAnswer::ok());
  // The id must be a whole number that is not negative, inside an object: null and an array are no
  // objects, and "12" as text and 1.5 are refused like a missing id.
  for (const std::string body : {"null", "[]", "{}", R"({"token":"t"})", R"({"runner_id":-1,"token":"t"})",
                                 R"({"runner_id":"12","token":"t"})", R"({"runner_id":1.5,"token":"t"})",
                                 R"({"error":"no runners left"})"}) {
    SCOPED_TRACE(body);
    // Each body comes with status 200, the error object too, so the status alone cannot tell that
    // no runner was made.
    server_.on("POST", "/api/workers/projects", Reply{200, body});
    const auto outcome = run({"worker", "on", "--project", "g/a"});
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 1);
    EXPECT_EQ(outcome.error().message, "the portal's answer has no runner_id: is the CLI older than the portal?");
    EXPECT_EQ(outcome.error().next, "tavrel update");
    EXPECT_FALSE(fs::exists(worker_state_path(env_.config_dir())));
  }
}

}  // namespace
}  // namespace tavrel
