/*
 * Drives the panel's site development commands against a scripted tavrel program and checks three
 * things: the words each command runs, the JSON it hands the page, and the error text when it has
 * no answer. Two tests are tables of rows passed to run_command_case; the others set up a fixture
 * by hand because they also look at the task door, the kept answers, the log or the home folder.
 * The helpers at the top build the arguments and expected words from one shared VM, app and
 * folder, so a row spells out only what differs.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "desktop/src/core/folders.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/panel/panel_ops.hpp"
#include "testing/panel_test_fixture.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

using nlohmann::json;
using PanelFixture = BasicPanelFixture<testing::FakeTavrel, testing::TempDir>;

// The exact words of a plain session start, and the prefix of the other runs on this site. The VM
// and app must agree with those in site(), or the rows that pair the two would fail.
const std::vector<std::string> kDev = {"dev", "portal", "--target", "site", "--vm", "web2"};

// Appends to a copy of kDev, so the order given here is the order expected: dev({"--release"}) is
// dev portal --target site --vm web2 --release.
std::vector<std::string> dev(std::initializer_list<std::string> more) {
  auto words = kDev;
  words.insert(words.end(), more);
  return words;
}

// Keys in extra replace those of the base: site({{"dir", " -x "}}) keeps web2 and portal and
// changes only the folder. Rows with nothing to add pass json::object(), since update throws on a
// value that is not an object.
json site(json extra) {
  json base = {{"vm", "web2"}, {"app", "portal"}, {"dir", "/tmp"}};
  base.update(extra);
  return base;
}

TEST(PanelSiteDev, TasksUndoAndMigrationsRunInTheCheckout) {
  // The data of a failed task, with no vm, service, db or argv in it, so that the row shows what
  // the answer does about missing members.
  const json output = {{"output", {{{"stream", "out"}, {"line", "done"}}}}, {"restore_point", {{"id", "rp1"}}}, {"task", "migrate"}};
  // The answer has a fixed shape: ok, code and error come from the refusal itself, output, task
  // and restore_point from its data, and members the data lacks are null, except stopped, which is
  // false. The next step given to refusal_line does not appear in it.
  const json task_answer = {{"ok", false}, {"code", 3}, {"error", "migrate failed"}, {"vm", nullptr}, {"service", nullptr},
                            {"task", "migrate"}, {"db", nullptr}, {"argv", nullptr}, {"exit_status", nullptr},
                            {"stopped", false}, {"output", output["output"]}, {"restore_point", {{"id", "rp1"}}},
                            {"generated", nullptr}};
  // The member named extra is here to be dropped: it is absent from the expected report below.
  json migrations = {{"service", "portal"}, {"heads", {"a1"}}, {"current_output", "x"}, {"extra", 1}};
  json report = {{"ok", true}, {"service", "portal"}, {"heads", {"a1"}}, {"current_output", "x"}};
  // The report carries these keys even when the program sent none of them, so the page finds null
  // instead of a missing member.
  for (const char* key : {"current", "current_known", "current_error", "current_reason", "current_driver", "current_cause",
                          "current_next", "current_install", "up_to_date", "pending", "history"}) {
    // Each key must really be added: in a JSON comparison an object with a null member differs
    // from one without that member.
    report[key] = nullptr;
  }
  // A row reads: label, command, arguments, expected words, the program's line, expected answer,
  // expected error. Empty words with an empty line mean the arguments are refused before any run.
  // In the first row the parameters to, from and skip become --param=from=a=b and --param=to=héad
  // 2: sorted by name, the value kept whole with its own equals sign and space, the empty one
  // gone. The folder appears in none of the words.
  const std::vector<CommandCase> cases = {
      {"parameters in name order, one word each, empty ones left out", "site_dev_task",
       {{"vm", "web2"}, {"app", "portal"}, {"dir", " /tmp "}, {"task", "migrate"},
        {"params", {{"to", "héad 2"}, {"from", "a=b"}, {"skip", ""}}}, {"no_restore_point", true}},
       dev({"--task", "migrate", "--param=from=a=b", "--param=to=héad 2", "--no-restore-point"}),
       refusal_line(3, "migrate failed", output, "tavrel dev portal --doctor"), task_answer, ""},
      {"a refusal with a state", "site_dev_task", site({{"task", "migrate"}, {"params", nullptr}}), dev({"--task", "migrate"}),
       refusal_line(5, "no snapshot", {{"state", "restore_point_unavailable"}}),
       json{{"ok", false}, {"code", 5}, {"state", "restore_point_unavailable"}, {"reason", nullptr}, {"error", "no snapshot"}}, ""},
      {"a refusal with neither", "site_dev_task", site({{"task", "migrate"}}), dev({"--task", "migrate"}),
       refusal_line(1, "", nullptr), std::nullopt, ""},
      {"an ok record without output", "site_dev_task", site({{"task", "migrate"}}), dev({"--task", "migrate"}),
       result_line(json::object()), std::nullopt, "tavrel failed"},
      {"a parameter value like an option", "site_dev_task", site({{"task", "migrate"}, {"params", {{"to", "-1"}}}}), {}, "",
       std::nullopt, R"("-1" is not a valid value)"},
      {"a parameter that is not a text is the frame's", "site_dev_task", site({{"task", "migrate"}, {"params", {{"to", 5}}}}), {},
       "", std::nullopt, "invalid args `params` for command `site_dev_task`: `to` must be a text"},
      {"names before the folder", "site_dev_task", site({{"dir", "  "}, {"task", "a b"}}), {}, "", std::nullopt,
       R"("a b" is not a plain name)"},
      {"a blank folder", "site_dev_migrations", site({{"dir", "  "}}), {}, "", std::nullopt, R"("" is not a valid folder path)"},
      {"an undo to a point", "site_dev_task_undo", site({{"restore_point", "rp1"}}), dev({"--task-undo", "--restore-point", "rp1"}),
       result_line({{"restored", {{"id", "rp1"}}}, {"vm", "web2"}}),
       json{{"ok", true}, {"vm", "web2"}, {"service", nullptr}, {"restored", {{"id", "rp1"}}}}, ""},
      {"an undo of the newest", "site_dev_task_undo", site(json::object()), dev({"--task-undo"}),
       refusal_line(5, "none", {{"state", "no_restore_point"}, {"reason", "r"}}),
       json{{"ok", false}, {"code", 5}, {"state", "no_restore_point"}, {"reason", "r"}, {"error", "none"}}, ""},
      {"the migrations report, current_output kept", "site_dev_migrations", site(json::object()), dev({"--migrations"}),
       result_line(migrations), report, ""},
      {"migrations that failed with output", "site_dev_migrations", site(json::object()), dev({"--migrations"}),
       refusal_line(3, "alembic failed", {{"output", json::array()}, {"service", "portal"}}, "tavrel dev"),
       json{{"ok", false}, {"service", "portal"}, {"error", "alembic failed"}, {"output", json::array()}}, ""},
  };
  // In the rows above, a refusal becomes an answer when its data has something for the page, such
  // as output or a state; without either it stays an error. A success is not enough by itself: a
  // task record without output is reported as "tavrel failed".
  for (const auto& c : cases) run_command_case<PanelFixture>(c);
}

// Every command of the Develop page that changes the site's VM holds it in the session's door for
// its run: beside another process's restore of the site it runs nothing and answers the door's
// refusal; beside a development session it runs, as the page has it.
TEST(PanelSiteDev, TheVmChangingCommandsGoThroughTheDoor) {
  // No expected words or answer here: the test asks only whether the door let the command through
  // and how many runs followed.
  struct Case {
    const char* command;
    json args;
  };
  // Arguments must be valid for each command, or it could stop before its run and miss the count
  // of one below. Regeneration is asked with confirm true, the form that adds --yes. The last
  // command names no VM, yet it too must be refused beside the restore of web2.
  const std::vector<Case> cases = {
      {"site_dev_task", site({{"task", "migrate"}})},
      {"site_dev_task_undo", site(json::object())},
      {"site_dev_release", {{"vm", "web2"}, {"app", "portal"}}},
      {"site_dev_export", {{"vm", "web2"}, {"app", "portal"}}},
      {"site_dev_iis", {{"vm", "web2"}, {"app", "portal"}, {"action", "preview"}}},
      {"site_dev_start", {{"vm", "web2"}, {"app", "lexovin"}, {"project", true}}},
      {"site_dev_regenerate", {{"vm", "web2"}, {"confirm", true}}},
      {"vm_image_discard", json::object()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // A new fixture for each command, so the run count at the end belongs to this command alone.
    PanelFixture f;
    // One answer serves all the commands, whether or not its shape suits them, because the checks
    // below do not depend on a successful result.
    f.fake.answer("default", result_line({{"output", json::array()}}));
    // The folder comes from the panel's own environment, so the second door opens on the same
    // place as the panel's.
    const auto runtime = runtime_dir(f.panel->env);
    ASSERT_TRUE(runtime) << runtime.error();
    // This door plays the other process: it is a separate object that is given nothing of the
    // panel but the folder.
    TaskDoor other(*runtime);
    {
      // The claim lives as long as this variable, so the block's closing brace ends the restore
      // before the session below enters. Moving the declaration out of the block would leave both
      // in place at once.
      DoorAnswer restore = other.enter({"tray-1-1", {{"name", "web2"}}, TaskKind::kVmRestore}, false, nullptr);
      ASSERT_TRUE(restore.claim);
      const Answer refused = f.call(c.command, c.args);
      ASSERT_TRUE(refused) << refused.error();
      // A busy door is an answer with ok false, not an error, and it carries the kind and
      // arguments the other side entered with, so the page can say what is going on.
      EXPECT_EQ(*refused, (json{{"ok", false}, {"busy", {{"kind", "vm_restore"}, {"args", {{"name", "web2"}}}}}}));
      EXPECT_TRUE(f.fake.words().empty());
      // The page's controls are off on the same refusal.
      EXPECT_EQ((*other.refusals())[c.command], (*refused)["busy"]);
    }
    // Same VM as the restore, but of the session kind, which these commands may run beside.
    DoorAnswer session = other.enter({"tray-1-2", {{"name", "web2"}, {"dir", "/tmp"}}, TaskKind::kSiteDev}, false, nullptr);
    ASSERT_TRUE(session.claim);
    const Answer ran = f.call(c.command, c.args);
    // Only a busy answer counts as failure here. The command may still end in an error over the
    // shared answer, which is why ran is tested before it is read.
    EXPECT_FALSE(ran && ran->contains("busy")) << (ran ? ran->dump() : ran.error());
    // The refused call added no words, so exactly one run in total means that the second call
    // started the program once.
    EXPECT_EQ(f.fake.words().size(), 1u);
  }
}

TEST(PanelSiteDev, SessionsReleaseIisAndRegeneration) {
  // Made to test the reading of a plan: the state must not win over the plan, a missing why
  // becomes null, and the text "true" is not the boolean, so the ruriva part is expected with will
  // false.
  const json plan = {{"vm", "web2"}, {"state", "x"},
                     {"plan", {{{"part", "checkpoint"}, {"will", true}}, {{"part", "ruriva"}, {"will", "true"}, {"why", "w"}}}}};
  // Without --yes this only asks for the plan. The three parts are expected in this order, each
  // behind its own --only.
  const std::vector<std::string> regen = {"regenerate", "--vm", "web2", "--only", "checkpoint", "--only", "sql-login", "--only", "ruriva"};
  // The confirmed form differs from the planning one by its last word alone.
  auto regen_yes = regen;
  regen_yes.push_back("--yes");
  // Several rows differ by one detail to pin where a refusal turns into a report: IIS states
  // changed and build_failed are answers but missing is an error, and code 8 is a doctor report
  // only if it has checks. For a branch, a commit of 64 digits passes and one of 39 does not, and
  // the branch name must match in case. A hint replaces the error text: "e" with the hint "sign in
  // first" reads "sign in first".
  const std::vector<CommandCase> cases = {
      {"a start in a trimmed folder", "site_dev_start", site({{"dir", " /tmp "}}), kDev, result_line({{"routes", 2}}),
       json{{"routes", 2}}, ""},
      {"a Windows project clones and runs", "site_dev_start", {{"vm", "web2"}, {"app", "lexovin"}, {"project", true}},
       {"dev", "lexovin", "--target", "site", "--vm", "web2", "--clone", "--run"}, result_line(json::object()), json::object(), ""},
      {"any other project is refused", "site_dev_start", {{"vm", "web2"}, {"app", "portal"}, {"project", true}}, {}, "",
       std::nullopt, "unsupported Windows project"},
      {"a folder like an option", "site_dev_start", site({{"dir", " -x "}}), {}, "", std::nullopt, R"("-x" is not a valid folder path)"},
      {"a release", "site_dev_release", site(json::object()), dev({"--release"}), refusal_line(4, "busy", nullptr, "tavrel dev"), std::nullopt,
       "busy (next: tavrel dev)"},
      {"an export", "site_dev_export", site(json::object()), dev({"--export-changes"}), result_line({{"folder", "/x"}}), json{{"folder", "/x"}}, ""},
      {"an IIS preview whose installed build changed", "site_dev_iis", site({{"action", "preview"}}), dev({"--iis", "preview"}),
       refusal_line(5, "kept both", {{"iis", "changed"}}), json{{"iis", "changed"}}, ""},
      {"an IIS preview of a checkout that did not build", "site_dev_iis", site({{"action", "preview"}}), dev({"--iis", "preview"}),
       refusal_line(5, "build failed", {{"iis", "build_failed"}, {"log", "x"}}), json{{"iis", "build_failed"}, {"log", "x"}}, ""},
      {"an IIS refusal of another kind", "site_dev_iis", site({{"action", "restore"}}), dev({"--iis", "restore"}),
       refusal_line(5, "no backup", {{"iis", "missing"}}), std::nullopt, "no backup"},
      {"IIS actions are exact and come first", "site_dev_iis", {{"vm", "-x"}, {"app", "portal"}, {"action", "Preview"}}, {}, "",
       std::nullopt, "unknown IIS action"},
      {"a regeneration plans first, its plan before its state", "site_dev_regenerate", {{"vm", "web2"}, {"confirm", false}}, regen,
       refusal_line(5, "confirm", plan),
       json{{"vm", "web2"}, {"plan", {{{"part", "checkpoint"}, {"will", true}, {"why", nullptr}}, {{"part", "ruriva"}, {"will", false}, {"why", "w"}}}}},
       ""},
      {"then does it", "site_dev_regenerate", {{"vm", "web2"}, {"confirm", true}}, regen_yes,
       result_line({{"vm", "web2"}, {"steps", {{{"part", "checkpoint"}, {"outcome", "done"}}}}}),
       json{{"ok", true}, {"vm", "web2"}, {"steps", {{{"part", "checkpoint"}, {"outcome", "done"}, {"why", nullptr}}}}}, ""},
      {"a part that failed", "site_dev_regenerate", {{"vm", "web2"}, {"confirm", true}}, regen_yes,
       refusal_line(1, "e", {{"failed", "sql-login"}}),
       json{{"ok", false}, {"state", nullptr}, {"failed", "sql-login"}, {"hint", nullptr}, {"steps", json::array()}}, ""},
      {"a refusal with only its hint", "site_dev_regenerate", {{"vm", "web2"}, {"confirm", true}}, regen_yes,
       refusal_line(1, "e", {{"hint", "sign in first"}}, "tavrel login"), std::nullopt, "sign in first"},
      {"a refusal without data keeps no hint", "site_dev_regenerate", {{"vm", "web2"}, {"confirm", true}}, regen_yes,
       refusal_line(1, "locked", nullptr, "tavrel login"), std::nullopt, "locked"},
      {"a doctor of an unready computer is a report", "site_dev_doctor", {{"app", "portal"}}, {"dev", "portal", "--doctor"},
       refusal_line(8, "not ready", {{"checks", json::array()}}), json{{"checks", json::array()}}, ""},
      {"code 8 without checks", "site_dev_doctor", {{"app", "portal"}}, {"dev", "portal", "--doctor"},
       refusal_line(8, "not ready", json::object()), std::nullopt, "not ready"},
      {"a branch checkout verified", "site_dev_branch", {{"branch", "feat/x"}},
       {"dev", "tavrelng", "--target", "site", "--clone", "--branch", "feat/x"},
       result_line({{"branch", "feat/x"}, {"commit", std::string(64, 'A')}, {"repository", "/src/ng-feat"}}),
       json{{"dir", "/src/ng-feat"}, {"branch", "feat/x"}, {"commit", std::string(64, 'A')}}, ""},
      {"a commit of 39 digits", "site_dev_branch", {{"branch", "feat/x"}}, {"dev", "tavrelng", "--target", "site", "--clone", "--branch", "feat/x"},
       result_line({{"branch", "feat/x"}, {"commit", std::string(39, 'a')}, {"repository", "/r"}}), std::nullopt,
       "could not verify the selected branch"},
      {"a branch of another case", "site_dev_branch", {{"branch", "feat/x"}}, {"dev", "tavrelng", "--target", "site", "--clone", "--branch", "feat/x"},
       result_line({{"branch", "Feat/x"}, {"commit", std::string(40, 'a')}, {"repository", "/r"}}), std::nullopt,
       "could not verify the selected branch"},
      {"no repository", "site_dev_branch", {{"branch", "feat/x"}}, {"dev", "tavrelng", "--target", "site", "--clone", "--branch", "feat/x"},
       result_line({{"branch", "feat/x"}, {"commit", std::string(40, 'a')}}), std::nullopt, R"("" is not a valid folder path)"},
      {"a refused checkout words its state", "site_dev_branch", {{"branch", "feat/x"}},
       {"dev", "tavrelng", "--target", "site", "--clone", "--branch", "feat/x"}, refusal_line(5, "no", nullptr), json{{"state", nullptr}}, ""},
      {"agents installed, as rows", "site_dev_agents", {{"dir", "  "}}, {"agents", "status"},
       result_line({{"agents", {{{"kind", "claude"}, {"installed", true}, {"tavrel", {{"added", true}, {"project", {{"ready", false}, {"slug", 3}}}}}},
                                {{"kind", "codex"}, {"installed", "true"}}}}}),
       json{{"agents", {{{"kind", "claude"}, {"name", nullptr}, {"signed_in", nullptr}, {"connected", nullptr},
                         {"project", {{"ready", false}, {"slug", nullptr}}}, {"removable", true}}}}},
       ""},
      {"an unlink refused with its items", "site_dev_agents_unlink", {{"kind", "claude"}}, {"agents", "unlink", "claude"},
       refusal_line(1, "kept", {{"items", {{{"what", "mcp"}, {"outcome", "kept"}}}}}),
       json{{"ok", false}, {"items", {{{"what", "mcp"}, {"outcome", "kept"}}}}}, ""},
      {"targets without a folder list no trees", "site_dev_targets", {{"vm", "web2"}}, {"work", "targets", "--vm", "web2"},
       result_line({{"local", {{"project_worktrees", {1}}, {"tools", {{"claude", true}}}}}, {"vms", {{{"name", "web1"}}, {{"name", "web2"}, {"i", 1}}}}}),
       json{{"trees", json::array()}, {"tools", {{"claude", true}}}, {"guest", {{"name", "web2"}, {"i", 1}}}}, ""},
      {"a relative worktree", "site_dev_targets", {{"dir", "rel/dir"}}, {}, "", std::nullopt, "Choose an absolute worktree folder"},
      {"a terminal needs one form", "site_dev_terminal", {{"dir", "/tmp"}, {"vm", "web2"}, {"kind", "claude"}}, {}, "",
       std::nullopt, "Choose a local worktree or a VM and personal login"},
      {"a busy worktree opens nothing", "site_dev_terminal", {{"dir", "/tmp"}, {"kind", "claude"}},
       {"work", "session", "--dir", "/tmp", "--agent", "claude"}, refusal_line(5, "busy", {{"code", "worktree_busy"}}),
       json{{"opened", false}, {"busy", true}}, ""},
      {"a test user's password: the first match only", "site_dev_reveal_password", {{"vm", "web2"}, {"login", "ana"}},
       {"vm", "users", "web2"},
       result_line({{"users", {{{"login", "bob"}, {"password", "b"}}, {{"login", "ana"}, {"password", nullptr}}, {{"login", "ana"}, {"password", "late"}}}}}),
       std::nullopt, "no password is available for this test user"},
      {"test users that cannot be read", "site_dev_reveal_password", {{"vm", "web2"}, {"login", "ana"}}, {"vm", "users", "web2"},
       refusal_line(1, "vm off", nullptr), std::nullopt, "could not load the site's test user"},
  };
  // In the rows above, a value of the wrong type is not converted: installed as the text "true"
  // drops codex from the list, and a slug of 3 becomes null. The password search stops at the
  // first user with the login, so ana's null password gives an error although a later entry has
  // one.
  for (const auto& c : cases) run_command_case<PanelFixture>(c);
}

TEST(PanelSiteDev, ADoctorReportIsKeptAndSecretsReachThePageOnly) {
  PanelFixture f(true);
  f.fake.answer("dev portal --doctor", result_line({{"checks", {1}}}));
  f.fake.answer("vm users web2", result_line({{"users", {{{"login", "ana"}, {"password", "s3cret-pw"}}}}}));
  f.fake.answer("fleet enroll-command --env prod", result_line({{"command", "tvl join ticket-0ne-use"}}));
  ASSERT_TRUE(f.call("site_dev_doctor", {{"app", "portal"}}));
  // The report is kept under the command and its app, joined by a colon, so reports of different
  // apps do not replace one another.
  EXPECT_EQ(f.call("cached", {{"name", "site_dev_doctor:portal"}}).value()["data"], json({{"checks", {1}}}));
  // The secret has to arrive here first; otherwise its absence from the places searched below
  // would prove nothing.
  EXPECT_EQ(f.call("site_dev_reveal_password", {{"vm", "web2"}, {"login", "ana"}}).value(), json({{"password", "s3cret-pw"}}));
  EXPECT_EQ(f.call("fleet_enroll_command", {{"env", "prod"}}).value()["command"], "tvl join ticket-0ne-use");
  // Gathers what outlives the calls into one text: the kept answers, what the fixture recorded as
  // written, and the recent log lines.
  std::string seen;
  {
    // The answers are shared state under this mutex, held only for the copy.
    std::lock_guard lock(f.panel->answers_mutex);
    // Keys are searched as well as data, since a key can contain an argument of the call.
    for (const auto& [key, answer] : f.panel->answers) seen += key + answer.data.dump() + "\n";
  }
  for (const auto& line : f.written()) seen += line + "\n";
  for (const auto& line : recent_log_lines()) seen += line + "\n";
  for (const char* secret : {"s3cret-pw", "ticket-0ne-use"}) EXPECT_EQ(seen.find(secret), std::string::npos) << secret << "\n" << seen;
  // The log was read: it names each run, never what the run answered.
  EXPECT_NE(seen.find("vm users"), std::string::npos);
}

// A folder under src in the home counts as a checkout when it has a .git entry, whatever the kind
// of that entry.
TEST(PanelSiteDev, TheDefaultFolderIsAProductCheckoutAtHome) {
  PanelFixture f;
  const auto src = f.home.path() / "src";
  std::filesystem::create_directories(src / "tavrelng" / ".git");
  std::filesystem::create_directories(src / "plain");
  std::filesystem::create_directories(src / "linked");
  // Git puts a file instead of a folder here in a linked worktree. The test never creates the
  // place it points to, so the answer must not depend on following it.
  f.home.write("src/linked/.git", "gitdir: /elsewhere\n");
  EXPECT_EQ(f.call("site_dev_default_dir", {{"product", "tavrelng"}}).value(), json({{"dir", (src / "tavrelng").string()}}));
  EXPECT_EQ(f.call("site_dev_default_dir", {{"product", "linked"}}).value(), json({{"dir", (src / "linked").string()}}));
  // A folder without .git gives a null dir, not an error: having no default is a normal result.
  EXPECT_EQ(f.call("site_dev_default_dir", {{"product", "plain"}}).value(), json({{"dir", nullptr}}));
  // The product becomes part of a path, so a name that could climb out of src is refused as an
  // error.
  EXPECT_EQ(f.call("site_dev_default_dir", {{"product", "../x"}}).error(), R"("../x" is not a plain name)");
}

}  // namespace
}  // namespace tavrel::desktop
