#include "desktop/src/core/mask.hpp"

#include <gtest/gtest.h>

namespace tavrel::desktop {
namespace {

TEST(Mask, HidesTheValuesAfterSecretWordsAndTokenShapedWords) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"token: abc", "token: [hidden]"},
      {"secret:  abc rest", "secret:  [hidden] rest"},
      {"PASSWORD=hunter2 ok", "PASSWORD=[hidden] ok"},
      {"pwd hunter2", "pwd [hidden]"},
      {"the tokens were fine", "the tokens were fine"},
      {"push with glpat-abcdef123", "push with [hidden]"},
      {"GLPAT-XYZ", "[hidden]"},
      {"glpat-", "[hidden]"},
      {"glpat", "glpat"},
      {"ends with apikey:", "ends with apikey:"},
      {"  two  spaces  ", "  two  spaces  "},
      {"nothing here", "nothing here"},
      {"", ""},
      {"Token:x secret= y", "Token:[hidden] secret= [hidden]"},
      {"sent Authorization: Bearer eyJabc.def rest", "sent Authorization: Bearer [hidden] rest"},
      {"authorization: Basic dXNlcjpwdw==", "authorization: Basic [hidden]"},
      {"Authorization: eyJabc", "Authorization: [hidden]"},
      {"the authorization was refused", "the authorization was refused"},
      // The header as a tool prints it: quoted on a command line, a member of JSON, its value joined.
      {R"(curl -H "Authorization: Bearer eyJabc" https://x)", R"(curl -H "Authorization: Bearer [hidden] https://x)"},
      {R"({"Authorization": "Bearer eyJabc"})", R"({"Authorization": "Bearer [hidden])"},
      {R"({"authorization":"Bearer eyJabc"})", R"({"authorization":"Bearer [hidden])"},
      {"Authorization:eyJabc rest", "Authorization:[hidden] rest"},
      {R"('Authorization:"eyJabc"')", R"('Authorization:"[hidden])"},
      {"authorizations: 3", "authorizations: 3"},
      {"GET /v1?api_key=abc123 failed", "GET /v1?api_key=[hidden] failed"},
      {"API_KEY= abc123", "API_KEY= [hidden]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mask_secret_values(c.in), c.out);
  }
}

}  // namespace
}  // namespace tavrel::desktop
