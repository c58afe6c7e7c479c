/*
 * Checks key parsing, signature verification, the pinned key file and the bounded download. The
 * key tests use generated keys and a temporary directory, while the download tests talk to servers
 * on the loopback address through a real HTTP client. answer_once serves the one case that needs a
 * broken answer, a body shorter than its announced length; the other download cases use
 * LoopbackServer. Most cases sit in tables whose rows hold the input and the expected result or
 * refusal.
 */
#include "cli/src/services/release_key/release_key.hpp"

#include <memory>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/text/base64.hpp"
#include "testing/loopback_server.hpp"
#include "testing/release_signer.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

// The spaces follow each line end, so the first line stays unindented and the text ends in two
// spaces.
std::string indented(const std::string& pem) {
  std::string out;
  for (char c : pem) out += c == '\n' ? std::string("\n  ") : std::string(1, c);
  return out;
}

std::string crlf(const std::string& pem) {
  std::string out;
  for (char c : pem) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

// A listener on a port the system chose that answers one request with `answer` as it stands
// (a length it then does not keep) and closes the connection.
struct OneAnswer {
  int port = 0;
  std::thread thread;
};

// The listener is bound and listening before the thread starts, so a client can connect as soon as
// this returns. The caller must join the thread: destroying a std::thread that is still joinable
// ends the program.
OneAnswer answer_once(std::string answer) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  // Port 0 let the system choose, so the real port has to be read back from the socket.
  EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  OneAnswer one;
  one.port = ntohs(address.sin_port);
  // The thread takes its own copy of the listener's descriptor and owns the answer, since this
  // function returns before the request arrives. It closes both sockets itself.
  one.thread = std::thread([listener, answer = std::move(answer)] {
    const int peer = ::accept(listener, nullptr, nullptr);
    std::string request;
    char buffer[1024];
    // The blank line marks the end of the request head, which may arrive in several reads. Closing
    // with request bytes still unread could reset the connection and lose the answer.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto got = ::read(peer, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(::write(peer, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    ::close(peer);
    ::close(listener);
  });
  return one;
}

// Each row gives a key text and the exact error, or no error when the key must parse.
TEST(SigningKey, ReadsOnlyP256PublicKeys) {
  const std::string pem = testing::TestKey().public_pem();
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> error;
  };
  // The "no begin line" row swaps the PEM's first line for "begin" and keeps the rest, so a valid
  // body alone is not enough. "@@@@" gets past the line reader and fails in the base64 decoder,
  // while the RSA and P-384 keys decode and fail at the size and header test.
  const std::vector<Case> cases = {
      {"clean", pem, std::nullopt},
      {"Windows line ends", crlf(pem), std::nullopt},
      // The lines up to the begin line are passed over, each line read trimmed.
      {"a line before the begin line", "# release key\n" + pem, std::nullopt},
      {"a blank line first", "\n" + pem, std::nullopt},
      {"indented lines", indented(pem), std::nullopt},
      {"no begin line", "begin\n" + pem.substr(pem.find('\n') + 1), "not a PUBLIC KEY PEM"},
      {"only the begin line", "-----BEGIN PUBLIC KEY-----\n", "not a PUBLIC KEY PEM"},
      {"a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "not a PUBLIC KEY PEM"},
      {"not base64", "-----BEGIN PUBLIC KEY-----\n@@@@\n-----END PUBLIC KEY-----\n",
       "the key is not base64: invalid base64 text"},
      {"RSA", testing::TestKey::make("RSA").public_pem(), "not an ECDSA P-256 public key"},
      {"P-384", testing::TestKey::make("EC", "P-384").public_pem(), "not an ECDSA P-256 public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_signing_key(c.text);
    if (c.error) {
      // ASSERT leaves the test here, because error() may only be read when there is no key.
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), *c.error);
    } else {
      ASSERT_TRUE(key.has_value()) << key.error();
      // The first byte shows that the copy starts right behind the header: one byte earlier would
      // give 0x00, the header's last byte.
      EXPECT_EQ((*key)[0], 0x04);
    }
  }
}

TEST(SigningKey, VerifiesSignaturesOverTheExactBytes) {
  testing::TestKey signer;
  auto key = parse_signing_key(signer.public_pem());
  ASSERT_TRUE(key.has_value());
  const std::string sums = "0123  tavrel-linux-x86_64\n";
  const std::string sig = signer.sign_base64(sums);
  // A line end and two spaces after the tenth character, and a line end at the close, stand for a
  // wrapped signature file.
  std::string split = sig.substr(0, 10) + "\n  " + sig.substr(10) + "\n";
  EXPECT_TRUE(verify_release_signature(*key, sums, sig));
  EXPECT_TRUE(verify_release_signature(*key, sums, split));
  // One added space changes the signed bytes, so the message is not trimmed as the signature text
  // is.
  EXPECT_FALSE(verify_release_signature(*key, sums + " ", sig));
  EXPECT_FALSE(verify_release_signature(*key, sums, "not base64!"));
  // A second generated key shows that a well-formed signature from another signer is turned down.
  auto other = parse_signing_key(testing::TestKey().public_pem());
  EXPECT_FALSE(verify_release_signature(*other, sums, sig));
}

TEST(SigningKey, PinnedKeyFile) {
  testing::TempDir dir;
  EXPECT_FALSE(cosign_key_path(dir.path()).has_value());
  dir.write("cosign.pub", " \n\n");
  EXPECT_FALSE(cosign_key_path(dir.path()).has_value());
  // The byte 0xff cannot occur in UTF-8, so the file is refused although its begin and end lines
  // are intact.
  dir.write("cosign.pub", "-----BEGIN PUBLIC KEY-----\n\xff\n-----END PUBLIC KEY-----\n");
  EXPECT_FALSE(cosign_key_path(dir.path()).has_value()) << "bytes that are not UTF-8 are no key";
  // "KEY\n" is no PEM, which shows that storing and reading back do not parse the text. The write
  // also replaces the damaged file left by the step above.
  ASSERT_TRUE(store_signing_key(dir.path(), "KEY\n").has_value());
  EXPECT_EQ(cosign_key_path(dir.path()), "KEY\n");
}

TEST(ReleaseDownload, AnAnswerClosedBeforeItsLengthIsCutShort) {
  // The head promises 1000 bytes and 600 follow before the close, far below the limit of
  // 1'000'000, so the size bound cannot be what fails.
  auto server = answer_once("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(600, 'x'));
  auto client = *build_http_client(curl_client_factory(), std::nullopt);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port) + "/cli/release.json";
  auto cut = download_release_file(*client, url, ReleaseFileBound{std::chrono::seconds(5), 1'000'000});
  // Joined before the first ASSERT, which could otherwise return with the thread still joinable.
  server.thread.join();
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().code, exit_code::kPathUnreachable);
  EXPECT_EQ(cut.error().message, url + ": the response is shorter than its Content-Length: nothing replaced");
}

// The limit is 16 bytes throughout: bodies of 16 pass, announced or not, and 17 is refused from
// its length alone. The growing answer reaches 20 without an announced length and is refused while
// it arrives. The 404 carries 100 bytes and is still no refusal, because its body is not read.
TEST(ReleaseDownload, BoundsTheBody) {
  testing::LoopbackServer server;
  server.on("GET", "/cli/small", testing::Reply{200, "abcd", "text/plain"});
  server.on("GET", "/cli/exact", testing::Reply{200, std::string(16, 'e'), "text/plain"});
  server.on("GET", "/cli/big", testing::Reply{200, std::string(17, 'x'), "text/plain"});
  testing::Reply growing{200, "", "text/plain"};
  growing.chunks = {std::string(10, 'g'), std::string(10, 'g')};  // no announced length
  server.on("GET", "/cli/growing", growing);
  testing::Reply unannounced{200, "", "text/plain"};
  unannounced.chunks = {std::string(10, 'u'), std::string(6, 'u')};
  server.on("GET", "/cli/unannounced", unannounced);
  server.on("GET", "/cli/missing", testing::Reply{404, std::string(100, 'n'), "text/plain"});
  auto client = *build_http_client(curl_client_factory(), std::nullopt);
  struct Case {
    std::string path;
    std::uint16_t status;  // 0: refused
    std::string body;      // the body, or the refusal after the URL
  };
  const std::vector<Case> cases = {
      {"/cli/small", 200, "abcd"},
      {"/cli/exact", 200, std::string(16, 'e')},
      {"/cli/unannounced", 200, std::string(16, 'u')},
      {"/cli/missing", 404, ""},
      {"/cli/big", 0, ": the response exceeds the 16-byte limit: nothing replaced"},
      {"/cli/growing", 0, ": the response exceeds the 16-byte limit: nothing replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string url = server.url() + c.path;
    auto full = download_release_file(*client, url, ReleaseFileBound{std::chrono::seconds(5), 16});
    // The same path is fetched a second time to show that the lenient call turns refusals and the
    // 404 alike into no body.
    auto lenient = fetch_release_file(*client, url, 16);
    if (c.status == 0) {
      ASSERT_FALSE(full.has_value());
      EXPECT_EQ(full.error().code, exit_code::kPathUnreachable);
      EXPECT_EQ(full.error().message, url + c.body);
      EXPECT_FALSE(lenient.has_value());
      continue;
    }
    ASSERT_TRUE(full.has_value());
    EXPECT_EQ(full->status, c.status);
    EXPECT_EQ(full->body, c.body);
    EXPECT_EQ(lenient, c.status == 200 ? std::optional<std::string>(c.body) : std::nullopt);
  }
  // With the server stopped, the connection itself fails, and the exit code differs from that of a
  // refused body.
  server.stop();
  auto gone = download_release_file(*client, server.url() + "/cli/small", ReleaseFileBound{std::chrono::seconds(5), 16});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, exit_code::kUnavailable);
  EXPECT_TRUE(gone.error().message.starts_with("the CLI download (" + server.url() + "/cli/small) is unreachable: "));
  EXPECT_FALSE(fetch_release_file(*client, server.url() + "/cli/small", 16).has_value());
}

// The download's own time-out holds, not the client's: longer than the client's, a slow answer
// arrives; a server that never answers is unreachable once it has passed.
TEST(ReleaseDownload, ItsTimeOutReplacesTheClients) {
  testing::LoopbackServer server;
  testing::Reply slow{200, "late", "text/plain"};
  slow.delay = std::chrono::milliseconds(1500);
  server.on("GET", "/cli/slow", slow);
  testing::Reply silent{200, "never", "text/plain"};
  silent.delay = std::chrono::seconds(60);
  server.on("GET", "/cli/silent", silent);
  auto settings = lab_client_settings(HttpClientKind::kStandard, std::nullopt);
  // The client allows 500 ms and the slow answer takes 1500 ms, so it can arrive only if the 5 s
  // of the download's bound apply instead.
  settings.timeout = std::chrono::milliseconds(500);
  auto client = *curl_client_factory().make(settings);

  auto late = download_release_file(*client, server.url() + "/cli/slow", ReleaseFileBound{std::chrono::seconds(5), 16});
  ASSERT_TRUE(late.has_value()) << late.error().message;
  EXPECT_EQ(late->body, "late");

  const std::string url = server.url() + "/cli/silent";
  // The answer is held back for 60 s and the bound is 1 s, so the failure comes from the bound.
  auto never = download_release_file(*client, url, ReleaseFileBound{std::chrono::seconds(1), 16});
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().code, exit_code::kUnavailable);
  EXPECT_TRUE(never.error().message.starts_with("the CLI download (" + url + ") is unreachable: ")) << never.error().message;
  server.stop();
}

}  // namespace
}  // namespace tavrel
