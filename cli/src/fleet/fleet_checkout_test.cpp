// The offline edits of fleet.yaml: the hosts it lists, the waves line and the host key line as
// golden texts (CRLF lines and comments kept), each refusal leaving every file as it was, the
// topology looked up from the working folder, and no write through a link in the checkout.

#include "cli/src/fleet/fleet_checkout.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/fleet/fleet.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/base/records/yaml_write.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/portal_family_fixture.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

constexpr const char* kTopology = R"(publications:
  p_a: {publisher: A, type: merge}
databases: {}
roles:
  core: {subscribes: [], applications: [web]}
  edge: {subscribes: [p_a], applications: [web]}
sites:
  north: {name: North Site}
machines:
  A: {site: north, role: core, lab: {host: LAB-A}}
  B: {site: north, role: edge, lab: {host: LAB-B}}
  R: {site: north, role: edge, lab: {host: LAB-R, reference: true}}
  P: {site: north, role: core, lab: {}}
)";

const std::string kKey = "x25519:" + std::string(43, 'A') + "=";

// fleet.yaml with a comment and CRLF lines, as an operator's editor may leave it.
const std::string kFleet =
    "# the lab fleet\r\n"
    "environments:\r\n"
    "  lab:\r\n"
    "    wave_timeout: 30m\n"
    "hosts:\n"
    "  LAB-B:   # North Site, edge (lab/topology/sites.yaml: B); host_key after enrollment\n"
    "    environments: {}\n"
    "  OTHER:\n"
    "    host_key: x\n"
    "  LAB-R:   # reference; host_key after enrollment\r\n"
    "    environments: {}\n"
    "  LAB-A:\n"
    "    environments: {}\n"
    "\n"
    "enrollment: {}\n";

topology::Topology topology_of(const char* text) {
  auto parsed = topology::parse_topology(text);
  EXPECT_TRUE(parsed) << parsed.error();
  return parsed ? *parsed : topology::Topology{};
}

TEST(FleetYamlHosts, TextKeysInFileOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> hosts;
  } cases[] = {
      {kFleet, {"LAB-B", "OTHER", "LAB-R", "LAB-A"}},
      {"hosts:\n  1.10: {}\n  true: {}\n  ~: {}\n  !h tagged: {}\n  plain: {}\n", {"tagged", "plain"}},
      {"hosts:\n  web1: {}\n  42: {}\n  db1: {}\n", {"web1", "db1"}},
      {"--- !fleet\nhosts: !machines\n  web1: {}\n", {"web1"}},
      {"environments: {}\n", {}},
      {"hosts: [a, b]\n", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hosts = fleet::fleet_yaml_hosts(c.text);
    ASSERT_TRUE(hosts) << hosts.error();
    EXPECT_EQ(*hosts, c.hosts);
  }
  EXPECT_EQ(fleet::fleet_yaml_hosts("hosts: {a: 1, a: 2}\n").error().rfind("fleet.yaml: duplicate field", 0), 0u);
}

TEST(RewriteFleetWaves, PublishersFirstReferenceLastAboveWaveTimeoutThenInPlace) {
  const auto topology = topology_of(kTopology);
  auto once = fleet::rewrite_fleet_waves(topology, kFleet);
  ASSERT_TRUE(once) << once.error();
  std::string want = kFleet;
  want.replace(want.find("    wave_timeout"), 0, "    waves: [[LAB-A], [LAB-B], [LAB-R]]\n");
  EXPECT_EQ(*once, want);
  auto again = fleet::rewrite_fleet_waves(topology, *once);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, want);

  EXPECT_EQ(*fleet::rewrite_fleet_waves(topology, "hosts:\n  X: {}\n  lab:\n    waves: [[old]]\nrest\n"),
            "hosts:\n  X: {}\n  lab:\n    waves: []\nrest\n");
  struct Case {
    const char* topology;
    std::string fleet;
    std::string message;
  } refusals[] = {
      {kTopology, "hosts: {}\nx:\n  y:\n      waves: [x]\n", "fleet.yaml: no `waves:` nor `wave_timeout:` line in the lab environment"},
      {"publications: {}\ndatabases: {}\nroles: {}\nsites: {}\nmachines:\n  Q: {site: s, role: r, lab: {host: Q}}\n",
       "    waves: []\n", "Q: unknown role r"},
      {"publications: {}\ndatabases: {}\nroles: {r: {}}\nsites: {s: {name: S}}\nmachines:\n  Q: {site: s, role: r, lab: {ip: 1}}\n",
       "    waves: []\n", "Q has no lab VM"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.message);
    auto got = fleet::rewrite_fleet_waves(topology_of(c.topology), c.fleet);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.message);
  }
}

TEST(RecordHostKey, KeyLineAddedMarkerRemovedOnlyOnLineFeedLines) {
  auto b = fleet::record_host_key(kFleet, "LAB-B", kKey, "SHA256:f$1");
  ASSERT_TRUE(b) << b.error();
  std::string want = kFleet;
  const std::string line = "  LAB-B:   # North Site, edge (lab/topology/sites.yaml: B); host_key after enrollment\n";
  want.replace(want.find(line), line.size(),
               "  LAB-B:   # North Site, edge (lab/topology/sites.yaml: B)\n    host_key: " + kKey +
                   "   # enrollment request, fingerprint SHA256:f$1\n");
  EXPECT_EQ(*b, want);

  // A CR line end: the key line comes, the marker stays.
  auto r = fleet::record_host_key(kFleet, "LAB-R", kKey, "F");
  ASSERT_TRUE(r);
  EXPECT_NE(r->find("  LAB-R:   # reference; host_key after enrollment\r\n    host_key: " + kKey), std::string::npos);

  struct Case {
    std::string text, host, key, message;
  } refusals[] = {
      {kFleet, "LAB-A", "x25519:" + std::string(42, 'A') + "=", "not an x25519 host key: x25519:" + std::string(42, 'A') + "="},
      {kFleet, "LAB-A", "x25519:" + std::string(44, 'A'), "not an x25519 host key: x25519:" + std::string(44, 'A')},
      {kFleet, "LAB-A", "x25519:" + std::string(42, 'A') + "-=", "not an x25519 host key: x25519:" + std::string(42, 'A') + "-="},
      {kFleet, "OTHER", kKey, "OTHER already has a host key"},
      {kFleet, "LAB.A", kKey, "LAB.A is not in fleet.yaml"},  // the dot matches itself only
      {"hosts:\n  LAST: {}", "LAST", kKey, "LAST is not in fleet.yaml"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.message);
    auto got = fleet::record_host_key(c.text, c.host, c.key, "F");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.message);
  }
}

class FleetCheckoutTest : public testing::PortalFamilyTest {
 protected:
  FleetCheckoutTest() : PortalFamilyTest({{"fleet", fleet::add_fleet_grammar, fleet::run_fleet_command, true}}) {
    repo_ = env_.temp().file("repo");
    checkout_ = env_.temp().file("checkout");
    std::filesystem::create_directories(repo_ / "lab/topology");
    std::filesystem::create_directories(repo_ / "sub");
    std::filesystem::create_directories(checkout_);
    write(repo_ / "lab/topology/sites.yaml", kTopology);
    write(checkout_ / "fleet.yaml", kFleet);
    env_.cwd(repo_ / "sub");
  }
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  std::filesystem::path repo_, checkout_;
};

TEST_F(FleetCheckoutTest, EditsWriteWholeFilesAndRefusalsLeaveThemAsTheyWere) {
  ASSERT_EQ(run({"fleet", "waves", checkout_.string()}), 0);
  EXPECT_EQ(out_.text(), "");
  EXPECT_NE(read(checkout_ / "fleet.yaml").find("    waves: [[LAB-A], [LAB-B], [LAB-R]]\n    wave_timeout"),
            std::string::npos);

  ASSERT_EQ(run({"fleet", "set-key", checkout_.string(), "LAB-B", kKey, "FP"}), 0);
  EXPECT_EQ(out_.text(), "LAB-B: host key FP\n");
  const std::string edited = read(checkout_ / "fleet.yaml");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"fleet", "set-key", checkout_.string(), "LAB-B", kKey, "FP"},
        {"fleet", "set-key", checkout_.string(), "NOPE", kKey, "FP"},
        {"fleet", "set-key", (checkout_ / "missing").string(), "LAB-B", kKey.substr(1), "FP"}}) {
    SCOPED_TRACE(args[3]);
    auto outcome = run(args, true);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, 1);
    EXPECT_EQ(json::parse(out_.text())["code"], 1);
    EXPECT_EQ(read(checkout_ / "fleet.yaml"), edited);
  }
  EXPECT_NE(out_.text().find("not an x25519 host key"), std::string::npos);  // before reading
  // Done edits and refusals alike leave nothing of their own in the checkout (`git status`
  // shows only the edited fleet.yaml).
  std::vector<std::string> entries;
  for (const auto& f : std::filesystem::recursive_directory_iterator(checkout_))
    entries.push_back(f.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"fleet.yaml"});
  // A fleet subcommand that is no checkout edit is refused before anything is read.
  const auto portal_word = fleet::edit_fleet_checkout(repo_ / "lab/topology/sites.yaml", "roles", grammar::Matches{});
  ASSERT_FALSE(portal_word);
  EXPECT_EQ(portal_word.error(), "this command calls the portal, not a checkout");

  // Outside the product repository nothing is read, and that is said first, before any
  // argument is weighed.
  env_.cwd(env_.temp().file("checkout"));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"fleet", "waves", checkout_.string()},
        {"fleet", "set-key", checkout_.string(), "LAB-B", kKey.substr(1), "FP"},
        {"fleet", "add", checkout_.string(), "lab\nb"}}) {
    SCOPED_TRACE(args[1]);
    auto outside = run(args);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().code, 2);
    EXPECT_EQ(outside.error().next, "run it in the Tavrel repository");
  }
}

TEST_F(FleetCheckoutTest, AddWritesTheHostFileTheSiteLayerAndTheEntryOrRefusesBeforeAnyWrite) {
  const std::string fleet = "# fleet\r\nenvironments:\n  lab:\n    waves: []\nhosts:\n  LAB-B:\n    environments: {}\n\nenrollment: {}\n";
  write(checkout_ / "fleet.yaml", fleet);
  std::filesystem::create_directories(checkout_ / "environments");
  write(checkout_ / "environments/lab.yaml", "purpose: lab\nversions:\n  web: 1.2.0\n");
  auto files_now = [&] {
    std::map<std::string, std::string> all;
    for (const auto& f : std::filesystem::recursive_directory_iterator(checkout_))
      all[f.path().string()] = f.is_regular_file() ? read(f.path()) : "(folder)";
    return all;
  };
  const auto before = files_now();
  struct Case {
    std::string machine, message;
  } refusals[] = {
      {"Z", "unknown machine Z (not in lab/topology/sites.yaml)"},
      {"P", "P has no lab VM"},
      {"B", "LAB-B is already in fleet.yaml"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.machine);
    auto outcome = run({"fleet", "add", checkout_.string(), c.machine}, true);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, 1);
    EXPECT_EQ(json::parse(out_.text())["error"], c.message);
    EXPECT_EQ(files_now(), before);
  }

  auto added = run({"fleet", "add", checkout_.string(), "A"});
  ASSERT_EQ(added, 0) << err_.text() << out_.text();
  EXPECT_EQ(out_.text(), "LAB-A: hosts/LAB-A.yaml and fleet.yaml (1 applications); next: ov fleet validate\n");
  EXPECT_EQ(read(checkout_ / "fleet.yaml"),
            "# fleet\r\nenvironments:\n  lab:\n    waves: [[LAB-A], [LAB-B]]\nhosts:\n  LAB-B:\n    environments: {}\n\n"
            "  LAB-A:   # North Site, core (lab/topology/sites.yaml: A); host_key after enrollment\n"
            "    environments:\n      lab:\n        web: {version: 1.2.0, allow_install: true}\n\nenrollment: {}\n");
  EXPECT_FALSE(read(checkout_ / "hosts/LAB-A.yaml").empty());
  EXPECT_EQ(read(checkout_ / "sites/north.yaml").rfind("# Site layer of North Site (", 0), 0u);
}

// The lab host is the VM's computer name, and the edits write it as the entry's key, the host
// file's name and an item of the waves: a topology's host off that grammar is refused by both
// edits before anything is written, naming the machine, where it would have named a file outside
// hosts/, a key YAML reads as another text ('LAB-X', !!str LAB-X) or two hosts of a wave.
TEST_F(FleetCheckoutTest, AHostThatIsNoComputerNameIsRefusedBeforeAnyWrite) {
  const std::string fleet = "environments:\n  lab:\n    waves: []\nhosts:\n  LAB-B:\n    environments: {}\n\nenrollment: {}\n";
  std::filesystem::create_directories(checkout_ / "environments");
  write(checkout_ / "environments/lab.yaml", "purpose: lab\nversions:\n  web: 1.2.0\n");
  const std::string hosts[] = {"../up", "LAB-A, LAB-B", "'LAB-X'", "!!str LAB-X", "LAB:A", "-LAB", "LAB-", "lab a",
                               "LAB-A #x", "1234", "LAB-ABCDEFGHIJKL", "L\u00c4B", "LAB\uff0fA"};
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    std::string topology = kTopology;
    const std::string plain = "lab: {host: LAB-A}";
    topology.replace(topology.find(plain), plain.size(), "lab: {host: " + json(host).dump() + "}");
    write(repo_ / "lab/topology/sites.yaml", topology);
    for (const char* word : {"add", "waves"}) {
      SCOPED_TRACE(word);
      write(checkout_ / "fleet.yaml", fleet);
      std::vector<std::string> args = {"fleet", word, checkout_.string()};
      if (std::string_view(word) == "add") args.push_back("A");
      auto outcome = run(args, true);
      ASSERT_TRUE(outcome);
      EXPECT_EQ(*outcome, 1);
      const std::string error = json::parse(out_.text())["error"];
      EXPECT_TRUE(error.starts_with("A: \"")) << error;
      EXPECT_TRUE(error.ends_with("\" cannot be a Windows computer name (1 to 15 letters, digits or hyphens)")) << error;
      EXPECT_EQ(read(checkout_ / "fleet.yaml"), fleet);
      EXPECT_FALSE(std::filesystem::exists(checkout_ / "hosts"));
      EXPECT_FALSE(std::filesystem::exists(checkout_ / "sites"));
    }
  }
  // Small letters and digits are a computer name as well.
  std::string topology = kTopology;
  const std::string plain = "lab: {host: LAB-A}";
  topology.replace(topology.find(plain), plain.size(), "lab: {host: lab-a2}");
  write(repo_ / "lab/topology/sites.yaml", topology);
  write(checkout_ / "fleet.yaml", fleet);
  ASSERT_EQ(run({"fleet", "add", checkout_.string(), "A"}), 0) << err_.text();
  EXPECT_NE(read(checkout_ / "fleet.yaml").find("    waves: [[lab-a2], [LAB-B]]\n"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(checkout_ / "hosts/lab-a2.yaml"));
}

// The checkout is shared: whoever pushed to it may have put a link at a file the edits write, at a
// folder on the way, or at fleet.yaml itself. Every write goes from the checkout's root without a
// link, so the edit stops there, naming the file, and nothing outside the checkout is written.
TEST_F(FleetCheckoutTest, AnEditWritesNothingThroughALinkInTheCheckout) {
  const std::string fleet = "# fleet\nenvironments:\n  lab:\n    waves: []\nhosts:\n  LAB-B:\n    environments: {}\n\nenrollment: {}\n";
  const std::filesystem::path out = env_.temp().file("out");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::vector<std::string> args;
    std::string refused;  // the refusal, the checkout's path before it
  };
  const std::string link = ": a link is there, and it is not followed";
  const Case cases[] = {
      {"a linked host file",
       [&] {
         std::filesystem::create_directories(checkout_ / "hosts");
         std::filesystem::create_symlink("../../out/victim", checkout_ / "hosts/LAB-A.yaml");
       },
       {"fleet", "add", checkout_.string(), "A"}, "/hosts/LAB-A.yaml" + link},
      // Refused where the layers are read, before anything is written.
      {"a linked hosts folder", [&] { std::filesystem::create_directory_symlink(out, checkout_ / "hosts"); },
       {"fleet", "add", checkout_.string(), "A"}, ": hosts" + link},
      {"a linked fleet.yaml",
       [&] {
         write(out / "fleet.yaml", fleet);
         std::filesystem::remove(checkout_ / "fleet.yaml");
         std::filesystem::create_symlink(out / "fleet.yaml", checkout_ / "fleet.yaml");
       },
       {"fleet", "waves", checkout_.string()}, "/fleet.yaml" + link},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(checkout_);
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(checkout_ / "environments");
    std::filesystem::create_directories(out);
    write(out / "victim", "the person's own\n");
    write(checkout_ / "fleet.yaml", fleet);
    write(checkout_ / "environments/lab.yaml", "purpose: lab\nversions:\n  web: 1.2.0\n");
    c.plant();
    auto outcome = run(c.args, true);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, 1);
    EXPECT_EQ(json::parse(out_.text())["error"], checkout_.string() + c.refused);
    EXPECT_EQ(read(out / "victim"), "the person's own\n");
    EXPECT_FALSE(std::filesystem::exists(out / "LAB-A.yaml"));
    if (std::filesystem::exists(out / "fleet.yaml")) {
      EXPECT_EQ(read(out / "fleet.yaml"), fleet);
    }
  }

  // What a write killed between its write and its rename left is swept by the next edit once it
  // is a minute old, so that `git add -A` does not take it.
  std::filesystem::remove_all(checkout_);
  std::filesystem::create_directories(checkout_ / "environments");
  std::filesystem::create_directories(checkout_ / "hosts");
  write(checkout_ / "fleet.yaml", fleet);
  write(checkout_ / "environments/lab.yaml", "purpose: lab\nversions:\n  web: 1.2.0\n");
  const std::filesystem::path left = checkout_ / "hosts/LAB-A.4242-0badc0de.tmp-tavrel";
  write(left, "half of a host file");
  std::filesystem::last_write_time(left, std::filesystem::file_time_type::clock::now() - std::chrono::minutes(2));
  ASSERT_EQ(run({"fleet", "add", checkout_.string(), "A"}), 0) << err_.text();
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_FALSE(read(checkout_ / "hosts/LAB-A.yaml").empty());
}

// A folder in the place of a file the fleet commands read is that file's error, named with the
// system's reason, and nothing is sent or written; reading it never throws.
TEST_F(FleetCheckoutTest, AFolderInPlaceOfAFileItReadsIsThatFilesError) {
  const auto fleet_yaml = checkout_ / "fleet.yaml";
  const auto fields = env_.temp().file("fields.json");
  struct Case {
    std::vector<std::string> args;
    std::filesystem::path folder;
    int code;
    const char* why;
  } cases[] = {
      {{"fleet", "waves", checkout_.string()}, fleet_yaml, 1, "Is a directory"},
      {{"fleet", "set-key", checkout_.string(), "LAB-B", kKey, "FP"}, fleet_yaml, 1, "Is a directory"},
      {{"fleet", "add", checkout_.string(), "A"}, fleet_yaml, 1, "Is a directory"},
      // A file the person names is refused by its kind.
      {{"fleet", "object", "set", "server", "web1", "--file", fields.string()}, fields, 2, "a folder, not a regular file"},
  };
  std::filesystem::remove(fleet_yaml);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::filesystem::create_directories(c.folder);
    auto outcome = run(c.args, true);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, c.code);
    EXPECT_EQ(json::parse(out_.text())["error"], c.folder.string() + ": " + c.why);
    EXPECT_TRUE(std::filesystem::is_empty(c.folder));
  }
  EXPECT_FALSE(std::filesystem::exists(checkout_ / "hosts"));
  EXPECT_TRUE(server_.requests().empty());
}

// A checkout folder that is not there is read like any checkout: its fleet.yaml is the file
// that cannot be read, and nothing is made in its place.
TEST_F(FleetCheckoutTest, AMissingCheckoutIsItsFleetYamlsError) {
  const auto missing = env_.temp().file("no-checkout");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"fleet", "waves", missing.string()},
        {"fleet", "set-key", missing.string(), "LAB-B", kKey, "FP"},
        {"fleet", "add", missing.string(), "A"}}) {
    SCOPED_TRACE(args[1]);
    auto outcome = run(args, true);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, 1);
    EXPECT_EQ(json::parse(out_.text())["error"], (missing / "fleet.yaml").string() + ": No such file or directory");
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

// A value with a line break would add lines of YAML of its own (a host with a key nobody
// checked), under either YAML version: any character a comment cannot carry in a value written
// into a file is refused, every file as it was.
TEST_F(FleetCheckoutTest, AValueWithALineBreakNeverBecomesALineOfYaml) {
  const std::string evil_key = "x25519:" + std::string(43, 'E') + "=";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> set_key = {
      {"fingerprint with lines", {"LAB-B", kKey, "SHA256:abc\n  LAB-EVIL:\n    host_key: " + evil_key},
       "the fingerprint holds a line break or another control character"},
      {"fingerprint with a carriage return", {"LAB-B", kKey, "SHA256:abc\r"},
       "the fingerprint holds a line break or another control character"},
      {"fingerprint with an escape", {"LAB-B", kKey, "SHA256:\x1b[2Jabc"},
       "the fingerprint holds a line break or another control character"},
      // YAML 1.1's readers end a line there too, and a byte order mark spoils the file for them.
      {"fingerprint with a line separator", {"LAB-B", kKey, "SHA256:abc\u2028  LAB-EVIL:\u2028    host_key: " + evil_key},
       "the fingerprint holds a line break or another control character"},
      {"fingerprint with a byte order mark", {"LAB-B", kKey, "SHA256:\uFEFFabc"},
       "the fingerprint holds a line break or another control character"},
      {"host with a line feed", {"LAB-B:\n  LAB-EVIL", kKey, "FP"}, "the host holds a line break or another control character"},
      {"key with a line feed", {"LAB-B", kKey + "\n", "FP"}, "the host key holds a line break or another control character"},
  };
  const std::string fleet = read(checkout_ / "fleet.yaml");
  for (const auto& c : set_key) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"fleet", "set-key", checkout_.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto outcome = run(args, true);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, 1);
    EXPECT_EQ(json::parse(out_.text())["error"], c.message);
    EXPECT_EQ(read(checkout_ / "fleet.yaml"), fleet);
  }

  // `fleet add` writes the topology's and the layers' values into the entry.
  const std::string without_a = "hosts:\n  LAB-B:\n    environments: {}\n\nenrollment: {}\n";
  write(checkout_ / "fleet.yaml", without_a);
  std::filesystem::create_directories(checkout_ / "environments");
  struct AddCase {
    const char* name;
    std::string topology_line;  // machine A's row, or a changed role or site
    std::string lab_versions;
    std::string message;
  };
  const std::string plain_machine = "  A: {site: north, role: core, lab: {host: LAB-A}}\n";
  const std::vector<AddCase> add = {
      {"site name", "sites:\n  north: {name: \"North\\n  LAB-EVIL:\\n    host_key: k\"}\n", "web: 1.2.0",
       "A: the site's name holds a line break or another control character"},
      {"site name with a paragraph separator", "sites:\n  north: {name: \"North\\P  LAB-EVIL: {}\"}\n", "web: 1.2.0",
       "A: the site's name holds a line break or another control character"},
      {"application", "roles:\n  core: {subscribes: [], applications: [\"web\\n  evil\"]}\n", "\"web\\n  evil\": 1.2.0",
       "A: an application holds a line break or another control character"},
      {"version", "", "web: \"1.2.0\\n  LAB-EVIL: {}\"", "A: the version of web holds a line break or another control character"},
  };
  for (const auto& c : add) {
    SCOPED_TRACE(c.name);
    std::string topology = kTopology;
    if (!c.topology_line.empty()) {
      const std::string section = c.topology_line.substr(0, c.topology_line.find('\n') + 1);
      const auto at = topology.find(section);
      ASSERT_NE(at, std::string::npos);
      const auto end = topology.find('\n', at + section.size());
      topology.replace(at, end + 1 - at, c.topology_line);
    }
    write(repo_ / "lab/topology/sites.yaml", topology);
    write(checkout_ / "environments/lab.yaml", "purpose: lab\nversions:\n  " + c.lab_versions + "\n");
    auto outcome = run({"fleet", "add", checkout_.string(), "A"}, true);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, 1);
    EXPECT_EQ(json::parse(out_.text())["error"], c.message);
    EXPECT_EQ(read(checkout_ / "fleet.yaml"), without_a);
    EXPECT_FALSE(std::filesystem::exists(checkout_ / "hosts"));
    EXPECT_FALSE(std::filesystem::exists(checkout_ / "sites"));
  }
}

// The entry's line of an application is a YAML flow mapping: a version or an application name of
// the layers or the topology that a plain scalar there would read as other values (another member,
// a number, a comment, the mapping's end) is written so that it reads back as that same text.
TEST_F(FleetCheckoutTest, AnEntrysVersionAndApplicationReadBackAsTheirOwnText) {
  struct Case {
    const char* name;
    std::string application, version;  // the version as the layer's YAML writes it
    std::string text;                   // the version's text
  };
  const std::vector<Case> cases = {
      {"a plain version", "web", "1.2.0", "1.2.0"},
      {"another member", "web", "\"2.0, allow_install: false\"", "2.0, allow_install: false"},
      {"a number once plain", "web", "\"1.10\"", "1.10"},
      {"a comment", "web", "\"2.0 #rc\"", "2.0 #rc"},
      {"the mapping's end", "web", "\"2.0}\"", "2.0}"},
      {"an application with a member", "web: {version: 9}, x", "1.2.0", "1.2.0"},
  };
  std::filesystem::create_directories(checkout_ / "environments");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(checkout_ / "fleet.yaml",
          "environments:\n  lab:\n    waves: []\nhosts:\n  LAB-B:\n    environments: {}\n\nenrollment: {}\n");
    std::string topology = kTopology;
    const std::string roles = "  core: {subscribes: [], applications: [web]}\n";
    topology.replace(topology.find(roles), roles.size(),
                     "  core: {subscribes: [], applications: [" + records::double_quoted_yaml(c.application) + "]}\n");
    write(repo_ / "lab/topology/sites.yaml", topology);
    write(checkout_ / "environments/lab.yaml",
          "purpose: lab\nversions:\n  " + records::double_quoted_yaml(c.application) + ": " + c.version + "\n");
    const auto added = run({"fleet", "add", checkout_.string(), "A"}, true);
    ASSERT_TRUE(added) << added.error().message;
    ASSERT_EQ(*added, 0) << out_.text();
    const auto doc = records::parse_yaml_strict(read(checkout_ / "fleet.yaml"));
    ASSERT_TRUE(doc) << read(checkout_ / "fleet.yaml");
    const auto& lab = (*doc)["hosts"]["LAB-A"]["environments"]["lab"];
    ASSERT_EQ(lab.size(), 1u) << lab.dump();
    EXPECT_EQ(lab.begin().key(), c.application);
    EXPECT_EQ(lab.begin().value(), (nlohmann::ordered_json{{"version", c.text}, {"allow_install", true}}));
    std::filesystem::remove_all(checkout_ / "hosts");
    std::filesystem::remove_all(checkout_ / "sites");
  }
}

// Two edits of one checkout at once: the one that comes second stops at once with nothing
// written, so the first one's change is never lost under the second's rename.
TEST_F(FleetCheckoutTest, ASecondEditOfTheCheckoutStopsWhileTheFirstHoldsItsLock) {
  grammar::Command root("tavrel");
  grammar::Command fleet_word("fleet", "fleet");
  fleet::add_fleet_grammar(fleet_word);
  root.with_subcommand(std::move(fleet_word));
  grammar::Parsed parsed;
  const std::vector<std::string> held_args = {"fleet", "set-key", checkout_.string(), "LAB-B", kKey, "FP-B"};
  ASSERT_FALSE(grammar::parse(root, held_args, parsed));
  const Env env = env_.build();
  std::promise<void> at_rename, go_on;
  std::shared_future<void> go = go_on.get_future().share();
  std::future<int> held = std::async(std::launch::async, [&] {
    StringWriter out, err;
    Output output(out, err, true);
    testing::FakeClock clock;
    testing::FakeRunner runner;
    Services services{clock, runner, curl_client_factory()};
    RunContext ctx{output, env, env_.config_dir(), services};
    auto outcome = fleet::run_fleet_checkout_edit("set-key", *parsed.matches.subcommand()->subcommand(), ctx,
                                            [&](const std::filesystem::path&) {
                                              at_rename.set_value();
                                              go.wait();
                                            });
    return outcome ? *outcome : -1;
  });
  at_rename.get_future().wait();
  const std::string before = read(checkout_ / "fleet.yaml");

  auto second = run({"fleet", "set-key", checkout_.string(), "LAB-R", kKey, "FP-R"}, true);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, 1);
  EXPECT_EQ(json::parse(out_.text())["error"],
            "another edit of this checkout is running (" + checkout_.string() + ")");
  EXPECT_EQ(read(checkout_ / "fleet.yaml"), before);

  go_on.set_value();
  EXPECT_EQ(held.get(), 0);
  ASSERT_EQ(run({"fleet", "set-key", checkout_.string(), "LAB-R", kKey, "FP-R"}), 0);
  const std::string after = read(checkout_ / "fleet.yaml");
  EXPECT_NE(after.find("fingerprint FP-B"), std::string::npos);
  EXPECT_NE(after.find("fingerprint FP-R"), std::string::npos);
}

}  // namespace
}  // namespace tavrel
