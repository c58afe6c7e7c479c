// The argument checks of `push`, which paths ask for a build, the tail of msbuild's output and
// how a missing msbuild is told from a failed build.
#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/push/push.hpp"
#include "cli/src/push/push_plan.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"

namespace tavrel {
namespace {

// Each row gives the arguments and either the settled paths or a piece of the refusal. A row with
// an empty `error` must be accepted; in the others `dest` and `project` are not looked at.
TEST(PushPlanTest, ArgumentsAreCheckedAndDefaulted) {
  struct Case {
    PushArgs args;
    const char* error;  // empty: accepted
    const char* dest;
    const char* project;
  };
  auto with = [](std::string app, std::string host = "win", std::optional<std::string> dest = std::nullopt,
                 std::optional<std::string> project = std::nullopt) {
    PushArgs a;
    a.application = std::move(app);
    a.host = std::move(host);
    a.dest = std::move(dest);
    a.project = std::move(project);
    return a;
  };
  // Three bytes of drive and 197 more make 200, the longest folder accepted; the row that adds one
  // "d" is refused at 201. The string stands outside the table because a row keeps its `c_str()`,
  // which must stay valid while the rows are run.
  const std::string dest200 = "C:/" + std::string(197, 'd');
  const Case cases[] = {
      {with("app"), "", "C:/src/app", "app.sln"},
      {with("app", "admin@win_2", "C:/src/app///", "src/My App.sln"), "", "C:/src/app", "src/My App.sln"},
      {with("app", "win.lab2", dest200), "", dest200.c_str(), "app.sln"},
      {with("App"), "`App` is not an application name (lowercase letters, digits and dashes)", "", ""},
      {with("1app"), "`1app` is not an application name (lowercase letters, digits and dashes)", "", ""},
      {with(std::string(41, 'a')), "is not an application name", "", ""},
      {with("app", "-oProxyCommand=x"), "`-oProxyCommand=x` is not a host name", "", ""},
      {with("app", "win:22"), "`win:22` is not a host name", "", ""},
      {with("app", ""), "`` is not a host name", "", ""},
      {with("app", "win", "C:\\src\\app"), "--dest `C:\\src\\app`: use forward slashes, letters, digits, spaces and . _ - only", "", ""},
      {with("app", "win", "../x"), "--dest `../x`", "", ""},
      {with("app", "win", "C:/a/../b"), "--dest `C:/a/../b`", "", ""},
      {with("app", "win", "-x"), "--dest `-x`", "", ""},
      {with("app", "win", "C:/a\"b"), "--dest `C:/a\"b`", "", ""},
      {with("app", "win", "/src/x:y"), "--dest `/src/x:y`", "", ""},
      {with("app", "win", dest200 + "d"), "--dest `", "", ""},
      {with("app", "win", std::nullopt, "../App.sln"), "--project `../App.sln`: a relative path with letters, digits, spaces and . _ - only", "", ""},
      {with("app", "win", std::nullopt, "/App.sln"), "--project `/App.sln`", "", ""},
      {with("app", "win", std::nullopt, "C:/App.sln"), "--project `C:/App.sln`", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.application + " " + c.args.host + " " + c.args.dest.value_or("-") + " " + c.args.project.value_or("-"));
    auto paths = resolve_push_paths(c.args);
    // Read as a `string_view` so that the text is compared: `==` on two `const char*` would
    // compare addresses.
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(paths) << paths.error().message;
      EXPECT_EQ(paths->dest, c.dest);
      EXPECT_EQ(paths->project, c.project);
    } else {
      ASSERT_FALSE(paths);
      EXPECT_EQ(paths.error().code, 2);
      EXPECT_FALSE(paths.error().next);
      // Looked for as a piece, so a row may give just the start, such as "--dest `", where the
      // whole message would repeat 201 bytes of folder.
      EXPECT_NE(paths.error().message.find(c.error), std::string::npos) << paths.error().message;
    }
  }
}

TEST(PushPlanTest, BuildInputsGoByTheLastComponentsExtension) {
  // "B.CSPROJ" and "c.Cs" show that case does not count, and "a.b/c.Cs" that a dot in a folder's
  // name is passed over.
  for (const char* yes : {"src/A.cs", "B.CSPROJ", "x/y.vb", "App.sln", "R.resx", "D.props", "v.vbproj", "Build.targets", "a.b/c.Cs"})
    EXPECT_TRUE(is_build_input(yes)) << yes;
  // ".cs" and "dir/.sln" have their only dot first, "a.cs/readme" has it in the folder, "a.csx"
  // merely begins like an input and "a.cs.bak" ends in another extension.
  for (const char* no : {"index.html", ".cs", "dir/.sln", "cs", "a.cs/readme", "a.csx", "a.cs.bak"})
    EXPECT_FALSE(is_build_input(no)) << no;
}

TEST(PushPlanTest, ListsAndErrorLines) {
  // The length 7 is given because a string built from the literal alone would stop at the first
  // NUL and hold just "a". Two NULs in a row and the one at the end must add no empty entries.
  EXPECT_EQ(split_nul_list(std::string("a\0\0b c\0", 7)), (std::vector<std::string>{"a", "b c"}));
  EXPECT_EQ(split_nul_list(std::string("x\xff", 2)), (std::vector<std::string>{"x\xEF\xBF\xBD"}));
  EXPECT_EQ(last_error_line("warning\r\nfatal: no repo\n\n"), "fatal: no repo");
  EXPECT_EQ(last_error_line(" \n\t"), std::nullopt);
  const CommandError error = unreachable_over_ssh_error("win", "");
  EXPECT_EQ(error.code, 7);
  EXPECT_EQ(error.message, "cannot reach win over ssh: ssh failed without a message");
}

TEST(PushPlanTest, TailKeepsTwentyLinesAndFourKilobytesAtACharacterBoundary) {
  std::string thirty;
  for (int i = 1; i <= 30; ++i) thirty += "line " + std::to_string(i) + "\r\n";
  const std::string tail = tail_of_output(thirty);
  EXPECT_TRUE(tail.starts_with("line 11\nline 12")) << tail;
  EXPECT_TRUE(tail.ends_with("line 30"));
  EXPECT_EQ(tail_of_output(""), "");

  // 20 lines of 299 "é" (598 bytes) each: the cut lands inside a character and moves past it.
  std::string wide;
  // With 598 bytes a line, 20 lines come to nearly 12,000 bytes, so here the byte limit decides
  // and not the line limit.
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 299; ++j) wide += "\xC3\xA9";
    wide += "\n";
  }
  const std::string cut = tail_of_output(wide);
  EXPECT_LE(cut.size(), 4096u);
  // A character here has at most two bytes, so moving on to the next boundary costs at most one
  // byte: 4096 or 4095 remain.
  EXPECT_GE(cut.size(), 4095u);
  EXPECT_NE(static_cast<unsigned char>(cut.front()) & 0xC0, 0x80);
}

TEST(PushPlanTest, MissingMsbuildIsToldFromAFailedBuild) {
  EXPECT_TRUE(msbuild_is_missing("'msbuild' is not recognized as an internal or external command"));
  EXPECT_TRUE(msbuild_is_missing("bash: MSBuild: command not found"));
  // Both words are there, but the compiler's "error " line shows that msbuild did run, so this is
  // a failed build.
  EXPECT_FALSE(msbuild_is_missing("App.cs(3,1): error CS1002: ; expected\nmsbuild: file not found"));
  EXPECT_FALSE(msbuild_is_missing("Build FAILED."));
}

// Judged as it streams, line by line, a build's output gives what the whole of it gives: the tail
// of standard output then standard error, and whether msbuild is missing, with the words of that
// judgement on lines of their own.
TEST(PushPlanTest, AStreamedBuildIsJudgedAsItsWholeOutputIs) {
  struct Case {
    std::vector<std::string> out;
    std::vector<std::string> err;
  };
  std::vector<std::string> many;
  // 45 lines and two of standard error pass the limit of 20: the tail is then warnings 28 to 45
  // followed by both error lines.
  for (int i = 1; i <= 45; ++i) many.push_back("App.cs(" + std::to_string(i) + ",1): warning CS0168");
  // The second row puts "not found" on standard output and "MSBuild" on standard error, so the
  // judgement has to join what both streams said.
  const Case cases[] = {
      {{}, {"'msbuild' is not recognized as an internal or external command"}},
      {{"bash: command not found"}, {"MSBuild is what was asked"}},
      {{"App.cs(3,1): error CS1002: ; expected"}, {"msbuild: file not found"}},
      {many, {"Build FAILED.", "one more"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::string out, err;
    BuildOutputTail streamed;
    for (const std::string& line : c.out) {
      out += line + "\n";
      streamed.add_line(line, false);
    }
    for (const std::string& line : c.err) {
      err += line + "\n";
      streamed.add_line(line, true);
    }
    SCOPED_TRACE(out + err);
    EXPECT_EQ(streamed.tail(), tail_of_output(out + err));
    EXPECT_EQ(streamed.msbuild_missing(), msbuild_is_missing(out + err));
  }
}

// A value given as its own word after the option reaches the check that names it, as with "=":
// the grammar takes it whole, never as a missing value.
TEST(PushPlanTest, ValuesThatLookLikeOptionsReachTheirChecks) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--host", "-oProxyCommand=x"}, "`-oProxyCommand=x` is not a host name"},
      {{"--dest", "-x"}, "--dest `-x`: use forward slashes, letters, digits, spaces and . _ - only"},
      {{"--project", "-x"}, "--project `-x`: a relative path with letters, digits, spaces and . _ - only"},
      {{"--since", "-x"}, "--since must be a revision"},
  };
  testing::EnvBuilder env;
  testing::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    grammar::Command root("tavrel");
    grammar::Command push("push", "Copy changed files to your Windows machine and build");
    add_push_grammar(push);
    root.with_subcommand(std::move(push));
    // "app" is a valid name, so the option under test is the one thing to refuse.
    std::vector<std::string> args{"push", "app"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    grammar::Parsed parsed;
    ASSERT_FALSE(grammar::parse(root, args, parsed).has_value());
    StringWriter out, err;
    Output output(out, err, true);
    const Env built = env.build();
    LocalRunner runner(built);
    Services services{clock, runner, curl_client_factory()};
    RunContext ctx{output, built, env.config_dir(), services};
    // Each of these refusals comes before the first git call, so the test needs no repository.
    auto outcome = run_push_command(*parsed.matches.subcommand(), ctx);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, 2);
    EXPECT_EQ(outcome.error().message, c.error);
  }
}

}  // namespace
}  // namespace tavrel
