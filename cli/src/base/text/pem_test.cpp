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
