#pragma once
// `admin`: the administrators' tool for people's accounts and their life cycle (invitations,
// extensions, offboardings, the identity provider's users and groups, Labs groups, the audit
// ledger, the people scheduler's pass), each subcommand a request to the portal's
// administration API under /api/admin/. The portal decides who may do what; the command sends
// the request, shows the answer, and asks `--yes` (or a plan id) before a change that cannot
// be undone.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// `admin invite USERNAME`.
struct InviteArgs {
  std::string username;
  std::string role;
  std::string first_name;
  std::string last_name;
  std::string email;
  bool dry_run = false;
  bool copy = false;
  std::optional<std::string> lang;
};
/// `admin invite-link WHO`.
struct InviteLinkArgs {
  std::string who;
  std::optional<std::string> lang;
  bool copy = false;
};
/// `admin extend WHO`.
struct AdminExtend {
  std::string who;
  bool dry_run = false;
};
/// `admin offboard WHO`.
struct OffboardArgs {
  std::string who;
  std::optional<std::string> plan;
  std::optional<std::uint32_t> grace_days;
  bool dry_run = false;
};
/// `admin resume OPERATION`.
struct AdminResume {
  std::string operation;
};
/// `admin cancel OPERATION`.
struct AdminCancel {
  std::string operation;
};
/// `admin offboardings`.
struct AdminOffboardings {
  bool active = false;
  std::optional<std::string> person;
};
/// `admin offboarding OPERATION`.
struct AdminOffboarding {
  std::string operation;
};
/// `admin notices`.
struct AdminNotices {};
/// `admin externals`.
struct AdminExternals {};
/// `admin lab-groups create SLUG --name NAME`.
struct LabCreateArgs {
  std::string slug;
  std::string name;
};
/// `admin lab-groups link SLUG PATH`.
struct LabLinkArgs {
  std::string slug;
  std::string path;
};
/// `admin lab-groups unlink SLUG`.
struct LabUnlinkArgs {
  std::string slug;
};
/// `admin lab-groups member-add SLUG PERSON_ID`.
struct LabMemberAddArgs {
  std::string slug;
  std::string person_id;
  std::optional<std::string> role;
};
/// `admin lab-groups member-role SLUG PERSON_ID ROLE`.
struct LabMemberRoleArgs {
  std::string slug;
  std::string person_id;
  std::string role;
};
/// `admin lab-groups member-rm SLUG PERSON_ID`.
struct LabMemberRmArgs {
  std::string slug;
  std::string person_id;
};
/// A change of one Labs group.
using LabGroupsCommand =
    std::variant<LabCreateArgs, LabLinkArgs, LabUnlinkArgs, LabMemberAddArgs, LabMemberRoleArgs, LabMemberRmArgs>;
/// `admin lab-groups [WORD]`: without a word, the list.
struct AdminLabGroups {
  std::optional<LabGroupsCommand> command;
};
/// `admin describe`.
struct AdminDescribe {};
/// `admin groups`.
struct AdminGroups {};
/// `admin audit`.
struct AdminAudit {
  std::optional<std::string> target;
  std::optional<std::uint32_t> limit;
};
/// `admin audit-verify`.
struct AdminAuditVerify {};

/// `admin users list`.
struct UsersList {
  std::optional<std::string> search;
  std::optional<std::uint32_t> page;
  std::optional<std::uint32_t> per_page;
};
/// `admin users show ID`.
struct UsersShow {
  std::string id;
};
/// `admin users create USERNAME`.
struct UsersCreate {
  std::string username;
  std::string first_name;
  std::string last_name;
  std::optional<std::string> email;
  std::vector<std::string> groups;
};
/// `admin users update ID`; the grammar never lets `email` with `clear_email`, nor `enable`
/// with `disable`.
struct UserUpdateArgs {
  std::string id;
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> email;
  bool clear_email = false;
  bool enable = false;
  bool disable = false;
  bool yes = false;
};
/// `admin users delete ID`.
struct UsersDelete {
  std::string id;
  bool purge = false;
  bool yes = false;
};
/// `admin users reset-password ID`.
struct UsersResetPassword {
  std::string id;
  bool yes = false;
};
/// `admin users logout ID`.
struct UsersLogout {
  std::string id;
  bool yes = false;
};
/// `admin users groups preview ID`.
struct GroupsPreview {
  std::string id;
  std::vector<std::string> groups;
};
/// `admin users groups set ID`.
struct GroupsSet {
  std::string id;
  std::vector<std::string> groups;
  std::optional<std::string> plan;
  bool yes = false;
};
/// The parsed `admin users groups` subcommand.
using GroupChangeCommand = std::variant<GroupsPreview, GroupsSet>;
/// The parsed `admin users` subcommand (a group change is one of its alternatives).
using AdminUsersCommand = std::variant<UsersList, UsersShow, UsersCreate, UserUpdateArgs, UsersDelete, UsersResetPassword,
                                       UsersLogout, GroupsPreview, GroupsSet>;
/// `admin users WORD`.
struct AdminUsers {
  AdminUsersCommand command;
};
/// `admin tick`.
struct AdminTick {
  bool yes = false;
};

/// The parsed `admin` subcommand, in the order of the grammar.
using AdminCommand =
    std::variant<InviteArgs, InviteLinkArgs, AdminExtend, OffboardArgs, AdminResume, AdminCancel, AdminOffboardings,
                 AdminOffboarding, AdminNotices, AdminExternals, AdminLabGroups, AdminDescribe, AdminGroups, AdminAudit,
                 AdminAuditVerify, AdminUsers, AdminTick>;

/// The words of `admin`.
void build_admin_subcommands(grammar::Command& command);
/// The matches of `admin` as the parsed subcommand; a usage error (exit 2) otherwise.
std::expected<AdminCommand, CommandError> parse_admin_command(const grammar::Matches& matches);

/// The member `name` of an object when it is a string, each tab, line feed and carriage return
/// made a space; empty otherwise.
std::string one_line_field(const nlohmann::json& value, std::string_view name);
/// One person's line: username (16), id (24) and "enabled" or "disabled".
std::string user_row(const nlohmann::json& user);
/// The Labs groups and their members, or "no labs".
std::string lab_groups_text(const nlohmann::json& answer);
/// "<what>: <slug> — <name> — GitLab: <path>" and the audit line of one Labs group change.
std::string lab_group_change_text(std::string_view what, const nlohmann::json& lab_group, const nlohmann::json& audited);
/// The strings of the array member `name`, in order, joined with ", "; "-" when there are none.
std::string join_string_list(const nlohmann::json& value, std::string_view name);
/// The strings of the array member `name`, sorted by their bytes, each percent-encoded as one
/// segment and joined with ","; empty when there are none.
std::string plan_key_list(const nlohmann::json& value, std::string_view name);
/// The "join:" and "leave:" lines of a group change plan ("-" for an empty side).
std::string group_change_text(const nlohmann::json& plan);
/// The plan id of a group change: "join:<sorted,joined>/leave:<sorted,joined>", each name
/// percent-encoded as one segment.
std::string group_change_plan_id(const nlohmann::json& plan);
/// "next: <command>\n" of an answer's first "next" element, or empty.
std::string next_command_line(const nlohmann::json& answer);
/// "temporary password (shown once): ...\n", or empty.
std::string temporary_password_line(const nlohmann::json& answer);
/// The confirmation of an invitation message copied to the clipboard.
std::string invitation_copied_text(const nlohmann::json& link);
/// A copy of an invite-link answer without its link ("url" and "message").
nlohmann::json without_invitation_link(const nlohmann::json& link);
/// An admin refusal for people: the developers' group refusal (exit 5) as "tavrel admin needs
/// the tavrel-admins group", and a "next" command of the portal's answer as the hint.
CommandError map_admin_refusal(CommandError failure);

/// Carries out one parsed subcommand with the person's portal client.
Outcome run_admin(const AdminCommand& command, RunContext& ctx);

/// `admin` as the command table calls it.
Outcome run_admin_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
