#include "cli/src/services/facts/facts.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

TEST(Facts, ReadsTheStoredFileAndRefusesWhatIsNotFacts) {
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    bool readable;
  };
  const std::string base =
      R"("portal":"https://lab.example","netbird_management_url":"https://nb.lab.example","gitlab_host":"git.lab.example","ca_sha256":"ab")";
  const std::vector<Case> cases = {
      {"no file", std::nullopt, false},
      {"minimal", "{" + base + "}", true},
      {"nulls and unknown keys", "{" + base + R"(,"from":null,"lab_networks":null,"extra":[1]})", true},
      {"key given twice", "{" + base + R"(,"portal":"x"})", false},
      {"wrong type", "{" + base + R"(,"vm":"yes"})", false},
      {"missing gitlab_host", R"({"portal":"p","netbird_management_url":"n","ca_sha256":"c"})", false},
      {"not JSON", "portal=p", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.text) dir.write("setup.json", *c.text);
    auto facts = read_setup_facts(dir.path());
    EXPECT_EQ(facts.has_value(), c.readable);
    if (facts) {
      EXPECT_EQ(facts->format, 0u);
      EXPECT_EQ(facts->netbird_management_url, "https://nb.lab.example");
      EXPECT_FALSE(facts->vm);
    }
  }
}

TEST(Facts, WritesTheFileLayoutAndReadsItBack) {
  Facts f;
  f.format = 1;
  f.portal = "https://lab.example";
  f.netbird_management_url = "https://nb";
  f.gitlab_host = "git";
  f.ca_sha256 = "ab";
  f.lab_networks = std::vector<std::string>{"10.0.0.0/8"};
  EXPECT_EQ(encode_facts(f),
            "{\n  \"format\": 1,\n  \"portal\": \"https://lab.example\",\n  \"netbird_management_url\": "
            "\"https://nb\",\n  \"gitlab_host\": \"git\",\n  \"ca_sha256\": \"ab\",\n  \"from\": null,\n  "
            "\"lab_networks\": [\n    \"10.0.0.0/8\"\n  ]\n}");
  f.vm = true;
  f.from = "https://get.lab";
  auto back = decode_facts(encode_facts(f));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, f);
}

TEST(Facts, FingerprintsCompareWithoutSeparatorsOrCase) {
  EXPECT_EQ(normalize_fingerprint("AB:cd:0F"), "abcd0f");
  EXPECT_EQ(normalize_fingerprint(" xyz "), "");
}

}  // namespace
}  // namespace tavrel
