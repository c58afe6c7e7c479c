#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "cli/src/base/mask/line_reference.hpp"
#include "cli/src/base/mask/mask.hpp"

namespace tavrel {
namespace {

struct LineCase {
  const char* name;
  std::string input;
  std::string expected;
};

void check_lines(const std::vector<LineCase>& cases, std::string (*mask)(std::string_view)) {
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask(c.input), c.expected);
    EXPECT_EQ(mask(c.expected), c.expected) << "masking a masked line changes it";
  }
}

std::string redact_plain(std::string_view text) { return redact_secret_matches(Redactor{}, text); }

TEST(RedactSecretMatches, FivePatternsOnRealLines) {
  check_lines(
      {
          {"curl -v authorization header", "> Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.x",
           "> Authorization: ***"},
          {"header ends at the line feed", "Authorization: Basic dXNlcjpwYXNz\nHost: lab",
           "Authorization: ***\nHost: lab"},
          {"lower-case bearer mid-line", "retry with bearer    abc.DEF-12_3~4 then give up",
           "retry with bearer *** then give up"},
          {"basic takes the next word", "* Server auth using Basic with user",
           "* Server auth using Basic *** user"},
          {"the word token names no credential", "the hooks' Bearer token is empty; Basic TOKEN",
           "the hooks' Bearer token is empty; Basic TOKEN"},
          {"a credential that begins with the word goes", "Bearer tokenABC and bearer token.x",
           "Bearer *** and bearer ***"},
          {"env dump", "DB_PASSWORD=hunter2;HOME=/home/dev", "DB_PASSWORD=***;HOME=/home/dev"},
          {"quoted env value", "export GITLAB_TOKEN=\"glpat abc\" && run",
           "export GITLAB_TOKEN=*** && run"},
          {"json member loses value and quotes",
           R"({"access_token": "abc.def", "expires_in": 3600})",
           R"({"access_token": ***, "expires_in": 3600})"},
          {"single-quoted yaml value", "client_secret: 'a b c', next", "client_secret: ***, next"},
          {"credential names no secret", "revoking the workspace credential: not done without --yes",
           "revoking the workspace credential: not done without --yes"},
          {"a credential's token still goes", "git_credential_token=abc123 ok", "git_credential_token=*** ok"},
          {"query parameters", "GET /cb?code=4/0AbC&state=xyz123&lang=en HTTP/1.1",
           "GET /cb?code=***&state=***&lang=en HTTP/1.1"},
          {"query value ends at the fragment", "https://x/cb?session_state=a.b#top",
           "https://x/cb?session_state=***#top"},
          {"key word wins over the query rule", "https://x/y?app.client_secret=zz#top",
           "https://x/y?app.client_secret=***"},
          {"signature parameter", "https://blob/x?sv=2021&sig=AbC%2F1&se=1",
           "https://blob/x?sv=2021&sig=***&se=1"},
          {"url password keeps user", "clone postgres://app:s3cr3t@db.lab:5432/app",
           "clone postgres://app:***@db.lab:5432/app"},
          {"scheme after digits", "see 1https://u:p@h/", "see 1https://u:***@h/"},
          {"password holding @", "clone https://app:p@ss@db.lab/x", "clone https://app:***@db.lab/x"},
          {"password holding ? and #", "clone https://app:p?a#ss@db.lab/x", "clone https://app:***@db.lab/x"},
          // A web address's user alone is where a token stands ("https://<token>@host"); a login
          // name before another scheme's host stays.
          {"a web address's user alone", "from https://glpat-AbC123@get.lab/x and HTTP://t@h",
           "from https://***@get.lab/x and HTTP://***@h"},
          {"a web address a tool fetches", "pip: git+https://ghp_Tok123@github.com/o/r.git",
           "pip: git+https://***@github.com/o/r.git"},
          {"a user alone holding @", "see https://a@b@git.lab/x", "see https://***@git.lab/x"},
          {"a login name of another scheme", "ssh://git@git.lab/x rdp://Administrator@10.0.0.1 xhttps://u@h",
           "ssh://git@git.lab/x rdp://Administrator@10.0.0.1 xhttps://u@h"},
          {"quoted value before a brace", "{\"password\":\"zzz\"}", "{\"password\":***}"},
          {"masked value before a brace", "{\"password\":***}", "{\"password\":***}"},
          {"quoted value with more after it", "password:\"x\":\"BeA/, y", "password:***, y"},
          {"a bare value holding quotes and brackets is masked whole", "x password=pa)s'\"s}w]0 y", "x password=*** y"},
          {"a bare value runs to white space, over the quote that closes the text around it",
           "it begins \"access_token: abc.def\"...): is the CLI older", "it begins \"access_token: *** is the CLI older"},
          {"a bare value runs over a brace", "{token: abc}", "{token: ***"},
          {"a quote that never closes is still masked", "password: \"abc rest", "password: *** rest"},
          // A key that ends a path names an address: the word after it is the program's own.
          {"a key that ends a path keeps the word after it",
           "/api/admin/users/u1/reset-password: unexpected answer (HTTP 502); /v1/token=x",
           "/api/admin/users/u1/reset-password: unexpected answer (HTTP 502); /v1/token=x"},
          {"a key in a path with no authority", "file:///srv/app-secret: missing", "file:///srv/app-secret: missing"},
          {"a key that begins an address's user part goes", "h://db-password=x@host", "h://db-password=***"},
          {"a key joined by hyphens is still a key", "--db-password=hunter2 x-api-token: abc",
           "--db-password=*** x-api-token: ***"},
          {"a key after a path is still a key", "/etc/app password=hunter2", "/etc/app password=***"},
          {"nothing to hide", "2024-05-01T10:00:00Z INFO build finished in 12s",
           "2024-05-01T10:00:00Z INFO build finished in 12s"},
          {"unicode key", "schlüssel_token=abc123 ok", "schlüssel_token=*** ok"},
          {"kelvin sign folds onto k", "to\xE2\x84\xAA" "en=abc", "to\xE2\x84\xAA" "en=***"},
          {"invalid utf-8 is repaired, then masked", "password=se\xFF" "cret rest",
           "password=***" " rest"},
      },
      redact_plain);
}

TEST(RedactSecretMatches, KnownValuesLongestFirst) {
  const Redactor redactor({"hunter2", "abc", "postgres://app:hunter2@db/app", "hunter2"});
  EXPECT_EQ(redactor.known_values(),
            (std::vector<std::string>{"postgres://app:hunter2@db/app", "hunter2"}));
  EXPECT_EQ(redact_secret_matches(redactor, "dsn postgres://app:hunter2@db/app pw hunter2 abc"),
            "dsn *** pw *** abc");
  // Values of three characters or fewer never count, whatever their bytes.
  const Redactor short_only({"abc", "ab", "\xC3\xA9\xC3\xA9\xC3\xA9"});
  EXPECT_TRUE(short_only.known_values().empty());
  EXPECT_EQ(redact_secret_matches(short_only, "abc ab"), "abc ab");
  // A known value is found even when the line around it is not valid UTF-8.
  EXPECT_EQ(redact_secret_matches(Redactor({"s3cr3tvalue"}), "\xFFs3cr3tvalue\xFE"),
            "\xEF\xBF\xBD***\xEF\xBF\xBD");
  EXPECT_EQ(build_redaction_patterns(std::vector<const char*>{"hunter2"}).known_values(),
            std::vector<std::string>{"hunter2"});
}

// A key=value replacement just before an "@" becomes part of a URL's password; the patterns run
// again until nothing changes, so a redacted text stays as it is when redacted once more.
TEST(RedactSecretMatches, RedactingTwiceChangesNothing) {
  for (const char* text : {"x://u&token:/,@h", "see rntet://oQ&etoken9q:/,@ now", "a://b:c@d token=/,@e"}) {
    SCOPED_TRACE(text);
    const std::string once = redact_plain(text);
    EXPECT_EQ(redact_plain(once), once);
  }
  EXPECT_EQ(redact_plain("x://u&token:/,@h"), "x://u&token:***");
  // Five layers around a known value, each peeled by one run of the patterns.
  const Redactor known({"Zq7vK2mW9xR4tY8pL3nB"});
  const std::string nested = redact_secret_matches(known, std::string("\xff" "\xff" "\xff" "\xfd" "\xff" "s_rn\x19" "et://oQ\xe1" "etoken9q:/,@\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "kenken9q:/,@Zq7vK2mW9xR4tY8pL3nB\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "ken9q:/`,@\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "@c\xb0" "\x92" "9q:/`,@\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "\xf3" "@c\xb0" "\x92" ""));
  EXPECT_EQ(redact_secret_matches(known, nested), nested);
}

TEST(RedactSecretMatches, ATextOfVeryManyLayersIsWithheldWhole) {
  // Each ",@/" is one layer: masking the password makes the next ",@" end a user part again.
  const auto layered = [](int layers) {
    std::string text = "e://token:";
    for (int i = 0; i < layers; ++i) text += ",@/";
    return text + ",@";
  };
  struct Case {
    int layers;
    const char* redacted;
  };
  for (const Case& c : {Case{1, "e://token:***"}, Case{29, "e://token:***"}, Case{40, "***"}, Case{200'000, "***"}}) {
    SCOPED_TRACE(c.layers);
    const std::string once = redact_plain(layered(c.layers));
    EXPECT_EQ(once, c.redacted);
    EXPECT_EQ(redact_plain(once), once);
  }
}

TEST(MaskOutputLine, RealToolOutput) {
  check_lines(
      {
          {"git remote drops the whole user part",
           "origin\thttps://oauth2:glpat-AbCdEf1234567890xyz@gitlab.lab/team/app.git (fetch)",
           "origin\thttps://gitlab.lab/team/app.git (fetch)"},
          {"user name only", "fatal: could not read from https://deploy@git.lab/x.git",
           "fatal: could not read from https://git.lab/x.git"},
          {"password holding @", "fatal: https://u:p@ss@git.lab/x.git", "fatal: https://git.lab/x.git"},
          {"password holding ? and #", "fatal: https://u:p?a#ss@git.lab/x.git", "fatal: https://git.lab/x.git"},
          // A "?" or "#" may be a password's own: the user part runs to the "@" all the same.
          {"@ after a query-like part", "see https://git.lab?x=1@2", "see https://2"},
          // Once the value is masked, what follows the "://" is a user part: it goes too, or a
          // second masking would change the line.
          {"masked value that ended the authority", "see s://token=/&@h/x", "see s://h/x"},
          // Removing the user part leaves ":///" before the key that ended a path: still a path.
          {"a spared key after a removed user part", "h://password=/&@/token=x", "h:///token=x"},
          // The word mask's "***" inside the run before a spared key leaves it a path's end.
          {"a spared key after a masked run", "/Zq7vK2mW9xR4tY8pL3nB-secret=x", "/***-secret=x"},
          {"a taken key after a masked run", "Zq7vK2mW9xR4tY8pL3nB_token=x", "***_token=***"},
          {"masked query value before a fragment", "GET /cb?token=;#top", "GET /cb?token=***#top"},
          {"token-shaped word", "npm notice token AbCdEf0123456789AbCdEf0123456789xyz",
           "npm notice token ***"},
          {"run after a dash", "key-Ab1Cd2Ef3Gh4Ij5Kl6Mn7 ok", "key-*** ok"},
          {"spacing kept", "a  b   c", "a  b   c"},
          {"invalid utf-8 token still masked", "key \xFF AbCdEfGhIjKlMnOpQrStUv123",
           "key \xEF\xBF\xBD ***"},
          {"patterns then words", "curl -H 'Authorization: token abc' https://u:p@h/x?token=1",
           "curl -H 'Authorization: ***"},
      },
      mask_output_line);
}

// Lines far beyond what the engine walks within its limits, and lines built to make a scan
// quadratic: the masks still hide what follows and finish in one pass.
TEST(MaskOutputLine, HugeLinesFailClosed) {
  {
    const std::string line = std::string(10'000'000, 'w') + " password=hunter2 tail";
    const std::string masked = mask_output_line(line);
    EXPECT_EQ(masked.find("hunter2"), std::string::npos);
    EXPECT_EQ(redact_plain(line).find("hunter2"), std::string::npos);
  }
  {
    std::string line;
    for (int i = 0; i < 1'000'000; ++i) line += "&x";
    line += "&token=hunter2";
    EXPECT_EQ(mask_output_line(line).find("hunter2"), std::string::npos);
    EXPECT_EQ(redact_plain(line).find("hunter2"), std::string::npos);
  }
}

TEST(MaskOutputLine, NonAsciiTextIsMaskedLikeAscii) {
  check_lines(
      {
          {"umlauts around a key", "Prüfung: password=hunter2 für müller",
           "Prüfung: password=*** für müller"},
          {"kelvin sign reads as k", "to\xE2\x84\xAA" "en=abc ok", "to\xE2\x84\xAA" "en=*** ok"},
          {"long s reads as s", "pa\xC5\xBFsword: abc", "pa\xC5\xBFsword: ***"},
          {"url user part after non-ascii", "клон https://u:p@git.lab/x", "клон https://git.lab/x"},
          {"plain non-ascii stays", "Сборка завершена: 42 файла", "Сборка завершена: 42 файла"},
      },
      mask_output_line);
}

TEST(MaskSecretWord, WholeWordAndRuns) {
  struct Case {
    const char* name;
    std::string word;
    std::string expected;
  };
  const std::string forty_lower(40, 'q');
  for (const Case& c : std::vector<Case>{
           {"40 letters and digits", "a1b2c3d4e5f6g7h8i9j0a1b2c3d4e5f6g7h8i9j0", "***"},
           {"40 lower-case letters stay", forty_lower, forty_lower},
           {"31 bytes: only the run goes", "Ab1Cd2Ef3Gh4Ij5Kl6Mn7-op8/qr9_s", "***-op8/qr9_s"},
           {"32 bytes: the whole word goes", "Ab1Cd2Ef3Gh4Ij5Kl6Mn7-op8/qr9_st", "***"},
           {"32 bytes without a digit", "AbCdEfGhIjKlMnOpQrStUvWxYz-abcde", "***-abcde"},
           {"run inside punctuation", "id=AbCdEfGhIjKlMnOpQrStUvWx)", "id=***)"},
           {"19 mixed characters stay", "AbCdEfGhIjKlMnOpQrS", "AbCdEfGhIjKlMnOpQrS"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_secret_word(c.word), c.expected);
  }
  EXPECT_EQ(mask_secret_words("x  a1b2c3d4e5f6g7h8i9j0a1b2c3d4e5f6g7h8i9j0 "), "x  *** ");
}

TEST(LooksLikeSecret, Thresholds) {
  struct Case {
    std::string run;
    bool expected;
  };
  for (const Case& c : std::vector<Case>{
           {"abcdefghijklmnopqr1", false},   // 19 characters
           {"abcdefghijklmnopqr12", true},   // 20 with a digit
           {std::string(30, 'z'), false},    // one case only
           {"ABCDEFGHIJklmnopqrst", true},   // both cases
           {"ABCDEFGHIJ-lmnopqrst1", false}, // not only letters and digits
       }) {
    SCOPED_TRACE(c.run);
    EXPECT_EQ(looks_like_secret(c.run), c.expected);
  }
}

TEST(MaskUrlCredentials, KeepsTheMaskedTail) {
  std::string ten;
  for (int i = 1; i <= 10; ++i) ten += "line " + std::to_string(i) + "\r\n";
  EXPECT_EQ(mask_url_credentials(ten, 3),
            (std::vector<std::string>{"line 8", "line 9", "line 10"}));
  // Every line counts as it came, blank ones and the spacing of the output too.
  EXPECT_EQ(mask_url_credentials("  https://u:p@h/a  \n\n   \npassword=x", 8),
            (std::vector<std::string>{"  https://h/a  ", "", "   ", "password=***"}));
  EXPECT_TRUE(mask_url_credentials("", 3).empty());
}

TEST(MaskSecretArguments, Signatures) {
  check_lines(
      {
          {"first non-blank line", "\n  \nerror 404 C:\\Users\\dev\\file.txt\nnext",
           "error # <path>"},
          {"white space only", " \t \n ", ""},
          {"github token in any case", "auth failed for GHP_abcdef", "auth failed for <redacted>"},
          {"password option", "--db-password=hunter2 failed", "<redacted> failed"},
          {"bare password key", "password= missing", "password= missing"},
          {"bearer then anything", "bearer xyz rejected", "bearer <redacted> rejected"},
          // An option naming a secret takes its value as the next word as often as after a "=".
          {"password option, value apart", "mysql -u root --password hunter2pw failed",
           "mysql -u root --password <redacted> failed"},
          {"token option, value apart", "glab auth login --token abcdef --hostname h",
           "glab auth login --token <redacted> --hostname h"},
          {"single-dash secret option", "tool -api-key k3y rejected", "tool -api-key <redacted> rejected"},
          {"option not naming a secret", "git --branch main failed", "git --branch main failed"},
          {"pwd key, as mysql reads one", "MYSQL_PWD=swordfish mysql -u root", "<redacted> mysql -u root"},
          {"authorization header", "Authorization: Bearer abc", "Authorization: Bearer <redacted>"},
          {"punctuation goes with the word", "bad (token=abc) here", "bad <redacted> here"},
          {"value with a slash is a path", "url=https://x/y", "<path>"},
          {"home path", "open ~/src/app failed", "open <path> failed"},
          {"secret-looking run", "key 'AbCdEfGhIjKlMnOpQrSt1',", "key <redacted>"},
          {"hex and numbers", "commit deadbeef1234 at 1.2.10 deadbeef abc123 build42xyz",
           "commit <hex> at #.#.# deadbeef abc# build#xyz"},
          {"digits only", "code 1234567", "code #"},
          {"unicode spaces", "fehler\xC2\xA0\xC2\xA0\xC3\xBC" "ber 12", "fehler über #"},
      },
      mask_secret_arguments);
  EXPECT_EQ(mask_secret_arguments(std::string(300, 'x')).size(), 200u);
}

TEST(NormalizeFailureText, Table) {
  check_lines(
      {
          {"numbers", "error 404 at line 17", "error # at line #"},
          {"commit id", "0123456789abcdef0123456789abcdef01234567", "<hex>"},
          {"letters only", "deadbeef", "deadbeef"},
          {"several lines", "one\n  two\tthree\n", "one two three"},
          {"empty", "", ""},
      },
      normalize_failure_text);
  const std::string long_text(150, 'a');
  const std::string cut = normalize_failure_text(long_text + " " + std::string(100, "\xC3\xBC"[0]));
  EXPECT_LE(cut.size(), 300u);
  // The limit counts characters, not bytes, and never splits one.
  std::string umlauts;
  for (int i = 0; i < 250; ++i) umlauts += "\xC3\xBC";
  EXPECT_EQ(normalize_failure_text(umlauts).size(), 400u);
}

TEST(SecretNames, KeysLinesAndPunctuation) {
  const std::set<std::string, std::less<>> table{"api_key"};
  EXPECT_TRUE(is_secret_key_name("DB_PASSWORD", {}));
  EXPECT_TRUE(is_secret_key_name("Vault_Pwd", {}));
  EXPECT_TRUE(is_secret_key_name("api_key", table));
  EXPECT_FALSE(is_secret_key_name("API_KEY", table));
  EXPECT_FALSE(is_secret_key_name("host", table));
  EXPECT_FALSE(line_names_no_secret("Invalid PassWord for user dev"));
  EXPECT_FALSE(line_names_no_secret("Credential manager failed"));
  EXPECT_TRUE(line_names_no_secret("Access is denied."));
  int wrapping = 0;
  for (char32_t c = 0; c < 0x3000; ++c) wrapping += is_wrapping_punctuation(c);
  EXPECT_EQ(wrapping, 13);
  EXPECT_TRUE(is_wrapping_punctuation('`'));
  EXPECT_FALSE(is_wrapping_punctuation('.'));
}

// The vector UTF-8 check equals the byte-at-a-time one: on every edge of the encoding, at every
// place of a 32-byte block (the ends of blocks and of the line included), and on random mixes.
TEST(MaskOutputLine, VectorUtf8CheckEqualsTheBytewiseOne) {
  const std::vector<std::string> pieces = {
      "a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC5\xBF", "\xE2\x84\xAA",  // valid, two fold
      "\xC0\xAF", "\xC1\xBF", "\xE0\x80\xAF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xFF", "\x80", "\xBF\xBF", "\xC3", "\xE2\x82", "\xF0\x9F\x98",
      "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80", "\xF4\x8F\xBF\xBF", "\xC5", "\xBF"};
  const auto same = [](const std::string& text) {
    const auto vector = mask_detail::check_utf8(text);
    const auto bytewise = mask_detail::check_utf8_bytewise(text);
    EXPECT_EQ(vector.valid, bytewise.valid) << ::testing::PrintToString(text);
    if (vector.valid && bytewise.valid) {
      EXPECT_EQ(vector.folds, bytewise.folds) << ::testing::PrintToString(text);
    }
    return vector.valid == bytewise.valid;
  };
  for (const std::string& piece : pieces) {
    for (std::size_t before = 0; before < 70; ++before) {
      for (std::size_t after : {0, 1, 2, 3, 31, 32}) {
        if (!same(std::string(before, 'x') + piece + std::string(after, 'y'))) return;
      }
    }
  }
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1), count(0, 40);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (std::size_t k = count(random); k > 0; --k) text += pieces[pick(random) % (n % 3 == 0 ? pieces.size() : 6)];
    if (!same(text)) return;
  }
}

}  // namespace
}  // namespace tavrel

namespace tavrel {
namespace {

// Random lines built from the pieces the shortcuts look at (key words in any case, trigger
// punctuation, letter-and-digit and token runs near the length limits, non-ASCII and invalid
// bytes) at every offset, so that runs and key words straddle the scanner's block edges.
std::string random_line(std::mt19937& random) {
  static const std::vector<std::string> kPieces = {
      "authorization", "AUTHORIZATION", "Bearer", "bAsIc", "password", "PassWd", "pwd", "SECRET",
      "token", "ToKeN", "credential", "access_token", "client_secret", "code", "state", "sig",
      "x_token", "api_key", "://", "https://", "@", ":", "=", "?", "&", "#", ";", ",", "'", "\"",
      " ", " ", " ", "  ", "\t", "/", "-", "_", "+", ".", "~", "\xC3\xBC", "\xE2\x84\xAA",
      "\xC5\xBF", "\xFF", "\xC3", "\xE2\x84", "\xED\xA0\x80", "to\xE2\x84\xAA" "en",
      "pa\xC5\xBFsword", "ba\xC5\xBFic", "\xC2\xA0", "\xE3\x80\x80", "Stra\xC3\x9F" "e", "x://u@",
      "h://u:p@", "//",
      // The forms the hand-written matchers walk: values and their ends, closing brackets, other
      // white space, and non-ASCII letters and spaces where the classes are judged.
      "***", "}", "]", ")", "\v", "\f", "\r", "\n", "password=", "\"token\":\"", "'secret' : '",
      "?code=", "&x_token=", "?a.b-c_secret=", "&y_z_token=", "://u:p@h/", "Bearer ", "basic\t",
      "\xC3\xA9", "\xE2\x80\x83", "\xE3\x81\x82", "\xC2\x85", "\xE1\x9A\x80", "\xD0\xBF",
  };
  // A line holding a character that folds onto ASCII takes the all-patterns path, so a third of
  // the lines keep to ASCII pieces and a third to pieces without those two characters, where the
  // hand-written matchers run.
  static const auto kept = [](bool keep_non_ascii) {
    std::vector<std::string> out;
    for (const std::string& p : kPieces) {
      const bool folds =
          p.find("\xE2\x84\xAA") != std::string::npos || p.find("\xC5\xBF") != std::string::npos;
      const bool ascii = std::all_of(p.begin(), p.end(), [](char c) { return (c & 0x80) == 0; });
      if (ascii || (keep_non_ascii && !folds)) out.push_back(p);
    }
    return out;
  };
  static const std::vector<std::string> kAsciiPieces = kept(false);
  static const std::vector<std::string> kUnfoldedPieces = kept(true);
  const int mode = std::uniform_int_distribution<int>(0, 2)(random);
  const std::vector<std::string>& pieces =
      mode == 0 ? kPieces : mode == 1 ? kAsciiPieces : kUnfoldedPieces;
  std::uniform_int_distribution<int> kind(0, 9);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1);
  std::uniform_int_distribution<int> run_length(1, 40);
  const std::string alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const std::string token_chars = "abcXYZ0189+-/=_";
  std::string line;
  const std::size_t target = std::uniform_int_distribution<std::size_t>(0, 160)(random);
  while (line.size() < target) {
    const int k = kind(random);
    if (k < 5) {
      line += pieces[piece(random)];
    } else {
      // A run of one class: lower-case only, letters and digits, or token characters.
      const std::string& chars = k == 9 ? token_chars : alnum;
      const std::size_t span = k == 5 ? 26 : k == 6 ? 52 : chars.size();
      const int length = run_length(random);
      for (int i = 0; i < length; ++i) {
        line += chars[std::uniform_int_distribution<std::size_t>(0, span - 1)(random)];
      }
    }
  }
  return line;
}

TEST(MaskOutputLine, ShortcutsMatchTheUnscannedMask) {
  std::mt19937 random(20240501);
  std::string appended = "kept|";
  for (int n = 0; n < 40000; ++n) {
    const std::string line = random_line(random);
    const std::string expected = mask_detail::mask_output_line_unscanned(line);
    ASSERT_EQ(mask_output_line(line), expected) << "line: " << line;
    appended.resize(5);
    mask_output_line_into(line, appended);
    ASSERT_EQ(appended, "kept|" + expected) << "line: " << line;
  }
}

// A service's line masked in one go equals its redaction then its output mask: on the random
// lines, some with a known value (or a value cut by invalid bytes) put in.
TEST(MaskServiceLine, EqualsRedactionThenOutputMask) {
  const Redactor redactor({"s3cr3tValue", "\xC3\xA9t\xC3\xA9-pass", "hunter22"});
  const std::vector<std::string> inserts = {"", "s3cr3tValue", "x=hunter22;", "\xC3\xA9t\xC3\xA9-pass",
                                            "s3cr\xFF" "3tValue", "hunter2"};
  std::mt19937 random(20270101);
  std::string appended = "kept|";
  for (int n = 0; n < 20000; ++n) {
    std::string line = random_line(random);
    const std::string& insert = inserts[static_cast<std::size_t>(n) % inserts.size()];
    line.insert(std::uniform_int_distribution<std::size_t>(0, line.size())(random), insert);
    const std::string expected = mask_output_line(redact_secret_matches(redactor, line));
    appended.resize(5);
    mask_service_line_into(redactor, line, appended);
    ASSERT_EQ(appended, "kept|" + expected) << "line: " << line;
  }
}


TEST(MaskSentSecrets, EveryFormASecretComesBackInIsMasked) {
  struct Case {
    const char* name;
    std::vector<std::string> secrets;
    std::string text;
    std::string expected;
  };
  const std::string quirky = "pa\"ss\\word-77";
  const std::vector<Case> cases = {
      {"raw", {quirky}, "bad " + quirky + "!", "bad [R]!"},
      {"JSON-escaped", {quirky}, R"({"password":"pa\"ss\\word-77"})", R"({"password":"[R]"})"},
      {"JSON-escaped twice", {quirky}, R"("{\"password\":\"pa\\\"ss\\\\word-77\"}")", R"("{\"password\":\"[R]\"}")"},
      {"form-encoded", {quirky}, "grant_type=password&password=pa%22ss%5Cword-77&x=1",
       "grant_type=password&password=[R]&x=1"},
      {"percent-encoded, lower-case hexadecimal", {quirky}, "?p=pa%22ss%5cword-77", "?p=[R]"},
      {"form and URL spaces", {"a b/\xc3\xa9~"}, "a+b%2F%C3%A9%7E a%20b%2F%C3%A9~ a%20b%2f%c3%a9~",
       "[R] [R] [R]"},
      {"JSON, UTF-8 kept or escaped, slash escaped", {"a b/\xc3\xa9\xf0\x9f\x98\x80"},
       R"(a b\/é😀 a b/\u00e9\ud83d\ude00 a b\/\u00E9\uD83D\uDE00)", "[R] [R] [R]"},
      {"control characters", {"l1\nl2\x01"}, R"("l1\nl2\u0001" "l1\nl2\u0001")", R"("[R]" "[R]")"},
      {"a secret inside a longer one", {"pw", "xpwy"}, "xpwy pw xpw", "[R] [R] x[R]"},
      {"a replacement is not matched again", {"R]", "["}, "[ R]", "[R] [R]"},
      {"empty secrets and no secrets", {"", ""}, "as it was", "as it was"},
      {"base64, padded or not, standard or URL-safe", {"s3cr>t?"}, "czNjcj50Pw== czNjcj50Pw czNjcj50Pw%3D%3D",
       "[R] [R] [R]"},
      {"Basic of an id and secret", client_credentials_sent("ci cap", "p/w"), "Basic Y2kgY2FwOnAvdw== p%2Fw",
       "Basic [R] [R]"},
      {"Basic of the form-encoded pair", client_credentials_sent("ci cap", "p/w"), "Basic Y2krY2FwOnAlMkZ3",
       "Basic [R]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mask_sent_secrets(c.text, c.secrets, "[R]"), c.expected);
  }
  EXPECT_TRUE(secret_sent_forms("").empty());
  const auto forms = secret_sent_forms("plain-token_1.x");
  EXPECT_EQ(std::count(forms.begin(), forms.end(), "plain-token_1.x"), 1);
  EXPECT_EQ(std::count(forms.begin(), forms.end(), "cGxhaW4tdG9rZW5fMS54"), 1);
  EXPECT_TRUE(client_credentials_sent("id", "").empty());
}

}  // namespace
}  // namespace tavrel
