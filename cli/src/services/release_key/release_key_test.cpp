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

// Answers one request on `port` with `answer` as it stands (a length it then does not keep) and
// closes the connection.
std::thread answer_once(int port, std::string answer) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  return std::thread([listener, answer = std::move(answer)] {
    const int peer = ::accept(listener, nullptr, nullptr);
    std::string request;
    char buffer[1024];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto got = ::read(peer, buffer, sizeof buffer);
      if (got <= 0) break;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(::write(peer, answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
    ::close(peer);
    ::close(listener);
  });
}

TEST(SigningKey, ReadsOnlyP256PublicKeys) {
  const std::string pem = testing::TestKey().public_pem();
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> error;
  };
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
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), *c.error);
    } else {
      ASSERT_TRUE(key.has_value()) << key.error();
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
  std::string split = sig.substr(0, 10) + "\n  " + sig.substr(10) + "\n";
  EXPECT_TRUE(verify_release_signature(*key, sums, sig));
  EXPECT_TRUE(verify_release_signature(*key, sums, split));
  EXPECT_FALSE(verify_release_signature(*key, sums + " ", sig));
  EXPECT_FALSE(verify_release_signature(*key, sums, "not base64!"));
  auto other = parse_signing_key(testing::TestKey().public_pem());
  EXPECT_FALSE(verify_release_signature(*other, sums, sig));
}

TEST(SigningKey, PinnedKeyFile) {
  testing::TempDir dir;
  EXPECT_FALSE(cosign_key_path(dir.path()).has_value());
  dir.write("cosign.pub", " \n\n");
  EXPECT_FALSE(cosign_key_path(dir.path()).has_value());
  ASSERT_TRUE(store_signing_key(dir.path(), "KEY\n").has_value());
  EXPECT_EQ(cosign_key_path(dir.path()), "KEY\n");
}

TEST(ReleaseDownload, AnAnswerClosedBeforeItsLengthIsCutShort) {
  const int port = testing::free_tcp_port();
  auto server = answer_once(port, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + std::string(600, 'x'));
  auto client = *build_http_client(curl_client_factory(), std::nullopt);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/cli/release.json";
  auto cut = download_release_file(*client, url, ReleaseFileBound{std::chrono::seconds(5), 1'000'000});
  server.join();
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().code, exit_code::kPathUnreachable);
  EXPECT_EQ(cut.error().message, url + ": the response is shorter than its Content-Length: nothing replaced");
}

TEST(ReleaseDownload, BoundsTheBody) {
  testing::LoopbackServer server;
  server.on("GET", "/cli/small", testing::Reply{200, "abcd", "text/plain"});
  server.on("GET", "/cli/big", testing::Reply{200, std::string(100, 'x'), "text/plain"});
  server.on("GET", "/cli/missing", testing::Reply{404, "not here", "text/plain"});
  auto client = *build_http_client(curl_client_factory(), std::nullopt);
  auto small = download_release_file(*client, server.url() + "/cli/small", ReleaseFileBound{std::chrono::seconds(5), 16});
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body, "abcd");
  auto missing = download_release_file(*client, server.url() + "/cli/missing", ReleaseFileBound{std::chrono::seconds(5), 16});
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
  auto big = download_release_file(*client, server.url() + "/cli/big", ReleaseFileBound{std::chrono::seconds(5), 16});
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code, exit_code::kPathUnreachable);
  EXPECT_EQ(big.error().message, server.url() + "/cli/big: the response exceeds the 16-byte limit: nothing replaced");
  server.stop();
  auto gone = download_release_file(*client, server.url() + "/cli/small", ReleaseFileBound{std::chrono::seconds(5), 16});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, exit_code::kUnavailable);
  EXPECT_TRUE(gone.error().message.starts_with("the CLI download (" + server.url() + "/cli/small) is unreachable: "));
}

}  // namespace
}  // namespace tavrel
