// The pure pieces of the sign-in: the lab configuration record, the pending record and its
// handle, Netbird's status, the join question and the command line.

#include <sstream>

#include <gtest/gtest.h>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/services/cli_config/cli_config.hpp"
#include "cli/src/login/join_answer.hpp"
#include "cli/src/login/login_grammar.hpp"
#include "cli/src/services/vpn_state/netbird_check.hpp"
#include "cli/src/login/pending.hpp"

namespace tavrel {
namespace {

// Each row decodes one text. A failure is compared by how its message starts, so the wording after
// that prefix, such as a position, may vary.
TEST(CliConfigRecord, ReadingRules) {
  // The four members come without their braces so that a row can append its own after a comma, or
  // repeat one as the duplicate `issuer` row does.
  const std::string base = R"("issuer":"i","client_id":"c","audience":"a","domain":"d")";
  struct Case {
    std::string name;
    std::string text;
    std::optional<std::string> error;  // none: read
  };
  // With several members missing, the first one is reported: without `issuer` and `backend` the
  // error names `issuer`. An array is read by position, so six elements reach `backend` in sixth
  // place with the optional fifth as null, while five stop short of it.
  const std::vector<Case> cases = {
      {"minimal", "{" + base + R"(,"backend":"b"})", std::nullopt},
      {"extra keys and nulls", "{" + base + R"(,"backend":"b","docs":{"x":1},"vault":null,"laptop_ports":null})",
       std::nullopt},
      {"no backend", "{" + base + "}", "missing field `backend`"},
      {"neither issuer nor backend", R"({"client_id":"c","audience":"a","domain":"d"})", "missing field `issuer`"},
      {"issuer in another case", R"({"Issuer":"i","client_id":"c","audience":"a","domain":"d","backend":"b"})",
       "missing field `issuer`"},
      {"empty vault", "{" + base + R"(,"backend":"b","vault":{}})", "vault: missing field `addr`"},
      {"vault without prefix",
       "{" + base + R"(,"backend":"b","vault":{"addr":"x","auth_mount":"j","role":"r","kv_mount":"k"}})",
       "vault: missing field `prefix`"},
      {"null dev_identity", "{" + base + R"(,"backend":"b","dev_identity":null})",
       "dev_identity: invalid type: null, expected a boolean"},
      {"issuer twice", "{" + base + R"(,"issuer":"i","backend":"b"})", "duplicate field `issuer`"},
      {"array of six", R"(["i","c","a","d",null,"b"])", std::nullopt},
      {"array of five", R"(["i","c","a","d",null])", "invalid length 5, expected struct CliConfig with 9 elements"},
      {"trailing text", "{" + base + R"(,"backend":"b"} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decode_cli_config(c.text);
    if (!c.error) {
      // A null or absent optional member leaves the default, and this holds for objects and arrays
      // alike.
      ASSERT_TRUE(read.has_value()) << read.error().placed();
      EXPECT_FALSE(read->vault.has_value());
      EXPECT_FALSE(read->dev_identity);
      EXPECT_EQ(read->backend, "b");
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().placed().starts_with(*c.error)) << read.error().placed();
  }
}

// Absent optional members are left out of the written text rather than written as null, while
// `dev_identity` is written even when false.
TEST(CliConfigRecord, WritesDeclaredOrderAndReadsBack) {
  CliConfig c{"i", "c", "a", "d", std::nullopt, "b", false, std::nullopt, std::nullopt};
  EXPECT_EQ(encode_cli_config(c).dump(),
            R"({"issuer":"i","client_id":"c","audience":"a","domain":"d","backend":"b","dev_identity":false})");
  // The three members left out above are filled now, so losing one of them while writing or
  // reading makes the final comparison fail.
  c.vault = VaultConfig{"https://vault", "jwt", "dev", "kv", "dev/x"};
  c.laptop_ports = "9000-9099";
  c.npm_registry = "https://npm.lab/";
  auto back = decode_cli_config(encode_cli_config(c).dump());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, c);
}

// The pending record must survive its file unchanged, because `--wait` runs in a later process and
// has nothing else to continue from.
TEST(PendingRecord, RoundTripAndOptionalMembers) {
  Pending p;
  p.portal = "https://lab";
  p.config = CliConfig{"i", "c", "a", "d", std::nullopt, "b", false, std::nullopt, std::nullopt};
  p.device.token_endpoint = "https://id/token";
  p.device.client_id = "c";
  p.device.device_code = "dc";
  p.device.verifier = "ver";
  p.device.user_code = "UC";
  p.device.verification_uri = "https://id/device";
  p.device.expires_in = 600;
  p.device.interval = 5;
  p.device.deadline = 1234;
  const std::string text = encode_pending(p);
  EXPECT_TRUE(text.starts_with(R"({"portal":"https://lab","config":{"issuer":"i")"));
  auto back = decode_pending(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, p);

  // Editing the parsed text separates the optional members from the required ones: without the two
  // addresses the record still reads, without `deadline` it fails, and the error names the
  // enclosing `device`.
  auto without = nlohmann::json::parse(text);
  without["device"].erase("verification_uri_complete");
  without["device"].erase("revocation_endpoint");
  EXPECT_TRUE(decode_pending(without.dump()).has_value());
  without["device"].erase("deadline");
  auto missing = decode_pending(without.dump());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "device: missing field `deadline`");
}

// A handle becomes part of a file name, so its form is checked before a path is built: exactly 32
// hexadecimal digits, in either case.
TEST(PendingRecord, HandlesNameFilesOnlyWhenWellFormed) {
  const std::filesystem::path dir = "/cfg";
  struct Case {
    std::string handle;
    bool valid;
  };
  // The row with `../../` has 6 + 26 = 32 characters, so its length passes and only the check of
  // the characters can refuse it.
  const std::vector<Case> cases = {
      {std::string(32, 'a'), true},          {"0123456789ABCDEFabcdef0123456789", true},
      {std::string(31, 'a'), false},         {std::string(33, 'a'), false},
      {std::string(31, 'a') + "g", false},   {"../../" + std::string(26, 'a'), false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handle);
    auto path = pending_login_path(dir, c.handle);
    EXPECT_EQ(path.has_value(), c.valid);
    if (path) {
      // The handle goes into the name as given, without a change of case.
      EXPECT_EQ(*path, dir / "login-pending" / (c.handle + ".json"));
    }
  }
  // New handles use lower-case digits only, although upper case is accepted on reading, and two in
  // a row must differ.
  const std::string fresh = new_login_handle();
  EXPECT_TRUE(is_login_handle(fresh));
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(fresh, new_login_handle());
}

// Flattens the variant into one string so that a table row can compare the kind and its text at
// once. What is left after the three tests is the connected state.
std::string describe(const NetbirdProbe& probe) {
  if (std::holds_alternative<netbird::NotInstalled>(probe)) return "not installed";
  if (auto* p = std::get_if<netbird::Problem>(&probe)) return "problem: " + p->message;
  if (auto* n = std::get_if<netbird::NeedsLogin>(&probe)) return "login: " + n->status;
  return "connected";
}

TEST(NetbirdStatus, Classification) {
  struct Case {
    std::string name;
    std::string output;
    std::string expected_url;
    std::string outcome;
  };
  // The daemon's status is judged before the connection, so an expired session needs a login even
  // with `connected` true. `connected` must be a JSON boolean: the string "true" counts as not
  // connected. An empty expected address accepts any server.
  const std::vector<Case> cases = {
      {"plain text needs login", "Something\r\n  Daemon status: NeedsLogin\r\n", "", "login: NeedsLogin"},
      {"session expired though connected",
       R"({"daemonStatus":"SessionExpired","management":{"connected":true}})", "", "login: SessionExpired"},
      {"plain text otherwise", "Daemon status: Connected\n", "", "problem: the Netbird daemon does not answer"},
      {"not connected", R"({"management":{"connected":"true"}})", "", "problem: Netbird is not connected"},
      {"connected anywhere", R"({"management":{"connected":true,"url":"https://x"}})", "", "connected"},
      {"same server normalised", R"({"management":{"connected":true,"url":"https://NB.lab:443/"}})",
       " nb.lab ", "connected"},
      {"other server", R"({"management":{"connected":true,"url":"https://other"}})", "https://nb.lab",
       "problem: Netbird is connected to https://other, not https://nb.lab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(parse_netbird_status(c.output, c.expected_url)), c.outcome);
  }
  // Outer spaces, the scheme, the scheme's default port, trailing slashes and letter case do not
  // count, so the first address becomes `nb.lab`. Port 8080 is no default and stays.
  EXPECT_EQ(normalize_management_url(" HTTP://Nb.Lab:80// "), "nb.lab");
  EXPECT_EQ(normalize_management_url("nb.lab:8080"), "nb.lab:8080");
}

// The word must match as a whole: "yep" begins like a yes and is still a no.
TEST(JoinAnswer, EmptyAndYesAgree) {
  for (std::string yes : {"", " ", "y", "Y", "yes", "YES", "Yes\n"}) EXPECT_TRUE(is_yes_answer(yes)) << yes;
  for (std::string no : {"n", "no", "yep", "j"}) EXPECT_FALSE(is_yes_answer(no)) << no;
  // One line is read; an input that ends before it, or is broken, is the empty answer.
  for (std::string text : {"", "\n", "  Yes \r\nno\n", "y"}) {
    // In the third text the first line is `  Yes ` with a carriage return, which trimming removes;
    // the "no" on the second line is not looked at.
    std::istringstream in(text);
    EXPECT_TRUE(read_yes_answer(in)) << text;
  }
  for (std::string text : {"no\n", "\tN", "nope\nyes\n"}) {
    std::istringstream in(text);
    EXPECT_FALSE(read_yes_answer(in)) << text;
  }
  std::istringstream broken("yes\n");
  // With `badbit` set the read fails before it takes a character, so the answer is the default and
  // not the buffered text.
  broken.setstate(std::ios::badbit);
  EXPECT_TRUE(read_yes_answer(broken));
}

// Parses whole command lines through a root command, so the rules between options are tested where
// the parser applies them.
TEST(LoginGrammar, OptionsAndTheirRules) {
  grammar::Command root("tavrel");
  grammar::Command login("login", "Log in to the portal");
  // The options are added before `login` is moved into the root, since the local object is not to
  // be used after the move.
  add_login_grammar(login);
  root.with_subcommand(std::move(login));
  struct Case {
    std::vector<std::string> args;
    bool usage_error;
  };
  // The upper bound is tested on both sides: 18446744073709551615 is 2^64 - 1 and passes, one more
  // is a usage error and does not wrap to 0.
  const std::vector<Case> cases = {
      {{"login", "--portal", "https://lab", "--accept-new-ca"}, false},
      {{"login", "--wait", "abc", "--timeout", "0"}, false},
      {{"login", "--start", "--wait", "abc"}, true},
      {{"login", "--timeout", "5"}, true},
      {{"login", "--wait", "abc", "--timeout", "-1"}, true},
      {{"login", "--wait", "abc", "--timeout", "1.5"}, true},
      // Any whole number an unsigned 64-bit value holds, the wait ending at the code's deadline.
      {{"login", "--wait", "abc", "--timeout", "+5"}, false},
      {{"login", "--wait", "abc", "--timeout", "18446744073709551615"}, false},
      {{"login", "--wait", "abc", "--timeout", "18446744073709551616"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    grammar::Parsed parsed;
    auto error = grammar::parse(root, c.args, parsed);
    EXPECT_EQ(error.has_value(), c.usage_error);
    if (error) {
      EXPECT_FALSE(error->is_request());
    }
  }
  grammar::Parsed parsed;
  std::vector<std::string> words{"login", "--wait", "abc", "--timeout", "30"};
  ASSERT_FALSE(grammar::parse(root, words, parsed).has_value());
  // The matches of the subcommand hold the options of `login`; those of the root do not.
  LoginArgs args = login_args_from(*parsed.matches.subcommand());
  EXPECT_EQ(args.wait, "abc");
  EXPECT_EQ(args.timeout, 30u);
  EXPECT_FALSE(args.start);
  EXPECT_FALSE(args.portal.has_value());
}

}  // namespace
}  // namespace tavrel
