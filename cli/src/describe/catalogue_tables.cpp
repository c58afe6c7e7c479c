/*
 * Turns the rows of the block functions into JSON entries and groups the blocks into five tables.
 * Each catalogue_entries_partN starts a fresh array and hands it to its blocks one after another;
 * a block passes its rows to append_rows, which adds one object per row at the end. The order of
 * the calls is therefore the order of the entries, and catalogue_entries later joins the five
 * tables in number order. No state is shared between the parts, so each can be built alone and
 * more than once.
 */
#include "cli/src/describe/catalogue_row.hpp"
#include "cli/src/describe/describe.hpp"

namespace tavrel::describe {

// Returns a string that owns its text; an empty list gives "". CatalogueRow holds only views, so a
// joined text used in a row has to stay alive until append_rows returns. A temporary made inside
// that same call expression does.
std::string joined_text(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view part : parts) out += part;
  return out;
}

// Copies each text into the JSON, so `rows` and the views in it need not outlive the call. Entries
// already in `table` stay in front of the new ones.
void append_rows(nlohmann::json& table, std::initializer_list<CatalogueRow> rows) {
  auto texts = [](std::initializer_list<std::string_view> list) {
    nlohmann::json array = nlohmann::json::array();
    for (auto text : list) array.emplace_back(text);
    return array;
  };
  for (const auto& row : rows) {
    nlohmann::json entry = nlohmann::json::object();
    // The usage line is the one member written without a test, so each entry has a "command" key
    // even when the row's text is empty.
    entry["command"] = row.command;
    // An absent key, not an empty string or list, tells a reader that the row has no such member.
    // The tests down to `api` keep this rule: a row with only command and covers gives an object
    // with exactly those two keys.
    if (!row.does.empty()) entry["does"] = row.does;
    if (!row.result.empty()) entry["result"] = row.result;
    if (row.covers.size() != 0) entry["covers"] = texts(row.covers);
    if (!row.exit.empty()) entry["exit"] = row.exit;
    if (!row.mcp.empty()) entry["mcp"] = row.mcp;
    if (row.api.size() != 0) entry["api"] = texts(row.api);
    // The entry is built anew in each pass, so it can be moved out here instead of copied.
    table.push_back(std::move(entry));
  }
}

nlohmann::json catalogue_entries_part1() {
  nlohmann::json table = nlohmann::json::array();
  append_access_setup_entries(table);
  append_dev_environment_entries(table);
  append_develop_workspace_entries(table);
  return table;
}

// The block calls are in document order: the GitLab and issue-loop rows follow the merge request
// and worker rows and come before the health and operations rows.
nlohmann::json catalogue_entries_part2() {
  nlohmann::json table = nlohmann::json::array();
  append_observe_mr_worker_entries(table);
  append_repos_gitlab_loop_entries(table);
  append_loop_health_ops_entries(table);
  append_apps_fleet_entries(table);
  return table;
}

// The Try rows come from two blocks with the database and lab rows between them, so joining the
// two Try calls would change the order of the entries.
nlohmann::json catalogue_entries_part3() {
  nlohmann::json table = nlohmann::json::array();
  append_data_entries(table);
  append_try_entries(table);
  append_db_labs_entries(table);
  append_try_catalogue_entries(table);
  return table;
}

// describe.hpp promises that the last entry of this table is `describe`, so the block that is
// called last has to stay last and end with that row.
nlohmann::json catalogue_entries_part4() {
  nlohmann::json table = nlohmann::json::array();
  append_machines_inventory_entries(table);
  append_agents_admin_entries(table);
  append_mcp_fleet_target_entries(table);
  return table;
}

// The last row of append_vm_db_regenerate_entries ends this table and, as table 5 is joined last,
// the whole command list.
nlohmann::json catalogue_entries_part5() {
  nlohmann::json table = nlohmann::json::array();
  append_share_vm_entries(table);
  append_vm_db_regenerate_entries(table);
  return table;
}

}  // namespace tavrel::describe
