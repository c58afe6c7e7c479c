// The words of `admin` and the conversion of their matches. No I/O.

#include <limits>

#include "cli/src/admin/admin.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;
using grammar::ValueType;

namespace {

// The id is the key under which the parse functions below look the value up, so it must be spelled
// the same in both places. The value name is what the help shows. Being required here, a missing
// operand is the grammar's matter before it is the parser's.
Arg operand(std::string id, std::string value_name, std::string help = {}) {
  return Arg::positional_arg(std::move(id), std::move(value_name), std::move(help)).with_required();
}

// Derives the three names of an option from its id. With "first_name", the option is typed as
// --first-name, its value is shown as FIRST_NAME, and the parser reads it back as "first_name".
// Renaming an id therefore also renames what people type.
Arg text_option(std::string id, std::string help = {}) {
  std::string long_name = id;
  for (char& c : long_name)
    if (c == '_') c = '-';
  std::string value_name = id;
  // Shifts only the bytes a to z, so the result does not depend on the locale. Underscores stay:
  // "per_page" gives PER_PAGE here, but per-page as the long name.
  for (char& c : value_name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return Arg::option(id, long_name, value_name, std::move(help));
}

// A count the grammar hands on unchecked, from 0 to the largest unsigned 32-bit number.
Arg count_option(std::string id, std::string help = {}) {
  Arg arg = text_option(std::move(id), std::move(help)).with_type(ValueType::kUnsigned);
  // This bound is what makes the narrowing cast in count_value lossless: 4294967295 is accepted
  // and fits, 4294967296 is beyond the maximum. Raising or dropping it would let larger numbers
  // wrap silently there.
  arg.max_value = std::numeric_limits<std::uint32_t>::max();
  return arg;
}

// A closed set of languages shared by `invite` and `invite-link`. No default is set on the
// argument, so an omitted --lang reaches the parsed command as an empty optional, distinct from an
// explicit "fr".
Arg lang_option(std::string help) {
  return text_option("lang", std::move(help)).with_values({{"fr", ""}, {"en", ""}, {"es", ""}});
}

// One list for both `member-add` and `member-role`, so a role that can be given when adding a
// person can also be given when changing one. The --role of `invite` is a different vocabulary and
// does not use it.
std::vector<grammar::PossibleValue> lab_roles() { return {{"viewer", ""}, {"developer", ""}, {"maintainer", ""}, {"admin", ""}}; }

// The flag only records that the person confirmed. No argument here depends on it, so a command
// without --yes still parses and carries `yes` as false to the code that runs it.
Arg yes_flag(std::string help) { return Arg::flag("yes", "yes", std::move(help)); }

// Unlike `users`, this command does not call requiring_subcommand: `admin lab-groups` alone is
// valid and means the list. parse_admin_command relies on that and leaves the inner command empty.
Command lab_groups_command() {
  Command lab("lab-groups", "Labs groups and their project-scoped members (admins)");
  // Each call builds a new Arg, because every subcommand takes its own. The shared ids let
  // parse_lab_groups read "slug" and "person_id" the same way for each word.
  const auto slug = [] { return operand("slug", "SLUG"); };
  const auto person = [] { return operand("person_id", "PERSON_ID", "Keycloak person id"); };
  lab.with_subcommand(Command("create", "Create a Labs group")
                          .with_arg(slug())
                          .with_arg(text_option("name", "Human-facing Labs group name").with_required()));
  lab.with_subcommand(
      Command("link", "Set a GitLab group path").with_arg(slug()).with_arg(operand("path", "PATH", "GitLab full group path")));
  lab.with_subcommand(Command("unlink", "Clear a Labs group's GitLab link").with_arg(slug()));
  // The role is an option here and stays absent when omitted, so that the default is the server's
  // to choose. In `member-role` it is a required operand, since a change without a role has no
  // meaning.
  lab.with_subcommand(Command("member-add", "Add a person to a Labs group (viewer when --role is omitted)")
                          .with_arg(slug())
                          .with_arg(person())
                          .with_arg(text_option("role", "Labs role; omitted means the server's default, viewer")
                                        .with_values(lab_roles())));
  lab.with_subcommand(Command("member-role", "Change a person's Labs role")
                          .with_arg(slug())
                          .with_arg(person())
                          .with_arg(operand("role", "ROLE").with_values(lab_roles())));
  lab.with_subcommand(Command("member-rm", "Remove a person from a Labs group").with_arg(slug()).with_arg(person()));
  return lab;
}

Arg admin_id_operand() { return operand("id", "ID", "A Keycloak id"); }

// The two conflicts declared here are what keep the contradictory pairs out of UserUpdateArgs.
// parse_user_update_args copies the flags without comparing them, so removing a conflict would let
// both values through.
void build_user_update_args(Command& update) {
  update.with_arg(admin_id_operand())
      .with_arg(text_option("first_name"))
      .with_arg(text_option("last_name"))
      .with_arg(text_option("email").with_conflicts({"clear_email"}))
      .with_arg(Arg::flag("clear_email", "clear-email", "Remove the email address"))
      .with_arg(Arg::flag("enable", "enable", "").with_conflicts({"disable"}))
      .with_arg(Arg::flag("disable", "disable", "Disable the account and end its sessions"))
      .with_arg(yes_flag("Confirm --disable"));
}

// The option's id is "groups", since it collects a list, while people type --group once per name:
// `--group a --group b` gives the list a, b. Without with_append the option would not be the
// repeatable one its help promises. Both words use the same id, so the two parsed structures are
// filled alike.
void build_group_change_subcommands(Command& groups) {
  groups.requiring_subcommand();
  groups.with_subcommand(
      Command("preview", "The plan of a group change and its plan id; nothing changes")
          .with_arg(admin_id_operand())
          .with_arg(Arg::option("groups", "group", "GROUPS",
                                "A group the person ends up in (repeatable; none removes them from all)")
                        .with_append()));
  // Neither --plan nor --yes is marked required, so `set` without them still parses, with an empty
  // plan and `yes` false. The parsed command keeps that difference for the code that runs it.
  groups.with_subcommand(
      Command("set", "Apply the previewed plan (asks --plan and --yes; refused if the plan changed since)")
          .with_arg(admin_id_operand())
          .with_arg(Arg::option("groups", "group", "GROUPS", "A group the person ends up in (repeatable)").with_append())
          .with_arg(text_option("plan", "The plan id that `preview` returned"))
          .with_arg(yes_flag("Confirm")));
}

Command build_admin_users_subcommands() {
  Command users("users", "People's accounts: list, show, create, update, delete, reset a password, sign out");
  users.requiring_subcommand();
  // Holds the function, not an argument: each id() below makes a fresh operand for its own
  // subcommand.
  const auto id = admin_id_operand;
  users.with_subcommand(Command("list", "People, with groups, last login and Incus project")
                            .with_arg(text_option("search"))
                            .with_arg(count_option("page"))
                            .with_arg(count_option("per_page")));
  users.with_subcommand(Command("show", "One person: profile, groups, access, sessions and recent activity").with_arg(id()));
  users.with_subcommand(Command("create", "Create an account with a temporary password (shown once; MCP omits it)")
                            .with_arg(operand("username", "USERNAME"))
                            .with_arg(text_option("first_name").with_required())
                            .with_arg(text_option("last_name").with_required())
                            .with_arg(text_option("email"))
                            .with_arg(Arg::option("groups", "group", "GROUPS", "A group to join (repeatable)").with_append()));
  Command update("update", "Change a person's name, email or enabled state (--disable asks --yes)");
  // Built in a named variable because the helper adds to a command by reference; it must be filled
  // before it is moved into `users`. The `groups` command below follows the same order.
  build_user_update_args(update);
  users.with_subcommand(std::move(update));
  users.with_subcommand(Command("delete", "Disable an account, or delete it with --purge (asks --yes)")
                            .with_arg(id())
                            .with_arg(Arg::flag("purge", "purge",
                                                "Delete instead of disabling; their Incus project goes only if it is empty"))
                            .with_arg(yes_flag("Confirm")));
  users.with_subcommand(
      Command("reset-password", "A new temporary password (shown once; MCP omits it); ends their sessions (asks --yes)")
          .with_arg(id())
          .with_arg(yes_flag("Confirm")));
  users.with_subcommand(
      Command("logout", "End every session of a person (asks --yes)").with_arg(id()).with_arg(yes_flag("Confirm")));
  Command groups("groups", "Change a person's groups: preview first, then apply the previewed plan");
  build_group_change_subcommands(groups);
  users.with_subcommand(std::move(groups));
  return users;
}

// An absent option stays empty rather than becoming 0, so "not given" and an explicit 0 remain
// different for the caller. The cast loses nothing because count_option caps the value at the
// largest 32-bit number; an id read through here must be declared with count_option.
std::optional<std::uint32_t> count_value(const Matches& m, std::string_view id) {
  const auto value = m.unsigned_value(id);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

// Takes the word and its matches from the caller, which has already dealt with the case of no
// word. Values are read in the order of the operands, and the first failure returns at once, so
// one error is reported even when several values are missing.
std::expected<LabGroupsCommand, CommandError> parse_lab_groups(std::string_view word, const Matches& m) {
  auto text = [&](std::string_view id) { return required_value(m, id); };
  if (word == "create") {
    auto slug = TAVREL_TRY(text("slug"));
    auto name = TAVREL_TRY(text("name"));
    return LabGroupsCommand(LabCreateArgs{std::move(slug), std::move(name)});
  }
  if (word == "link") {
    auto slug = TAVREL_TRY(text("slug"));
    auto path = TAVREL_TRY(text("path"));
    return LabGroupsCommand(LabLinkArgs{std::move(slug), std::move(path)});
  }
  if (word == "unlink") return LabGroupsCommand(LabUnlinkArgs{TAVREL_TRY(text("slug"))});
  if (word == "member-add") {
    auto slug = TAVREL_TRY(text("slug"));
    auto person_id = TAVREL_TRY(text("person_id"));
    // The role is read with value() rather than required_value(), so an omitted --role is passed
    // on as absent instead of failing.
    return LabGroupsCommand(LabMemberAddArgs{std::move(slug), std::move(person_id), m.value("role")});
  }
  if (word == "member-role") {
    auto slug = TAVREL_TRY(text("slug"));
    auto person_id = TAVREL_TRY(text("person_id"));
    auto role = TAVREL_TRY(text("role"));
    return LabGroupsCommand(LabMemberRoleArgs{std::move(slug), std::move(person_id), std::move(role)});
  }
  if (word == "member-rm") {
    auto slug = TAVREL_TRY(text("slug"));
    auto person_id = TAVREL_TRY(text("person_id"));
    return LabGroupsCommand(LabMemberRmArgs{std::move(slug), std::move(person_id)});
  }
  // Reached when a word has no branch above. A subcommand added to lab_groups_command needs a
  // branch here too, since the compiler does not connect the two.
  return fail(unknown_subcommand(word));
}

// The fields are filled by position, in the order UserUpdateArgs declares them. The four booleans,
// like the three optional texts, share a type, so swapping two in either place would still compile
// and would, for instance, turn --enable into --disable.
std::expected<UserUpdateArgs, CommandError> parse_user_update_args(const Matches& m) {
  return UserUpdateArgs{TAVREL_TRY(required_value(m, "id")), m.value("first_name"), m.value("last_name"),
                        m.value("email"), m.flag("clear_email"), m.flag("enable"), m.flag("disable"), m.flag("yes")};
}

// Returns its own two-way variant rather than AdminUsersCommand; the caller widens it. The id and
// the groups belong to the inner word, so they are read from the nested matches, not from `m`.
std::expected<GroupChangeCommand, CommandError> parse_group_change_command(const Matches& m) {
  auto [group_word, group_sub] = TAVREL_TRY(matched_subcommand(m));
  const Matches& g = *group_sub;
  if (group_word == "preview") return GroupChangeCommand(GroupsPreview{TAVREL_TRY(required_value(g, "id")), g.values("groups")});
  if (group_word == "set")
    return GroupChangeCommand(GroupsSet{TAVREL_TRY(required_value(g, "id")), g.values("groups"), g.value("plan"), g.flag("yes")});
  return fail(unknown_subcommand(group_word));
}

// Handles the second level of `admin users WORD`. The required values come through required_value
// and can fail; options and flags are read directly, and their absence is an ordinary value: an
// empty optional, an empty list or false.
std::expected<AdminUsersCommand, CommandError> parse_admin_users_command(const Matches& matches) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  const Matches& m = *sub;
  auto text = [&](std::string_view id) { return required_value(m, id); };
  if (word == "list") return AdminUsersCommand(UsersList{m.value("search"), count_value(m, "page"), count_value(m, "per_page")});
  if (word == "show") return AdminUsersCommand(UsersShow{TAVREL_TRY(text("id"))});
  if (word == "create") {
    auto username = TAVREL_TRY(text("username"));
    auto first_name = TAVREL_TRY(text("first_name"));
    auto last_name = TAVREL_TRY(text("last_name"));
    return AdminUsersCommand(UsersCreate{std::move(username), std::move(first_name), std::move(last_name), m.value("email"),
                                         m.values("groups")});
  }
  if (word == "update") return AdminUsersCommand(TAVREL_TRY(parse_user_update_args(m)));
  if (word == "delete") return AdminUsersCommand(UsersDelete{TAVREL_TRY(text("id")), m.flag("purge"), m.flag("yes")});
  if (word == "reset-password") return AdminUsersCommand(UsersResetPassword{TAVREL_TRY(text("id")), m.flag("yes")});
  if (word == "logout") return AdminUsersCommand(UsersLogout{TAVREL_TRY(text("id")), m.flag("yes")});
  if (word == "groups")
    return std::visit([](auto change) { return AdminUsersCommand(std::move(change)); }, TAVREL_TRY(parse_group_change_command(m)));
  return fail(unknown_subcommand(word));
}

// Keycloak asks for an address at the first login when an account has none, so an invitation
// without one is refused here.
std::expected<std::string, CommandError> invite_email(const Matches& m) {
  const std::string email = TAVREL_TRY(required_value(m, "email"));
  // Being required in the grammar only ensures that --email was given. Trimming also catches a
  // value made of blanks: two spaces become an empty text and end in the usage error, while spaces
  // around a real value are dropped before it is stored.
  const std::string trimmed(trim_unicode_space(email));
  if (trimmed.empty()) return fail(usage_error("--email is required: Keycloak asks for the email at the first login otherwise"));
  return trimmed;
}

}  // namespace

// Words and ids are plain strings that parse_admin_command repeats, so a change here needs the
// same change there. The operands and options of one subcommand have their own ids, which is why
// "who", "operation" or "yes" can recur.
void build_admin_subcommands(Command& command) {
  command.with_subcommand(
      Command("invite", "Invite someone with a role (dev, po, external, functional); an external expires after 30 days")
          .with_arg(operand("username", "USERNAME"))
          .with_arg(text_option("role", "dev, po, external or functional").with_required())
          .with_arg(text_option("first_name").with_required())
          .with_arg(text_option("last_name").with_required())
          .with_arg(text_option("email", "Required for every role: Keycloak asks for it at the first login otherwise")
                        .with_required())
          .with_arg(Arg::flag("dry_run", "dry-run", ""))
          .with_arg(Arg::flag("copy", "copy",
                              "Copy the invitation message (a single-use link) to the clipboard instead of printing the "
                              "temporary password"))
          .with_arg(lang_option("Language of the message copied with --copy: fr (default), en or es. Accepted without "
                                "--copy (a dry run, a script that always passes it), where there is no message and it "
                                "changes nothing")));
  command.with_subcommand(
      Command("invite-link", "A single-use link (72 h) where the person chooses their password, in a message ready to paste")
          .with_arg(operand("who", "WHO", "A username or a Keycloak id"))
          .with_arg(lang_option("Language of the message: fr (default), en or es"))
          .with_arg(Arg::flag("copy", "copy",
                              "Copy the message to the clipboard and print only a confirmation: the link is a credential "
                              "for 72 hours")));
  command.with_subcommand(
      Command("extend", "An external expires 30 days from now (again: the same date); a disabled one is enabled again")
          .with_arg(operand("who", "WHO", "A username or a Keycloak id"))
          .with_arg(Arg::flag("dry_run", "dry-run", "")));
  // There is no --yes here: giving the plan id is the confirmation. --plan and --dry-run do not
  // conflict, so both may arrive together, and the help gives --dry-run precedence.
  command.with_subcommand(
      Command("offboard", "Offboard someone: without --plan, the plan only (and its id); with --plan, it starts")
          .with_arg(operand("who", "WHO", "A username or a Keycloak id"))
          .with_arg(text_option("plan", "The plan_id of the preview being confirmed"))
          .with_arg(count_option("grace_days", "Days before the workspaces and environments are deleted (default: the "
                                               "portal's, 7)"))
          .with_arg(Arg::flag("dry_run", "dry-run", "Only the plan, even with --plan")));
  command.with_subcommand(Command("resume", "Retry the failed steps of an offboarding now").with_arg(operand("operation", "OPERATION")));
  command.with_subcommand(Command("cancel", "Cancel the scheduled deletion of an offboarding (the account stays disabled)")
                              .with_arg(operand("operation", "OPERATION")));
  command.with_subcommand(Command("offboardings", "Offboardings, newest first")
                              .with_arg(Arg::flag("active", "active", ""))
                              .with_arg(text_option("person", "Only this person's (username or id)")));
  command.with_subcommand(Command("offboarding", "One offboarding and its steps").with_arg(operand("operation", "OPERATION")));
  command.with_subcommand(Command("notices", "What needs an admin: externals expiring, failing offboardings, scheduled deletions"));
  command.with_subcommand(Command("externals", "The externals and their expiry dates"));
  command.with_subcommand(lab_groups_command());
  command.with_subcommand(Command("describe", "The portal's schema of these operations"));
  command.with_subcommand(Command("groups", "The groups, what each gives and its members (admins)"));
  // The range in the help is text only. count_option accepts 0 to 4294967295, so `--limit 5000`
  // parses and is handed on as 5000.
  command.with_subcommand(Command("audit", "The admin audit ledger, newest first")
                              .with_arg(text_option("target", "Only entries about (or by) this username"))
                              .with_arg(count_option("limit", "Entries to return (1-1000, default 100)")));
  command.with_subcommand(
      Command("audit-verify", "Check the audit ledger's hash chain; fails when it is broken or unreadable"));
  command.with_subcommand(build_admin_users_subcommands());
  command.with_subcommand(
      Command("tick", "Run the people scheduler's pass now: expiring externals are reminded or offboarded (asks --yes)")
          .with_arg(yes_flag("Confirm: a pass can start offboardings")));
}

// Turns the top-level word into one alternative of AdminCommand, going one level deeper for
// `lab-groups` and `users`. It sends nothing; an error from any level is returned unchanged as the
// result.
std::expected<AdminCommand, CommandError> parse_admin_command(const Matches& matches) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  const Matches& m = *sub;
  auto text = [&](std::string_view id) { return required_value(m, id); };
  if (word == "invite") {
    auto username = TAVREL_TRY(text("username"));
    auto role = TAVREL_TRY(text("role"));
    auto first_name = TAVREL_TRY(text("first_name"));
    auto last_name = TAVREL_TRY(text("last_name"));
    // Goes through invite_email instead of text(), so the stored value is the trimmed one. It is
    // read last, so a failure of an earlier value is reported first.
    auto email = TAVREL_TRY(invite_email(m));
    return AdminCommand(InviteArgs{std::move(username), std::move(role), std::move(first_name), std::move(last_name),
                                   std::move(email), m.flag("dry_run"), m.flag("copy"), m.value("lang")});
  }
  // InviteLinkArgs declares `lang` before `copy`, the reverse of InviteArgs above. Since the
  // fields are filled by position, the order here follows the structure, not the other branch.
  if (word == "invite-link") return AdminCommand(InviteLinkArgs{TAVREL_TRY(text("who")), m.value("lang"), m.flag("copy")});
  if (word == "extend") return AdminCommand(AdminExtend{TAVREL_TRY(text("who")), m.flag("dry_run")});
  if (word == "offboard") {
    return AdminCommand(OffboardArgs{TAVREL_TRY(text("who")), m.value("plan"), count_value(m, "grace_days"), m.flag("dry_run")});
  }
  if (word == "resume") return AdminCommand(AdminResume{TAVREL_TRY(text("operation"))});
  if (word == "cancel") return AdminCommand(AdminCancel{TAVREL_TRY(text("operation"))});
  if (word == "offboardings") return AdminCommand(AdminOffboardings{m.flag("active"), m.value("person")});
  if (word == "offboarding") return AdminCommand(AdminOffboarding{TAVREL_TRY(text("operation"))});
  if (word == "notices") return AdminCommand(AdminNotices{});
  if (word == "externals") return AdminCommand(AdminExternals{});
  if (word == "lab-groups") {
    AdminLabGroups lab;
    // A missing word is legitimate here, so the optional subcommand is tested directly instead of
    // through matched_subcommand as elsewhere. With no word `command` stays empty, which means the
    // list; with a word, its parse error still ends the whole parse.
    if (m.subcommand_name() && m.subcommand()) lab.command = TAVREL_TRY(parse_lab_groups(*m.subcommand_name(), *m.subcommand()));
    return AdminCommand(std::move(lab));
  }
  if (word == "describe") return AdminCommand(AdminDescribe{});
  if (word == "groups") return AdminCommand(AdminGroups{});
  if (word == "audit") return AdminCommand(AdminAudit{m.value("target"), count_value(m, "limit")});
  if (word == "audit-verify") return AdminCommand(AdminAuditVerify{});
  if (word == "users") return AdminCommand(AdminUsers{TAVREL_TRY(parse_admin_users_command(m))});
  if (word == "tick") return AdminCommand(AdminTick{m.flag("yes")});
  // Each word that build_admin_subcommands registers has a branch above; a new one without a
  // branch would end here as an unknown subcommand, although the grammar accepts it.
  return fail(unknown_subcommand(word));
}

}  // namespace tavrel
