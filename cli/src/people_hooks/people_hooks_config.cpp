/*
 * Builds one HooksConfig from the environment. Presence is checked first, so that one failure
 * names all the missing variables; next come the values that can be malformed, where the first bad
 * one ends the load; the plain texts and their defaults come last. Text variables are trimmed, and
 * a blank one counts as unset. The address variables also lose their trailing slashes.
 */
#include <algorithm>
#include <charconv>
#include <string>

#include <fmt/format.h>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/people_hooks/people_hooks.hpp"

namespace tavrel::people_hooks {

namespace {

constexpr std::string_view kEnvironmentHint =
    "the unit's EnvironmentFile (infra/people/tavrel-people-hooks.service, just infra people-hooks-install)";

CommandError config_error(std::string message) {
  return with_next_hint(new_command_error(exit_code::kIncomplete, std::move(message)), std::string(kEnvironmentHint));
}

// The trimmed value, or none when unset or blank.
std::optional<std::string> read_variable(const Env& env, std::string_view name) {
  auto value = env.get(name);
  if (!value) return std::nullopt;
  auto trimmed = trim_unicode_space(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// A number setting of the service: unset is none, a bad value stops the service before it starts.
std::expected<std::optional<std::uint64_t>, CommandError> hooks_number(const Env& env, std::string_view name,
                                                                       NumberBounds bounds, std::string_view rule) {
  // Absent and bad are kept apart, so that the caller keeps its default only for an unset
  // variable. `rule` ends the sentence shown, as in "HOOKS_MAX_CONNECTIONS must be a number, at
  // least 1".
  const NumberSetting setting = read_number_setting(env, name, bounds);
  if (setting.absent) return std::nullopt;
  if (setting.bad) return std::unexpected(config_error(fmt::format("{} must be {}", name, rule)));
  return setting.value;
}

// The reconcile interval: an optional "+" and digits of a whole number of seconds from 1 up to
// the largest unsigned 64-bit number.
std::optional<std::uint64_t> interval_seconds(std::string_view text) {
  // `from_chars` accepts no plus sign, so one is taken off here. "++5" leaves "+5", which the
  // digit test refuses.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, fault] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A value past 64 bits, such as 18446744073709551616, comes back as a fault instead of wrapping.
  // Zero is refused in any spelling, "000" included, while "+090" gives 90.
  if (fault != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::string read_text(const Env& env, std::string_view name, std::string_view fallback) {
  return read_variable(env, name).value_or(std::string(fallback));
}

// Request paths are appended with a leading "/", so a slash kept here would be doubled in the URL.
// A text of slashes alone becomes empty.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// An address variable: trimmed, every trailing "/" removed; empty when unset.
std::string read_address_variable(const Env& env, std::string_view name) {
  return without_trailing_slashes(read_text(env, name, ""));
}

// Splits at commas, trims each piece and drops the blank ones: "a, ,b," gives "a" and "b". Order
// and duplicates are kept.
std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // `start` may equal the size after a trailing comma; `substr` allows that and yields an empty
  // piece, which is dropped.
  while (start <= text.size()) {
    auto comma = text.find(',', start);
    auto piece = trim_unicode_space(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) items.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return items;
}

}  // namespace

std::vector<std::string> serve_required_variables() {
  return {"HOOKS_TOKEN_FILE", "HOOKS_ROLE_ID_FILE", "HOOKS_SECRET_ID_FILE", "HOOKS_VAULT_ADDR",
          "HOOKS_GITLAB_URL", "HOOKS_GITLAB_GROUP", "HOOKS_NETBIRD_URL", "HOOKS_VAULT_ACCESSORS"};
}

std::vector<std::string> reconcile_required_variables() {
  return {"HOOKS_ROLE_ID_FILE", "HOOKS_SECRET_ID_FILE", "HOOKS_VAULT_ADDR", "HOOKS_GITLAB_URL"};
}

// `required` decides only which variables must be present. The others are read whatever the
// subcommand, so a malformed HOOKS_CHECK_WINDOW stops `reconcile` too.
std::expected<HooksConfig, CommandError> load_hooks_config(const Env& env, const std::vector<std::string>& required) {
  std::vector<std::string> missing;
  for (const auto& name : required)
    if (!read_variable(env, name)) missing.push_back(name);
  if (!missing.empty()) return std::unexpected(config_error(fmt::format("not configured: {} not set", fmt::join(missing, ", "))));

  HooksConfig config;
  if (auto accessors = read_variable(env, "HOOKS_VAULT_ACCESSORS")) {
    config.vault_accessors = split_list(*accessors);
    // A value of "," is not blank and so passes the presence check, yet it lists nothing. An unset
    // variable gets past this test and leaves the list empty, which `reconcile` accepts.
    if (config.vault_accessors.empty())
      return std::unexpected(config_error("HOOKS_VAULT_ACCESSORS lists no accessor: the vault hook would revoke nothing"));
  }
  if (auto interval = read_variable(env, "RECONCILE_INTERVAL")) {
    const auto seconds = interval_seconds(*interval);
    if (!seconds) return std::unexpected(config_error("RECONCILE_INTERVAL must be a number of seconds, at least 1"));
    config.reconcile_interval = std::chrono::duration<std::uint64_t>(*seconds);
  }
  // Settings of the service's own: the connections open at once (256 unless set) and how long a
  // check's answer is shared. The time limit of an outbound request is a fixed 20 s.
  if (auto count = TAVREL_TRY(hooks_number(env, "HOOKS_MAX_CONNECTIONS", {1, std::numeric_limits<std::size_t>::max()}, "a number, at least 1")))
    config.max_connections = static_cast<std::size_t>(*count);
  // The bound and the message below both come from kMaxCheckWindow, so a change of the limit
  // reaches both.
  const NumberBounds window_bounds{0, static_cast<std::uint64_t>(kMaxCheckWindow.count()), true};
  if (auto seconds = TAVREL_TRY(hooks_number(env, "HOOKS_CHECK_WINDOW", window_bounds,
                                             fmt::format("a number of seconds from 0 to {}", kMaxCheckWindow.count()))))
    config.check_window = std::chrono::seconds(*seconds);
  config.addr = read_text(env, "HOOKS_ADDR", "127.0.0.1:8091");
  config.events_addr = read_variable(env, "HOOKS_EVENTS_ADDR");
  config.gitlab_url = read_address_variable(env, "HOOKS_GITLAB_URL");
  config.gitlab_group = read_text(env, "HOOKS_GITLAB_GROUP", "");
  config.people_group = read_text(env, "HOOKS_PEOPLE_GROUP", "ovantis");
  // Lowered here because `expected_group_members` lowers only the address it compares:
  // "@Ovantis.COM" must become "@ovantis.com" to match anyone.
  config.people_domain = unicode_lower(read_text(env, "HOOKS_PEOPLE_DOMAIN", kDefaultPeopleDomain));
  config.admin_group = read_text(env, "HOOKS_ADMIN_GROUP", "gitlab-admins");
  config.functional_group = read_text(env, "HOOKS_FUNCTIONAL_GROUP", "tavrel-functional");
  std::string devs = read_text(env, "HOOKS_DEVS_GITLAB_GROUP", "tavrel-lab/tavrel");
  // Slashes go from both ends, so "/tavrel-lab/tavrel/" becomes "tavrel-lab/tavrel". A value of
  // "/" gives an empty path, for which `access_targets` makes no target; a blank value gives the
  // default group instead.
  std::size_t lead = devs.find_first_not_of('/');
  config.devs_gitlab_group = lead == std::string::npos ? std::string() : without_trailing_slashes(devs.substr(lead));
  config.devs_keycloak_groups = split_list(read_text(env, "HOOKS_DEVS_KEYCLOAK_GROUPS", "tavrel-devs"));
  if (auto keycloak = read_variable(env, "HOOKS_KEYCLOAK_ADMIN_URL")) config.keycloak_admin_url = without_trailing_slashes(*keycloak);
  config.netbird_url = read_address_variable(env, "HOOKS_NETBIRD_URL");
  config.vault_addr = read_address_variable(env, "HOOKS_VAULT_ADDR");
  config.token_file = read_text(env, "HOOKS_TOKEN_FILE", "");
  config.role_id_file = read_text(env, "HOOKS_ROLE_ID_FILE", "");
  config.secret_id_file = read_text(env, "HOOKS_SECRET_ID_FILE", "");
  config.ca_file = read_variable(env, "HOOKS_CA_FILE");
  return config;
}

}  // namespace tavrel::people_hooks
