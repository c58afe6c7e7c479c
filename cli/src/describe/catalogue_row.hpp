#pragma once
// One row of a command catalogue table as the tables write it, and its JSON entry.

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel::describe {

/// A catalogue row: an empty text or list is a member the entry does not have.
struct CatalogueRow {
  std::string_view command;
  std::string_view does;
  std::string_view result;
  std::initializer_list<std::string_view> covers;
  std::string_view exit;
  std::string_view mcp;
  std::initializer_list<std::string_view> api;
};

/// Appends one entry object per row to `table`, in order, leaving out the members a row lacks.
void append_rows(nlohmann::json& table, std::initializer_list<CatalogueRow> rows);

/// The parts joined into one text: a row's text that names a value the build carries is made
/// from the value itself, so the catalogue says what the command uses.
std::string joined_text(std::initializer_list<std::string_view> parts);

/// The blocks of the tables, each appending its rows in table order.
void append_access_setup_entries(nlohmann::json& table);
void append_dev_environment_entries(nlohmann::json& table);
void append_develop_workspace_entries(nlohmann::json& table);
void append_observe_mr_worker_entries(nlohmann::json& table);
void append_repos_gitlab_loop_entries(nlohmann::json& table);
void append_loop_health_ops_entries(nlohmann::json& table);
void append_apps_fleet_entries(nlohmann::json& table);
void append_data_entries(nlohmann::json& table);
void append_try_entries(nlohmann::json& table);
void append_db_labs_entries(nlohmann::json& table);
void append_try_catalogue_entries(nlohmann::json& table);
void append_machines_inventory_entries(nlohmann::json& table);
void append_agents_admin_entries(nlohmann::json& table);
void append_mcp_fleet_target_entries(nlohmann::json& table);
void append_share_vm_entries(nlohmann::json& table);
void append_vm_db_regenerate_entries(nlohmann::json& table);

}  // namespace tavrel::describe
