// `target` and `topology` as whole processes in a checkout of the lab repository: found from a
// subfolder, refused outside one through the common failure handling, and the exports of
// `target env` evaluated by a real POSIX shell.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::testing {
namespace {

using nlohmann::json;

// The raw string passes the backslashes through to YAML, whose double quotes decode them: "a'b\"c"
// becomes a'b"c and "one\ntwo" holds a real newline. Under `tf_vars` each value breaks a different
// kind of careless shell quoting, and the last key would run `touch y` if it were exported as it
// stands.
constexpr std::string_view kTarget = R"(description: Lab A
host: {inventory: inventory.ini, pool_size: 200GiB, ram_margin_gib: 4}
network: {cidr: 10.80.0.0/24, mtu: 1450}
domain: lab.example.org
gitlab: {url: "https://git.example.org", project: infra/lab, project_id: 42}
site_sql: {address: "sql01:1433", username: sa}
backup: {repository: /srv/restic}
lab: {vm_memory: 16GiB}
site: {cpu: 4, memory_gib: 8, disk: 120GiB}
storage: {min_free_mib: 1024}
product_name: "It's lab"
tf_vars:
  quote: "a'b\"c"
  spaces: "two  words"
  newline: "one\ntwo"
  dollar: "$HOME `id`"
  tilde: "~/x"
  letters: "Grüße"
  empty: ""
  "x;touch y": evil
)";

// Every run starts two folders below the root of a made-up repository, so a command works only if
// it finds the root from there.
class LabRepoE2eTest : public ::testing::Test {
 protected:
  LabRepoE2eTest() {
    repo_.write("inventory.ini", "[hosts]\n");
    repo_.write("targets/lab-a.yaml", kTarget);
    // B subscribes to p, which A publishes, so A has to come before B in the waves. Their hosts,
    // HA and HB, differ from the machine names to show which of the two is printed.
    repo_.write("lab/topology/sites.yaml",
                "publications: {p: {publisher: A, type: merge}}\ndatabases: {}\nroles: {r: {}}\n"
                "sites: {s: {name: S}}\nmachines:\n  A: {site: s, role: r, lab: {host: HA, ip: 10.0.0.1}}\n"
                "  B: {site: s, role: r, extra: {subscribes: [p]}, lab: {host: HB, ip: 10.0.0.2}}\n");
    repo_.mkdir("sub/deeper");
    // HOME lies inside the temporary folder, so the active target a test stores never touches the
    // real user's state.
    env_.set("HOME", repo_.file("home").string()).set("PATH", "/usr/bin:/bin").set("TAVREL_NO_ERROR_REPORTS", "1");
    env_.cwd(repo_.file("sub/deeper"));
  }

  // Declared before `env_`, which is built from it.
  TempDir repo_;
  EnvBuilder env_{repo_};
};

TEST_F(LabRepoE2eTest, OutsideTheRepositoryTheCommonHandlingAnswers) {
  TempDir outside;
  env_.cwd(outside.path());
  // `target` is run bare while `topology` gets a subcommand; both must fail the same way.
  for (std::string word : {"target", "topology"}) {
    SCOPED_TRACE(word);
    std::vector<std::string> args{word};
    if (word == "topology") args.push_back("machines");
    auto human = run_tavrel(args, env_.build());
    EXPECT_EQ(human.exit_code, 2);
    EXPECT_NE(human.err.find("error: no "), std::string::npos) << human.err;
    EXPECT_NE(human.err.find("next: run it in the Tavrel repository\n"), std::string::npos) << human.err;
    EXPECT_NE(human.err.find("request id: "), std::string::npos);
    args.push_back("--json");
    auto record = run_tavrel(args, env_.build());
    EXPECT_EQ(record.exit_code, 2);
    // Stops here on a wrong count, since the next check indexes the first record.
    ASSERT_EQ(record.json_lines().size(), 1u) << record.out;
    EXPECT_EQ(record.json_lines()[0]["next"], "run it in the Tavrel repository");
  }
}

TEST_F(LabRepoE2eTest, UseThenEnvRoundTripsThroughTheShell) {
  auto used = run_tavrel({"target", "use", "lab-a"}, env_.build());
  ASSERT_EQ(used.exit_code, 0) << used.err;
  // The active target is kept under HOME and not in the repository, as a bare name and a newline.
  EXPECT_EQ(repo_.read("home/.local/state/tavrel/target"), "lab-a\n");
  // Asked for as B, A but answered A first: the order comes from the topology, not from the
  // arguments.
  auto waves = run_tavrel({"topology", "waves", "B", "A"}, env_.build());
  EXPECT_EQ(waves.out, "[[HA], [HB]]\n");

  TempDir work;
  env_.cwd(repo_.file("sub"));
  // "sh" fills $0, so $1 is the program, $2 the work folder and $3 the repository subfolder. The
  // inner `cd` happens in a command substitution and leaves the outer shell in the work folder,
  // where a stray `touch y` would show.
  const std::string script = "cd \"$2\" && eval \"$(cd \"$3\" && \"$1\" target env)\"; printenv";
  auto shell = ProgramDriver(require_program("dash"))
                   .run({"-c", script, "sh", tavrel_program().string(), work.path().string(), repo_.file("sub").string()},
                        env_.build());
  ASSERT_EQ(shell.exit_code, 0) << shell.err;
  // A key that can't be a variable name is reported on stderr and skipped; the other exports still
  // go through.
  EXPECT_NE(shell.err.find("tf_vars.x;touch y is not a shell variable name; not exported"), std::string::npos)
      << shell.err;
  EXPECT_FALSE(work.exists("y"));
  // The added newline lets the first variable match too. Each search is for "\n" + line + "\n", so
  // `TF_VAR_empty=` matches only if nothing follows the equals sign.
  const std::string printed = "\n" + shell.out;
  for (std::string line : {"TAVREL_TARGET=lab-a", "TF_VAR_product_name=It's lab", "TF_VAR_quote=a'b\"c",
                           "TF_VAR_spaces=two  words", "TF_VAR_newline=one\ntwo", "TF_VAR_dollar=$HOME `id`",
                           "TF_VAR_tilde=~/x", "TF_VAR_letters=Grüße", "TF_VAR_empty=",
                           "TF_VAR_machine={\"cpu\":4,\"memory_gib\":8,\"disk\":\"120GiB\"}"}) {
    EXPECT_NE(printed.find("\n" + line + "\n"), std::string::npos) << line << "\n" << shell.out;
  }
}

// A run that reads the active target while another makes a target active finds one of the two
// names, never an empty file that reads as no active target at all.
TEST_F(LabRepoE2eTest, ReadersBesideUseFindATarget) {
  // Both targets have the same content, so reading `domain` succeeds whichever is active.
  repo_.write("targets/lab-b.yaml", kTarget);
  // A target must be active before the first read, or that read would fail without any race.
  ASSERT_EQ(run_tavrel({"target", "use", "lab-a"}, env_.build()).exit_code, 0);
  // Forty rounds of two switches. The marker file is made only after the last round; a failed
  // switch exits 1 without it.
  const std::string flips = "i=0; while [ $i -lt 40 ]; do \"$1\" target use lab-b && \"$1\" target use lab-a || exit 1; "
                            "i=$((i+1)); done >/dev/null; : >\"$2\"";
  BackgroundProgram writer(require_program("dash"),
                           {"-c", flips, "sh", tavrel_program().string(), repo_.file("flipped").string()}, env_.build());
  int reads = 0;
  int missed = 0;
  std::string last_error;
  // The cap of 400 reads ends the loop when the writer fails and never makes the marker.
  while (!repo_.exists("flipped") && reads < 400) {
    auto read = run_tavrel({"target", "get", "domain"}, env_.build());
    ++reads;
    if (read.exit_code != 0) {
      ++missed;
      last_error = read.err;
    }
  }
  EXPECT_EQ(missed, 0) << "of " << reads << " reads; the last: " << last_error;
  // `wait` gives a raw wait status, so a writer killed by a signal fails the first macro and one
  // that exits 1 fails the second.
  const int status = writer.wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tavrel::testing
