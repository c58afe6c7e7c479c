/*
 * Table-driven tests for choosing a download base, storing the update channel, picking components
 * for an update or rollback of all, and reporting results and progress. Cases that touch settings
 * use a temporary folder whose config.json is removed before each case, so no case inherits the
 * channel of the one before. Expected addresses, messages and file texts are compared in full, so
 * a change of wording or layout fails here too.
 */
#include "cli/src/services/release/component.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

TEST(ComponentUpdateBase, TheBaseFollowsFromThePortalAndTheChannel) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    // None makes the base come from the environment's portal; a value stands for an address given
    // explicitly.
    std::optional<std::string> from;
    const char* portal_env;
    bool stable;
    const char* base;
    const char* error;
  };
  const Case cases[] = {
      {"a folder on beta", "https://p.lab/x/", nullptr, false, "https://p.lab/x/cli", nullptr},
      {"a folder on stable", "https://p.lab/x/", nullptr, true, "https://p.lab/x/cli/stable", nullptr},
      {"the stable base on beta", "https://p.lab/cli/stable", nullptr, false, "https://p.lab/cli/stable", nullptr},
      {"trailing slashes", "https://p.lab/cli///", nullptr, false, "https://p.lab/cli", nullptr},
      {"the portal of the environment", std::nullopt, "http://p.lab", false, "http://p.lab/cli", nullptr},
      {"ftp", "ftp://p.lab", nullptr, false, nullptr, "ftp://p.lab is not an http(s) URL"},
      {"upper-case scheme", "HTTPS://p.lab", nullptr, false, nullptr, "HTTPS://p.lab is not an http(s) URL"},
      {"a query", "https://p.lab/?c=", nullptr, false, nullptr, "https://p.lab/?c= is not a release address: it has a query"},
      {"a fragment", std::nullopt, "https://p.lab#", false, nullptr, "https://p.lab# is not a release address: it has a fragment"},
      {"a user", "https://ann:pw@p.lab/cli", nullptr, false, nullptr,
       "https://***@p.lab/cli is not a release address: it names a user"},
      {"no portal at all", std::nullopt, "", false, nullptr, "which portal publishes the CLI?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The stable case writes this file, and the beta cases after it rely on the default channel
    // that applies without it.
    std::filesystem::remove(dir.file("config.json"));
    if (c.stable) {
      ASSERT_TRUE(set_update_channel(dir.path(), UpdateChannel::kStable));
    }
    Env::Vars vars;
    // A null entry leaves the variable unset, while "" sets it to an empty value; the last case
    // shows that an empty value counts as no portal.
    if (c.portal_env) vars["TAVREL_PORTAL"] = c.portal_env;
    auto base = component_update_base(c.from, dir.path(), Env(vars, "."));
    if (c.base) {
      ASSERT_TRUE(base) << base.error().message;
      EXPECT_EQ(*base, c.base);
    } else {
      ASSERT_FALSE(base);
      // Each refusal in the table is expected to carry the same code, whatever its message.
      EXPECT_EQ(base.error().code, 2);
      EXPECT_EQ(base.error().message, c.error);
    }
  }
  // With true the base comes back as it is. With false "/stable" is appended, but just once: a
  // base that already ends in it stays unchanged.
  EXPECT_EQ(stable_channel_base(true, "https://p/cli"), "https://p/cli");
  EXPECT_EQ(stable_channel_base(false, "https://p/cli"), "https://p/cli/stable");
  EXPECT_EQ(stable_channel_base(false, "https://p/cli/stable"), "https://p/cli/stable");
}

// A successful change keeps the other settings and rewrites the file with two-space indentation.
// Settings that do not parse, or that hold a value of the wrong type, make the change fail and
// leave the text exactly as it was, so a damaged file is not overwritten with defaults.
TEST(ComponentUpdate, TheChannelIsSetOnlyOverSettingsThatCouldBeRead) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the file's text, none for no file
    bool ok;
    const char* after;  // the file's text afterwards
  };
  const Case cases[] = {
      {"no settings yet", std::nullopt, true, "{\n  \"update_channel\": \"stable\"\n}"},
      {"other settings are kept", "{\"default_workspace\": \"w2\", \"update_channel\": \"beta\"}", true,
       "{\n  \"default_workspace\": \"w2\",\n  \"update_channel\": \"stable\"\n}"},
      {"not JSON", "{\"default_workspace\": \"w2\"", false, "{\"default_workspace\": \"w2\""},
      {"a setting of the wrong type", "{\"error_reports\": \"off\", \"get_url\": \"https://get.lab\"}", false,
       "{\"error_reports\": \"off\", \"get_url\": \"https://get.lab\"}"},
  };
  const std::filesystem::path file = dir.file("config.json");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (c.before) dir.write("config.json", *c.before);
    // The result is kept rather than asserted at once, because the file's text has to be checked
    // after a failure as well.
    auto set = set_update_channel(dir.path(), UpdateChannel::kStable);
    EXPECT_EQ(set.has_value(), c.ok);
    if (!set) {
      // The message must name the file, so that the user knows which one to repair.
      EXPECT_NE(set.error().message.find(file.string()), std::string::npos) << set.error().message;
    }
    EXPECT_EQ(dir.read("config.json"), c.after);
  }
}

// Selection, result records and progress lines are checked on one small list that covers the
// states ok, missing, outdated and unused.
TEST(ComponentUpdate, AllTakesWhatIsOutOfDateAndRollbackWhatCanGoBack) {
  std::vector<Component> list = {new_component("cli", ComponentState::kOk, "tavrel update"),
                                 new_component("netbird", ComponentState::kMissing, "tavrel setup"),
                                 new_component("vm-image:a", ComponentState::kOutdated, "x"),
                                 new_component("vm-image:b", ComponentState::kOutdated, "y"),
                                 new_component("vm-image:c", ComponentState::kUnused, "z")};
  // Images a and b are both outdated, so this field alone explains why the update of all takes b
  // and leaves a out.
  list[2].vm = "dev";
  // Rollback goes by the presence of this action and not by the state: cli is up to date, yet it
  // is the one chosen.
  list[0].rollback = ComponentAction{"tavrel update --rollback-reason ..."};
  auto ids = [](const std::vector<Component>& chosen) {
    std::vector<std::string> out;
    for (const auto& c : chosen) out.push_back(c.id);
    return out;
  };
  EXPECT_EQ(ids(select_components_for_all(list, false)), (std::vector<std::string>{"netbird", "vm-image:b"}));
  EXPECT_EQ(ids(select_components_for_all(list, true)), (std::vector<std::string>{"cli"}));

  ComponentOutcome done{ComponentOutcome::Kind::kDone, "replaced", true};
  EXPECT_EQ(update_result_record(done, list[0], "tavrel update"),
            nlohmann::json({{"id", "cli"}, {"outcome", "done"}, {"message", "replaced"}, {"command", "tavrel update"},
                            {"restart", true}}));
  // The restart flag is true here as well, which shows that the record carries it for a finished
  // update and drops it for a failed one.
  ComponentOutcome failed{ComponentOutcome::Kind::kFailed, "no", true};
  EXPECT_FALSE(update_result_record(failed, list[0], "tavrel update").contains("restart"));

  StringWriter out, err;
  Output human(out, err, false);
  // The last two arguments are the finished count and the total. A failed component counts as
  // finished too, which is why the last line reads [2/2].
  emit_component_progress(human, "cli", "start", 0, 2);
  emit_component_progress(human, "cli", "done", 1, 2);
  emit_component_progress(human, "desktop", "start", 1, 2);
  emit_component_progress(human, "desktop", "failed", 2, 2);
  EXPECT_EQ(err.text(), "\u00b7 [0/2] cli: start\n\u00b7 [1/2] cli: done\n\u00b7 [1/2] desktop: start\n\u00b7 [2/2] desktop: failed\n");
  StringWriter json_out, json_err;
  // In JSON mode the progress goes to standard output as one object per line, whereas the human
  // form above goes to the error stream.
  Output machine(json_out, json_err, true);
  emit_component_progress(machine, "cli", "start", 0, 1);
  EXPECT_EQ(json_out.text(), "{\"done\":0,\"id\":\"cli\",\"phase\":\"start\",\"total\":1,\"type\":\"progress\"}\n");
}

}  // namespace
}  // namespace tavrel
