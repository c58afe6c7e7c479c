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

}  // namespace
}  // namespace tavrel
