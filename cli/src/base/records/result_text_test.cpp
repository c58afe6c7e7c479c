// The renderers of result parts, with the forms a portal answer can take.
#include "cli/src/base/records/result_text.hpp"

#include <gtest/gtest.h>

namespace tavrel {
namespace {

using nlohmann::json;

TEST(ResultText, TitledListsOnlyForNonEmptyArrays) {
  std::string out = "Installer x\n";
  // The second element has neither recipe nor source, so it shows its package and "-" for the
  // source.
  append_titled_list(out, "Sources", json::parse(R"([{"recipe":"a","source":"b"},{"package":"c"}])"),
                     format_package_source);
  EXPECT_EQ(out, "Installer x\nSources:\n  a (source b)\n  c (source -)\n");
  // An empty array, an object, null and a string must all leave the text untouched, without even
  // the title.
  for (const char* nothing : {"[]", "{}", "null", R"("text")"}) {
    SCOPED_TRACE(nothing);
    std::string kept = "x";
    append_titled_list(kept, "Versions", json::parse(nothing), format_package_source);
    EXPECT_EQ(kept, "x");
  }
  // A written null recipe falls back to the package just as a missing one does, and the number 7
  // is shown in its JSON form.
  EXPECT_EQ(format_package_source(json::parse(R"({"recipe":null,"package":7,"source":"s"})")), "7 (source s)");
  EXPECT_EQ(format_package_source(json("x")), "- (source -)");
}

TEST(ResultText, StepLinesPadTheKeyAndRoundTheDuration) {
  struct Case {
    const char* step;
    const char* line;
  };
  // 12.7 and 2.5 round up to 13 and 3, negatives become 0, and 1e30 is capped at the largest
  // unsigned value. A duration that is a string is left out. The accented key has three characters
  // in five bytes, so it gets six blanks to reach nine. An array has no members, so both parts
  // show "-".
  const Case cases[] = {
      {R"({"key":"build","status":"running","duration":12.7})", "build    running (13s)"},
      {R"({"key":"build","status":"running"})", "build    running"},
      {R"({"key":"build","status":"done","duration":"12"})", "build    done"},
      {R"({"key":"packaging","status":"ok","duration":2.5})", "packagingok (3s)"},
      {R"({"key":"signatures","status":"ok"})", "signaturesok"},
      {R"({"key":"x","status":"ok","duration":-4})", "x        ok (0s)"},
      {R"({"key":"x","status":"ok","duration":-0.4})", "x        ok (0s)"},
      {R"({"key":"x","status":"ok","duration":1e30})", "x        ok (18446744073709551615s)"},
      {R"({"key":"x","status":"ok","duration":18446744073709551615})", "x        ok (18446744073709551615s)"},
      {R"({"key":3,"status":null})", "3        -"},
      {R"({"key":"\u00e9t\u00e9","status":"ok"})", "\xC3\xA9t\xC3\xA9      ok"},
      {R"([1,2])", "-        -"},
      {R"({"key":"x","status":"ok\nfake: line"})", "x        ok fake: line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    EXPECT_EQ(format_step_line(json::parse(c.step)), c.line);
  }
}

TEST(ResultText, MethodWithItsDetail) {
  EXPECT_EQ(format_method_detail(json::parse(R"({"method":"sha256","detail":"ok"})")), "sha256 (ok)");
  // A missing method still shows as "-" in front of its detail.
  EXPECT_EQ(format_method_detail(json::parse(R"({"detail":"x"})")), "- (x)");
  EXPECT_EQ(format_method_detail(json::parse(R"({"method":"sha256","detail":5})")), "sha256");
  // A detail from outside stays on the line it is shown in.
  EXPECT_EQ(format_method_detail(json::parse(R"({"method":"sha256","detail":"a\nb"})")), "sha256 (a b)");
  // A method that is no string is shown as compact JSON, not dropped.
  EXPECT_EQ(format_method_detail(json::parse(R"({"method":{"a":1}})")), R"({"a":1})");
  EXPECT_EQ(format_method_detail(json::array()), "-");
}

}  // namespace
}  // namespace tavrel
