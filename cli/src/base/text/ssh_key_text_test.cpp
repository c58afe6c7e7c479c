// A public-key line as a `.pub` file holds it, against what is not one.

#include <gtest/gtest.h>

#include <string>

#include "cli/src/base/text/ssh_key_text.hpp"

namespace tavrel {
namespace {

constexpr const char* kEd25519 = "AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl";
constexpr const char* kRsa = "AAAAB3NzaC1yc2EAAAABAwAAAAEF";

TEST(SshPublicKeyLine, OneKnownKeyWithItsOwnBodyAndAComment) {
  const std::string ed = std::string("ssh-ed25519 ") + kEd25519;
  struct Case {
    std::string text;
    std::string comment;  // for a line that reads
    std::string refusal;  // the start of the reason, for one that does not
  };
  const Case cases[] = {
      {"  " + ed + " me@pc \n", "me@pc", ""},
      {ed, "", ""},
      {std::string("ssh-rsa ") + kRsa + " two words", "two words", ""},
      {ed + " a\n" + ed + " b\n", "", "is not one public-key line"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n-----END OPENSSH PRIVATE KEY-----\n", "",
       "holds a private key"},
      {"-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----", "", "holds a private key"},
      {"PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: me\nPublic-Lines: 2\nAAAA\nAAAA\n"
       "Private-Lines: 1\nAAAA\nPrivate-MAC: 00\n",
       "", "holds a private key"},
      {std::string("ssh-ed25519 ") + kRsa, "", "is not one public-key line: its body is not the Base64 of a ssh-ed25519"},
      {"ssh-ed25519 not*base64", "", "is not one public-key line: its body"},
      {std::string("x-key ") + kEd25519, "", "is not one public-key line"},
      {"ssh-ed25519", "", "is not one public-key line"},
      {"", "", "is not one public-key line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_ssh_public_key_line(c.text);
    if (c.refusal.empty()) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->comment, c.comment);
    } else {
      ASSERT_FALSE(read);
      EXPECT_TRUE(read.error().starts_with(c.refusal)) << read.error();
    }
  }
}

}  // namespace
}  // namespace tavrel
