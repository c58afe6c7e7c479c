// `admin`: the frame of every subcommand (the person's portal client, one request or two, one
// result record) and the people, groups, Labs groups and audit subcommands.

#include <fmt/format.h>

#include "cli/src/admin/admin.hpp"
#include "cli/src/admin/admin_internal.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/clipboard.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {

namespace {

using nlohmann::json;
using records::member_or_null;
using records::text_member;

// Renderers loop over this, so a member that is missing or not a list must read as empty rather
// than stop them: `{"entries":{}}` gives no element and `render_audit_entries` then prints "no
// audit entries". The list is returned by value, so it does not depend on `value` staying alive.
json items_of(const json& value, std::string_view name) {
  const json& m = member_or_null(value, name);
  return m.is_array() ? m : json::array();
}

// Ends in a slash, so callers append a checked id or a fixed word directly; a second slash would
// make another address.
constexpr std::string_view kPeople = "/api/admin/people/";

// An offboarding started, resumed or cancelled is named by the operation the answer carries.
const ChangeMember kOperationSaid{{"operation"}, SaidKind::kObject};

// A link made is said by the message that carries it: an empty one would reach nobody.
const ChangeMember kMessageSaid{{"message"}, SaidKind::kText};

// Shared by `run_invite` and `run_invite_link`. The id is checked before anything is sent, and
// "lang" is present either way: null when no language was given, which leaves the choice to the
// portal.
std::expected<ChangeAnswer, CommandError> request_invite_link(PortalClient& client, std::string_view who,
                                                              const std::optional<std::string>& lang) {
  const json body{{"lang", lang ? json(*lang) : json(nullptr)}};
  return admin_change_request(client, ChangeMethod::kPost, std::string(kPeople) + TAVREL_TRY(admin_path_id(who)) + "/invite-link",
                              kMessageSaid, body);
}

// The order protects the new person's way in: find a clipboard, invite, make the link, copy its
// message, and only then report. Each failure after the invitation has to say what already exists,
// because the account is not undone.
Outcome run_invite(const InviteArgs& args, PortalClient& client, RunContext& ctx) {
  std::optional<std::vector<ClipboardProgram>> programs;
  // Looked up before the invitation is sent, so a machine without a clipboard program fails with
  // nothing changed. A dry run makes no link and therefore needs no clipboard, even with --copy.
  if (args.copy && !args.dry_run) programs = TAVREL_TRY(find_clipboard_programs(ctx.env));
  const json body{{"dry_run", args.dry_run},   {"email", args.email}, {"first_name", args.first_name},
                  {"last_name", args.last_name}, {"role", args.role},   {"username", args.username}};
  const std::string path = std::string(kPeople) + "invite";
  // Only the three listed results are accepted; any other text, or none, comes back as a failure.
  // The last `else` further down relies on this to mean "dry_run" and nothing else.
  auto read = admin_secret_change_request(client, ctx.out, ChangeMethod::kPost, path,
                                          {{"result"}, SaidKind::kText, {"invited", "already", "dry_run"}}, body);
  // Any other answer may still have invited someone: it is not shown as a dry run, and the
  // password it carries is kept.
  if (!read) return fail(with_next_hint(std::move(read.error()), "tavrel admin users list --search " + shell_quote_if_needed(args.username)));
  ChangeAnswer answer = std::move(*read);
  const std::string result = answer.said_text();
  std::string copied;
  // Decided by what the portal says it did, not by the flags: if it answers "dry_run" to a real
  // invitation, no link is made and the answer keeps its members as they came. "already" still
  // gets a fresh link.
  if (programs && (result == "invited" || result == "already")) {
    // The message carries the way in when it is copied: the password is never kept beside it.
    // Until the link is made, the password is the new person's only way in: a failed link keeps it.
    const json password = answer.other("temporary_password");
    // Cleared only after `password` has taken its own copy, which the failed link below still
    // needs. From here on `temporary_password_line(answer)` adds nothing to the text either.
    answer.set_other("temporary_password", nullptr);
    // The portal's own form of the name is preferred for the link; the typed one stands in when
    // the answer carries no text there.
    const json& person_name = member_or_null(answer.other("person"), "username");
    // peer-text-ok: the name the link is asked for, never shown
    const std::string username = person_name.is_string() ? person_name.get<std::string>() : args.username;
    auto made = request_invite_link(client, username, args.lang);
    if (!made) return fail(keep_made_password(ctx.out, password, std::move(made.error())));
    const ChangeAnswer& link = *made;
    // Here the link exists, so the password is not brought back: the hint names the command that
    // makes another link, with the username quoted for the shell.
    if (auto copy = copy_to_clipboard(ctx.services.runner, *programs, link.said_text()); !copy) {
      return fail(with_next_hint(std::move(copy.error()),
                                 shown_command({"tavrel", "admin", "invite-link", username}) +
                                     ": the person exists; a new link replaces the one just made"));
    }
    // The data keeps facts such as the expiry but not the link or its message. A value that is no
    // object passes through as it is, and cannot take a "copied" member, hence the check.
    json invitation = link.shown(without_invitation_link);
    if (invitation.is_object()) invitation["copied"] = true;
    answer.set_other("invitation", std::move(invitation));
    copied = link.shown(invitation_copied_text);
  }
  std::string text;
  if (result == "invited") {
    const json& expires = answer.other("expires_at");
    const json& role = answer.other("role");
    // Role and expiry are optional in the answer: without a text "expires_at" the whole ", expires
    // ..." part is dropped. With both, the first line reads "cy invited as external, expires
    // 2027-01-27", followed by the password line and the next command when there are any.
    text = fmt::format("{} invited as {}{}\n{}{}", one_line_field(answer.other("person"), "username"),
                       role.is_string() ? one_line(role.get_ref<const std::string&>()) : std::string(),
                       expires.is_string() ? ", expires " + one_line(expires.get_ref<const std::string&>()) : std::string(),
                       temporary_password_line(answer), next_command_line(answer));
  } else if (result == "already") {
    text = fmt::format("{} already has that role\n", one_line_field(answer.other("person"), "username"));
  } else {  // "dry_run"
    // Compact JSON, since "would" may be an object or a plain text: `"invite cy"` is printed with
    // its quotes.
    text = fmt::format("dry run: {}\n{}", compact_json(answer.other("would")), next_command_line(answer));
  }
  // `copied` is empty unless a message reached the clipboard, so appending it is harmless in every
  // other case.
  return answer.emit(ctx.out, text + copied);
}

// Either prints the whole message for the person to pass on, or copies it and then keeps it out of
// both text and data.
Outcome run_invite_link(const InviteLinkArgs& args, PortalClient& client, RunContext& ctx) {
  std::optional<std::vector<ClipboardProgram>> programs;
  if (args.copy) programs = TAVREL_TRY(find_clipboard_programs(ctx.env));
  const ChangeAnswer link = TAVREL_TRY(request_invite_link(client, args.who, args.lang));
  // `programs` also stands for --copy: it holds a value exactly when the flag was given, since an
  // empty search has already returned its error.
  if (!programs) {
    return link.emit(ctx.out, link.shown([](const json& made) {
      const json& replaced = member_or_null(made, "replaced");
      // Only a JSON true counts. A missing member or the text "true" leaves out the warning about
      // the previous link.
      const bool was_replaced = replaced.is_boolean() && replaced.get<bool>();
      // peer-text-ok: the invitation's message of several lines, to be passed on as it is
      return fmt::format("{}\n(valid until {}{})\n", records::text_member(made, "message"), one_line_field(made, "expires_at"),
                         was_replaced ? "; the previous link no longer works" : "");
    }));
  }
  // The link has been made by now, so the hint says that it is valid and that running again
  // replaces it.
  if (auto copy = copy_to_clipboard(ctx.services.runner, *programs, link.said_text()); !copy) {
    return fail(with_next_hint(std::move(copy.error()),
                               "run without --copy to print the message (this link is valid; a new one replaces it)"));
  }
  // Written through `emit_result` with an edited copy instead of `link.emit`, because the answer
  // as it came still holds the link that --copy must keep out of the output.
  json data = link.shown(without_invitation_link);
  if (data.is_object()) data["copied"] = true;
  return ctx.out.emit_result(data, link.shown(invitation_copied_text));
}

// Dry run and real extension use the same address and differ in the body's flag and in the member
// that proves the answer. `args.who` can be printed as typed because `admin_path_id` has let only
// letters, digits, "-" and "_" through.
Outcome run_extend(const AdminExtend& args, PortalClient& client, RunContext& ctx) {
  // What a dry run would do is its own answer: an expiry date stands only for an extension made.
  const ChangeMember said = args.dry_run ? ChangeMember{{"would"}, SaidKind::kAnyValue} : ChangeMember{{"expires_at"}, SaidKind::kText};
  const std::string path = std::string(kPeople) + TAVREL_TRY(admin_path_id(args.who)) + "/extend";
  const ChangeAnswer answer = TAVREL_TRY(admin_change_request(client, ChangeMethod::kPost, path, said, json{{"dry_run", args.dry_run}}));
  const std::string text = args.dry_run ? fmt::format("dry run: {}\n", compact_json(answer.said()))
                                        : fmt::format("{} expires {}\n", args.who, one_line(answer.said_text()));
  return answer.emit(ctx.out, text);
}

// Works in two steps: without a plan id it only previews, and the preview's next command carries
// the id; with one it starts the offboarding. The plan id thus ties what is started to what was
// shown.
Outcome run_offboard(const OffboardArgs& args, PortalClient& client, RunContext& ctx) {
  const std::string who = TAVREL_TRY(admin_path_id(args.who));
  // Both members are sent each time, null when not given. The test is for presence, not value, so
  // `--grace-days 0` goes out as 0 and not as null.
  const json body{{"grace_days", args.grace_days ? json(*args.grace_days) : json(nullptr)},
                  {"plan_id", args.plan ? json(*args.plan) : json(nullptr)}};
  // --dry-run wins over --plan: with both, the plan id is still sent, but to the preview address,
  // and nothing is started.
  if (!args.plan || args.dry_run) {
    const json plan = TAVREL_TRY(admin_preview(client, std::string(kPeople) + who + "/offboard/preview", body));
    std::string text = fmt::format("offboarding {} would:\n", who);
    for (const auto& step : items_of(plan, "steps")) {
      const bool later = records::text_member(step, "phase") == "after_grace";  // peer-text-ok: compared
      // Only steps of the "after_grace" phase get a date, and it is the plan's single
      // "delete_after": "delete workspaces (after 2027-01-04)". If the plan has none, the
      // parentheses stay with an empty date.
      text += fmt::format("  {}{}\n", one_line_field(step, "name"),
                          later ? fmt::format(" (after {})", one_line_field(plan, "delete_after")) : std::string());
    }
    text += next_command_line(plan);
    // Wrapped with "confirmed": false, so a reader of the JSON can tell a preview from the answer
    // of a started offboarding.
    return ctx.out.emit_result(json{{"confirmed", false}, {"plan", plan}}, text);
  }
  const ChangeAnswer answer = TAVREL_TRY(
      admin_change_request(client, ChangeMethod::kPost, std::string(kPeople) + who + "/offboard?wait=true", kOperationSaid, body));
  const json& operation = answer.said();
  // Absent or anything but true reads as a fresh start. An operation "op-1" in state "running"
  // prints "op-1 started: running", or "op-1 (already running): running" when this is true.
  const json& already = answer.other("already");
  const json& failing = member_or_null(operation, "failing");
  // An empty list adds nothing; `["gitlab"]` adds `, failing ["gitlab"]` after the state.
  const std::string failing_text =
      failing.is_array() && !failing.empty() ? ", failing " + compact_json(failing) : std::string();
  return answer.emit(ctx.out, fmt::format("{} {}: {}{}\n{}", one_line_field(operation, "id"),
                                          already.is_boolean() && already.get<bool>() ? "(already running)" : "started",
                                          one_line_field(operation, "state"), failing_text, next_command_line(answer)));
}

// Id, username and state are padded to 28, 10 and 9 characters so that rows line up. A missing
// field leaves its column blank rather than dropping the row.
std::string offboardings_text(const json& answer) {
  std::string text;
  for (const auto& item : items_of(answer, "offboardings")) {
    text += fmt::format("{} {} {} deletion {}\n", pad_right(one_line_field(item, "id"), 28), pad_right(one_line_field(item, "username"), 10),
                        pad_right(one_line_field(item, "state"), 9), one_line_field(item, "deletion"));
  }
  return text.empty() ? "no offboarding\n" : text;
}

// The heading shows the id the person typed, not one read from the answer, so it is right even
// when the operation carries only its state. A step's error is added after a colon only when it is
// a text.
std::string offboarding_text(std::string_view operation, const json& answer) {
  const json& op = member_or_null(answer, "operation");
  std::string text = fmt::format("{} {}\n", operation, one_line_field(op, "state"));
  for (const auto& step : items_of(op, "steps")) {
    const json& error = member_or_null(step, "error");
    text += fmt::format("  {} {}{}\n", pad_right(one_line_field(step, "name"), 22), one_line_field(step, "status"),
                        error.is_string() ? ": " + one_line(error.get_ref<const std::string&>()) : std::string());
  }
  return text;
}

std::string notices_text(const json& answer) {
  std::string text;
  for (const auto& notice : items_of(answer, "notices"))
    text += fmt::format("{}: {}\n", one_line_field(notice, "kind"), one_line_field(notice, "text"));
  return text.empty() ? "nothing needs an admin\n" : text;
}

// A person without a text "expires_at" is listed as "no expiry". An empty list gives an empty
// text, with no sentence in its place.
std::string externals_text(const json& answer) {
  std::string text;
  for (const auto& person : items_of(answer, "externals")) {
    const json& expires = member_or_null(person, "expires_at");
    text += fmt::format("{} {}\n", pad_right(one_line_field(person, "username"), 16),
                        expires.is_string() ? one_line(expires.get_ref<const std::string&>()) : std::string("no expiry"));
  }
  return text;
}

// One line per element: its "cli" text as the portal wrote it, each line break a space (empty
// when it has none); a missing or empty list gives nothing.
std::string render_cli_lines(const json& elements) {
  std::string text;
  if (!elements.is_array()) return text;
  for (const auto& element : elements) text += one_line(records::text_member(element, "cli")) + "\n";
  return text;
}

std::string describe_text(const json& answer) { return render_cli_lines(member_or_null(answer, "operations")); }

// The name sits one level down, in the element's own "group" object, with the count beside that
// object. The count goes through `compact_json`, so a missing one shows as "null members" rather
// than as zero.
std::string groups_text(const json& answer) {
  std::string text;
  for (const auto& group : items_of(answer, "groups")) {
    text += fmt::format("{} {} members\n", pad_right(one_line_field(member_or_null(group, "group"), "name"), 20),
                        compact_json(member_or_null(group, "member_count")));
  }
  return text.empty() ? "no groups\n" : text;
}

// The sequence number is printed as JSON and shows its type: 7 gives "#7", the text "8" gives
// `#"8"`. The other fields are forced onto one line, so a target holding a line break cannot look
// like a second entry.
std::string render_audit_entries(const json& answer) {
  std::string text;
  for (const auto& entry : items_of(answer, "entries")) {
    text += fmt::format("#{} {} {} {} {} {}\n", compact_json(member_or_null(entry, "seq")), one_line_field(entry, "at"),
                        one_line_field(entry, "actor"), one_line_field(entry, "action"), one_line_field(entry, "target"),
                        one_line_field(entry, "outcome"));
  }
  return text.empty() ? "no audit entries\n" : text;
}

// Without a subcommand this is a plain read. Otherwise each branch only fills in method, path,
// body and wording, and the single request at the end sends them, so a refused slug or person id
// returns before anything goes out.
Outcome run_lab_groups(const AdminLabGroups& args, PortalClient& client, RunContext& ctx) {
  constexpr std::string_view kLabs = "/api/admin/lab-groups";
  if (!args.command) {
    const json answer = TAVREL_TRY(admin_read(client, std::string(kLabs)));
    return ctx.out.emit_result(answer, lab_groups_text(answer));
  }
  // "." and ".." would climb out of the group once the address is resolved, and an empty one
  // would name the collection: each goes out as one checked segment or not at all.
  const auto slug_path = [&](std::string_view slug) -> std::expected<std::string, CommandError> {
    // A slash inside a slug is encoded, not refused: "l/1" becomes "/api/admin/lab-groups/l%2F1".
    return std::string(kLabs) + "/" + TAVREL_TRY(checked_path_segment(slug, "lab group slug"));
  };
  // Looser than `admin_path_id`: an id with other characters is encoded, so "p/1" goes out as
  // "p%2F1".
  const auto person_segment = [](std::string_view id) { return checked_path_segment(id, "person id"); };
  ChangeMethod method = ChangeMethod::kPost;
  std::string path;
  std::optional<json> body;
  std::string_view what;
  if (const auto* c = std::get_if<LabCreateArgs>(&*args.command)) {
    // The new slug travels in the body, not in the address, so it needs no segment check here.
    method = ChangeMethod::kPost, path = std::string(kLabs), body = json{{"display_name", c->name}, {"slug", c->slug}};
    what = "created lab group";
  } else if (const auto* c = std::get_if<LabLinkArgs>(&*args.command)) {
    method = ChangeMethod::kPut, path = TAVREL_TRY(slug_path(c->slug)) + "/gitlab", body = json{{"path", c->path}}, what = "linked GitLab group";
  } else if (const auto* c = std::get_if<LabUnlinkArgs>(&*args.command)) {
    // `body` stays unset, so the DELETE goes out without one.
    method = ChangeMethod::kDelete, path = TAVREL_TRY(slug_path(c->slug)) + "/gitlab", what = "cleared GitLab link";
  } else if (const auto* c = std::get_if<LabMemberAddArgs>(&*args.command)) {
    method = ChangeMethod::kPost, path = TAVREL_TRY(slug_path(c->slug)) + "/members", body = json{{"id", c->person_id}};
    // The role is left out when not given, not sent as null: the body is then just
    // `{"id":"kc-ann"}`.
    if (c->role) (*body)["role"] = *c->role;
    what = "added member";
  } else if (const auto* c = std::get_if<LabMemberRoleArgs>(&*args.command)) {
    method = ChangeMethod::kPut, path = TAVREL_TRY(slug_path(c->slug)) + "/members/" + TAVREL_TRY(person_segment(c->person_id));
    body = json{{"role", c->role}}, what = "changed member role";
  } else {
    // Takes whatever the branches above did not. A new subcommand needs its own branch before this
    // one, or `std::get` throws here at run time.
    const auto& rm = std::get<LabMemberRmArgs>(*args.command);
    method = ChangeMethod::kDelete, path = TAVREL_TRY(slug_path(rm.slug)) + "/members/" + TAVREL_TRY(person_segment(rm.person_id));
    what = "removed member";
  }
  const ChangeAnswer answer = TAVREL_TRY(admin_change_request(client, method, path, {{"lab_group"}, SaidKind::kObject}, body));
  return answer.emit(ctx.out, lab_group_change_text(what, answer.said(), answer.other("audited")));
}

// `separator` is "?" until a first parameter has been written and "&" after it, so either option
// may stand alone. With target "a b" and limit 5 the query is "?target=a%20b&limit=5"; an empty
// target is dropped and gives "?limit=5".
Outcome run_audit(const AdminAudit& args, PortalClient& client, RunContext& ctx) {
  std::string path = "/api/admin/audit";
  char separator = '?';
  if (args.target && !args.target->empty()) {
    // Encoded, so that a "&" typed inside the target stays part of it instead of starting another
    // parameter.
    path += separator + std::string("target=") + percent_encode(*args.target);
    separator = '&';
  }
  if (args.limit) path += separator + fmt::format("limit={}", *args.limit);
  const json answer = TAVREL_TRY(admin_read(client, path));
  return ctx.out.emit_result(answer, render_audit_entries(answer));
}

// The ledger passes only on a JSON true: a missing member, a null or the text "true" all end in
// the failure below, which carries the portal's whole answer as its data.
Outcome run_audit_verify(PortalClient& client, RunContext& ctx) {
  const json answer = TAVREL_TRY(admin_read(client, "/api/admin/audit/verify"));
  const json& verification = member_or_null(answer, "verification");
  const json& ok = member_or_null(verification, "ok");
  if (ok.is_boolean() && ok.get<bool>()) {
    return ctx.out.emit_result(
        answer, fmt::format("audit ledger verified: {} entries\n", compact_json(member_or_null(verification, "entries"))));
  }
  return fail(with_error_data(
      new_command_error(exit_code::kPathUnreachable,
                        fmt::format("the audit ledger's hash chain is broken (first bad entry: {})",
                                    compact_json(member_or_null(verification, "first_bad")))),
      answer));
}

Outcome run_tick(const AdminTick& args, PortalClient& client, RunContext& ctx) {
  // Comes before the request, so without --yes nothing is sent.
  TAVREL_TRY_VOID(require_confirmation(args.yes, "a people pass"));
  // The offboardings the pass started say it ran.
  const ChangeAnswer answer =
      TAVREL_TRY(admin_change_request(client, ChangeMethod::kPost, std::string(kPeople) + "tick", {{"started"}, SaidKind::kArray}));
  // A list that is missing or of another type counts as 0. For "started" the request has already
  // required a list, so this fallback matters for the other two.
  const auto count = [&](std::string_view name) {
    const json& items = answer.other(name);
    return items.is_array() ? items.size() : 0;
  };
  return answer.emit(ctx.out, fmt::format("started {}, reminded {}, errors {}\n", count("started"), count("reminded"),
                                          count("errors")));
}

// A read of the people service whose answer is the data and whose text one renderer makes.
Outcome run_people_read(std::string path, std::string (*render)(const json&), PortalClient& client, RunContext& ctx) {
  const json answer = TAVREL_TRY(admin_read(client, path));
  return ctx.out.emit_result(answer, render(answer));
}

}  // namespace

// Portal texts may hold bytes that are not valid UTF-8. With the default handler `dump` would
// throw on them; `replace` writes the replacement character instead.
std::string compact_json(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

namespace {

// A change of the family, its refusal worded as every admin refusal.
PortalChange admin_change(ChangeMethod method, std::string_view path, const std::optional<json>& body) {
  return {method, path, body, map_admin_refusal};
}

}  // namespace

std::expected<json, CommandError> admin_read(PortalClient& client, std::string_view path) {
  return send_portal_read(client, PortalRead::get(std::string(path)), map_admin_refusal);
}

// Sent as a question with a body but read like any read: no member has to say that a change
// happened, because none did.
std::expected<json, CommandError> admin_preview(PortalClient& client, std::string_view path, const json& body) {
  return send_portal_read(client, PortalRead::asked(std::string(path), body), map_admin_refusal);
}

std::expected<ChangeAnswer, CommandError> admin_change_request(PortalClient& client, ChangeMethod method,
                                                               std::string_view path, const ChangeMember& said,
                                                               const std::optional<json>& body) {
  return send_portal_change(client, admin_change(method, path, body), said);
}

// For a change that more than one member can prove: the answer is accepted through `read_any` over
// the list `said`. This form sends no body.
std::expected<ChangeAnswer, CommandError> admin_change_request(PortalClient& client, ChangeMethod method,
                                                               std::string_view path, const std::vector<ChangeMember>& said) {
  return send_portal_change_read_by(client, admin_change(method, path, std::nullopt),
                                    [&](json answer) { return ChangeAnswer::read_any(std::move(answer), path, said); });
}

// Merges the password into whatever the failure already carries. With data `{"error":"x"}` the
// result holds both members; data that is absent or no object is replaced by a new object. The
// message is left alone.
CommandError keep_made_password(Output& out, const json& password, CommandError failure) {
  // Null, another type or an empty text means no password was made, and the failure goes back
  // unchanged.
  if (!password.is_string() || password.get_ref<const std::string&>().empty()) return failure;  // peer-text-ok: asked
  // In JSON mode nothing is printed here, since a line of text would break the output; the
  // password is then found in the data alone.
  if (!out.is_json()) out.write_human(Output::Stream::out, temporary_password_line(json{{"temporary_password", password}}));
  json data = failure.data && failure.data->is_object() ? *failure.data : json::object();
  data["temporary_password"] = password;
  return with_error_data(std::move(failure), std::move(data));
}

std::expected<ChangeAnswer, CommandError> admin_secret_change_request(PortalClient& client, Output& out,
                                                                      ChangeMethod method, std::string_view path,
                                                                      const ChangeMember& said,
                                                                      const std::optional<json>& body) {
  return send_portal_change_read_by(client, admin_change(method, path, body),
                                    [&](json answer) -> std::expected<ChangeAnswer, CommandError> {
                                      // Copied out before `answer` is moved into `read`;
                                      // afterwards there would be nothing left to take it from.
                                      const json password = member_or_null(answer, "temporary_password");
                                      auto read = ChangeAnswer::read(std::move(answer), path, said);
                                      // Only a failed reading prints the password here. On success
                                      // it stays in the returned answer, for the caller to show.
                                      if (!read) return std::unexpected(keep_made_password(out, password, std::move(read.error())));
                                      return read;
                                    });
}

std::string audited_field(const ChangeAnswer& answer) { return one_line_field(json{{"audited", answer.other("audited")}}, "audited"); }

// Rebuilds a small object with the one member, so that the JSON form of the helper decides what
// counts as a next command and the two cannot differ.
std::string next_command_line(const ChangeAnswer& answer) { return next_command_line(json{{"next", answer.other("next")}}); }

std::string temporary_password_line(const ChangeAnswer& answer) {
  return temporary_password_line(json{{"temporary_password", answer.other("temporary_password")}});
}

// The portal client is made once, before the choice of subcommand, so a problem with it ends every
// subcommand in the same way. The visitor picks a handler by type at compile time, and its final
// `else` is the people pass: a new command type needs a branch before it.
Outcome run_admin(const AdminCommand& command, RunContext& ctx) {
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http}));
  return std::visit(
      [&](const auto& c) -> Outcome {
        using T = std::decay_t<decltype(c)>;
        const std::string operations = std::string(kPeople) + "offboardings";
        if constexpr (std::is_same_v<T, InviteArgs>) return run_invite(c, client, ctx);
        else if constexpr (std::is_same_v<T, InviteLinkArgs>) return run_invite_link(c, client, ctx);
        else if constexpr (std::is_same_v<T, AdminExtend>) return run_extend(c, client, ctx);
        else if constexpr (std::is_same_v<T, OffboardArgs>) return run_offboard(c, client, ctx);
        else if constexpr (std::is_same_v<T, AdminResume> || std::is_same_v<T, AdminCancel>) {
          // Resume and cancel share the request and differ in the last path word and in the field
          // shown: the operation's state for one, its deletion for the other.
          constexpr bool kResume = std::is_same_v<T, AdminResume>;
          const ChangeAnswer answer = TAVREL_TRY(admin_change_request(
              client, ChangeMethod::kPost, operations + "/" + TAVREL_TRY(admin_path_id(c.operation)) + (kResume ? "/resume" : "/cancel"),
              kOperationSaid));
          const json& op = answer.said();
          return answer.emit(ctx.out, kResume ? fmt::format("{}: {}\n", c.operation, one_line_field(op, "state"))
                                              : fmt::format("{}: deletion {}\n", c.operation, one_line_field(op, "deletion")));
        } else if constexpr (std::is_same_v<T, AdminOffboardings>) {
          // "active" is always spelled out, true or false, so the portal's default never decides.
          std::string path = operations + (c.active ? "?active=true" : "?active=false");
          if (c.person) {
            // Checked instead of encoded: what passes holds no character that a query would need
            // encoded. An empty person passes too and is sent as "person=".
            TAVREL_TRY_VOID(check_admin_id(*c.person));
            path += "&person=" + *c.person;
          }
          return run_people_read(path, offboardings_text, client, ctx);
        } else if constexpr (std::is_same_v<T, AdminOffboarding>) {
          const json answer =
              TAVREL_TRY(admin_read(client, operations + "/" + TAVREL_TRY(admin_path_id(c.operation))));
          return ctx.out.emit_result(answer, offboarding_text(c.operation, answer));
        } else if constexpr (std::is_same_v<T, AdminNotices>) {
          return run_people_read(std::string(kPeople) + "notices", notices_text, client, ctx);
        } else if constexpr (std::is_same_v<T, AdminExternals>) {
          return run_people_read(std::string(kPeople) + "externals", externals_text, client, ctx);
        } else if constexpr (std::is_same_v<T, AdminDescribe>) {
          return run_people_read(std::string(kPeople) + "describe", describe_text, client, ctx);
        } else if constexpr (std::is_same_v<T, AdminGroups>) {
          return run_people_read("/api/admin/groups", groups_text, client, ctx);
        } else if constexpr (std::is_same_v<T, AdminLabGroups>) return run_lab_groups(c, client, ctx);
        else if constexpr (std::is_same_v<T, AdminAudit>) return run_audit(c, client, ctx);
        else if constexpr (std::is_same_v<T, AdminAuditVerify>) return run_audit_verify(client, ctx);
        else if constexpr (std::is_same_v<T, AdminUsers>) return run_admin_users(c.command, client, ctx);
        else return run_tick(c, client, ctx);
      },
      command);
}

// The line is parsed first, so a usage error is reported before any portal client is made.
Outcome run_admin_command(const grammar::Matches& matches, RunContext& ctx) {
  auto command = TAVREL_TRY(parse_admin_command(matches));
  return run_admin(command, ctx);
}

}  // namespace tavrel
