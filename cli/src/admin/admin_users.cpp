// `admin users`: people's accounts through /api/admin/users, the changes confirmed with --yes
// and a group change applied only with the plan id of its preview.

#include <fmt/format.h>

#include "cli/src/admin/admin.hpp"
#include "cli/src/admin/admin_internal.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {

namespace {

using nlohmann::json;
using records::member_or_null;

constexpr std::string_view kUsers = "/api/admin/users";

// The members that say an account change happened: the account as it now is, the password
// made, the sessions ended (null where the portal could not count them) or the audit entry.
const ChangeMember kUserSaid{{"user"}, SaidKind::kObject};
const ChangeMember kPasswordSaid{{"temporary_password"}, SaidKind::kText};
const ChangeMember kSessionsSaid{{"sessions_ended"}, SaidKind::kNumberOrNull};
const ChangeMember kAuditedSaid{{"audited"}, SaidKind::kText};

// Cleans each name on its own before joining. Unlike join_string_list it gives an empty string,
// not "-", when there is nothing to show.
std::string joined_strings(const json& value, std::string_view name) {
  std::string text;
  const json& list = member_or_null(value, name);
  if (!list.is_array()) return text;
  for (const auto& item : list) {
    if (!item.is_string()) continue;
    // Tests the text so far rather than an index, so a skipped first item leaves no leading comma.
    if (!text.empty()) text += ", ";
    text += one_line(item.get_ref<const std::string&>());
  }
  return text;
}

// The value as an HTML form encodes it: letters, digits and "*-._" stay, a space is "+".
std::string form_value(std::string_view text) {
  std::string out;
  // Read as unsigned so that a byte above 0x7F is formatted as 80 to FF and not as a negative
  // number.
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      // Works byte by byte, so a UTF-8 character becomes several escapes: "a b&é" gives
      // "a+b%26%C3%A9".
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A shown group command: its verb, the id and each group, then `rest`, each word quoted where a
// shell would read it otherwise, so the line pastes as the one command it names.
std::string group_command(std::string_view verb, std::string_view id, const std::vector<std::string>& groups,
                          std::initializer_list<std::string_view> rest) {
  // With verb "set", id "u1" and groups a and b, the words run: tavrel admin users groups set u1
  // --group a --group b, then `rest`. They stay separate until shown_command, so that each is
  // quoted by itself.
  std::vector<std::string> words{"tavrel", "admin", "users", "groups", std::string(verb), std::string(id)};
  for (const auto& group : groups) words.insert(words.end(), {"--group", group});
  words.insert(words.end(), rest.begin(), rest.end());
  return shown_command(words);
}

std::string format_user_lines(const json& answer) {
  std::string text;
  const json& users = member_or_null(answer, "users");
  if (users.is_array())
    for (const auto& user : users) text += user_row(user);
  return text;
}

// The id is checked before it enters the path, so a bad one ends the command with an error and no
// request is sent. `rest` is appended as it stands and must already be a valid path or query: "u1"
// with "/groups" gives "/api/admin/users/u1/groups".
std::expected<std::string, CommandError> user_path(std::string_view id, std::string_view rest = "") {
  return std::string(kUsers) + "/" + TAVREL_TRY(admin_path_id(id)) + std::string(rest);
}

// Used by both the preview and the set command, so the two plan ids come from the same request and
// can be compared.
std::expected<json, CommandError> preview_group_change(PortalClient& client, const std::string& id,
                                                       const std::vector<std::string>& groups) {
  return admin_preview(client, TAVREL_TRY(user_path(id, "/groups/preview")), json{{"groups", groups}});
}

Outcome run_list(const UsersList& args, PortalClient& client, RunContext& ctx) {
  std::vector<std::string> pairs;
  // Only the search text is free text and needs encoding; the other two are passed as given. A
  // search for "a&b" would otherwise start a second parameter.
  if (args.search) pairs.push_back("search=" + form_value(*args.search));
  if (args.page) pairs.push_back(fmt::format("page={}", *args.page));
  if (args.per_page) pairs.push_back(fmt::format("per_page={}", *args.per_page));
  std::string path(kUsers);
  // The first pair follows "?" and the later ones "&", whichever options were given: search "a b"
  // and page 2 give "?search=a+b&page=2". With no options the path stays bare.
  for (std::size_t i = 0; i < pairs.size(); ++i) path += (i == 0 ? "?" : "&") + pairs[i];
  const json answer = TAVREL_TRY(admin_read(client, path));
  const std::string lines = format_user_lines(answer);
  // "no people" appears only in the text; the data is the portal's answer unchanged.
  return ctx.out.emit_result(answer, lines.empty() ? "no people\n" : lines);
}

Outcome run_update(const UserUpdateArgs& args, PortalClient& client, RunContext& ctx) {
  // Among the account updates only disabling needs --yes, and it is asked for before anything is
  // sent.
  if (args.disable) {
    TAVREL_TRY_VOID(require_confirmation(args.yes, "disabling an account"));
  }
  // Holds only the fields that were passed, so the PATCH does not mention the others.
  json body = json::object();
  if (args.first_name) body["first_name"] = *args.first_name;
  if (args.last_name) body["last_name"] = *args.last_name;
  if (args.email) body["email"] = *args.email;
  // An explicit null asks for the address to be cleared, which differs from leaving the field out.
  // It comes after the email line, so it wins if both are set; in the same way disable wins over
  // enable below.
  if (args.clear_email) body["email"] = nullptr;
  if (args.enable) body["enabled"] = true;
  if (args.disable) body["enabled"] = false;
  // Stops before the request, so a command with no change option never reaches the portal.
  if (body.empty()) {
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "nothing to change"),
                               "pass --first-name, --last-name, --email, --clear-email, --enable or --disable"));
  }
  const ChangeAnswer answer = TAVREL_TRY(admin_change_request(client, ChangeMethod::kPatch, TAVREL_TRY(user_path(args.id)), kUserSaid, body));
  return answer.emit(ctx.out,
                             fmt::format("updated {}audited: {}\n", user_row(answer.said()), audited_field(answer)));
}

Outcome run_groups_preview(const GroupsPreview& args, PortalClient& client, RunContext& ctx) {
  json answer = TAVREL_TRY(preview_group_change(client, args.id, args.groups));
  // Must come before the members are added below: assigning by name throws on an array or a text,
  // and a null would silently turn into an object.
  if (!answer.is_object()) {
    return fail(exit_code::kUnexpected, "the portal's group change preview is not an object: nothing was changed");
  }
  const std::string plan_id = group_change_plan_id(answer);
  // The command repeats the groups asked for, not the join and leave lists, because the set
  // command previews those groups again to compute its own id.
  const std::string next = group_command("set", args.id, args.groups, {"--plan", plan_id, "--yes"});
  const std::string lines = group_change_text(answer);
  answer["plan_id"] = plan_id;
  // Same shape as next_command_line reads: an array whose first object holds "command". Any "next"
  // already in the answer is replaced.
  answer["next"] = json::array({json{{"command", next}}});
  return ctx.out.emit_result(answer, fmt::format("{}plan: {}\nnext: {}\n", lines, plan_id, next));
}

Outcome run_groups_set(const GroupsSet& args, PortalClient& client, RunContext& ctx) {
  // Built first because both refusals below offer it as the next step.
  const std::string preview_command = group_command("preview", args.id, args.groups, {});
  if (!args.plan) {
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "applying a group change needs the plan id of its "
                                                                    "preview: nothing was changed"),
                               preview_command));
  }
  // Comes after the plan check, so a call lacking both the plan and --yes is told about the plan
  // first. Neither case sends a request.
  TAVREL_TRY_VOID(require_confirmation(args.yes, "changing groups"));
  // Asks the portal again instead of relying on the id alone, since the id proves only what the
  // plan was at the time of the preview.
  const json fresh = TAVREL_TRY(preview_group_change(client, args.id, args.groups));
  const std::string now = group_change_plan_id(fresh);
  // If the preview gave "join:b/leave:" and the portal now finds nothing to join, the fresh id is
  // "join:/leave:" and the change is refused. Other groups than those previewed are caught too
  // wherever they change either list.
  if (now != *args.plan) {
    return fail(with_next_hint(
        new_command_error(exit_code::kRefused, fmt::format("the plan changed since the preview (now {}): nothing was changed", now)),
        preview_command));
  }
  // Sends the full list of groups asked for, not the differences shown in the plan.
  const ChangeAnswer answer = TAVREL_TRY(admin_change_request(client, ChangeMethod::kPut, TAVREL_TRY(user_path(args.id, "/groups")),
                                                               {{"groups"}, SaidKind::kArray}, json{{"groups", args.groups}}));
  // The groups printed are those the portal answered with, not the ones passed in. They are
  // wrapped in an object because joined_strings looks its list up by name.
  return answer.emit(ctx.out, fmt::format("{}: groups now {}\naudited: {}\n", args.id,
                                                          joined_strings(json{{"groups", answer.said()}}, "groups"), audited_field(answer)));
}

}  // namespace

std::expected<void, CommandError> check_admin_id(std::string_view value) { return check_plain_id(value, "id"); }

// Puts two checks in a row: the plain id rule first, then the one for a path segment. user_path
// goes through here, so each path with an id in it passes both.
std::expected<std::string, CommandError> admin_path_id(std::string_view value) {
  TAVREL_TRY_VOID(check_admin_id(value));
  return checked_path_segment(value, "id");
}

// Tries the command's alternatives in turn; each branch returns, so at most one request that
// changes something is sent. Confirmation comes before the request in the branches that need it.
Outcome run_admin_users(const AdminUsersCommand& command, PortalClient& client, RunContext& ctx) {
  Output& out = ctx.out;
  if (const auto* c = std::get_if<UsersList>(&command)) return run_list(*c, client, ctx);
  if (const auto* c = std::get_if<UsersShow>(&command)) {
    const json answer = TAVREL_TRY(admin_read(client, TAVREL_TRY(user_path(c->id))));
    return out.emit_result(answer,
                           fmt::format("{}groups: {}\n", user_row(member_or_null(answer, "user")), joined_strings(answer, "groups")));
  }
  if (const auto* c = std::get_if<UsersCreate>(&command)) {
    // A missing email is sent as an explicit null, unlike in run_update, where a field not passed
    // is left out.
    const json body{{"email", c->email ? json(*c->email) : json(nullptr)},
                    {"first_name", c->first_name},
                    {"groups", c->groups},
                    {"last_name", c->last_name},
                    {"username", c->username}};
    // Judged by the account in the answer, while the password reset below is judged by the
    // password.
    const ChangeAnswer answer = TAVREL_TRY(admin_secret_change_request(client, out, ChangeMethod::kPost, kUsers, kUserSaid, body));
    return answer.emit(out, fmt::format("created {}{}audited: {}\n", user_row(answer.said()),
                                                        temporary_password_line(answer), audited_field(answer)));
  }
  if (const auto* c = std::get_if<UserUpdateArgs>(&command)) return run_update(*c, client, ctx);
  if (const auto* c = std::get_if<UsersDelete>(&command)) {
    // Both forms need --yes, but the question names what will happen: without purge the account is
    // only disabled, and the request then carries no "?purge=1".
    TAVREL_TRY_VOID(require_confirmation(c->yes, c->purge ? "deleting an account" : "disabling an account"));
    const ChangeAnswer answer = TAVREL_TRY(admin_change_request(
        client, ChangeMethod::kDelete, TAVREL_TRY(user_path(c->id, c->purge ? "?purge=1" : "")), {{"result"}, SaidKind::kText}));
    // The result is the portal's own text, so it is wrapped in an object and passed through
    // one_line_field to keep it on one line.
    return answer.emit(out, fmt::format("{}: {}\naudited: {}\n", c->id,
                                                        one_line_field(json{{"result", answer.said()}}, "result"), audited_field(answer)));
  }
  if (const auto* c = std::get_if<UsersResetPassword>(&command)) {
    TAVREL_TRY_VOID(require_confirmation(c->yes, "resetting a password"));
    const ChangeAnswer answer = TAVREL_TRY(
        admin_secret_change_request(client, out, ChangeMethod::kPost, TAVREL_TRY(user_path(c->id, "/reset-password")), kPasswordSaid));
    // The session count is written as JSON because it need not be a number.
    return answer.emit(out, fmt::format("{}: password reset, sessions ended: {}\n{}audited: {}\n", c->id,
                                                        compact_json(answer.other("sessions_ended")), temporary_password_line(answer),
                                                        audited_field(answer)));
  }
  if (const auto* c = std::get_if<UsersLogout>(&command)) {
    TAVREL_TRY_VOID(require_confirmation(c->yes, "signing a person out"));
    const std::string path = TAVREL_TRY(user_path(c->id, "/logout"));
    // Lists the audit entry beside the session count, which may be null.
    const ChangeAnswer answer = TAVREL_TRY(admin_change_request(client, ChangeMethod::kPost, path, {kSessionsSaid, kAuditedSaid}));
    return answer.emit(out, fmt::format("{}: signed out ({} sessions)\naudited: {}\n", c->id,
                                        compact_json(answer.other("sessions_ended")), audited_field(answer)));
  }
  if (const auto* c = std::get_if<GroupsPreview>(&command)) return run_groups_preview(*c, client, ctx);
  // The last alternative is taken without a test. A new alternative without a branch above would
  // end up here and throw std::bad_variant_access.
  return run_groups_set(std::get<GroupsSet>(command), client, ctx);
}

}  // namespace tavrel
