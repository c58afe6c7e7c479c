/*
 * Drives the target code through its public functions and through the command itself, with both
 * file system and HOME inside temporary directories. The first tests feed small YAML texts to the
 * value functions and compare exact strings, so wording and order of messages count as behaviour.
 * The fixture tests write target files, run one command line at a time and then read exit code,
 * output, error text and the state file. State carries over between those calls: a selection made
 * by one run or a variable set in the environment builder is seen by the next. The last tests hand
 * results to a real dash and a real openssl, to check that exported text and certificate checks
 * hold outside the program.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/target/target.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::target {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A parse error is recorded as a test failure with its message, and a null value is returned so
// that the calling test can go on.
Value yaml(std::string_view text) {
  auto v = records::parse_yaml_strict(text, records::YamlScalars::kCoreSchema, records::YamlTags::kKeep,
                                      records::YamlMode::kLenient);
  EXPECT_TRUE(v) << v.error().message;
  return v ? *v : Value();
}

// Holds the required keys with values that pass the readiness rules, given an inventory.ini in the
// repository root. Each top-level section takes exactly one line; the readiness test depends on
// that when it swaps a section by erasing its line.
constexpr std::string_view kReady = R"(description: Lab A
host: {inventory: inventory.ini, pool_size: 200GiB, ram_margin_gib: 4}
network: {cidr: 10.80.0.0/24, mtu: 1450}
domain: lab.example.org
gitlab: {url: "https://git.example.org:8443", project: infra/lab, project_id: 42}
site_sql: {address: "sql01:1433", username: sa}
backup: {repository: ~/restic/lab-a}
lab: {vm_memory: 16GiB}
site: {cpu: 4, memory_gib: 8, disk: 120GiB}
storage: {min_free_mib: 1024}
)";

TEST(TargetValues, RenderingAndShellQuoting) {
  struct Case {
    std::string yaml, rendered;
  };
  // The numbers sit on both sides of the limits for positional notation: 0.0001 has exponent -4
  // and stays positional while 1.5e-5 does not, and 1234567890123456.0 has exponent 15 while 1e16
  // goes to the exponent form. In the mapping, the key 1 is a number and is therefore rendered
  // without quotes.
  const Case cases[] = {
      {"'a\\b'", "'a\\\\b'"},
      {"\"line1\\nline2\"", "'line1\\nline2'"},
      {"-7", "-7"},
      {"0.5", "0.5"},
      {"1.0", "1.0"},
      {"1e20", "1e20"},
      {"1.5e-5", "1.5e-5"},
      {"1e16", "1e16"},
      {"0.0001", "0.0001"},
      {"1234567890123456.0", "1234567890123456.0"},
      {".nan", ".nan"},
      {"-.inf", "-.inf"},
      {"~", "None"},
      {"!t x", "'x'"},
      {"{cpu: 4, disk: 120GiB, tags: [a, \"b'c\"], spare: null, ok: true, 1: x}",
       "{'cpu': 4, 'disk': '120GiB', 'tags': ['a', 'b\\'c'], 'spare': None, 'ok': True, 1: 'x'}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    EXPECT_EQ(render_value(yaml(c.yaml)), c.rendered);
  }
  // A bare string is returned as it is, but a tagged one is no string to value_text, so it goes
  // through the renderer and comes back in quotes.
  EXPECT_EQ(value_text(yaml("platform")), "platform");
  EXPECT_EQ(value_text(yaml("!t platform")), "'platform'");

  struct Quote {
    std::string text, quoted;
  };
  // The tilde has to be quoted or a shell would expand it, a non-ASCII letter is outside the set
  // of bare characters, and empty text needs '' to remain a word at all.
  const Quote quotes[] = {{"10.0.0.0/8", "10.0.0.0/8"}, {"KEY=value,x", "KEY=value,x"},
                          {"It's", "'It'\"'\"'s'"},     {"a b", "'a b'"},
                          {"~/x", "'~/x'"},             {"é", "'é'"},
                          {"", "''"}};
  for (const auto& q : quotes) EXPECT_EQ(quote_shell_word(q.text), q.quoted);

  const Value doc = yaml("network: {cidr: 10.0.0.0/8}\nlist: [{a: 1}]\n");
  EXPECT_EQ(lookup_dotted(doc, "network")->size(), 1u);
  // The path goes on below a string here and below a list in the next line; neither can be
  // entered, so both give null instead of an error.
  EXPECT_EQ(lookup_dotted(doc, "network.cidr.x"), nullptr);
  EXPECT_EQ(lookup_dotted(doc, "list.a"), nullptr);
  // Keys keep the order of the source, b before a, and the tag on the inner mapping is dropped.
  EXPECT_EQ(json_text_or_null(yaml("{b: [1, x], a: !t {c: 2}}")), R"({"b":[1,"x"],"a":{"c":2}})");
  // The key 1 is not a string, so the value has no JSON form and the text falls back to null.
  EXPECT_EQ(json_text_or_null(yaml("{1: x}")), "null");
}

TEST(TargetValues, NetworksAndDefaults) {
  for (std::string ok : {"0.0.0.0/0", "10.0.0.0/+8", "10.0.0.0/008", "192.168.5.0/24"}) {
    EXPECT_TRUE(parse_ipv4_network(ok)) << ok;
  }
  struct Case {
    std::string text, message;
  };
  const Case cases[] = {{"010.0.0.0/8", "010.0.0.0/8 is not a network"},
                        {"10.0.0.0/33", "10.0.0.0/33 is not a network"},
                        {"10.0.0.0/8/", "10.0.0.0/8/ is not a network"},
                        {"10.0.0.0", "10.0.0.0 is not a network"},
                        {"fd00::/8", "fd00::/8 is not an IPv4 network"},
                        {"10.80.0.1/24", "10.80.0.1/24 has host bits set"}};
  for (const auto& c : cases) EXPECT_EQ(parse_ipv4_network(c.text).error(), c.message);

  const Value filled = fill_network_defaults(yaml("network: {cidr: 192.168.5.0/24}\n"));
  EXPECT_EQ(render_value(filled), "{'network': {'cidr': '192.168.5.0/24', 'gw': '192.168.5.1'}, 'lab_ip': '192.168.5.12'}");
  // Values that are already there stay, even when they are not addresses.
  const Value kept = fill_network_defaults(yaml("network: {cidr: 192.168.5.0/24, gw: x}\nlab_ip: y\n"));
  EXPECT_EQ(render_value(kept), "{'network': {'cidr': '192.168.5.0/24', 'gw': 'x'}, 'lab_ip': 'y'}");
}

// Covers the two stages of validation: first the required keys that are missing or unfilled, then,
// once there are none of those, the format rules.
TEST(TargetValues, ReadinessProblemsInOrder) {
  testing::TempDir repo;
  repo.write("inventory.ini", "x");
  EXPECT_TRUE(validate_target(yaml(kReady), repo.path()).empty());

  const auto problems = validate_target(yaml(R"(description: TODO
host: {inventory: todo, pool_size: " Todo ", ram_margin_gib: ~}
network: {cidr: TODO, mtu: TODO}
domain: TODO
gitlab: {url: TODO, project: TODO, project_id: TODO}
site_sql: {address: TODO, username: TODO}
backup: {repository: TODO}
lab: {vm_memory: TODO}
site: {cpu: TODO, memory_gib: TODO, disk: TODO}
storage: {min_free_mib: TODO}
)"),
                                        repo.path());
  ASSERT_EQ(problems.size(), 18u);
  EXPECT_EQ(problems.front(), "description: still todo");
  // Index 3 is the fourth required key, which was given as null.
  EXPECT_EQ(problems[3], "host.ram_margin_gib: still todo");
  EXPECT_EQ(problems.back(), "storage.min_free_mib: still todo");
  EXPECT_EQ(validate_target(yaml("description: todo later\n"), repo.path()).front(), "host.inventory: missing");

  struct Case {
    std::string change, problem;
  };
  // Each change must yield its one problem and no other, so the replacement sections keep their
  // remaining keys valid.
  const Case cases[] = {
      {"role: Compute", "role: platform or compute"},
      {"network: {cidr: 10.81.0.0/24, mtu: 1450}",
       "network.cidr: only 10.80.0.0/24 on a platform host for now (the stacks write its addresses)"},
      {"tf_vars: {netbird_network_range: 10.0.0.0/8}", "tf_vars.netbird_network_range: overlaps network.cidr (10.80.0.0/24)"},
      {"tf_vars: {netbird_network_range: 100.64.0.0/10}",
       "tf_vars.netbird_network_range: a private IPv4 network (RFC 1918), not 100.64.0.0/10"},
      {"tf_vars: {netbird_network_range: fd00::/8}", "tf_vars.netbird_network_range: invalid network fd00::/8"},
      {"tf_vars: {netbird_network_range: 172.16.0.0/12, compute_networks: {c1: {cidr: 172.16.4.0/24}}}",
       "tf_vars.netbird_network_range: overlaps tf_vars.compute_networks.c1.cidr (172.16.4.0/24)"},
      {"network: {cidr: 10.80.0.0/24, mtu: 9001}", "network.mtu: an integer between 1280 and 9000"},
      {"network: {cidr: 10.80.0.0/24, mtu: 1500.0}", "network.mtu: an integer between 1280 and 9000"},
      {"storage: {min_free_mib: 0}", "storage.min_free_mib: a positive integer (MiB)"},
      {"gitlab: {url: \"https://Git.example.org\", project: p, project_id: 1}", "gitlab.url: https://<host> without a path"},
      {"gitlab: {url: \"https://git.example.org/\", project: p, project_id: 1}", "gitlab.url: https://<host> without a path"},
      {"gitlab: {url: \"https://git.example.org\", project: p, project_id: \"1\"}",
       "gitlab.project_id: the numeric project id (Terraform state API)"},
      {"host: {inventory: inventory.ini, pool_size: 8 GiB, ram_margin_gib: 4}", "host.pool_size: <n>GiB"},
      {"lab: {vm_memory: 1.5GiB}", "lab.vm_memory: <n>GiB"},
      {"site_sql: {address: \":1433\", username: sa}", "site_sql.address: <host>:<port>"},
      {"domain: lab.example.", "domain: a DNS domain"},
      {"host: {inventory: missing.ini, pool_size: 0GiB, ram_margin_gib: 4}", "host.inventory: missing.ini does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    // The changed section replaces its line of the ready file.
    std::string text(kReady);
    // The section name with its colon, for example "network:" from "network: {cidr: ...}". A
    // change whose section is not in the ready file, such as role or tf_vars, is simply appended.
    const std::string section = c.change.substr(0, c.change.find(':') + 1);
    // The newline in front ties the match to the start of a line, so "site:" cannot match inside
    // another line.
    const auto at = text.find("\n" + section);
    if (at != std::string::npos) {
      // The erased length takes in the line's own newline but leaves the one before it: with at 10
      // and the next newline at 30, the 20 characters 11 to 30 go.
      text.erase(at + 1, text.find('\n', at + 1) - at);
    } else if (text.starts_with(section)) {
      // The first line of the ready file has no newline before it, so the search above cannot find
      // it.
      text.erase(0, text.find('\n') + 1);
    }
    text += c.change + "\n";
    EXPECT_EQ(validate_target(yaml(text), repo.path()), std::vector<std::string>{c.problem});
  }
  EXPECT_TRUE(validate_target(yaml(std::string(kReady) + "role: compute\n"), repo.path()).empty());
  std::string host_bits(kReady);
  host_bits.replace(host_bits.find("10.80.0.0/24"), 12, "10.80.0.1/24");
  // The platform rule compares the text and the parser looks at the bits, so one wrong value
  // breaks both rules and is reported twice, in that order.
  EXPECT_EQ(validate_target(yaml(host_bits), repo.path()),
            (std::vector<std::string>{
                "network.cidr: only 10.80.0.0/24 on a platform host for now (the stacks write its addresses)",
                "network.cidr: 10.80.0.1/24 has host bits set"}));
}

// Gives every test a repository with a ready target lab-a, an unfilled target B and c.yml, whose
// extension keeps it out of the target lists the tests expect. The working directory lies two
// levels below the root, so each command has to find the targets directory by walking up.
class TargetCommandTest : public ::testing::Test {
 protected:
  TargetCommandTest() : runner_(Env({{"PATH", "/usr/bin:/bin"}}, "/")) {
    repo_.write("inventory.ini", "[hosts]\n");
    // The extra section holds a null, a boolean and a mixed list for the tests of get; validation
    // has no rule for it.
    repo_.write("targets/lab-a.yaml", std::string(kReady) + "extra: {none: ~, flag: true, items: [a, 1]}\n");
    repo_.write("targets/B.yaml", "description: TODO\n");
    repo_.write("targets/c.yml", "x: 1\n");
    repo_.mkdir("sub/deeper");
    // HOME points into the temporary repository, so the state file a command writes ends up there.
    env_.set("HOME", repo_.file("home").string()).set("PATH", "/usr/bin:/bin").cwd(repo_.file("sub/deeper"));
  }

  // Parses the arguments with a fresh grammar, runs the command and returns its exit code, leaving
  // the texts in out_ and err_ and the last failure in error_. The json_mode parameter is what
  // sets the output mode, so a JSON call passes both the --json flag and true.
  int run(std::vector<std::string> args, bool json_mode = false) {
    grammar::Command root("tavrel");
    root.with_arg(grammar::Arg::flag("json", "json", "JSON").with_global());
    grammar::Command target("target", "Read and select the local deployment target");
    add_target_grammar(target);
    root.with_subcommand(std::move(target));
    args.insert(args.begin(), "target");
    grammar::Parsed parsed;
    // Returns before the writers are cleared, so after a parse error they still hold the texts of
    // the call before.
    if (auto error = grammar::parse(root, args, parsed)) return 2;
    out_.clear();
    err_.clear();
    Output output(out_, err_, json_mode);
    // Built anew on each call, so that changes a test makes to env_ between two calls take effect.
    const Env env = env_.build();
    Services services{clock_, runner_override_ ? *runner_override_ : runner_, curl_client_factory()};
    RunContext ctx{output, env, env_.config_dir(), services};
    // A command can end in two ways, with an exit code of its own or with an error that carries
    // one; both become the return value, and only the second sets error_.
    auto outcome = run_target_command(*parsed.matches.subcommand(), ctx);
    if (!outcome) {
      error_ = outcome.error();
      return outcome.error().code;
    }
    return *outcome;
  }

  fs::path state() const { return repo_.file("home/.local/state/tavrel/target"); }

  // Declared ahead of env_, which is built from it; members are initialised in the order of
  // declaration.
  testing::TempDir repo_;
  testing::EnvBuilder env_{repo_};
  testing::FakeClock clock_;
  LocalRunner runner_;
  // Null means runner_ is used. Otherwise it points to a runner owned by the test, which must
  // outlive the calls to run.
  CommandRunner* runner_override_ = nullptr;
  StringWriter out_;
  StringWriter err_;
  CommandError error_;
};

TEST_F(TargetCommandTest, ShowGetUseAndCheckFromASubfolder) {
  EXPECT_EQ(run({"show"}), 1);
  EXPECT_EQ(err_.text(), "no active target: TAVREL_TARGET=<name> or `just infra target use <name>` (B, lab-a)\n");

  // Selecting a target validates it first, and a refusal must leave no state file behind.
  EXPECT_EQ(run({"use", "B"}), 1);
  EXPECT_TRUE(err_.text().starts_with("target B is not ready:\n  description: still todo\n  host.inventory: missing\n"));
  EXPECT_FALSE(fs::exists(state()));
  // Names with path parts, and the empty name, are answered like any other unknown name.
  for (std::string bad : {"../x", "a/b", ".", ""}) {
    EXPECT_EQ(run({"use", bad}), 1);
    EXPECT_EQ(err_.text(), "unknown target " + bad + ": B, lab-a\n");
  }

  // A plain write: a state file that is a link stays one, and the file it names holds the name.
  repo_.write("elsewhere", "keep\n");
  fs::create_directories(state().parent_path());
  fs::create_symlink(repo_.file("elsewhere"), state());
  ASSERT_EQ(run({"use", "lab-a"}), 0);
  EXPECT_EQ(out_.text(), "active target: lab-a\n");
  EXPECT_TRUE(fs::is_symlink(state()));
  EXPECT_EQ(repo_.read("home/.local/state/tavrel/target"), "lab-a\n");
  EXPECT_EQ(repo_.read("elsewhere"), "lab-a\n");
  // A refused selection leaves the previous one in place.
  EXPECT_EQ(run({"use", "B"}), 1);
  EXPECT_EQ(repo_.read("home/.local/state/tavrel/target"), "lab-a\n");

  // Without a verb the command must print exactly what show prints.
  ASSERT_EQ(run({}), 0);
  const std::string shown = out_.text();
  EXPECT_TRUE(shown.starts_with("lab-a (" + state().string() + "): Lab A\ndescription: Lab A\n")) << shown;
  ASSERT_EQ(run({"show"}), 0);
  EXPECT_EQ(out_.text(), shown);

  struct Get {
    std::string key, text;
    json value;
  };
  const Get gets[] = {{"network.gw", "10.80.0.1", "10.80.0.1"},
                      {"network.mtu", "1450", 1450},
                      {"extra.none", "None", nullptr},
                      {"extra.flag", "True", true},
                      {"extra.items", "['a', 1]", {"a", 1}},
                      {"site", "{'cpu': 4, 'memory_gib': 8, 'disk': '120GiB'}", {{"cpu", 4}, {"disk", "120GiB"}, {"memory_gib", 8}}}};
  for (const auto& g : gets) {
    SCOPED_TRACE(g.key);
    ASSERT_EQ(run({"get", g.key}), 0);
    EXPECT_EQ(out_.text(), g.text + "\n");
    ASSERT_EQ(run({"--json", "get", g.key}, true), 0);
    EXPECT_EQ(json::parse(out_.text())["data"], json({{"key", g.key}, {"target", "lab-a"}, {"value", g.value}}));
  }
  EXPECT_EQ(run({"get", "nope"}), 1);
  EXPECT_EQ(err_.text(), "lab-a: no nope\n");

  // Without a name, check takes the active target, here the one from the state file.
  ASSERT_EQ(run({"check"}), 0);
  EXPECT_EQ(out_.text(), "\u2714 target lab-a: Lab A\n");
  EXPECT_EQ(run({"check", "B"}), 1);
  EXPECT_EQ(out_.text(), "");
  // One line for each problem: the unfilled description and the 17 other required keys that B
  // lacks.
  EXPECT_EQ(std::count(err_.text().begin(), err_.text().end(), '\n'), 18);
  EXPECT_TRUE(err_.text().starts_with("\u2718 B: description: still todo\n\u2718 B: host.inventory: missing\n"));
  EXPECT_EQ(run({"--json", "check", "B"}, true), 1);
  const json record = json::parse(out_.text());
  EXPECT_EQ(record["data"]["target"], "B");
  EXPECT_EQ(record["data"]["problems"].size(), 18u);
  EXPECT_TRUE(record["error"].get<std::string>().starts_with("description: still todo; host.inventory: missing"));

  // The variable wins over the state file, which still names lab-a.
  env_.set("TAVREL_TARGET", "B");
  EXPECT_EQ(run({"env"}), 1);
  EXPECT_TRUE(err_.text().starts_with("target B is not ready (description: still todo; "));
  EXPECT_TRUE(err_.text().ends_with("): `just target check`\n"));

  env_.cwd(repo_.file("home"));
  repo_.mkdir("home");
  testing::TempDir outside;
  env_.cwd(outside.path());
  // The checks on message and next matter here, because run also returns 2 for arguments that do
  // not parse.
  EXPECT_EQ(run({"show"}), 2);
  EXPECT_EQ(error_.message, "no targets directory here or above " + outside.path().string());
  EXPECT_EQ(error_.next, "run it in the Tavrel repository");
}

TEST_F(TargetCommandTest, ATargetFileThatIsNotUtf8IsTheFilesFaultNotTheYamls) {
  // The byte e9 opens a three-byte sequence in UTF-8, and the newline after it cannot continue
  // that sequence.
  repo_.write("targets/bad.yaml", "description: caf\xe9\n");
  env_.set("TAVREL_TARGET", "bad");
  EXPECT_EQ(run({"show"}), 1);
  EXPECT_EQ(err_.text(), repo_.file("targets/bad.yaml").string() + ": stream did not contain valid UTF-8\n");
}

TEST_F(TargetCommandTest, AStateOrTargetFileThatIsNoRegularFileCannotBeRead) {
  // A device read as an empty file would give "no active target" or an empty target.
  fs::create_directories(state().parent_path());
  fs::create_symlink("/dev/null", repo_.file("targets/device.yaml"));
  struct Case {
    std::string name;  // TAVREL_TARGET, none for the state file
    fs::path file;
  };
  // The state file case has to come first: once TAVREL_TARGET is set it stays set for the rest of
  // the loop and decides the target.
  const Case cases[] = {{"", state()}, {"device", repo_.file("targets/device.yaml")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    // Removes the link itself and not the device. In the first round there is nothing to remove,
    // which is no error.
    fs::remove(state());
    if (c.name.empty()) fs::create_symlink("/dev/null", state());
    else env_.set("TAVREL_TARGET", c.name);
    EXPECT_EQ(run({"show"}), 1);
    EXPECT_EQ(err_.text(), c.file.string() + ": Invalid argument\n");
  }
}

// Checks the exports by evaluating them in dash and reading the variables back, so the quoting is
// judged by a shell and not by comparing text.
TEST_F(TargetCommandTest, EnvRoundTripsThroughARealShell) {
  const std::string sh = testing::require_program("dash").string();
  // Replaces the fixture's lab-a. The tf_vars hold quotes, blanks, a newline, expansions and a key
  // that is no variable name.
  repo_.write("targets/lab-a.yaml", std::string(kReady) + R"(product_name: "It's lab"
tf_vars:
  quote: "a'b\"c"
  spaces: "two  words"
  newline: "one\ntwo"
  dollar: "$HOME and `date`"
  tilde: "~/x"
  letters: "Grüße"
  empty: ""
  list: [1, 2]
  "x;touch y": evil
  domain: other.example.org
)");
  env_.set("TAVREL_TARGET", "lab-a");
  ASSERT_EQ(run({"env"}), 0);
  EXPECT_EQ(err_.text(), "warning: target lab-a: tf_vars.x;touch y is not a shell variable name; not exported\n");
  const std::string exports = out_.text();
  EXPECT_NE(exports.find("export TF_VAR_product_name='It'\"'\"'s lab'\n"), std::string::npos);

  struct Expected {
    std::string name, value;
  };
  // A few pairs show the rules: the tilde in the backup repository becomes the home directory
  // while the one in tf_vars stays literal, GITLAB_HOST keeps its port, lists and mappings arrive
  // as JSON, and TF_VAR_domain comes from tf_vars and not from the top-level domain.
  const Expected expected[] = {{"TAVREL_TARGET", "lab-a"},
                               {"TFSTATE_BASE", "https://git.example.org:8443/api/v4/projects/42/terraform/state"},
                               {"GITLAB_HOST", "git.example.org:8443"},
                               {"RESTIC_REPOSITORY", repo_.file("home").string() + "/restic/lab-a"},
                               {"HOST_INVENTORY", (repo_.path() / "inventory.ini").string()},
                               {"TF_VAR_machine", R"({"cpu":4,"memory_gib":8,"disk":"120GiB"})"},
                               {"TF_VAR_incus_remote", "local"},
                               {"TFSTATE_CREDS", "gitlab-state.json.age"},
                               {"TF_VAR_quote", "a'b\"c"},
                               {"TF_VAR_spaces", "two  words"},
                               {"TF_VAR_newline", "one\ntwo"},
                               {"TF_VAR_dollar", "$HOME and `date`"},
                               {"TF_VAR_tilde", "~/x"},
                               {"TF_VAR_letters", "Grüße"},
                               {"TF_VAR_empty", ""},
                               {"TF_VAR_list", "[1,2]"},
                               {"TF_VAR_domain", "other.example.org"}};
  std::string script = "cd \"$1\" && eval \"$2\"";
  // Each value ends in a NUL byte, since a value may itself contain a newline but never a NUL.
  for (const auto& e : expected) script += " && printf '%s\\0' \"$" + e.name + "\"";
  LocalRunner runner(Env({{"PATH", "/usr/bin:/bin"}}, "/"));
  testing::TempDir work;
  // The word sh fills $0, so the folder is $1 and the exports are $2; passed as arguments, they
  // need no further quoting in the script.
  auto result = runner.run_with_timeout(sh, {"-c", script, "sh", work.path().string(), exports},
                                        std::chrono::seconds(20));
  ASSERT_TRUE(result && result->success) << (result ? result->stderr_text : "not started");
  std::vector<std::string> values;
  // Cuts the output at each NUL. Two in a row yield an empty string, which is what TF_VAR_empty
  // needs to keep the later values in step.
  for (std::size_t start = 0, end; (end = result->stdout_text.find('\0', start)) != std::string::npos; start = end + 1) {
    values.push_back(result->stdout_text.substr(start, end - start));
  }
  ASSERT_EQ(values.size(), std::size(expected));
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], expected[i].value) << expected[i].name;
  // Had the key "x;touch y" reached the evaluated text, the shell would have created y in this
  // folder.
  EXPECT_FALSE(fs::exists(work.file("y")));
}

// Adds a folder for certificates beside the repository, so that the key files stay out of the
// targets.
class SetupJsonTest : public TargetCommandTest {
 protected:
  // Runs a shell line in the CA folder with the real openssl.
  std::string shell(const std::string& line) {
    // The folder goes in as $1, so its path needs no quoting inside the line.
    auto result = runner_.run_with_timeout(testing::require_program("dash").string(), {"-c", "cd \"$1\" && " + line, "sh", pki_.path().string()},
                                           std::chrono::seconds(60));
    EXPECT_TRUE(result && result->success) << line << ": " << (result ? result->stderr_text : "not started");
    return result ? result->stdout_text : "";
  }

  testing::TempDir pki_;
};

TEST_F(SetupJsonTest, PinsTheLabCaWithTheRealOpenssl) {
  testing::require_program("openssl");
  shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=lab-ca -days 2 "
        "-keyout ca.key -out ca.crt 2>/dev/null");
  // The leaf is signed by the CA but says CA:FALSE, so it is a valid certificate that must still
  // be refused.
  shell("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=leaf -keyout leaf.key "
        "-out leaf.csr 2>/dev/null && printf 'basicConstraints=CA:FALSE\\n' > ext && openssl x509 -req -in leaf.csr "
        "-CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out leaf.crt 2>/dev/null");
  // The damaged copy has a # at the start of its third line. That is no base64 character, so the
  // PEM frame stays whole while the content cannot be decoded.
  shell("cat ca.crt leaf.crt > chain.pem && sed '3s/./#/' ca.crt > damaged.pem");
  // With -r the digest comes first on the line, so its 64 hex characters can be cut off the front;
  // it is taken over the DER bytes and not over the PEM text.
  const std::string digest = shell("openssl x509 -in ca.crt -outform der | openssl dgst -sha256 -r");
  env_.set("TAVREL_TARGET", "lab-a");

  ASSERT_EQ(run({"setup-json", "--ca", pki_.file("ca.crt").string()}), 0);
  const std::string line = out_.text();
  const json setup = json::parse(line);
  EXPECT_EQ(setup["ca_sha256"], digest.substr(0, 64));
  EXPECT_EQ(setup["gitlab_host"], "git.example.org:8443");
  EXPECT_EQ(setup["lab_networks"], json({"10.80.0.0/24"}));
  EXPECT_EQ(setup["portal"].get<std::string>().substr(0, 8), "https://");
  // The same input must give the same bytes again.
  ASSERT_EQ(run({"setup-json", "--ca", pki_.file("ca.crt").string()}), 0);
  EXPECT_EQ(out_.text(), line);

  struct Case {
    std::string file, message;
  };
  const std::string dir = pki_.path().string();
  // Messages are compared by their beginning, because the one for the damaged file goes on with a
  // reason after the colon. A directory is reported as not found.
  const Case cases[] = {
      {dir + "/leaf.crt", "setup-json: " + dir + "/leaf.crt is not a CA certificate (basicConstraints CA:TRUE)"},
      {dir + "/chain.pem", "setup-json: " + dir + "/chain.pem must hold exactly one PEM certificate"},
      {dir + "/damaged.pem", "setup-json: " + dir + "/damaged.pem is not a valid certificate: "},
      {dir, "setup-json: CA file " + dir + " not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(run({"setup-json", "--ca", c.file}), 1);
    EXPECT_TRUE(err_.text().starts_with(c.message)) << err_.text();
    EXPECT_EQ(out_.text(), "");
  }
  EXPECT_GT(err_.text().size(), 0u);

  // The same command with a search path that holds no openssl.
  LocalRunner without_openssl(Env({{"PATH", pki_.path().string()}}, "/"));
  runner_override_ = &without_openssl;
  EXPECT_EQ(run({"setup-json", "--ca", pki_.file("ca.crt").string()}), 1);
  EXPECT_EQ(err_.text(), "setup-json: openssl is required to check that the file is a CA certificate\n");
  EXPECT_EQ(out_.text(), "");

  // An openssl the system cannot run: the file's path and the system's reason.
  pki_.write("tools/openssl", "neither ELF nor a script\n", 0755);
  LocalRunner broken_openssl(Env({{"PATH", pki_.file("tools").string()}}, "/"));
  runner_override_ = &broken_openssl;
  EXPECT_EQ(run({"setup-json", "--ca", pki_.file("ca.crt").string()}), 1);
  EXPECT_EQ(err_.text(), "setup-json: " + pki_.file("ca.crt").string() + ": Exec format error\n");
}

}  // namespace
}  // namespace tavrel::target
