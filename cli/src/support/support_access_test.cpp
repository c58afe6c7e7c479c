// The support key lines, the access plan's refusals, and the four scripts: golden texts for a
// limited and an unlimited session, hostile values refused before any script exists or carried
// byte for byte where they belong, and the Linux texts read by shellcheck.

#include "cli/src/support/support_access.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/src/base/host/env.hpp"
#include "testing/build_dirs.hpp"
#include "testing/external_programs.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

// Three words: type, body and the key's own comment. The expected key lines below end after the
// body, so eve@laptop must not turn up in them.
constexpr std::string_view kEd25519 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk0 eve@laptop";

// An input that passes the checks and that the tests change field by field. asked_minutes stays
// unset, so unless a test sets it the portal's end is taken without a cap.
SupportPlanInput base_input() {
  SupportPlanInput input;
  input.id = "s-42_a";
  // One hour after opened_at and now, which gives seconds_left 3600 and the key time
  // 20231114231320Z.
  input.expires_at = 1700003600;
  input.opened_at = 1700000000;
  input.now = 1700000000;
  input.os_user = "alice";
  input.account = "alice";
  input.keys_file = "/home/alice/.ssh/authorized_keys";
  input.interface = "wt0";
  input.admin_keys = {{"eve", {"10.229.0.7", "10.229.1.0/24"}, std::string(kEd25519)},
                      {"bob", {"10.229.0.7"}, "ssh-rsa AAAAB3Nza+/= bob"}};
  // Used as the source only for an administrator without peer addresses, or when there are no
  // administrators. Here both have some, so the range stays out of the plan.
  input.vpn_range = "10.229.0.0/16";
  input.expiry_in_keys = true;
  return input;
}

// For inputs that are expected to pass. A refusal is recorded with its message and an empty plan
// is returned, so the calling test runs on; a caller that indexes key_lines should check the size
// first.
SupportAccessPlan plan_of(const SupportPlanInput& input) {
  auto plan = build_support_access_plan(input);
  EXPECT_TRUE(plan.has_value()) << plan.error();
  return plan.value_or(SupportAccessPlan{});
}

// Reads with range set, so single addresses and ranges both pass. A text that is refused makes
// value() throw, which fails the test at once instead of handing over a shorter list.
std::vector<Ipv4Source> sources_of(const std::vector<std::string>& texts) {
  std::vector<Ipv4Source> sources;
  for (const std::string& text : texts) sources.push_back(read_ipv4_source(text, true).value());
  return sources;
}

// Errors found by shellcheck in a POSIX shell script (warnings and style notes are its business).
std::string shellcheck_errors(const std::string& script) {
  // The last argument "-" makes shellcheck read the script from standard input, so no temporary
  // file is needed. -S error leaves lesser findings out of the exit code as well as the output.
  const testing::ProgramDriver shellcheck(testing::require_program("shellcheck"));
  const auto result = shellcheck.run({"-s", "sh", "-S", "error", "-"}, Env(), script);
  return result.exit_code == 0 ? std::string() : result.out + result.err;
}

// Compares byte for byte. A golden file that does not exist reads as empty text, so a new script
// fails here too and its text is written out, ready to be looked over and copied into testdata.
void expect_golden(const std::string& name, const std::string& actual) {
  const std::filesystem::path golden = testing::source_dir() + "/cli/src/support/testdata/" + name;
  std::ifstream in(golden, std::ios::binary);
  const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (expected == actual) return;
  // The text as built, beside the build, for a reviewed update of the golden file.
  const std::filesystem::path fresh = testing::binary_dir() + "/support-golden/" + name;
  // An ofstream does not create missing folders; without this step the fresh text would be lost
  // silently.
  std::filesystem::create_directories(fresh.parent_path());
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the failure message names it.
  std::ofstream(fresh, std::ios::binary) << actual;
  // Not fatal, so one run reports and writes out every golden text that differs, not just the
  // first.
  ADD_FAILURE() << name << " differs from its golden text; the built text is in " << fresh;
}

TEST(SupportKeyLine, BuildsOneCheckedLineOrRefusesTheKey) {
  struct Case {
    std::string key;
    std::vector<std::string> sources;
    std::optional<std::int64_t> expiry;
    std::string line;  // "" when refused
  };
  // The words are split at runs of spaces and tabs, and what follows the second word is dropped,
  // "; rm -rf /" included. An expiry of 0 is a real time and gives 19700101000000Z; only nullopt
  // leaves the option out. "sk- AAAA" passes since only the prefix is required, while "ssh" lacks
  // the dash and "SSH-" has the wrong case. "-" is allowed in the type but not in the body, and
  // "_" and letters outside ASCII are refused.
  const Case cases[] = {
      {"\t ssh-ed25519   AAAA+/=9  comment; rm -rf / ", {"10.0.0.1", "10.0.1.0/24"}, std::nullopt,
       "from=\"10.0.0.1,10.0.1.0/24\" ssh-ed25519 AAAA+/=9 tavrel-support:s1:eve"},
      {"ssh-ed25519 AAAA \"comment; rm\"", {"10.0.0.1"}, 0,
       "from=\"10.0.0.1\",expiry-time=\"19700101000000Z\" ssh-ed25519 AAAA tavrel-support:s1:eve"},
      {"sk-ssh-ed25519@openssh.com AA=A", {"1.2.3.4"}, 1700000000,
       "from=\"1.2.3.4\",expiry-time=\"20231114221320Z\" sk-ssh-ed25519@openssh.com AA=A tavrel-support:s1:eve"},
      {"sk- AAAA", {"1.2.3.4"}, std::nullopt, "from=\"1.2.3.4\" sk- AAAA tavrel-support:s1:eve"},
      {"ecdsa-sha2-nistp256 AAAA", {"1.2.3.4"}, std::nullopt,
       "from=\"1.2.3.4\" ecdsa-sha2-nistp256 AAAA tavrel-support:s1:eve"},
      {"", {"1.2.3.4"}, std::nullopt, ""},
      {"ssh-ed25519", {"1.2.3.4"}, std::nullopt, ""},
      {"rsa AAA", {"1.2.3.4"}, std::nullopt, ""},
      {"ssh AAA", {"1.2.3.4"}, std::nullopt, ""},
      {"SSH-ed25519 AAA", {"1.2.3.4"}, std::nullopt, ""},
      {"ssh-ed_25519 AAA", {"1.2.3.4"}, std::nullopt, ""},
      {"ssh-ed25519 AA-A", {"1.2.3.4"}, std::nullopt, ""},
      {"ssh-ed25519 AA_A", {"1.2.3.4"}, std::nullopt, ""},
      {"ssh-\xc3\xa9 AAA", {"1.2.3.4"}, std::nullopt, ""},
      {"ssh-ed25519 AA\"A", {"1.2.3.4"}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto line = support_key_line(c.key, "eve", sources_of(c.sources), "s1", c.expiry);
    if (c.line.empty()) {
      // Fatal on purpose: error() may be read only when there is no value, just as *line below may
      // be read only when there is one.
      ASSERT_FALSE(line.has_value()) << *line;
      EXPECT_EQ(line.error(), "eve's key: not a public key");
    } else {
      ASSERT_TRUE(line.has_value()) << line.error();
      EXPECT_EQ(*line, c.line);
    }
  }
}

TEST(SupportKeyText, StripsEverySupportLineAndAppendsTheNewOnes) {
  struct Case {
    std::string current;
    std::vector<std::string> lines;
    std::string text;
  };
  // In the second case "own" loses its carriage return, the old session's line goes, the empty
  // line stays, and "mine", which had no line feed, gets one so that k1 does not run into it. The
  // third case shows that the marker counts anywhere in a line and for any session, so a new
  // session also clears out what an earlier one left.
  const Case cases[] = {
      {"", {"k1", "k2"}, "k1\nk2\n"},
      {"own\r\nfrom=\"x\" ssh-a B tavrel-support:old:eve\n\nmine", {"k1"}, "own\n\nmine\nk1\n"},
      {"a tavrel-support: in the middle\nb tavrel-support:s2:bob\nkept\n", {}, "kept\n"},
      {"tavrel-support:x\n", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current);
    EXPECT_EQ(support_authorized_keys_text(c.current, c.lines), c.text);
  }
  // The closing line feed ends the last line and does not start an empty one; otherwise the keys
  // file would grow by a line with each opening and closing.
  EXPECT_EQ(strip_support_key_lines("a\nb\n"), "a\nb\n");
}

TEST(SupportPowershellText, QuotesEachItemOfTheArray) {
  EXPECT_EQ(support_powershell_array({}), "@()");
  EXPECT_EQ(support_powershell_array({"it's"}), "@('it''s')");
  // Duplicates are kept, and each quote is doubled by itself: the two in b''c become four.
  EXPECT_EQ(support_powershell_array({"a", "a", "b''c"}), "@('a','a','b''''c')");
  EXPECT_EQ(powershell_quote(""), "''");
  EXPECT_EQ(compact_utc_time(0), "19700101000000Z");
}

TEST(SupportAccessPlan, CarriesTheCheckedValues) {
  const SupportAccessPlan plan = plan_of(base_input());
  EXPECT_EQ(ipv4_source_texts(plan.admin_addresses), (std::vector<std::string>{"10.229.0.7", "10.229.1.0/24"}));
  ASSERT_EQ(plan.key_lines.size(), 2u);
  EXPECT_EQ(plan.key_lines[1],
            "from=\"10.229.0.7\",expiry-time=\"20231114231320Z\" ssh-rsa AAAAB3Nza+/= tavrel-support:s-42_a:bob");
  EXPECT_EQ(plan.seconds_left, 3600u);
  EXPECT_EQ(plan.expires_at, 1700003600);

  SupportPlanInput input = base_input();
  // Without peer addresses the administrator's key is bound to the VPN range, so that no key line
  // goes out without a from= limit.
  input.admin_keys = {{"eve", {}, std::string(kEd25519)}};
  input.expires_at = 10;  // long past: the timer still gets one second
  // A negative opening time is raised to 0 in the plan.
  input.opened_at = -5;
  // The session still has an end, but the key line must not carry expiry-time; an SSH server that
  // does not know the option would not accept the line.
  input.expiry_in_keys = false;
  const SupportAccessPlan past = plan_of(input);
  EXPECT_EQ(ipv4_source_texts(past.admin_addresses), (std::vector<std::string>{"10.229.0.0/16"}));
  EXPECT_EQ(past.key_lines[0], "from=\"10.229.0.0/16\" ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHk0 tavrel-support:s-42_a:eve");
  EXPECT_EQ(past.seconds_left, 1u);
  EXPECT_EQ(past.opened_at, 0);

  // With no administrators there are no key lines, yet the address list still holds the VPN range
  // and is not empty.
  input.admin_keys.clear();
  input.expires_at.reset();
  const SupportAccessPlan none = plan_of(input);
  EXPECT_TRUE(none.key_lines.empty());
  EXPECT_EQ(ipv4_source_texts(none.admin_addresses), (std::vector<std::string>{"10.229.0.0/16"}));
  EXPECT_FALSE(none.seconds_left.has_value());
}

// The PC holds the end it asked for: the portal's answer may shorten it, never lengthen it or
// take it away.
TEST(SupportAccessPlan, TheEndIsAtMostTheTimeAskedFromNow) {
  // The times are seconds from now, so the rows can be read without the base time; the loop adds
  // input.now to them.
  struct Case {
    std::string name;
    std::optional<std::uint32_t> asked;
    std::optional<std::int64_t> answered;  // from now
    std::optional<std::int64_t> end;       // from now; none: unlimited
    std::string refusal;
  };
  constexpr std::int64_t kTenYears = 315360000;
  // 30 minutes are 1800 seconds: an answer of 315360000 is cut to 1800, one of 600 is sooner and
  // stays. Without asked minutes there is no cap, and a missing answer then means unlimited; with
  // asked minutes a missing answer is refused.
  const Case cases[] = {
      {"the answer's end, ten years ahead", 30, kTenYears, 1800, ""},
      {"an earlier end is kept", 30, 600, 600, ""},
      {"no end for a limited session", 30, std::nullopt, std::nullopt,
       "the session has no end, though it was asked for 30 minutes"},
      {"an unlimited session's end is the portal's", std::nullopt, 600, 600, ""},
      {"an unlimited session", std::nullopt, std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SupportPlanInput input = base_input();
    input.asked_minutes = c.asked;
    input.expires_at = c.answered ? std::optional(input.now + *c.answered) : std::nullopt;
    const auto plan = build_support_access_plan(input);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(plan->expires_at, c.end ? std::optional(input.now + *c.end) : std::nullopt);
    // For an unlimited session this is empty and the search below is for an empty expiry-time,
    // which must not be found either.
    const std::string expiry = c.end ? compact_utc_time(input.now + *c.end) : "";
    for (const std::string& line : plan->key_lines)
      EXPECT_EQ(line.find("expiry-time=\"" + expiry + "\"") != std::string::npos, c.end.has_value()) << line;
    const std::string script = *linux_support_script(*plan, "sshd");
    // Only a session without an end writes this service unit; one with an end gets the timer
    // checked next. The two conditions are opposites, so a script with both or neither fails.
    EXPECT_EQ(script.find("tavrel-support-open.service <<") != std::string::npos, !c.end.has_value());
    // The search text is 15 characters long, quote included, which is the offset used below to cut
    // out the time up to the closing quote. Change both together.
    const std::size_t at = script.find("--on-calendar='");
    ASSERT_EQ(at != std::string::npos, c.end.has_value());
    if (!c.end) continue;
    // The timer's time as systemd itself reads it: the end, on the wall clock.
    const std::string calendar = script.substr(at + 15, script.find('\'', at + 15) - at - 15);
    // The line feed at the end of the searched text makes the whole number count: @1700000600 must
    // not match as the start of a longer number or of a time with a fraction.
    const testing::ProgramDriver analyze(testing::require_program("systemd-analyze"));
    EXPECT_NE(analyze.run({"timestamp", calendar}, Env()).out.find("@" + std::to_string(input.now + *c.end) + "\n"),
              std::string::npos)
        << calendar;
  }
}

// Each address or range is read once and written as it was read: a form that readers take
// apart ("010" is 10 to one, 8 to another) is refused, a prefix is written as a plain number.
TEST(SupportAccessPlan, WritesEachAddressAsItWasRead) {
  struct Case {
    std::string given;
    std::string written;  // "" when refused
  };
  const Case cases[] = {
      {"100.64.0.7/+32", "100.64.0.7/32"}, {"10.229.0.0/016", "10.229.0.0/16"}, {"0.0.0.0/0", "0.0.0.0/0"},
      {"010.64.0.7", ""},                  {"10.064.0.7/24", ""},              {"10.64.0.7/+", ""},
      {"10.64.0.7/-1", ""},                {"10.64.0.7/0032", "10.64.0.7/32"}, {"1.2.3.4.5", ""},
      // A range with bits set past its prefix: nft would take the whole network, sshd's from=
      // nothing at all.
      {"100.64.0.7/24", ""},               {"10.229.0.0/15", ""},              {"10.229.0.0/16", "10.229.0.0/16"},
      {"255.255.255.255/31", ""},          {"10.64.0.7/0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    SupportPlanInput input = base_input();
    // A single administrator with a single source, so the plan's address list and the first key
    // line can come from this text alone.
    input.admin_keys = {{"eve", {c.given}, std::string(kEd25519)}};
    const auto plan = build_support_access_plan(input);
    if (c.written.empty()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), "\"" + c.given + "\": not an IPv4 address or range");
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(ipv4_source_texts(plan->admin_addresses), std::vector<std::string>{c.written});
    // The comma after the closing quote is there because the base input asks for expiry-time in
    // the keys.
    EXPECT_TRUE(plan->key_lines[0].starts_with("from=\"" + c.written + "\",")) << plan->key_lines[0];
    const std::string script = *linux_support_script(*plan, "sshd");
    EXPECT_NE(script.find("ip saddr { " + c.written + " }"), std::string::npos);
    // Where the text was rewritten, the given spelling must be nowhere in the script, so no part
    // of it can have been built from the raw input. Where both are the same the text is of course
    // found, hence the condition.
    if (c.given != c.written) {
      EXPECT_EQ(script.find(c.given), std::string::npos);
    }
    EXPECT_NE(windows_support_script(*plan).find("-RemoteAddress @('" + c.written + "')"), std::string::npos);
  }
  // The lab's range reaches from= and the firewall the same way.
  SupportPlanInput input = base_input();
  input.admin_keys = {{"eve", {}, std::string(kEd25519)}};
  input.vpn_range = "10.229.0.0/+16";
  EXPECT_EQ(ipv4_source_texts(plan_of(input).admin_addresses), std::vector<std::string>{"10.229.0.0/16"});
  input.vpn_range = "010.229.0.0/16";
  EXPECT_EQ(build_support_access_plan(input).error(), "\"010.229.0.0/16\": not an IPv4 address or range");
}

// Every hostile value is refused by the plan with its message, so no script is ever built from
// it; the values that pass come out of the scripts exactly where they belong.
TEST(SupportAccessPlan, RefusesHostileValuesBeforeAnyScript) {
  // A plain function pointer is enough because the lambdas below capture nothing; each row names
  // the one field it changes in an otherwise valid input.
  struct Case {
    void (*set)(SupportPlanInput&, const std::string&);
    std::string value;
    std::string message;  // "" when the value passes
  };
  const auto id = [](SupportPlanInput& in, const std::string& v) { in.id = v; };
  const auto user = [](SupportPlanInput& in, const std::string& v) { in.os_user = v; };
  const auto iface = [](SupportPlanInput& in, const std::string& v) { in.interface = v; };
  const auto account = [](SupportPlanInput& in, const std::string& v) { in.account = v; };
  const auto range = [](SupportPlanInput& in, const std::string& v) { in.vpn_range = v; };
  const auto peer = [](SupportPlanInput& in, const std::string& v) { in.admin_keys[0].peer_ips = {v}; };
  const auto admin = [](SupportPlanInput& in, const std::string& v) { in.admin_keys[0].admin = v; };
  const auto key = [](SupportPlanInput& in, const std::string& v) { in.admin_keys[0].pubkey = v; };
  // Messages show the value quoted, with quotes, backslashes and line feeds escaped. A local user
  // is checked word by word between single spaces: "a b" passes, "jo +x" is refused with only "+x"
  // named, and the empty word in "a  b" or " a" refuses the whole name. A session id passes at 64
  // characters and fails at 65. An account may be a name, a domain and name, or "*" with a SID,
  // but not "*" with other text.
  const Case cases[] = {
      {id, "a'b", "session id \"a'b\": not a plain name"},
      {id, "$(id)", "session id \"$(id)\": not a plain name"},
      {id, "a b", "session id \"a b\": not a plain name"},
      {id, "../x", "session id \"../x\": not a plain name"},
      {id, "a.b", "session id \"a.b\": not a plain name"},
      {id, std::string(65, 'a'), "session id \"" + std::string(65, 'a') + "\": not a plain name"},
      {id, "", "session id \"\": not a plain name"},
      {id, "-x", ""},
      {id, std::string(64, 'a'), ""},
      {user, "a'b", "local user \"a'b\": not a plain name"},
      {user, "a\"b", "local user \"a\\\"b\": not a plain name"},
      {user, "a;b", "local user \"a;b\": not a plain name"},
      {user, "a  b", "local user \"a  b\": not a plain name"},
      {user, " a", "local user \" a\": not a plain name"},
      {user, "a\nb", "local user \"a\\nb\": not a plain name"},
      {user, "$(id)", "local user \"$(id)\": not a plain name"},
      {user, "jo +x", "local user \"+x\": not a plain name"},
      {user, "", "local user \"\": not a plain name"},
      {user, "a b", ""},
      {iface, "wt0;reboot", "interface \"wt0;reboot\": not a plain name"},
      {iface, "wt0 x", "interface \"wt0 x\": not a plain name"},
      {iface, "\"", "interface \"\\\"\": not a plain name"},
      {account, "*S-1-5-21-1-2-3-1001", ""},
      {account, "DOM\\user", ""},
      {account, "*junk", "account \"*junk\": not a Windows account name"},
      {account, "a'b\\c", "account \"a'b\\\\c\": not a Windows account name"},
      {account, "", "account \"\": not a Windows account name"},
      {range, "10.0.0.1/33", "\"10.0.0.1/33\": not an IPv4 address or range"},
      {range, "10.1.2", "\"10.1.2\": not an IPv4 address or range"},
      {range, "10.1.2.3/", "\"10.1.2.3/\": not an IPv4 address or range"},
      {peer, "1.2.3.4 5.6.7.8", "\"1.2.3.4 5.6.7.8\": not an IPv4 address or range"},
      {peer, "1.0.0.0/+8", ""},
      {peer, "+", "\"+\": not an IPv4 address or range"},
      {peer, "::1", "\"::1\": not an IPv4 address or range"},
      {peer, "1.2.3.4,5.6.7.8", "\"1.2.3.4,5.6.7.8\": not an IPv4 address or range"},
      {peer, "1.2.3.4/+", "\"1.2.3.4/+\": not an IPv4 address or range"},
      {admin, "eve:x", "administrator \"eve:x\": not a plain name"},
      {admin, "eve\"", "administrator \"eve\\\"\": not a plain name"},
      {admin, "$(id)", "administrator \"$(id)\": not a plain name"},
      {key, "ssh-ed25519", "eve's key: not a public key"},
      {key, "rsa AAA", "eve's key: not a public key"},
      {key, "ssh-ed25519 AA-A", "eve's key: not a public key"},
      {key, "ssh-ed25519 AAA \"comment; rm\"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    SupportPlanInput input = base_input();
    c.set(input, c.value);
    const auto plan = build_support_access_plan(input);
    if (!c.message.empty()) {
      ASSERT_FALSE(plan.has_value());
      EXPECT_EQ(plan.error(), c.message);
      continue;
    }
    ASSERT_TRUE(plan.has_value()) << plan.error();
    const auto linux_script = linux_support_script(*plan, "sshd");
    ASSERT_TRUE(linux_script.has_value());
    EXPECT_EQ(shellcheck_errors(*linux_script), "");
    // The word stands only in the comment of the last accepted key, so finding it would mean the
    // comment was not dropped. The check runs for every accepted row, so the scripts' own text
    // must not use the word either.
    EXPECT_EQ(linux_script->find("comment"), std::string::npos);
    EXPECT_EQ(windows_support_script(*plan).find("comment"), std::string::npos);
  }
  // Values that pass come out where they belong, quoted for each language.
  SupportPlanInput input = base_input();
  input.os_user = "a b";
  input.account = "*S-1-5-21-1-2-3-1001";
  const SupportAccessPlan plan = plan_of(input);
  // The user name with a space stays one shell argument, and the addresses are joined by spaces
  // into a single quoted argument, again with the shared one listed once.
  EXPECT_NE(linux_support_script(plan, "ssh")->find("\"$was_active\" 1700000000 'a b' '10.229.0.7 10.229.1.0/24'"),
            std::string::npos);
  // The account and its rights must sit in one literal, or PowerShell would read the parentheses
  // as its own syntax.
  EXPECT_NE(windows_support_script(plan).find("'*S-1-5-21-1-2-3-1001:(OI)(CI)RX'"), std::string::npos);
}

TEST(SupportScripts, KeysPathsAreQuotedOrRefused) {
  // Legal path characters that a shell would act on: a single quote, a variable with a space, and
  // a backslash with a command in backticks.
  const std::string homes[] = {"/home/o'neil/.ssh/authorized_keys", "/home/$HOME x/.ssh/authorized_keys",
                               "/home/a\\b/`id`/authorized_keys"};
  for (const std::string& keys : homes) {
    SCOPED_TRACE(keys);
    SupportPlanInput input = base_input();
    input.keys_file = keys;
    const SupportAccessPlan plan = plan_of(input);
    const auto close = linux_support_close_script(keys, "alice");
    ASSERT_TRUE(close.has_value());
    EXPECT_EQ(shellcheck_errors(*close), "");
    EXPECT_EQ(shellcheck_errors(*linux_support_script(plan, "sshd")), "");
    // The shell reads the quoted path back as the path itself.
    const testing::ProgramDriver sh(testing::require_program("dash"));
    // Takes the first "keys=" of the script up to the end of its line. This works because a path
    // with a line feed is refused, so the assignment fits on one line; an earlier "keys=" in the
    // script would break the cut.
    const std::string line = close->substr(close->find("keys="), close->find('\n', close->find("keys=")) - close->find("keys="));
    // Runs only the assignment and prints the value without a line feed. Equal output shows that
    // $HOME was not expanded, `id` was not run and the backslash was kept.
    EXPECT_EQ(sh.run({"-c", line + "\nprintf %s \"$keys\""}, Env()).out, keys);
    const std::string ps = windows_support_close_script(keys, "alice");
    EXPECT_NE(ps.find("@(" + powershell_quote(keys) + ", "), std::string::npos);
  }
  // A quoted heredoc does not protect a line of the path that reads as its end word.
  for (const std::string keys : {"/home/x\nTAVREL_SUPPORT_CLOSE\nid", "/home/\tx", "/home/x\r"}) {
    SCOPED_TRACE(keys);
    SupportPlanInput input = base_input();
    input.keys_file = keys;
    // The close script is tried first by itself, then the opening script, which has the close
    // script inside it and must refuse the same paths.
    const auto close = linux_support_close_script(keys, "alice");
    ASSERT_FALSE(close.has_value());
    EXPECT_EQ(close.error().code, 2);
    // plan_of also expects the plan to be built: the plan lets these paths through, and it is the
    // Linux script that refuses them.
    EXPECT_FALSE(linux_support_script(plan_of(input), "sshd").has_value());
  }
}

TEST(SupportScripts, MatchTheirGoldenTexts) {
  SupportPlanInput limited = base_input();
  // Differs from the limited input in three ways at once: no end, a domain account and
  // administrator rights. Together the two inputs cover both sides of those choices with few
  // golden files.
  SupportPlanInput unlimited = base_input();
  unlimited.expires_at.reset();
  unlimited.account = "DOM\\alice";
  unlimited.admin = true;
  const SupportAccessPlan limited_plan = plan_of(limited);
  const SupportAccessPlan unlimited_plan = plan_of(unlimited);
  const std::string linux_limited = *linux_support_script(limited_plan, "sshd");
  // The other unit name than above, so that both names of the SSH server's service are held in a
  // golden text.
  const std::string linux_unlimited = *linux_support_script(unlimited_plan, "ssh");
  expect_golden("linux_open_limited.sh", linux_limited);
  expect_golden("linux_open_unlimited.sh", linux_unlimited);
  expect_golden("linux_close.sh", *linux_support_close_script(limited.keys_file, limited.os_user));
  expect_golden("windows_open_limited.ps1", windows_support_script(limited_plan));
  expect_golden("windows_open_unlimited.ps1", windows_support_script(unlimited_plan));
  // The quote in both the path and the account puts the doubled form for PowerShell into the
  // golden text.
  expect_golden("windows_close.ps1", windows_support_close_script(R"(C:\Users\o'neil\.ssh\authorized_keys)", "o'neil"));
  // The closing script alone goes through shellcheck in the test of the keys paths above.
  for (const std::string* script : {&linux_limited, &linux_unlimited}) EXPECT_EQ(shellcheck_errors(*script), "");
}

}  // namespace
}  // namespace tavrel
