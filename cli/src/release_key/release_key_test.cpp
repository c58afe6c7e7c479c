/*
 * Checks how a release signing key is read, kept and used to decide which release version the
 * program accepts. The helpers make fresh key pairs with OpenSSL and sign texts as a release
 * would, so no key material is stored with the tests. Key parsing, signature checking, the bounded
 * download and the digest list are tested separately first. The last test joins them against a
 * local server: pinned key, signature over SHA256SUMS, digest of release.json, then the version in
 * it.
 */
#include "cli/src/release_key/release_key.hpp"

#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "cli/src/crypto/crypto.hpp"
#include "cli/src/http/http_build.hpp"
#include "cli/src/text/base64.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A curve name selects an elliptic-curve key, and null selects a 2048-bit RSA key.
// `EVP_PKEY_Q_keygen` takes its last argument through a variable argument list and reads a
// `size_t` for RSA, so the cast is needed: a plain int would have the wrong type there.
KeyPtr generate(const char* algorithm, const char* curve_or_null) {
  EVP_PKEY* key = curve_or_null ? EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, curve_or_null)
                                : EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm, static_cast<size_t>(2048));
  return KeyPtr(key, EVP_PKEY_free);
}

std::string public_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text has to be copied into `pem` before the
  // BIO is freed.
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

// Signs with SHA-256 and returns the signature as base64 text, the form `verify_release_signature`
// expects.
std::string sign(EVP_PKEY* key, std::string_view message) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key);
  size_t len = 0;
  // A null output buffer asks only for the largest possible signature length; the second call does
  // the signing.
  EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // An ECDSA signature varies in length and may be shorter than the maximum reported first, so the
  // unused zero bytes must go before encoding.
  sig.resize(len);
  return base64_encode(sig);
}

// Imitates a key pasted from an indented Windows text: "A\nB\n" becomes "  A\r\n  B\r\n  ", with
// the indent also left after the last line.
std::string crlf_indented(const std::string& pem) {
  std::string out;
  for (char c : pem) {
    if (c == '\n') out += "\r\n  ";
    else out += c;
  }
  return "  " + out;
}

TEST(SigningKey, ReadsOnlyP256PublicKeys) {
  auto ec = generate("EC", "P-256");
  const std::string pem = public_pem(ec.get());
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> error;
  };
  // The cases fail at successive stages: the PEM frame, the base64 within it, and the kind of key.
  // RSA and P-384 keys are well-formed public keys, so only the last stage can refuse them.
  const std::vector<Case> cases = {
      {"clean", pem, std::nullopt},
      {"CRLF and indented", crlf_indented(pem), std::nullopt},
      {"only the begin line", "-----BEGIN PUBLIC KEY-----\n", "not a PUBLIC KEY PEM"},
      {"a certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "not a PUBLIC KEY PEM"},
      {"not base64", "-----BEGIN PUBLIC KEY-----\n@@@@\n-----END PUBLIC KEY-----\n",
       "the key is not base64: invalid base64 text"},
      {"RSA", public_pem(generate("RSA", nullptr).get()), "not an ECDSA P-256 public key"},
      {"P-384", public_pem(generate("EC", "P-384").get()), "not an ECDSA P-256 public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parse_signing_key(c.text);
    if (c.error) {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error(), *c.error);
    } else {
      ASSERT_TRUE(key.has_value()) << key.error();
      // A P-256 key is held as an uncompressed curve point, whose first byte is 0x04.
      EXPECT_EQ((*key)[0], 0x04);
    }
  }
}

TEST(SigningKey, VerifiesSignaturesOverTheExactBytes) {
  auto ec = generate("EC", "P-256");
  auto key = parse_signing_key(public_pem(ec.get()));
  ASSERT_TRUE(key.has_value());
  const std::string sums = "0123  tavrel-linux-x86_64\n";
  const std::string sig = sign(ec.get(), sums);
  // Line breaks and spaces inside the signature text are ignored, but not in the signed text: one
  // added space there makes the check fail below.
  std::string split = sig.substr(0, 10) + "\n  " + sig.substr(10) + "\n";
  EXPECT_TRUE(verify_release_signature(*key, sums, sig));
  EXPECT_TRUE(verify_release_signature(*key, sums, split));
  EXPECT_FALSE(verify_release_signature(*key, sums + " ", sig));
  // A signature that cannot be decoded counts as a failed check and gives false, not a separate
  // error.
  EXPECT_FALSE(verify_release_signature(*key, sums, "not base64!"));
  auto other = parse_signing_key(public_pem(generate("EC", "P-256").get()));
  EXPECT_FALSE(verify_release_signature(*other, sums, sig));
}

// A missing file and one holding only white space both mean that no key is pinned. Storing
// replaces the blank file, and reading returns the text unchanged with its line feed. "KEY" is
// accepted because neither step parses it.
TEST(SigningKey, PinnedKeyFile) {
  testing::TempDir dir;
  EXPECT_FALSE(cosign_key_path(dir.path()).has_value());
  dir.write("cosign.pub", " \n\n");
  EXPECT_FALSE(cosign_key_path(dir.path()).has_value());
  ASSERT_TRUE(store_signing_key(dir.path(), "KEY\n").has_value());
  EXPECT_EQ(cosign_key_path(dir.path()), "KEY\n");
}

TEST(ReleaseDownload, BoundsTheBody) {
  testing::LoopbackServer server;
  server.on("GET", "/cli/small", testing::Reply{200, "abcd", "text/plain"});
  server.on("GET", "/cli/big", testing::Reply{200, std::string(100, 'x'), "text/plain"});
  server.on("GET", "/cli/missing", testing::Reply{404, "not here", "text/plain"});
  auto client = *build_http_client(curl_client_factory(), std::nullopt);
  auto small = download_release_file(*client, server.url() + "/cli/small", std::chrono::seconds(5), 16);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->status, 200);
  EXPECT_EQ(small->body, "abcd");
  // A 404 is a result and not an error, so the caller can judge the status. Its body is dropped
  // although its 8 bytes would fit the limit of 16.
  auto missing = download_release_file(*client, server.url() + "/cli/missing", std::chrono::seconds(5), 16);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "");
  auto big = download_release_file(*client, server.url() + "/cli/big", std::chrono::seconds(5), 16);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code, exit_code::kPathUnreachable);
  EXPECT_EQ(big.error().message, server.url() + "/cli/big: the response exceeds the 16-byte limit: nothing replaced");
  // With the server stopped the connection itself fails, which has a different exit code from an
  // oversized answer. Only the start of the message is compared, since the rest tells the cause.
  server.stop();
  auto gone = download_release_file(*client, server.url() + "/cli/small", std::chrono::seconds(5), 16);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().code, exit_code::kUnavailable);
  EXPECT_TRUE(gone.error().message.starts_with("the CLI download (" + server.url() + "/cli/small) is unreachable: "));
}

TEST(ReleaseSums, ReadsTheSignedFileList) {
  const std::string a(64, 'a'), b(64, 'b');
  using Sums = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::string text;
    std::optional<Sums> sums;
  };
  // An empty list is valid and gives an empty map, but a blank line is refused. A digest needs 64
  // lower-case hexadecimal digits, and the separator may be spaces or tabs. The leading asterisk
  // is a marker and not part of the name, so `x` and `*x` name the same file.
  const std::vector<Case> cases = {
      {"empty", "", Sums{}},
      {"binary marker, CRLF, last line without a line feed",
       a + " *tavrel-linux-x86_64\r\n" + b + "\t  release.json", Sums{{"release.json", b}, {"tavrel-linux-x86_64", a}}},
      {"blank line", a + " x\n\n", std::nullopt},
      {"one field", a + "\n", std::nullopt},
      {"three fields", a + " x y\n", std::nullopt},
      {"upper-case digest", std::string(64, 'A') + " x\n", std::nullopt},
      {"short digest", std::string(63, 'a') + " x\n", std::nullopt},
      {"name only asterisks", a + " **\n", std::nullopt},
      {"listed twice", a + " x\n" + b + " *x\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sums = parse_sha256sums(c.text);
    if (c.sums) {
      ASSERT_TRUE(sums.has_value()) << sums.error();
      EXPECT_EQ(*sums, *c.sums);
    } else {
      EXPECT_FALSE(sums.has_value());
    }
  }
  // Lines are counted from 1, and the name is reported without its marker.
  EXPECT_EQ(parse_sha256sums(a + " x\n" + b + " *x\n").error(), "SHA256SUMS line 2: x is listed twice");
}

TEST(ReleaseSums, SignedReleaseVersionTrustsOnlyWhatTheSignatureVouchesFor) {
  auto ec = generate("EC", "P-256");
  testing::TempDir config;
  testing::LoopbackServer server;
  const std::string record = R"({"version":"2.4.0"})";
  // Sets up a whole release. The file, the digest listed for it and the signer are chosen
  // separately, so each step below can break one link and leave the others intact. Publishing
  // again relies on the new replies taking the place of the old ones.
  auto publish = [&](const std::string& release_json, const std::string& listed_digest, EVP_PKEY* signer) {
    const std::string sums = listed_digest + "  release.json\n" + std::string(64, 'c') + "  tavrel-linux-x86_64\n";
    server.on("GET", "/cli/SHA256SUMS", testing::Reply{200, sums, "text/plain"});
    server.on("GET", "/cli/SHA256SUMS.sig", testing::Reply{200, sign(signer, sums), "text/plain"});
    server.on("GET", "/cli/release.json", testing::Reply{200, release_json, "application/json"});
  };
  auto client = *build_http_client(curl_client_factory(), std::nullopt);
  const std::string base = server.url() + "/cli";
  publish(record, sha256_hex(record), ec.get());
  EXPECT_EQ(signed_release_version(*client, config.path(), base).error(), "no release signing key is pinned");

  ASSERT_TRUE(store_signing_key(config.path(), public_pem(ec.get())).has_value());
  EXPECT_EQ(signed_release_version(*client, config.path(), base), "2.4.0");

  auto stranger = generate("EC", "P-256");
  // The content is the same as in the accepted release and only the signer differs, so the refusal
  // comes from the signature alone.
  publish(record, sha256_hex(record), stranger.get());
  EXPECT_EQ(signed_release_version(*client, config.path(), base).error(),
            "SHA256SUMS does not verify under the pinned release signing key");
  // The list is properly signed but still holds the digest of the earlier record, so the changed
  // file is refused and 9.9.9 is not returned.
  publish(R"({"version":"9.9.9"})", sha256_hex(record), ec.get());
  EXPECT_EQ(signed_release_version(*client, config.path(), base).error(),
            "release.json differs from its digest in the signed SHA256SUMS");
  // Signature and digest both match here, which leaves the empty version as the sole reason for
  // the refusal.
  const std::string nameless = R"({"version":""})";
  publish(nameless, sha256_hex(nameless), ec.get());
  EXPECT_EQ(signed_release_version(*client, config.path(), base).error(), "the signed release.json names no version");
}

}  // namespace
}  // namespace tavrel
