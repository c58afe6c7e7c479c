#include "cli/src/base/text/pem.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/text/base64.hpp"

namespace tavrel {
namespace {

const std::string kBegin = "-----BEGIN CERTIFICATE-----";
const std::string kEnd = "-----END CERTIFICATE-----";

TEST(ParsePemCertificates, ReadsBlocksInOrder) {
  const std::string first = "first certificate bytes \x01\x02\xFF";
  const std::string second = "second";
  const std::string b1 = base64_encode(first);
  struct Case {
    const char* name;
    std::string pem;
    std::vector<std::string> der;
  };
  const Case cases[] = {
      {"empty text", "", {}},
      {"no blocks", "just a comment\n", {}},
      {"two blocks with surrounding text, CRLF and indented lines",
       "Subject: lab CA\r\n" + kBegin + "\r\n  " + b1.substr(0, 12) + "\r\n\t" + b1.substr(12) +
           "  \r\n" + kEnd + "\r\nbetween\r\n   " + kBegin + "\r\n" + base64_encode(second) + "\r\n" +
           kEnd,
       {first, second}},
      {"unicode white space around lines",
       "\xC2\xA0" + kBegin + "\xE3\x80\x80\n" + base64_encode(second) + "\xE2\x80\x89\n" + kEnd + "\n",
       {second}},
      {"corrupt block skipped, next block kept",
       kBegin + "\nZm9v!!\n" + kEnd + "\n" + kBegin + "\n" + base64_encode(second) + "\n" + kEnd + "\n",
       {second}},
      {"non-canonical padding skipped", kBegin + "\nZh==\n" + kEnd + "\n", {}},
      {"BEGIN inside a block restarts it",
       kBegin + "\nZm9v\n" + kBegin + "\n" + base64_encode(second) + "\n" + kEnd + "\n", {second}},
      {"unterminated last block dropped",
       kBegin + "\n" + base64_encode(second) + "\n" + kEnd + "\n" + kBegin + "\nZm9v\n", {second}},
      {"END without BEGIN ignored", kEnd + "\nZm9v\n" + kEnd + "\n", {}},
      {"other block types ignored",
       "-----BEGIN PRIVATE KEY-----\nZm9v\n-----END PRIVATE KEY-----\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_pem_certificates(c.pem), c.der);
  }
}

TEST(FirstPemCertificate, OnlyTheFirstBlockCounts) {
  const std::string b1 = base64_encode("first"), b2 = base64_encode("second");
  struct Case {
    const char* name;
    std::string pem;
    std::optional<std::string> der;
  };
  const Case cases[] = {
      {"two certificates", kBegin + "\n" + b1 + "\n" + kEnd + "\n" + kBegin + "\n" + b2 + "\n" + kEnd + "\n", "first"},
      {"markers within a line, white space in the body", "x" + kBegin + b1.substr(0, 4) + " \r\n\xC2\xA0" + b1.substr(4) + kEnd,
       "first"},
      {"a first body that does not decode is not passed over",
       kBegin + "\nZm9v!!\n" + kEnd + "\n" + kBegin + "\n" + b2 + "\n" + kEnd + "\n", std::nullopt},
      {"no END", kBegin + "\n" + b1 + "\n", std::nullopt},
      {"no BEGIN", b1 + "\n" + kEnd + "\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_pem_certificate(c.pem), c.der);
  }
}

std::string pem_section(const std::string& type, const std::string& der) {
  return "-----BEGIN " + type + "-----\n" + base64_encode(der) + "\n-----END " + type + "-----\n";
}

TEST(ReadPemPrivateKey, FirstKeySectionOfAnyOfTheThreeForms) {
  struct Case {
    const char* name;
    std::string pem;
    std::optional<PemPrivateKey> key;
    std::optional<std::string> error;
  };
  const std::string cert = pem_section("CERTIFICATE", "cert");
  const Case cases[] = {
      {"PKCS#8 after a certificate", cert + pem_section("PRIVATE KEY", "p8"), PemPrivateKey{"PRIVATE KEY", "p8"}, {}},
      {"PKCS#1, CRLF", "\r\n" + pem_section("RSA PRIVATE KEY", "p1"), PemPrivateKey{"RSA PRIVATE KEY", "p1"}, {}},
      {"SEC1 before another key", pem_section("EC PRIVATE KEY", "sec1") + pem_section("PRIVATE KEY", "p8"),
       PemPrivateKey{"EC PRIVATE KEY", "sec1"}, {}},
      {"certificates only", cert + cert, std::nullopt, {}},
      {"no sections", "just text\n", std::nullopt, {}},
      {"key body not base64", "-----BEGIN PRIVATE KEY-----\nZm9v!!\n-----END PRIVATE KEY-----\n", std::nullopt,
       "the PRIVATE KEY section is not base64"},
      {"key never ends", "-----BEGIN PRIVATE KEY-----\nZm9v\n", std::nullopt,
       "the PRIVATE KEY section has no END line"},
      {"END of another type", "-----BEGIN PRIVATE KEY-----\nZm9v\n-----END CERTIFICATE-----\n", std::nullopt,
       "the PRIVATE KEY section ends with END CERTIFICATE"},
      {"broken section before the key", "-----BEGIN CERTIFICATE-----\n" + pem_section("PRIVATE KEY", "p8"),
       std::nullopt, "a BEGIN PRIVATE KEY line inside the CERTIFICATE section"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_pem_private_key(c.pem);
    if (c.error) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), *c.error);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.key);
    }
  }
}

TEST(ReadPemCertificateChain, EveryCertificateInOrderOrWhyNot) {
  const auto chain = read_pem_certificate_chain(pem_section("CERTIFICATE", "leaf") + pem_section("PRIVATE KEY", "k") +
                                                pem_section("CERTIFICATE", "ca"));
  ASSERT_TRUE(chain.has_value()) << chain.error();
  EXPECT_EQ(*chain, (std::vector<std::string>{"leaf", "ca"}));
  EXPECT_EQ(read_pem_certificate_chain(pem_section("PRIVATE KEY", "k")).error(), "no CERTIFICATE section");
  EXPECT_EQ(read_pem_certificate_chain(pem_section("CERTIFICATE", "leaf") + "-----BEGIN CERTIFICATE-----\nZm9v\n").error(),
            "the CERTIFICATE section has no END line");
}

// OpenSSL's own form: one block per certificate, 64-column lines, LF, a final LF; read back to
// the same certificates.
TEST(PemEncodeCertificates, OneCanonicalBlockEach) {
  const std::string long_der(90, '\x30');
  const std::string short_der = "\x30\x03\x02\x01\x05";
  const std::string pem = pem_encode_certificates({long_der, short_der});
  const std::string body = base64_encode(long_der);
  EXPECT_EQ(pem, "-----BEGIN CERTIFICATE-----\n" + body.substr(0, 64) + "\n" + body.substr(64) +
                     "\n-----END CERTIFICATE-----\n-----BEGIN CERTIFICATE-----\n" + base64_encode(short_der) +
                     "\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(parse_pem_certificates(pem), (std::vector<std::string>{long_der, short_der}));
  EXPECT_EQ(pem_encode_certificates({}), "");
}

TEST(PemBlockTypes, EveryMarkerWhereverItStands) {
  EXPECT_EQ(pem_block_types("-----BEGIN CERTIFICATE-----\nZm9v\n-----END CERTIFICATE-----\n"
                            "note -----BEGIN TRUSTED CERTIFICATE-----\r\n  -----BEGIN X509 CRL\n"),
            (std::vector<std::string>{"CERTIFICATE", "TRUSTED CERTIFICATE", "X509 CRL"}));
  EXPECT_TRUE(pem_block_types("-----END CERTIFICATE-----\n").empty());
}

}  // namespace
}  // namespace tavrel
