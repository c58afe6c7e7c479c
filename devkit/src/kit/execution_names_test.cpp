/*
 * Checks the name tables through both matchers, by word and by number, and then the filter for
 * enabled users. The tables are the program's own, not copies, and error texts are compared whole,
 * so a change in a table's order, its count of names or the wording of a message fails here.
 */
#include "devkit/src/kit/execution_names.hpp"

#include <gtest/gtest.h>

namespace tavrel::kit {
namespace {

using nlohmann::json;

TEST(ExecutionNames, WordsMatchExactlyAndErrorsListTheNames) {
  struct Case {
    const char* name;
    const NameTable* table;
    std::string word;
    std::expected<std::size_t, std::string> answer;
  };
  // Case, hyphen and underscore all count: "security-scope" matches and "security_scope" does not.
  // The messages join two names with "or" and introduce longer lists with "one of". The byte 0xFF
  // cannot occur in UTF-8, so it is shown as EF BF BD, the replacement character.
  const Case cases[] = {
      {"a lens", &kPublicationLenses, "security-scope", 1},
      {"a capital lens", &kPublicationLenses, "General",
       std::unexpected("unknown variant `General`, expected `general` or `security-scope`")},
      {"an underscore lens", &kPublicationLenses, "security_scope",
       std::unexpected("unknown variant `security_scope`, expected `general` or `security-scope`")},
      {"a provider", &kNativeProviders, "google", 2},
      {"a capital provider", &kNativeProviders, "OPENAI",
       std::unexpected("unknown variant `OPENAI`, expected one of `openai`, `anthropic`, `google`")},
      {"a hyphenated status", &kAttestationStatuses, "pinned-config",
       std::unexpected("unknown variant `pinned-config`, expected one of `unknown`, `pinned_config`, `native_telemetry`")},
      {"a provenance field", &kProvenanceFields, "template_sha256", 8},
      {"an unknown field", &kProvenanceFields, "extra",
       std::unexpected("unknown field `extra`, expected one of `epoch`, `run_id`, `generation`, `nonce`, `host`, "
                       "`agent`, `invocation`, `task_sha256`, `template_sha256`, `attestation`")},
      {"ill-formed bytes", &kNativeProviders, "g\xff",
       std::unexpected("unknown variant `g\xef\xbf\xbd`, expected one of `openai`, `anthropic`, `google`")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing the expected objects covers both outcomes: a number equals only the same number,
    // and an error only the same text.
    EXPECT_EQ(match_name(*c.table, c.word), c.answer);
  }
}

TEST(ExecutionNames, NumbersSelectByPlace) {
  EXPECT_EQ(match_name_index(kAttestationStatuses, 2), 2u);
  EXPECT_EQ(match_name_index(kNativeProviders, 2), 2u);
  // The lens table has two names, so 2 is already past its end, while it is the last valid place
  // in the two tables above.
  EXPECT_EQ(match_name_index(kPublicationLenses, 2),
            std::unexpected(std::string("invalid value: integer `2`, expected variant index 0 <= i < 2")));
  EXPECT_EQ(match_name_index(kProvenanceFields, 10),
            std::unexpected(std::string("invalid value: integer `10`, expected field index 0 <= i < 10")));
  EXPECT_EQ(match_name_index(kNativeProviders, 3),
            std::unexpected(std::string("invalid value: integer `3`, expected variant index 0 <= i < 3")));
}

TEST(EnabledUsernames, OnlyEnabledUsersWithANameCount) {
  // Each record after the first three, up to the last, breaks one condition, such as "enabled"
  // given as text or as 1, a missing key, an empty or numeric username, or a bare string in place
  // of an object. These must be skipped without an exception.
  const std::vector<json> users = {
      json{{"username", "bob"}, {"enabled", true}},
      json{{"username", "Bob"}, {"enabled", true}},
      json{{"username", "bob"}, {"enabled", true}},
      json{{"username", "carol"}, {"enabled", "true"}},
      json{{"username", "dave"}, {"enabled", false}},
      json{{"username", "erin"}, {"enabled", 1}},
      json{{"username", "frank"}},
      json{{"username", ""}, {"enabled", true}},
      json{{"enabled", true}},
      json{{"username", 7}, {"enabled", true}},
      json("gina"),
      json{{"username", "hal"}, {"enabled", true}},
  };
  // The repeated bob collapses into one entry, while Bob stays separate and sorts first because
  // upper-case letters have the lower byte values.
  EXPECT_EQ(enabled_usernames(users), (std::set<std::string>{"Bob", "bob", "hal"}));
  EXPECT_TRUE(enabled_usernames({}).empty());
}

}  // namespace
}  // namespace tavrel::kit
