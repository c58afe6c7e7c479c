// Scrubbing of report texts and events: what may leave the computer.

#include "cli/src/services/errors/scrub.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/mask/mask.hpp"

namespace tavrel {
namespace {

// identity_value decides at the first non-empty variable in its list. A USER of "a" ends the
// search with no value instead of moving on to "bob" in USERNAME, whereas an empty USER is skipped
// and "a.b" is taken from USERNAME.
TEST(ScrubTest, IdentityFromTheEnvironment) {
  struct Case {
    std::string name;
    Env::Vars vars;
    std::optional<std::string> home, user;
  } cases[] = {
      {"first of each", {{"HOME", "/home/ann"}, {"USERPROFILE", "C:\\u"}, {"USER", "ann"}, {"LOGNAME", "x"}},
       "/home/ann", "ann"},
      {"empty falls through", {{"HOME", ""}, {"USERPROFILE", "C:\\u"}, {"USER", ""}, {"USERNAME", "a.b"}},
       "C:\\u", "a.b"},
      {"one byte is absent", {{"HOME", "/"}, {"USER", "a"}, {"USERNAME", "bob"}}, std::nullopt, std::nullopt},
      {"logname last", {{"LOGNAME", "carl"}}, std::nullopt, "carl"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto identity = current_user_name(Env(c.vars, "."));
    EXPECT_EQ(identity.home, c.home);
    EXPECT_EQ(identity.user, c.user);
  }
}

// Each expected text is the outcome of all the steps of scrub_text in order. "/home/jo/notes.txt"
// first becomes "~/notes.txt", which the final mask_secret_arguments turns into "<path>", so no
// row shows the "~". In "jo.ann-2" the hyphen and digit belong to the same word run, so the run
// differs from the name and stays, and the last step writes the 2 as "#".
TEST(ScrubTest, TextLosesHomeUserAndSecrets) {
  // The dot matters: the word pattern counts "." as part of a word, so "jo.ann" is compared whole.
  // A pattern that split at the dot would yield "jo" and "ann", and neither equals the name.
  const ScrubIdentity dotted{std::nullopt, "jo.ann"};
  struct Case {
    std::string name;
    ScrubIdentity identity;
    std::string text, expected;
  } cases[] = {
      {"name as a word", dotted, "denied for jo.ann here", "denied for <user> here"},
      {"name in capitals before a colon", dotted, "JO.ANN: no access", "<user>: no access"},
      {"name and hyphen digit is one longer word", dotted, "jo.ann-2 left", "jo.ann-# left"},
      {"one letter user is ignored", ScrubIdentity{}, "a b c", "a b c"},
      {"home path becomes a path", ScrubIdentity{"/home/jo", std::nullopt},
       "cannot read /home/jo/notes.txt", "cannot read <path>"},
      {"first non-blank line only", ScrubIdentity{}, "\n  first line\nsecond line", "first line"},
      {"a token is masked", ScrubIdentity{}, "token=abcdEFGH1234ijklMNOP5678 refused",
       "<redacted> refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scrub_text(c.identity, c.text), c.expected);
  }
  // An empty identity skips the home and name steps, so the cut from 502 bytes to at most 200 has
  // to come from the masking functions.
  EXPECT_LE(scrub_text({}, std::string(500, 'x') + " y").size(), 200u);
  // A secret the HTTP client sent, echoed bare by a peer: no pattern knows it, the record does.
  remember_sent_secrets({"pl4in-sent-word"});
  // The remembered words are not an argument of scrub_text, which reaches them through
  // mask_remembered_secrets. A word registered here is tied to no local object, so it should not
  // occur in a text that another test expects unchanged.
  const std::string scrubbed = scrub_text({}, "the peer said pl4in-sent-word is wrong");
  // Only the absence of the word's beginning is checked: the placeholder may change freely, but a
  // mask that left the first characters readable would fail.
  EXPECT_EQ(scrubbed.find("pl4in"), std::string::npos) << scrubbed;
}

TEST(ScrubTest, EventKeepsOnlyWhatMayLeave) {
  const ScrubIdentity identity{"/home/jo", "jo.ann"};
  nlohmann::json event = {
      {"event_id", "0123456789abcdef0123456789abcdef"},
      {"level", "error"},
      {"release", "r"},
      {"server_name", "jo-laptop"},
      {"user", {{"id", "jo"}}},
      {"request", {{"url", "x"}}},
      {"contexts", {{"os", {{"name", "Linux"}}}}},
      {"extra", {{"k", "v"}}},
      {"breadcrumbs", {{"values", nlohmann::json::array()}}},
      {"debug_meta", {{"images", {1, 2}}}},
      {"message", "hello jo.ann"},
      {"logentry", {{"message", "at /home/jo/x"}, {"params", {"jo"}}}},
      {"tags", {{"side", "desktop"}, {"command", "vm up"}, {"host", "jo-laptop"}}},
      {"exception",
       {{"values",
         {{{"type", "failure"},
           {"value", "line one for jo.ann\nline two"},
           {"module", "m"},
           {"raw_stacktrace", {{"frames", nlohmann::json::array()}}},
           {"mechanism",
            {{"type", "panic"}, {"handled", false}, {"synthetic", true}, {"description", "d"},
             {"help_link", "h"}, {"data", {{"k", 1}}}, {"meta", {{"errno", 2}}}}}}}}}},
  };
  // The event is taken by value, so this call scrubs a copy and `event` still holds the original
  // members for the comparison of "event_id" below.
  auto scrubbed = scrub_error_event(identity, event);
  for (const char* gone : {"server_name", "user", "request", "contexts", "extra", "breadcrumbs",
                           "debug_meta"}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(scrubbed.contains(gone));
  }
  EXPECT_EQ(scrubbed["event_id"], event["event_id"]);
  EXPECT_EQ(scrubbed["message"], "hello <user>");
  // Comparing the whole object also proves that "params" is gone, which a look at "message" alone
  // would miss. The tags and the mechanism are compared whole for the same reason.
  EXPECT_EQ(scrubbed["logentry"], (nlohmann::json{{"message", "at <path>"}}));
  EXPECT_EQ(scrubbed["tags"], (nlohmann::json{{"side", "desktop"}, {"command", "vm up"}}));
  const auto& exception = scrubbed["exception"]["values"][0];
  // The name is replaced first and the text is then cut to its first line, so "line two"
  // disappears.
  EXPECT_EQ(exception["value"], "line one for <user>");
  EXPECT_EQ(exception["module"], "m");
  EXPECT_FALSE(exception.contains("raw_stacktrace"));
  EXPECT_EQ(exception["mechanism"],
            (nlohmann::json{{"type", "panic"}, {"handled", false}, {"synthetic", true}}));
}

// The rows follow the order of repository_filename. A repository root counts only if "/src/" or
// "/ui/" follows it, hence "<path>" for the build folder. For the registry, the text after
// "/registry/src/" is "index-abc/serde-1.0/src/de.rs", and cutting behind its first slash leaves
// "serde-1.0/src/de.rs"; "index-abc" alone has no slash and falls through to "<path>".
TEST(ScrubTest, FramePathsBecomeRepositoryPaths) {
  struct Case {
    std::string name;
    nlohmann::json frame;
    std::optional<std::string> filename;
  } cases[] = {
      {"windows checkout", {{"abs_path", "C:\\work\\portal\\cli\\src\\app\\run.cpp"}},
       "portal/cli/src/app/run.cpp"},
      {"desktop ui", {{"filename", "/b/portal/desktop/ui/page.ts"}}, "portal/desktop/ui/page.ts"},
      {"repository path without src", {{"filename", "/home/jo/portal/cli/build/x.cpp"}}, "<path>"},
      {"package registry", {{"filename", "/c/registry/src/index-abc/serde-1.0/src/de.rs"}},
       "serde-1.0/src/de.rs"},
      {"package folder alone", {{"filename", "/c/registry/src/index-abc/serde-1.0"}}, "serde-1.0"},
      {"registry folder alone", {{"filename", "/c/registry/src/index-abc"}}, "<path>"},
      {"standard library", {{"filename", "/usr/include/c++/12/bits/stl_vector.h"}},
       "c++/12/bits/stl_vector.h"},
      {"other absolute path", {{"filename", "/home/jo/secret/plan.cpp"}}, "<path>"},
      {"no path at all", nlohmann::json::object(), std::nullopt},
  };
  // Taken by copy because the body adds members to the frame; the table itself stays as written.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    // These members are added to every row, so their removal is checked whichever way the path is
    // resolved, and also for the frame that has no path.
    c.frame["package"] = "p";
    c.frame["vars"] = {{"password", "x"}};
    c.frame["context_line"] = "int x;";
    c.frame["pre_context"] = {"a"};
    c.frame["lineno"] = 7;
    // The frame must sit in a list: scrub_stacktrace erases "frames" when it is anything but an
    // array.
    nlohmann::json trace = {{"frames", {c.frame}}, {"registers", {{"rip", "0x1"}}}};
    scrub_stacktrace(trace);
    const auto& frame = trace["frames"][0];
    if (c.filename) {
      EXPECT_EQ(frame["filename"], *c.filename);
    } else {
      // A frame without a path gets no "filename" at all. "<path>" is written only when a path was
      // present but matched no known root.
      EXPECT_FALSE(frame.contains("filename"));
    }
    // "abs_path" is read before keep_only removes it, so its reduced form survives under
    // "filename" even though the member itself is gone.
    for (const char* gone : {"abs_path", "package", "vars", "context_line", "pre_context"})
      EXPECT_FALSE(frame.contains(gone)) << gone;
    EXPECT_EQ(frame["lineno"], 7);
    // The registers are emptied, not removed: the member stays as an empty object.
    EXPECT_EQ(trace["registers"], nlohmann::json::object());
  }
}

// Only the members the protocol names leave, and only in their own shapes: a desktop report
// can't carry a home path or a token past the scrubber in a member of its own, or in a value of
// an unexpected type.
TEST(ScrubTest, UnknownAndMalformedMembersNeverLeave) {
  const ScrubIdentity identity{"/home/jo", "jo.ann"};
  // The rows separate three outcomes for a wrong type. A member such as "message" or "logentry" is
  // dropped, "tags" is replaced by an empty object, and a bad entry in a list is skipped while the
  // list stays, so "values" can end up as [].
  struct Case {
    std::string name, event, expected;  // JSON texts
  } cases[] = {
      {"member of its own", R"({"level":"error","device_secret":"/home/jo/.ssh/id"})", R"({"level":"error"})"},
      {"message that is no text", R"({"message":{"formatted":"for jo.ann"}})", "{}"},
      {"logentry keeps its message only", R"({"logentry":{"message":"for jo.ann","formatted":"for jo.ann"}})",
       R"({"logentry":{"message":"for <user>"}})"},
      {"logentry that is no object", R"({"logentry":"for jo.ann"})", "{}"},
      {"tag value that is no text", R"({"tags":{"command":{"token":"x"},"side":"cli"}})",
       R"({"tags":{"side":"cli"}})"},
      {"tags as a list", R"({"tags":[["side","jo.ann"]]})", R"({"tags":{}})"},
      {"exception members of its own", R"({"exception":{"values":[{"value":"v","data":{"k":"/home/jo"}}],"note":"x"}})",
       R"({"exception":{"values":[{"value":"v"}]}})"},
      {"exception list that is no list", R"({"exception":{"values":{"0":{"value":"for jo.ann"}}}})", "{}"},
      {"exception entry that is no object", R"({"exception":{"values":["/home/jo/x"]}})",
       R"({"exception":{"values":[]}})"},
      {"exception value that is no text", R"({"exception":{"values":[{"value":[1,2]}]}})",
       R"({"exception":{"values":[{}]}})"},
      {"mechanism members of its own",
       R"({"exception":{"values":[{"mechanism":{"type":"panic","source":"/home/jo"}}]}})",
       R"({"exception":{"values":[{"mechanism":{"type":"panic"}}]}})"},
      {"stack trace that is no object", R"({"stacktrace":"/home/jo/a.cpp"})", "{}"},
      {"frames that are no list", R"({"stacktrace":{"frames":{"a":"/home/jo"}}})", R"({"stacktrace":{}})"},
      {"frame that is no object, frame member of its own",
       R"({"stacktrace":{"frames":["/home/jo/a.cpp",{"lineno":3,"source_link":"/home/jo"}]}})",
       R"({"stacktrace":{"frames":[{"lineno":3}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides are parsed, so the comparison is between JSON values, and spacing or member order
    // in the table's texts has no effect.
    EXPECT_EQ(scrub_error_event(identity, nlohmann::json::parse(c.event)), nlohmann::json::parse(c.expected));
  }
}

}  // namespace
}  // namespace tavrel
