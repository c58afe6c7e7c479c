// The lab's npm proxy against a loopback portal that also plays the proxy: when it is asked for
// at all, which registry addresses are taken, the ping, and the configuration npm gets.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/dev_deps/dev_deps.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/signed_in.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::dev_deps {
namespace {
namespace fs = std::filesystem;
using ::tavrel::testing::Reply;

// One loopback server plays both the portal and the npm proxy, so a test can offer the server's
// own address plus "/npm/" as the registry and answer the ping itself.
class NpmProxyTest : public ::testing::Test {
 protected:
  // The server is built from the test authority, so ca_ has to stay declared above portal_:
  // members are constructed in declaration order.
  NpmProxyTest() : portal_(ca_) {}
  void serve_registry(const std::string& registry) {
    const nlohmann::json cli{{"issuer", "https://kc"}, {"client_id", "tavrel-cli"}, {"audience", "portal"},
                             {"domain", "lab"},        {"backend", "b"},             {"npm_registry", registry}};
    portal_.on("GET", "/api/dev/cli", Reply{200, cli.dump()});
  }
  // The flag becomes the npm_proxy field of the single dependency; with false the fetch returns
  // before it looks for a session.
  std::expected<std::optional<NpmProxy>, CommandError> fetch(bool proxied = true) {
    return fetch_npm_proxy_config({devkit::Dependency{"web", {"npm", "ci"}, proxied}}, env_.build(), env_.config_dir(),
                                  clock_, curl_client_factory(), output_);
  }
  ::tavrel::testing::TestCa ca_;
  ::tavrel::testing::LoopbackServer portal_;
  ::tavrel::testing::EnvBuilder env_;
  ::tavrel::testing::FakeClock clock_;
  // These writers must stay declared before output_, which is constructed from them.
  StringWriter out_, err_;
  Output output_{out_, err_, true};
};

TEST_F(NpmProxyTest, TheProxyIsAskedForOnlyWhenNeededAndMustAnswer) {
  // Success with an empty optional means no proxy is needed, so the outer result and the inner
  // value are checked apart.
  auto unneeded = fetch(false);
  ASSERT_TRUE(unneeded);
  EXPECT_FALSE(*unneeded);
  // Nobody has signed in yet, so this call ends at the missing session, and the empty request list
  // below covers both fetches.
  EXPECT_EQ(fetch().error().message, "installing npm dependencies needs the lab's npm proxy: log in first (tavrel login)");
  EXPECT_TRUE(portal_.requests().empty());
  ::tavrel::testing::sign_in_for_test(env_.config_dir(), ca_, portal_.url(), clock_.unix_seconds());
  {
    // A session whose pinned authority cannot be used is no missing session: the pin's refusal holds.
    const fs::path pin = env_.config_dir() / "ca.crt";
    // The working pin is put back after this block, because the rest of the test needs a usable
    // session.
    std::string kept;
    {
      std::ifstream in(pin, std::ios::binary);
      kept.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The temporary stream is destroyed at the end of the statement, so the bad pin is on disk
    // before the fetch reads it.
    std::ofstream(pin, std::ios::binary | std::ios::trunc) << "not a certificate\n";
    auto unusable = fetch();
    ASSERT_FALSE(unusable);
    EXPECT_EQ(unusable.error().code, 9) << unusable.error().message;
    EXPECT_NE(unusable.error().next.value_or("").find("--accept-new-ca"), std::string::npos);
    std::ofstream(pin, std::ios::binary | std::ios::trunc) << kept;
  }
  for (const std::string& refused : std::vector<std::string>{"http://npm.lab.test/", portal_.url() + "/npm", "https://u:p@npm.lab.test/",
                                     "https://npm.lab.test/?q=1/", "https:///"}) {
    SCOPED_TRACE(refused);
    serve_registry(refused);
    EXPECT_EQ(fetch().error().message, "this portal names no npm proxy (PORTAL_DEV_NPM_REGISTRY): ask corvexa");
  }
  serve_registry(portal_.url() + "/npm/");
  // A 404 is an answer, but it lies outside 200 to 299 and so counts as a proxy that does not
  // answer. The path is the registry address with "-/ping" appended after its final slash.
  portal_.on("GET", "/npm/-/ping", Reply{404, ""});
  auto silent = fetch();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().message, "the lab's npm proxy (" + portal_.url() + "/npm/) does not answer; nothing was installed");
  EXPECT_EQ(silent.error().next, "connect to the lab VPN (Netbird) and repeat the command; if it still fails, ask corvexa");
  portal_.on("GET", "/npm/-/ping", Reply{200, "{}"});
  auto found = fetch();
  ASSERT_TRUE(found && *found) << (found ? "" : found.error().message);
  EXPECT_EQ((*found)->registry, portal_.url() + "/npm/");
  ASSERT_TRUE((*found)->ca_file);
  EXPECT_EQ((*found)->ca_file->path(), env_.config_dir() / "ca.crt");
}

TEST(NpmProxyConfig, WrittenOnceAndOnlyWithACaLineWhenThereIsOne) {
  ::tavrel::testing::TempDir dir;
  auto pairs = write_npm_proxy_config(NpmProxy{"https://npm.lab.test/", std::nullopt}, dir.path());
  ASSERT_TRUE(pairs);
  EXPECT_EQ(*pairs, (EnvPairs{{"NPM_CONFIG_USERCONFIG", dir.file("npm-proxy.npmrc").string()}}));
  EXPECT_EQ(dir.read("npm-proxy.npmrc"), "registry=https://npm.lab.test/\nreplace-registry-host=registry.npmjs.org\n");
  const auto written = fs::last_write_time(dir.file("npm-proxy.npmrc"));
  // Moving the time back an hour makes a rewrite visible: a second write would set a current time,
  // however quickly it followed the first.
  fs::last_write_time(dir.file("npm-proxy.npmrc"), written - std::chrono::hours(1));
  ASSERT_TRUE(write_npm_proxy_config(NpmProxy{"https://npm.lab.test/", std::nullopt}, dir.path()));
  EXPECT_EQ(fs::last_write_time(dir.file("npm-proxy.npmrc")), written - std::chrono::hours(1));
  const ::tavrel::testing::TestCa ca;
  // The configuration file is read line by line, so a newline in the path would end the CA setting
  // early and begin another line; such a path is refused.
  dir.mkdir("a\nb");
  dir.write("a\nb/ca.crt", ca.ca_pem());
  const auto pinned = pinned_ca_file(dir.file("a\nb")).value_or(std::nullopt);
  ASSERT_TRUE(pinned);
  EXPECT_EQ(write_npm_proxy_config(NpmProxy{"https://npm.lab.test/", pinned}, dir.path()).error().message,
            "the lab CA path cannot be given to npm");
}

// npm reads the CA line back as the very path, whatever the configuration folder is called: in a
// bare value a "#" or a ";" begins a comment and two backslashes are one. A "${…}" npm fills from
// the environment even in a string: such a path is refused.
TEST(NpmProxyConfig, NpmReadsTheCaPathBackAsItIs) {
  ::tavrel::testing::TempDir dir;
  const ::tavrel::testing::TestCa ca;
  // HOME is set for npm, so the "${HOME}" folder below is a name it would really replace.
  const Env env({{"PATH", "/usr/bin:/bin"}, {"HOME", dir.path().string()}}, dir.path().string());
  LocalRunner runner(env);
  // On disk the backslash case holds two backslashes, the pair a bare value would shorten to one;
  // the last but one is UTF-8 with a space.
  for (const std::string folder : {"plain", "c#1", "s;x", "q\"x", "b\\\\x", "caf\xC3\xA9 x", "${HOME}"}) {
    SCOPED_TRACE(folder);
    dir.mkdir(folder);
    dir.write(folder + "/ca.crt", ca.ca_pem());
    const auto pinned = pinned_ca_file(dir.file(folder)).value_or(std::nullopt);
    ASSERT_TRUE(pinned);
    const auto pairs = write_npm_proxy_config(NpmProxy{"https://npm.lab.test/", pinned}, dir.path());
    if (folder.starts_with("$")) {
      ASSERT_FALSE(pairs);
      EXPECT_EQ(pairs.error().message, "the lab CA path cannot be given to npm");
      continue;
    }
    ASSERT_TRUE(pairs) << pairs.error().message;
    // The pairs set NPM_CONFIG_USERCONFIG, which makes npm read the file just written.
    RunRequest request{.program = "npm", .args = {"config", "get", "cafile"}, .env_set = *pairs};
    // Running in the temporary folder keeps a project's own .npmrc out of the answer.
    request.cwd = dir.path();
    const auto read = runner.run(request);
    ASSERT_TRUE(read && read->success) << (read ? read->stderr_text : "npm did not start");
    EXPECT_EQ(read->stdout_text, pinned->path().string());
  }
}

}  // namespace
}  // namespace tavrel::dev_deps
