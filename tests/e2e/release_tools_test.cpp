// `changelog`, `vendor` and `check-packages` as whole processes: the portal's answers from an
// HTTPS loopback server with a stored session, and pin folders written per test.

#include <ctime>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::ProgramResult;
using testing::Reply;

// Each test runs the built program as its own process and judges it by exit code, output and the
// requests the portal recorded. SetUp stores a session for the loopback server, so portal commands
// find a login. A test then registers replies or writes pin folders before it calls run(), which
// builds the environment from env_ anew each time.
class ReleaseToolsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TAVREL_NO_ERROR_REPORTS", "1");
    // No TAVREL_NOW_UNIX is set in this fixture, so the session is made with the current time, not
    // a fixed one.
    testing::sign_in_for_test(env_.config_dir(), ca_, server_.url(), static_cast<std::uint64_t>(std::time(nullptr)));
  }
  ProgramResult run(const std::vector<std::string>& args) { return testing::run_tavrel(args, env_.build()); }

  testing::TestCa ca_;
  // Must stay below ca_: members are initialised in declaration order, and the server is built
  // from the authority.
  testing::LoopbackServer server_{ca_};
  testing::EnvBuilder env_;
};

TEST_F(ReleaseToolsE2e, ChangelogSinceKeepsTheNewerReleasesOfThePortalsAnswer) {
  const json answer = {{"source", "gitlab"},
                       {"releases", {{{"version", "v0.7.0"}, {"title", "Seven"}}, {{"version", "0.6.0"}}, {{"version", "latest"}}}}};
  server_.on("GET", "/api/changelog", Reply{200, answer.dump()});
  struct Case {
    std::vector<std::string> args;
    std::size_t kept;
  };
  // Without --since all three entries stay. Since 0.6.0 keeps v0.7.0 alone: the bound itself is
  // excluded, "latest" is dropped, and a leading "v" makes no difference. Nothing is newer than
  // v1, and an empty list still exits 0.
  for (const Case& c : {Case{{"changelog", "--json"}, 3}, Case{{"changelog", "--since", "0.6.0", "--json"}, 1},
                        Case{{"changelog", "--since", "v1", "--json"}, 0}}) {
    SCOPED_TRACE(c.args.size());
    ProgramResult result = run(c.args);
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    const json data = result.json_lines().back()["data"];
    EXPECT_EQ(data["releases"].size(), c.kept);
    EXPECT_EQ(data["source"], "gitlab");
  }
  ProgramResult human = run({"changelog", "--since", "0.6.0"});
  EXPECT_EQ(human.out, "v0.7.0 — Seven\n");
}

TEST_F(ReleaseToolsE2e, VendorPassesTheAnswerThroughAndRefusesAnItemThatIsNoName) {
  const json item = {{"name", "a b/c"}, {"whatever", {1, 2}}};
  // The reply is registered under the decoded path; the encoded form is checked on the recorded
  // target below.
  server_.on("GET", "/api/vendor/a b/c", Reply{200, item.dump()});
  server_.on("GET", "/api/vendor", Reply{200, json{{"items", json::array()}, {"available", false}}.dump()});
  ProgramResult shown = run({"vendor", "show", "a b/c", "--json"});
  ASSERT_EQ(shown.exit_code, 0) << shown.out << shown.err;
  EXPECT_EQ(shown.json_lines().back()["data"], item);
  // The slash inside the name has to travel as %2F, or it would split the name into two path
  // segments.
  EXPECT_EQ(server_.requests().back().target, "/api/vendor/a%20b%2Fc");
  ProgramResult listed = run({"vendor", "list", "--json"});
  EXPECT_EQ(listed.json_lines().back()["data"]["available"], false);

  const std::size_t before = server_.requests().size();
  // Dot segments can be resolved away in a URL path, so such a name would address something other
  // than an item.
  for (const char* bad : {"", ".", ".."}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(run({"vendor", "show", bad, "--json"}).exit_code, 2);
  }
  // An unchanged count shows that the refusal comes before any request is sent.
  EXPECT_EQ(server_.requests().size(), before);
  EXPECT_EQ(run({"vendor", "--json"}).exit_code, 2);
}

TEST_F(ReleaseToolsE2e, CheckPackagesPrintsOkOrFailLinesOnly) {
  const std::string sha(64, 'a');
  auto pin = [&](const std::string& file, const std::string& version) {
    return json{{"file", file}, {"url", "https://dl.example/" + file}, {"version", version}, {"sha256", sha}};
  };
  // nlohmann's default object sorts its keys, so "b" written first still comes out as "(a, b)".
  env_.temp().write("good/packages.json", json{{"b", pin("b-2.msi", "2")}, {"a", pin("a-1.msi", "1")}}.dump());
  // The byte order mark touches the first reference, which must still count as a use of "a";
  // otherwise it would be reported as a dead pin.
  env_.temp().write("good/install.ps1", "\xEF\xBB\xBF$packages.a.url\n$packages.b.sha256\n");
  // pin() builds the url from the file name, so version 9 against a-1.msi fails twice, once per
  // field.
  env_.temp().write("bad/packages.json", json{{"a", pin("a-1.msi", "9")}}.dump());
  env_.temp().write("bad/install.ps1", "$packages.b\n");
  env_.temp().write("array/packages.json", "[]");
  env_.temp().write("array/install.ps1", "");

  ProgramResult good = run({"check-packages", "--dir", env_.temp().file("good").string(), "--json"});
  EXPECT_EQ(good.exit_code, 0);
  EXPECT_EQ(good.out, "OK: 2 packages checked (a, b)\n");

  ProgramResult bad = run({"check-packages", "--dir", env_.temp().file("bad").string(), "--json"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err,
            "FAIL a: version 9 does not appear in file: a-1.msi\n"
            "FAIL a: version 9 does not appear in url: https://dl.example/a-1.msi\n"
            "FAIL install.ps1 reads $packages.b, which is not in packages.json\n"
            "FAIL a: in packages.json but install.ps1 never uses it (dead pin)\n");

  ProgramResult array = run({"check-packages", "--dir", env_.temp().file("array").string()});
  EXPECT_EQ(array.exit_code, 1);
  // This is the sole line: the empty script adds no failure of its own.
  EXPECT_EQ(array.err, "FAIL packages.json: the top level must be an object\n");

  ProgramResult missing = run({"check-packages", "--dir", env_.temp().file("none").string(), "--json"});
  EXPECT_EQ(missing.exit_code, 1);
  // A folder that cannot be read is reported on stdout under --json, while the FAIL lines above go
  // to stderr even with that flag.
  EXPECT_NE(missing.out.find("packages.json: "), std::string::npos) << missing.out;
}

}  // namespace
}  // namespace tavrel
