/*
 * Checks the task helpers with hand-written JSON and lambdas in place of a real browser and page.
 * The table tests run one row at a time under SCOPED_TRACE, so a failure names its row. Failures
 * to open are observed through the shared log, which is why that part compares counts before and
 * after instead of expecting an empty log.
 */
#include "desktop/src/tray/task_helpers.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "desktop/src/core/log.hpp"

namespace tavrel::desktop {
namespace {

std::size_t logged_starting(std::string_view prefix) {
  const auto lines = recent_log_lines();
  return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Rows differ from the first by one detail each, and `opened` lists the addresses the opener
// should receive. The last two rows pass every shape check and are stopped only by the address
// check, so the opener is never called for them.
TEST(TaskHelpers, SignInPageOpensOnlyWhenTheProgramDidNot) {
  struct Case {
    std::string name;
    nlohmann::json line;
    std::vector<std::string> opened;
  };
  const std::string url = "https://login.example/device";
  // The first row is used again after the loop with a failing opener, so it must stay one that
  // opens.
  const std::vector<Case> cases = {
      {"browser, not opened", {{"type", "action"}, {"data", {{"kind", "browser"}, {"opened", false}, {"url", url}}}}, {url}},
      {"browser, no opened member", {{"type", "action"}, {"data", {{"kind", "browser"}, {"url", url}}}}, {url}},
      {"opened by the program", {{"type", "action"}, {"data", {{"kind", "browser"}, {"opened", true}, {"url", url}}}}, {}},
      {"no url", {{"type", "action"}, {"data", {{"kind", "browser"}, {"opened", false}}}}, {}},
      {"url not a text", {{"type", "action"}, {"data", {{"kind", "browser"}, {"url", 5}}}}, {}},
      {"another kind", {{"type", "action"}, {"data", {{"kind", "code"}, {"url", url}}}}, {}},
      {"a progress line", {{"type", "progress"}, {"data", {{"kind", "browser"}, {"url", url}}}}, {}},
      {"not an object", nlohmann::json::array({"action"}), {}},
      {"an editor link", {{"type", "action"}, {"data", {{"kind", "browser"}, {"url", "vscode://open"}}}}, {}},
      {"a plain http page", {{"type", "action"}, {"data", {{"kind", "browser"}, {"url", "http://login.example/"}}}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> opened;
    open_sign_in_page([&](const std::string& address) -> std::expected<void, std::string> {
      opened.push_back(address);
      return {};
    }, c.line);
    EXPECT_EQ(opened, c.opened);
  }
  // Counted after the loop, because the editor link and the plain http page have already logged
  // lines with this same prefix. From here one failing opener must add exactly one.
  const std::size_t before = logged_starting("the sign-in page did not open: ");
  open_sign_in_page([](const std::string&) -> std::expected<void, std::string> { return std::unexpected("no browser"); },
                    cases.front().line);
  EXPECT_EQ(logged_starting("the sign-in page did not open: "), before + 1);
  EXPECT_EQ(recent_log_lines().back(), "the sign-in page did not open: no browser");
}

TEST(TaskHelpers, DoctorFixMendsOnlyFailedChecksWithItsCommand) {
  struct Case {
    std::string name;
    nlohmann::json check;
    bool expect;
  };
  // The command is compared whole, so "tavrel doctor --fix --all" does not match although it
  // starts with the right text. A `fix` that is itself the right text fails too, since the command
  // is looked up inside an object.
  const std::vector<Case> cases = {
      {"failed, fixed by doctor", {{"state", "fail"}, {"fix", {{"command", "tavrel doctor --fix"}}}}, true},
      {"command without --fix", {{"state", "fail"}, {"fix", {{"command", "tavrel doctor"}}}}, false},
      {"command with more after it", {{"state", "fail"}, {"fix", {{"command", "tavrel doctor --fix --all"}}}}, false},
      {"a warning", {{"state", "warn"}, {"fix", {{"command", "tavrel doctor --fix"}}}}, false},
      {"no fix", {{"state", "fail"}}, false},
      {"fix not an object", {{"state", "fail"}, {"fix", "tavrel doctor --fix"}}, false},
      {"state not a text", {{"state", 1}, {"fix", {{"command", "tavrel doctor --fix"}}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fixed_by_doctor_fix(c.check), c.expect);
  }
}

// The expected payload comes from task_to_json as well, so this holds the event name, the single
// send and an unaltered payload, not the fields of the JSON.
TEST(TaskHelpers, TaskReachesThePageAsATaskEvent) {
  const Task task = start_task("panel-1-2-3", TaskKind::kRepair, nlohmann::json::object(), 100);
  std::vector<std::pair<std::string, nlohmann::json>> sent;
  send_task_to_page([&](std::string_view name, const nlohmann::json& value) { sent.emplace_back(name, value); }, task);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "task");
  EXPECT_EQ(sent[0].second, task_to_json(task));
}

}  // namespace
}  // namespace tavrel::desktop
