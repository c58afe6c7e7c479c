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
      // An option naming a secret, as a command line a tool echoes writes it.
      {"sqlcmd -U sa --password hunter2 -d x", "sqlcmd -U sa --password [hidden] -d x"},
      {"-password hunter2", "-password [hidden]"},
      {"--db-password hunter2 --api-token abc", "--db-password [hidden] --api-token [hidden]"},
      {"--max-tokens 3", "--max-tokens 3"},
      // A quoted value with blanks in it is hidden to its closing quote.
      {"PASSWORD='a b' next", "PASSWORD=[hidden] next"},
      {R"({"password": "my secret phrase", "x": 1})", R"({"password": [hidden], "x": 1})"},
      {"token: 'never closed rest", "token: [hidden]"},
      // The user-info of an address: a password or a token a remote or a proxy was given.
      {"fatal: unable to access 'https://ci:s3cret@git.example/x.git/': 403",
       "fatal: unable to access 'https://[hidden]@git.example/x.git/': 403"},
      {"proxy http://t0ken@proxy.example:3128 refused", "proxy http://[hidden]@proxy.example:3128 refused"},
      {"https://git.example/a@b and ssh://git.example", "https://git.example/a@b and ssh://git.example"},
      {"write to a@b.example", "write to a@b.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(mask_secret_values(c.in), c.out);
  }
}

}  // namespace
}  // namespace tavrel::desktop
