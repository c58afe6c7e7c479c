// The VM commands' settings from the environment, the host-name label and the lab account.

#include "cli/src/vm/core/vm_settings.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "testing/fake_runner/fake_runner.hpp"

namespace tavrel {
namespace {

using testing::FakeAnswer;

// Checks the settings against environments built in memory, a scripted command runner and a
// temporary config directory, so the real machine's variables and host name play no part. This
// helper makes an environment with one variable, or with none when no value is given, which keeps
// "unset" apart from "empty".
Env env_with(std::string_view name, std::optional<std::string> value) {
  Env::Vars vars;
  if (value) vars.emplace(std::string(name), *value);
  return Env(vars, "/");
}

// Zero falls back here, and so does 18446744073709551616, which is 2^64 and one too many for the
// result; it is not clamped. The value just below it is still read exactly. Blanks around the
// number and a leading plus are accepted.
TEST(ReadEnvNumber, FallsBackOnAnythingButAPositiveWholeNumber) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 20}, {"", 20},  {" 15 ", 15}, {"+7", 7},           {"0", 20},
      {"-3", 20},         {"1e3", 20}, {"15 min", 20}, {"+", 20},       {"18446744073709551616", 20},
      {"18446744073709551615", 18446744073709551615ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    EXPECT_EQ(read_env_number(env_with("TAVREL_VM_BOOT_MINUTES", c.value), "TAVREL_VM_BOOT_MINUTES", 20), c.want);
  }
}

// Unlike the reader above, the margin accepts zero and saturates when too large. The rounding
// shows near a half: 0.0004 * 1024 is 0.4096 and gives 0, 0.0005 * 1024 is 0.512 and gives 1.
TEST(ReadVmMargin, GibToMibRoundedWithDefaultsForBadValues) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 2048}, {"1.5", 1536}, {"0", 0},        {"-1", 2048},  {"abc", 2048},
      {"inf", 2048},        {"nan", 2048}, {"0.0004", 0},   {"0.0005", 1}, {" +2 ", 2048},
      {"1e300", 18446744073709551615ULL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("unset"));
    EXPECT_EQ(read_vm_margin_mib(env_with("TAVREL_VM_MARGIN_GB", c.value)), c.want);
  }
}

// The file text "f" in the first cases is a decoy: seeing it in the result would mean the
// variables were not tried first. The blank computer name and the empty file both end in "pc",
// since a source that is present stops the search.
TEST(PcHostName, VariablesThenFileThenProgramThenPc) {
  struct Case {
    const char* label;
    Env::Vars vars;
    std::optional<std::string> file;
    std::optional<FakeAnswer> program;  // none: must not be run
    std::string want;
  };
  const Case cases[] = {
      {"computer name", {{"COMPUTERNAME", " WS1 "}, {"HOSTNAME", "h"}}, "f", std::nullopt, "WS1"},
      {"blank computer name", {{"COMPUTERNAME", "  "}}, "f", std::nullopt, "pc"},
      {"host name", {{"HOSTNAME", "h"}}, "f", std::nullopt, "h"},
      {"file with line break", {}, "box\n", std::nullopt, "box"},
      {"empty file", {}, "", std::nullopt, "pc"},
      {"program", {}, std::nullopt, FakeAnswer::ok("named\n"), "named"},
      {"program fails", {}, std::nullopt, FakeAnswer::exit(1, "x"), "pc"},
      {"program missing", {}, std::nullopt, FakeAnswer::not_started(), "pc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::FakeRunner runner;
    // The runner gets an answer for `hostname` only in the cases meant to reach it, and the file
    // is added only where one should be found.
    if (c.program) runner.on("hostname", {}, *c.program);
    if (c.file) runner.add_file("/etc/hostname", *c.file);
    EXPECT_EQ(pc_host_name(Env(c.vars, "/"), runner), c.want);
  }
}

// The directory starts without a session, which must give the login request and not a store error.
// The same call is then repeated after a session file is written, so the name has to be read
// afresh each time.
TEST(LabAccountName, RefusesWithoutASignedInUser) {
  testing::TempDir dir;
  auto none = lab_account_name(dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, 4);
  EXPECT_EQ(none.error().message, "the VM's logs are labelled with your lab account: log in first");
  EXPECT_EQ(none.error().next, "tavrel login");
  dir.write("session.json", R"({"portal":"https://portal.example","username":"ana"})", 0600);
  // Substituting "failed" for an error turns it into a plain mismatch instead of an access to a
  // missing value.
  EXPECT_EQ(lab_account_name(dir.path()).value_or("failed"), "ana");
}

}  // namespace
}  // namespace tavrel
