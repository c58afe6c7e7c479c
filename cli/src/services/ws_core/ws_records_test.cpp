/*
 * Checks that JSON in the portal's shape is read into the workspace records and that a wrong shape
 * is refused with the exact decode text. The workspace cases go through read_portal_answer and so
 * check the whole error a command would get; the list, worktree, repository and agent cases call
 * read_record and look at the bare text. Most cases start from a record that reads and change a
 * small part of it, so a failure points at that part.
 */
#include <gtest/gtest.h>

#include <functional>

#include "cli/src/services/ws_core/ws_portal.hpp"
#include "testing/fake_workspaces.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// The starting point of the workspace cases. It has to read without a problem, which the first
// case, the one with no change, confirms.
json workspace() { return testing::FakeWorkspacePortal::workspace_record("u1", "main", "running"); }

// The decode text of `value` read as a workspace, or "" when it reads.
std::string workspace_problem(const json& value) {
  auto read = read_portal_answer(value, "/api/workspaces/ws-u1-main", read_workspace);
  if (read) return "";
  EXPECT_EQ(read.error().code, 7);
  EXPECT_EQ(read.error().next, "tavrel update");
  EXPECT_EQ(read.error().data, value);
  const std::string prefix = "the portal's answer to /api/workspaces/ws-u1-main is not what this tavrel reads: ";
  EXPECT_TRUE(read.error().message.starts_with(prefix)) << read.error().message;
  // Without the fixed prefix the reader's own text is left, so the table below can list that part
  // alone.
  return read.error().message.substr(prefix.size());
}

TEST(WsRecordsTest, WorkspaceDecodeTexts) {
  struct Case {
    std::function<void(json&)> change;
    std::string problem;
  };
  // The cpu cases stand on both sides of the limit: 4294967295 is the largest u32 and reads,
  // 4294967296 is one more and fails as a value, while 2.0 fails as a type although it is whole.
  // The array of one element is measured against all 21 fields, the optional ones included.
  const Case cases[] = {
      {[](json&) {}, ""},
      {[](json& w) {
         // These six members are optional, so null counts as absent; the required name refuses
         // null further down.
         for (const char* key : {"ready", "image", "ipv4", "herdr_version", "progress", "failure"}) w[key] = nullptr;
       },
       ""},
      {[](json& w) { w["image"] = {{"fingerprint", "f"}}; }, ""},
      {[](json& w) { w["image"] = {{"serial", "s"}}; }, "missing field `fingerprint`"},
      {[](json& w) { w.erase("credential"); }, "missing field `credential`"},
      {[](json& w) { w["access"]["extra"] = 1; w["limits"]["extra"] = {1, 2}; }, ""},
      {[](json& w) { w["state"] = "Running"; },
       "unknown variant `Running`, expected one of `running`, `stopped`, `busy`, `error`, `missing`, `creating`, "
       "`failed`"},
      {[](json& w) { w["template"] = "Standard"; }, "unknown variant `Standard`, expected one of `standard`, `minimal`, `operator`"},
      {[](json& w) { w["limits"]["cpu"] = 2.0; }, "invalid type: floating point, expected u32"},
      {[](json& w) { w["limits"]["cpu"] = -1; }, "invalid value: integer, expected u32"},
      {[](json& w) { w["limits"]["cpu"] = 4294967296; }, "invalid value: integer, expected u32"},
      {[](json& w) { w["limits"]["cpu"] = 4294967295; }, ""},
      {[](json& w) { w["repos"] = json::array(); }, "invalid type: sequence, expected usize"},
      {[](json& w) { w["name"] = nullptr; }, "invalid type: null, expected a string"},
      {[](json& w) { w["credential"] = {{"issued_at", "t"}}; }, "missing field `active`"},
      {[](json& w) { w = json::array({"ws-u1-main"}); }, "invalid length 1, expected struct Workspace with 21 elements"},
      {[](json& w) { w = "text"; }, "invalid type: string, expected struct Workspace"},
  };
  for (const auto& c : cases) {
    json value = workspace();
    c.change(value);
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(workspace_problem(value), c.problem);
  }
}

TEST(WsRecordsTest, ListTemplatesAndRepositories) {
  json list = {{"workspaces", json::array()},
               {"backend", {{"mode", "m"}, {"simulated", false}, {"persistence", "p"}}},
               {"templates", json::array()},
               {"max_per_owner", 0},
               {"hosts", json::array()}};
  auto empty = records::read_record(list, read_workspace_list);
  EXPECT_TRUE(empty) << (empty ? "" : empty.error().message);
  // The tool pairs are spelled with json::array because nlohmann turns a braced list of pairs that
  // begin with a string into an object, here {"node": "22"}, which is not the sequence the reader
  // expects.
  list["templates"] = {{{"id", "minimal"}, {"title", "t"}, {"description", "d"}, {"claude_code", true},
                        {"agents", {"claude"}}, {"admin_only", false},
                        {"limits", {{"cpu", 1}, {"memory", "1G"}, {"disk", "1G"}}}, {"idle_stop_minutes", 5},
                        {"tools", json::array({json::array({"node", "22"})})}}};
  auto read = records::read_record(list, read_workspace_list);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->templates.at(0).tools.at(0), (std::pair<std::string, std::string>{"node", "22"}));
  struct Case {
    json tools;
    std::string problem;
  };
  // Too few and too many values are worded differently: one text names the tuple's size, the other
  // asks for fewer elements.
  const Case cases[] = {{json::array({json::array({"node"})}), "invalid length 1, expected a tuple of size 2"},
                        {json::array({json::array({"a", "b", "c"})}), "invalid length 3, expected fewer elements in array"},
                        {json::array({"node"}), "invalid type: string, expected a tuple of size 2"}};
  for (const auto& c : cases) {
    // The list can be reused because each case overwrites the tools of the one before and touches
    // nothing else.
    list["templates"][0]["tools"] = c.tools;
    EXPECT_EQ(records::read_record(list, read_workspace_list).error().message, c.problem);
  }

  json worktree = {{"id", "w"}, {"repo", "g/p"}, {"branch", "b"}, {"path", "/p"}, {"created_at", "t"}, {"mr", 42}};
  EXPECT_EQ(records::read_record(worktree, read_worktree)->mr, 42u);
  const std::pair<json, std::string> worktree_cases[] = {
      {{{"mr", -1}}, "invalid value: integer, expected u64"},
      {{{"mr", 4.5}}, "invalid type: floating point, expected u64"},
      {{{"status", {{"changed", 1}, {"dirty", false}}}}, "missing field `missing`"},
      {{{"status", {{"changed", 1}, {"dirty", false}, {"missing", false}, {"ahead", 4294967296}}}},
       "invalid value: integer, expected u32"},
  };
  for (const auto& [change, problem] : worktree_cases) {
    json value = worktree;
    // update replaces members at the top level and adds new ones, so mr is overwritten while
    // status joins a worktree that had none.
    value.update(change);
    EXPECT_EQ(records::read_record(value, read_worktree).error().message, problem);
  }
  json repos = {{"workspace", "ws-u1-main"}, {"state", "paused"}, {"live", true}, {"repos", json::array()}};
  EXPECT_TRUE(records::read_record(repos, read_repo_list).error().message.starts_with("unknown variant `paused`"));
  repos["state"] = "running";
  // For a required list null is not the same as empty. The state was made valid first, so this is
  // the one problem left.
  repos["repos"] = nullptr;
  EXPECT_EQ(records::read_record(repos, read_repo_list).error().message, "invalid type: null, expected a sequence");
  json agent = {{"name", "a"}, {"worktree", "w"}, {"pane", "p"}, {"attach", "x"}};
  EXPECT_EQ(records::read_record(agent, read_started_agent).error().message, "missing field `attach_remote`");
}

}  // namespace
}  // namespace tavrel
