// The My profile page: who is signed in, what this computer is connected to, the person's
// sessions, and signing out. Each command runs one question and keeps only what the page draws.

#include <algorithm>
#include <chrono>

#include "cli/src/base/output/command_error.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/panel/panel_ops.hpp"

namespace tavrel::desktop {
namespace {

// Given to `whoami` and `vpn status`, the two questions asked through run_cli directly.
constexpr auto kLimit = std::chrono::seconds(120);

// The answer has every key asked for, with null for what is missing, so later code can read them
// without a check. Data that is no object gives null for them all. What is not named in `keys`
// does not reach the page.
nlohmann::json copied(const nlohmann::json& data, std::initializer_list<const char*> keys) {
  nlohmann::json out = nlohmann::json::object();
  for (const char* key : keys) {
    const auto it = data.is_object() ? data.find(key) : data.end();
    out[key] = it == data.end() ? nlohmann::json() : *it;
  }
  return out;
}

// The list under `key`, empty when the answer holds no list there; a list with a member the page
// cannot read is no answer.
std::expected<nlohmann::json, std::string> list_or_empty(const nlohmann::json& data, const char* key, Members members) {
  const nlohmann::json& given = member_of(data, key);
  // Two different outcomes: roles given as the text "admin" become an empty list here, while
  // ["admin", 3] goes on to read_list and fails the whole answer.
  if (!holds_list(given, Members::values())) return nlohmann::json::array();
  return TAVREL_TRY(read_list(given, members)).json();
}

// Both forms are needed because the parser stores non-negative numbers as unsigned. A value above
// INT64_MAX gives none, where a plain cast would turn it negative and sort it as the oldest.
std::optional<std::int64_t> signed_64(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(value.get<std::uint64_t>());
  }
  return std::nullopt;
}

// Forgets who was signed in: the next `context` asks again.
void forget_context(Panel& panel) {
  std::lock_guard lock(panel.context_mutex);
  panel.context.reset();
}

}  // namespace

std::optional<std::string> management_network(const nlohmann::json& address) {
  if (!address.is_string()) return std::nullopt;
  const std::string& text = address.get_ref<const std::string&>();
  const std::size_t scheme = text.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  std::string rest = text.substr(scheme + 3);
  rest = rest.substr(0, rest.find("://"));
  // Cuts off port, path and query: "vpn.example:443/x" becomes "vpn.example". With none of these
  // marks the whole text stays.
  rest = rest.substr(0, rest.find_first_of("/:?"));
  if (rest.empty()) return std::nullopt;
  return rest;
}

// Shapes the data of a successful `whoami`. A name of the wrong kind becomes null and the rest
// survives, but a role that is no text fails the whole answer.
std::expected<nlohmann::json, std::string> profile_person_answer(const nlohmann::json& data) {
  nlohmann::json person = copied(data, {"username", "name", "email", "portal", "identity"});
  // A name the page shows is text or none: another value would be drawn as its own rendering.
  for (const char* key : {"username", "name", "email", "portal"}) {
    if (!person[key].is_string()) person[key] = nullptr;
  }
  person["signed_in"] = true;
  person["roles"] = TAVREL_TRY(list_or_empty(data, "roles", Members::texts()));
  // The page knows the token's expiry under another name, so it is copied by itself and stored
  // under the new key.
  person["session_expires_at"] = copied(data, {"token_expires_at"})["token_expires_at"];
  return person;
}

// Orders the sessions by last access, newest first, with those lacking a usable time at the end:
// 5, null, 9 becomes 9, 5, null.
std::expected<nlohmann::json, std::string> profile_sessions_answer(const nlohmann::json& data) {
  std::vector<nlohmann::json> sessions;
  for (const auto& s : TAVREL_TRY(list_or_empty(data, "sessions", Members::objects()))) {
    // Sets "last_access" even when the session lacks it, which the sort needs, as it reads that
    // key from const JSON.
    sessions.push_back(copied(s, {"id", "clients", "ip", "started", "last_access", "offline", "current"}));
  }
  std::stable_sort(sessions.begin(), sessions.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    const auto x = signed_64(a["last_access"]);
    const auto y = signed_64(b["last_access"]);
    // A session with a time goes before one without, and two without are equal, so the stable sort
    // keeps their order. Answering true for both directions would break the strict order the sort
    // requires.
    if (!x || !y) return x.has_value() && !y.has_value();
    return *x > *y;
  });
  return nlohmann::json{{"sessions", std::move(sessions)}};
}

// Uses run_cli and not run_cli_json because it needs the exit code and the error text, not only
// the data.
PanelResult read_profile_person(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  const auto run = run_cli(panel->cli, {"whoami"}, std::nullopt, kLimit, {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  // Must come before the `ok` test: being signed out is an answer the page draws, not a failure.
  // Code 4 with exactly "not logged in" means signed out; with another text, or none, the session
  // is reported as expired.
  if (run->code == 4) {
    const bool signed_out = run->error == std::optional<std::string>("not logged in");
    return nlohmann::json{{"signed_in", false}, {"session", signed_out ? "signed_out" : "expired"}};
  }
  if (!run->ok) return std::unexpected(cli_error_text(*run));
  return profile_person_answer(run->data);
}

// Answers one connection per call, chosen by `which`, so a failing one does not hold back the
// others. A name it does not know is a failure.
PanelResult read_profile_connection(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const std::string which = args.text("which");
  if (which == "vpn") {
    // A VPN that is down answers with its state as a failure: the state is still the answer.
    const auto run = run_cli(panel->cli, {"vpn", "status"}, std::nullopt, kLimit, {});
    // Only a program that gave no result at all fails here; `ok` is left unread.
    if (!run) return std::unexpected(describe_cli_error(run.error()));
    nlohmann::json answer = copied(run->data, {"state", "reason", "expires_at", "device"});
    // The page gets the host alone, or null, and not the full management address.
    const auto network = management_network(copied(run->data, {"management_url"})["management_url"]);
    answer["network"] = network ? nlohmann::json(*network) : nlohmann::json();
    return answer;
  }
  if (which == "lab") {
    auto data = run_cli_json(panel->cli, {"labs", "mine"});
    if (!data) return data;
    return copied(*data, {"project", "instance", "state"});
  }
  if (which == "gitlab") {
    auto data = run_cli_json(panel->cli, {"gitlab", "status"});
    if (!data) return data;
    nlohmann::json answer = copied(*data, {"configured", "connected", "username", "reconnect", "reason", "connected_at"});
    // The members may be of different kinds; with no list there the page gets an empty one.
    answer["groups"] = TAVREL_TRY(list_or_empty(*data, "groups", Members::values()));
    return answer;
  }
  // The one branch that passes the program's data on whole, without picking keys.
  if (which == "git_identity") return run_cli_json(panel->cli, {"setup", "git-identity"});
  return std::unexpected("no connection " + which);
}

// With --no-open the program hands back the address, and the panel's hook opens it after the https
// check. "opened" tells that the page was opened, not that the account is connected.
PanelResult connect_gitlab_account(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  auto data = run_cli_json(panel->cli, {"gitlab", "connect", "--no-open"});
  if (!data) return data;
  const auto url = data->is_object() ? data->find("url") : data->end();
  if (url == data->end() || !url->is_string()) return std::unexpected(std::string("the portal gave no GitLab page to open"));
  auto address = check_https_address(url->get<std::string>());
  if (!address) return std::unexpected(address.error());
  // Tested before the call because the hook may be unset.
  if (!panel->hooks.open_address) return std::unexpected(std::string(kNotAvailableYet));
  if (auto opened = panel->hooks.open_address(*address); !opened) return std::unexpected(opened.error());
  return nlohmann::json{{"opened", true}};
}

PanelResult disconnect_gitlab_account(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  auto data = run_cli_json(panel->cli, {"gitlab", "disconnect", "--yes"});
  if (!data) return data;
  // A fixed answer: the program's own data is not passed on.
  return nlohmann::json{{"disconnected", true}};
}

PanelResult list_profile_sessions(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  auto data = run_cli_json(panel->cli, {"profile", "sessions"});
  if (!data) return data;
  return profile_sessions_answer(*data);
}

PanelResult revoke_profile_session(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  // The id becomes a word of the command line, so it must pass as a plain name before the program
  // is run.
  auto id = check_name_arg(args.text("id"));
  if (!id) return std::unexpected(id.error());
  auto data = run_cli_json(panel->cli, {"profile", "revoke", *id, "--yes"});
  if (!data) return data;
  return copied(*data, {"revoked"});
}

PanelResult sign_out_here(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  auto data = run_cli_json(panel->cli, {"logout"});
  if (!data) return data;
  // Reached only after a successful logout. On a failure the person is still signed in, and the
  // context stays as it was.
  forget_context(*panel);
  return copied(*data, {"forgotten", "revoked"});
}

PanelResult end_all_sessions(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  auto data = run_cli_json(panel->cli, {"profile", "sign-out-all", "--yes"});
  if (!data) return data;
  // Signing out everywhere ends this computer's session as well, so the kept context goes here
  // too, again only after a success.
  forget_context(*panel);
  return copied(*data, {"sessions_ended"});
}

}  // namespace tavrel::desktop
