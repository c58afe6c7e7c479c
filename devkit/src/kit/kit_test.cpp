/*
 * Pins the results of the kit's parsers, comparisons and validators, mostly through tables of
 * inputs and expected results. Each table is walked by one loop that puts the current row in a
 * SCOPED_TRACE, so a failure names its row. The validator tests start from one valid record and
 * change a fresh copy for each row, and two small record types feed the lookup and selection
 * templates. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include "devkit/src/kit/checks.hpp"
#include "devkit/src/kit/dev_environment_id.hpp"
#include "devkit/src/kit/findings.hpp"
#include "devkit/src/kit/small.hpp"
#include "devkit/src/kit/version_order.hpp"

namespace tavrel::kit {
namespace {

// A row with an empty error expects an id, any other row expects exactly that refusal. The
// accepted rows show letters lowered, runs of other characters turned into one dash and dashes
// dropped at both ends: "--Ann--" with "--a--b--" gives "ann-a-b". A leading "refs/heads/" does
// not reach the id.
TEST(DevEnvironmentId, DerivesAndRefuses) {
  struct Case {
    std::string user;
    std::string branch;
    std::string id;     // empty when refused
    std::string error;  // the refusal
  };
  // The limit on the username is met from both sides, 32 characters accepted and 33 refused. The
  // row with "refs/heads/" and a tab expects an empty name in its message, so the branch is quoted
  // there after the prefix and outer space are gone. The last row expects the quote, backslash and
  // newline of the username to be escaped.
  const Case cases[] = {
      {"Jean.Dupont", "feature/Login_Page", "jean-dupont-feature-login-page", ""},
      {"jdoe", "refs/heads/main", "jdoe-main", ""},
      {"jdoe", "  main ", "jdoe-main", ""},
      {"j\u00e9r\u00f4me", "x", "j-r-me-x", ""},
      {"--Ann--", "--a--b--", "ann-a-b", ""},
      {"12345", "main", "", "the username \"12345\" cannot name an environment"},
      {"9lives", "main", "", "the username \"9lives\" cannot name an environment"},
      {"", "main", "", "the username \"\" cannot name an environment"},
      {std::string(33, 'a'), "main", "", "the username \"" + std::string(33, 'a') + "\" is longer than 32 characters"},
      {std::string(32, 'a'), "main", std::string(32, 'a') + "-main", ""},
      {"jdoe", "/_-.", "", "the branch \"/_-.\" cannot name an environment"},
      {"jdoe", "refs/heads/\t", "", "the branch \"\" cannot name an environment"},
      {"jd\"oe", "", "", "the branch \"\" cannot name an environment"},
      {"9\"x\\\n", "x", "", "the username \"9\\\"x\\\\\\n\" cannot name an environment"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + " / " + c.branch);
    auto id = dev_environment_id(c.user, c.branch);
    if (c.error.empty()) {
      // ASSERT, not EXPECT, because the next line dereferences the result. The streamed error is
      // evaluated only when the assertion fails, which is when an error exists.
      ASSERT_TRUE(id.has_value()) << id.error();
      EXPECT_EQ(*id, c.id);
    } else {
      ASSERT_FALSE(id.has_value()) << *id;
      EXPECT_EQ(id.error(), c.error);
    }
  }
}

// An id above 63 characters is expected as its first 58, a dash and four hex digits. Here the full
// form would have 5 + 8 + 60 + 4 = 77 characters.
TEST(DevEnvironmentId, ShortensLongIdsWithAHashOfTheBranchAsGiven) {
  const std::string branch = "feature/" + std::string(60, 'x');
  // The first two branches differ only after the cut, and the third differs from the first only by
  // its "refs/heads/" prefix. The readable parts are therefore the same in all three, and only the
  // hash can tell them apart.
  const auto a = dev_environment_id("jdoe", branch + "-one");
  const auto b = dev_environment_id("jdoe", branch + "-two");
  const auto c = dev_environment_id("jdoe", "refs/heads/" + branch + "-one");
  ASSERT_TRUE(a && b && c);
  // Pointers keep the list from copying the three strings.
  for (const std::string* id : {&*a, &*b, &*c}) {
    SCOPED_TRACE(*id);
    EXPECT_LE(id->size(), 63u);
    EXPECT_EQ(id->substr(0, 58), ("jdoe-feature-" + std::string(60, 'x')).substr(0, 58));
    EXPECT_EQ((*id)[58], '-');
    // Looks from index 59 to the end, so any character after the dash that is not a lower-case hex
    // digit fails.
    EXPECT_EQ(id->find_first_not_of("0123456789abcdef", 59), std::string::npos);
  }
  EXPECT_NE(*a, *b);
  // The prefix is missing from the readable part but still changes the digits, so the hash must be
  // taken before the prefix is removed.
  EXPECT_NE(*a, *c);
  // The cut drops dashes left at its end; the hash keeps its four digits.
  const auto dashed = dev_environment_id("jdoe", std::string(52, 'y') + "/" + std::string(20, 'z'));
  ASSERT_TRUE(dashed);
  // "jdoe-" and 52 letters make 57 characters, and the slash becomes a dash in place 58. That dash
  // goes with the cut, so the one seen here is the dash before the hash, and the whole id has 62
  // characters instead of 63.
  EXPECT_EQ(dashed->substr(0, 58), "jdoe-" + std::string(52, 'y') + "-");
  EXPECT_EQ(dashed->size(), 57u + 5u);
  // 63 characters are kept whole.
  const auto exact = dev_environment_id("jdoe", std::string(58, 'q'));
  ASSERT_TRUE(exact);
  // 5 + 58 = 63, the longest id that gets no hash.
  EXPECT_EQ(*exact, "jdoe-" + std::string(58, 'q'));
}

// Recomputes the hash independently and compares it with the end of the id. The 40 slashes shrink
// to one dash in the readable form, which still has 32 + 1 + 1 + 1 + 30 = 65 characters and so
// must be shortened. Hashing the cleaned-up branch instead of the raw one would give other input
// bytes.
TEST(DevEnvironmentId, HashIsFnv1aFoldedTo16Bits) {
  // FNV-1a("a") = 0xe40c292c, folded: 0xe40c ^ 0x292c = 0xcd20.
  const auto id = dev_environment_id(std::string(32, 'u'), "a" + std::string(40, '/') + std::string(30, 'b'));
  ASSERT_TRUE(id);
  const std::string branch = "a" + std::string(40, '/') + std::string(30, 'b');
  std::uint32_t h = 2166136261u;
  // The xor comes before the multiplication, which is what sets FNV-1a apart from FNV-1. The cast
  // keeps bytes from 0x80 up from being sign-extended, and the product wraps at 32 bits as the
  // algorithm requires.
  for (char ch : branch) h = (h ^ static_cast<unsigned char>(ch)) * 16777619u;
  char want[8];
  // The padding keeps leading zeros, so the suffix always has five characters; with the terminator
  // it takes six of the eight bytes.
  std::snprintf(want, sizeof want, "-%04x", (h >> 16) ^ (h & 0xFFFF));
  EXPECT_TRUE(id->ends_with(want)) << *id;
}

TEST(Findings, ReadsFindingLines) {
  // A note without marked lines is a success with an empty list, not an error.
  auto none = parse_finding_line("VERDICT: changes\nSome prose.\n");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Mixes CRLF and LF endings, spaces around a marked line and a last line without a newline. The
  // lower-case "finding" line would break the schema, but it is not a marked line and so must be
  // skipped.
  auto two = parse_finding_line(
      "VERDICT: changes\r\n"
      "   FINDING {\"id\":\"a\",\"path\":\"x.py\",\"line\":3,\"description\":\"d\",\"fix\":\" f \"}  \r\n"
      "finding {\"id\":\"ignored\"}\n"
      "FINDING {\"id\":\"A\",\"path\":\"y.py\",\"description\":\"e\",\"fix\":\"g\"}");
  ASSERT_TRUE(two.has_value()) << two.error();
  ASSERT_EQ(two->size(), 2u);
  // The spaces inside " f " must survive, because only the blank check trims.
  EXPECT_EQ((*two)[0], (Finding{"a", "x.py", 3, "d", " f "}));
  // An absent "line" reads as no value, and an id that differs from an earlier one only in case is
  // no duplicate.
  EXPECT_EQ((*two)[1], (Finding{"A", "y.py", std::nullopt, "e", "g"}));

  struct Case {
    std::string note;
    std::string error;
  };
  const Case cases[] = {
      {"FINDING {\"id\":\"a\",\"path\":\"p\",\"description\":\"d\",\"fix\":\"f\",\"severity\":1}",
       "a FINDING line is not the findings schema: unknown field `severity`"},
      {"FINDING {\"id\":\"a\",\"path\":\"p\",\"description\":\"d\"}",
       "a FINDING line is not the findings schema: missing field `fix`"},
      {"FINDING {\"id\":\"a\",\"path\":\"p\",\"line\":-1,\"description\":\"d\",\"fix\":\"f\"}",
       "a FINDING line is not the findings schema: line: invalid value"},
      {"FINDING not json", "a FINDING line is not the findings schema: "},
      {"FINDING {\"id\":\"  \",\"path\":\"p\",\"description\":\"d\",\"fix\":\"f\"}", "a finding has an empty id"},
      {"FINDING {\"id\":\"F1\",\"path\":\"p\",\"description\":\"d\",\"fix\":\"   \"}", "finding F1 has no fix"},
      {"FINDING {\"id\":\"F1\",\"path\":\"p\",\"description\":\"d\",\"fix\":\"f\"}\n"
       "FINDING {\"id\":\"F1\",\"path\":\"q\",\"description\":\"d\",\"fix\":\"f\"}",
       "finding id F1 is used twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    auto findings = parse_finding_line(c.note);
    ASSERT_FALSE(findings.has_value());
    // Only the start of the message is compared, since the row with broken JSON leaves the
    // reader's own wording open.
    EXPECT_TRUE(findings.error().starts_with(c.error)) << findings.error();
  }
}

// Missing trailing parts count as zero ("1.2" equals "1.2.0"), parts compare as numbers ("1.10" is
// above "1.9"), and a leading "v", "V" or "+" is ignored. A suffix does not lower a version here:
// "2.4.0-rc.1" is expected above "2.4.0".
TEST(VersionOrder, OrdersVersions) {
  using std::strong_ordering;
  struct Case {
    std::string a;
    std::string b;
    strong_ordering want;
  };
  const Case cases[] = {
      {"1.2", "1.2.0", strong_ordering::equal},
      {"1.10", "1.9", strong_ordering::greater},
      {"v1.10", "1.9", strong_ordering::greater},
      {"V3", "3.0", strong_ordering::equal},
      {" vv2.0 ", "2", strong_ordering::equal},
      {"2.4.0-rc.1", "2.4.0", strong_ordering::greater},
      {"1.2.x", "1.2.10", strong_ordering::greater},
      {"", "0", strong_ordering::less},
      {"1..2", "1.0.2", strong_ordering::less},
      {"+1.2", "1.2", strong_ordering::equal},
      {"2024.05", "2024.5", strong_ordering::equal},
      {"18446744073709551616", "1", strong_ordering::greater},  // beyond 64 bits: compared as bytes
      {"1.0-alpha", "1.0-beta", strong_ordering::less},
      {"1.0-rc.2", "1.0-rc.10", strong_ordering::less},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.want);
    // Swapping the arguments must mirror the result: a wanted "less" becomes -1, and 0 <=> -1 is
    // "greater", while "equal" stays as it is.
    EXPECT_EQ(compare_versions(c.b, c.a), 0 <=> (c.want < 0 ? -1 : c.want > 0 ? 1 : 0));
  }
  EXPECT_EQ(parse_numeric_version(" v1.10.0"), (std::vector<std::uint64_t>{1, 10, 0}));
  EXPECT_EQ(parse_numeric_version("1..2"), std::nullopt);
  // The numeric comparison gives no answer when one side is not purely numeric, instead of falling
  // back to another order.
  EXPECT_EQ(compare_numeric_versions("2.4.0-rc.1", "2.4.0"), std::nullopt);
}

// The refused rows cover a port below 1024, a reversed range, an empty item, a number beyond 16
// bits, a missing end and a second dash.
TEST(PortRanges, ReadsAndRefuses) {
  struct Case {
    std::string text;
    std::optional<std::vector<PortRange>> want;
  };
  const Case cases[] = {
      {"3000-3010, 8080", std::vector<PortRange>{{3000, 3010}, {8080, 8080}}},
      {" +1024 - +65535 ", std::vector<PortRange>{{1024, 65535}}},
      {"80", std::nullopt},
      {"5000-4000", std::nullopt},
      {"3000,,4000", std::nullopt},
      {"70000", std::nullopt},
      {"", std::nullopt},
      {"3000-", std::nullopt},
      {"-", std::nullopt},
      {"3000-4000-5000", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // One bad item refuses the whole text: "3000,,4000" yields nothing although both of its
    // numbers are acceptable.
    EXPECT_EQ(parse_port_ranges(c.text), c.want);
  }
  const std::vector<PortRange> ranges{{3000, 3010}};
  // The upper end belongs to the range, so 3010 is inside and 3011 is the first port outside.
  EXPECT_TRUE(port_in_ranges(3010, ranges));
  EXPECT_FALSE(port_in_ranges(3011, ranges));
}

TEST(SmallFunctions, MemoryDurationsAndLocations) {
  // 16384 * 1024 = 16777216; the line of another key before it is passed over.
  EXPECT_EQ(meminfo_bytes("MemTotal: 1 kB\nMemAvailable:   16384 kB\n", "MemAvailable"), 16777216u);
  EXPECT_EQ(meminfo_bytes("MemAvailable: 16384 MB\n", "MemAvailable"), std::nullopt);
  // The first line has no readable number, so the search goes on to the second, whose missing unit
  // counts as kB.
  EXPECT_EQ(meminfo_bytes("MemAvailable: x kB\nMemAvailable: 2\n", "MemAvailable"), 2048u);
  // The number is 2^54, and multiplied by 1024 it would be 2^64, one more than 64 bits can hold.
  EXPECT_EQ(meminfo_bytes("MemAvailable: 18014398509481984 kB\n", "MemAvailable"), std::nullopt);
  EXPECT_EQ(meminfo_bytes("MemAvailableX: 1 kB\n", "MemAvailable"), std::nullopt);

  struct Duration {
    std::uint64_t seconds;
    std::string text;
  };
  // The rows sit at the unit borders: 1 second is raised to a minute, 3599 seconds are cut to 59
  // minutes, and a day plus 3599 seconds loses its incomplete hour.
  for (const Duration& d : {Duration{0, "0m"}, Duration{1, "1m"}, Duration{59, "1m"}, Duration{3599, "59m"},
                            Duration{3600, "1h"}, Duration{90000, "1d 1h"}, Duration{86400, "1d"},
                            Duration{86400 + 3599, "1d"}}) {
    SCOPED_TRACE(d.seconds);
    EXPECT_EQ(format_time_left(d.seconds), d.text);
  }

  EXPECT_TRUE(valid_relative_location("src/main.py", 12));
  EXPECT_FALSE(valid_relative_location("src/main.py", 0));
  EXPECT_FALSE(valid_relative_location("src/../x", 1));
  EXPECT_FALSE(valid_relative_location("/etc/passwd", 1));
  EXPECT_FALSE(valid_relative_location("a//b", 1));
  // One byte over the limit of 200, with characters that are otherwise allowed.
  EXPECT_FALSE(valid_relative_location(std::string(201, 'a'), 1));
  EXPECT_FALSE(valid_relative_location("a b", 1));
  // The value is 2^53, the first number refused at the upper end.
  EXPECT_FALSE(valid_relative_location("a", 9007199254740992ull));
}

// Has just the three text members that the lookup templates read from a record.
struct Manifest {
  std::string app;
  std::string product;
  std::string repository;
};

TEST(SmallFunctions, FindsAppsLooselyAndBuildsNameSets) {
  const std::vector<Manifest> apps{{"portal", "lab", "group/portal-web"}, {"billing", "Money", "billing"}};
  // The span is built by hand because template deduction does not convert a vector to a span.
  const std::span<const Manifest> all(apps);
  // The lookup returns a pointer into the vector, so comparing addresses proves which element was
  // found.
  EXPECT_EQ(find_app_loosely(all, "PORTAL"), &apps[0]);
  EXPECT_EQ(find_app_loosely(all, "money"), &apps[1]);
  EXPECT_EQ(find_app_loosely(all, "Portal-Web"), &apps[0]);
  // "group" is only the leading segment of a repository path; just the last segment takes part in
  // the match.
  EXPECT_EQ(find_app_loosely(all, "group"), nullptr);
  EXPECT_EQ(find_app_by_segment(all, "BILLING"), &apps[1]);

  const std::vector<std::string> names{"  Main ", "main", "", "\t", "\u00A0", "\u00A0main\u2003", "\u00c9t\u00e9"};
  // Seven names shrink to two: three spellings merge into "main", three are blank, and the
  // accented capital stays because only ASCII letters are lowered.
  EXPECT_EQ(lowercase_name_set(names), (std::set<std::string>{"main", "\u00c9t\u00e9"}));
}

struct RestoreItem {
  std::string file;
  std::vector<std::string> databases;
};

TEST(SmallFunctions, SelectsCandidatesByAnyOfTheirNames) {
  const std::vector<RestoreItem> items{{"a.bak", {"Main", "Audit"}},
                                       {"b.bak", {"other"}},
                                       {"c.bak", {" main"}},  // its own names are not trimmed
                                       {"d.bak", {"AUDIT"}},
                                       {"e.bak", {}},
                                       {"f.bak", {"\u00c9t\u00e9"}}};
  // Without the written return type the lambda would return a copy of the vector on each call.
  auto databases = [](const RestoreItem& item) -> const std::vector<std::string>& { return item.databases; };
  // Turns the pointers into file names, so that a mismatch prints readable text and the order is
  // compared too.
  auto files = [](const std::vector<const RestoreItem*>& selected) {
    std::vector<std::string> out;
    for (const RestoreItem* item : selected) out.push_back(item->file);
    return out;
  };
  struct Case {
    std::vector<std::string> requested;
    std::vector<std::string> want;
  };
  // Blank requests select nothing, not everything. "a.bak" carries both names of the second row
  // but may appear only once.
  const Case cases[] = {
      {{" MAIN "}, {"a.bak"}},
      {{"audit", "main"}, {"a.bak", "d.bak"}},  // candidate order, each once
      {{"\u00c9T\u00e9"}, {"f.bak"}},  // ASCII letters only are folded
      {{"\u00e9t\u00e9"}, {}},
      {{"", "  "}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.requested));
    EXPECT_EQ(files(select_by_names(std::span<const RestoreItem>(items), c.requested, databases)), c.want);
  }
}

TEST(Checks, DeviceReport) {
  // Must itself be valid, or the refused rows below would prove nothing.
  const DeviceReport good{"0f1e2d3c-4b5a-6978-8a9b-abcdefabcdef", "Jean's laptop", {"1.4.2+abc", std::nullopt}};
  EXPECT_TRUE(device_report_is_valid(good));
  struct Case {
    std::string name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*change)(DeviceReport&);
    bool valid;
  };
  const Case cases[] = {
      {"upper-case id", [](DeviceReport& r) { r.device_id = "0F1E2D3C-4B5A-6978-8A9B-ABCDEFABCDEF"; }, false},
      {"blank label", [](DeviceReport& r) { r.label = "   "; }, false},
      {"label of no-break spaces", [](DeviceReport& r) { r.label = "\u00A0\u2003"; }, false},
      {"label of 64 bytes", [](DeviceReport& r) { r.label = std::string(64, 'l'); }, true},
      {"label of 65 bytes", [](DeviceReport& r) { r.label = std::string(65, 'l'); }, false},
      {"label with a C1 control", [](DeviceReport& r) { r.label = "a\u0085b"; }, false},
      {"version with a space", [](DeviceReport& r) { r.cli.version = "1.4 beta"; }, false},
      {"empty version", [](DeviceReport& r) { r.cli.version = ""; }, false},
      {"sha of 40 mixed-case digits", [](DeviceReport& r) { r.cli.source_sha = std::string(20, 'A') + std::string(20, 'f'); }, true},
      {"sha of 39 digits", [](DeviceReport& r) { r.cli.source_sha = std::string(39, 'a'); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fresh copy keeps one row's change from reaching the next.
    DeviceReport r = good;
    c.change(r);
    EXPECT_EQ(device_report_is_valid(r), c.valid);
  }
}

TEST(Checks, NamesAndCyclePath) {
  EXPECT_TRUE(is_dns_like_name("a.b-c"));
  EXPECT_FALSE(is_dns_like_name("-a"));
  EXPECT_FALSE(is_dns_like_name("Abc"));
  // The name uses only allowed characters, so its 64 bytes are the reason for the refusal.
  EXPECT_FALSE(is_dns_like_name(std::string(64, 'a')));
  EXPECT_TRUE(is_uuid_text("0F1E2D3C-4b5a-6978-8a9b-abcdefabcdef"));
  // The same text passes the check above, so only the case of its letters makes the difference.
  EXPECT_FALSE(is_lowercase_uuid("0F1E2D3C-4b5a-6978-8a9b-abcdefabcdef"));

  const std::vector<std::string> apps{"a", "b", "c"};
  const std::vector<std::size_t> stack{2, 0, 1};
  // From position 1 on the stack holds 0 and 1, which index "a" and "b"; the entry before it, 2
  // for "c", leads to the cycle but is not part of it.
  EXPECT_EQ(cycle_path_names(stack, 1, apps), (std::vector<std::string>{"a", "b"}));
}

TEST(Checks, ExecutionGrantRequest) {
  // One of the two numbers sits at 2^53 - 1 and the other at 1, so both ends of the accepted range
  // are covered by the valid request.
  const ExecutionGrantCreate good{"0f1e2d3c-4b5a-6978-8a9b-abcdefabcdef", 9007199254740991ull, 1, {"runner-1.lab"}, {ExecutionClaimRole::author, ExecutionClaimRole::reviewer}, "coordinator"};
  EXPECT_TRUE(validate_grant_create(good));
  struct Case {
    std::string name;
    void (*change)(ExecutionGrantCreate&);
  };
  // The seventeen hosts get different numbers at their ends, so that they are refused for their
  // count and not as duplicates.
  const Case refused[] = {
      {"capital request id", [](ExecutionGrantCreate& g) { g.request_id = "0F1E2D3C-4B5A-6978-8A9B-ABCDEFABCDEF"; }},
      {"project 0", [](ExecutionGrantCreate& g) { g.project_id = 0; }},
      {"issue 2^53", [](ExecutionGrantCreate& g) { g.issue_iid = 9007199254740992ull; }},
      {"seventeen hosts", [](ExecutionGrantCreate& g) { g.hosts = std::vector<std::string>(17, "h"); for (int i = 0; i < 17; ++i) g.hosts[i] += std::to_string(i); }},
      {"no host", [](ExecutionGrantCreate& g) { g.hosts.clear(); }},
      {"capital host", [](ExecutionGrantCreate& g) { g.hosts = {"Runner-1"}; }},
      {"leading dash", [](ExecutionGrantCreate& g) { g.hosts = {"-runner"}; }},
      {"host twice", [](ExecutionGrantCreate& g) { g.hosts = {"a", "b", "a"}; }},
      {"three roles", [](ExecutionGrantCreate& g) { g.roles = {ExecutionClaimRole::author, ExecutionClaimRole::reviewer, ExecutionClaimRole::author}; }},
      {"no role", [](ExecutionGrantCreate& g) { g.roles.clear(); }},
      {"role twice", [](ExecutionGrantCreate& g) { g.roles = {ExecutionClaimRole::reviewer, ExecutionClaimRole::reviewer}; }},
      {"coordinator of 257 bytes", [](ExecutionGrantCreate& g) { g.coordinator_id = std::string(257, 'c'); }},
      {"coordinator with a tab", [](ExecutionGrantCreate& g) { g.coordinator_id = "a\tb"; }},
      {"empty coordinator", [](ExecutionGrantCreate& g) { g.coordinator_id.clear(); }},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    ExecutionGrantCreate g = good;
    c.change(g);
    EXPECT_FALSE(validate_grant_create(g));
  }
  // The largest accepted sizes, next to the refused 17 hosts and 257 bytes.
  ExecutionGrantCreate sixteen = good;
  sixteen.hosts.clear();
  // The names must differ, since a repeated host is refused.
  for (int i = 0; i < 16; ++i) sixteen.hosts.push_back("h" + std::to_string(i));
  sixteen.coordinator_id = std::string(256, 'c');
  EXPECT_TRUE(validate_grant_create(sixteen));
}

}  // namespace
}  // namespace tavrel::kit
