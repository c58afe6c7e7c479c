/*
 * Checks the crypto wrappers against fixed digests and against OpenSSL called directly. The first
 * test compares one-shot, streamed and keyed digests with known hex strings. The second takes a
 * certificate from a test authority through the PEM parser to the DER check, then signs with a key
 * made here and has the wrapper verify it, so signing and checking take separate paths.
 */
#include "cli/src/base/crypto/crypto.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "testing/test_ca.hpp"
#include "cli/src/base/text/pem.hpp"

namespace tavrel {
namespace {

std::string hex(const auto& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // High nibble first, two characters a byte: 0xa9 gives "a9".
  for (std::uint8_t b : digest) out += {kHex[b >> 4], kHex[b & 15]};
  return out;
}

TEST(CryptoTest, DigestsMatchKnownValues) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha1("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
  Sha256Stream stream;
  stream.update("a");
  stream.update("bc");
  EXPECT_EQ(stream.finish(), sha256("abc"));
  auto tag = hmac_sha256("Jefe", "what do ya want for nothing?");
  ASSERT_TRUE(tag);
  EXPECT_EQ(hex(*tag), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  auto other = hmac_sha256("Jefe", "what do ya want for nothing!");
  ASSERT_TRUE(other);
  EXPECT_TRUE(digests_equal(*tag, *tag));
  EXPECT_FALSE(digests_equal(*tag, *other));
  // Only the presence of a tag is checked: an empty key with empty data must not count as a
  // failure.
  EXPECT_TRUE(hmac_sha256("", ""));
}

TEST(CryptoTest, CertificatesAndSignatures) {
  testing::TestCa ca;
  auto der = parse_pem_certificates(ca.ca_pem());
  ASSERT_EQ(der.size(), 1u);
  EXPECT_TRUE(is_x509_der(der[0]));
  EXPECT_FALSE(is_x509_der(der[0] + "x"));
  EXPECT_FALSE(is_x509_der("not a certificate"));

  // A certificate is whole only as it is: a copy that is cut short, carries more, or has another
  // outer tag is not, however often its bytes were seen whole before.
  std::string other_tag = der[0];
  // DER opens a certificate with 0x30 (SEQUENCE); 0x31 is a SET, so only the tag differs while
  // length and content still fit.
  other_tag[0] = '\x31';
  struct Case {
    const char* name;
    std::string der;
    bool whole;
  } cases[] = {
      {"the same bytes", der[0], true},
      {"one byte short", der[0].substr(0, der[0].size() - 1), false},
      {"a trailing byte", der[0] + '\0', false},
      {"another outer tag", other_tag, false},
      {"nothing", "", false},
      {"the same bytes again", der[0], true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_x509_der(c.der), c.whole);
  }

  // Sign with a fresh P-256 key here, check through the module.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  unsigned char* spki = nullptr;
  // With a null pointer passed in, OpenSSL allocates the buffer, so it is copied into the string
  // before OPENSSL_free.
  int spki_len = i2d_PUBKEY(key, &spki);
  std::string public_der(reinterpret_cast<char*>(spki), spki_len);
  OPENSSL_free(spki);
  std::string data = "SHA256SUMS contents";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::size_t sig_len = 0;
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key), 1);
  // A null output asks only for the largest size the signature can take.
  EVP_DigestSign(ctx, nullptr, &sig_len, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(sig_len, '\0');
  ASSERT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  // An ECDSA signature in DER varies in length, so the unused tail goes: 72 bytes reserved and 70
  // written leaves 70.
  sig.resize(sig_len);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);

  // Compared with true and false because the result is an optional: one holding false would still
  // test as set. A key that cannot be parsed gives no value.
  EXPECT_EQ(verify_sha256_signature(public_der, data, sig), true);
  EXPECT_EQ(verify_sha256_signature(public_der, data + "!", sig), false);
  EXPECT_FALSE(verify_sha256_signature("junk", data, sig).has_value());
}

}  // namespace
}  // namespace tavrel
