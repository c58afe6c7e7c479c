#pragma once
// What the admin handlers share among their own files: the request helper with the refusal
// rewrite, the compact JSON form of values and the users handler.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/admin/admin.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// A value as compact JSON (a text in double quotes, "null" for null).
std::string compact_json(const nlohmann::json& value);

/// One read of the administration API (GET `path`); a failure passes through `map_admin_refusal`.
std::expected<nlohmann::json, CommandError> admin_read(PortalClient& client, std::string_view path);

/// A preview: a POST that changes nothing (the plan of an offboarding or a group change), read
/// as `admin_read`.
std::expected<nlohmann::json, CommandError> admin_preview(PortalClient& client, std::string_view path,
                                                          const nlohmann::json& body);

/// One change sent to the administration API: its answer must carry `said`, the member that
/// says the change happened (or the first of several it may carry).
std::expected<ChangeAnswer, CommandError> admin_change_request(PortalClient& client, ChangeMethod method,
                                                               std::string_view path, const ChangeMember& said,
                                                               const std::optional<nlohmann::json>& body = std::nullopt);
std::expected<ChangeAnswer, CommandError> admin_change_request(PortalClient& client, ChangeMethod method,
                                                               std::string_view path,
                                                               const std::vector<ChangeMember>& said);

/// `admin_change_request` of a change that makes a password for the person: when its answer
/// does not say the change happened but carries a non-empty "temporary_password" text, the
/// password outlives the failure: its human line is printed before it, and the failure's data
/// (never its message) holds it.
std::expected<ChangeAnswer, CommandError> admin_secret_change_request(PortalClient& client, Output& out,
                                                                      ChangeMethod method, std::string_view path,
                                                                      const ChangeMember& said,
                                                                      const std::optional<nlohmann::json>& body = std::nullopt);

/// `failure` of a step after a change that made `password` for the person (a text, else
/// nothing is kept): the password's human line is printed and the failure's data holds it.
CommandError keep_made_password(Output& out, const nlohmann::json& password, CommandError failure);

/// The audit reference of a changing subcommand's answer, on one line.
std::string audited_field(const ChangeAnswer& answer);

/// `next_command_line` and `temporary_password_line` of a change's answer.
std::string next_command_line(const ChangeAnswer& answer);
std::string temporary_password_line(const ChangeAnswer& answer);

/// Success when a person's or an operation's id holds only ASCII letters, digits, "-" and "_",
/// the characters of the portal's ids; else a usage error (exit 2) naming what the id would
/// become without the others, since that would name someone else. An empty id passes.
std::expected<void, CommandError> check_admin_id(std::string_view value);

/// A person's or an operation's id as one path segment under /api/admin/people/ or
/// /api/admin/users/: `check_admin_id`, then `checked_path_segment`, so an empty id is refused
/// too rather than sent as a request to the collection.
std::expected<std::string, CommandError> admin_path_id(std::string_view value);

/// `admin users`: one subcommand with the person's portal client.
Outcome run_admin_users(const AdminUsersCommand& command, PortalClient& client, RunContext& ctx);

}  // namespace tavrel
