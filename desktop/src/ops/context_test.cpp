/*
 * Pins how version records, catalogue paths, `whoami` data and the preview file become a
 * `Context`, and how that `Context` is written to JSON and read back. The first tests call the
 * pure helpers on literal records. The `build_context` tests run a fake or absent program, with a
 * temporary home handed over through `Env`. The last two fix the written shape, member order
 * included, then change one thing at a time to see what the reader refuses. Where a test rewrites
 * a home file or adds a fake answer, each expectation depends on the write before it, so those
 * steps cannot be reordered.
 */
#include "desktop/src/ops/context.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

TEST(Context, SkewComparesBuildNumbersOnly) {
  struct Case {
    std::string name;
    CliVersion cli;
    CliVersion app;
    Skew skew;
  };
  // When only the program's build is absent, the third field decides: false (a plain line) gives
  // `kOutdated`, true (a JSON answer) gives `kUnchecked`. When this program has no build there is
  // nothing to compare with, so even a plain line gives `kUnchecked`.
  const std::vector<Case> cases = {
      {"older build", {"9.0.0", 5503, true}, {"0.8.0", 5504, true}, Skew::kOutdated},
      {"same build", {"0.1.0", 5504, true}, {"0.8.0", 5504, true}, Skew::kOk},
      {"newer build", {"0.1.0", 9000, false}, {"0.8.0", 5504, true}, Skew::kOk},
      {"app without build", {"0.1.0", 1, true}, {"0.8.0", std::nullopt, true}, Skew::kUnchecked},
      {"plain line", {"0.9.0", std::nullopt, false}, {"0.8.0", 5504, true}, Skew::kOutdated},
      {"JSON without build", {"0.9.0", std::nullopt, true}, {"0.8.0", 5504, true}, Skew::kUnchecked},
      {"neither has a build", {"0.9.0", std::nullopt, false}, {"0.8.0", std::nullopt, true}, Skew::kUnchecked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decide_skew(c.cli, c.app), c.skew);
  }
  // The release text is kept whole, its "-dev+a8" tail included; only the build suffix is
  // conditional.
  EXPECT_EQ(version_display_text({"0.8.0-dev+a8", 5504, true}), "0.8.0-dev+a8 (build 5504)");
  EXPECT_EQ(version_display_text({"0.8.0", std::nullopt, true}), "0.8.0");
}

TEST(Context, CatalogueGivesTheCapabilities) {
  // Well-formed entries are mixed with ones to be skipped: a number inside `covers`, a bare string
  // among the commands and a command that is a number. None of them may spoil the entries around
  // it. The first command also carries a leading "tavrel ", which has to be gone from the
  // resulting path.
  const nlohmann::json data = {{"commands",
                                {{{"command", "tavrel vm list"}, {"covers", {"vm users [--no-check] NAME", 7}}},
                                 {{"command", "vm listing"}},
                                 {{"command", "vpn status"}},
                                 {{"command", "vm restore"}, {"covers", {"vm restore --undo"}}},
                                 {{"command", "support status"}},
                                 {{"command", "dev"}, {"covers", {"dev up --target site"}}},
                                 "not an object",
                                 {{"command", 3}}}}};
  const auto paths = command_paths(data);
  // Order is part of the expectation: each command comes first, then its own `covers` texts, in
  // catalogue order.
  EXPECT_EQ(paths, (std::vector<std::string>{"vm list", "vm users [--no-check] NAME", "vm listing", "vpn status",
                                             "vm restore", "vm restore --undo", "support status", "dev",
                                             "dev up --target site"}));
  // "vm" is covered because "vm list" continues it with a blank. "vm lis" also begins "vm list",
  // but the next character is "t", so half a word does not count.
  EXPECT_TRUE(covers_command(paths, "vm"));
  EXPECT_FALSE(covers_command(paths, "vm lis"));
  const Caps caps = caps_from_paths(paths);
  EXPECT_TRUE(caps.vm);
  EXPECT_TRUE(caps.vpn);
  EXPECT_TRUE(caps.vm_users_no_check);
  EXPECT_TRUE(caps.vm_restore);
  EXPECT_TRUE(caps.support);
  EXPECT_TRUE(caps.dev_site);
  EXPECT_FALSE(caps.components);
  EXPECT_FALSE(caps.links);
  // The option has to match as a whole word: the bracketed "[--no-check]" above sets the flag,
  // while "--no-checks" does not.
  EXPECT_FALSE(caps_from_paths({"vm users --no-checks"}).vm_users_no_check);
  EXPECT_EQ(command_paths(nlohmann::json::array()), std::vector<std::string>{});
}

TEST(Context, PersonAndPreviewVm) {
  // The admin role alone also switches on the developer and operator flags, whereas developer in
  // the next case sets only itself. The portal is a number here and reads as absent instead of
  // failing the whole person.
  const Person admin = person_from_whoami({{"username", "ana"}, {"portal", 4}, {"roles", {"admin"}}});
  EXPECT_EQ(admin, (Person{"ana", std::nullopt, true, true, true}));
  EXPECT_EQ(person_from_whoami({{"roles", {"developer"}}}), (Person{std::nullopt, std::nullopt, false, true, false}));
  EXPECT_EQ(person_from_whoami("ana"), Person{});

  testing::TempDir home;
  const Env env({{"HOME", home.path().string()}}, home.path().string());
  // Asked before the first write, so this covers the file not existing at all.
  EXPECT_EQ(read_preview_vm(env), std::nullopt);
  // The blanks before the name and the line end after the value must not reach the result.
  home.write(".config/tavrel/preview/desktop.env", "  TAVREL_PREVIEW_VM=devbox\n");
  EXPECT_EQ(read_preview_vm(env), "devbox");
  // An assignment with an empty value counts as no VM, not as a VM with an empty name.
  home.write(".config/tavrel/preview/desktop.env", "TAVREL_PREVIEW_VM=\n");
  EXPECT_EQ(read_preview_vm(env), std::nullopt);
  home.write(".config/tavrel/preview/desktop.env", "OTHER=devbox");
  EXPECT_EQ(read_preview_vm(env), std::nullopt);
}

TEST(Context, ThePreviewVmComesOnlyWithACatalogueAnswer) {
  testing::FakeTavrel fake;
  // The build number is 2^64 - 1, the top of the unsigned 64-bit range. The version answer still
  // has to count as usable, or the person below would not be asked for.
  fake.answer("--version", R"({"type":"result","ok":true,"data":{"version":"9.0","pipeline_iid":18446744073709551615}})");
  fake.answer("whoami", R"({"type":"result","ok":true,"data":{"username":"ana"}})");
  testing::TempDir home;
  home.write(".config/tavrel/preview/desktop.env", "TAVREL_PREVIEW_VM=devbox\n");
  const Env env({{"HOME", home.path().string()}}, home.path().string());
  Cli cli;
  cli.path = fake.program();
  // describe ends without a result line: no capability at all, the preview VM included.
  const Context silent = build_context(cli, env);
  EXPECT_EQ(silent.caps.preview_vm, std::nullopt);
  EXPECT_EQ(silent.person.username, "ana");
  // An empty command list is still an answer. The preview VM now appears although no command is
  // covered, so what it depends on is the answer having arrived, not the number of commands.
  fake.answer("describe", R"({"type":"result","ok":true,"data":{"commands":[]}})");
  EXPECT_EQ(build_context(cli, env).caps.preview_vm, "devbox");
}

// A version question that fails leaves the skew missing with the run's own failure text.
TEST(Context, MissingSkewSaysWhyTheVersionQuestionFailed) {
  testing::TempDir home;
  const Env env({{"HOME", home.path().string()}}, home.path().string());
  Cli absent;
  // The temporary home is new and empty, so this path cannot exist and the start has to fail.
  absent.path = home.path() / "no-such-tavrel";
  Cli stopped;
  stopped.path = home.path() / "no-such-tavrel";
  // The flag is set before the run begins. The path is the same absent one as above, so getting
  // "stopped" shows that the cancellation wins over the failed start.
  stopped.cancel = std::make_shared<std::atomic<bool>>(true);
  const struct {
    const char* name;
    const Cli& cli;
    std::string why;  // the start, then only the system's reason
  } cases[] = {
      {"not startable", absent, "tavrel could not be started: "},
      {"stopped", stopped, "stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Context context = build_context(c.cli, env);
    EXPECT_EQ(context.skew, Skew::kMissing);
    EXPECT_TRUE(context.why.starts_with(c.why)) << context.why;
    // The search begins at index 1 to pass over the expected match at 0. A second match would mean
    // the prefix had been put on twice, as in "tavrel could not be started: tavrel could not be
    // started: ...".
    EXPECT_EQ(context.why.find(c.why, 1), std::string::npos) << context.why;
  }
}

TEST(Context, JsonFormCarriesEachSkewVariantAndEveryMember) {
  struct Case {
    std::string name;
    Context context;
    nlohmann::ordered_json skew;
  };
  // These initialisers go by position: app, skew, why, cli, app_in_skew, caps, person. `version`
  // is left to its default, which the check in the loop relies on. A member added earlier in
  // `Context` shifts the values.
  Context ok{"0.8.0 (build 5504)", Skew::kOk, "", "0.9.0 (build 6000)", std::nullopt, {}, {}};
  Context outdated{"0.8.0 (build 5504)", Skew::kOutdated, "", "0.7.0", "0.8.0 (build 5504)", {}, {}};
  Context unchecked = outdated;
  unchecked.skew = Skew::kUnchecked;
  Context missing{"0.8.0 (build 5504)", Skew::kMissing, "tavrel did not say its version", std::nullopt, std::nullopt, {}, {}};
  const std::vector<Case> cases = {
      {"ok", ok, {{"state", "ok"}, {"cli", "0.9.0 (build 6000)"}}},
      {"outdated", outdated, {{"state", "outdated"}, {"cli", "0.7.0"}, {"app", "0.8.0 (build 5504)"}}},
      {"unchecked", unchecked, {{"state", "unchecked"}, {"cli", "0.7.0"}, {"app", "0.8.0 (build 5504)"}}},
      {"missing", missing, {{"state", "missing"}, {"why", "tavrel did not say its version"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::ordered_json json = context_to_json(c.context);
    // Comparing the dumped texts makes member order count and catches any text that belongs to
    // another skew variant.
    EXPECT_EQ(json.at("skew").dump(), c.skew.dump());
    EXPECT_EQ(json.at("app"), "0.8.0 (build 5504)");
    EXPECT_EQ(json.at("version"), split_cli_version_parts(desktop_version()));
  }
  Context full = ok;
  full.caps.vpn = true;
  full.caps.fleet_schedule = true;
  full.caps.preview_vm = "dev1";
  full.person = {"ana", std::nullopt, true, false, true};
  const nlohmann::json json = context_to_json(full);
  // 25 flags and `preview_vm` make 26. A new capability has to be added to this count and to the
  // written text below.
  EXPECT_EQ(json.at("caps").size(), 26u);
  EXPECT_EQ(json["caps"].at("vpn"), true);
  EXPECT_EQ(json["caps"].at("fleet_schedule"), true);
  EXPECT_EQ(json["caps"].at("vm_rm"), false);
  EXPECT_EQ(json["caps"].at("preview_vm"), "dev1");
  // An absent preview VM is written as null and its key stays, so the count does not depend on the
  // value.
  EXPECT_EQ(context_to_json(ok)["caps"].at("preview_vm"), nullptr);
  EXPECT_EQ(json.at("person"), (nlohmann::json{{"username", "ana"}, {"portal", nullptr}, {"admin", true},
                                              {"developer", false}, {"operator", true}}));
  // Written text keeps the members in their fixed order, not sorted.
  std::string written = context_to_json(full).dump();
  // `version` depends on the build under test, so it is cut out before the comparison with a fixed
  // text. The cut runs from the comma before `version` up to the comma before `skew`, which leaves
  // `app` and `skew` properly joined.
  const auto version_at = written.find(",\"version\":");
  const auto skew_at = written.find(",\"skew\":");
  ASSERT_NE(version_at, std::string::npos);
  ASSERT_NE(skew_at, std::string::npos);
  written.erase(version_at, skew_at - version_at);
  EXPECT_EQ(written,
            R"j({"app":"0.8.0 (build 5504)","skew":{"state":"ok","cli":"0.9.0 (build 6000)"},"caps":{"vpn":true,)j"
            R"j("components":false,"vm":false,"vm_config":false,"ws":false,"report":false,"netbird_renew":false,)j"
            R"j("gitlab":false,"labs":false,"logout":false,"sessions":false,"whats_new":false,"links":false,)j"
            R"j("setup_plan":false,"support":false,"sites":false,"vm_restore":false,"vm_db":false,"dev_site":false,)j"
            R"j("preview_vm":"dev1","vm_users_no_check":false,"vm_prune":false,"vm_rm":false,"fleet_connect":false,)j"
            R"j("fleet_changes":false,"fleet_schedule":true},"person":{"username":"ana","portal":null,"admin":true,)j"
            R"j("developer":false,"operator":true}})j");
}

TEST(Context, SeedFormReadsBackAndRefusesWhatIsMissing) {
  Context full;
  full.app = "0.9.0";
  full.skew = Skew::kOutdated;
  full.cli = "0.8.0";
  full.app_in_skew = "0.9.0";
  full.caps.vpn = full.caps.fleet_schedule = full.caps.whats_new = true;
  full.caps.preview_vm = "dev1";
  full.person = {"ana", "https://portal.example", true, false, true};
  Context missing;
  missing.app = "0.9.0";
  missing.why = "tavrel is not installed";
  // A seed from a tray of another build: the page is shown the version the seed carried.
  full.version = {{"release", "0.9.0"}, {"build", 7}};
  for (const Context& context : {full, missing}) {
    auto back = context_from_json(context_to_json(context));
    ASSERT_TRUE(back);
    // The written forms are compared because `Context` has no equality of its own; only `Caps` and
    // `Person` do.
    EXPECT_EQ(context_to_json(*back), context_to_json(context));
  }
  EXPECT_EQ(context_to_json(*context_from_json(context_to_json(full))).at("version"), full.version);

  const nlohmann::json good = context_to_json(full);
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    bool reads;
  };
  // Each change works on a fresh copy of `good`, whose state is outdated, so the rows for ok
  // replace the whole `skew` object. Together they separate absent from null: `version` may be
  // null but must be there, while a null person is refused.
  const std::vector<Case> cases = {
      {"null version", [](nlohmann::json& j) { j["version"] = nullptr; }, true},
      {"no version", [](nlohmann::json& j) { j.erase("version"); }, false},
      {"optional flag absent", [](nlohmann::json& j) { j["caps"].erase("whats_new"); }, true},
      {"required flag absent", [](nlohmann::json& j) { j["caps"].erase("vpn"); }, false},
      {"preview VM a number", [](nlohmann::json& j) { j["caps"]["preview_vm"] = 3; }, false},
      {"state in capitals", [](nlohmann::json& j) { j["skew"]["state"] = "Outdated"; }, false},
      {"ok without cli", [](nlohmann::json& j) { j["skew"] = {{"state", "ok"}}; }, false},
      {"ok with why", [](nlohmann::json& j) { j["skew"] = {{"state", "ok"}, {"cli", "1"}, {"why", "x"}}; }, true},
      {"null person", [](nlohmann::json& j) { j["person"] = nullptr; }, false},
      {"person without admin", [](nlohmann::json& j) { j["person"].erase("admin"); }, false},
      {"person with only admin", [](nlohmann::json& j) { j["person"] = {{"admin", false}}; }, true},
      {"flag as text", [](nlohmann::json& j) { j["caps"]["vm"] = "true"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json value = good;
    c.change(value);
    EXPECT_EQ(context_from_json(value).has_value(), c.reads);
  }
  auto only_admin = good;
  only_admin["person"] = {{"admin", false}};
  // Beyond `admin`, absent flags read as false and absent texts as none, which equals a default
  // `Person`.
  EXPECT_EQ(context_from_json(only_admin)->person, Person{});
}

}  // namespace
}  // namespace tavrel::desktop
