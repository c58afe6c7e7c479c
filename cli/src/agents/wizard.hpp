#pragma once
// The accounts wizard's pieces: the personal accounts, the menu over a workspace's agents and
// the reading of the person's choice.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

/// One line of the menu: a personal account and the workspace's agents that sign in with it.
struct AccountMenuEntry {
  std::string id;
  std::string label;
  std::vector<std::string> kinds;
};

/// The menu over the workspace's available agents and the kinds it does not ask about.
struct AccountMenu {
  std::vector<AccountMenuEntry> entries;
  std::vector<std::string> not_asked;
};

/// The kinds of the available agents that belong to an account (`allowed` empty: any kind).
std::vector<std::string> account_agent_kinds(const nlohmann::json& available, std::string_view account,
                                             const std::vector<std::string>& allowed);

/// The menu in the accounts' fixed order (accounts without an agent left out).
AccountMenu build_account_menu(const nlohmann::json& available);

/// The chosen entries as zero-based indexes in the order typed, or the failure text.
std::expected<std::vector<std::size_t>, std::string> parse_account_choice(std::string_view answer, std::size_t count);

}  // namespace tavrel
