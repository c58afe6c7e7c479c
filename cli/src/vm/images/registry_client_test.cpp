// The blob client against the loopback registry: ranges, the token dance, and every failure a
// server can cause, with its exact text.

#include "cli/src/vm/images/registry_client.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "cli/src/base/http/http_build.hpp"
#include "testing/fake_image.hpp"
#include "testing/fake_registry.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"
#include "testing/program_driver.hpp"

namespace tavrel {
namespace {

using testing::FakeRegistry;
using testing::RegistryBehaviour;
using testing::sha256_digest;
using testing::TempDir;
using testing::TestCa;

// A blob of 3 MiB with a recognisable pattern.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // The `i / 1000` term shifts the letters by one every 1000 bytes, so the text repeats after
  // 26000 bytes, not after 26. Byte 1000 is 'h' (7001 % 26 = 7) where a plain 26-byte cycle would
  // give 'g'. A body resumed 26 bytes off therefore fails the comparison.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

// `body` and `failure` can both be set: a read that breaks midway keeps the bytes that came before
// it. When query_registry itself fails, `body` stays empty and `whole` stays false.
struct Fetch {
  std::string body;
  std::optional<std::string> failure;  // query_registry's text, or the first failing read's
  bool whole = false;
};

class RegistryClientTest : public ::testing::Test {
 protected:
  TestCa ca;
  TempDir dir;
  // Built from `ca`, so it has to be declared after it; members are initialised in declaration
  // order. Naming the test CA here is what lets the client accept the loopback registry's
  // certificate.
  Env env{{{"SSL_CERT_FILE", ca.ca_path().string()}}, "/"};
  std::string blob = pattern(3u << 20);
  // Hashes `blob`, so it must stay below it.
  std::string digest = sha256_digest(blob);

  // Runs one download to its end with a client of its own: opens the blob, drains the reader into
  // `body`, then asks finish() for the verdict. `which` replaces the fixture's digest, for asking
  // after a blob the registry lacks.
  Fetch fetch(FakeRegistry& registry, std::uint64_t offset, const std::optional<std::string>& docker_config = std::nullopt,
              std::chrono::seconds stall = std::chrono::seconds(60), const std::optional<std::string>& which = {}) {
    HttpRegistryBlobs blobs(curl_client_factory(), env, stall);
    Fetch out;
    auto reader = blobs.query_registry(registry.host() + "/devvm/devvm-image", which.value_or(digest), offset, docker_config);
    if (!reader) {
      out.failure = reader.error();
      return out;
    }
    std::string buffer(100000, '\0');
    while (true) {
      auto n = (*reader)->read(buffer.data(), buffer.size());
      // Checked before the zero test: a failed read holds no count to look at, and its text must
      // not pass for a normal end of the body.
      if (!n) {
        out.failure = n.error();
        break;
      }
      if (*n == 0) break;
      out.body.append(buffer.data(), *n);
    }
    // Reached after a failed read too, so `whole` records what the reader says of a broken body as
    // well as of a complete one.
    out.whole = (*reader)->finish();
    return out;
  }

  std::string login(const std::string& user, const std::string& secret) {
    auto folder = write_registry_login_config(dir.path(), {"127.0.0.1:0", user, secret});
    return folder.value().string();
  }
};

// Covers a start at zero, a resume by Range, and a resume against a server that sends the blob
// from its first byte regardless.
TEST_F(RegistryClientTest, RangesResumeAndAServerThatIgnoresThem) {
  FakeRegistry registry(ca);
  registry.add_blob(digest, blob);
  Fetch whole = fetch(registry, 0);
  EXPECT_FALSE(whole.failure) << *whole.failure;
  EXPECT_TRUE(whole.whole);
  EXPECT_EQ(whole.body, blob);
  Fetch rest = fetch(registry, 1234);
  EXPECT_EQ(rest.body, blob.substr(1234));
  auto log = registry.requests();
  // One request per fetch: without a challenge from the registry, the client asks for no token.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].path, "/v2/devvm/devvm-image/blobs/" + digest);
  // Offset 0 sends no Range header at all, not "bytes=0-".
  EXPECT_FALSE(log[0].header("range"));
  EXPECT_EQ(log[1].header("range"), "bytes=1234-");
  EXPECT_FALSE(log[1].header("authorization"));
  EXPECT_FALSE(log[1].header("x-request-id"));

  RegistryBehaviour ignore;
  ignore.ignore_range = true;
  // With pieces of 600 bytes, offset 1000 falls 400 bytes into the second one, so the client has
  // to drop one whole piece and then part of the next.
  ignore.chunk_bytes = 600;
  registry.set_behaviour(ignore);
  EXPECT_EQ(fetch(registry, 1000).body, blob.substr(1000));
}

TEST_F(RegistryClientTest, BearerChallengeWithTheLoginOfTheConfiguration) {
  RegistryBehaviour b;
  b.require_token = true;
  // The secret holds a colon itself. The user name ends at the first colon, giving `robot$pull`
  // and `s3cr:et`; a split at the last one would be refused by the token service.
  b.token_login = "robot$pull:s3cr:et";
  FakeRegistry registry(ca, b);
  registry.add_blob(digest, blob);
  std::string folder = dir.mkdir("cfg").string();
  dir.write("cfg/config.json", "{\"auths\":{\"" + registry.host() + "\":{\"auth\":\"" +
                                   std::string("cm9ib3QkcHVsbDpzM2NyOmV0") + "\"}}}");
  Fetch f = fetch(registry, 0, folder);
  EXPECT_FALSE(f.failure) << *f.failure;
  EXPECT_EQ(f.body.size(), blob.size());
  auto log = registry.requests();
  // The blob request that is refused, the token request, and the blob request repeated with the
  // token.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1].path, "/token");
  // The scope travels percent-encoded: %3A is ':' and %2F is '/', so it reads
  // repository:devvm/devvm-image:pull.
  EXPECT_EQ(log[1].query, "service=registry&scope=repository%3Adevvm%2Fdevvm-image%3Apull");
  EXPECT_EQ(log[2].header("authorization"), "Bearer tok-1");

  // Without the login the token service refuses: one token request, its status in the text.
  Fetch anonymous = fetch(registry, 0);
  EXPECT_EQ(anonymous.failure, "the registry's token service answered 401 Unauthorized");
}

// Each row pairs one server behaviour with the start of the expected text. Rows ending in ": "
// leave out what follows, since that part comes from the transport or the JSON parser.
TEST_F(RegistryClientTest, FailuresAServerCauses) {
  struct Case {
    const char* name;
    RegistryBehaviour behaviour;
    std::string digest;
    std::string failure;
  };
  RegistryBehaviour no_realm;
  no_realm.require_token = true;
  // The parser drops a parameter whose value is not quoted, so this is still a Bearer challenge,
  // but one without a realm.
  no_realm.challenge = "Bearer realm=unquoted,service=\"registry\"";
  RegistryBehaviour basic;
  basic.require_token = true;
  basic.challenge = "Basic realm=\"registry\"";
  // Despite the variable's name no 404 is expected: the realm points at port 1 of the loopback
  // address, and the row expects the failure of a service that did not answer.
  RegistryBehaviour token_404;
  token_404.require_token = true;
  token_404.challenge = "Bearer realm=\"https://127.0.0.1:1/nowhere\"";
  RegistryBehaviour not_json = basic;
  // Clears the Basic challenge copied from `basic` while keeping `require_token`, so the fake's
  // own challenge leads the client on to the token body under test.
  not_json.challenge = std::nullopt;
  not_json.token_body = "ok";
  RegistryBehaviour no_token = not_json;
  no_token.token_body = R"({"expires_in":300})";
  RegistryBehaviour null_token = not_json;
  // A null "token" counts as absent and the client falls back to "access_token". `reject_tokens`
  // then has the registry refuse that token, which tests the second 401.
  null_token.token_body = R"({"token":null,"access_token":"x"})";
  null_token.reject_tokens = true;
  RegistryBehaviour to_http;
  to_http.redirect_to_http = true;
  const std::string missing = sha256_digest("nothing");
  std::vector<Case> cases = {
      {"unknown blob", {}, missing, "the registry answered 404 Not Found for " + missing},
      {"no realm", no_realm, digest, "the registry's challenge names no realm"},
      {"no bearer", basic, digest, "the registry refused the request and asks for no bearer token"},
      {"redirect to http", to_http, digest, "the registry did not answer: "},
      {"token not JSON", not_json, digest, "the registry's token is not JSON: "},
      {"no usable token", no_token, digest, "the registry's token service gave no token"},
      {"a second 401", null_token, digest, "the registry answered 401 Unauthorized for " + digest},
      {"token service away", token_404, digest, "the registry's token service did not answer: "},
  };
  for (const Case& c : cases) {
    // A new registry for each row keeps the request log to that row, which the count of three
    // below relies on.
    FakeRegistry registry(ca, c.behaviour);
    registry.add_blob(digest, blob);
    Fetch f = fetch(registry, 0, std::nullopt, std::chrono::seconds(60), c.digest);
    ASSERT_TRUE(f.failure) << c.name;
    EXPECT_TRUE(f.failure->starts_with(c.failure)) << c.name << ": " << *f.failure;
    if (c.behaviour.reject_tokens) {
      // One token request, whose access_token was used, and no third try.
      auto log = registry.requests();
      ASSERT_EQ(log.size(), 3u);
      EXPECT_EQ(log[2].header("authorization"), "Bearer x");
    }
  }
  // Without a slash there is no host to split from the repository, so the call fails on the
  // reference alone.
  EXPECT_EQ(HttpRegistryBlobs(curl_client_factory(), env).query_registry("devvm", digest, 0, std::nullopt).error(),
            "devvm names no registry");
}

TEST_F(RegistryClientTest, TheLoginNeverGoesToAPlainHttpRealm) {
  testing::LoopbackServer plain;
  // Ready to hand out a token, so a client that did go there would get one, and the request would
  // show in this server's log.
  plain.on("GET", "/token", testing::Reply{200, R"({"token":"tok-1"})"});
  std::string folder = dir.mkdir("cfg").string();
  // URL schemes ignore case, so a check that compares with lower-case "http" alone would let the
  // second spelling through.
  for (const std::string scheme : {"http", "HTTP"}) {
    SCOPED_TRACE(scheme);
    RegistryBehaviour b;
    b.require_token = true;
    b.challenge = "Bearer realm=\"" + scheme + "://127.0.0.1:" + std::to_string(plain.port()) +
                  "/token\",service=\"registry\"";
    FakeRegistry registry(ca, b);
    registry.add_blob(digest, blob);
    // Written anew in each round because the login is filed under the host of that round's
    // registry.
    dir.write("cfg/config.json", "{\"auths\":{\"" + registry.host() + "\":{\"auth\":\"dTpw\"}}}");
    Fetch f = fetch(registry, 0, folder);
    EXPECT_EQ(f.failure, "the registry's challenge names a realm that is not https: refusing to send the login there");
  }
  EXPECT_TRUE(plain.requests().empty());
  // Without a login there is nothing to keep from it: the token is asked for anonymously.
  RegistryBehaviour b;
  b.require_token = true;
  b.challenge = "Bearer realm=\"http://127.0.0.1:" + std::to_string(plain.port()) + "/token\",service=\"registry\"";
  FakeRegistry registry(ca, b);
  registry.add_blob(digest, blob);
  Fetch anonymous = fetch(registry, 0);
  // Asserts just that the refusal is not given; how the anonymous fetch ends otherwise is left
  // open. The plain server's log below holds the real evidence.
  EXPECT_NE(anonymous.failure.value_or(""),
            "the registry's challenge names a realm that is not https: refusing to send the login there");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_FALSE(plain.requests()[0].header("authorization"));
}

// Two ways to lose a body: a connection cut after 1500000 of 3145728 bytes, and one that stays
// open but sends nothing more.
TEST_F(RegistryClientTest, ABodyThatEndsEarlyOrGoesSilent) {
  RegistryBehaviour cut;
  cut.cut_after = 1500000;
  FakeRegistry registry(ca, cut);
  registry.add_blob(digest, blob);
  Fetch f = fetch(registry, 0);
  ASSERT_TRUE(f.failure);
  EXPECT_TRUE(f.failure->starts_with("the download broke: ")) << *f.failure;
  // How many bytes arrive before the break is not fixed, so the check is that those delivered are
  // a true prefix of the blob.
  EXPECT_EQ(f.body, blob.substr(0, f.body.size()));
  EXPECT_FALSE(f.whole);

  RegistryBehaviour silent;
  silent.stall_after = 100000;
  registry.set_behaviour(silent);
  auto started = std::chrono::steady_clock::now();
  Fetch stalled = fetch(registry, 0, std::nullopt, std::chrono::seconds(2));
  ASSERT_TRUE(stalled.failure);
  EXPECT_TRUE(stalled.failure->starts_with("the download broke: ")) << *stalled.failure;
  // The limit passed in is 2 seconds and the default is 60, so ending within 20 shows that the
  // passed value took effect, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// The redirect target is named localhost while the login is filed under the registry's own host. A
// different name is a different host to the HTTP client, even on the same machine, so credentials
// must not follow.
TEST_F(RegistryClientTest, RedirectsCarryNoCredentialsToAnotherHost) {
  RegistryBehaviour b;
  b.require_token = true;
  b.redirect_token = true;
  b.redirect_blobs = true;
  FakeRegistry registry(ca, b);
  registry.add_blob(digest, blob);
  std::string folder = dir.mkdir("cfg").string();
  dir.write("cfg/config.json", "{\"auths\":{\"" + registry.host() + "\":{\"auth\":\"dTpw\"}}}");
  Fetch f = fetch(registry, 0, folder);
  EXPECT_FALSE(f.failure) << *f.failure;
  EXPECT_EQ(f.body, blob);
  bool saw_storage = false;
  for (const auto& r : registry.requests()) {
    if (r.host.starts_with("localhost")) {
      EXPECT_FALSE(r.header("authorization")) << r.path;
      saw_storage = saw_storage || r.path.starts_with("/storage/");
    }
    if (r.path == "/token-redirect") {
      EXPECT_EQ(r.header("authorization"), "Basic dTpw");
    }
  }
  // Without this the test would also pass if no blob request had ever been redirected, as the
  // checks in the loop would then have nothing to look at.
  EXPECT_TRUE(saw_storage);
}

// The server goes silent after 10 bytes, and this client keeps the default stall limit of 60
// seconds. finish() returning within 5 shows that it stops the worker instead of waiting for that
// limit.
TEST_F(RegistryClientTest, ReleasingAReaderEarlyNeverHangs) {
  RegistryBehaviour silent;
  silent.stall_after = 10;
  FakeRegistry registry(ca, silent);
  registry.add_blob(digest, blob);
  HttpRegistryBlobs blobs(curl_client_factory(), env);
  auto reader = blobs.query_registry(registry.host() + "/r/x", digest, 0, std::nullopt);
  ASSERT_TRUE(reader);
  char c[4];
  ASSERT_TRUE((*reader)->read(c, 4));
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE((*reader)->finish());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(RegistryClientPieces, BearerChallenges) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // A repeated name keeps both values in header order, which is why the result is a list of pairs
  // and not a map.
  EXPECT_EQ(parse_bearer_challenge(R"(Bearer realm="https://r/t",service="reg",scope="a:b:pull",scope="c:d:pull")"),
            (Pairs{{"realm", "https://r/t"}, {"service", "reg"}, {"scope", "a:b:pull"}, {"scope", "c:d:pull"}}));
  // An empty list, not none: the scheme is Bearer but no parameter could be used. The client tells
  // the two apart, as "names no realm" and "asks for no bearer token".
  EXPECT_EQ(parse_bearer_challenge("Bearer realm=unquoted"), Pairs{});
  EXPECT_FALSE(parse_bearer_challenge("bearer realm=\"x\""));
  EXPECT_FALSE(parse_bearer_challenge("Bearer"));
}

TEST(RegistryClientPieces, LoginFoldersAndTheirConfiguration) {
  TempDir dir;
  RegistryLogin login{"reg.lab:5000", "robot", "a:b"};
  EXPECT_EQ(registry_config_json(login), R"({"auths":{"reg.lab:5000":{"auth":"cm9ib3Q6YTpi"}}})");
  auto one = write_registry_login_config(dir.file("cache"), login);
  // The same login again while the first folder's lock is held: it gets a folder of its own, and
  // the first must survive the removal of stale ones.
  auto two = write_registry_login_config(dir.file("cache"), login);
  ASSERT_TRUE(one && two);
  EXPECT_NE(*one, *two);
  EXPECT_TRUE(one->filename().string().starts_with(".registry-login-"));
  EXPECT_EQ(one->filename().string().size(), std::string(".registry-login-").size() + 12);
  EXPECT_EQ(dir.mode(one->lexically_relative(dir.path()).string()), 0700u);
  EXPECT_EQ(read_registry_login(one->string(), "reg.lab:5000"), std::make_pair(std::string("robot"), std::string("a:b")));
  // The host is matched as the exact key of "auths"; a scheme in front is not stripped.
  EXPECT_FALSE(read_registry_login(one->string(), "https://reg.lab:5000"));
  dir.write("odd/config.json", R"({"auths":{"h":{"auth":"bm9jb2xvbg=="}}})");
  EXPECT_FALSE(read_registry_login(dir.file("odd").string(), "h"));
}

// The outside tools send the robot from the login folder to its registry themselves, in clear to
// one they take for local (localhost, the loopback range, a private range): the folder is written
// only for a registry the secrets rule lets the secret reach, named by a host[:port].
TEST(RegistryClientPieces, ALoginFolderOnlyForARegistryTheSecretsRuleAllows) {
  struct Row {
    const char* registry;
    const char* refusal;  // "": written
  };
  const Row rows[] = {
      {"reg.lab:5000", ""},
      {"127.0.0.1:5000", ""},
      {"[::1]:5000", ""},
      {"172.32.0.1", ""},
      {"127.0.0.2:5000", "http://127.0.0.2:5000 is not an https:// address"},
      {"localhost:5000", "http://localhost:5000 is not an https:// address"},
      {"10.1.2.3:5000", "http://10.1.2.3:5000 is not an https:// address"},
      {"172.20.0.1", "http://172.20.0.1 is not an https:// address"},
      {"192.168.4.5:443", "http://192.168.4.5:443 is not an https:// address"},
      {"127.0.0.10:5000", "http://127.0.0.10:5000 is not an https:// address"},
      {"--password=x", "--password=x is not a registry's host[:port]"},
      {"https://reg.lab", "https://reg.lab is not a registry's host[:port]"},
      {"reg.lab/x", "reg.lab/x is not a registry's host[:port]"},
      {"reg.lab:50a", "reg.lab:50a is not a registry's host[:port]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.registry);
    TempDir dir;
    auto judged = registry_destination(row.registry);
    auto folder = write_registry_login_config(dir.file("cache"), {row.registry, "robot", "s3cret"});
    if (!*row.refusal) {
      ASSERT_TRUE(judged) << judged.error();
      ASSERT_TRUE(folder) << folder.error();
      remove_registry_login(*folder);
      continue;
    }
    ASSERT_FALSE(judged);
    EXPECT_TRUE(judged.error().starts_with(row.refusal)) << judged.error();
    ASSERT_FALSE(folder);
    EXPECT_TRUE(folder.error().starts_with(row.refusal)) << folder.error();
    // A refusal may come before or after the parent folder is made, but no login folder or lock
    // file may be left in it.
    EXPECT_TRUE(!std::filesystem::exists(dir.file("cache")) || std::filesystem::is_empty(dir.file("cache")));
  }
}

// The entries of `parent`, by name.
std::vector<std::string> entries(const std::filesystem::path& parent) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(parent)) names.push_back(entry.path().filename().string());
  // directory_iterator gives no particular order, and the callers compare whole lists.
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `body` in a child process with the ending signals at their default actions, as a
// terminal starts the program; the child's wait status.
int in_child(const std::function<void()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    // The body is expected to die by a signal. If it returns, _exit ends the child at once,
    // without running the test program's exit handlers or going on with the remaining tests.
    body();
    ::_exit(0);
  }
  return testing::wait_for_exit(child, "the child reading from the registry");
}

TEST(RegistryClientPieces, LoginFoldersGoWithTheirRun) {
  TempDir dir;
  const std::filesystem::path parent = dir.mkdir("cache");
  const RegistryLogin login{"reg.lab", "robot", "s3cret"};
  // Ctrl-C or a termination request while the login exists: nothing of it stays.
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    const int status = in_child([&] {
      // Exit code 3 marks a login that could not be written; WIFSIGNALED is then false and the
      // assertion prints the status.
      if (!write_registry_login_config(parent, login)) ::_exit(3);
      ::raise(signal_number);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    // The clean-up must still let the program die by the signal itself, so that whoever started it
    // sees an interruption and not an ordinary exit.
    EXPECT_EQ(WTERMSIG(status), signal_number);
    EXPECT_EQ(entries(parent), std::vector<std::string>{});
  }
  // A run killed outright leaves its folder behind; the next login removes it, but never one
  // that a live run holds.
  auto live = write_registry_login_config(parent, login);
  ASSERT_TRUE(live);
  const int status = in_child([&] {
    if (!write_registry_login_config(parent, login)) ::_exit(3);
    ::raise(SIGKILL);
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // Four entries prove two things: SIGKILL left the child's folder and lock file behind, and the
  // child's own sweep of stale folders spared the one this process holds.
  EXPECT_EQ(entries(parent).size(), 4u);  // two folders, two lock files
  auto next = write_registry_login_config(parent, login);
  ASSERT_TRUE(next);
  const std::string live_name = live->filename().string();
  const std::string next_name = next->filename().string();
  std::vector<std::string> kept = {live_name, live_name + ".lock", next_name, next_name + ".lock"};
  std::sort(kept.begin(), kept.end());
  // The killed child's pair is gone, and the live login is untouched although the sweep ran in the
  // process that holds it.
  EXPECT_EQ(entries(parent), kept);
  remove_registry_login(*live);
  remove_registry_login(*next);
  EXPECT_EQ(entries(parent), std::vector<std::string>{});
}

TEST(RegistryClientPieces, CredentialFailureHints) {
  struct Case {
    std::int32_t code;
    std::string message;
    std::string next;
  };
  for (const Case& c : std::vector<Case>{{4, "not logged in", "tavrel login, then run it again"},
                                         {5, "the portal refused /api/devvm/pull-credential (403): x",
                                          "ask an admin for the tavrel-devs group"},
                                         {7, "the portal is down", "tell corvexa, with this message"}}) {
    // The failure is extended, not replaced: its code passes through unchanged, its message gets a
    // prefix, and the next hint is set.
    CommandError e = registry_credential_failure("pull", new_command_error(c.code, c.message));
    EXPECT_EQ(e.message, "no pull credential from the portal: " + c.message);
    EXPECT_EQ(e.next, c.next);
    EXPECT_EQ(e.code, c.code);
  }
}

}  // namespace
}  // namespace tavrel
