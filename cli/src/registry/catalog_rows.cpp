// The catalogue of every command: its tool (name, description, arguments, fixed words) or the
// reason agents get none, its summary, portal routes and other services, in catalogue order.
// Descriptions and reasons are the texts agents read; keep them exact.

#include "cli/src/registry/catalog_rows.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "cli/src/services/facts/facts.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"

namespace tavrel::catalog_data {
namespace {

// Every table below is constexpr, texts joined at compile time included: g++ left tables of
// `const` to an initialising function run at start-up, whose debug information took a minute
// to compile.
template <const std::string_view&... Parts>
struct Joined {
  // The lambda is called on the spot inside a constexpr initialiser, so the join is done by the
  // compiler and a mistake in it is a compile error. The array is a static member because `value`
  // points into it: a view of a local array would dangle.
  static constexpr auto chars = [] {
    // The fold adds up the lengths of the parts. For the project text the head has 34 characters
    // and the tail 1, so the array has 35 plus the length of the project path. An empty list of
    // parts does not compile, since a fold over `+` has no value for it, and no byte is kept for a
    // closing zero.
    std::array<char, (Parts.size() + ...)> out{};
    // A write cursor over the array. std::copy returns the position after the last character
    // written, and a comma fold runs from left to right, so the parts land end to end in the order
    // of the template arguments.
    auto* at = out.data();
    ((at = std::copy(Parts.begin(), Parts.end(), at)), ...);
    // The cursor now stands at the end of the array, because the size was computed from the same
    // parts that were copied; no zero filler is left in the text.
    return out;
  }();
  // The length is given explicitly because the characters have no terminating zero. Use this text
  // through its size; handing `value.data()` to something that expects a C string would read past
  // the array.
  static constexpr std::string_view value{chars.data(), chars.size()};
};

// The lab defaults that descriptions name are the commands' own constants.
constexpr std::string_view kProjectParamHead = "The GitLab project path (default: ";
// Closes the parenthesis the head opens, so the two have to change together. The pieces are named
// constants at namespace scope because Joined takes its parts by reference as template arguments;
// a string literal cannot be passed there directly.
constexpr std::string_view kProjectParamTail = ")";
// Ends with an open backtick as well as an open parenthesis: the project path that follows is
// shown as code, and the tail has to close both in the reverse order.
constexpr std::string_view kIssueProjectParamHead = "The issue's project (`";
// Two characters, the closing backtick and the closing parenthesis, matching the end of the head.
constexpr std::string_view kIssueProjectParamTail = "`)";
// The URL form between this and its tail comes from the lab defaults, so a change of that form
// reaches the texts of `setup` and `setup_plan` without an edit here.
constexpr std::string_view kGetFromParamHead = "The lab's get URL (";
// States the order in which a missing `--from` is filled: what the last setup used comes first,
// and the installer's value is the fallback. Keep it in step with the command, since agents decide
// from this text whether to pass the argument.
constexpr std::string_view kGetFromParamTail = "); default: the last setup's, else the installer's";

// Returns a view of a static array, so the result stays valid for the whole program. It is
// constexpr because the parameter tables below call it in their own constexpr initialisers. The
// text is 34 characters of head, the project path, then 1 character of tail.
constexpr std::string_view project_param_text() {
  return Joined<kProjectParamHead, kLabMonorepoProject, kProjectParamTail>::value;
}
// The same project constant as project_param_text, in another sentence: 22 characters of head, the
// path, 2 of tail. Here the path is an example of what to pass, as the parameter that uses it is
// required.
constexpr std::string_view issue_project_param_text() {
  return Joined<kIssueProjectParamHead, kLabMonorepoProject, kIssueProjectParamTail>::value;
}
// Built from 19 characters of head, the URL form and 50 characters of tail. `setup` and
// `setup_plan` both call it, so their `--from` arguments are described with the same words.
constexpr std::string_view get_from_param_text() {
  return Joined<kGetFromParamHead, kGetUrlForm, kGetFromParamTail>::value;
}

// The last member is an empty parameter list: the tool takes no argument and the command runs with
// its fixed word alone. The text tells agents to begin here because a missing login shows up at
// once as code 4, before a longer task is under way.
constexpr ToolDef kWhoami{"whoami", "Who the portal sees (username, name, email, roles, portal, agent, token expiry). Start here: code 4 means the person must run `tavrel login`.", "whoami", {}};
// The same request is listed for `setup`, `dev`, `login` and `connect`, so a change to this portal
// route concerns those rows too.
constexpr ApiRoute kWhoamiRoutes[] = {{"GET", "/api/me"}};
// The reading half of the profile. The writing half is the separate command `profile dotfiles`,
// whose row has a reason and no tool, which is why this text sends a change to the person.
constexpr ToolDef kProfileGet{"profile_get", "The person's own portal profile (read-only): `dotfiles`, the repository cloned and applied on the first boot of workspaces created from now on, or null. Changing it is for the person (`tavrel profile dotfiles`, or the portal).", "profile", {}};
// Listed apart from the PUT on the same path, so that each row names the method its own command
// uses.
constexpr ApiRoute kProfileRoutes[] = {{"GET", "/api/me/profile"}};
// The same path as the profile read with another method. It belongs to a row without a tool, so
// agents see the profile and do not write it.
constexpr ApiRoute kProfileDotfilesRoutes[] = {{"PUT", "/api/me/profile"}};
// The ids it returns are what `profile revoke` takes. `current` matters to a reader of the list,
// because ending that session would cut off the very caller that asked.
constexpr ToolDef kProfileSessions{"profile_sessions", "The signed-in sessions of the person's own account (read-only): id, started, last_access (epoch ms), ip, clients (lab-portal is the web page, tavrel-cli this CLI and its agents), offline (a long-lived CLI or agent session) and current (the one this call came from). Ending one is for the person (`tavrel profile revoke`).", "profile sessions", {}};
// The collection of sessions; the next table adds the id of one of them to this path in order to
// end it.
constexpr ApiRoute kProfileSessionsRoutes[] = {{"GET", "/api/me/sessions"}};
// `{id}` is a placeholder kept as plain text in the table and stands for a session id from
// `profile sessions`.
constexpr ApiRoute kProfileRevokeRoutes[] = {{"DELETE", "/api/me/sessions/{id}"}};
// Signing out everywhere is one request of its own and not a DELETE per session, so it needs no
// session id.
constexpr ApiRoute kProfileSignOutAllRoutes[] = {{"POST", "/api/me/logout"}};
// A failed check is a result and not a broken call: code 11 still comes with the full list, and
// `next` of each failed check carries the command that repairs it. The VM name check exists only
// where there is a VM, so its absence is not a failure.
constexpr ToolDef kDoctor{"doctor", "Read-only check of the person's machine: setup.json, Netbird, portal, the local VM's site name (check `site`, only when a VM exists: it must resolve to the VM's host-only 172.31.250.10; the message names the address it resolves to instead and why, `next` the fix), CA, session, GitLab, git credential helper and identity, agents. One check per step with state ok|fail|skip and, on a failure, `next`: the command that fixes it. Code 11 means some checks failed. `data.error_reports` (on|off): whether this PC sends crash and error reports.", "doctor", {}};
// This goes in the last column of the `doctor` row, next to an empty route list. The text says
// what the request is for, which a plain method and path would not show.
constexpr std::string_view kDoctorOthers[] = {"GET /api/config: where crash and error reports go"};
// Optional: when it is left out the command falls back in the order the text gives. The
// description comes from get_from_param_text, which is evaluated at compile time as part of this
// table.
constexpr ParamDef kSetupParams[] = {
    {Bind::kFlag, "--from", "", "from", get_from_param_text(), false, Kind::kString},
};
// `--yes` is among the fixed words, so the command asks no question when an agent runs it. There
// is no parameter for `--vm`, so that part of the setup cannot be reached through the tool; the
// text sends the person to a terminal for it.
constexpr ToolDef kSetup{"setup", "Join the person's machine to the lab (idempotent, never asks): Netbird, the lab CA (checked against the expected SHA-256), login, git credentials. Whatever needs sudo is not run: code 12 returns the commands in data.commands for the person to run in a terminal (data.reboot / data.sign_out apart, data.resume the command to run afterwards). A Netbird sign-in is waited for (5 minutes): an `action` line gives its page (data.url) for the person to open. Run `setup_plan` or `doctor` first. Preparing the PC for `tavrel vm` (Hyper-V or libvirt, oras, cosign) is the person's: `tavrel setup --vm` in a terminal.", "setup --yes", kSetupParams};
// The two portal reads of a setup: who is signed in, and the GitLab token that the git credentials
// are for.
constexpr ApiRoute kSetupRoutes[] = {{"GET", "/api/me"}, {"GET", "/api/gitlab/token"}};
// The `from` entry repeats the one of `setup`, so that a plan is computed for the same lab as the
// run that follows it. `vm` exists only here, since planning the VM part is read-only while doing
// it is the person's.
constexpr ParamDef kSetupPlanParams[] = {
    {Bind::kFlag, "--from", "", "from", get_from_param_text(), false, Kind::kString},
    {Bind::kFlag, "--vm", "", "vm", "Also what `tavrel setup --vm` has left, and the disk the VM's image needs", false, Kind::kBoolean},
};
// The counterpart of `setup` that changes nothing: an agent reads the steps left, tells the person
// which need an administrator, a browser page or a reboot, and then runs the command in
// `data.resume`.
constexpr ToolDef kSetupPlan{"setup_plan", "Read-only: what `setup` has left on the person's machine, from setup's own checks. data.steps [{name, state: done|todo|needs_admin|needs_browser|needs_reboot, est_seconds}] in setup's order, data.admin [{id, reason}] (what one administrator approval covers), data.est_seconds, data.reboot / data.sign_out, data.resume (the command to run) and, with vm, data.disk_needed {bytes, source: pulled|pending|manifest|estimate}.", "setup plan", kSetupPlanParams};
// It fills in what is missing and leaves an email that is already set, so running it twice does
// not replace the person's own choice.
constexpr ToolDef kSetupGitIdentity{"setup_git_identity", "Set the missing git identity from the connected GitLab account without changing an existing email.", "setup git-identity", {}};
// The identity comes from the GitLab account behind this token, so the tool depends on that
// account being connected to the portal.
constexpr ApiRoute kSetupGitIdentityRoutes[] = {{"GET", "/api/gitlab/token"}};
// Changes what the tool does: with `check` it reports, without it the binary may be replaced. An
// agent that only wants to know the versions has to pass it.
constexpr ParamDef kCliUpdateParams[] = {
    {Bind::kFlag, "--check", "", "check", "Only report whether a newer build is published", false, Kind::kBoolean},
};
// The tool is called cli_update while the command is the single word `update`. Codes 7 and 8 need
// different answers: an unreachable portal can be tried again, while a failed signature or
// checksum means that the download was refused.
constexpr ToolDef kCliUpdate{"cli_update", "Refresh the tavrel binary from signed downloads. SHA256SUMS authenticates release.json (project/channel, source commit and full first-parent ancestry, pipeline IID, per-platform digest) and the asset. A verified local receipt prevents an unapproved source rollback; `--check` reports published, installed and running identities separately. A legacy binary with no receipt may be anchored only when its bytes already match the signed asset; otherwise a human must supply an explicit bootstrap reason with the reviewed asset SHA-256 and source commit. A deliberate rollback also requires a reason and retains the previous high-water evidence. The channel (beta: green main, stable: the latest tagged release) is config.json's update_channel. A receipt an installer re-run left stale is repaired from its signed high-water. `notes` says what the offered release brings since the installed commit (its signed release-notes.json: per merged MR its title and a line in en/fr/es). Code 8: signature, checksum or promotion failure; 7: portal unreachable.", "update", kCliUpdateParams};
// Twenty downloads in two halves: ten files for the beta channel, then the same ten names under
// `stable/`. A file added to one half belongs in the other too, because the channel is chosen by
// configuration and not by this table.
constexpr ApiRoute kUpdateRoutes[] = {{"GET", "/cli/tavrel-linux-x86_64"}, {"GET", "/cli/tavrel-linux-x86_64.sha256"}, {"GET", "/cli/tavrel-windows-x86_64.exe"}, {"GET", "/cli/tavrel-windows-x86_64.exe.sha256"}, {"GET", "/cli/SHA256SUMS"}, {"GET", "/cli/SHA256SUMS.sig"}, {"GET", "/cli/release.json"}, {"GET", "/cli/release-notes.json"}, {"GET", "/cli/setup.json"}, {"GET", "/cli/cosign.pub"}, {"GET", "/cli/stable/tavrel-linux-x86_64"}, {"GET", "/cli/stable/tavrel-linux-x86_64.sha256"}, {"GET", "/cli/stable/tavrel-windows-x86_64.exe"}, {"GET", "/cli/stable/tavrel-windows-x86_64.exe.sha256"}, {"GET", "/cli/stable/SHA256SUMS"}, {"GET", "/cli/stable/SHA256SUMS.sig"}, {"GET", "/cli/stable/release.json"}, {"GET", "/cli/stable/release-notes.json"}, {"GET", "/cli/stable/setup.json"}, {"GET", "/cli/stable/cosign.pub"}};
// Read `update.command` as advice for the person and not as something to run: the updating command
// has no tool. For a VM image the text makes the agent warn first, since the recreate it suggests
// loses what was written inside the VM.
constexpr ToolDef kComponents{"components", "What Tavrel installed on this computer: {components: [{id, installed, built? (an image: its build time), available, channel, state: ok|outdated|missing|broken, needs_admin, admin_reason?, update: {command}, rollback?: {command}, message, vm? (an image: the VM made from it)}], channels: {stable: {available, message?}}} for the CLI, desktop (the Tavrel desktop app: an installer, package or stand-alone copy, outdated only when the signed release is newer; a package's update.command is a sudo command for the person), netbird, ca, dbdelve (the database GUI), oras, cosign, vm-image:<variant> (outdated when the variant tag, as the portal reads it without a login, points at an image built after the pulled one; the VM made from it reaches it only by `tavrel vm recreate <vm> --yes`, which loses what was written inside the VM: say so) and hostonly-network. `available` comes from signed sources (the CLI's SHA256SUMS verified with the pinned key) or, for an image, the tag's digest the portal reads (a pull verifies its signature). Read-only; updating is the person's: suggest `tavrel components update <id>` or the component's update.command.", "components", {}};
// The images are read from the portal, and the eight signed metadata files are four per channel.
// No binary is listed, because this command compares versions and installs nothing. The pull
// credential at the end is the one POST, for asking the registry itself.
constexpr ApiRoute kComponentsRoutes[] = {{"GET", "/api/devvm/images"}, {"GET", "/cli/SHA256SUMS"}, {"GET", "/cli/SHA256SUMS.sig"}, {"GET", "/cli/release.json"}, {"GET", "/cli/release-notes.json"}, {"GET", "/cli/stable/SHA256SUMS"}, {"GET", "/cli/stable/SHA256SUMS.sig"}, {"GET", "/cli/stable/release.json"}, {"GET", "/cli/stable/release-notes.json"}, {"POST", "/api/devvm/pull-credential"}};
// `--check-images` is an option of the command line. The `components` tool has no parameter for
// it, so a call by an agent does not reach the registry this way.
constexpr std::string_view kComponentsOthers[] = {"Ruriva: devvm/devvm-image (oras, cosign verify), with --check-images"};
// Shows the notes up to the installed commit, so it tells what the person already has; what a
// newer build would bring is in the answer of `cli_update`. Null notes and an empty list differ:
// null means that the release carries no notes.
constexpr ToolDef kComponentsNotes{"components_notes", "What the installed Tavrel (the CLI and the desktop app of one release) brought: {release: {version, source_sha} | null, installed: {version, source_sha}, notes: [{commit, mr, title, note?: {en, fr, es}}] | null}, newest first: the signed release-notes.json of the configured channel's release (SHA256SUMS verified with the pinned key), the merges at or before the installed commit on its first-parent chain (at most 200). A merge without `note` is an internal change; null notes: the release carries none. Read-only. Code 8: signature or checksum failure; 7: portal unreachable.", "components notes", {}};
// Four files for each of the two channels: the checksums, their signature, the release and its
// notes. The signature covers the checksums, which in turn cover the other two, so the notes
// cannot be checked without the first pair.
constexpr ApiRoute kComponentsNotesRoutes[] = {{"GET", "/cli/SHA256SUMS"}, {"GET", "/cli/SHA256SUMS.sig"}, {"GET", "/cli/release.json"}, {"GET", "/cli/release-notes.json"}, {"GET", "/cli/stable/SHA256SUMS"}, {"GET", "/cli/stable/SHA256SUMS.sig"}, {"GET", "/cli/stable/release.json"}, {"GET", "/cli/stable/release-notes.json"}};
// The twenty files of `update`, then the image and pull credential requests of the VM image and
// the two DBDelve archives: 24 in all. The command can replace the CLI itself, so a file added for
// `update` has to be added here as well.
constexpr ApiRoute kComponentsUpdateRoutes[] = {{"GET", "/cli/tavrel-linux-x86_64"}, {"GET", "/cli/tavrel-linux-x86_64.sha256"}, {"GET", "/cli/tavrel-windows-x86_64.exe"}, {"GET", "/cli/tavrel-windows-x86_64.exe.sha256"}, {"GET", "/cli/SHA256SUMS"}, {"GET", "/cli/SHA256SUMS.sig"}, {"GET", "/cli/release.json"}, {"GET", "/cli/release-notes.json"}, {"GET", "/cli/setup.json"}, {"GET", "/cli/cosign.pub"}, {"GET", "/cli/stable/tavrel-linux-x86_64"}, {"GET", "/cli/stable/tavrel-linux-x86_64.sha256"}, {"GET", "/cli/stable/tavrel-windows-x86_64.exe"}, {"GET", "/cli/stable/tavrel-windows-x86_64.exe.sha256"}, {"GET", "/cli/stable/SHA256SUMS"}, {"GET", "/cli/stable/SHA256SUMS.sig"}, {"GET", "/cli/stable/release.json"}, {"GET", "/cli/stable/release-notes.json"}, {"GET", "/cli/stable/setup.json"}, {"GET", "/cli/stable/cosign.pub"}, {"POST", "/api/devvm/pull-credential"}, {"GET", "/api/devvm/images"}, {"GET", "/cli/tools/dbdelve-linux-x86_64.tar.gz"}, {"GET", "/cli/tools/dbdelve-windows-x86_64.zip"}};
// One archive per platform, the same two that end the list of `components update`, because that
// command can install this application as well.
constexpr ApiRoute kDbDbdelveRoutes[] = {{"GET", "/cli/tools/dbdelve-linux-x86_64.tar.gz"}, {"GET", "/cli/tools/dbdelve-windows-x86_64.zip"}};
// With `if_due`, a login that ends in 20 hours is renewed and one that ends in 30 hours is left as
// it is. Without it the login is renewed whatever time is left.
constexpr ParamDef kNetbirdRenewParams[] = {
    {Bind::kFlag, "--if-due", "", "if_due", "Renew only when the login ends within 24 hours", false, Kind::kBoolean},
};
// Code 13 is a step for the person and not a failure: the answer carries the page to open and the
// tool returns without waiting for it, so a call cannot hang on a browser.
constexpr ToolDef kNetbirdRenew{"netbird_renew", "Renew the person's Netbird login before it expires (peers expire every 7 days). With if_due only when it ends within 24 hours. Never blocks on a browser page: code 13 returns data.url and data.instruction for the person to open. `doctor` shows when the login ends (data.netbird_login).", "netbird renew", kNetbirdRenewParams};
// Comes from the checks on this machine, and its row lists no portal route, so it can answer while
// the portal is out of reach. For the exact end of the login use `vpn_session`, which asks the
// management server.
constexpr ToolDef kVpnStatus{"vpn_status", "Read-only state of the person's Tavrel VPN (Netbird on the lab's management server), from doctor's Netbird checks: data.state connected|expired|down, data.reason (login_ended, session_expired, needs_login, not_installed, other_profile, disconnected), data.expires_at (when the login ends, Unix seconds; null when not known), data.next (the command that connects it) and data.checks.", "vpn status", {}};
// The exact counterpart of `vpn_status`: it goes through the portal, so it needs a working
// connection and login. `this_peer` may be null, as this machine is matched by its Netbird address
// and may not be among the peers found.
constexpr ToolDef kVpnSession{"vpn_session", "Read-only, exact: when the Tavrel VPN login of each of the person's devices ends, from the VPN's management server through the portal. data.peers[] (id, name, hostname, ip, connected, version, last_login, login_expired, expires_at; Unix seconds, expires_at null when it does not expire), data.this_peer (this machine's, by Netbird address, or null), data.expires_at, data.expires_in_secs and data.renew_due for this machine, data.login_expiration {enabled, seconds}. Renewing is `netbird_renew`.", "vpn session", {}};
// The VPN data comes through the portal, so the CLI needs no access of its own to the management
// server.
constexpr ApiRoute kVpnSessionRoutes[] = {{"GET", "/api/me/vpn"}};
// Connecting is offered to agents while `vpn down` is not: turning the VPN off would also cut the
// agent's own way to the lab. Code 12 means that Netbird belongs to another server and was left
// alone.
constexpr ToolDef kVpnUp{"vpn_up", "Connect the person's Tavrel VPN, signing in first when its login ended. Never blocks on a browser page: code 13 returns data.url and data.instruction for the person to open. Never touches another Netbird profile: code 12 when Netbird is on another management server. Returns the state as vpn_status does, plus data.changed.", "vpn up", {}};
// `minutes` and `unlimited` exclude each other, yet both are plain optional entries here: the rule
// is told in their texts. Leaving both out gives a session of 60 minutes, so an open end has to be
// asked for.
constexpr ParamDef kSupportOpenParams[] = {
    {Bind::kFlag, "--minutes", "", "minutes", "How long, 15 to 240 minutes; default 60 (mutually exclusive with --unlimited)", false, Kind::kInteger},
    {Bind::kFlag, "--unlimited", "", "unlimited", "Keep the session open until closed (no time limit, mutually exclusive with --minutes)", false, Kind::kBoolean},
    {Bind::kFlag, "--reason", "", "reason", "Why, for the administrators", false, Kind::kString},
};
// An open session gives administrators access to the person's own PC, so the call asks the
// operating system for approval and the text limits it to the person present. When approval is
// refused the session is withdrawn, so no half-open one stays behind.
constexpr ToolDef kSupportOpen{"support_open", "Open a remote support session on the person's own PC: the lab's administrators can connect over the VPN (SSH, their device keys with from= and expiry-time=, a firewall rule for their VPN addresses only) until it ends; it ends by itself (a scheduled task or timer) or with support_close. Asks the OS's administrator approval once (UAC, polkit): only for the person at their PC, never on someone else's behalf. Returns data.session, data.connect. Exit 10 when the VPN is down, 12 when the approval was refused (the session is withdrawn).", "support open", kSupportOpenParams};
// Opening creates the session in the portal. The same path with GET is the administrators' list,
// and with an id it serves the status, events and closing requests.
constexpr ApiRoute kSupportOpenRoutes[] = {{"POST", "/api/support/sessions"}};
// `events_known` keeps two cases apart: an empty list with true means that nobody connected, while
// false means that the portal could not be asked. Reading the second as the first would tell the
// person something that was not checked.
constexpr ToolDef kSupportStatus{"support_status", "Read this PC's support session: data.state open|closed, data.expires_at, data.remaining_secs, data.events (who connected, from sshd's log, and the commands run through support_run), data.events_known (false when the portal could not be asked: data.events_error session_expired|portal_unreachable, the events are then unknown, not empty) and data.audit_note (data.audit_note_id: its stable id). Posts the sshd connections not recorded yet; an ended session is closed in the portal.", "support status", {}};
// More than a read, although the command is called status: it posts connections not yet recorded,
// and it deletes the session in the portal once it has ended. The two writing methods are there
// for that.
constexpr ApiRoute kSupportStatusRoutes[] = {{"GET", "/api/support/sessions/{id}"}, {"POST", "/api/support/sessions/{id}/events"}, {"DELETE", "/api/support/sessions/{id}"}};
// Can be called again without harm, since closing is idempotent. It undoes what `support_open` set
// up on the PC as well as the portal's record, and the two are reported apart in `removed` and
// `session_closed`.
constexpr ToolDef kSupportClose{"support_close", "End this PC's support session now, idempotent: the administrators' keys, the firewall rule, the SSH server as it was before and the closing task removed (one administrator approval), the session closed in the portal. data.removed, data.session_closed.", "support close", {}};
// The event request is listed here too because closing also records what happened in the session,
// as `support status` does.
constexpr ApiRoute kSupportCloseRoutes[] = {{"DELETE", "/api/support/sessions/{id}"}, {"POST", "/api/support/sessions/{id}/events"}};
// The administrators' side of the support tools. The ids it returns are the `id` argument of
// `support_show` and `support_run`.
constexpr ToolDef kSupportList{"support_list", "Read-only, administrators: the open support sessions (id, person, host, os, peer_ip, opened_at, expires_at, state).", "support list", {}};
// The same path as the opening POST; the method decides between listing the sessions and creating
// one.
constexpr ApiRoute kSupportListRoutes[] = {{"GET", "/api/support/sessions"}};
// A bare parameter has no flag: its two flag members are empty strings and the value is a plain
// word of the command line.
constexpr ParamDef kSupportShowParams[] = {
    {Bind::kBare, "", "", "id", "The support session's id (`support_list`)", true, Kind::kString},
};
// Covers a session that did not open too: the `open_failed` event keeps the reason the person saw,
// so an administrator can find it afterwards.
constexpr ToolDef kSupportShow{"support_show", "Read-only: one support session (data.session) and its events (data.events: connected, command, disconnected; the PC's own opened and open_failed, whose detail is the reason the person read and the CLI version).", "support show", kSupportShowParams};
// The first of the requests of `support status`, on its own: showing a session writes nothing.
constexpr ApiRoute kSupportShowRoutes[] = {{"GET", "/api/support/sessions/{id}"}};
// Both entries are bare, so their order is the order of the words: first the session, then the
// command. The list comes last because it takes a varying number of words, and an argument after
// it could not be told from part of the command.
constexpr ParamDef kSupportRunParams[] = {
    {Bind::kBare, "", "", "id", "The support session's id (`support_list`)", true, Kind::kString},
    {Bind::kBare, "", "", "command", "The command and its arguments", true, Kind::kStringList},
};
// The tool's name and the command differ: support_run runs `support connect`. A failing command on
// the PC is reported in `data.ok` next to its output, so read that and not just whether the call
// itself worked.
constexpr ToolDef kSupportRun{"support_run", "Administrators: run one command on the PC of an open support session, over SSH as its local account with this device's key, and return data.stdout, data.stderr, data.ok (for example `tavrel doctor --json`, `tavrel vm users`). Recorded as connected, command and disconnected events the person sees. On Windows the command runs in cmd.exe. The person can end the session at any time.", "support connect", kSupportRunParams};
// The session is read first, as it says where to connect, and the connection and the command are
// recorded as events that the person can see.
constexpr ApiRoute kSupportConnectRoutes[] = {{"GET", "/api/support/sessions/{id}"}, {"POST", "/api/support/sessions/{id}/events"}};
// The same event request that `support status`, `close` and `connect` make for themselves. Its row
// gives a reason and no tool, because an event written by hand would falsify the record.
constexpr ApiRoute kSupportEventRoutes[] = {{"POST", "/api/support/sessions/{id}/events"}};
// The command line's own listing of commands and exit codes. It has no route in its row, so it
// works without the portal.
constexpr ToolDef kDescribe{"describe", "Every CLI command, its output and the stable exit codes.", "describe", {}};
// Lists the environments, takes a route back, and stops an environment. The last two are the
// requests of `env route rm` and `env stop`, so a change to those routes reaches this command as
// well.
constexpr ApiRoute kDownRoutes[] = {{"GET", "/api/dev/environments"}, {"DELETE", "/api/dev/environments/{id}/routes/{service}"}, {"POST", "/api/dev/environments/{id}/stop"}};
// Without an environment the answer is Grafana's own address. `owner` has a meaning only together
// with an environment that is someone else's.
constexpr ParamDef kOpenGrafanaParams[] = {
    {Bind::kBare, "", "", "environment", "env-…, ws-…, a Try id; default: Grafana's home", false, Kind::kString},
    {Bind::kFlag, "--owner", "", "owner", "Whose environment; default: the caller", false, Kind::kString},
};
// `--no-open` is a fixed word: the command would otherwise be free to start a browser on the
// machine where the server runs, and an agent wants the link as data.
constexpr ToolDef kOpenGrafana{"open_grafana", "The Grafana link of an environment (the dashboard filtered to it), or Grafana's own URL without one. Admins only: anyone else gets data.code `forbidden`. Never opens a browser. Read-only.", "open grafana --no-open", kOpenGrafanaParams};
// The portal builds the link, since it knows who is asking and can refuse a caller who is not an
// admin.
constexpr ApiRoute kOpenGrafanaRoutes[] = {{"GET", "/api/observability/grafana-link"}};
// The flag is `--env` but the argument's name is `environment`, whereas `data_use` and
// `data_current` call theirs `env`. Both entries are required, so a pack is not loaded into an
// environment chosen by default.
constexpr ParamDef kDataLoadPackParams[] = {
    {Bind::kBare, "", "", "pack", "A pack id of `data_packs_list`", true, Kind::kString},
    {Bind::kFlag, "--env", "", "environment", "The environment id (`env_list`)", true, Kind::kString},
};
// Code 7 with a plan is an answer to read: the portal cannot do the load yet and `data.plan` says
// what would happen.
constexpr ToolDef kDataLoadPack{"data_load_pack", "Load a synthetic data pack (of `data_packs_list`) into one of the person's environments. Code 7 with data.plan when the portal cannot do it yet.", "data load", kDataLoadPackParams};
// The first request loads a synthetic pack and is what the tool's two arguments describe. The two
// PUTs upload backup files into the room; the tool has no parameter for a file, so that use stays
// on the command line.
constexpr ApiRoute kDataLoadRoutes[] = {{"POST", "/api/data/packs/{id}/load"}, {"PUT", "/api/data/room/backups/{name}"}, {"PUT", "/api/data/room/my-backups/{name}"}};
// Chooses between two different answers and so between the two requests of the command. The short
// one leaves out the queue, so use the default when the place in line matters.
constexpr ParamDef kEnvListParams[] = {
    {Bind::kFlag, "--own-overview", "", "own_overview", "Only your minimal rows, without queue metadata", false, Kind::kBoolean},
};
// The person's queue entries are returned next to the environments, because one that is still
// queued is not running yet and would otherwise look missing.
constexpr ToolDef kEnvList{"env_list", "The person's development environments (with expires_in) and their own queue entries.", "env ls", kEnvListParams};
// The first is the full list with the queue, the second the minimal list of the person's own rows
// that `--own-overview` asks for.
constexpr ApiRoute kEnvLsRoutes[] = {{"GET", "/api/dev/environments"}, {"GET", "/api/dev/own-environments"}};
// Only the definition is required. A missing branch or repository is taken from the checkout the
// server runs in, so a call from another directory can mean another environment: pass them when
// the choice matters.
constexpr ParamDef kEnvStartParams[] = {
    {Bind::kFlag, "--definition", "", "definition", "The environment definition (`tavrelng`)", true, Kind::kString},
    {Bind::kFlag, "--branch", "", "branch", "The branch; default: the server's checkout's", false, Kind::kString},
    {Bind::kFlag, "--profile", "", "profile", "`full` or `linux`; default: the definition's", false, Kind::kString},
    {Bind::kFlag, "--repo", "", "repo", "The repository's name; default: the server's checkout's", false, Kind::kString},
};
// The call returns before the environment is ready. Follow it with `env_show`, and do not start it
// again; a repeated call resumes the existing one and says so with `created` false.
constexpr ToolDef kEnvStart{"env_start", "Create or resume the person's development environment for a branch; returns at once with its state (`created` is false when it already existed). A queued one carries its queue place: `env_show` follows it, `env_list` shows the host's line. Code 5 is an unknown definition or profile: read `error`.", "env start", kEnvStartParams};
// The same path as the list, with POST. Creating and resuming are one request, which is what makes
// a repeated start harmless.
constexpr ApiRoute kEnvStartRoutes[] = {{"POST", "/api/dev/environments"}};
// The id may be left out when the server runs in a checkout, as the branch there identifies the
// environment.
constexpr ParamDef kEnvShowParams[] = {
    {Bind::kBare, "", "", "id", "The environment's id; default: the server's checkout's branch", false, Kind::kString},
};
// Which fields are filled depends on the state: a queued environment has a place in line, one
// being prepared has progress. An unknown id gives code 5, so do not take it for an environment
// that has stopped.
constexpr ToolDef kEnvShow{"env_show", "One development environment: state, queue place when queued, progress when preparing, address and expires_in. An unknown id is a refusal (code 5): `env_list` gives the ids.", "env show", kEnvShowParams};
// The same read that `dev` uses for the environment it starts.
constexpr ApiRoute kEnvShowRoutes[] = {{"GET", "/api/dev/environments/{id}"}};
// Repeats the parameter of `env show` with the same default, so both tools act on the same
// environment when no id is given.
constexpr ParamDef kEnvTouchParams[] = {
    {Bind::kBare, "", "", "id", "The environment's id; default: the server's checkout's branch", false, Kind::kString},
};
// It counts as use and has no other effect, so an agent at work for long without visiting the site
// can repeat it to keep the environment from being stopped as idle.
constexpr ToolDef kEnvTouch{"env_touch", "Mark the person's development environment active now so it is not stopped for idleness; idempotent. Returns the environment with expires_in. An unknown or other person's id is a refusal (code 5): `env_list` gives the ids.", "env touch", kEnvTouchParams};
// A POST on the environment itself and not a read, because it moves the time from which idleness
// is counted.
constexpr ApiRoute kEnvTouchRoutes[] = {{"POST", "/api/dev/environments/{id}/touch"}};
// What a device said about itself when it reported: treat the answer as information and not as
// proof of the device's state.
constexpr ToolDef kPortalSetupDevices{"portal_setup_devices", "Read your own devices' self-reported diagnostics. Not browser detection or hardware attestation.", "portal setup devices", {}};
// The same path as the report; reading and writing are kept in two commands, so looking at the
// list does not add an observation.
constexpr ApiRoute kPortalSetupDevicesRoutes[] = {{"GET", "/api/me/device-reports"}};
// A label is for the person to recognise the device by; without one the report is still made.
constexpr ParamDef kPortalSetupReportDeviceParams[] = {
    {Bind::kFlag, "--label", "", "label", "Optional own-device display label, at most 64 characters", false, Kind::kString},
};
// Observes the machine on which the tool runs. When the server runs in a workspace that is the
// workspace, not the person's laptop.
constexpr ToolDef kPortalSetupReportDevice{"portal_setup_report_device", "Explicitly observe this tool host once and publish your own informational device diagnostics. Writes metadata, grants no privileges; does not repair or sign in.", "portal setup report-device", kPortalSetupReportDeviceParams};
// One POST for one observation, as the tool reports once per call and does not keep watching.
constexpr ApiRoute kPortalSetupReportDeviceRoutes[] = {{"POST", "/api/me/device-reports"}};
// Both are optional: no topic means the home page, and the language falls back to the server's
// LANG and then to English. An agent answering in another language than the server's has to pass
// `lang`.
constexpr ParamDef kDocsPageParams[] = {
    {Bind::kBare, "", "", "topic", "The topic; default: the home page", false, Kind::kString},
    {Bind::kFlag, "--lang", "", "lang", "en, fr or es; default: the server's LANG, else en", false, Kind::kString},
};
// `--text` is fixed, so the page comes back as plain text in the answer instead of being opened
// for a person to read.
constexpr ToolDef kDocsPage{"docs_page", "A page of the documentation site (en, fr, es) as {topic, url, lang, title, text}: text is the page's main content as plain text. Topics: install, connect, workspace, agents, sql, try, help, developer, external, admin, autonomy; none: the home page. Read-only; a site that cannot be reached is reported.", "docs --text", kDocsPageParams};
// The CLI's settings from the portal, the same read that starts the lists of `dev`, `vm up`, `vm
// apply`, `vm recreate` and `issues dispatch` or stands near their start. The page itself is not a
// portal route and is not listed.
constexpr ApiRoute kDocsRoutes[] = {{"GET", "/api/dev/cli"}};
// The bound is exclusive: with v0.6.0 the answer starts after that version, so an agent can pass
// the version the person has now.
constexpr ParamDef kChangelogParams[] = {
    {Bind::kFlag, "--since", "", "since", "Only the versions newer than this one (v0.6.0)", false, Kind::kString},
};
// Grouped first by version and then by area, so an entry is found below the area it changed and
// not in one flat list.
constexpr ToolDef kChangelog{"changelog", "What's new in Tavrel per version, from the project's GitLab releases: {source, releases: [{version, date, title, url, areas: [{area, entries: [{iid, title, url}]}]}]}, newest first; area is corvexa, portal, miltrane or other. Any signed-in user. Read-only.", "changelog", kChangelogParams};
// The portal reads the GitLab releases for the caller, so the person's own GitLab account need not
// be connected.
constexpr ApiRoute kChangelogRoutes[] = {{"GET", "/api/changelog"}};
// The environment a lab environment tool acts on: the same parameter for each of them.
constexpr ParamDef kEnvIdParam{Bind::kBare, "", "", "id", "The environment's id; default: the server's checkout's branch",
                               false, Kind::kString};
// The service comes before the environment because both are bare words: the required one has to be
// first for the optional one to be left out. `paths`, `except` and `replaces` are lists bound to
// singular flags.
constexpr ParamDef kEnvRouteSetParams[] = {
    {Bind::kBare, "", "", "service", "The service's name", true, Kind::kString},
    kEnvIdParam,
    {Bind::kFlag, "--path", "", "paths", "Paths the machine serves (e.g. /api)", true, Kind::kStringList},
    {Bind::kFlag, "--except", "", "except", "Paths under them that stay in the environment (applies to every path)", false, Kind::kStringList},
    {Bind::kFlag, "--address", "", "address", "The machine's address the environment reaches", true, Kind::kString},
    {Bind::kFlag, "--port", "", "port", "The machine's port", true, Kind::kInteger},
    {Bind::kFlag, "--replaces", "", "replaces", "The environment's copies to stop meanwhile", false, Kind::kStringList},
};
// While the route stands, the environment's copies named in `replaces` are stopped, so a route
// left behind keeps that service pointing at the machine. `env_route_remove` is the way back and
// starts the copies again.
constexpr ToolDef kEnvRouteSet{"env_route_set", "Route paths of a service of the environment to a machine (address and port), stopping the environment's own copies named in `replaces`; the same request twice is the same route. Code 5 is a refusal (unknown environment, invalid service or path, address not allowed): read `error`.", "env route set", kEnvRouteSetParams};
// PUT on the path of one service: the same request twice leaves one route, which is why a repeated
// call is harmless.
constexpr ApiRoute kEnvRouteSetRoutes[] = {{"PUT", "/api/dev/environments/{id}/routes/{service}"}};
// The same word order as for setting a route, the service and then the environment, so the two
// commands can be called with the same leading arguments.
constexpr ParamDef kEnvRouteRemoveParams[] = {
    {Bind::kBare, "", "", "service", "The service's name", true, Kind::kString},
    kEnvIdParam,
};
// Needs the service and not the paths, since one route per service is what is stored. Removing one
// that is already gone is not an error.
constexpr ToolDef kEnvRouteRemove{"env_route_remove", "Take a service's route back: the environment starts its own copy again; idempotent. Code 5 is a refusal (unknown environment): `env_list` gives the ids.", "env route rm", kEnvRouteRemoveParams};
// The same path as the PUT that sets the route. `down` and `dev` list this request too, as they
// give back the routes of a checkout.
constexpr ApiRoute kEnvRouteRmRoutes[] = {{"DELETE", "/api/dev/environments/{id}/routes/{service}"}};
// The application is required and comes first; the environment follows and may be left to the
// checkout's branch.
constexpr ParamDef kEnvConfigParams[] = {
    {Bind::kBare, "", "", "app", "The application's name", true, Kind::kString},
    kEnvIdParam,
};
// Keys that come from Vault are left out, so a value missing from the answer may be a secret and
// not a mistake in the configuration.
constexpr ToolDef kEnvConfig{"env_config", "An application's configuration as the environment renders it: its keys, never secrets (those come from Vault). Read-only. Code 5 is a refusal (unknown environment, invalid application name, or not the person's): read `error`.", "env config", kEnvConfigParams};
// Two placeholders: the environment's id and the application's name. `dev` reads the same path for
// a service it runs on the person's machine.
constexpr ApiRoute kEnvConfigRoutes[] = {{"GET", "/api/dev/environments/{id}/config/{app}"}};
// A list with the shared entry alone. It keeps its own table because a tool takes a list of
// parameters, even for one.
constexpr ParamDef kEnvStopParams[] = {
    kEnvIdParam,
};
// Stopping keeps the environment, so it can be resumed with `env_start`. For a queued one there is
// nothing to keep running, and it gives up its place in line.
constexpr ToolDef kEnvStop{"env_stop", "Stop a development environment (a queued one leaves the queue).", "env stop", kEnvStopParams};
// A POST on an action below the id, while deleting is a DELETE on the id itself: the two are easy
// to confuse and differ in what is left afterwards.
constexpr ApiRoute kEnvStopRoutes[] = {{"POST", "/api/dev/environments/{id}/stop"}};
// The id may be left out, and then the checkout's branch decides which environment is deleted.
// Pass it when the server may run in another checkout than the one meant.
constexpr ParamDef kEnvRemoveParams[] = {
    kEnvIdParam,
};
// The difference from `env_stop` is that nothing stays to be resumed. Being idempotent, it can be
// repeated after a lost answer.
constexpr ToolDef kEnvRemove{"env_remove", "Delete a development environment (a queued one is cancelled); idempotent.", "env rm", kEnvRemoveParams};
// DELETE on the environment; the routes below it have a DELETE of their own, which leaves the
// environment standing.
constexpr ApiRoute kEnvRmRoutes[] = {{"DELETE", "/api/dev/environments/{id}"}};
// As for stopping and removing, the environment comes from the checkout's branch when the id is
// left out.
constexpr ParamDef kEnvRecreateParams[] = {
    kEnvIdParam,
};
// The id and the routes survive, so links and a running `dev` keep their target, but what was
// changed inside the old environment is gone. It goes through the queue again and may therefore
// not be ready at once.
constexpr ToolDef kEnvRecreate{"env_recreate", "A fresh environment from the current baseline in place of this one: same id, routes kept, through the queue.", "env recreate", kEnvRecreateParams};
// One request and not a delete followed by a start: a DELETE would lose the id and the routes this
// command keeps.
constexpr ApiRoute kEnvRecreateRoutes[] = {{"POST", "/api/dev/environments/{id}/recreate"}};
// Four optional entries for two ways of asking: a ready-made scenario with `catalog`, or one built
// from `app`, `version` and `data`. None is marked required because neither way uses all of them.
// The values come from `try_catalog`.
constexpr ParamDef kTryStartParams[] = {
    {Bind::kFlag, "--catalog", "", "catalog", "A catalog scenario's id", false, Kind::kString},
    {Bind::kFlag, "--app", "", "app", "The application, to build your own", false, Kind::kString},
    {Bind::kFlag, "--version", "", "version", "Exact versions[].ref for this application from try_catalog", false, Kind::kString},
    {Bind::kFlag, "--data", "", "data", "A data_packs[].id from try_catalog", false, Kind::kString},
};
// The text tells agents to look before creating, as each environment takes memory on the lab's
// hosts. A refusal for quota or capacity is for the person to decide on and not a reason to remove
// something.
constexpr ToolDef kTryStart{"try_start", "Create a remote lab environment only when explicitly requested. Check try_list for an existing environment and try_catalog for the scenario or exact app, version and data pack. Follow the returned id with try_show. For local testing, use work_targets. A quota or capacity refusal does not authorize deleting other environments.", "try start", kTryStartParams};
// The commands say `try` while the portal's paths say `scenarios`; the whole family of `try`
// commands uses this prefix.
constexpr ApiRoute kTryStartRoutes[] = {{"POST", "/api/scenarios"}};
// Returns the quota next to the environments, so one call shows both whether one exists already
// and whether another may be made.
constexpr ToolDef kTryList{"try_list", "The person's Try environments with their state, and the quota. Code 4 means the person must run `tavrel login`.", "try ls", {}};
// The GET on the path that `try start` posts to.
constexpr ApiRoute kTryLsRoutes[] = {{"GET", "/api/scenarios"}};
// Required, with no default from the checkout: a Try environment is not tied to a branch as a
// development environment is.
constexpr ParamDef kTryShowParams[] = {
    {Bind::kBare, "", "", "id", "The Try environment's id (`try_list`)", true, Kind::kString},
};
// The tool to poll after `try_start`, `try_wake` or `try_reset_data`, since those return before
// the work is finished.
constexpr ToolDef kTryShow{"try_show", "One Try environment: state, progress steps, addresses and sign-in check. An unknown id is a refusal (code 5): `try_list` gives the ids.", "try show", kTryShowParams};
// The read of one scenario; the check, reset, extend and wake requests add an action word after
// the same id.
constexpr ApiRoute kTryShowRoutes[] = {{"GET", "/api/scenarios/{id}"}};
// The same id as `try_show`, which should be read first, because the check needs an environment
// that is ready.
constexpr ParamDef kTryCheckParams[] = {
    {Bind::kBare, "", "", "id", "The Try environment's id (`try_list`)", true, Kind::kString},
};
// Runs the check anew, while `try_show` gives the result of the last one. A refusal because the
// environment is not ready is settled by waiting and not by calling again at once.
constexpr ToolDef kTryCheck{"try_check", "Run the sign-in check again on a ready Try environment and return it. Not ready yet is a refusal (code 5): `try_show` until it is, then retry.", "try check", kTryCheckParams};
// A POST, because it makes the portal carry out a new check and does not just read the stored one.
constexpr ApiRoute kTryCheckRoutes[] = {{"POST", "/api/scenarios/{id}/check"}};
// There is no `confirm` argument here, so the consent the tool asks for rests on its text and on
// the agent following it.
constexpr ParamDef kTryResetDataParams[] = {
    {Bind::kBare, "", "", "id", "The Try environment's id (`try_list`)", true, Kind::kString},
};
// The environment stays and its data goes back, in contrast to `try_remove`, which deletes both.
// It returns while the reset is still going on.
constexpr ToolDef kTryResetData{"try_reset_data", "Put a Try environment's data back to its pack's start (the changes made in it are lost, so only when the person asked). Returns the scenario; `try_show` follows the progress. Code 5: not in a state that allows it.", "try reset-data", kTryResetDataParams};
// An action below the scenario, so its id and addresses are not replaced.
constexpr ApiRoute kTryResetDataRoutes[] = {{"POST", "/api/scenarios/{id}/reset-data"}};
// Takes no length of time: the portal decides how much is added and returns the new end.
constexpr ParamDef kTryExtendParams[] = {
    {Bind::kBare, "", "", "id", "The Try environment's id (`try_list`)", true, Kind::kString},
};
// It works before the stop. An environment that has already stopped is brought back with
// `try_wake` and not with this.
constexpr ToolDef kTryExtend{"try_extend", "Give a Try environment more time before it is stopped for being idle or expired. Returns the scenario with its new end. Code 5: it cannot be extended (already removed or at its limit).", "try extend", kTryExtendParams};
// A POST, since each accepted request moves the end again and is not the same request repeated.
constexpr ApiRoute kTryExtendRoutes[] = {{"POST", "/api/scenarios/{id}/extend"}};
// The id of a stopped environment, which still appears in `try_list`.
constexpr ParamDef kTryWakeParams[] = {
    {Bind::kBare, "", "", "id", "The Try environment's id (`try_list`)", true, Kind::kString},
};
// Waking needs memory like a fresh start, so it can be refused even though the environment exists.
// The text names the way out, which removes something else and is therefore the person's decision.
constexpr ToolDef kTryWake{"try_wake", "Start a stopped Try environment again. Code 5 with a memory message means the host cannot afford it now: remove another (`try_remove`) and retry; `try_show` follows the progress.", "try wake", kTryWakeParams};
// Separate from `extend` because that one moves the end of a running environment, while this has
// to find room on a host.
constexpr ApiRoute kTryWakeRoutes[] = {{"POST", "/api/scenarios/{id}/wake"}};
// Required and without a default, so a deletion names its target.
constexpr ParamDef kTryRemoveParams[] = {
    {Bind::kBare, "", "", "id", "The Try environment's id (`try_list`)", true, Kind::kString},
};
// Data and environment go together and there is no way back, unlike a stopped environment that can
// be woken. An unknown id is refused, so a second call after a success reports code 5.
constexpr ToolDef kTryRemove{"try_remove", "Delete a Try environment and its data for good (only when the person asked). Returns {id, removed: true}; an unknown id is a refusal (code 5): `try_list`.", "try rm", kTryRemoveParams};
// DELETE on the scenario itself, while the other changes are POSTs on an action below it.
constexpr ApiRoute kTryRmRoutes[] = {{"DELETE", "/api/scenarios/{id}"}};
// Widens the list from the caller's own workspaces to everybody's, which is for admins.
constexpr ParamDef kWsListParams[] = {
    {Bind::kFlag, "--all", "", "all", "Every workspace (admins)", false, Kind::kBoolean},
};
// Templates and quota are in the same answer, so this is the call to make before `ws_create`.
constexpr ToolDef kWsList{"ws_list", "The person's workspaces, with templates and quota.", "ws list", kWsListParams};
// The collection that `ws ssh`, `connect`, `ssh-config` and `herdr` read too.
constexpr ApiRoute kWsListRoutes[] = {{"GET", "/api/workspaces"}};
// `timeout` counts only together with `wait`; without `wait` the call returns at once. `ssh_keys`
// takes the text of public keys and not paths to files.
constexpr ParamDef kWsCreateParams[] = {
    {Bind::kBare, "", "", "name", "Its name: lowercase letters, digits and dashes (`main`, `review`)", true, Kind::kString},
    {Bind::kFlag, "--template", "", "template", "standard (default), minimal, or an operator template (admins)", false, Kind::kString},
    {Bind::kFlag, "--repo", "", "repos", "GitLab projects to clone on first boot (`tavrel-lab/tavrel/ov`)", false, Kind::kStringList},
    {Bind::kFlag, "--ssh-key", "", "ssh_keys", "Public SSH keys (the key itself)", false, Kind::kStringList},
    {Bind::kFlag, "--wait", "", "wait", "Wait until it is ready (or `timeout`) instead of returning at once", false, Kind::kBoolean},
    {Bind::kFlag, "--timeout", "", "timeout", "With `wait`: seconds", false, Kind::kInteger},
};
// Creating a workspace that exists resumes it, so the call can be repeated after a timeout. With
// `wait`, running is not enough: the first boot, where repositories are cloned, has to be finished
// too.
constexpr ToolDef kWsCreate{"ws_create", "Create or resume a workspace (admin or operator with workspace access, idempotent). With `wait`, poll until it is running and has finished its first boot.", "ws create", kWsCreateParams};
// The POST creates or resumes, and the GET is the polling that `wait` needs.
constexpr ApiRoute kWsCreateRoutes[] = {{"POST", "/api/workspaces"}, {"GET", "/api/workspaces/{id}"}};
// The workspace is a bare word in the commands that act on it directly, and a `--workspace` flag
// where a repository, a worktree or another object is named. The short name and the full form are
// both taken.
constexpr ParamDef kWsStartParams[] = {
    {Bind::kBare, "", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
};
// Works on one that exists; `ws_create` resumes too, but it can also make a new one.
constexpr ToolDef kWsStart{"ws_start", "Start a workspace.", "ws start", kWsStartParams};
// An action below the workspace, the same request that `connect` makes when the workspace is not
// running.
constexpr ApiRoute kWsStartRoutes[] = {{"POST", "/api/workspaces/{id}/start"}};
// The default is the workspace the server runs in, so a call from inside it without a name stops
// the caller's own place of work.
constexpr ParamDef kWsStopParams[] = {
    {Bind::kBare, "", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
};
// The workspace and its files stay for a later start, which is the difference from `ws_remove`.
constexpr ToolDef kWsStop{"ws_stop", "Stop a workspace.", "ws stop", kWsStopParams};
// The counterpart of the start request, with the same id.
constexpr ApiRoute kWsStopRoutes[] = {{"POST", "/api/workspaces/{id}/stop"}};
// As for stopping, leaving out the name means the workspace the server runs in. There is no
// `confirm` here, so name the workspace.
constexpr ParamDef kWsRemoveParams[] = {
    {Bind::kBare, "", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
};
// Deletes the workspace with what is in it; work that was not pushed is worth checking with
// `ws_describe` first.
constexpr ToolDef kWsRemove{"ws_remove", "Delete a workspace.", "ws rm", kWsRemoveParams};
// DELETE on the workspace. The repositories, worktrees, credential and Windows machine have paths
// of their own below it.
constexpr ApiRoute kWsRmRoutes[] = {{"DELETE", "/api/workspaces/{id}"}};
// The default makes the tool useful from inside a workspace, where no name has to be known.
constexpr ParamDef kWsDescribeParams[] = {
    {Bind::kBare, "", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
};
// The source of the worktree ids. Call it before `ws_agent_start`, which requires one of them and
// has no default.
constexpr ToolDef kWsDescribe{"ws_describe", "A workspace: state, access, repositories and worktrees (the worktree ids `ws_agent_start` takes).", "ws describe", kWsDescribeParams};
// The same read that `ws create` polls and that `ws ssh`, `herdr` and `connect` use.
constexpr ApiRoute kWsDescribeRoutes[] = {{"GET", "/api/workspaces/{id}"}};
// `herdr` swaps the plain ssh command for the one that joins the agents' session; the workspace is
// the same in both.
constexpr ParamDef kWsSshParams[] = {
    {Bind::kBare, "", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
    {Bind::kFlag, "--herdr", "", "herdr", "The `herdr --remote …` command (the agents' session) instead of plain ssh", false, Kind::kBoolean},
};
// The command is returned as text, since an interactive session could not live inside one tool
// call. The workspace has to be running for the answer to be of use.
constexpr ToolDef kWsSsh{"ws_ssh", "The ssh command (or the `herdr --remote` one) that reaches a running workspace; it is returned, never run.", "ws ssh", kWsSshParams};
// The list serves to find a workspace from its short name, and the second read gives the details
// of the one chosen.
constexpr ApiRoute kWsSshRoutes[] = {{"GET", "/api/workspaces"}, {"GET", "/api/workspaces/{id}"}};
// Here the workspace is a flag and has a default, while the worktree is required. Without `kind`
// the portal chooses the agent, and without `prompt` it starts with nothing to do.
constexpr ParamDef kWsAgentStartParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
    {Bind::kFlag, "--worktree", "", "worktree", "The worktree's id (`ws_describe` lists them)", true, Kind::kString},
    {Bind::kFlag, "--kind", "", "kind", "The agent; default: the portal's", false, Kind::kString},
    {Bind::kFlag, "--prompt", "", "prompt", "Its first prompt", false, Kind::kString},
};
// The kinds come from a file in the workspace, so the list can change without a change here: ask
// `agents_status` for the ones installed and signed in.
constexpr ToolDef kWsAgentStart{"ws_agent_start", "Start an agent (a kind from /etc/tavrel/agents.json: tavrel agents status) on a worktree of a workspace: a herdr tab, the agent in it, an optional first prompt.", "ws agent start", kWsAgentStartParams};
// The agent is started by the portal in the workspace named by `{id}`; the worktree is not part of
// the path.
constexpr ApiRoute kWsAgentStartRoutes[] = {{"POST", "/api/workspaces/{id}/agents"}};
// A bare word, as in the other commands that look at the workspace itself.
constexpr ParamDef kWsReposParams[] = {
    {Bind::kBare, "", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
};
// Gives both the names that `ws_worktree_add` takes as `repo` and the ids that
// `ws_worktree_remove` takes.
constexpr ToolDef kWsRepos{"ws_repos", "The repositories cloned in a workspace with their worktrees (ids, branches, status). Read-only.", "ws repos", kWsReposParams};
// The list of repositories; the POST on the same path clones one more.
constexpr ApiRoute kWsReposRoutes[] = {{"GET", "/api/workspaces/{id}/repos"}};
// The workspace is a flag so that the single bare word can be the project. An agent inside the
// workspace leaves the flag out.
constexpr ParamDef kWsRepoAddParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
    {Bind::kBare, "", "", "repo", "The GitLab project: group/project", true, Kind::kString},
};
// Uses the workspace's own credential, so the clone keeps working for git there. A revoked
// credential has to be issued again first with `ws_credential_add`.
constexpr ToolDef kWsRepoAdd{"ws_repo_add", "Clone a GitLab project into a workspace (idempotent), with the workspace credential. The portal validates the project and the workspace's ownership.", "ws repo add", kWsRepoAddParams};
// Goes through the portal, which can check the project and the owner before anything is cloned.
constexpr ApiRoute kWsRepoAddRoutes[] = {{"POST", "/api/workspaces/{id}/repos"}};
// `branch` and `mr` are alternatives: a merge request brings its own source branch, as the text of
// `branch` says. Nothing in the table links them, so the text has to.
constexpr ParamDef kWsWorktreeAddParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
    {Bind::kFlag, "--repo", "", "repo", "The cloned repository (`ws_repos` lists them)", true, Kind::kString},
    {Bind::kFlag, "--branch", "", "branch", "The branch; default: the portal's choice (not with `mr`)", false, Kind::kString},
    {Bind::kFlag, "--mr", "", "mr", "A merge request's iid", false, Kind::kInteger},
    {Bind::kFlag, "--environment", "", "environment", "An environment to bind to it", false, Kind::kString},
};
// Needs a repository already cloned in the workspace; `ws_repo_add` comes first for a new one.
constexpr ToolDef kWsWorktreeAdd{"ws_worktree_add", "Add a worktree of a cloned repository in a workspace: a branch, or a merge request's source branch (`mr`), optionally bound to an environment.", "ws worktree add", kWsWorktreeAddParams};
// The collection of worktrees. Removing one adds its id to this path.
constexpr ApiRoute kWsWorktreeAddRoutes[] = {{"POST", "/api/workspaces/{id}/worktrees"}};
// Two separate permissions: `confirm`, bound to `--yes`, agrees to the removal, and `force` agrees
// to lose work. Giving one does not imply the other.
constexpr ParamDef kWsWorktreeRemoveParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
    {Bind::kBare, "", "", "worktree", "The worktree's id (`ws_repos` lists them)", true, Kind::kString},
    {Bind::kFlag, "--force", "", "force", "Throw away uncommitted or unpushed work", false, Kind::kBoolean},
    {Bind::kFlag, "--yes", "", "confirm", "Really remove it (only when the person agreed)", false, Kind::kBoolean},
};
// Refusals come from two places. The missing `confirm` is refused with code 5, and the portal
// refuses a worktree with uncommitted or unpushed work. The second needs a new question to the
// person before `force` is set.
constexpr ToolDef kWsWorktreeRemove{"ws_worktree_remove", "Remove a worktree. Refuses (code 5) unless `confirm` is true: set it only when the person agreed. The portal also refuses a dirty or unpushed worktree (`data.code` dirty or unpushed); `force` throws that work away, only when the person agreed to lose it.", "ws worktree rm", kWsWorktreeRemoveParams};
// `{id}` is the workspace and `{worktree}` the worktree in it, so an id is looked up within one
// workspace.
constexpr ApiRoute kWsWorktreeRmRoutes[] = {{"DELETE", "/api/workspaces/{id}/worktrees/{worktree}"}};
// No argument carries a credential in either direction: the workspace is all the caller names.
constexpr ParamDef kWsCredentialAddParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
};
// The new credential replaces the old one, which stops working at once, so git inside the
// workspace is cut off if the delivery there fails. The answer has dates and a state but no value.
constexpr ToolDef kWsCredentialAdd{"ws_credential_add", "Issue a new git credential for a workspace (the old one stops working). The value goes to the workspace, never to the output: only `active`, `issued_at` and `last_used_at` are returned.", "ws credential add", kWsCredentialAddParams};
// The same path as the revocation. The singular `credential` shows that a workspace has one at a
// time.
constexpr ApiRoute kWsCredentialAddRoutes[] = {{"POST", "/api/workspaces/{id}/credential"}};
// `--yes` on the command line is called `confirm` for agents, as in the other tools that ask for
// consent.
constexpr ParamDef kWsCredentialRemoveParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
    {Bind::kFlag, "--yes", "", "confirm", "Really revoke it (only when the person agreed)", false, Kind::kBoolean},
};
// Git in the workspace loses its access to GitLab until `ws_credential_add` issues a new one;
// files and worktrees are not touched.
constexpr ToolDef kWsCredentialRemove{"ws_credential_remove", "Revoke a workspace's git credential: git there gets no more GitLab tokens. Refuses (code 5) unless `confirm` is true: set it only when the person agreed.", "ws credential rm", kWsCredentialRemoveParams};
// DELETE on the workspace's one credential, so no id of a credential is needed.
constexpr ApiRoute kWsCredentialRmRoutes[] = {{"DELETE", "/api/workspaces/{id}/credential"}};
// A host can be listed and still take no new workspaces; the answer says why, so read that before
// choosing one.
constexpr ToolDef kWsHosts{"ws_hosts", "The hosts workspaces can run on: name, domain, whether new ones are accepted (and why not). Read-only.", "ws hosts list", {}};
// A fixed word in the place where other paths have a workspace's id.
constexpr ApiRoute kWsHostsListRoutes[] = {{"GET", "/api/workspaces/hosts"}};
// Works over all developers and hosts at once, so it has no parameter. Repeating it fills in what
// is missing.
constexpr ToolDef kWsHostProjects{"ws_host_projects", "Make sure every developer's project exists on every enabled host (idempotent; the portal decides who may).", "ws hosts projects", {}};
// One level below the list of hosts, since it acts on the projects of all of them.
constexpr ApiRoute kWsHostsProjectsRoutes[] = {{"POST", "/api/workspaces/hosts/projects"}};
// `reconnect` belongs to a connection that exists but has to be renewed, so look at it and not
// only at `connected`.
constexpr ToolDef kGitlabStatus{"gitlab_status", "Whether the person's GitLab account is connected to the portal: configured, connected, username, scopes, reconnect. Read-only; connecting is the person's, in the browser.", "gitlab status", {}};
// Asked from the portal, which holds the connection; the CLI has no GitLab sign-in of its own to
// look at.
constexpr ApiRoute kGitlabStatusRoutes[] = {{"GET", "/api/gitlab/status"}};
// It opens a page and returns; the connection exists only after the person has accepted there. The
// address is tied to this person's portal account, which is why it must not be passed on, and it
// stops working after 10 minutes.
constexpr ToolDef kGitlabConnect{"gitlab_connect", "Start connecting the person's GitLab account to the portal: opens GitLab's consent page in their browser (they accept there, the browser comes back to the portal) and returns {url, opened}. Then check with gitlab_status. Never pass the url to anyone else: whoever accepts it connects their GitLab account to this person's portal account; it lasts 10 minutes.", "gitlab connect", {}};
// A GET, as the portal answers with the consent page to open; the connection is made when the
// browser comes back.
constexpr ApiRoute kGitlabConnectRoutes[] = {{"GET", "/api/gitlab/connect"}};
// Optional in the table although the tool refuses without it: leaving it out gives the refusal
// with its explanation, which an agent can show to the person.
constexpr ParamDef kGitlabDisconnectParams[] = {
    {Bind::kFlag, "--yes", "", "confirm", "Really disconnect it (only when the person agreed)", false, Kind::kBoolean},
};
// Afterwards the tools that read GitLab as the person answer `gitlab_not_connected`. Connecting
// again needs the person in a browser, so an agent cannot undo this alone.
constexpr ToolDef kGitlabDisconnect{"gitlab_disconnect", "Disconnect the person's GitLab account from the portal. Refuses (code 5) unless `confirm` is true: set it only when the person agreed; they connect again in the browser.", "gitlab disconnect", kGitlabDisconnectParams};
// A POST on an action and not a DELETE on a connection, unlike the revocation of a workspace's
// credential.
constexpr ApiRoute kGitlabDisconnectRoutes[] = {{"POST", "/api/gitlab/disconnect"}};
// Without a search the answer covers the projects the account can see, which may be many.
constexpr ParamDef kGitlabReposParams[] = {
    {Bind::kFlag, "--search", "", "search", "Only projects matching this text", false, Kind::kString},
};
// Gives the `group/project` paths that `gitlab_branches`, `gitlab_mrs` and `ws_repo_add` expect.
constexpr ToolDef kGitlabRepos{"gitlab_repos", "The GitLab projects the person's account can see, optionally filtered. data.code `gitlab_not_connected` when GitLab is not connected.", "gitlab repos", kGitlabReposParams};
// The portal asks GitLab as the person, so the list follows the rights of their account and not
// those of the CLI.
constexpr ApiRoute kGitlabReposRoutes[] = {{"GET", "/api/gitlab/repos"}};
// Names the part of GitLab behind the portal route. The table is shown in the row's last column,
// which is for services other than the portal.
constexpr std::string_view kGitlabReposOthers[] = {"GitLab: projects"};
// The project is required and a flag here, while `ws_repo_add` takes the same value as a bare
// word.
constexpr ParamDef kGitlabBranchesParams[] = {
    {Bind::kFlag, "--repo", "", "repo", "The GitLab project: group/project", true, Kind::kString},
    {Bind::kFlag, "--search", "", "search", "Only branches matching this text", false, Kind::kString},
};
// A branch named here may be used for `ws_worktree_add`, or for `env_start` when its repository
// has an environment definition.
constexpr ToolDef kGitlabBranches{"gitlab_branches", "The branches of a GitLab project, read as the person's own account. data.code `gitlab_not_connected` when GitLab is not connected.", "gitlab branches", kGitlabBranchesParams};
// The project is not a placeholder in the path, because its name contains a slash; the path is the
// same for every project.
constexpr ApiRoute kGitlabBranchesRoutes[] = {{"GET", "/api/gitlab/branches"}};
// The GitLab resource the portal reads for the command.
constexpr std::string_view kGitlabBranchesOthers[] = {"GitLab: branches"};
// No filter by state: the tool is about open merge requests, and `mr_show` reads one whatever its
// state.
constexpr ParamDef kGitlabMrsParams[] = {
    {Bind::kFlag, "--repo", "", "repo", "The GitLab project: group/project", true, Kind::kString},
};
// The numbers it returns go into `mr_show` as `group/project!iid` and into `ws_worktree_add` as
// `mr`.
constexpr ToolDef kGitlabMrs{"gitlab_mrs", "The open merge requests of a GitLab project, read as the person's own account. data.code `gitlab_not_connected` when GitLab is not connected.", "gitlab mrs", kGitlabMrsParams};
// The plural path lists merge requests and, with POST, opens one. The singular path used by `mr
// show` and `fix ls` reads a single one.
constexpr ApiRoute kGitlabMrsRoutes[] = {{"GET", "/api/gitlab/merge-requests"}};
// The same GitLab resource that `mr open` and `fix done` write to.
constexpr std::string_view kGitlabMrsOthers[] = {"GitLab: merge_requests"};
// The workspace is a flag in the whole group of Windows commands, including those that have no
// other word. `timeout` is in seconds and has a meaning only with `wait`.
constexpr ParamDef kWsWindowsStatusParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
    {Bind::kFlag, "--wait", "", "wait", "Wait until it is ready (or `timeout`) instead of returning at once", false, Kind::kBoolean},
    {Bind::kFlag, "--timeout", "", "timeout", "With `wait`: seconds", false, Kind::kInteger},
};
// The central read of the Windows machine. After an attach, a recreate or a resume it shows when
// the machine can be used.
constexpr ToolDef kWsWindowsStatus{"ws_windows_status", "The workspace's own Windows machine: state, URL, `ssh win`, SQL, logs, deploys.", "ws windows status", kWsWindowsStatusParams};
// GET, POST and DELETE on this one path are the status, the attach and the detach of the
// workspace's single machine.
constexpr ApiRoute kWsWindowsStatusRoutes[] = {{"GET", "/api/workspaces/{id}/windows"}};
// `no_wait` and `wait` are about different things: the first refuses a place in the queue, the
// second waits for the machine to be ready. With neither, the request may be queued and the call
// returns.
constexpr ParamDef kWsWindowsAttachParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
    {Bind::kFlag, "--no-wait", "", "no_wait", "Refuse (code capacity) instead of queueing", false, Kind::kBoolean},
    {Bind::kFlag, "--wait", "", "wait", "Wait until it is ready (or `timeout`) instead of returning at once", false, Kind::kBoolean},
    {Bind::kFlag, "--timeout", "", "timeout", "With `wait`: seconds", false, Kind::kInteger},
};
// Attaching again is also the way to keep a machine that was detached and is still in its grace
// period.
constexpr ToolDef kWsWindowsAttach{"ws_windows_attach", "Attach a Windows machine to the workspace (or resume it); queued when no host has room unless `no_wait`.", "ws windows attach", kWsWindowsAttachParams};
// The same request attaches and resumes, so the caller need not know which of the two applies.
constexpr ApiRoute kWsWindowsAttachRoutes[] = {{"POST", "/api/workspaces/{id}/windows"}};
// `now` skips the grace period that `grace_minutes` sets, so the two do not belong in one call.
// Without either the portal's own period applies.
constexpr ParamDef kWsWindowsDetachParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
    {Bind::kFlag, "--grace-minutes", "", "grace_minutes", "Minutes before it is deleted; default: the portal's", false, Kind::kInteger},
    {Bind::kFlag, "--now", "", "now", "Delete it now", false, Kind::kBoolean},
};
// The stop is immediate and the deletion comes later: until then `ws_windows_attach` keeps the
// machine. With `now` there is no such time.
constexpr ToolDef kWsWindowsDetach{"ws_windows_detach", "Stop the Windows machine now and delete it after the grace period (attach again before to keep it).", "ws windows detach", kWsWindowsDetachParams};
// One DELETE for both cases; whether the machine goes now or later is part of the request and not
// of the path.
constexpr ApiRoute kWsWindowsDetachRoutes[] = {{"DELETE", "/api/workspaces/{id}/windows"}};
// The waiting arguments are the same as for attaching, since a fresh machine takes time to become
// ready too.
constexpr ParamDef kWsWindowsRecreateParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
    {Bind::kFlag, "--wait", "", "wait", "Wait until it is ready (or `timeout`) instead of returning at once", false, Kind::kBoolean},
    {Bind::kFlag, "--timeout", "", "timeout", "With `wait`: seconds", false, Kind::kInteger},
};
// The link to the workspace stays, but what was installed or deployed on the old machine goes with
// it.
constexpr ToolDef kWsWindowsRecreate{"ws_windows_recreate", "A fresh Windows machine from the current baseline in place of this one; the workspace's link kept.", "ws windows recreate", kWsWindowsRecreateParams};
// An action below the machine, so the workspace does not pass through a state without one as it
// would with a detach and an attach.
constexpr ApiRoute kWsWindowsRecreateRoutes[] = {{"POST", "/api/workspaces/{id}/windows/recreate"}};
// The workspace is all it needs, because a workspace has one Windows machine.
constexpr ParamDef kWsWindowsTouchParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
};
// The Windows counterpart of `env_touch`: repeat it during long work that does not itself count as
// use.
constexpr ToolDef kWsWindowsTouch{"ws_windows_touch", "Count as use: the Windows machine is not stopped for idleness.", "ws windows touch", kWsWindowsTouchParams};
// Its own path, so that reading the status does not count as use.
constexpr ApiRoute kWsWindowsTouchRoutes[] = {{"POST", "/api/workspaces/{id}/windows/touch"}};
// No key or certificate is passed in; the new one is written into the workspace.
constexpr ParamDef kWsWindowsSshParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
};
// Use it when `ssh win` stops working because the certificate has run out. The configuration is
// written again with the new one.
constexpr ToolDef kWsWindowsSsh{"ws_windows_ssh", "Write `ssh win` into the workspace again (a new certificate).", "ws windows ssh", kWsWindowsSshParams};
// The same request as for `ws windows ssh-renew`, which is the form meant for the person's own
// machine and has no tool.
constexpr ApiRoute kWsWindowsSshRoutes[] = {{"POST", "/api/workspaces/{id}/windows/ssh"}};
// The script comes either from a file or as words, so neither is required. `file` is marked as a
// local path: it is read where the tool runs and not on the Windows machine. The word list comes
// last, after the flags.
constexpr ParamDef kWsWindowsPsParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
    {Bind::kFlag, "--file", "", "file", "Read the script from this file", false, Kind::kString, kLocalPath},
    {Bind::kFlag, "--timeout", "", "timeout", "Seconds (default 60)", false, Kind::kInteger},
    {Bind::kBare, "", "", "script", "The script, as words (`[\"Get-Service\", \"W3SVC\"]`)", false, Kind::kStringList},
};
// A script that fails is reported through `code` and `stderr`, so look at them: the call itself
// has worked once the script was run.
constexpr ToolDef kWsWindowsPs{"ws_windows_ps", "Run PowerShell on the workspace's Windows machine: {code, stdout, stderr}.", "ws windows ps", kWsWindowsPsParams};
// The portal runs the script and returns its output, so the caller needs no ssh access to the
// machine.
constexpr ApiRoute kWsWindowsPsRoutes[] = {{"POST", "/api/workspaces/{id}/windows/ps"}};
// The filters narrow each other and all are optional; without them the answer covers both sources
// for the last hour.
constexpr ParamDef kWsWindowsLogsParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
    {Bind::kFlag, "--source", "", "source", "iis or eventlog; default: both", false, Kind::kString},
    {Bind::kFlag, "--since", "", "since", "How far back (15m, 1h, 2d); default 1h", false, Kind::kString},
    {Bind::kFlag, "--level", "", "level", "Minimum level", false, Kind::kString},
    {Bind::kFlag, "--grep", "", "grep", "Words in the message", false, Kind::kString},
    {Bind::kFlag, "--limit", "", "limit", "Lines at most", false, Kind::kInteger},
};
// Two sources are merged into one list, so use `source` when lines of one kind drown the other.
constexpr ToolDef kWsWindowsLogs{"ws_windows_logs", "The Windows machine's IIS and Event Log lines, newest first.", "ws windows logs", kWsWindowsLogsParams};
constexpr ApiRoute kWsWindowsLogsRoutes[] = {{"GET", "/api/workspaces/{id}/windows"}};
// One of `branch` and `mr` has to be given. Both are optional in the table because either will do,
// and the description carries the rule.
constexpr ParamDef kWsWindowsDeployParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
    {Bind::kBare, "", "", "app", "The application's fleet name (brenlow, valdrix…)", true, Kind::kString},
    {Bind::kFlag, "--branch", "", "branch", "The branch (or `mr`)", false, Kind::kString},
    {Bind::kFlag, "--mr", "", "mr", "The merge request's number (or `branch`)", false, Kind::kInteger},
    {Bind::kFlag, "--wait", "", "wait", "Wait until it is ready (or `timeout`) instead of returning at once", false, Kind::kBoolean},
    {Bind::kFlag, "--timeout", "", "timeout", "With `wait`: seconds", false, Kind::kInteger},
};
// Three steps in a row: build, publish, install. The call returns the deploy, and a failure of a
// later step is found with `ws_windows_deploy_status`.
constexpr ToolDef kWsWindowsDeploy{"ws_windows_deploy", "Build an application for a branch or merge request on the CI Windows runner, publish it and install it on the workspace's Windows machine with ov. Give `branch` or `mr`.", "ws windows deploy", kWsWindowsDeployParams};
// A collection: each request adds a deploy with an id of its own, which the status command reads.
constexpr ApiRoute kWsWindowsDeployRoutes[] = {{"POST", "/api/workspaces/{id}/windows/deploys"}};
// The deploy is a bare word and required, while the workspace keeps its default. It has to be the
// workspace in which the deploy was started.
constexpr ParamDef kWsWindowsDeployStatusParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
    {Bind::kBare, "", "", "deploy", "The deploy's id", true, Kind::kString},
    {Bind::kFlag, "--wait", "", "wait", "Wait until it is ready (or `timeout`) instead of returning at once", false, Kind::kBoolean},
    {Bind::kFlag, "--timeout", "", "timeout", "With `wait`: seconds", false, Kind::kInteger},
};
// Decide from the stable codes and not from the wording of the steps.
constexpr ToolDef kWsWindowsDeployStatus{"ws_windows_deploy_status", "One Windows deploy: its steps and stable codes.", "ws windows deploy-status", kWsWindowsDeployStatusParams};
// Two placeholders, the workspace and the deploy, as a deploy belongs to one workspace.
constexpr ApiRoute kWsWindowsDeployStatusRoutes[] = {{"GET", "/api/workspaces/{id}/windows/deploys/{deploy}"}};
// Takes the same argument as the rest of the group, so a caller can treat the Windows commands
// alike.
constexpr ParamDef kWsWindowsDescribeParams[] = {
    {Bind::kFlag, "--workspace", "", "workspace", "The workspace: ws-<user>-<name> or just <name>; default: the one the server runs in (TAVREL_WORKSPACE, hostname)", false, Kind::kString},
};
// Comes from the portal, so it shows the operations as the portal has them now and not as this
// table describes them.
constexpr ToolDef kWsWindowsDescribe{"ws_windows_describe", "The portal's schema of the Windows operations.", "ws windows describe", kWsWindowsDescribeParams};
constexpr ApiRoute kWsWindowsDescribeRoutes[] = {{"GET", "/api/workspaces/windows/describe"}};
// One list for both forms: a single word such as `group#12` names an issue and `group!12` a merge
// request, while two words are a project and a branch. `no_agent` leaves `agent` and `prompt`
// without an effect.
constexpr ParamDef kWorkStartParams[] = {
    {Bind::kBare, "", "", "target", "One or two words: a URL, `project#issue`, `project!mr`, or `project` then `branch`", true, Kind::kStringList},
    {Bind::kFlag, "--agent", "", "agent", "a kind from /etc/tavrel/agents.json (tavrel agents status); default: TAVREL_DEFAULT_AGENT, else claude", false, Kind::kString},
    {Bind::kFlag, "--prompt", "", "prompt", "The agent's first prompt", false, Kind::kString},
    {Bind::kFlag, "--no-agent", "", "no_agent", "Only the worktree: no herdr tab, no agent", false, Kind::kBoolean},
};
// The fixed word is `work` alone, and the target follows it directly. It acts inside a workspace,
// and calling it again returns to the same worktree instead of making a second one.
constexpr ToolDef kWorkStart{"work_start", "Inside a workspace: an issue, merge request or branch cloned, in a worktree, with an agent in a herdr tab. Idempotent. Target: an issue/MR URL, `project#issue`, `project!mr`, or [project, branch].", "work", kWorkStartParams};
// The row has no portal route: git and the title of an issue are fetched from GitLab directly. The
// title is needed only when a branch for the issue has to be named.
constexpr std::string_view kWorkOthers[] = {"GitLab: read the issue title to name a new issue branch, git over HTTPS"};
// Names a VM that is recorded and already running; the tool does not start one to look into it.
constexpr ParamDef kWorkTargetsParams[] = {
    {Bind::kFlag, "--vm", "", "vm", "Name of one recorded running VM to inspect", false, Kind::kString},
};
// It reports what is there and no more: an agent program that is found may still not be signed in,
// so a start can fail after this answer.
constexpr ToolDef kWorkTargets{"work_targets", "Discover this machine's Git worktrees, installed agent programs and local development VMs. Optionally inspect one running VM's system PATH. Read-only. Does not boot a VM, sign in, launch agents or copy credentials. Presence of an executable such as agy does not confirm login or model access.", "work targets", kWorkTargetsParams};
// Ahead, behind and unpushed commits are counted for each worktree, which is what to look at
// before `work_remove` refuses one.
constexpr ToolDef kWorkList{"work_list", "Every worktree under ~/src: branch, upstream, ahead/behind, changed files, unpushed commits.", "work ls", {}};
// The worktree may be given in four ways, one of them a path, so the entry carries the mark for a
// local path. `force` covers both uncommitted changes and unpushed commits.
constexpr ParamDef kWorkRemoveParams[] = {
    {Bind::kBare, "", "", "worktree", "Branch, folder name, repo/branch or path", true, Kind::kString, kLocalPath},
    {Bind::kFlag, "--force", "", "force", "Remove it even with uncommitted changes or unpushed commits (only when the person agreed)", false, Kind::kBoolean},
};
// The codes `dirty` and `unpushed` say which kind of work would be lost. Tell the person that
// before asking whether to use `force`; there is no separate `confirm` here as there is for a
// worktree in `ws_worktree_remove`.
constexpr ToolDef kWorkRemove{"work_remove", "Remove a worktree. Refuses (data.code `dirty` or `unpushed`) when it has uncommitted changes or commits on no remote, unless `force` is true.", "work rm", kWorkRemoveParams};
// Reads the issue from GitLab's own API, with the project's path and the issue's number, and not
// through the portal. The row has no route for that reason.
constexpr std::string_view kFixStartOthers[] = {"GitLab: GET /api/v4/projects/{path}/issues/{iid}, git over HTTPS"};
// The same request that `mr open` makes, as both open a merge request as the person.
constexpr ApiRoute kFixDoneRoutes[] = {{"POST", "/api/gitlab/merge-requests"}};
// The branch is pushed first, as GitLab needs it before a merge request can be opened from it.
constexpr std::string_view kFixDoneOthers[] = {"git push over HTTPS", "GitLab: merge_requests"};
// The one command of the `fix` group with a tool: starting and finishing a fix are the person's,
// and an agent may look at where each stands.
constexpr ToolDef kFixLs{"fix_ls", "The person's fix worktrees: issue, title, branch, pushed or not, uncommitted files, unpushed commits and the merge request's state when the portal can read it. Read-only.", "fix ls", {}};
// The merge request's state is an extra from the portal. When it cannot be read the rest still
// comes from the local worktrees.
constexpr ApiRoute kFixLsRoutes[] = {{"GET", "/api/gitlab/merge-request"}};
// An empty audience means everyone and not nobody. Where `sso_url` is present use it, and keep
// `url` as the fallback, because the other links have no `sso_url`.
constexpr ToolDef kLinksList{"links_list", "The platform's tools for the caller (portal spaces, GitLab, board, fleet, Ruriva, Vault, Grafana, Skarvel (errors), Keycloak account, Netbird, docs): id, url, English name and description, audience (the roles that may use it, admin always among them; empty is everyone) and, for Ruriva, Vault and Grafana, sso_url (the entry that signs in with Keycloak at once; prefer it, url is the fallback), in the API's order; only the links the caller's roles admit. Read-only.", "links", {}};
// The portal filters by the caller's roles, so a link missing from the answer may exist for
// others.
constexpr ApiRoute kLinksRoutes[] = {{"GET", "/api/links"}};
// Without a status the answer holds firing alerts only, so an empty list does not mean that there
// were none; ask for `all` to see the resolved ones.
constexpr ParamDef kAlertsListParams[] = {
    {Bind::kFlag, "--status", "", "status", "firing (default), resolved or all", false, Kind::kString},
    {Bind::kFlag, "--area", "", "area", "Only this area: corvexa, portal or miltrane", false, Kind::kString},
};
// The fingerprint identifies the alert and `count` how often it came, so a repeated alert is one
// entry and one issue.
constexpr ToolDef kAlertsList{"alerts_list", "The alerts the portal turned into GitLab issues: fingerprint, alertname, severity, area, status, issue_iid, issue_url, first_seen, last_seen, count. Read-only; firing by default.", "alerts", kAlertsListParams};
// Reads what the portal recorded when it filed the issues, not the monitoring system itself.
constexpr ApiRoute kAlertsRoutes[] = {{"GET", "/api/alerts"}};
// `logsql` takes the place of the filters, so combining the two gives no narrower search. `owner`
// and `logsql` are for admins; the portal has its own cap on `limit`.
constexpr ParamDef kLogsQueryParams[] = {
    {Bind::kBare, "", "", "environment", "env-…, ws-…, a Try id; default: all of theirs", false, Kind::kString},
    {Bind::kFlag, "--since", "", "since", "How far back (15m, 1h, 2d); default 1h", false, Kind::kString},
    {Bind::kFlag, "--level", "", "level", "debug, info, warning, error or critical", false, Kind::kString},
    {Bind::kFlag, "--grep", "", "grep", "Words in the message (case-insensitive)", false, Kind::kString},
    {Bind::kFlag, "--app", "", "app", "Only this application", false, Kind::kString},
    {Bind::kFlag, "--limit", "", "limit", "Lines at most (the portal caps it)", false, Kind::kInteger},
    {Bind::kFlag, "--owner", "", "owner", "Admins: whose logs", false, Kind::kString},
    {Bind::kFlag, "--logsql", "", "logsql", "Admins: a LogsQL query instead of the filters", false, Kind::kString},
};
// Returns one answer and ends. To follow a log, call it again with a short `since`.
constexpr ToolDef kLogsQuery{"logs_query", "The logs of the person's environments, newest first (never streaming).", "logs", kLogsQueryParams};
// One of the observability reads; the counts for a chart are on `hits` below this path.
constexpr ApiRoute kLogsRoutes[] = {{"GET", "/api/observability/logs"}};
// `cpu`, `memory` and `query` choose what is measured, with CPU as the default. `instant` turns a
// series into one value, and then `since` has little left to say.
constexpr ParamDef kMetricsQueryParams[] = {
    {Bind::kBare, "", "", "environment", "env-…, ws-…, a Try id; default: all of theirs", false, Kind::kString},
    {Bind::kFlag, "--cpu", "", "cpu", "CPU in cores (the default)", false, Kind::kBoolean},
    {Bind::kFlag, "--memory", "", "memory", "Memory in bytes", false, Kind::kBoolean},
    {Bind::kFlag, "--query", "", "query", "A PromQL / MetricsQL query", false, Kind::kString},
    {Bind::kFlag, "--since", "", "since", "How far back (15m, 1h, 2d); default 1h", false, Kind::kString},
    {Bind::kFlag, "--instant", "", "instant", "One value now instead of a range", false, Kind::kBoolean},
    {Bind::kFlag, "--owner", "", "owner", "Admins: whose metrics", false, Kind::kString},
};
// A PromQL query is still limited to the person's own data, so an empty answer can come from that
// limit and not from the metric.
constexpr ToolDef kMetricsQuery{"metrics_query", "CPU (cores) or memory (bytes) per instance, or a PromQL query, restricted to the person's data.", "metrics", kMetricsQueryParams};
// The query runs through the portal, which applies the limit to the caller's data.
constexpr ApiRoute kMetricsRoutes[] = {{"GET", "/api/observability/metrics"}};
// The default range is 2 hours, shorter than the 24 hours of `ci_failures`, so widen it when
// asking what changed since yesterday.
constexpr ParamDef kChangesTimelineParams[] = {
    {Bind::kFlag, "--since", "", "since", "How far back (30m, 2h, 7d); default 2h", false, Kind::kString},
    {Bind::kFlag, "--type", "", "type", "merge, deploy, apply, build, rollback or revert", false, Kind::kString},
    {Bind::kFlag, "--area", "", "area", "corvexa, portal or miltrane", false, Kind::kString},
    {Bind::kFlag, "--limit", "", "limit", "Changes at most (default 50)", false, Kind::kInteger},
};
// Useful next to `logs_query` or `alerts_list`: compare the time at which something broke with the
// changes just before it.
constexpr ToolDef kChangesTimeline{"changes_timeline", "What changed lately (merges, deploys, applies, builds, rollbacks, reverts), newest first. Read-only.", "changes", kChangesTimelineParams};
// The portal puts the different kinds of change in one order by time, so one request is enough.
constexpr ApiRoute kChangesRoutes[] = {{"GET", "/api/observability/changes"}};
// `limit` counts failed pipelines and not jobs, so ten pipelines can give more than ten failed
// jobs.
constexpr ParamDef kCiFailuresParams[] = {
    {Bind::kFlag, "--ref", "", "ref", "Branch or tag; default main", false, Kind::kString},
    {Bind::kFlag, "--since", "", "since", "How far back (24h, 3d); default 24h", false, Kind::kString},
    {Bind::kFlag, "--limit", "", "limit", "Failed pipelines at most (default 10)", false, Kind::kInteger},
};
// A log is cut to its last 60 lines, where a failure mostly shows; the job's page has the rest.
// Reading is done as the person, so GitLab must be connected.
constexpr ToolDef kCiFailures{"ci_failures", "The failed jobs of the project's failed pipelines, each with the last 60 lines of its log, read with the person's own GitLab account (data.code `gitlab_not_connected` when it is not connected). Read-only.", "ci failures", kCiFailuresParams};
// Listed under observability although the data comes from GitLab.
constexpr ApiRoute kCiFailuresRoutes[] = {{"GET", "/api/observability/ci-failures"}};
// Nothing is required: title, project and branch are taken from the current checkout. Outside a
// checkout they have to be given.
constexpr ParamDef kMrOpenParams[] = {
    {Bind::kFlag, "--title", "", "title", "Title; default: the branch's last commit subject", false, Kind::kString},
    {Bind::kFlag, "--draft", "", "draft", "Open it as a draft", false, Kind::kBoolean},
    {Bind::kFlag, "--description", "", "description", "Description, for example `Closes #12`", false, Kind::kString},
    {Bind::kFlag, "--project", "", "project", "GitLab project path; default: this checkout's origin", false, Kind::kString},
    {Bind::kFlag, "--branch", "", "branch", "Branch; default: the checked-out one", false, Kind::kString},
};
// Read `created` to tell a new merge request from one that was open already. Opening is as far as
// it goes; whether it is merged is decided elsewhere, and `issues_gate` explains that decision.
constexpr ToolDef kMrOpen{"mr_open", "Open the merge request of the current worktree's branch into the default branch, as the person's own GitLab account; idempotent (an open one is returned, `created` false). Never merges: merging is the merge gate's. data.code `gitlab_not_connected` when GitLab is not connected.", "mr open", kMrOpenParams};
// The portal opens it with the person's GitLab account, so the author is the person and not the
// portal.
constexpr ApiRoute kMrOpenRoutes[] = {{"POST", "/api/gitlab/merge-requests"}};
// The GitLab resource behind the portal's request.
constexpr std::string_view kMrOpenOthers[] = {"GitLab: merge_requests"};
// Two ways to name one: `target` as `group/project!iid`, or `project` with `branch`. With neither,
// the checkout's origin and branch decide.
constexpr ParamDef kMrShowParams[] = {
    {Bind::kBare, "", "", "target", "group/project!iid; default: the open merge request of this checkout's branch", false, Kind::kString},
    {Bind::kFlag, "--project", "", "project", "GitLab project path, with `branch`; default: this checkout's origin", false, Kind::kString},
    {Bind::kFlag, "--branch", "", "branch", "Branch whose open merge request to show; default: the checked-out one", false, Kind::kString},
};
// The failed jobs are named without their output; `ci_failures` has the logs.
constexpr ToolDef kMrShow{"mr_show", "A merge request: state, merge status, head pipeline status and its failed jobs (logs: `ci_failures`), read with the person's own GitLab account. Read-only.", "mr show", kMrShowParams};
// The singular path for one merge request, also used by `fix ls` to show the state of each fix.
constexpr ApiRoute kMrShowRoutes[] = {{"GET", "/api/gitlab/merge-request"}};
// Pipelines are listed because the answer includes the head pipeline and its failed jobs.
constexpr std::string_view kMrShowOthers[] = {"GitLab: merge_requests, pipelines"};
// `--project` is repeated for several projects and arrives as the list `projects`. The limits
// apply to a job, so two jobs at once can use twice that much.
constexpr ParamDef kWorkerOnParams[] = {
    {Bind::kFlag, "--project", "", "projects", "GitLab project path `group/path`; repeat for several", false, Kind::kStringList},
    {Bind::kFlag, "--cpus", "", "cpus", "CPUs a job may use; default: half the machine's", false, Kind::kInteger},
    {Bind::kFlag, "--memory", "", "memory", "Memory a job may use, e.g. `4g`; default: 4g", false, Kind::kString},
};
// The first call installs and registers a service, later ones add a project. Jobs of that project
// then run on the person's own machine, which is why the text demands that they asked for it.
constexpr ToolDef kWorkerOn{"worker_on", "Lend this machine to a project's CI as a GitLab runner (the first time it installs and registers gitlab-runner as a user service); idempotent. Only when the person asked: it runs the project's CI jobs in containers on their machine. Code 5 when the person is not a Developer of the project; code 12 on Windows (needs WSL2) or without docker/podman.", "worker on", kWorkerOnParams};
// Lending is recorded in the portal, which can check that the person is a Developer of the
// project.
constexpr ApiRoute kWorkerOnRoutes[] = {{"POST", "/api/workers/projects"}};
// Leaving the list out means every project and not none, so an empty call ends all lending.
constexpr ParamDef kWorkerOffParams[] = {
    {Bind::kFlag, "--project", "", "projects", "GitLab project path `group/path`; repeat for several", false, Kind::kStringList},
};
// The runner is removed with the last project, so a later `worker_on` goes through the first-time
// installation again.
constexpr ToolDef kWorkerOff{"worker_off", "Stop lending this machine to a project (default: every project); when none is left the local runner is unregistered and removed. Idempotent.", "worker off", kWorkerOffParams};
// The GET finds what is lent now, which is needed when no project is named; the DELETE takes the
// projects back.
constexpr ApiRoute kWorkerOffRoutes[] = {{"GET", "/api/workers"}, {"DELETE", "/api/workers/projects"}};
// Joins the portal's view of the runners with the state of the local service, as the two can
// differ. The reason of a pause tells the person's own from the guard's.
constexpr ToolDef kWorkerStatus{"worker_status", "The person's runners (host, projects, status, paused) and this machine's local service state, with whether it is paused and why (manual, battery or load). Read-only.", "worker status", {}};
// The same read that `worker off` begins with.
constexpr ApiRoute kWorkerStatusRoutes[] = {{"GET", "/api/workers"}};
// A job already running goes on to its end, so the machine is not free at once. A pause made here
// lasts until `worker_resume`, while the guard's own pauses end by themselves.
constexpr ToolDef kWorkerPause{"worker_pause", "Stop this machine from taking new CI jobs (a job that runs goes on); the automatic guard will not resume it. Idempotent. Code 5 when the runner is not the person's.", "worker pause", {}};
// A pause is a thing that exists or not: this POST creates it and a DELETE on the same path ends
// it.
constexpr ApiRoute kWorkerPauseRoutes[] = {{"POST", "/api/workers/pause"}};
// Ends a pause of either origin. The guard can pause the machine again later if it is on battery
// or busy.
constexpr ToolDef kWorkerResume{"worker_resume", "Let this machine take CI jobs again, after a pause (the person's or the guard's, on battery or a busy machine). Idempotent.", "worker resume", {}};
// DELETE on the pause and not on the runner, which stays registered.
constexpr ApiRoute kWorkerResumeRoutes[] = {{"DELETE", "/api/workers/pause"}};
// The guard makes both requests, as it pauses and resumes in one loop. Its row has no tool because
// it does not end by itself.
constexpr ApiRoute kWorkerGuardRoutes[] = {{"POST", "/api/workers/pause"}, {"DELETE", "/api/workers/pause"}};
// For the next page pass the cursor of the page before; it is opaque, so do not build one. Without
// a limit a page has 50 runs.
constexpr ParamDef kAgentRunsListParams[] = {
    {Bind::kFlag, "--limit", "", "limit", "Maximum results, 1 to 100; default 50", false, Kind::kInteger},
    {Bind::kFlag, "--before", "", "before", "Opaque cursor from the preceding page", false, Kind::kString},
};
// Limited to the caller's own runs, so a run of someone else is not found here even with a known
// id.
constexpr ToolDef kAgentRunsList{"agent_runs_list", "List your private agent runs, newest first.", "agent-runs list", kAgentRunsListParams};
// The list; the id of one run goes on the same path for reading and reporting.
constexpr ApiRoute kAgentRunsListRoutes[] = {{"GET", "/api/agent-runs"}};
// A UUID from the list; no other name of a run is taken.
constexpr ParamDef kAgentRunsGetParams[] = {
    {Bind::kBare, "", "", "id", "Run UUID from agent_runs_list", true, Kind::kString},
};
// The reading side of the agent runs. The commands that watch and report a run have no tool, so
// agents see runs and do not write them.
constexpr ToolDef kAgentRunsGet{"agent_runs_get", "Read one of your private agent runs.", "agent-runs get", kAgentRunsGetParams};
// The GET on the path that `agent-runs report` writes with PUT.
constexpr ApiRoute kAgentRunsGetRoutes[] = {{"GET", "/api/agent-runs/{id}"}};
// PUT with the run's id, so sending the same report again replaces it and does not add a second
// run.
constexpr ApiRoute kAgentRunsReportRoutes[] = {{"PUT", "/api/agent-runs/{id}"}};
// `repo` and `finding` together identify the issue, so use the finding's own number or name and
// keep it the same between calls. Title, body, environment and version are required as well, since
// the issue is written without asking back.
constexpr ParamDef kReportFileParams[] = {
    {Bind::kFlag, "--repo", "", "repo", "The application's GitLab project (group/project)", true, Kind::kString},
    {Bind::kFlag, "--finding", "", "finding", "The finding's number or name in the report (A-Z a-z 0-9 . _ / -, 64 at most)", true, Kind::kString},
    {Bind::kFlag, "--title", "", "title", "The issue's title", true, Kind::kString},
    {Bind::kFlag, "--body", "", "body", "Her words, verbatim (60 KiB at most)", true, Kind::kString},
    {Bind::kFlag, "--environment", "", "environment", "What she tested on, for example recette", true, Kind::kString},
    {Bind::kFlag, "--version", "", "version", "The version she tested", true, Kind::kString},
    {Bind::kFlag, "--report", "", "report", "The report's name, to find it again", false, Kind::kString},
};
// One call per finding. With the same `repo` and `finding` the existing issue comes back, even a
// closed one, and nothing is written: a changed text does not reach it.
constexpr ToolDef kReportFile{"report_file", "File ONE finding of a test report as an issue in the application's GitLab project, as the person's own GitLab account: her words, verbatim; one call per finding (read the report yourself and call once for each). Idempotent per `repo` and `finding`, open or closed: the issue already filed is returned (`created` false) and nothing is written. Labels from::tester and status::asked; the description ends with what she tested on. Never assigns, closes or edits. data.code `gitlab_not_connected` when GitLab is not connected.", "report file", kReportFileParams};
// Files the issue as the person, so it needs a connected account; `report diagnostic` has its own
// path for people without one.
constexpr ApiRoute kReportFileRoutes[] = {{"POST", "/api/gitlab/issues"}};
// The one GitLab resource it writes to.
constexpr std::string_view kReportFileOthers[] = {"GitLab: issues"};
// Smaller limits than `report_file`: 16 KiB of text against 60. There is no project argument, as
// the issue goes to the platform's own project.
constexpr ParamDef kReportDiagnosticParams[] = {
    {Bind::kFlag, "--title", "", "title", "The issue's title, one line of 200 characters at most", true, Kind::kString},
    {Bind::kFlag, "--body", "", "body", "The diagnostic's text (16 KiB at most); no secret or personal detail", true, Kind::kString},
    {Bind::kFlag, "--environment", "", "environment", "Where it comes from, for example desktop-windows", true, Kind::kString},
    {Bind::kFlag, "--version", "", "version", "The version of what sends it", true, Kind::kString},
};
// The fallback for a person whose GitLab is not connected; with a connection use `report_file`.
// The five an hour are counted per person, and `retry_after` says when the next one is taken.
constexpr ToolDef kReportDiagnostic{"report_diagnostic", "File a diagnostic of this PC through the portal's own GitLab account, for a person whose GitLab account is not connected (else use report_file): an issue in the platform's project that starts with \"Reported by <their username> from the desktop app\", labels from::tester and status::asked. The author is always the signed-in person; quick actions in the text are made inert. At most 5 an hour per person (data.code `rate_limited`, `retry_after`); body 16 KiB at most; data.code `not_configured` when the portal has no GitLab account for it.", "report diagnostic", kReportDiagnosticParams};
// A separate path from the person's issues because the portal writes with its own account here.
constexpr ApiRoute kReportDiagnosticRoutes[] = {{"POST", "/api/diagnostics"}};
// The note in brackets is the difference from `report file`: the issue's author in GitLab is the
// portal and the person is named in the text.
constexpr std::string_view kReportDiagnosticOthers[] = {"GitLab: issues (as the portal's account)"};
// Read this before `develop_run_tests`: it shows whether the CI is connected at all, which that
// tool answers with code 6.
constexpr ToolDef kDevelopTests{"develop_tests", "The lab scenarios (id, number, title, summary, command) and `ci`: whether the CI is connected and the last scenarios run with per-scenario results. Read-only; needs the lab developer role (code 5 otherwise).", "develop tests", {}};
// Reads the scenarios with their last results; starting them is on another path.
constexpr ApiRoute kDevelopTestsRoutes[] = {{"GET", "/api/develop/scenarios-tests"}};
// The only argument is the consent, as the pipeline runs the scenarios without a choice.
constexpr ParamDef kDevelopRunTestsParams[] = {
    {Bind::kFlag, "--yes", "", "confirm", "Really start it (only when the person agreed)", false, Kind::kBoolean},
};
// Two refusals to tell apart: code 5 when `confirm` is missing and code 6 when the CI is not
// connected, which no confirmation changes.
constexpr ToolDef kDevelopRunTests{"develop_run_tests", "Start the scenarios pipeline in the CI; returns at once with {id, status, url} (the run is queued, not waited for). Uses CI compute: refuses (code 5) unless `confirm` is true, set it only when the person agreed. data.code `not_configured` (code 6) when the CI is not connected.", "develop run-tests", kDevelopRunTestsParams};
// Starting costs CI time, so this is a POST of its own and not part of the read.
constexpr ApiRoute kDevelopRunTestsRoutes[] = {{"POST", "/api/develop/tests/run"}};
// Check `source` before using the list: `sample` means example data and not the person's merge
// requests.
constexpr ToolDef kDevelopBuilds{"develop_builds", "The person's open merge requests in the applications group, newest first, each with its head pipeline: {source, builds: [{app, project, ref, mr, pipeline}]}; `source` is `sample` when GitLab is not connected. Read-only.", "develop builds", {}};
// The list is made by the portal from the person's open merge requests, so no filter is passed.
constexpr ApiRoute kDevelopBuildsRoutes[] = {{"GET", "/api/develop/builds"}};
// Leaving the tool out takes the first one installed, so name it when the images will be handled
// with another.
constexpr ParamDef kRurivaLoginParams[] = {
    {Bind::kFlag, "--tool", "", "tool", "docker, podman or oras (default: the first installed)", false, Kind::kString},
};
// The login is written into the tool's own store and is good for one day; run it again after that.
// `push_to` is the place to push to, because the other projects can be pulled from and not
// written.
constexpr ToolDef kRurivaLogin{"ruriva_login", "Log the person's container tool (docker, else podman, else oras) in to the lab's Ruriva for one day with a robot of their own: push, pull and delete in their project dev-<user>, pull only on the shared projects. Answers {registry, project, push_to, pulls, username, expires_at, tool}, never the secret. Then push images as `push_to` says. A person who joined after the last identity apply has no project yet: the failure says so, and an admin's next identity apply makes it.", "ruriva login", kRurivaLoginParams};
// A POST, as it creates the one-day credential. `regenerate` makes the same request for its part
// of the work.
constexpr ApiRoute kRurivaLoginRoutes[] = {{"POST", "/api/dev/ruriva-credential"}};
// The local half of the command: the credential from the portal is handed to the container tool on
// the person's machine.
constexpr std::string_view kRurivaLoginOthers[] = {"Ruriva: docker|podman|oras login (the person's own login store)"};
// `only` limits the work to the parts named; leaving it out does all three. Here the consent is
// called `yes` and not `confirm`, as in the VM tools.
constexpr ParamDef kRegenerateParams[] = {
    {Bind::kFlag, "--only", "", "only", "Only these parts: checkpoint, sql-login, ruriva (default: all)", false, Kind::kStringList},
    {Bind::kFlag, "--vm", "", "vm", "The person's local VM (default: their only VM)", false, Kind::kString},
    {Bind::kFlag, "--yes", "", "yes", "Really do it (the person confirmed the plan)", false, Kind::kBoolean},
};
// Without `yes` the call shows the plan, so the usual way is two calls with the person's answer
// between them.
constexpr ToolDef kRegenerate{"regenerate", "Regenerate a local VM checkpoint, SQL login in that VM and Ruriva login. Show the plan and ask for confirmation before setting yes.", "regenerate", kRegenerateParams};
// Needed for the Ruriva part alone; the checkpoint and the SQL login are made on the person's
// machine.
constexpr ApiRoute kRegenerateRoutes[] = {{"POST", "/api/dev/ruriva-credential"}};
// Two entries, one for each kind of work outside the portal: the VM with its guest, and the
// container tool's login.
constexpr std::string_view kRegenerateOthers[] = {"the hypervisor's checkpoints of the person's VM, and its guest channel (the SQL login)", "Ruriva: docker|podman|oras login (the person's own login store)"};
// The one argument switches between the list of applications and a single manifest.
constexpr ParamDef kCatalogAppsParams[] = {
    {Bind::kBare, "", "", "app", "One app (`frontend`): its whole manifest", false, Kind::kString},
};
// `data.source` has to be read with the answer: `builtin` is the copy inside this CLI and can be
// older than what the portal serves.
constexpr ToolDef kCatalogApps{"catalog_apps", "The central app catalog (app manifests: product, scope, repository, dev mode and dev services; with `app`, that app's whole manifest or a product's development manifests: runtime, databases, toolchain, dev recipe). data.source says where it came from: `portal` (what the portal serves now) or `builtin` (the copy built into this CLI, with the reason the portal's was not read). Read-only.", "catalog apps", kCatalogAppsParams};
// The same bare word as for `catalog_apps`, but required here and open to a product as well, so
// the tool gives manifests and not the list.
constexpr ParamDef kDevManifestParams[] = {
    {Bind::kBare, "", "", "app", "Catalog application or product, for example dorvane or tavrelng", true, Kind::kString},
};
// Runs the same words as `catalog_apps`; the difference is its required argument. Both tools
// belong to one row, which has a main tool and this one as an extra.
constexpr ToolDef kDevManifest{"dev_manifest", "Read an application manifest or all development manifests of a product, including recipes and toolchains. Source identifies the served catalog or offline builtin fallback. This returns declared references, not resolved credentials.", "catalog apps", kDevManifestParams};
// Extra tools are held as pointers to the definitions above, which are static, so the pointers
// stay valid. The row names its main tool separately.
constexpr const ToolDef* kCatalogAppsExtras[] = {&kDevManifest};
// The list and one application; the second is the request when `app` is given.
constexpr ApiRoute kCatalogAppsRoutes[] = {{"GET", "/api/catalog/apps"}, {"GET", "/api/catalog/apps/{app}"}};
// The application is required, while the VM can be left out when the person has one. With several
// VMs the choice has to be made.
constexpr ParamDef kDevDoctorParams[] = {
    {Bind::kBare, "", "", "app", "Catalog application or service, for example frontend or dorvane", true, Kind::kString},
    {Bind::kFlag, "--vm", "", "vm", "Inspect this local VM (default: the only VM)", false, Kind::kString},
};
// A call that succeeds does not mean that the service can run: the verdict is in `data.ready`,
// with the reasons in `data.checks`.
constexpr ToolDef kDevDoctor{"dev_doctor", "Check a catalog application or service's local development readiness, VM and dependencies. Read data.ready and data.checks even when the call succeeds. Read-only; this does not start a VM or a service.", "dev --doctor", kDevDoctorParams};
// `check` is bound to a pair of flags, one for the saved runs and one for the live probe, so a
// single yes or no selects the mode. That is why the tool's fixed words are just `dev`.
constexpr ParamDef kDevStatusParams[] = {
    {Bind::kBare, "", "", "app", "Product or service, for example tavrelng or frontend", true, Kind::kString},
    {Bind::kFlagPair, "--status", "--check", "check", "Probe live PC services instead of reading saved runs", false, Kind::kBoolean},
    {Bind::kFlag, "--vm", "", "vm", "Local VM (default: all saved runs, or the only VM for a live check)", false, Kind::kString},
};
// The two modes answer different questions. The run files tell what the supervisor recorded, while
// `check` asks the listeners themselves. After a crash they can disagree, and then the probe is
// the one to go by.
constexpr ToolDef kDevStatus{"dev_status", "Read supervised runs on this PC from run files (data.running, runs, last_failure, next). A crash can leave routes behind. With check=true instead probe the PC listener and configured routes through the local VM. Inspect data.check.answers or data.services[].check.answers for HTTP status. Empty means no routes. A 4xx proves reachability only. Does not verify login, start a service or change routes.", "dev", kDevStatusParams};
// The command is a list of separate words, so quoting as in a shell is not needed and would become
// part of a word. It stands after the service, as both are bare.
constexpr ParamDef kDevExecParams[] = {
    {Bind::kBare, "", "", "service", "The catalog service, for example dorvane or classification", true, Kind::kString},
    {Bind::kBare, "", "", "command", "The command as an argv array, for example [\"alembic\", \"current\"]", true, Kind::kStringList},
    {Bind::kFlag, "--vm", "", "vm", "The local VM (default: the only one)", false, Kind::kString},
};
// `--exec` ends the fixed words, so the service and the command come after it. The output is cut
// to 200 lines and masked; the exit status is the command's own, so a failing command makes a
// non-zero code here too.
constexpr ToolDef kDevExec{"dev_exec", "Run one command for a service of the person's local site development, in the service's folder of the current checkout, with exactly the service's runtime environment: its toolchain (mise), its Python venv, its configuration file rendered first by the same steps as a start (no route changed, nothing started) and its values in the environment, process_env, the site's CA. Works whether the development run is going on or not. The command's output is masked (never the configuration's secrets) and returned in data.output [{stream, line}] (its last 200 lines); the exit code is the command's (data.exit_status). For Alembic and other per-service tools, e.g. command [\"alembic\", \"heads\"]; for migrations prefer dev_task (a restore point first).", "dev --target site --exec", kDevExecParams};
// The task is a flag although it is required. `params` is a list of `key=value` items, and a value
// may contain spaces because each item is one word.
constexpr ParamDef kDevTaskParams[] = {
    {Bind::kBare, "", "", "service", "The catalog service, for example dorvane", true, Kind::kString},
    {Bind::kFlag, "--task", "", "task", "The task's name, for example migrate", true, Kind::kString},
    {Bind::kFlag, "--param", "", "params", "The task's params as key=value, for example [\"message=add the tag column\"]", false, Kind::kStringList},
    {Bind::kFlag, "--no-restore-point", "", "no_restore_point", "Run a writing task without a restore point (only when the person agreed)", false, Kind::kBoolean},
    {Bind::kFlag, "--vm", "", "vm", "The local VM (default: the only one)", false, Kind::kString},
};
// A writing task takes its restore point first, so that a failed migration can be taken back with
// `dev_task_undo`. If none can be made the task does not run, and `no_restore_point` gives up that
// way back.
constexpr ToolDef kDevTask{"dev_task", "Run one of a service's catalog development tasks (dev_doctor's data.tasks: tavrelng's dorvane and classification have migrate, revision, downgrade, history, current) the way dev_exec runs a command. A task with db write (migrate, downgrade) first takes a restore point: a database snapshot of the service's databases in the local VM (data.restore_point {id, kind, databases}); when it cannot, the task is refused (code 5, data.state restore_point_unavailable) and runs without one only with no_restore_point, which loses the way back: set it only when the person agreed. dev_task_undo puts the databases back. The files the command made (an Alembic revision's new file) are in data.generated, as paths in the checkout. For where the migrations stand, use dev_migrations rather than parsing history or current. Exit code: the command's.", "dev --target site", kDevTaskParams};
// No task has to be named: the service must have both `history` and `current` in the catalogue.
constexpr ParamDef kDevMigrationsParams[] = {
    {Bind::kBare, "", "", "service", "The catalog service, for example dorvane", true, Kind::kString},
    {Bind::kFlag, "--vm", "", "vm", "The local VM (default: the only one)", false, Kind::kString},
};
// Keep null and an empty list apart in `data.pending`: an empty list means up to date, while null
// means that the database could not be read. `data.current_known` tells the same, and the history
// is there in both cases.
constexpr ToolDef kDevMigrations{"dev_migrations", "A service's database migrations read structurally, for a service with the catalog tasks history and current (tavrelng's dorvane and classification: Alembic): runs both the way dev_task runs a task and parses them. data.current {rev, message, date} (null: none applied yet), data.heads [rev], data.pending [{rev, message, date}] (what migrate would apply, oldest first; [] means data.up_to_date), data.history [{rev, parent, parents, message, date, head, current}] (newest first, no paths). When the database cannot be read, data.current_known is false, data.pending null, data.current_error the failed command, data.current_reason why (odbc_driver_missing with data.current_driver and data.current_install {package, commands, url, component}, database_unreachable, login_failed or unknown), data.current_cause the last meaningful line alembic printed and data.current_next what to do; the history is still there. Read-only: nothing is written and no restore point is taken. To apply: dev_task migrate; to write a migration: dev_task revision.", "dev --target site --migrations", kDevMigrationsParams};
// Without an id the newest restore point is used, so after two writing tasks the default undoes
// the second one only.
constexpr ParamDef kDevTaskUndoParams[] = {
    {Bind::kBare, "", "", "service", "The catalog service, for example dorvane", true, Kind::kString},
    {Bind::kFlag, "--restore-point", "", "restore_point", "The restore point's id (default: the newest)", false, Kind::kString},
    {Bind::kFlag, "--vm", "", "vm", "The local VM (default: the only one)", false, Kind::kString},
};
// It closes open connections and drops what was written since the restore point, whoever wrote it,
// not just the task's own changes. With no restore point nothing is touched.
constexpr ToolDef kDevTaskUndo{"dev_task_undo", "Put a service's databases in the local VM back to the restore point its last writing task (dev_task) took: what was written since is lost and the service's open connections are closed while it restores; ask the person first. data.restored {id, databases}; code 5 with data.state no_restore_point when there is none (nothing changed).", "dev --target site --task-undo", kDevTaskUndoParams};
// Six tools on a row that has no main tool: `dev` itself starts long-running work and is the
// person's, but these six calls each give an answer and end.
constexpr const ToolDef* kDevExtras[] = {&kDevDoctor, &kDevStatus, &kDevExec, &kDevTask, &kDevMigrations, &kDevTaskUndo};
// Covers the whole life of a service run against an environment: find or start the environment,
// read its configuration, set the route and take it back. The tools for the local site need few of
// these.
constexpr ApiRoute kDevRoutes[] = {{"GET", "/api/me"}, {"GET", "/api/dev/cli"}, {"GET", "/api/dev/definitions"}, {"POST", "/api/dev/environments"}, {"GET", "/api/dev/environments/{id}"}, {"PUT", "/api/dev/environments/{id}/routes/{service}"}, {"DELETE", "/api/dev/environments/{id}/routes/{service}"}, {"GET", "/api/dev/environments/{id}/config/{app}"}};
// Own grants only; creating and revoking have rows without a tool, so an agent can see what was
// delegated to it and cannot widen it.
constexpr ToolDef kIssuesGrantsList{"issues_grants_list", "List only your own execution delegation grants.", "issues grants list", {}};
// The collection, which `issues grants create` posts to.
constexpr ApiRoute kIssuesGrantsListRoutes[] = {{"GET", "/api/execution-grants"}};
// The canonical form of the UUID, as the list gives it.
constexpr ParamDef kIssuesGrantsGetParams[] = {
    {Bind::kBare, "", "", "id", "Canonical grant UUID", true, Kind::kString},
};
// Limited to the person's own grants like the list, so knowing an id does not open another
// person's.
constexpr ToolDef kIssuesGrantsGet{"issues_grants_get", "Read only your own execution grant.", "issues grants get", kIssuesGrantsGetParams};
// The read of one grant; the revocation is an action below the same id.
constexpr ApiRoute kIssuesGrantsGetRoutes[] = {{"GET", "/api/execution-grants/{id}"}};
// The description holds the default project, joined at compile time from the constant that the
// command itself uses, so the text cannot name another default.
constexpr ParamDef kIssuesStatusParams[] = {
    {Bind::kFlag, "--project", "", "project", project_param_text(), false, Kind::kString},
};
// The state of the loop by label, without reasons. When an issue waits in review, `issues_gate`
// says why.
constexpr ToolDef kIssuesStatus{"issues_status", "The issues of the autonomy loop by label (agent::ready, working, review, blocked, hold) with their merge request, its pipeline state and the dispatcher's timings. Read-only.", "issues status", kIssuesStatusParams};
// The dispatcher's part of the answer; the issues and merge requests come from GitLab.
constexpr ApiRoute kIssuesStatusRoutes[] = {{"GET", "/api/loop/status"}};
// The two GitLab resources that are joined to the loop's state.
constexpr std::string_view kIssuesStatusOthers[] = {"GitLab: issues, merge_requests"};
// The numbers are taken as a list of strings, so several can be given with a repeated `--mr`.
// `delivery` changes what counts as proof, so a decision made with `local` can differ from one
// made with `ci`.
constexpr ParamDef kIssuesGateParams[] = {
    {Bind::kFlag, "--project", "", "project", project_param_text(), false, Kind::kString},
    {Bind::kFlag, "--mr", "", "mr", "Only these merge request numbers (repeatable)", false, Kind::kStringList},
    {Bind::kFlag, "--delivery", "", "delivery", "What proves a merge request's head: ci (its pipeline) or local (the just verify stamp of the head); default TAVREL_DELIVERY, else ci", false, Kind::kString},
};
// An explanation and not an action: `needs_human` comes with its reasons, and asking again does
// not change it. A merge request outside the review label is not judged.
constexpr ToolDef kIssuesGate{"issues_gate", "Why a merge request of the autonomy loop is or is not merged: per merge request of an agent::review issue, the merge gate's decision (eligible or needs_human), its tier and the reasons (pipeline, behind main, reviews, protected paths, size, tier rollout, kill switch). Read-only: it never merges.", "issues gate", kIssuesGateParams};
// Users are read next to the merge requests and issues because reviews are part of the decision.
constexpr std::string_view kIssuesGateOthers[] = {"GitLab: merge_requests, issues, users"};
// The milestone may be left out here, and the earliest due active one is taken. The close check
// below requires it.
constexpr ParamDef kIssuesHardeningStatusParams[] = {
    {Bind::kFlag, "--project", "", "project", project_param_text(), false, Kind::kString},
    {Bind::kFlag, "--milestone", "", "milestone", "The milestone's title (default: the earliest due active milestone)", false, Kind::kString},
};
// The commit of the run belongs to the number: survivors counted on an older commit say nothing
// about what was merged since.
constexpr ToolDef kIssuesHardeningStatus{"issues_hardening_status", "The hardening ledger of a milestone (milestone mode): its issue, how many mutants survive the nightly mutation run on main and the main commit of that run. Read-only.", "issues hardening status", kIssuesHardeningStatusParams};
// The ledger is an issue found through its milestone, so both are read.
constexpr std::string_view kIssuesHardeningStatusOthers[] = {"GitLab: milestones, issues"};
// Required here, unlike in the status, so that a milestone is not judged by a default.
constexpr ParamDef kIssuesHardeningCloseCheckParams[] = {
    {Bind::kFlag, "--project", "", "project", project_param_text(), false, Kind::kString},
    {Bind::kFlag, "--milestone", "", "milestone", "The milestone's title", true, Kind::kString},
};
// Two conditions have to hold together: no surviving mutant, and a run made on main's present
// head. With zero survivors and one merge since the run, the answer is `stale_run` and not a pass.
constexpr ToolDef kIssuesHardeningCloseCheck{"issues_hardening_close_check", "Whether a milestone may close: its hardening ledger counts no surviving mutant and its run is main's head (nothing merged since without mutation testing). Fails with the reason (no_ledger, survivors, run_unknown, head_unknown, stale_run) otherwise. Read-only.", "issues hardening close-check", kIssuesHardeningCloseCheckParams};
// The branch is read for main's head, which is compared with the commit of the run.
constexpr std::string_view kIssuesHardeningCloseCheckOthers[] = {"GitLab: issues, repository/branches"};
// `days` sets the length of one window, and the command compares two of them: with 7 it looks at
// the last week and the one before, so 14 days of history are used. `ref` matters when the
// checkout's remote is not called origin.
constexpr ParamDef kHealthParams[] = {
    {Bind::kFlag, "--days", "", "days", "Days in a window, 1 to 90 (default 7)", false, Kind::kInteger},
    {Bind::kFlag, "--project", "", "project", project_param_text(), false, Kind::kString},
    {Bind::kFlag, "--ref", "", "ref", "The ref of main in the checkout (default origin/main)", false, Kind::kString},
};
// Run it in a checkout of the repository, as part of the numbers come from its git history. A null
// means unknown and must not be shown as zero.
constexpr ToolDef kHealth{"health", "The repository's health as trends, from git and GitLab: DORA (merges per day, lead time claim to merge, change failure rate, time to restore a red main) for the window and the one before it, debt (the files that change most, lizard and jscpd findings on main), tests (open flaky issues, the nightly mutation score) and the board (needs::human, agent::blocked, the age of the ready queue). Read-only; run it in a checkout of the repository. Unknown values are null.", "health", kHealthParams};
// The second entry is the local history and not a service: the row has no portal route.
constexpr std::string_view kHealthOthers[] = {"GitLab: merge_requests, pipelines, jobs, issues", "git log"};
// How far back the series reach; here it is one range and not two windows as for `health`.
constexpr ParamDef kHealthHistoryParams[] = {
    {Bind::kFlag, "--days", "", "days", "How far back, 1 to 90 (default 30)", false, Kind::kInteger},
};
// Shows what was pushed earlier with `tavrel health --push`, so a gap in the series is a time
// without a push. To measure now, use `health`.
constexpr ToolDef kHealthHistory{"health_history", "The repository health gauges that `tavrel health --push` writes, over time: the current value, the first value of the range and a series per metric (merges per day, lead time median and p90, change failure rate, time to restore, mutation score, flaky tests, lizard and jscpd findings, the board). Admins only. Read-only. Empty with a note when nothing was pushed yet.", "health history", kHealthHistoryParams};
// Read from the portal's metrics, so it works without a checkout.
constexpr ApiRoute kHealthHistoryRoutes[] = {{"GET", "/api/observability/repo-health"}};
// A sliding window or a calendar day in UTC. `date` takes the place of the window, so do not
// combine it with `days`.
constexpr ParamDef kLoopSummaryParams[] = {
    {Bind::kFlag, "--days", "", "days", "Window length in days ending now, 1 to 30 (default 1)", false, Kind::kInteger},
    {Bind::kFlag, "--date", "", "date", "A UTC calendar day, YYYY-MM-DD, instead of the sliding window", false, Kind::kString},
};
// Reads files of the machine it runs on, and a missing file counts as empty. Run on another
// machine than the dispatcher's, it gives zeros and no error.
constexpr ToolDef kLoopSummary{"loop_summary", "One day of the autonomy loop from the dispatcher's journal and the loop-metrics spool: issues claimed, merged, blocked and returned to ready, fix rounds (in total and per issue), and tokens and cost per author kind (cost is null for a model without a TAVREL_LOOP_PRICE_* price). Read-only; reads the state directory of the machine it runs on, a missing file counts as empty.", "loop-summary", kLoopSummaryParams};
// Both entries are local files: the column names what a command reads outside the portal, whatever
// its kind.
constexpr std::string_view kLoopSummaryOthers[] = {"dispatch.jsonl", "loop metrics spool"};
// For deciding before starting something large from inside a workspace, where the host's own
// memory cannot be seen.
constexpr ToolDef kOpsCapacity{"ops_capacity", "Memory headroom of the platform host and the compute hosts, measured by the portal on the host (admins and operators): the reading the never-block-the-platform rule needs from inside a workspace.", "ops capacity", {}};
// `{op}` is the name of the operation. The same general path serves the targets, the room's status
// and the backups list.
constexpr ApiRoute kOpsCapacityRoutes[] = {{"GET", "/api/ops/{op}"}};
// The targets as the portal sees them. The `target` commands look at the local checkout's choice
// and can give another answer.
constexpr ToolDef kOpsTargets{"ops_targets", "The lab targets (ready or not, the active one), read by the portal (admins and operators).", "ops targets", {}};
// The same path as for the capacity, with another operation in the place of `{op}`.
constexpr ApiRoute kOpsTargetsRoutes[] = {{"GET", "/api/ops/{op}"}};
// Used by a row without a tool: a conversation is a person's, and the agent's tools in this group
// read it.
constexpr ApiRoute kChatNewRoutes[] = {{"POST", "/api/chat/conversations"}};
// With `project:<id>` the list holds one project's conversations; without a scope it covers all.
constexpr ParamDef kChatLsParams[] = {
    {Bind::kFlag, "--scope", "", "scope", "Only this scope: `system` or `project:<id>`; default: every scope", false, Kind::kString},
};
// The ids go into `chat_show`. The order follows the last update, so a conversation that was
// continued moves to the top.
constexpr ToolDef kChatLs{"chat_ls", "The caller's chat conversations (admins), most recently updated first: id, scope, model, effort, provider. Read-only.", "chat ls", kChatLsParams};
// The GET on the path that `chat new` posts to.
constexpr ApiRoute kChatLsRoutes[] = {{"GET", "/api/chat/conversations"}};
// An id from the list; only the caller's own conversations can be read, whatever id is passed.
constexpr ParamDef kChatShowParams[] = {
    {Bind::kBare, "", "", "id", "The conversation's id (`chat_ls`)", true, Kind::kString},
};
// Messages run from the oldest on, the reverse of the list of conversations, so the last one is
// the newest.
constexpr ToolDef kChatShow{"chat_show", "One chat conversation with its messages, oldest first (admins; only the caller's own, else code 5). Read-only.", "chat show", kChatShowParams};
// The same path as the sending of a message, which is a POST.
constexpr ApiRoute kChatShowRoutes[] = {{"GET", "/api/chat/conversations/{id}/messages"}};
// The allowed values for a conversation; choosing one is the person's, through `chat model`.
constexpr ToolDef kChatModels{"chat_models", "The models and effort levels a chat conversation may use (admins): model, provider, efforts. Read-only.", "chat models", {}};
// The plural path is the list of models; switching one is a PATCH on a conversation.
constexpr ApiRoute kChatModelsRoutes[] = {{"GET", "/api/chat/models"}};
// PATCH, since it changes some settings of the conversation and its messages stay.
constexpr ApiRoute kChatModelRoutes[] = {{"PATCH", "/api/chat/conversations/{id}"}};
// Two bare words, so the project comes before the number. The project is required although its
// text shows the lab's path: that is an example to copy and not a default.
constexpr ParamDef kChatProposalParams[] = {
    {Bind::kBare, "", "", "project", issue_project_param_text(), true, Kind::kString},
    {Bind::kBare, "", "", "iid", "The issue's number", true, Kind::kInteger},
};
// The digest ties an approval to the text that was read: if the title or the description changes,
// the digest does too.
constexpr ToolDef kChatProposal{"chat_proposal", "An issue the coordinator proposed, as the caller's GitLab account reads it (admins): title, description, state, labels, ready and the digest of its title and description. Read-only.", "chat proposal", kChatProposalParams};
// The proposal is read through the portal as the caller's own GitLab account, so someone who
// cannot see the issue does not get it here either.
constexpr ApiRoute kChatProposalRoutes[] = {{"GET", "/api/chat/proposals"}};
// Separate from reading the proposal. It has no tool, since an approval has to come from a person
// on the portal's page.
constexpr ApiRoute kChatApproveRoutes[] = {{"POST", "/api/chat/approvals"}};
// The answer is a stream that stays open while the reply is written, which does not fit a tool
// that gives one result.
constexpr ApiRoute kChatSendRoutes[] = {{"POST", "/api/chat/conversations/{id}/messages"}};
// The filters can be combined. The value for `app` is an application's name and the one for
// `scale` a word such as `site`.
constexpr ParamDef kDataPacksListParams[] = {
    {Bind::kFlag, "--app", "", "app", "Only the packs of this application", false, Kind::kString},
    {Bind::kFlag, "--scale", "", "scale", "Only the packs of this scale (for example `site`)", false, Kind::kString},
};
// The ids are the `pack` argument of both `data_use` and `data_load_pack`.
constexpr ToolDef kDataPacksList{"data_packs_list", "List data packs with id, kind, version, databases and size. Filter by application and scale.", "data ls", kDataPacksListParams};
// Reads the packs the portal offers, not the ones in use; those are seen with `data_current`.
constexpr ApiRoute kDataLsRoutes[] = {{"GET", "/api/data/packs"}};
// The environment has a default only when the caller has a single one. The version falls back to
// the portal's current one, so name it to get the same data again later.
constexpr ParamDef kDataUseParams[] = {
    {Bind::kBare, "", "", "pack", "A pack of `data_packs_list`", true, Kind::kString},
    {Bind::kFlag, "--version", "", "version", "The pack's version; default: the portal's current one", false, Kind::kString},
    {Bind::kFlag, "--env", "", "env", "The environment; default: the caller's only one", false, Kind::kString},
};
// Exit 3 is not a failure but a pack that is not ready yet: the same call made later finishes the
// work. `changed` false means that the environment was left as it was.
constexpr ToolDef kDataUse{"data_use", "Put a data pack in an environment (idempotent: `changed` false when it already runs on it). Exit 3 / `queued`: the pack is still being prepared, run the same tool again later (see `next`).", "data use", kDataUseParams};
// This path starts with `environments`, without the `dev` part that the commands of the `env`
// group have.
constexpr ApiRoute kDataUseRoutes[] = {{"POST", "/api/environments/{id}/data"}};
// The same default as for `data_use`, so the two can be called one after the other without naming
// the environment.
constexpr ParamDef kDataCurrentParams[] = {
    {Bind::kFlag, "--env", "", "env", "The environment; default: the caller's only one", false, Kind::kString},
};
// The version matters as much as the name: `data_use` with a newer version of the same pack is a
// change.
constexpr ToolDef kDataCurrent{"data_current", "The data pack an environment runs on (pack, version, state).", "data current", kDataCurrentParams};
// The GET on the path that sets the pack.
constexpr ApiRoute kDataCurrentRoutes[] = {{"GET", "/api/environments/{id}/data"}};
// Says whether the room is running, which decides whether its backups can be listed.
constexpr ToolDef kDataRoomStatus{"data_room_status", "The learner's clean room: instance, network card, backups volume and the backups in it (admins and operators).", "data room status", {}};
// The general operation read, with the room's status as the operation.
constexpr ApiRoute kDataRoomStatusRoutes[] = {{"GET", "/api/ops/{op}"}};
// The image is named by digest and not by tag, so what runs is exactly what was chosen: `sha256:`
// and 64 hexadecimal digits.
constexpr ParamDef kDataRoomUpParams[] = {
    {Bind::kFlag, "--learner", "", "learner", "The learner image by digest: registry/name@sha256:<64 hex>", true, Kind::kString},
};
// Takes many minutes, so follow the run and do not start it again. A refusal for memory leaves the
// host as it was.
constexpr ToolDef kDataRoomUp{"data_room_up", "Launch the learner's clean room (admins; ~10-15 min; refused when the host has no memory for it).", "data room up", kDataRoomUpParams};
// The POST starts the operation and the GET follows its run. The same pair serves the other long
// commands of the room.
constexpr ApiRoute kDataRoomUpRoutes[] = {{"POST", "/api/ops/{op}"}, {"GET", "/api/ops/runs/{id}"}};
// The volume is kept, so a room launched later has its backups again.
constexpr ToolDef kDataRoomDown{"data_room_down", "Delete the learner's clean room; the backups volume stays (admins).", "data room down", {}};
// Deleting is a run too and is followed in the same way as the launch.
constexpr ApiRoute kDataRoomDownRoutes[] = {{"POST", "/api/ops/{op}"}, {"GET", "/api/ops/runs/{id}"}};
// An empty list has two meanings: no backups, or a room that is not running. `data_room_status`
// tells which.
constexpr ToolDef kDataBackups{"data_backups", "The backups in the room's volume (names only; none listed when the room is not running).", "data backups", {}};
// `--mine` is fixed, so this tool stays with the person's own backups; the volume's list is the
// other tool on the same row. It reads, and loading or deleting remains with the person.
constexpr ToolDef kDataMyBackups{"data_my_backups", "The person's own backups in the sealed learning room (names, sizes, dates; never content). Use when the person asks what they loaded; an agent never loads or deletes backups.", "data backups --mine", {}};
// Makes `data_my_backups` a second tool of the `data backups` command, which differs from the
// first in its fixed words.
constexpr const ToolDef* kDataBackupsExtras[] = {&kDataMyBackups};
// The first request lists the room's volume and the second the person's own backups, one for each
// of the row's two tools.
constexpr ApiRoute kDataBackupsRoutes[] = {{"GET", "/api/ops/{op}"}, {"GET", "/api/data/room/my-backups"}};
// The DELETE for one named backup of the person. Its row has no tool.
constexpr ApiRoute kDataRemoveRoutes[] = {{"DELETE", "/api/data/room/my-backups/{name}"}};
// The database is needed when a backup holds more than one; otherwise it can be left out.
constexpr ParamDef kDataDescribeParams[] = {
    {Bind::kBare, "", "", "backup", "A backup of `data_backups`", true, Kind::kString},
    {Bind::kFlag, "--database", "", "database", "The database inside the backup", false, Kind::kString},
};
// Looks at a backup and keeps no profile, so it can be run before `data_learn` to see what is in
// the file.
constexpr ToolDef kDataDescribe{"data_describe", "Schema report of a backup in the room, no profile (admins; ~5-20 min): gates, tables and counts, never data.", "data describe", kDataDescribeParams};
// Started and followed as a run, since it can take some 20 minutes.
constexpr ApiRoute kDataDescribeRoutes[] = {{"POST", "/api/ops/{op}"}, {"GET", "/api/ops/runs/{id}"}};
// `rules` is a file name inside the repository's rules folder and not a path on the caller's
// machine, so it has no local path mark. The revision is a commit id of 7 to 40 hexadecimal
// digits.
constexpr ParamDef kDataLearnParams[] = {
    {Bind::kBare, "", "", "backup", "A backup of `data_backups`", true, Kind::kString},
    {Bind::kFlag, "--rules", "", "rules", "A rules file of lab/data/rules/, by name", true, Kind::kString},
    {Bind::kFlag, "--database", "", "database", "The database inside the backup", false, Kind::kString},
    {Bind::kFlag, "--revision", "", "revision", "Repository revision for the runner manifest (7-40 hex)", false, Kind::kString},
};
// What leaves the room is a profile and not the data. It is the step before `data_push`, which
// needs that profile.
constexpr ToolDef kDataLearn{"data_learn", "Learn a backup in the room with a rules file: the profile comes out, nothing else (admins; ~15-60 min).", "data learn", kDataLearnParams};
// The long run of the group, up to about an hour, so the GET on the run is what a caller repeats.
constexpr ApiRoute kDataLearnRoutes[] = {{"POST", "/api/ops/{op}"}, {"GET", "/api/ops/runs/{id}"}};
// A backup without a learn has no profile to push, so `data_learn` has to be finished first.
constexpr ParamDef kDataPushParams[] = {
    {Bind::kBare, "", "", "backup", "A backup with a profile brought out by `data_learn`", true, Kind::kString},
};
// Pushes the result of the last learn, so a second learn of the same backup with other rules
// replaces what will be pushed.
constexpr ToolDef kDataPush{"data_push", "Push the profile of the last learn of a backup to Ruriva's inbox (admins).", "data push", kDataPushParams};
// The same pair of requests as for the other operations: start, then follow.
constexpr ApiRoute kDataPushRoutes[] = {{"POST", "/api/ops/{op}"}, {"GET", "/api/ops/runs/{id}"}};
// The portal keeps a cached reading of the hosts; ask for a new one after a change, as it costs a
// round over the hosts.
constexpr ParamDef kAppsListParams[] = {
    {Bind::kFlag, "--refresh", "", "refresh", "Read the hosts again instead of the portal's cache", false, Kind::kBoolean},
};
// Gives the names that the other `apps` tools take. Health comes with its reason, so a failing
// application need not be opened to learn why.
constexpr ToolDef kAppsList{"apps_list", "Every application of the fleet: desired version, health and its reason, counts per host (operators and admins). Read-only.", "apps list", kAppsListParams};
// One path for the fleet; a single application adds its name.
constexpr ApiRoute kAppsListRoutes[] = {{"GET", "/api/applications"}};
// The fleet's name for the application, as listed.
constexpr ParamDef kAppsShowParams[] = {
    {Bind::kBare, "", "", "app", "The application's name (`apps_list`)", true, Kind::kString},
};
// Some fields come twice, under a new and an old name. Read the new one, `updates` and
// `last_update`, since the old names end with the next release.
constexpr ToolDef kAppsShow{"apps_show", "One application: its hosts, links, non-secret configuration keys and update history (`updates`, also sent as `deployments`, its old name, until the next release; each host's `last_update` likewise as `last_deployment`) (operators and admins). Read-only.", "apps show", kAppsShowParams};
// Also the start of the paths for events and dependencies of the application.
constexpr ApiRoute kAppsShowRoutes[] = {{"GET", "/api/applications/{app}"}};
// Three bare words in a fixed order: application, host, run. `after` is a sequence number, so a
// caller that has seen events up to 40 passes 40 and gets those from 41 on.
constexpr ParamDef kAppsEventsParams[] = {
    {Bind::kBare, "", "", "app", "The application's name", true, Kind::kString},
    {Bind::kBare, "", "", "host", "The fleet host (SITE-...)", true, Kind::kString},
    {Bind::kBare, "", "", "id", "The run's id (`apps_show` updates: its update history)", true, Kind::kString},
    {Bind::kFlag, "--after", "", "after", "Only the events after this sequence", false, Kind::kInteger},
};
// To follow an update, repeat the call with the `next` of the previous answer as `after`. The
// summary comes each time, so the end can be seen even when there are no new events.
constexpr ToolDef kAppsEvents{"apps_events", "One update of an application on a server as it runs: its summary and the events after `after` (use the previous answer's `next`); the summary is `update` (also sent as `deployment`, its old name, until the next release). Read-only.", "apps events", kAppsEventsParams};
// The run is found below its application and host, as its id belongs to that host.
constexpr ApiRoute kAppsEventsRoutes[] = {{"GET", "/api/applications/{app}/runs/{host}/{id}/events"}};
// Three bare words, where the environment and the server come before the application. `before`
// with the previous answer's `next_before` pages back in time.
constexpr ParamDef kAppsTimelineParams[] = {
    {Bind::kBare, "", "", "environment", "The fleet environment (`fleet_environments`)", true, Kind::kString},
    {Bind::kBare, "", "", "host", "The fleet server (`fleet_environment` servers)", true, Kind::kString},
    {Bind::kBare, "", "", "app", "The application as the server's agent names it", true, Kind::kString},
    {Bind::kFlag, "--since", "", "since", "Only events at or after this RFC 3339 time", false, Kind::kString},
    {Bind::kFlag, "--before", "", "before", "Only events before this RFC 3339 time (the previous answer's `next_before`)", false, Kind::kString},
    {Bind::kFlag, "--limit", "", "limit", "At most this many events, 1 to 1000 (200)", false, Kind::kInteger},
    {Bind::kFlag, "--kind", "", "kind", "Only these kinds, separated by commas", false, Kind::kString},
};
// Health, actions and errors of one application in one order by time. Output of the process is
// left out, so a crash shows here as an exit and its text has to be looked for elsewhere.
constexpr ToolDef kAppsTimeline{"apps_timeline", "One application's evidence on one server from the ov indexer: its events newest first (health, reconcile, action, deployment, error, started, exited; never stdout or stderr), `next_before` to page back, its incidents on that server and its latest release's health in the environment (operators and admins). Read-only.", "apps timeline", kAppsTimelineParams};
// Goes through the server and not through the application's own path, because the name is the one
// the server's agent uses.
constexpr ApiRoute kAppsTimelineRoutes[] = {{"GET", "/api/applications/servers/{environment}/{host}/apps/{app}/timeline"}};
// The same three words in the same order as for `apps_timeline`, so a server found there can be
// passed on unchanged.
constexpr ParamDef kAppsMigrationsIssueParams[] = {
    {Bind::kBare, "", "", "environment", "The fleet environment (`fleet_environments`)", true, Kind::kString},
    {Bind::kBare, "", "", "host", "The fleet server (`fleet_environment` servers)", true, Kind::kString},
    {Bind::kBare, "", "", "app", "The application as the server's agent names it (`apps_timeline`)", true, Kind::kString},
};
// Tied to a failing check: without one the portal answers 409 and writes nothing. A second call
// adds a note to the open issue, so one server's problem does not produce several issues.
constexpr ToolDef kAppsMigrationsIssue{"apps_migrations_issue", "Open a GitLab issue for developers in the application's repository (from its tavrel-fleet recipe) when its `migrations` health check fails on a server: a read-only diagnosis from the server's telemetry (cause, probe time, the failing execution's error lines, versions, next steps), written as the portal's fleet user; asking again adds a note to the open issue (`existing: true`). Answers `{url, iid, project, existing}`; 409 when the check is not failing or the recipe has no repository on the lab GitLab (operators and admins). Writes to GitLab, never to the server.", "apps migrations-issue", kAppsMigrationsIssueParams};
// A POST, as it writes an issue to GitLab; it is below the same server and application as the
// timeline.
constexpr ApiRoute kAppsMigrationsIssueRoutes[] = {{"POST", "/api/applications/servers/{environment}/{host}/apps/{app}/migrations-issue"}};
// The whole fleet at once; for one application `deps_show` is shorter.
constexpr ToolDef kDepsGraph{"deps_graph", "The dependency graph of the applications: edges, databases and compatibility findings. Read-only.", "apps deps graph", {}};
// Stands apart from the path of the applications, as the graph belongs to no single one.
constexpr ApiRoute kAppsDepsGraphRoutes[] = {{"GET", "/api/dependencies"}};
// One application, and its name has to be one from the fleet's list.
constexpr ParamDef kDepsShowParams[] = {
    {Bind::kBare, "", "", "app", "The application's name (`apps_list`)", true, Kind::kString},
};
// Two directions in one answer: what the application needs, and what would be affected if it
// changed.
constexpr ToolDef kDepsShow{"deps_show", "One application's dependencies and dependents. Read-only.", "apps deps show", kDepsShowParams};
// The same graph seen from one application, therefore below its path.
constexpr ApiRoute kAppsDepsShowRoutes[] = {{"GET", "/api/applications/{app}/dependencies"}};
// Each item pairs a name with a version, for example `app=1.14.0`, and up to 32 can be asked about
// together. `apps` is given with a repeated `--app`.
constexpr ParamDef kDepsClosureParams[] = {
    {Bind::kFlag, "--app", "", "apps", "Applications at a version, `app=1.14.0` (1 to 32)", false, Kind::kStringList},
    {Bind::kFlag, "--include-prereleases", "", "include_prereleases", "Compare pre-releases by precedence only", false, Kind::kBoolean},
};
// Ask for the applications together and not one by one: the closure has to hold for the whole set
// of versions.
constexpr ToolDef kDepsClosure{"deps_closure", "Everything that must be installed with the given applications at the given versions, and whether it is ready. Read-only.", "apps deps closure", kDepsClosureParams};
// A POST although nothing is written: the list of applications and versions travels in the
// request.
constexpr ApiRoute kAppsDepsClosureRoutes[] = {{"POST", "/api/dependencies/closure"}};
// Unknown is kept apart from good and bad: `behind` null does not mean up to date, and `available`
// is null with `unread` when the versions could not be read. An expired exception still applies;
// `expired` asks for a decision and changes nothing.
constexpr ToolDef kFleetEnvironments{"fleet_environments", "Every fleet environment, in promotion order: `{environments: [{name, connected, label, risk, order, servers, applications, pending_changes, last_result: {ok, at, change_id}|null, needs_approvals, state: ok|failing|unreachable|pending_approval|unobserved|defined, server_problems: {failing, unreachable, pending_approval, unobserved}, versions: [{application, running, desired, at_desired, behind, latest: {follows: stable|next|release, applied, available, unread}|null}], expired: [{application, level: site|server, target, reason, until}]}], problems: [{path, line?, message}]}` (`order`: 0 = the first environment a change goes through (by the `order` of environments/<id>.yaml, unset last, then fewer approvals first, then the name); `needs_approvals`: the standard count, lab and dev 0, preprod and production 1, individual change kinds may differ; `state`: the worst state of its servers (`defined` when not connected), the one Today's headline and the card read; `server_problems`: its servers in each non-ok state of `fleet_environment`; `versions`: one per application pinned there, by name, with `running` the distinct installed releases newest first (empty when none could be read), `desired` the fleet's pin, `at_desired` true when something runs and all of it is the same release as `desired` (numeric parts as numbers, extra trailing build parts ignored: 16.0.5044.1000 = 16.0.5044, 3.0.05311 = 3.0.5311), `behind` the newest version the nearest earlier environment that pins it runs, when something runs here and that one is a strictly newer release than the newest here (else null: unknown is not behind), `latest` when the environment's level follows the latest of a line (it updates itself; null when it pins a version): `applied` the version its servers have, `available` the newest signed version of that line published after it (stable: releases only; next or release: that line's nightly builds), `unread` why the published versions could not be read (then `available` is null: nobody knows); `expired`: the sites' and servers' exceptions whose `until` has passed (they still apply: nothing changes by itself; Today offers to update, change the exception or remove it); unreadable per-object YAML files appear in `problems`). Read-only.", "fleet envs", {}};
// The overview of all environments; details of the servers need the request with a name.
constexpr ApiRoute kFleetEnvsRoutes[] = {{"GET", "/api/fleet/environments"}};
// The environment is the first bare word in most commands of this group, so the same name can be
// carried from one call to the next.
constexpr ParamDef kFleetEnvironmentParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
};
// A null in `connected` or `version` means that a source could not be read, and `unread` names it.
// `actions` is what the caller may plan now, so look there before calling `fleet_plan` for a
// server.
constexpr ToolDef kFleetEnvironment{"fleet_environment", "One fleet environment: its risk and servers `{name, label, site, place, second_instance, state: defined|ok|pending_approval|unobserved|unreachable|failing|retiring|retired, role: string|null (roles.yaml), connected: bool|null, read_at, source: lab|agent|null, unread: [{source, reason}], applications: [{name, version, desired_version, previous_version, state: ok|outdated|missing|failing|unknown, reason}], paused, reboot_pending, actions: [kind]}` (the server's one state, the same on every screen: `connected` null and `version` null with `state` unknown when it could not be read, `unread` naming each source that failed: lab_machines, lab_machine, ov_status, agent_telemetry, fleet_repository) (`actions`: the kinds the caller may plan on it now; `previous_version`: the version a `back` of the application on this server goes to, null when no done change brought its current version there), its pending and latest changes, `needs_approvals`, whether the caller `can_request`, and `problems: [{path, line?, message}]` for any unreadable per-object YAML files. Read-only.", "fleet env", kFleetEnvironmentParams};
// One environment by name; its versions, changes, calendar and secrets are below this path.
constexpr ApiRoute kFleetEnvRoutes[] = {{"GET", "/api/fleet/environments/{env}"}};
// Both are needed because `current_on` is about the servers of that environment.
constexpr ParamDef kFleetVersionsParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
    {Bind::kBare, "", "", "application", "The application's name", true, Kind::kString},
};
// `signed` and `current_on` help to choose: the newest version need not be the one that runs
// anywhere. The value goes into `fleet_plan` as `version`.
constexpr ToolDef kFleetVersions{"fleet_versions", "The versions of an application, newest first: `[{version, published, signed, current_on: [server]}]`. Read-only.", "fleet versions", kFleetVersionsParams};
// The environment comes before the application in the path, in the order of the two arguments.
constexpr ApiRoute kFleetVersionsRoutes[] = {{"GET", "/api/fleet/environments/{env}/applications/{application}/versions"}};
// The same two words as for `fleet_versions`: one tells what exists and the other why a server has
// what it has.
constexpr ParamDef kFleetLayersParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
    {Bind::kBare, "", "", "application", "The application's name", true, Kind::kString},
};
// The most specific level wins. A server with an exception of its own keeps that version even when
// the site or the environment moves, so look here when an update left a server behind.
constexpr ToolDef kFleetLayers{"fleet_layers", "Where each server's version of an application in an environment comes from (#962: server > site > environment, the most specific wins): `{environment, application, level: {value, follows, applied}, sites: [{site, value, follows, applied, reason, until, expired, servers}], exceptions: [{server, value, follows, applied, reason, until, expired}], servers: [{server, version, origin: environment|site|server, site?, follows, exception?: {reason, until, expired}}]}` (`value`: an exact version or `latest`; `follows`: stable|next|release when it follows the latest, else null; `applied`: the exact version it gives, for the latest the one its servers already have; `expired`: `until` is past, nothing changes by itself). Read-only.", "fleet layers show", kFleetLayersParams};
// A read of the portal's view. The commands that check or migrate a checkout's layers work on
// files and have no tool.
constexpr ApiRoute kFleetLayersShowRoutes[] = {{"GET", "/api/fleet/environments/{env}/applications/{application}/layers"}};
// Joins the machines of the topology with what exists, so one that was not created yet is listed
// as well.
constexpr ToolDef kFleetLabMachines{"fleet_lab_machines", "List lab topology machines and their fleet and VM state.", "fleet lab machines", {}};
// The environment is written into the path as `lab`, so the command has no environment argument
// and cannot reach another one.
constexpr ApiRoute kFleetLabMachinesRoutes[] = {{"GET", "/api/fleet/environments/lab/machines"}};
// The id comes from the topology, so a machine can be created only if it is planned there.
constexpr ParamDef kFleetLabMachineCreateParams[] = {
    {Bind::kBare, "", "", "machine", "Topology machine id", true, Kind::kString},
};
// It goes further than making a VM: its adoption into the fleet is requested as well. A refusal
// for capacity is not a reason to try again in a loop.
constexpr ToolDef kFleetLabMachineCreate{"fleet_lab_machine_create", "Create a lab topology machine and request its adoption. Refused when capacity is unavailable.", "fleet lab machine create", kFleetLabMachineCreateParams};
// The POST on the list of the lab's machines, with the lab fixed in the path.
constexpr ApiRoute kFleetLabMachineCreateRoutes[] = {{"POST", "/api/fleet/environments/lab/machines"}};
// One environment; the backends are set for each of them separately.
constexpr ParamDef kFleetBackendsShowParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
};
// Shows whether credentials are there and not what they are, so an agent can see what is missing
// and ask a person to set it.
constexpr ToolDef kFleetBackendsShow{"fleet_backends_show", "Show the backend URLs and credential status.", "fleet backends show", kFleetBackendsShowParams};
// The reading side of the path that `fleet backends set` writes.
constexpr ApiRoute kFleetBackendsShowRoutes[] = {{"GET", "/api/fleet/environments/{env}/backends"}};
// Takes credentials, which is why its row has a reason and no tool, while reading, checking and
// planning have tools.
constexpr ApiRoute kFleetBackendsSetRoutes[] = {{"PUT", "/api/fleet/environments/{env}/backends"}};
// The same argument as for showing the backends.
constexpr ParamDef kFleetBackendsCheckParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
};
// Tries the credentials against the services, while `fleet_backends_show` reports what is stored.
constexpr ToolDef kFleetBackendsCheck{"fleet_backends_check", "Check Ruriva and Vault credentials and connectivity.", "fleet backends check", kFleetBackendsCheckParams};
// A POST, because the portal makes new connections for it.
constexpr ApiRoute kFleetBackendsCheckRoutes[] = {{"POST", "/api/fleet/environments/{env}/backends/check"}};
// The plan is made for the environment as it is stored, so there is nothing to pass but its name.
constexpr ParamDef kFleetBackendsPlanParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
};
// The last step open to an agent: it can prepare the plan, and applying it is for a person.
constexpr ToolDef kFleetBackendsPlan{"fleet_backends_plan", "Plan the environment backends.", "fleet backends plan", kFleetBackendsPlanParams};
// Plan and apply are two requests, so that what a person confirms has been seen first.
constexpr ApiRoute kFleetBackendsPlanRoutes[] = {{"POST", "/api/fleet/environments/{env}/backends/plan"}};
// The applying half. Its row names a person as the one who confirms, so no tool refers to it.
constexpr ApiRoute kFleetBackendsApplyRoutes[] = {{"POST", "/api/fleet/environments/{env}/backends/apply"}};
// Requests are kept per environment, so a machine that asked to join another one is not in the
// answer.
constexpr ParamDef kFleetEnrollmentsPendingParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
};
// The name speaks of enrollments and the fixed words of backends: `fleet backends pending`. It
// lists the requests, and approving one is a person's act.
constexpr ToolDef kFleetEnrollmentsPending{"fleet_enrollments_pending", "List pending machine enrollment requests.", "fleet backends pending", kFleetEnrollmentsPendingParams};
// The list of the requests; the approval is an action below the same path.
constexpr ApiRoute kFleetBackendsPendingRoutes[] = {{"GET", "/api/fleet/environments/{env}/enrollments"}};
// Approving a machine rests on a person comparing its fingerprint, which is why this stays out of
// the tools.
constexpr ApiRoute kFleetBackendsApproveRoutes[] = {{"POST", "/api/fleet/environments/{env}/enrollments/approve"}};
// Starts a copy between registries for the installers an environment pins; the row leaves it to a
// person.
constexpr ApiRoute kFleetInstallersCopyRoutes[] = {{"POST", "/api/fleet/environments/{env}/installers/copy"}};
// The host is required but bound to a flag, so the two names cannot be swapped by mistake.
constexpr ParamDef kFleetBootstrapParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
    {Bind::kFlag, "--host", "", "host", "The fleet host name", true, Kind::kString},
};
// What a machine needs to know in order to join, without what would let it in. The command with
// the single-use ticket is `fleet enroll-command`, and that has no tool.
constexpr ToolDef kFleetBootstrap{"fleet_bootstrap", "Get machine bootstrap data without credentials.", "fleet bootstrap", kFleetBootstrapParams};
// A GET, as it creates no ticket and no enrollment.
constexpr ApiRoute kFleetBootstrapRoutes[] = {{"GET", "/api/fleet/environments/{env}/bootstrap"}};
// Which filters count depends on the source: `application` for versions, `environment` for
// servers, `repository` for Ruriva, `prefix` for Vault. They are all optional here because none
// fits every source.
constexpr ParamDef kFleetSourcesParams[] = {
    {Bind::kBare, "", "", "source", "Schema source name", true, Kind::kString},
    {Bind::kFlag, "--q", "", "q", "Filter options", false, Kind::kString},
    {Bind::kFlag, "--application", "", "application", "Application for version options", false, Kind::kString},
    {Bind::kFlag, "--environment", "", "environment", "Environment for server options", false, Kind::kString},
    {Bind::kFlag, "--locale", "", "locale", "Preferred label locale", false, Kind::kString},
    {Bind::kFlag, "--project", "", "project", "GitLab or Ruriva project", false, Kind::kString},
    {Bind::kFlag, "--repository", "", "repository", "Ruriva repository", false, Kind::kString},
    {Bind::kFlag, "--prefix", "", "prefix", "Vault metadata prefix", false, Kind::kString},
};
// Gives the values that a field of a fleet object can take, as a form would offer them. Use it to
// fill in the fields of `fleet_object_set`.
constexpr ToolDef kFleetSources{"fleet_sources", "List options for a fleet schema source. Read-only. Operators and admins; developers may read `gitlab-commit` (a GitLab project's tags and latest commits, with --project), the commits a new version of a recipe is taken from.", "fleet sources", kFleetSourcesParams};
// One path for the different sources, with the source's name in it.
constexpr ApiRoute kFleetSourcesRoutes[] = {{"GET", "/api/fleet/sources/{source}"}};
// Without a path the files are listed; with one from that list a single file is read. The two
// answers have different shapes.
constexpr ParamDef kFleetFilesParams[] = {
    {Bind::kBare, "", "", "app", "Application", true, Kind::kString},
    {Bind::kBare, "", "", "path", "One file, by its path in the list", false, Kind::kString},
};
// A secret shows as a reference with its name and scope, and is not replaced by its value. For a
// certificate or a key the kind is told and not the content.
constexpr ToolDef kFleetFiles{"fleet_files", "List an application's configuration files, or read one as settings. Without `path`: `{files: [{path, format: ini|json|xml|yaml|certificate|other, parsed, count, uses: [{scope, name}]}]}`. With `path`: that line plus `settings: [{group, name, value: [{kind: text, text} | {kind: reference, scope, name}], help?}]` and, for a certificate or key, `card: {kind: certificate|private_key|bundle}` (never its content). Values are named, never resolved. Read-only.", "fleet files", kFleetFilesParams};
// The list, then one file. The star in `{*path}` marks a path that takes up the rest of the
// address, since a file's path can contain slashes.
constexpr ApiRoute kFleetFilesRoutes[] = {{"GET", "/api/fleet/{fleet}/applications/{app}/files"}, {"GET", "/api/fleet/{fleet}/applications/{app}/files/{*path}"}};
// The schemas say which fields an object of each kind has, and which source offers values for
// them; read them before proposing an object.
constexpr ToolDef kFleetSchemas{"fleet_schemas", "List fleet object schemas.", "fleet schemas", {}};
// One read for all kinds, so no kind is passed.
constexpr ApiRoute kFleetSchemasRoutes[] = {{"GET", "/api/fleet/schemas"}};
// The fields are in a JSON file on the machine where the tool runs, hence the local path mark, and
// not in the arguments themselves.
constexpr ParamDef kFleetObjectSetParams[] = {
    {Bind::kBare, "", "", "kind", "Object kind: environment, server, place, profile, role, application, settings or vendor", true, Kind::kString},
    {Bind::kBare, "", "", "id", "Object id", true, Kind::kString},
    {Bind::kFlag, "--file", "", "file", "Path to JSON fields", true, Kind::kString, kLocalPath},
};
// The change is a proposal: the fleet stays as it is until the merge request is merged.
constexpr ToolDef kFleetObjectSet{"fleet_object_set", "Propose object fields as a merge request.", "fleet object set", kFleetObjectSetParams};
// PUT on an object that exists, found by its kind and id.
constexpr ApiRoute kFleetObjectSetRoutes[] = {{"PUT", "/api/fleet/{fleet}/objects/{kind}/{id}"}};
// The same three arguments as for changing an object, so the fields can be prepared in the same
// way.
constexpr ParamDef kFleetObjectNewParams[] = {
    {Bind::kBare, "", "", "kind", "Object kind: environment, server, place, profile, role, application, settings or vendor", true, Kind::kString},
    {Bind::kBare, "", "", "id", "Object id", true, Kind::kString},
    {Bind::kFlag, "--file", "", "file", "Path to JSON fields", true, Kind::kString, kLocalPath},
};
// For an id that is not in the fleet yet; an existing object is changed with `fleet_object_set`.
constexpr ToolDef kFleetObjectNew{"fleet_object_new", "Propose a new object as a merge request.", "fleet object new", kFleetObjectNewParams};
// A POST on the kind, without the id in the path: the object does not exist yet, so there is
// nothing at that address.
constexpr ApiRoute kFleetObjectNewRoutes[] = {{"POST", "/api/fleet/{fleet}/objects/{kind}"}};
// One kind per call, from the names in the text.
constexpr ParamDef kFleetObjectsParams[] = {
    {Bind::kBare, "", "", "kind", "Object kind: environment, server, place, profile, role, application, settings or vendor", true, Kind::kString},
};
// Look at `problems` as well: an object whose file could not be read is missing from `objects`,
// and the call still succeeds.
constexpr ToolDef kFleetObjects{"fleet_objects", "List fleet objects of a kind: `{objects: [{kind, id, title}], problems: [{path, line?, message}]}` (unreadable per-object YAML files appear in `problems` instead of failing the read). Read-only.", "fleet objects", kFleetObjectsParams};
// Two forms of the path, the second with `repos` before the fleet's name. `fleet object` has the
// same two.
constexpr ApiRoute kFleetObjectsRoutes[] = {{"GET", "/api/fleet/{fleet}/objects"}, {"GET", "/api/fleet/repos/{fleet}/objects"}};
// Read by kind and id. `text` is for people who want the file as it is written.
constexpr ParamDef kFleetObjectParams[] = {
    {Bind::kBare, "", "", "kind", "Object kind: environment, server, place, profile, role, application, settings or vendor", true, Kind::kString},
    {Bind::kBare, "", "", "id", "Object id", true, Kind::kString},
    {Bind::kFlag, "--text", "", "text", "Print the raw text", false, Kind::kBoolean},
};
// `text` in the answer keeps the source of the object, so comments and layout that `fields` does
// not show can still be seen. A problem may belong to a neighbour's file and not to this object.
constexpr ToolDef kFleetObject{"fleet_object", "Read a fleet object and its source text: `{kind, id, fields, file, text, problems: [{path, line?, message}]}` (unreadable sibling YAML files appear in `problems`). Read-only.", "fleet object", kFleetObjectParams};
// The forms of `fleet objects` with the kind and the id added.
constexpr ApiRoute kFleetObjectRoutes[] = {{"GET", "/api/fleet/{fleet}/objects/{kind}/{id}"}, {"GET", "/api/fleet/repos/{fleet}/objects/{kind}/{id}"}};
// Places have commands of their own besides the general object tools, because their answer joins
// the environments and servers found there.
constexpr ToolDef kFleetPlaceList{"fleet_place_list", "List places, their environments and servers: `{places: [...], problems: [{path, line?, message}]}` (unreadable per-object YAML files appear in `problems` instead of failing the read).", "fleet place list", {}};
// A path without the fleet's name, in contrast to the general objects.
constexpr ApiRoute kFleetPlaceListRoutes[] = {{"GET", "/api/fleet/places"}};
// The id from the list, not the label, which differs by language.
constexpr ParamDef kFleetPlaceShowParams[] = {
    {Bind::kBare, "", "", "id", "Place id", true, Kind::kString},
};
// A problem listed here belongs to a file next to the place, so the place itself can be complete
// while its servers are not.
constexpr ToolDef kFleetPlaceShow{"fleet_place_show", "Show a place with `problems: [{path, line?, message}]` for any unreadable sibling environment or host YAML files.", "fleet place show", kFleetPlaceShowParams};
// The GET on the path that `fleet place set` writes with PUT.
constexpr ApiRoute kFleetPlaceShowRoutes[] = {{"GET", "/api/fleet/places/{id}"}};
// This sets the whole place: what is left out is not kept. No `weekend` means that there are no
// weekend days, and leaving out both times unsets the opening hours. Read the place first and pass
// the values that should stay.
constexpr ParamDef kFleetPlaceSetParams[] = {
    {Bind::kBare, "", "", "id", "Place id", true, Kind::kString},
    {Bind::kFlag, "--label-es", "", "label_es", "Spanish label", true, Kind::kString},
    {Bind::kFlag, "--label-en", "", "label_en", "English label", true, Kind::kString},
    {Bind::kFlag, "--label-fr", "", "label_fr", "French label", true, Kind::kString},
    {Bind::kFlag, "--country", "", "country", "Two-letter country code", true, Kind::kString},
    {Bind::kFlag, "--time-zone", "", "time_zone", "IANA time zone", true, Kind::kString},
    {Bind::kFlag, "--weekend", "", "weekend", "Weekend days mon through sun; omit for none", false, Kind::kStringList},
    {Bind::kFlag, "--from", "", "from", "Office opening time HH:MM; omit both times for unset", false, Kind::kString},
    {Bind::kFlag, "--to", "", "to", "Office closing time HH:MM", false, Kind::kString},
};
// Ends as a merge request and not as an immediate change. When nothing differs there is nothing to
// propose, so the answer may have no merge request.
constexpr ToolDef kFleetPlaceSet{"fleet_place_set", "Propose all editable fields of a place as a merge request; unchanged fields propose nothing.", "fleet place set", kFleetPlaceSetParams};
// PUT, in keeping with the command, which sends the place as a whole.
constexpr ApiRoute kFleetPlaceSetRoutes[] = {{"PUT", "/api/fleet/places/{id}"}};
// One list serves all kinds of change, so most entries are optional and their texts begin with the
// kinds that use them. Note the names: `--confirm` carries finished checklist ids and is no
// consent, and `--to` arrives as `to_environment`. `fleet_change_request` repeats these 18
// entries.
constexpr ParamDef kFleetPlanParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
    {Bind::kBare, "", "", "kind", "update (an application to a version; deploy, its old name, is also taken), back (the previous version), exception-remove or exception-edit (a site's or a server's exception of one application: back to the level above, or another reason or date), add, remove, pause or resume (applications of servers), retry-install (a failed installation retried now: the agent retries everything it holds on those servers), retire, unretire, forget, role, adopt, rekey, move apps (one server), or agent-update (the ov version of one ring of agents, fleet.yaml agent.rings)", true, Kind::kString},
    {Bind::kBare, "", "", "application", "update/back/exception-remove/exception-edit: the application (`fleet_environment` lists them); an update of several names none and gives applications instead", false, Kind::kString},
    {Bind::kBare, "", "", "version", "update/back: the version, major.minor.patch (`fleet_versions`); back without it goes to the previous one; agent-update: the ov version (give it without application)", false, Kind::kString},
    {Bind::kFlag, "--server", "", "servers", "Servers to change; update/back at level server: the servers whose exception it writes (none at the levels environment and site); exception-remove/exception-edit at level server: exactly one; add/remove/pause/resume/retry-install: required; retire/unretire/forget/role/adopt/rekey/move/apps: exactly one", false, Kind::kStringList},
    {Bind::kFlag, "--app", "", "applications", "add/apps: name or name@version to install (default version: what most servers of the environment pin, else the newest published); remove/retry-install: names; pause/resume: names, none = every application of the servers (maintenance); update without application: name@version of each application to update at the level environment, all in one change (summary `update_many`)", false, Kind::kStringList},
    {Bind::kFlag, "--uninstall", "", "uninstall", "apps: names of the server's applications to uninstall, beside the applications it installs", false, Kind::kStringList},
    {Bind::kFlag, "--role", "", "role", "role/adopt: the server's role (roles.yaml roles); add: every application of this role that a server lacks, instead of applications", false, Kind::kString},
    {Bind::kFlag, "--site", "", "site", "adopt: the machine's site; level site: the site whose exception it writes", false, Kind::kString},
    {Bind::kFlag, "--delete-machine", "", "delete_machine", "forget: remove the platform-created lab VM after apply", false, Kind::kBoolean},
    {Bind::kFlag, "--confirm", "", "confirmed", "adopt: completed checklist IDs", false, Kind::kStringList},
    {Bind::kFlag, "--fingerprint", "", "fingerprint", "adopt/rekey: the fingerprint the person read on the machine", false, Kind::kString},
    {Bind::kFlag, "--to", "", "to_environment", "move: the destination environment", false, Kind::kString},
    {Bind::kFlag, "--domain", "", "domain", "adopt: the machine's FQDN (default: its reported domain)", false, Kind::kString},
    {Bind::kFlag, "--level", "", "level", "update/back: environment (default: every server without an exception moves; the exceptions stay), site (with site) or server (with servers): writes that site's or those servers' exception; exception-remove/exception-edit: site or server", false, Kind::kString},
    {Bind::kFlag, "--reason", "", "reason", "level site or server: why it has its own version (required, one line); exception-edit: the new reason; agent-update: why (required)", false, Kind::kString},
    {Bind::kFlag, "--ring", "", "ring", "agent-update: the ring of fleet.yaml agent.rings whose ov version it sets (required)", false, Kind::kString},
    {Bind::kFlag, "--until", "", "until", "level site or server: YYYY-MM-DD after which Today warns (nothing changes by itself); exception-edit: none = no date", false, Kind::kString},
};
// Start with `blockers`: a plan that has one cannot be requested, and its `fix` says what to do.
// `warnings` do not stop a request but belong in what the person is told. For several applications
// in one update leave `application` out, or the portal refuses the request.
constexpr ToolDef kFleetPlan{"fleet_plan", "What a fleet change would do, nothing stored: `{kind, environment, application?, version?, previous_version?, summary, servers: [{name, from?, to?, steps}], blockers: [{code, params, text, fix, link}], warnings, other_environments?, needs_approvals: 0|1|2, fingerprint}` (`application`, `version`, `previous_version` set for update, back and an add or remove of one application). Kinds: rekey trusts a new fingerprint for one server; move transfers one server to another environment (old apply first, then new); adopt one waiting machine with site, role and the fingerprint read by a person on the machine; update or back one application at a level (`level` environment, the default: every server without an exception moves, warning `exceptions_stay`; site with `site`, or server with `servers`: writes that exception with its `reason` and optional `until`, blocker `unknown_site`; summary params `level`, `target`, `reason`, `until`); update several applications at the level environment in one change (`applications` name@version each, no `application`: one plan, one approval, one run; plan `applications: [{name, title, version, previous_version}]`, summary `update_many` with `count`, `applications`, `servers`; each step's params name its `application`; a back or a site's or server's level of several 400 `one_application`); exception-remove (a site's or a server's exception goes, its servers back to the level above's version; blocker `no_exception`) or exception-edit (only its `reason` and `until`, no server moves); add (applications at a version), remove, pause or resume (their updates; pause with no application pauses every one of the servers: maintenance) on servers; retry-install (wire `retry_install`, #1046): a failed or held installation (`update_failed`, `update_held`) retried now: a new token in the host's own mark `hosts.<H>.retry` in fleet.yaml (the portal sets it, `request.retry`; the pins stay), which publishes the host's state again as a new generation, so its agent retries at once everything it holds on that server (the applications named are the reason said, step `retry_install` each), blocker `retry_agent_too_old` (the agent's ov is older than 0.17.0 or unknown); no undo; retire one server (uninstalls every application in every environment of the server, warning `retire_lists`; a server in several environments also warns `retire_other_environments` and the plan names them in `other_environments`: the strictest one's approval rule applies), unretire it (it installs them again), forget a retired one (takes it out of the fleet once it reported retired, else blocker `not_retired`; warning `robots_expire`; no undo; its role goes too), role: one server and its new `role` (`plan.role`; summary `role` with `from`, `to`, `added`, `removed`; step `role` then the installs of what the role adds, blocked by `not_on_machine` when the machine never had it, and the uninstalls of what it drops, with remove's blockers; `unknown_role`, `same_role`), add with `role` instead of applications (every application of the role a server lacks), apps: one server, `applications` to install and `uninstall` (names) to uninstall in one change (summary `apps` with `server`, `installed`, `uninstalled`, `added`, `removed`; steps `first_install` then `uninstall`, with add's and remove's blockers; warning `missing_requirement` for a dependency of what it installs that the server will not have, blocker `still_required` when it is uninstalled in the same change). agent-update: the ov agents of one `ring` of fleet.yaml agent.rings update themselves to `version` (with a `reason`; summary `agent_update` with `version`, `ring`, `servers`; one step `agent_update` per host of the ring, `previous_version` the ring's version now; an unknown ring or one of another environment 400 `bad_request` field `ring`, a fleet.yaml without rings 409 `no_agent_rings`); the first ring has no gate, any other needs every host of the ring before to have sent heartbeats on that version for 30 minutes with no gap over 10 minutes (blockers naming `server` and `ring`: `agent_no_signal`, `agent_not_on_version` with `running`, `agent_silent` with `minutes`, `agent_not_steady` with `minutes` and `left`, `ring_empty`) and no host of an earlier ring to have rolled it back (`agent_rolled_back`: the rollout stops there); an older version than the ring's is not gated (warning `agent_downgrade`) and is written with `allow_downgrade: true`; no ring change while a host of an environment the rings reach runs an ov older than the first ring-aware release (blocker `agent_not_ring_aware` with `running`, `minimum`); its undo sets the ring back to `previous_version`. A retired server takes only unretire and forget (blocker `server_retired`). A body missing a field for its kind answers 400 `bad_request` naming the field; more than one server for retire, unretire, forget, role, adopt, rekey, move or apps 400 `one_server`; `delete_machine` removes a platform-created lab VM after apply; outside the lab 400 `bad_request`, other machines 409 `not_platform_machine`. `needs_approvals`: rekey always needs one; move needs a separate approval for each source and destination environment requiring one; lab adopt needs one unless the platform created the machine; other lab and dev changes, a pause and a retry-install anywhere need none, else one. Every text is `{code, params, text}` (docs/design/fleet-changes.md lists the codes). A plan with blockers cannot be requested: each blocker's `fix` says what to do. Read-only.", "fleet plan", kFleetPlanParams};
// A POST because the whole description of the change is sent, though nothing is stored.
constexpr ApiRoute kFleetPlanRoutes[] = {{"POST", "/api/fleet/environments/{env}/plan"}};
// The 18 entries of the plan, then `at` and `next_window` for the start. Keep the shared ones the
// same in both lists, so that what was planned can be requested with the same arguments. The two
// new entries are alternatives.
constexpr ParamDef kFleetChangeRequestParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
    {Bind::kBare, "", "", "kind", "update (an application to a version; deploy, its old name, is also taken), back (the previous version), exception-remove or exception-edit (a site's or a server's exception of one application: back to the level above, or another reason or date), add, remove, pause or resume (applications of servers), retry-install (a failed installation retried now: the agent retries everything it holds on those servers), retire, unretire, forget, role, adopt, rekey, move apps (one server), or agent-update (the ov version of one ring of agents, fleet.yaml agent.rings)", true, Kind::kString},
    {Bind::kBare, "", "", "application", "update/back/exception-remove/exception-edit: the application (`fleet_environment` lists them); an update of several names none and gives applications instead", false, Kind::kString},
    {Bind::kBare, "", "", "version", "update/back: the version, major.minor.patch (`fleet_versions`); back without it goes to the previous one; agent-update: the ov version (give it without application)", false, Kind::kString},
    {Bind::kFlag, "--server", "", "servers", "Servers to change; update/back at level server: the servers whose exception it writes (none at the levels environment and site); exception-remove/exception-edit at level server: exactly one; add/remove/pause/resume/retry-install: required; retire/unretire/forget/role/adopt/rekey/move/apps: exactly one", false, Kind::kStringList},
    {Bind::kFlag, "--app", "", "applications", "add/apps: name or name@version to install (default version: what most servers of the environment pin, else the newest published); remove/retry-install: names; pause/resume: names, none = every application of the servers (maintenance); update without application: name@version of each application to update at the level environment, all in one change (summary `update_many`)", false, Kind::kStringList},
    {Bind::kFlag, "--uninstall", "", "uninstall", "apps: names of the server's applications to uninstall, beside the applications it installs", false, Kind::kStringList},
    {Bind::kFlag, "--role", "", "role", "role/adopt: the server's role (roles.yaml roles); add: every application of this role that a server lacks, instead of applications", false, Kind::kString},
    {Bind::kFlag, "--site", "", "site", "adopt: the machine's site; level site: the site whose exception it writes", false, Kind::kString},
    {Bind::kFlag, "--delete-machine", "", "delete_machine", "forget: remove the platform-created lab VM after apply", false, Kind::kBoolean},
    {Bind::kFlag, "--confirm", "", "confirmed", "adopt: completed checklist IDs", false, Kind::kStringList},
    {Bind::kFlag, "--fingerprint", "", "fingerprint", "adopt/rekey: the fingerprint the person read on the machine", false, Kind::kString},
    {Bind::kFlag, "--to", "", "to_environment", "move: the destination environment", false, Kind::kString},
    {Bind::kFlag, "--domain", "", "domain", "adopt: the machine's FQDN (default: its reported domain)", false, Kind::kString},
    {Bind::kFlag, "--level", "", "level", "update/back: environment (default: every server without an exception moves; the exceptions stay), site (with site) or server (with servers): writes that site's or those servers' exception; exception-remove/exception-edit: site or server", false, Kind::kString},
    {Bind::kFlag, "--reason", "", "reason", "level site or server: why it has its own version (required, one line); exception-edit: the new reason; agent-update: why (required)", false, Kind::kString},
    {Bind::kFlag, "--ring", "", "ring", "agent-update: the ring of fleet.yaml agent.rings whose ov version it sets (required)", false, Kind::kString},
    {Bind::kFlag, "--until", "", "until", "level site or server: YYYY-MM-DD after which Today warns (nothing changes by itself); exception-edit: none = no date", false, Kind::kString},
    {Bind::kFlag, "--at", "", "at", "Start at this time, not before (RFC 3339, 2026-12-12T02:00:00+01:00; at most 90 days ahead); default now", false, Kind::kString},
    {Bind::kFlag, "--next-window", "", "next_window", "Start in the environment's next maintenance window (`fleet_calendar` shows them)", false, Kind::kBoolean},
};
// Plan first and show the person the result, as this stores a change that may start by itself
// where no approval is needed. The plan is computed again at the start, so one that has changed
// meanwhile needs a new approval.
constexpr ToolDef kFleetChangeRequest{"fleet_change_request", "Request a fleet change (an action: plan it with `fleet_plan` first and ask the person). Developers may request update, back, exception-remove and exception-edit (never approve). Rekey always needs one approval; move needs separate approval for each source and destination environment requiring one. Ordinary lab adoption needs one approval; platform-created lab adoption needs none. Other lab and dev changes, a pause and a retry-install anywhere need none; otherwise another operator or admin must approve on the portal's web page (you can never approve it). With `at` or `next_window` it starts no earlier than then (approved before or after; at its time the plan is computed again and a changed plan needs a new approval). Without either, \"now\" in an environment with maintenance windows is its next window. Answers the change `{id, kind, environment, plan, requested_by, requested_at, state, schedule: {how, at}|absent, waiting, approvals, rejection, progress, result, details, undo, can_approve, can_cancel, can_move}` (`undo`: the request body of its inverse, present on a done or failed change when the caller may request it; `again`: its own request body, on a failed, cancelled, rejected or expired change the caller may ask for again); a pause and a retry-install need no approval anywhere (approved at once); `remove`, `retire`, `forget`, `role`, `adopt`, `rekey`, `move`, `agent-update` and an `apps` that uninstalls are refused to agents outside the lab (403, data.code `forbidden`), and an `agent-update` to functional users; a production `remove`, `retire`, `forget`, `role` or uninstalling `apps` with no named approver is refused (409 `no_approvers`); a body missing a field for its kind 400 `bad_request` naming the field; a plan with blockers is refused (exit 5, data.code `blocked`, with the plan); a time outside the windows or in a freeze too (`outside_window`, `frozen`, data.detail.params.next or until).", "fleet change request", kFleetChangeRequestParams};
// Creates the change; reading, approving, cancelling and moving it use its id below this path.
constexpr ApiRoute kFleetChangeRequestRoutes[] = {{"POST", "/api/fleet/environments/{env}/changes"}};
// One environment, as changes are numbered and listed within it.
constexpr ParamDef kFleetChangeListParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
};
// A change that nobody approved within 24 hours ends as `expired`: it did not fail and was not
// rejected, and has to be requested again.
constexpr ToolDef kFleetChangeList{"fleet_change_list", "An environment's fleet changes, newest first: `[{id, kind, environment, state, summary, requested_by, requested_at}]`; state is awaiting_approval, approved, running, done, failed, rejected, cancelled or expired (nobody approved it within 24 hours). Read-only.", "fleet change list", kFleetChangeListParams};
// The GET on the path that requests a change.
constexpr ApiRoute kFleetChangeListRoutes[] = {{"GET", "/api/fleet/environments/{env}/changes"}};
// The environment first and then the id, in all commands that act on one change.
constexpr ParamDef kFleetChangeShowParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
    {Bind::kBare, "", "", "id", "The change's id (`fleet_change_list`)", true, Kind::kString},
};
// For following a change call it again and compare `progress`. `can_approve` and `can_cancel` are
// about the caller, so they can differ between two people looking at the same change.
constexpr ToolDef kFleetChangeShow{"fleet_change_show", "One fleet change: its plan, approvals, rejection, progress `[{at, step, server, status, code, params, text}]`, result per server `{ok, servers: [{name, ok, text, code, params}]}`, the merge request and pipeline, `can_approve` and `can_cancel`. Read-only; call it again to follow a running change (the CLI's --follow streams it).", "fleet change show", kFleetChangeShowParams};
// The second request is the stream of events for `--follow`. The tool has no parameter for that,
// so agents use the first one and repeat it.
constexpr ApiRoute kFleetChangeShowRoutes[] = {{"GET", "/api/fleet/environments/{env}/changes/{id}"}, {"GET", "/api/fleet/environments/{env}/changes/{id}/events"}};
// The same two words as for `fleet_change_show`, which has the stored progress.
constexpr ParamDef kFleetChangeProcessParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
    {Bind::kBare, "", "", "id", "The change's id (`fleet_change_list`)", true, Kind::kString},
};
// Read live from GitLab and the servers, so a part can be missing: `unread` names what could not
// be asked. `live` false means that the time for looking has passed, and not that something
// failed.
constexpr ToolDef kFleetChangeProcess{"fleet_change_process", "What happens behind a fleet change's steps, read live while it runs, waits to run or ended within a day (`live: false` and nothing else otherwise): `{live, merged?: {by, at}, guard?: job, jobs: [job], apply?: {...job, log}, servers: [{name, state, connected, read_at, source, unread, applications: [{name, version, desired_version, state, reason}]}], unread}` where a job is `{id, name, stage, status, started_at, finished_at, duration, web_url}`. `merged`: who merged its merge request and when; `guard`: the fleet's merge guard job (`fleet:merge-guard`); `jobs`: the other jobs of main's pipeline for its commit, oldest first (the environments' apply jobs left out); `apply`: its `ov:apply:<env>` job and the last 20 lines of its log (`log` null for a role that does not read CI logs); `servers`: what each server of its plan reports for the change's application; `unread`: `merge_request`, `pipeline`, `apply` or `servers` when they could not be read now. Kept 5 seconds. Read-only.", "fleet change process", kFleetChangeProcessParams};
// Below the change, as it is about that one change's merge request, pipeline and servers.
constexpr ApiRoute kFleetChangeProcessRoutes[] = {{"GET", "/api/fleet/environments/{env}/changes/{id}/process"}};
// Listed for a row without a tool: the approval is a person's act on the portal's page.
constexpr ApiRoute kFleetChangeApproveRoutes[] = {{"POST", "/api/fleet/environments/{env}/changes/{id}/approve"}};
// The reason is required, since the requester is left with it as the explanation.
constexpr ParamDef kFleetChangeRejectParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
    {Bind::kBare, "", "", "id", "The change's id (`fleet_change_list`)", true, Kind::kString},
    {Bind::kFlag, "--reason", "", "reason", "Why, at most 500 characters", true, Kind::kString},
};
// Applies while the change waits for approval. A change that is approved but has not reached the
// servers is stopped with `fleet_change_cancel`.
constexpr ToolDef kFleetChangeReject{"fleet_change_reject", "Reject a fleet change awaiting approval (the requester, an operator or an admin), with its reason (an action: only when the person asked). Answers the change.", "fleet change reject", kFleetChangeRejectParams};
// An action with the change's id, next to approve, cancel, retry and move.
constexpr ApiRoute kFleetChangeRejectRoutes[] = {{"POST", "/api/fleet/environments/{env}/changes/{id}/reject"}};
// No reason is asked for, in contrast to a rejection.
constexpr ParamDef kFleetChangeCancelParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
    {Bind::kBare, "", "", "id", "The change's id (`fleet_change_list`)", true, Kind::kString},
};
// Possible until the change's merge request is merged. After that the servers are being reached,
// and the way back is a new change to the previous version, once this one has ended.
constexpr ToolDef kFleetChangeCancel{"fleet_change_cancel", "Cancel a fleet change before it runs (awaiting approval or approved), or while it runs until it reaches the servers (its fleet merge request not merged yet: it is closed); the requester, an operator or an admin; an action: only when the person asked. Answers the change; refused 409 `reaching_servers` once it is merged (to undo it, request the previous version once it ends).", "fleet change cancel", kFleetChangeCancelParams};
// A POST and not a DELETE: the change stays in the list with the state `cancelled`.
constexpr ApiRoute kFleetChangeCancelRoutes[] = {{"POST", "/api/fleet/environments/{env}/changes/{id}/cancel"}};
// Only the change is named, as the retry uses the plan it already has.
constexpr ParamDef kFleetChangeRetryParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
    {Bind::kBare, "", "", "id", "The change's id (`fleet_change_list`)", true, Kind::kString},
};
// For a failure while applying, within 24 hours. Each refusal has its own way on: `not_at_apply`
// and `superseded` mean requesting again, while `wrong_state` means that the change has not
// failed.
constexpr ToolDef kFleetChangeRetry{"fleet_change_retry", "Run the failed apply of a fleet change again: GitLab retries its environment's apply job and the change goes back to running (progress `retried`) until the new job ends; for a change that failed while applying, within 24 hours, the requester, an operator or an admin; an action: only when the person asked, once the cause of the failure is fixed. Answers the change (`can_retry` says whether it may be retried, `retry_refused: too_old` after 24 hours); refused 409 `wrong_state` (not failed), `not_at_apply` (it failed before applying: request it again), `too_old`, `superseded` (a later change of the environment reached the fleet since: request it again), 502 `unavailable` when GitLab does not retry it.", "fleet change retry", kFleetChangeRetryParams};
// Runs the same change again, so the id stays and the progress goes on in the same list.
constexpr ApiRoute kFleetChangeRetryRoutes[] = {{"POST", "/api/fleet/environments/{env}/changes/{id}/retry"}};
// Three alternatives for the new time: `at`, `next_window` and `now`. With `now` the change still
// waits for its approval and for an open window.
constexpr ParamDef kFleetChangeMoveParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
    {Bind::kBare, "", "", "id", "The change's id (`fleet_change_list`)", true, Kind::kString},
    {Bind::kFlag, "--at", "", "at", "Start at this time, not before (RFC 3339, 2026-12-12T02:00:00+01:00; at most 90 days ahead); default now", false, Kind::kString},
    {Bind::kFlag, "--next-window", "", "next_window", "Start in the environment's next maintenance window (`fleet_calendar` shows them)", false, Kind::kBoolean},
    {Bind::kFlag, "--now", "", "now", "As soon as it is approved, inside the windows", false, Kind::kBoolean},
};
// Moving can cost the approval: outside the lab an approved change waits for a person again,
// because the time was part of what they approved. An agent can move just the changes it
// requested.
constexpr ToolDef kFleetChangeMove{"fleet_change_move", "Move a fleet change that has not started (awaiting approval or approved) to another time: `at`, `next_window`, or `now` (as soon as approved, inside the windows). The requester, an operator or an admin; an agent only the changes it requested (an action: only when the person asked). The time is part of the approval: outside the lab an approved change goes back to awaiting approval (`waiting.code` `moved_needs_approval`) and a person approves it again. At most 90 days after it was requested. Refused like a request's time (`outside_window`, `frozen`, `bad_time`). Answers the change.", "fleet change move", kFleetChangeMoveParams};
// Changes the schedule of the existing change, so it need not be cancelled and requested again.
constexpr ApiRoute kFleetChangeMoveRoutes[] = {{"POST", "/api/fleet/environments/{env}/changes/{id}/move"}};
// With neither bound the answer covers now to 14 days ahead. With `from` alone it covers the 14
// days after that; a period can be 62 days at most.
constexpr ParamDef kFleetCalendarParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
    {Bind::kFlag, "--from", "", "from", "From this time (RFC 3339); default now", false, Kind::kString},
    {Bind::kFlag, "--to", "", "to", "Until this time (RFC 3339); default 14 days after from", false, Kind::kString},
};
// Use it before choosing `at`: a time has to lie inside an opening and outside a freeze. No
// openings means that there are no windows at all, so a change can start at any time.
constexpr ToolDef kFleetCalendar{"fleet_calendar", "A fleet environment's calendar over a period (default the next 14 days, at most 62): `{environment, time_zone, from, to, windows: [{days, start, end}], openings: [{starts_at, ends_at}], freezes: [{id, starts_at, ends_at, reason, created_by, created_at}], changes: [{id, kind, state, summary, schedule: {how, at}, waiting, requested_by...}], can_edit}`. Times RFC 3339 (UTC); `openings` empty: no windows, changes start at any time. Read-only.", "fleet calendar", kFleetCalendarParams};
// Windows, freezes and planned changes come in one read, as they decide together when a change can
// start.
constexpr ApiRoute kFleetCalendarRoutes[] = {{"GET", "/api/fleet/environments/{env}/calendar"}};
// PUT, as the windows are replaced as a whole. The row has no tool: the portal refuses an agent's
// identity.
constexpr ApiRoute kFleetWindowsSetRoutes[] = {{"PUT", "/api/fleet/environments/{env}/windows"}};
// Adding a freeze gives it an id, which the removal needs.
constexpr ApiRoute kFleetFreezeAddRoutes[] = {{"POST", "/api/fleet/environments/{env}/freezes"}};
// The id is the freeze's and not a change's; the calendar lists it.
constexpr ApiRoute kFleetFreezeRemoveRoutes[] = {{"DELETE", "/api/fleet/environments/{env}/freezes/{id}"}};
// The environment decides which applications, and so which secrets, are looked at.
constexpr ParamDef kFleetSecretsParams[] = {
    {Bind::kBare, "", "", "env", "The fleet environment (lab, dev, preprod, production...: `fleet_environments`)", true, Kind::kString},
};
// `present` tells whether a secret is there, and for one in the environment's own Vault the portal
// does not ask, so its absence is not shown as missing. Missing ones come first, as they are what
// has to be done.
constexpr ToolDef kFleetSecrets{"fleet_secrets", "The secrets an environment's applications need, metadata only (never values), missing first: `{environment, can_write, secrets: [{path, applications, servers, fields, present, created_time, updated_time, version, tls_not_after, own_vault}]}`; own_vault: in the environment's own Vault (dev, preprod), not asked and not written by the portal, last. Read-only.", "fleet secrets", kFleetSecretsParams};
// The list without values; writing goes to one secret's path below it.
constexpr ApiRoute kFleetSecretsRoutes[] = {{"GET", "/api/fleet/environments/{env}/secrets"}};
// The star in `{*path}` lets a secret's path contain slashes. The values come on standard input
// and not in arguments, and the row leaves this to a person.
constexpr ApiRoute kFleetSecretSetRoutes[] = {{"POST", "/api/fleet/environments/{env}/secrets/{*path}"}};
// The ids of the recent runs, needed for `ops_run_show` and `ops_run_cancel`.
constexpr ToolDef kOpsOverview{"ops_overview", "The recent operational runs and whether the operation catalog is readable (admins and operators). Read-only.", "ops overview", {}};
// The same read as for `ops describe`: overview and catalogue come from one address.
constexpr ApiRoute kOpsOverviewRoutes[] = {{"GET", "/api/ops"}};
// Without an operation the whole catalogue is returned.
constexpr ParamDef kOpsDescribeParams[] = {
    {Bind::kBare, "", "", "op", "An operation of the catalog", false, Kind::kString},
};
// Code 5 and code 7 differ: the operation does not exist, or the catalogue could not be read and
// the question is open.
constexpr ToolDef kOpsDescribe{"ops_describe", "The operation catalog: each operation, whether it changes something, its arguments and steps; give `op` for one. Code 5 when the catalog has no such operation, code 7 when the catalog is unavailable. Read-only.", "ops describe", kOpsDescribeParams};
// No operation in the path, although the command can show a single one: the catalogue is read as a
// whole.
constexpr ApiRoute kOpsDescribeRoutes[] = {{"GET", "/api/ops"}};
// `args` is a list of `name=value` items for the operation, as its description in the catalogue
// asks. `wait` follows the run, which can keep the call open for long.
constexpr ParamDef kOpsRunStartParams[] = {
    {Bind::kBare, "", "", "op", "The operation (`ops_describe`)", true, Kind::kString},
    {Bind::kFlag, "--arg", "", "args", "Operation arguments, `name=value`", false, Kind::kStringList},
    {Bind::kFlag, "--yes", "", "confirm", "Really start it (only when the person agreed)", false, Kind::kBoolean},
    {Bind::kFlag, "--wait", "", "wait", "Follow the run to its end", false, Kind::kBoolean},
};
// Code 5 has two causes, a missing `confirm` or a host without room, and the message tells which.
// A confirmation does not help against the second.
constexpr ToolDef kOpsRunStart{"ops_run_start", "Start a changing operation (admins), as listed by `ops_describe`. Refuses (code 5) unless `confirm` is true: set it only when the person agreed. The portal refuses what the host cannot afford (capacity, code 5). Returns the accepted run; follow it with `ops_run_show`, or set `wait`.", "ops run start", kOpsRunStartParams};
// The general pair for operations: start by name, follow by the id of the run.
constexpr ApiRoute kOpsRunStartRoutes[] = {{"POST", "/api/ops/{op}"}, {"GET", "/api/ops/runs/{id}"}};
// The id comes from the overview or from the answer of `ops_run_start`.
constexpr ParamDef kOpsRunShowParams[] = {
    {Bind::kBare, "", "", "id", "The run's id (`ops_overview`)", true, Kind::kString},
};
// The log is a tail, so early lines of a long run may no longer be in the answer; the steps show
// how far it came.
constexpr ToolDef kOpsRunShow{"ops_run_show", "One operational run: state, steps, log tail and result (operators and admins). Read-only.", "ops run show", kOpsRunShowParams};
// The read that `ops run start` repeats with `--wait`.
constexpr ApiRoute kOpsRunShowRoutes[] = {{"GET", "/api/ops/runs/{id}"}};
// Consent is asked for here as well, because a run stopped halfway leaves its steps unfinished.
constexpr ParamDef kOpsRunCancelParams[] = {
    {Bind::kBare, "", "", "id", "The run's id (`ops_overview`)", true, Kind::kString},
    {Bind::kFlag, "--yes", "", "confirm", "Really stop it (only when the person agreed)", false, Kind::kBoolean},
};
// A run that ended in the meantime is a normal answer with `already_ended`, so a late cancel need
// not be handled as an error.
constexpr ToolDef kOpsRunCancel{"ops_run_cancel", "Stop a running operation (admins). Refuses (code 5) unless `confirm` is true: set it only when the person agreed. A run that already ended is reported with `already_ended` true, not as an error.", "ops run cancel", kOpsRunCancelParams};
// The cancel itself and a read of the run, which shows the state it ended in.
constexpr ApiRoute kOpsRunCancelRoutes[] = {{"POST", "/api/ops/runs/{id}/cancel"}, {"GET", "/api/ops/runs/{id}"}};
// Decides what is listed: without an instance the instances, with one its databases. A caller that
// knows neither therefore calls twice.
constexpr ParamDef kDbListParams[] = {
    {Bind::kFlag, "--instance", "", "instance", "SQL instance ID to list databases", false, Kind::kString},
};
// The first step for the other `db` tools, which all require an instance id from here.
constexpr ToolDef kDbList{"db_list", "List SQL instances or the databases on a given instance.", "db ls", kDbListParams};
// The two requests for the two uses of the command: the databases of one instance, and the
// instances.
constexpr ApiRoute kDbLsRoutes[] = {{"GET", "/api/sql/{id}/databases"}, {"GET", "/api/sql/instances"}};
// Two bare words, the database and then the statement, which has to be a single argument. The
// instance is a flag but required, so the statement cannot reach another server by default.
constexpr ParamDef kDbQueryParams[] = {
    {Bind::kBare, "", "", "database", "A database from db_list", true, Kind::kString},
    {Bind::kBare, "", "", "sql", "One read-only batch: SELECT or WITH", true, Kind::kString},
    {Bind::kFlag, "--max", "", "max", "Return at most this many rows", false, Kind::kInteger},
    {Bind::kFlag, "--instance", "", "instance", "SQL instance ID from db_list", true, Kind::kString},
};
// The batch is rolled back after it has run, and at most 1000 rows come back, whatever `max` says.
// Count in the statement itself when the total matters.
constexpr ToolDef kDbQuery{"db_query", "Run one read-only query on the selected SQL instance. Rolled back, at most 1000 rows.", "db query", kDbQueryParams};
// The statement is sent to the instance in the path. `db users` goes through the same request.
constexpr ApiRoute kDbQueryRoutes[] = {{"POST", "/api/sql/{id}/query"}};
// The instance is enough, as the users belong to the site and not to a database the caller has to
// choose.
constexpr ParamDef kDbUsersParams[] = {
    {Bind::kFlag, "--instance", "", "instance", "SQL instance ID from db_list", true, Kind::kString},
};
// These are made-up users for tests of roles, and the answer covers site and lab instances.
constexpr ToolDef kDbUsers{"db_users", "List synthetic users with roles on a site or lab instance.", "db users", kDbUsersParams};
// The users are read with a query, so the route is that of `db query` and not one of its own.
constexpr ApiRoute kDbUsersRoutes[] = {{"POST", "/api/sql/{id}/query"}};
// The database is a bare word and the instance a flag, in the same way as for querying and
// browsing.
constexpr ParamDef kDbTablesParams[] = {
    {Bind::kBare, "", "", "database", "A database of `db_list`", true, Kind::kString},
    {Bind::kFlag, "--instance", "", "instance", "SQL instance ID from db_list", true, Kind::kString},
};
// The row counts are approximate, so use `db_query` with a count where the exact number matters.
// An article of replication is marked because its rows are also changed by the replication.
constexpr ToolDef kDbTables{"db_tables", "The tables of a database of a SQL instance with their approximate row counts and whether each is a replication article. Read-only; the portal checks the person may see the database.", "db tables", kDbTablesParams};
// `{id}` is the instance and `{db}` the database in it.
constexpr ApiRoute kDbTablesRoutes[] = {{"GET", "/api/sql/{id}/databases/{db}/tables"}};
// The table is one word, `schema.table`. `dir` has no meaning without `order`, and paging without
// an order gives no promise about which rows come next.
constexpr ParamDef kDbRowsParams[] = {
    {Bind::kBare, "", "", "database", "A database of `db_list`", true, Kind::kString},
    {Bind::kBare, "", "", "table", "The table as schema.table (`db_tables`)", true, Kind::kString},
    {Bind::kFlag, "--limit", "", "limit", "Rows in the page", false, Kind::kInteger},
    {Bind::kFlag, "--offset", "", "offset", "Rows to skip", false, Kind::kInteger},
    {Bind::kFlag, "--order", "", "order", "A column to order by", false, Kind::kString},
    {Bind::kFlag, "--dir", "", "dir", "asc (default) or desc; needs `order`", false, Kind::kString},
    {Bind::kFlag, "--instance", "", "instance", "SQL instance ID from db_list", true, Kind::kString},
};
// To page, raise `offset` by the size of the page: 0, then 100, then 200 with the default, until
// `truncated` is false.
constexpr ToolDef kDbRows{"db_rows", "One page of a table's rows, read-only (default 100, at most 1000; `truncated` says more exist: raise `offset`). Prefer `db_query` for anything beyond browsing a table.", "db rows", kDbRowsParams};
// The single argument `schema.table` becomes two parts of the path, so both have to be given.
constexpr ApiRoute kDbRowsRoutes[] = {{"GET", "/api/sql/{id}/databases/{db}/tables/{schema}/{table}/rows"}};
// Replication belongs to the instance as a whole, so no database is asked for.
constexpr ParamDef kDbReplicationParams[] = {
    {Bind::kFlag, "--instance", "", "instance", "SQL instance ID from db_list", true, Kind::kString},
};
// An instance without replication gives the portal's error, which is the answer to the question
// and no fault of the connection.
constexpr ToolDef kDbReplication{"db_replication", "The replication state of a SQL instance: publications, subscriptions and merge agents. Read-only; an instance without replication answers with the portal's own error.", "db replication", kDbReplicationParams};
// A GET of the instance, beside its list of databases.
constexpr ApiRoute kDbReplicationRoutes[] = {{"GET", "/api/sql/{id}/replication"}};
// The snapshots matter for a reset: it goes back to the clean one.
constexpr ToolDef kLabsMine{"labs_mine", "The person's own lab: owner, project, instance, state (running, stopped, missing...) and snapshots. Read-only.", "labs mine", {}};
// The path says `mine`, so there is no owner to pass and none to get wrong.
constexpr ApiRoute kLabsMineRoutes[] = {{"GET", "/api/labs/mine"}};
// The action is a word and not three commands. `confirm` is for `reset`, which loses data; `start`
// and `stop` do without it.
constexpr ParamDef kLabsActParams[] = {
    {Bind::kBare, "", "", "action", "start, stop or reset", true, Kind::kString},
    {Bind::kFlag, "--yes", "", "confirm", "Really reset: the lab returns to its clean snapshot and loses what changed since (only when the person agreed)", false, Kind::kBoolean},
};
// A start can be refused for lack of memory on the host. That refusal is final for the moment:
// repeating it or starting the machine by another way goes round the limit that protects the host.
constexpr ToolDef kLabsAct{"labs_act", "Start, stop or reset the person's own lab. A start or a reset goes through the portal's memory admission: code 5 or 7 with a memory message means the host cannot afford the machine now; never retry in a loop and never start a machine another way. A reset needs `confirm` (only when the person agreed).", "labs act", kLabsActParams};
// One request for the three actions, with the action inside it.
constexpr ApiRoute kLabsActRoutes[] = {{"POST", "/api/labs/mine/actions"}};
// Gives the owners that `labs_admin_act` takes.
constexpr ToolDef kLabsAll{"labs_all", "Every lab with its owner and state (admins only; read-only).", "labs all", {}};
// Under `admin`, apart from the person's own lab.
constexpr ApiRoute kLabsAllRoutes[] = {{"GET", "/api/admin/labs"}};
// As for the person's own lab, with the owner as the first word; swapping owner and action gives
// an unknown action.
constexpr ParamDef kLabsAdminActParams[] = {
    {Bind::kBare, "", "", "owner", "Whose lab (`labs_all`)", true, Kind::kString},
    {Bind::kBare, "", "", "action", "start, stop or reset", true, Kind::kString},
    {Bind::kFlag, "--yes", "", "confirm", "Really reset: the lab returns to its clean snapshot and loses what changed since (only when the person agreed)", false, Kind::kBoolean},
};
// Being an admin does not lift the memory check, so a refusal has the same meaning here as for the
// person's own lab.
constexpr ToolDef kLabsAdminAct{"labs_admin_act", "Start, stop or reset someone's lab (admins only). The same memory admission as for the person's own lab applies and cannot be bypassed. A reset needs `confirm` (only when an admin asked for it).", "labs admin-act", kLabsAdminActParams};
// The owner is in the path, where the person's own request has `mine`.
constexpr ApiRoute kLabsAdminActRoutes[] = {{"POST", "/api/admin/labs/{owner}/actions"}};
// The values of `try_start` come from here: a scenario's id, or an application with the exact
// reference of a version and a data pack.
constexpr ToolDef kTryCatalog{"try_catalog", "The Try catalog: ready-made scenarios (id, title, applications, data pack, time to ready), applications with their versions, templates and data packs. Read-only; use an id with `try_start`.", "try catalog", {}};
// A fixed word where other paths have a scenario's id.
constexpr ApiRoute kTryCatalogRoutes[] = {{"GET", "/api/scenarios/catalog"}};
// Ask before `try_start` or `try_wake`. What could be switched off is a proposal for `try_free`
// and is not carried out by looking.
constexpr ToolDef kTryCapacity{"try_capacity", "Whether the hosts have the memory for one more Try environment (per host: fits, why not), what could be switched off to make room, and whether the person may do it. Read-only; the same rule the portal's admission applies.", "try capacity", {}};
// The reading half; freeing is an action below it.
constexpr ApiRoute kTryCapacityRoutes[] = {{"GET", "/api/scenarios/capacity"}};
// Each machine is written `project/name`, as the capacity plan proposes it. With `scenario` the
// machines are brought back when that environment ends; without it nothing ties them to one.
constexpr ParamDef kTryFreeParams[] = {
    {Bind::kBare, "", "", "machines", "`project/name` of each machine, as `try_capacity` proposes them", true, Kind::kStringList},
    {Bind::kFlag, "--scenario", "", "scenario", "The environment waiting for the memory: the machines come back when it ends", false, Kind::kString},
    {Bind::kFlag, "--yes", "", "confirm", "Really switch them off (only when the person agreed)", false, Kind::kBoolean},
};
// The plan is made afresh at the time of the call, so a machine proposed a while ago can be
// refused now. It stops what is running for other people, which is why an admin and a confirmation
// are needed.
constexpr ToolDef kTryFree{"try_free", "Switch machines off (admins only) to make room for a waiting environment: only what a fresh capacity plan still proposes is switched off, the portal checks again and refuses busy ones. Stops what runs on them: needs `confirm` (only when the person agreed).", "try free", kTryFreeParams};
// A POST below the capacity, which checks the machines again before it acts.
constexpr ApiRoute kTryFreeRoutes[] = {{"POST", "/api/scenarios/capacity/free"}};
// Gives the `project/name` that `machines_apps` expects.
constexpr ToolDef kMachinesList{"machines_list", "The machines the person may see (project/name, kind, OS, state, address). Read-only; the terminal and screen stay in the browser.", "machines ls", {}};
// The list follows what the person may see, so a machine that is missing may exist.
constexpr ApiRoute kMachinesLsRoutes[] = {{"GET", "/api/machines"}};
// One word with a slash, and not two. `refresh` costs a new collection on the machine, so use it
// after a change there.
constexpr ParamDef kMachinesAppsParams[] = {
    {Bind::kBare, "", "", "machine", "The machine as project/name (`machines_list`)", true, Kind::kString},
    {Bind::kFlag, "--refresh", "", "refresh", "Collect again instead of the cached report", false, Kind::kBoolean},
};
// The report may be older than the last deployment; `refresh` gives the present state. A stopped
// machine cannot be asked and answers with a conflict.
constexpr ToolDef kMachinesApps{"machines_apps", "What a running machine runs: its applications and versions (cached by the portal for a while; `refresh` collects again). A machine that is not running answers with a conflict: start it first.", "machines apps", kMachinesAppsParams};
// The one argument is split at the slash into `{project}` and `{name}`.
constexpr ApiRoute kMachinesAppsRoutes[] = {{"GET", "/api/machines/{project}/{name}/apps"}};
// The version of the portal and not of this CLI; the two are released and updated separately, and
// `components` has the local side.
constexpr ToolDef kPortalVersion{"portal_version", "The portal's version and commit. Read-only.", "portal version", {}};
// A small read without parameters, useful for seeing whether the portal answers at all.
constexpr ApiRoute kPortalVersionRoutes[] = {{"GET", "/api/version"}};
// Includes the person's own tiles because the CLI is signed in; the page shown without a login has
// fewer.
constexpr ToolDef kPortalEntry{"portal_entry", "The entry page's services (id, address, whether each answers); the person's own tiles because they are signed in. Read-only.", "portal entry", {}};
// The data of the entry page, as the web shows it.
constexpr ApiRoute kPortalEntryRoutes[] = {{"GET", "/api/entry"}};
// About remote workspaces: an empty answer is normal for someone who works locally and is not a
// sign that everything was checked.
constexpr ToolDef kPortalSetup{"portal_setup", "Remote workspace checks and fixes. Empty for local-only development. Use work_targets for local targets. Read-only.", "portal setup", {}};
// Below the person's own data, since the checks are about their account and workspaces.
constexpr ApiRoute kPortalSetupRoutes[] = {{"GET", "/api/me/setup"}};
// Says which of logs and metrics are configured and with what limits, so a query that cannot work
// need not be tried.
constexpr ToolDef kObservabilityDescribe{"observability_describe", "What the portal's observability offers the person: whether logs and metrics are configured, their scope, the limits and every operation with its parameters. Read-only; read it before building a query.", "observability describe", {}};
// The root of the observability paths, which describes what is below it.
constexpr ApiRoute kObservabilityDescribeRoutes[] = {{"GET", "/api/observability"}};
// The width of a bucket is the range divided by 60 by default: the standard range of 1 hour gives
// buckets of one minute, and 1 day gives 24 minutes. The filters are those of `logs_query`, so
// both can be asked about the same lines.
constexpr ParamDef kLogsHitsParams[] = {
    {Bind::kBare, "", "", "environment", "env-…, ws-…, a Try id; default: all of theirs", false, Kind::kString},
    {Bind::kFlag, "--since", "", "since", "How far back (15m, 1h, 2d); default 1h", false, Kind::kString},
    {Bind::kFlag, "--step", "", "step", "The bucket width (30s, 5m); default: the range / 60", false, Kind::kString},
    {Bind::kFlag, "--level", "", "level", "debug, info, warning, error or critical", false, Kind::kString},
    {Bind::kFlag, "--grep", "", "grep", "Words in the message (case-insensitive)", false, Kind::kString},
    {Bind::kFlag, "--app", "", "app", "Only this application", false, Kind::kString},
    {Bind::kFlag, "--owner", "", "owner", "Admins: whose logs", false, Kind::kString},
    {Bind::kFlag, "--logsql", "", "logsql", "Admins: a LogsQL query instead of the filters", false, Kind::kString},
};
// The name belongs to the logs while the fixed words are `observability hits`. Find a peak with it
// and then read the lines of that time with `logs_query`.
constexpr ToolDef kLogsHits{"logs_hits", "How many log lines per time bucket, split by level, for the person's environments (the data of a chart). Same scoping as `logs_query`.", "observability hits", kLogsHitsParams};
// Below the path of the logs, as it counts the same lines.
constexpr ApiRoute kObservabilityHitsRoutes[] = {{"GET", "/api/observability/logs/hits"}};
// A day is the default and a week is a usual longer range. The areas are the three owner areas;
// leaving the filter out covers them all.
constexpr ParamDef kFrictionSummaryParams[] = {
    {Bind::kFlag, "--since", "", "since", "How far back (24h, 7d); default 24h", false, Kind::kString},
    {Bind::kFlag, "--area", "", "area", "corvexa, portal or miltrane; default: every area", false, Kind::kString},
};
// Grouped by day and signature, so one repeated mistake is one entry with a count and not a
// hundred lines. The examples are sanitized and limited to three.
constexpr ToolDef kFrictionSummary{"friction_summary", "The tool-error friction of the agents per day, owner area and signature, newest day then busiest first, with up to 3 sanitized examples each. Admins only. Read-only.", "observability friction", kFrictionSummaryParams};
// Collected in the portal from what the machines reported, so an agent's newest errors may not be
// there yet.
constexpr ApiRoute kObservabilityFrictionRoutes[] = {{"GET", "/api/observability/friction"}};
// In the order of a first login: the lab's certificate, the CLI's settings, then who has signed in
// as a check.
constexpr ApiRoute kLoginRoutes[] = {{"GET", "/ca.crt"}, {"GET", "/api/dev/cli"}, {"GET", "/api/me"}};
// Finds the workspace, starts it if needed, waits for it, registers the device's key and reads the
// host's keys. The last is there so that ssh can recognise the host on the first connection.
constexpr ApiRoute kConnectRoutes[] = {{"GET", "/api/me"}, {"GET", "/api/workspaces"}, {"POST", "/api/workspaces/{id}/start"}, {"GET", "/api/workspaces/{id}"}, {"POST", "/api/workspaces/{id}/keys"}, {"GET", "/api/workspaces/{id}/host-keys"}};
// The part of `connect` that concerns ssh: no workspace is started here.
constexpr ApiRoute kSshConfigRoutes[] = {{"GET", "/api/workspaces"}, {"POST", "/api/workspaces/{id}/keys"}, {"GET", "/api/workspaces/{id}/host-keys"}};
// The workspace has to be known to find which version of herdr it uses, as the local one has to
// match it.
constexpr ApiRoute kHerdrRoutes[] = {{"GET", "/api/workspaces"}, {"GET", "/api/workspaces/{id}"}};
// The token handed to git comes from here when it is asked for. Its row has no tool, so the token
// does not enter an agent's answer.
constexpr ApiRoute kGitCredentialRoutes[] = {{"GET", "/api/gitlab/token"}};
// The same request as `ws windows ssh`; this row is for the person's own machine, where the files
// are written.
constexpr ApiRoute kWsWindowsSshRenewRoutes[] = {{"POST", "/api/workspaces/{id}/windows/ssh"}};
// Written as text in the column for other services and not as a route of the row, with what the
// tunnel is for.
constexpr std::string_view kErrorsSendOthers[] = {"portal: POST /api/errors/tunnel (the error reports' tunnel)"};
// Before a download the portal makes a credential for the registry that is good for one day.
constexpr ApiRoute kVmPullRoutes[] = {{"POST", "/api/devvm/pull-credential"}};
// The image's signature is checked with cosign, so both programs have to be installed before a
// pull.
constexpr std::string_view kVmPullOthers[] = {"Ruriva: devvm/devvm-image (oras, cosign verify)"};
// The settings, a credential for a pull if one is needed, and the VM's entry in the fleet: looked
// up, made, changed and read until it is ready. `vm recreate` lists the same six requests.
constexpr ApiRoute kVmUpRoutes[] = {{"GET", "/api/dev/cli"}, {"POST", "/api/devvm/pull-credential"}, {"GET", "/api/devvm/eph"}, {"POST", "/api/devvm/eph"}, {"PUT", "/api/devvm/eph/{host}"}, {"GET", "/api/devvm/eph/{host}"}};
// Each entry ends with the condition under which it applies: the registry when the image is not
// there yet, and Vault on Hyper-V before the password is rotated.
constexpr std::string_view kVmUpOthers[] = {"Ruriva: devvm/devvm-image (oras, cosign verify), when not pulled yet", "Vault: kv/tavrel/devvm/admin password, as the person (Hyper-V, before the rotation)"};
// For finding the address to test against. The commands that create, start and delete VMs have no
// tool, so an answer with no VM ends with advice to the person.
constexpr ToolDef kVmList{"vm_list", "The person's local VMs made by `tavrel vm up` (name, variant, hypervisor, state, ipv4, memory_mib, cpus): read-only, to find the address of the local Tavrel site to test against. Creating, stopping or removing them is the person's (`tavrel vm up|stop|rm`).", "vm list", {}};
// The site check takes seconds; leaving it out makes the answer faster but sets `checked` to
// false. Null in `warning` then means that nothing was checked, and not that nothing is wrong.
constexpr ParamDef kVmUsersParams[] = {
    {Bind::kBare, "", "", "name", "The VM's name (tavrel vm list); default: the only VM", false, Kind::kString},
    {Bind::kFlag, "--no-check", "", "no_check", "Leave out the site check (seconds): checked false, warning, fix, hint and trusted null", false, Kind::kBoolean},
};
// A user who may not sign in is part of the test: being refused is the right result. The passwords
// belong to this VM's synthetic data and to no other place.
constexpr ToolDef kVmUsers{"vm_users", "The site users of the person's own local VM (synthetic data) and the passwords its first `tavrel vm up` gave them, kept only on this PC: {name, url, host, sign_in, warning, fix, users: [{login, may_sign_in, roles, password}]} (warning: null, or one line saying the site name does not resolve to the VM here, which address it gives and the next step). Sign in to the local site (url: the lab's DNS answers it with the VM's host-only address while the PC is on the lab) as `sign_in` (administrator of every Tavrel Portal instance); the other users are for role tests, and one that may not sign in must be refused. Read-only; never use them anywhere else.", "vm users", kVmUsersParams};
// Remote Desktop is the default, so `rdp` just says it aloud, and `powershell` is the alternative.
constexpr ParamDef kVmConnectParams[] = {
    {Bind::kBare, "", "", "name", "The VM's name (tavrel vm list); default: the only VM", false, Kind::kString},
    {Bind::kFlag, "--rdp", "", "rdp", "Remote Desktop (the default)", false, Kind::kBoolean},
    {Bind::kFlag, "--powershell", "", "powershell", "A PowerShell session over SSH", false, Kind::kBoolean},
};
// `--print` is fixed: the command describes how to connect and starts nothing, which `launched`
// false confirms. The hidden password is filled in when the person runs the command themselves.
constexpr ToolDef kVmConnect{"vm_connect", "How to open a session on the person's local VM, without starting anything: {name, address, user, port, mode: rdp|powershell, command, steps: [the programs, in order], launched: false}. rdp (the default) is Remote Desktop with the credentials filled in (mstsc after the credential is saved in Credential Manager on Windows, xfreerdp or remmina on Linux), powershell is `ssh -t` into the VM. The Administrator password is never in the answer (`<hidden>`): the person runs the command `tavrel vm connect [<name>] [--rdp|--powershell]` themselves, which fills it in. Read-only; a missing client is an error naming the package to install.", "vm connect --print", kVmConnectParams};
// The name can be left out while the person has one VM; with several it has to be given.
constexpr ParamDef kVmConfigShowParams[] = {
    {Bind::kBare, "", "", "name", "The VM's name (tavrel vm list); default: the only VM", false, Kind::kString},
};
// Two states side by side: `desired` is what was chosen and `current` what the VM has. A value
// that is not set in `desired` means that the VM keeps what it has.
constexpr ToolDef kVmConfigShow{"vm_config_show", "What the person wants their local VM to be, kept on their PC: {name, desired: {windows, memory_gib, cpus, apps: {app: version|off}} (unset: as the VM is now), current: {variant, memory_mib, cpus, apps}, catalog: {checked, offered: {app: [versions]} | why}, file, next}. The versions offered are the catalog's (`apps_list`): pinned and installed versions. Read-only.", "vm config show", kVmConfigShowParams};
// The builds on the lab's lines, from which the versions on offer are made up.
constexpr ApiRoute kVmConfigShowRoutes[] = {{"GET", "/api/devvm/lines"}};
// `apps` has items such as `app=1.2.3` or `app=off`. Memory is in GiB here, while the answers
// about the current VM use MiB. `reset` clears the earlier choices before the new ones are
// written.
constexpr ParamDef kVmConfigSetParams[] = {
    {Bind::kBare, "", "", "name", "The VM's name (tavrel vm list); default: the only VM", false, Kind::kString},
    {Bind::kFlag, "--app", "", "apps", "APP=VERSION or APP=off (repeatable)", false, Kind::kStringList},
    {Bind::kFlag, "--memory", "", "memory", "Memory in GiB", false, Kind::kInteger},
    {Bind::kFlag, "--cpus", "", "cpus", "Virtual CPUs", false, Kind::kInteger},
    {Bind::kFlag, "--windows", "", "windows", "The image variant", false, Kind::kString},
    {Bind::kFlag, "--reset", "", "reset", "Forget the earlier choices first", false, Kind::kBoolean},
};
// Saves a wish and leaves the VM alone. `vm_plan` then tells what it takes to get there, and for a
// change of versions alone `vm_update` can be enough.
constexpr ToolDef kVmConfigSet{"vm_config_set", "Choose what the person's local VM should be: applications one by one (`app=version` from the catalog, `app=next|release` for a line, resolved to its newest build when planned or updated, or `app=off`), memory, CPUs, Windows variant. Writes only the desired state on their PC (same answer as `vm_config_show`); nothing changes in the VM until the person runs `tavrel vm apply --yes`: show them `vm_plan` first.", "vm config set", kVmConfigSetParams};
// Needed to check a chosen version or line against what exists.
constexpr ApiRoute kVmConfigSetRoutes[] = {{"GET", "/api/devvm/lines"}};
// With `apps` the answer is limited to the applications named.
constexpr ParamDef kVmLinesParams[] = {
    {Bind::kBare, "", "", "name", "The VM's name (tavrel vm list); default: the only VM", false, Kind::kString},
    {Bind::kFlag, "--app", "", "apps", "Only this application (repeatable)", false, Kind::kStringList},
};
// `newer` compares within the line the VM runs, so a newer build on the other line does not count.
// An `interrupted` in the answer has to be dealt with before another update: continue it or roll
// back.
constexpr ToolDef kVmLines{"vm_lines", "The builds each application has on the lab's lines against what the person's local VM runs: {name, applications: [{app, running: {version, line}|null, wanted (the config's choice), lines: {next|release: {version, pushed_at, age_seconds, newer}|null} (the newest build of each line; newer: the line the VM runs has a newer build), released: {version, pushed_at, age_seconds}|null, rollback: {possible, to, taken_at, why}|null}], rollback: {possible, checkpoint, taken_at, why, apps: [{app, from, to}], interrupted (an update did not finish: offer vm_update with continue, or vm_rollback)}|null, next}. The source of the update badges. Read-only; the person's session reads the portal.", "vm lines", kVmLinesParams};
// The one read of the lines, shared by the configuration, plan, update and rollback commands.
constexpr ApiRoute kVmLinesRoutes[] = {{"GET", "/api/devvm/lines"}};
// Choose with `apps` or `all`. `continue` picks up an unfinished update and `reinstall` repairs at
// the same version, and the latter needs the applications named. Without `yes` the call changes
// nothing and lists.
constexpr ParamDef kVmUpdateParams[] = {
    {Bind::kBare, "", "", "name", "The VM's name (tavrel vm list); default: the only VM", false, Kind::kString},
    {Bind::kFlag, "--app", "", "apps", "Update this application (repeatable)", false, Kind::kStringList},
    {Bind::kFlag, "--all", "", "all", "Every application that has a newer build of its line", false, Kind::kBoolean},
    {Bind::kFlag, "--continue", "", "continue", "Finish the update that did not finish, reusing its checkpoint (alone: the versions it asked for)", false, Kind::kBoolean},
    {Bind::kFlag, "--reinstall", "", "reinstall", "Install the named applications again at the version they run (the repair `doctor`'s site check names in args.reinstall: a service gone or a page answering 5xx)", false, Kind::kBoolean},
    {Bind::kFlag, "--yes", "", "yes", "Really do it (the person confirmed the listed changes)", false, Kind::kBoolean},
};
// The checkpoint is taken before the first change, so a failed update can be undone as a whole. As
// long as an unfinished update holds it, a new update is refused; otherwise the way back to the
// state before the first one would be lost.
constexpr ToolDef kVmUpdate{"vm_update", "Update applications of the person's running local VM in place, data and users kept (needs a VM enrolled in the ov fleet and `plan` saying update_in_place): each application goes to the newest build of its line (its config choice `app=next|release`, else the line it runs on) or the chosen version. Without yes it only lists the changes (a refusal whose data.plan is [{app, from, to, line}]): show them to the person first. With yes it takes a checkpoint of the whole VM (refused, nothing changed, when the disk has not 5 GiB plus the VM's memory free; the older checkpoint deleted: one per VM) and saves the versions it replaces for `vm_rollback`, changes the VM's request in the ov fleet (minutes), waits for the ov agent in the VM (read from its files; restarted only when idle, never during a transaction, started when stopped) until each application's devvm deployment succeeded at the wanted version (a failed agent run fails it with the agent's error), then looks at its services. With reinstall (named applications only) each goes from and to the version it runs: the fleet is not asked, the ov agent's devvm deployment record of it is set aside while the agent is idle (refused, exit 5, nothing changed and no checkpoint, while busy) so that the agent installs it again; refused like any update over an unfinished one. Result: {name, updated: [{app, from, to, line, outcome: updated|replaced|reinstalled|failed, reason, healthy}], checkpoint: {name, taken_at, kind}, ok, failed: [app], next}; an application that failed makes it fail (data holds the same shape) and names `vm_rollback`. An update that did not finish (cut off, or an application failed) keeps its checkpoint: a new update is refused (exit 5, data {state: update_interrupted, interrupted: {checkpoint, taken_at, apps: [{app, from, to}]}, actions: [continue, rollback], hint}) until it is continued (continue, reusing the checkpoint; alone it asks again for the versions the unfinished update asked for) or rolled back.", "vm update", kVmUpdateParams};
// Looks up the builds, writes the wanted versions to the VM's fleet entry and reads it back until
// the change is through.
constexpr ApiRoute kVmUpdateRoutes[] = {{"GET", "/api/devvm/lines"}, {"PUT", "/api/devvm/eph/{host}"}, {"GET", "/api/devvm/eph/{host}"}};
// The local half: the checkpoint on the person's hypervisor and the agent inside the VM, which
// does the installing.
constexpr std::string_view kVmUpdateOthers[] = {"the hypervisor's checkpoints of the VM, and the VM's ov agent through its guest channel"};
// The checkpoint is not an argument, as there is one per VM.
constexpr ParamDef kVmRollbackParams[] = {
    {Bind::kBare, "", "", "name", "The VM's name (tavrel vm list); default: the only VM", false, Kind::kString},
    {Bind::kFlag, "--yes", "", "yes", "Really do it (the person confirmed)", false, Kind::kBoolean},
};
// Everything in the VM goes back, not just the applications, so work done on the site since the
// update is lost. The fleet learns the previous versions while the VM is off; otherwise its agent
// would install the new ones again after the start.
constexpr ToolDef kVmRollback{"vm_rollback", "Bring the person's local VM back to the checkpoint the last `vm_update` took: the whole VM as it was before the update, data included, so what was done on the site since is lost (say so and get the person's yes first). Without yes it lists what goes back (a refusal, exit 5, whose data is {name, plan: [{app, from, to, line}], checkpoint: {name, taken_at}, hint}); with yes it turns the VM off, restores the checkpoint, tells the ov fleet the previous versions while the VM is off, deletes the checkpoint, starts the VM and waits for it and its site. Refused (exit 5, data.hint) when no update took a checkpoint or it is gone (`vm_lines` says rollback.possible). Result: {name, rolled_back: [{app, from, to, line, outcome: restored}], checkpoint: {name, taken_at, kind}, lost_since, site: {state, message, hint}, ok, failed, next, site_cert}.", "vm rollback", kVmRollbackParams};
// The requests of `vm update`, here for putting the earlier versions back into the VM's entry.
constexpr ApiRoute kVmRollbackRoutes[] = {{"GET", "/api/devvm/lines"}, {"PUT", "/api/devvm/eph/{host}"}, {"GET", "/api/devvm/eph/{host}"}};
// The checkpoint is restored by the hypervisor, and the guest channel is used once the VM runs
// again.
constexpr std::string_view kVmRollbackOthers[] = {"the hypervisor's checkpoints of the VM, and the VM's guest channel"};
// The first call without `yes` shows which older checkpoint would be replaced.
constexpr ParamDef kVmCheckpointParams[] = {
    {Bind::kBare, "", "", "name", "The VM's name (tavrel vm list); default: the only VM", false, Kind::kString},
    {Bind::kFlag, "--yes", "", "yes", "Really do it (the person confirmed)", false, Kind::kBoolean},
};
// There is one checkpoint per VM, so a new one gives up the way back to the old one. The
// checkpoint of an unfinished update is protected: deal with that update first. A VM with 8 GiB of
// memory needs 13 GiB free.
constexpr ToolDef kVmCheckpoint{"vm_checkpoint", "Take a checkpoint of the person's local VM now: the whole VM as it is, which `vm_rollback` brings back. It deletes the VM's earlier checkpoint of ours (one per VM): without yes nothing is taken and the refusal (exit 5) says which one it replaces (data {name, replaces, hint}). Refused when the disk lacks 5 GiB plus the VM's memory, and over the checkpoint of an update that did not finish. Result: {name, checkpoint: {name, taken_at, kind}, replaced}.", "vm checkpoint", kVmCheckpointParams};
// The work is the hypervisor's alone, so the row has no portal route.
constexpr std::string_view kVmCheckpointOthers[] = {"the hypervisor's checkpoints of the VM"};
// Two ways of use share the list: restoring takes `files` with `target`, and undoing takes `undo`
// with `db`. `files` are paths on the person's machine. With `plan` the backups are copied and
// read without being restored.
constexpr ParamDef kVmRestoreParams[] = {
    {Bind::kBare, "", "", "name", "The VM's name (tavrel vm list); default: the only VM", false, Kind::kString},
    {Bind::kBare, "", "", "files", "Local paths to .bak files or .zip archives holding them (not with undo)", false, Kind::kStringList, kLocalPath},
    {Bind::kFlag, "--target", "", "target", "The database a backup goes to: FILE=DATABASE (repeatable)", false, Kind::kStringList},
    {Bind::kFlag, "--plan", "", "plan", "Copy the backups into the VM and read them: the proposal, nothing restored", false, Kind::kBoolean},
    {Bind::kFlag, "--undo", "", "undo", "Put back the site's own data of restored databases (drop those a restore created)", false, Kind::kBoolean},
    {Bind::kFlag, "--db", "", "db", "With undo: only these databases (default: every restored one)", false, Kind::kStringList},
    {Bind::kFlag, "--yes", "", "yes", "Really do it (the person confirmed the proposal, or the undo)", false, Kind::kBoolean},
};
// Three steps that go further each time: an offline plan, a plan that reads the backups in the VM,
// and the restore. One refused backup stops the whole restore before anything is changed. The
// restore point of a database is taken once, so undo leads to the site's own data even after
// several restores.
constexpr ToolDef kVmRestore{"vm_restore", "Restore the person's own SQL Server backups (local .bak files, or .zip archives holding them; .7z is refused) into their running local VM so the site's apps use that data. Each backup goes to the site database the central app catalog matches (file name by bak_patterns, else the database named in the backup's own header), else to a new database of the header's name; target overrides it. Without yes or plan: exit 5 with the offline plan (data {name, plan, services, health_urls, restore_point, hint}), nothing done. With plan: the backups are copied into the VM (kept there for the restore) and read (RESTORE HEADERONLY): exit 0 with the proposal {name, server: {version, sql_server}, plan: [{file, header: {database, version, sql_server, finished, server}, database, action: replace|create, replaced_bytes, app, matched_by, refused: {code: newer_version|not_full|unreadable|no_room|duplicate|no_target, message}}], services, health_urls, restore_point, can_restore, refused}: show it to the person (a replaced database's current data is lost) and get their yes. With yes: refused (exit 5) while any backup is refused; else a restore point of each replaced database (COPY_ONLY backup kept in the VM, taken once), affected services stopped, each database restored with MOVE and progress, replication removed and orphan users repaired as the catalog asks, the dev logins (tavrel_dev of the apps' databases, the person's dev_<user>) given them, services restarted and health checked. Result: {name, restored: [{file, database, action, restore_point}], services, checks, ok, warnings, logins, undo}. With undo (and yes): the restored databases (or those in db) back to the site's data from their restore points, a database a restore created dropped; without yes it lists them (exit 5, data {name, undo: [{database, file, at, how}], hint}).", "vm restore", kVmRestoreParams};
// Everything happens in the VM through its guest channel; neither the portal nor the registry is
// asked.
constexpr std::string_view kVmRestoreOthers[] = {"SQL Server, its backups and Windows services through the VM's guest channel"};
// `apps` here tries out a choice without saving it, in contrast to `vm_config_set`, which has the
// same form. `check_registry` makes a credential each time, so it is not meant for polling.
constexpr ParamDef kVmPlanParams[] = {
    {Bind::kBare, "", "", "name", "The VM's name (tavrel vm list); default: the only VM", false, Kind::kString},
    {Bind::kFlag, "--app", "", "apps", "APP=VERSION or APP=off, planned without saving (repeatable)", false, Kind::kStringList},
    {Bind::kFlag, "--check-registry", "", "check_registry", "Ask the registry whether the image of the wanted set exists (one-day pull login)", false, Kind::kBoolean},
};
// `action` is what to go by. `update_in_place` keeps the data and leads to `vm_update`, while
// `recreate` loses what was written in the VM. Without the registry check an `unchecked` or
// `unknown` stays open and must not be told as up to date.
constexpr ToolDef kVmPlan{"vm_plan", "The difference between what the person's local VM runs and what its config wants, and what `tavrel vm apply` would do: {name, action: nothing|create|recreate|update_in_place|needs_pull|needs_image|refused, in_place: {possible, why}, apps: [{app, from, to, changes, choice, line}] (update_in_place: only versions change and the VM is enrolled in the ov fleet: `vm_update` does it, data kept; `why` says why a recreate is needed otherwise), windows/memory_mib/cpus: {from, to}, apps: [{app, from, to, changes}], reasons, image: {variant, apps, created_at, registry: same|newer|pulled_newer|unknown, newer: {digest, pushed_at}|null, registry_why}, needs_image: {variant, applications: {app: {version}}, set, tag, registry}, set: {hash, tag, registry: found|missing|unchecked, digest, why}, keeps, loses, why, next}. Changes nothing and, by default, asks for no login (safe to poll): image.registry compares the pulled image with its variant tag as the portal reads it (newer: a newer image is published; with action nothing, next is `tavrel vm recreate <name> --yes`, which pulls it and makes the VM again, losing what was written inside it: tell the person); unknown (registry_why) when the portal did not answer, never same by guess; when the pulled image does not carry the wanted applications it names the image of that set (devvm-image:<variant>-<set>) with registry unchecked. check_registry: true asks the portal for the person's one-day pull login (a Ruriva robot and an audit entry) and the registry for that image: found, the action is needs_pull and `tavrel vm apply --yes` pulls it; missing, needs_image is the request to build it (corvexa's CI job devvm-set-build); unchecked with why: it could not ask. Use check_registry only when the person is about to act, not to poll. apps (`app=version` or `app=off`) plans a hypothetical choice over the stored config without saving it (well-formed pins, not checked against the catalog); to keep it, pin it with `vm_config_set`, then the person runs `tavrel vm apply --yes`.", "vm plan", kVmPlanParams};
// The lines and images are read on an ordinary plan. The pull credential is for the check of the
// registry, which has to be asked for.
constexpr ApiRoute kVmPlanRoutes[] = {{"POST", "/api/devvm/pull-credential"}, {"GET", "/api/devvm/lines"}, {"GET", "/api/devvm/images"}};
// Asks for the description of an image and not for the image, so nothing large is downloaded. It
// applies when the pulled image does not carry the wanted applications.
constexpr std::string_view kVmPlanOthers[] = {"Ruriva: whether devvm/devvm-image:<variant>-<set> exists (oras manifest fetch --descriptor), with --check-registry when the pulled image does not carry the wanted set"};
// The six requests of `vm up` and a DELETE for the VM's fleet entry, because an apply can replace
// the VM.
constexpr ApiRoute kVmApplyRoutes[] = {{"GET", "/api/dev/cli"}, {"POST", "/api/devvm/pull-credential"}, {"GET", "/api/devvm/eph"}, {"POST", "/api/devvm/eph"}, {"PUT", "/api/devvm/eph/{host}"}, {"GET", "/api/devvm/eph/{host}"}, {"DELETE", "/api/devvm/eph/{host}"}};
// The password of the new guest on Hyper-V, and the image of the wanted set in case the plan has
// found one.
constexpr std::string_view kVmApplyOthers[] = {"Vault: kv/tavrel/devvm/admin password, as the person (Hyper-V, the new guest)", "Ruriva: devvm/devvm-image:<variant>-<set> (oras, cosign verify), when the plan found that set's image"};
// The same six requests as `vm up`, since a recreated VM goes through the steps of a new one.
constexpr ApiRoute kVmRecreateRoutes[] = {{"GET", "/api/dev/cli"}, {"POST", "/api/devvm/pull-credential"}, {"GET", "/api/devvm/eph"}, {"POST", "/api/devvm/eph"}, {"PUT", "/api/devvm/eph/{host}"}, {"GET", "/api/devvm/eph/{host}"}};
// The image is downloaded again only if it has changed, so a recreate can do without the long
// pull.
constexpr std::string_view kVmRecreateOthers[] = {"Ruriva: devvm/devvm-image:<variant> or <variant>-<set> (oras, cosign verify), downloaded only when it changed", "Vault: kv/tavrel/devvm/admin password, as the person (Hyper-V, the new guest)"};
// Takes the VM out of the fleet as it is removed from the PC; otherwise an entry for a machine
// that no longer exists would stay.
constexpr ApiRoute kVmRmRoutes[] = {{"DELETE", "/api/devvm/eph/{host}"}};
// With a single VM no argument is needed.
constexpr ParamDef kVmDbListParams[] = {
    {Bind::kBare, "", "", "name", "The VM's name (tavrel vm list); default: the only VM", false, Kind::kString},
};
// The databases are read inside the guest, so the answer does not depend on the TCP port being
// open. `access` says whether programs on the PC can reach it. The code tells whether the VM or
// its SQL Server has to be started first.
constexpr ToolDef kVmDbList{"vm_db_list", "The user databases of the person's local VM's SQL Server (the dev site, 172.31.250.10:1433), read in the guest: {vm, host, port, databases: [{name, state, size_mb, recovery, is_published, is_merge_published, is_subscribed, created}], access: {open (the person's PC reaches the TCP port; null: unknown), held (open until `vm_db_close`), from, port}}. Read-only. data.code on failure: no_vm, vm_off (start it: the person runs `tavrel vm up`), sql_down (`vm_db_repair`).", "vm db ls", kVmDbListParams};
// The database is the bare word here, so the VM moves to a flag; in the commands without a
// database it is the bare word.
constexpr ParamDef kVmDbTablesParams[] = {
    {Bind::kBare, "", "", "database", "A database of `vm_db_list`", true, Kind::kString},
    {Bind::kFlag, "--vm", "", "vm", "The VM's name (default: the only VM)", false, Kind::kString},
};
// The shape is the one of `db_tables`, so the same reader can show a lab instance and a local VM.
constexpr ToolDef kVmDbTables{"vm_db_tables", "The tables of a database of the person's local VM with their approximate rows, in `db_tables`' shape: {vm, database, tables: [{schema, name, rows, is_replicated, is_merge_article}]}. Read-only.", "vm db tables", kVmDbTablesParams};
// As for `db_rows`, but with the VM instead of the instance, and that one can be left out. `dir`
// needs `order`.
constexpr ParamDef kVmDbRowsParams[] = {
    {Bind::kBare, "", "", "database", "A database of `vm_db_list`", true, Kind::kString},
    {Bind::kBare, "", "", "table", "The table as schema.table (`vm_db_tables`)", true, Kind::kString},
    {Bind::kFlag, "--limit", "", "limit", "Rows in the page (default 100, at most 1000)", false, Kind::kInteger},
    {Bind::kFlag, "--offset", "", "offset", "Rows to skip", false, Kind::kInteger},
    {Bind::kFlag, "--order", "", "order", "A column to order by", false, Kind::kString},
    {Bind::kFlag, "--dir", "", "dir", "asc (default) or desc, with order", false, Kind::kString},
    {Bind::kFlag, "--vm", "", "vm", "The VM's name (default: the only VM)", false, Kind::kString},
};
// Rows are lists in the order of `columns`, so read the two together. Decimals come as strings,
// which keeps their digits exact, and binary values as hexadecimal.
constexpr ToolDef kVmDbRows{"vm_db_rows", "One page of a table's rows in the person's local VM, read-only, in `db_rows`' shape: {vm, database, table, columns: [{name, type, nullable, pk}], rows: [[values in column order]], row_count, truncated} (binary as 0x hex, decimals as strings).", "vm db rows", kVmDbRowsParams};
// Nothing to choose but the VM, since it has one SQL Server.
constexpr ParamDef kVmDbRepairParams[] = {
    {Bind::kBare, "", "", "name", "The VM's name (tavrel vm list); default: the only VM", false, Kind::kString},
};
// For the case `sql_down` on a VM that runs; one that is off is started by the person. It waits
// for up to 3 minutes, so the call can take that long.
constexpr ToolDef kVmDbRepair{"vm_db_repair", "Start the SQL Server of the person's running local VM when it does not answer (`vm_db_list` said sql_down): its service set to start with Windows and started, waited for up to 3 minutes, then the listing of `vm_db_list` with repaired: true. Changes no data.", "vm db repair", kVmDbRepairParams};
// One list for two optional words, the VM and then the database, so their order counts.
// `login_only` leaves the port as it is.
constexpr ParamDef kVmDbConnectParams[] = {
    {Bind::kBare, "", "", "targets", "[<vm>] [<database>]: a VM's name, then a database of `vm_db_list`", false, Kind::kStringList},
    {Bind::kFlag, "--login-only", "", "login_only", "Only the login: SQL Server's port is left as it is (access says whether the PC reaches it)", false, Kind::kBoolean},
};
// Calling it again returns the same login and extends it to databases restored since. It also
// opens the port, which stays open after the call: end with `vm_db_close`, or use `login_only` if
// only the login is needed.
constexpr ToolDef kVmDbConnect{"vm_db_connect", "The person's own SQL login on their local VM's SQL Server, made once and kept on their PC (db_owner of the site's user databases, not sysadmin; made again when the VM was, and given databases restored since): {vm, host: 172.31.250.10, port: 1433, database, user, owned: [databases], created, trust_server_certificate: true, formats, access: {open, held, from, port, state}}. SQL Server's TCP port, blocked by the VM's image, is opened to the person's PC alone (172.31.250.1) and stays open until `vm_db_close`, unless login_only. The password is never in this answer: the person copies it from the desktop or runs `tavrel vm db connect --format password`.", "vm db connect", kVmDbConnectParams};
// The VM whose port is closed; the login is not removed.
constexpr ParamDef kVmDbCloseParams[] = {
    {Bind::kBare, "", "", "name", "The VM's name (tavrel vm list); default: the only VM", false, Kind::kString},
};
// `waiting` is not a failure: a development run still uses the port, and it is closed when that
// run ends.
constexpr ToolDef kVmDbClose{"vm_db_close", "Close SQL Server's TCP port of the person's local VM to their PC again (`vm_db_connect` opened it): {vm, access: {open, held: false, from, port, state: closed|absent|waiting, routes?}}. waiting: a run of `tavrel dev --target site` still has routes in the VM and uses the port; its end closes it. Changes no data.", "vm db close", kVmDbCloseParams};
// The test data confirmation is a required argument, so it cannot be passed over in silence. The
// addresses are one string separated by commas, one to eight, and not a list. Without `minutes`
// the share ends after 30.
constexpr ParamDef kShareStartParams[] = {
    {Bind::kFlag, "--emails", "", "emails", "One to eight invited Lab emails separated by commas", true, Kind::kString},
    {Bind::kFlag, "--confirm-test-data", "", "confirm_test_data", "Only true after the person confirms the VM has test data only", true, Kind::kBoolean},
    {Bind::kFlag, "--minutes", "", "minutes", "1 to 120 minutes, default 30", false, Kind::kInteger},
};
// The invitation is not in the answer: the person takes it from the local page and decides who
// gets it.
constexpr ToolDef kShareStart{"share_start", "Share the paired VM’s NG site only on explicit request. The person copies the invitation from the local control page.", "share start", kShareStartParams};
// Says whether sharing is on; the invitation is left out here too, so an agent does not hold it at
// any step.
constexpr ToolDef kShareStatus{"share_status", "Check local NG sharing without disclosing the invitation.", "share status", {}};
// Ends the share before its time and cuts off guests who are connected, so tell the person first.
constexpr ToolDef kShareStop{"share_stop", "Revoke the current NG invitation and disconnect guests on request.", "share stop", {}};
// Required fields are those a first login needs. The email is among them here and optional in
// `admin_users_create`. `dry_run` shows what would happen.
constexpr ParamDef kAdminInviteParams[] = {
    {Bind::kBare, "", "", "username", "Username", true, Kind::kString},
    {Bind::kFlag, "--role", "", "role", "Role: dev, po, external or functional", true, Kind::kString},
    {Bind::kFlag, "--first-name", "", "first_name", "First name", true, Kind::kString},
    {Bind::kFlag, "--last-name", "", "last_name", "Last name", true, Kind::kString},
    {Bind::kFlag, "--email", "", "email", "Email address (required: Keycloak asks for it at the first login otherwise)", true, Kind::kString},
    {Bind::kFlag, "--dry-run", "", "dry_run", "Preview without making changes", false, Kind::kBoolean},
};
// The answer leaves out the credentials, so handing them over is not something an agent can do.
constexpr ToolDef kAdminInvite{"admin_invite", "Invite a person; credentials are omitted from the response.", "admin invite", kAdminInviteParams};
// Part of the people paths, which deal with joining and leaving; plain accounts are under `users`.
constexpr ApiRoute kAdminInviteRoutes[] = {{"POST", "/api/admin/people/invite"}};
// Takes a username or a Keycloak id, while the `admin users` commands need the id.
constexpr ParamDef kAdminExtendParams[] = {
    {Bind::kBare, "", "", "who", "Username or Keycloak id", true, Kind::kString},
    {Bind::kFlag, "--dry-run", "", "dry_run", "Preview without making changes", false, Kind::kBoolean},
};
// For external people, whose access has an end. The portal decides how long the extension is, as
// no time is passed.
constexpr ToolDef kAdminExtend{"admin_extend", "Extend an external person's access.", "admin extend", kAdminExtendParams};
// `{who}` stands for either form of the person's name.
constexpr ApiRoute kAdminExtendRoutes[] = {{"POST", "/api/admin/people/{who}/extend"}};
// The plan id is what turns a preview into the real thing. `dry_run` wins over it: with both, the
// call still only previews.
constexpr ParamDef kAdminOffboardParams[] = {
    {Bind::kBare, "", "", "who", "Username or Keycloak id", true, Kind::kString},
    {Bind::kFlag, "--plan", "", "plan", "Plan id from the preview to confirm", false, Kind::kString},
    {Bind::kFlag, "--grace-days", "", "grace_days", "Days before deletion", false, Kind::kInteger},
    {Bind::kFlag, "--dry-run", "", "dry_run", "Only preview, even with a plan", false, Kind::kBoolean},
};
// Two calls: the first shows the plan and returns its id, the second passes it to confirm. That
// way what is carried out has been seen before.
constexpr ToolDef kAdminOffboard{"admin_offboard", "Preview offboarding without a plan; supply the preview's plan id to confirm it.", "admin offboard", kAdminOffboardParams};
// One request for each of the two calls, the preview and the confirmation.
constexpr ApiRoute kAdminOffboardRoutes[] = {{"POST", "/api/admin/people/{who}/offboard/preview"}, {"POST", "/api/admin/people/{who}/offboard"}};
// Pages count from 1, so the second hundred with `per_page` 100 is page 2.
constexpr ParamDef kAdminUsersListParams[] = {
    {Bind::kFlag, "--search", "", "search", "Match on name, username or email", false, Kind::kString},
    {Bind::kFlag, "--page", "", "page", "Page, from 1", false, Kind::kInteger},
    {Bind::kFlag, "--per-page", "", "per_page", "People per page (1-100)", false, Kind::kInteger},
};
// The source of the Keycloak ids which the other tools for accounts require.
constexpr ToolDef kAdminUsersList{"admin_users_list", "List people with groups, last login and Incus project (admins only; read-only).", "admin users list", kAdminUsersListParams};
// The list; the POST on the same path creates an account.
constexpr ApiRoute kAdminUsersListRoutes[] = {{"GET", "/api/admin/users"}};
// The id and not the username, which `admin extend` and `admin offboard` would take as well.
constexpr ParamDef kAdminUsersShowParams[] = {
    {Bind::kBare, "", "", "id", "The person's Keycloak id (`admin_users_list`)", true, Kind::kString},
};
// Shows the sessions and groups, which is what to look at before disabling an account or changing
// its groups.
constexpr ToolDef kAdminUsersShow{"admin_users_show", "One person: profile, groups, access, sessions and recent activity (admins only; read-only).", "admin users show", kAdminUsersShowParams};
// The same path is used with PATCH and DELETE for changing and removing.
constexpr ApiRoute kAdminUsersShowRoutes[] = {{"GET", "/api/admin/users/{id}"}};
// The email and the groups can be left out, in contrast to an invitation. `groups` is given with a
// repeated `--group`.
constexpr ParamDef kAdminUsersCreateParams[] = {
    {Bind::kBare, "", "", "username", "Username", true, Kind::kString},
    {Bind::kFlag, "--first-name", "", "first_name", "The new person's first name", true, Kind::kString},
    {Bind::kFlag, "--last-name", "", "last_name", "The new person's last name", true, Kind::kString},
    {Bind::kFlag, "--email", "", "email", "Email address", false, Kind::kString},
    {Bind::kFlag, "--group", "", "groups", "Groups to join", false, Kind::kStringList},
};
// The temporary password is not in the answer, so an account made by an agent cannot be used until
// an admin gives out a first password.
constexpr ToolDef kAdminUsersCreate{"admin_users_create", "Create an account; the temporary password is omitted from the response (an admin hands over a first password at a terminal).", "admin users create", kAdminUsersCreateParams};
// Makes the account alone; the invitation has its own path for people who join.
constexpr ApiRoute kAdminUsersCreateRoutes[] = {{"POST", "/api/admin/users"}};
// What is left out stays as it is. Removing the email therefore needs `clear_email`, since a
// missing email means no change. `enable` and `disable` are two flags so that neither is a silent
// default, and `disable` needs `confirm`.
constexpr ParamDef kAdminUsersUpdateParams[] = {
    {Bind::kBare, "", "", "id", "The person's Keycloak id (`admin_users_list`)", true, Kind::kString},
    {Bind::kFlag, "--first-name", "", "first_name", "First name", false, Kind::kString},
    {Bind::kFlag, "--last-name", "", "last_name", "Last name", false, Kind::kString},
    {Bind::kFlag, "--email", "", "email", "Email address", false, Kind::kString},
    {Bind::kFlag, "--clear-email", "", "clear_email", "Remove the email address", false, Kind::kBoolean},
    {Bind::kFlag, "--enable", "", "enable", "Enable the account", false, Kind::kBoolean},
    {Bind::kFlag, "--disable", "", "disable", "Disable the account and end its sessions", false, Kind::kBoolean},
    {Bind::kFlag, "--yes", "", "confirm", "Required with disable", false, Kind::kBoolean},
};
// Disabling also ends the person's sessions, so it takes effect at once and not at the next login.
constexpr ToolDef kAdminUsersUpdate{"admin_users_update", "Change a person's name, email or enabled state; disabling needs confirm.", "admin users update", kAdminUsersUpdateParams};
// PATCH, in line with fields that are left out being kept.
constexpr ApiRoute kAdminUsersUpdateRoutes[] = {{"PATCH", "/api/admin/users/{id}"}};
// Without `purge` the account is disabled and can be enabled again; with it the account is gone.
// `confirm` is needed in both cases.
constexpr ParamDef kAdminUsersDeleteParams[] = {
    {Bind::kBare, "", "", "id", "The person's Keycloak id (`admin_users_list`)", true, Kind::kString},
    {Bind::kFlag, "--purge", "", "purge", "Delete instead of disabling", false, Kind::kBoolean},
    {Bind::kFlag, "--yes", "", "confirm", "Required: the account is disabled or deleted", false, Kind::kBoolean},
};
// Despite its name it disables by default. For someone who leaves, `admin_offboard` has a preview
// and a grace period, which this has not.
constexpr ToolDef kAdminUsersDelete{"admin_users_delete", "Disable an account, or delete it with purge; refused without confirm.", "admin users delete", kAdminUsersDeleteParams};
// One DELETE for both forms; `purge` is part of the request.
constexpr ApiRoute kAdminUsersDeleteRoutes[] = {{"DELETE", "/api/admin/users/{id}"}};
// No password is passed in: the portal makes the temporary one.
constexpr ParamDef kAdminUsersResetPasswordParams[] = {
    {Bind::kBare, "", "", "id", "The person's Keycloak id (`admin_users_list`)", true, Kind::kString},
    {Bind::kFlag, "--yes", "", "confirm", "Required: the old password stops working", false, Kind::kBoolean},
};
// The person is locked out until they get the new password, and the answer does not contain it, so
// make sure that an admin can hand it over.
constexpr ToolDef kAdminUsersResetPassword{"admin_users_reset_password", "Set a new temporary password and end the person's sessions; the password is omitted from the response; refused without confirm.", "admin users reset-password", kAdminUsersResetPasswordParams};
// A POST on an action of the account, as it also ends the sessions.
constexpr ApiRoute kAdminUsersResetPasswordRoutes[] = {{"POST", "/api/admin/users/{id}/reset-password"}};
// The id and the consent; a single session cannot be chosen.
constexpr ParamDef kAdminUsersLogoutParams[] = {
    {Bind::kBare, "", "", "id", "The person's Keycloak id (`admin_users_list`)", true, Kind::kString},
    {Bind::kFlag, "--yes", "", "confirm", "Required: the person is signed out everywhere", false, Kind::kBoolean},
};
// The account and its password stay as they are, so the person can sign in again at once. To keep
// them out, disable the account.
constexpr ToolDef kAdminUsersLogout{"admin_users_logout", "End every session of a person; refused without confirm.", "admin users logout", kAdminUsersLogoutParams};
// For another person's sessions. Someone's own are ended with `profile sign-out-all`, on a path of
// its own.
constexpr ApiRoute kAdminUsersLogoutRoutes[] = {{"POST", "/api/admin/users/{id}/logout"}};
// The consent is the only argument because the pass looks at everyone who is due.
constexpr ParamDef kAdminTickParams[] = {
    {Bind::kFlag, "--yes", "", "confirm", "Required: a pass can start offboardings", false, Kind::kBoolean},
};
// One pass of what the scheduler does by itself. It can start offboardings for several people, so
// look at who has expired first.
constexpr ToolDef kAdminTick{"admin_tick", "Run the people scheduler's pass now: reminds expiring externals and starts offboardings of expired ones; refused without confirm.", "admin tick", kAdminTickParams};
// A POST without a person in the path, since it runs over all of them.
constexpr ApiRoute kAdminTickRoutes[] = {{"POST", "/api/admin/people/tick"}};
// The list is the complete set the person ends up with and not the groups to add. An empty one
// takes them out of every group.
constexpr ParamDef kAdminUsersGroupsPreviewParams[] = {
    {Bind::kBare, "", "", "id", "The person's Keycloak id (`admin_users_list`)", true, Kind::kString},
    {Bind::kFlag, "--group", "", "groups", "Groups the person ends up in (none removes them from all)", false, Kind::kStringList},
};
// Returns the `plan_id` that `admin_users_groups_set` needs. Joins and leaves are shown apart, so
// a group forgotten in the list is seen as a leave.
constexpr ToolDef kAdminUsersGroupsPreview{"admin_users_groups_preview", "The plan of a group change (joins, leaves, spaces, Incus project) and its plan_id; changes nothing (admins only). Apply it with admin_users_groups_set.", "admin users groups preview", kAdminUsersGroupsPreviewParams};
// A POST that changes nothing: the wanted groups are sent along in the request.
constexpr ApiRoute kAdminUsersGroupsPreviewRoutes[] = {{"POST", "/api/admin/users/{id}/groups/preview"}};
// The groups have to be sent again, the same as in the preview, together with its plan id. Both
// optional marks give way to the tool's own refusal when something is missing.
constexpr ParamDef kAdminUsersGroupsSetParams[] = {
    {Bind::kBare, "", "", "id", "The person's Keycloak id (`admin_users_list`)", true, Kind::kString},
    {Bind::kFlag, "--group", "", "groups", "The same groups that were previewed", false, Kind::kStringList},
    {Bind::kFlag, "--plan", "", "plan", "The plan_id of the preview", false, Kind::kString},
    {Bind::kFlag, "--yes", "", "confirm", "Required: the person's access changes", false, Kind::kBoolean},
};
// If the person's groups changed between the two calls the plan no longer fits and is refused.
// Make a new preview then and show it again.
constexpr ToolDef kAdminUsersGroupsSet{"admin_users_groups_set", "Apply a previewed group change; needs the preview's plan_id and confirm, and is refused if the plan changed since the preview.", "admin users groups set", kAdminUsersGroupsSetParams};
// PUT, as the groups are replaced by the given set.
constexpr ApiRoute kAdminUsersGroupsSetRoutes[] = {{"PUT", "/api/admin/users/{id}/groups"}};
// Says what membership in a group gives, which helps to choose the set for
// `admin_users_groups_preview`.
constexpr ToolDef kAdminGroups{"admin_groups", "The groups, what each gives and its members (admins only; read-only).", "admin groups", {}};
// The groups of Keycloak's people; the Labs groups have a path and commands of their own.
constexpr ApiRoute kAdminGroupsRoutes[] = {{"GET", "/api/admin/groups"}};
// The target is a username, and it matches both what was done to the person and what they did. The
// answer goes up to 1000 entries.
constexpr ParamDef kAdminAuditParams[] = {
    {Bind::kFlag, "--target", "", "target", "Only entries about or by this username", false, Kind::kString},
    {Bind::kFlag, "--limit", "", "limit", "Entries to return (1-1000, default 100)", false, Kind::kInteger},
};
// The newest entry comes first, and `seq` gives the true order when two have the same time.
constexpr ToolDef kAdminAudit{"admin_audit", "The admin audit ledger, newest first: seq, at, actor, action, target, outcome (admins only; read-only).", "admin audit", kAdminAuditParams};
// Reads the entries; whether the chain is whole is another request.
constexpr ApiRoute kAdminAuditRoutes[] = {{"GET", "/api/admin/audit"}};
// Each entry is tied to the one before by a hash, so a changed or missing one breaks the chain
// from there on. An unreadable ledger is an error too and not a pass.
constexpr ToolDef kAdminAuditVerify{"admin_audit_verify", "Check the audit ledger's hash chain; an error when it is broken or unreadable (admins only; read-only).", "admin audit-verify", {}};
// Below the ledger, and without a limit, because the check is about the chain as a whole.
constexpr ApiRoute kAdminAuditVerifyRoutes[] = {{"GET", "/api/admin/audit/verify"}};
// The one command for Labs groups that agents have; creating, linking and changing members are
// rows with a reason instead of a tool.
constexpr ToolDef kAdminLabGroupsList{"admin_lab_groups_list", "List Labs groups, their optional GitLab links and project-scoped members (admins only; read-only).", "admin lab-groups", {}};
// The list. The tables that follow hold the changes to a group, each for a row of its own.
constexpr ApiRoute kAdminLabGroupsRoutes[] = {{"GET", "/api/admin/lab-groups"}};
// Makes a group; a link to GitLab is a step after it and optional.
constexpr ApiRoute kAdminLabGroupsCreateRoutes[] = {{"POST", "/api/admin/lab-groups"}};
// `{slug}` names the group. PUT sets the link or replaces the one that is there.
constexpr ApiRoute kAdminLabGroupsLinkRoutes[] = {{"PUT", "/api/admin/lab-groups/{slug}/gitlab"}};
// The same path as for setting the link, with DELETE; the group and its members stay.
constexpr ApiRoute kAdminLabGroupsUnlinkRoutes[] = {{"DELETE", "/api/admin/lab-groups/{slug}/gitlab"}};
// Adds to the members of one group, with the person in the request and not in the path.
constexpr ApiRoute kAdminLabGroupsMemberAddRoutes[] = {{"POST", "/api/admin/lab-groups/{slug}/members"}};
// Here the member exists and `{id}` names them; the role is what changes.
constexpr ApiRoute kAdminLabGroupsMemberRoleRoutes[] = {{"PUT", "/api/admin/lab-groups/{slug}/members/{id}"}};
// Ends the membership of one person; their account is not concerned.
constexpr ApiRoute kAdminLabGroupsMemberRmRoutes[] = {{"DELETE", "/api/admin/lab-groups/{slug}/members/{id}"}};
// The answer contains a single-use ticket, so the command is meant for a person's terminal and the
// row says why it is not a tool.
constexpr ApiRoute kFleetEnrollCommandRoutes[] = {{"POST", "/api/fleet/{env}/enrollments"}};
// The environment is a flag here and in `fleet_adopt`, while most other fleet tools take it as a
// bare word.
constexpr ParamDef kFleetRolesParams[] = {
    {Bind::kFlag, "--env", "", "env", "The fleet environment (preprod, lab...)", true, Kind::kString},
};
// Gives the role and site names that `fleet_adopt` and an adoption with `fleet_plan` ask for. Read
// `applications` and not its old name, which ends with the next release.
constexpr ToolDef kFleetRoles{"fleet_roles", "The fleet's roles for an environment (tavrel-fleet roles.yaml): what each role installs, in order (layers, applications, data; in `applications`, also sent as `packages`, its old name, until the next release), the versions an adoption would pin and what it leaves out; and the fleet's sites. Read-only.", "fleet roles", kFleetRolesParams};
// The environment comes directly after `fleet`, in a shorter form than the paths with
// `environments`.
constexpr ApiRoute kFleetRolesRoutes[] = {{"GET", "/api/fleet/{env}/roles"}};
// The fingerprint is a value that the person has read on the machine itself. Copying it from the
// list of waiting machines would compare the portal's value with itself and prove nothing.
constexpr ParamDef kFleetAdoptParams[] = {
    {Bind::kBare, "", "", "host", "The machine's name, as it asked to join", true, Kind::kString},
    {Bind::kFlag, "--env", "", "env", "The fleet environment (preprod, lab...)", true, Kind::kString},
    {Bind::kFlag, "--site", "", "site", "The fleet site (`fleet_roles` lists them)", true, Kind::kString},
    {Bind::kFlag, "--role", "", "role", "The role (`fleet_roles`)", true, Kind::kString},
    {Bind::kFlag, "--fingerprint", "", "fingerprint", "The fingerprint the machine printed, as the person read it", true, Kind::kString},
    {Bind::kFlag, "--domain", "", "domain", "Its FQDN; default: what the machine reported", false, Kind::kString},
    {Bind::kFlag, "--yes", "", "confirm", "Really request adoption (only when the person agreed)", false, Kind::kBoolean},
};
// Elsewhere than in lab and dev the request waits for another person's approval, so the machine is
// not adopted when the call returns. `confirm` is the consent for the request and not that
// approval.
constexpr ToolDef kFleetAdopt{"fleet_adopt", "Request an adopt fleet change for a waiting machine. The fingerprint must be read by the person from the machine. Lab and dev approve immediately; elsewhere another person approves. Refuses unless confirm is true. Prefer fleet_plan and fleet_change_request for new clients.", "fleet adopt", kFleetAdoptParams};
// Asks for the adoption of a host in the environment; the plan and change tools do the same
// through the general paths.
constexpr ApiRoute kFleetAdoptRoutes[] = {{"POST", "/api/fleet/{env}/hosts"}};
// `all`, `prod` and `preprod` are words of the map, beside the names of the fleet's environments.
// Note that this filter says `prod` where the fleet says production.
constexpr ParamDef kSitesMapParams[] = {
    {Bind::kFlag, "--env", "", "env", "Filter by environment: all, prod, preprod, or any fleet environment (lab, dev...)", false, Kind::kString},
};
// Joins two sources, the planned topology and the fleet, so a host can be listed that does not
// exist yet. Its lifecycle tells planned, waiting, defined and enrolled apart.
constexpr ToolDef kSitesMap{"sites_map", "Read-only Tavrel server inventory: the sites topology (preprod, production) merged with every tavrel-fleet environment (lab, dev, preprod...): sites grouped by rollout wave, hosts with their lifecycle (planned, pending: asked to join and waiting for `fleet_adopt`, with when it asked and its FQDN; defined, enrolled), host key fingerprint and fleet environments, engines, profiles, status summary and SQL replication edges.", "sites map", kSitesMapParams};
// The topology as a whole; one site is read below it.
constexpr ApiRoute kSitesMapRoutes[] = {{"GET", "/api/topology"}};
// A site's id or the name of a host, which leads to the site it belongs to.
constexpr ParamDef kSitesShowParams[] = {
    {Bind::kBare, "", "", "site", "Site id or host name", true, Kind::kString},
};
// Shorter than the map when one site is in question, and useful when only a server's name is
// known.
constexpr ToolDef kSitesShow{"sites_show", "Inspect one Tavrel site by site id (e.g. NW1, SE2) or host name (e.g. NWSQL01, SESQL02): hosts with their lifecycle, fingerprint and environments, applications, engines, species and SQL replication edges. Read-only.", "sites show", kSitesShowParams};
// `{site}` takes both forms of the argument.
constexpr ApiRoute kSitesShowRoutes[] = {{"GET", "/api/topology/sites/{site}"}};
// A recipe describes how an installer is made, and the two can be at different versions: a recipe
// that moved ahead shows as not published until its build is done. Read `installers`, as the old
// field name ends with the next release.
constexpr ToolDef kInstallersList{"installers_list", "Read-only list of the fleet's recipes (tavrel-fleet) and their installers: each recipe's version, the newest installer version Ruriva has, its state (failed, building, not_published, unknown, published; problems first), the environments and hosts that pin its installer, and whether Ruriva and GitLab could be read. The recipes are in `installers` (also sent as `packages`, its old name, until the next release). Agents read and propose, never approve.", "installers list", {}};
// Has the same fixed words as `installers_list`, so it gives the same answer; only the tool's name
// is different. It stays for clients that still call the old name.
constexpr ToolDef kPackagesList{"packages_list", "Deprecated: the old name of installers_list (#968), kept until clients move; use installers_list (same arguments and result).", "installers list", {}};
// Hangs the old name on the row of the new one. The row's main tool is the current name, so
// dropping the old one means emptying this list and the row's reference to it.
constexpr const ToolDef* kInstallersListExtras[] = {&kPackagesList};
// One request for both tool names, as they run the same command.
constexpr ApiRoute kInstallersListRoutes[] = {{"GET", "/api/installers"}};
// The name from the list; a vendor's file is looked up with `vendor_show` instead.
constexpr ParamDef kInstallersShowParams[] = {
    {Bind::kBare, "", "", "name", "The recipe's name (installers_list)", true, Kind::kString},
};
// Notes say which readings failed, so an empty part can be told from one that could not be read.
// The log of the build depends on the caller's role.
constexpr ToolDef kInstallersShow{"installers_show", "Read-only detail of one fleet recipe and its installers: description, kind, version and state; what it is installed after and what needs it, its sources, installer, Windows features, firewall rules, scheduled tasks, service and probes; the installer versions in Ruriva and the recipe's recent changes (author, merge request); where it runs per environment; its latest installer build (validate, build, publish) with the log tail when your role may read it; and notes on readings that failed. Agents read and propose, never approve.", "installers show", kInstallersShowParams};
// A copy of the list for the old tool name. Change both together, or the two names would no longer
// take the same arguments.
constexpr ParamDef kPackagesShowParams[] = {
    {Bind::kBare, "", "", "name", "The recipe's name (installers_list)", true, Kind::kString},
};
// Runs the words of `installers show`, like the tool it is an old name of.
constexpr ToolDef kPackagesShow{"packages_show", "Deprecated: the old name of installers_show (#968), kept until clients move; use installers_show (same arguments and result).", "installers show", kPackagesShowParams};
// The old name as the extra tool of the row, as for the list of installers.
constexpr const ToolDef* kInstallersShowExtras[] = {&kPackagesShow};
// One recipe by name; following its build live is a separate path.
constexpr ApiRoute kInstallersShowRoutes[] = {{"GET", "/api/installers/{name}"}};
// A stream of the build's steps. A tool gives one result per call, so the row refers agents to
// `installers_show`.
constexpr ApiRoute kInstallersWatchRoutes[] = {{"GET", "/api/installers/{name}/live"}};
constexpr ParamDef kRecipesNewVersionParams[] = {
    {Bind::kBare, "", "", "name", "The recipe's name (installers_list)", true, Kind::kString},
    {Bind::kFlag, "--source", "", "source", "The recipe's git source (its `name` under `sources` in installers_show)", true, Kind::kString},
    {Bind::kFlag, "--ref", "", "ref", "The commit, its full 40-character id", true, Kind::kString},
    {Bind::kFlag, "--version", "", "version", "The new version, newer than the recipe's (e.g. 0.24.0.2)", true, Kind::kString},
};
// Keep `iid` and `commit` from the answer, as `recipes_follow` uses them. Called as a tool, the
// merge request waits for a person, and `merge` says so; `pinned` means that there was nothing to
// change and so nothing to follow.
constexpr ToolDef kRecipesNewVersion{"recipes_new_version", "Propose a new version of a recipe built from git: one merge request in tavrel-fleet that sets the recipe's metadata.version and its git source's ref (nothing else). Proposed by a person, the portal has it merged once its checks pass; proposed by an agent (this tool), it waits for a person to merge it (`merge`: person). Answers `state` (opened, existing: the portal's open merge request now has it, pinned: nothing to change), `mr_url`, `iid`, `commit` and `merge` (asked, not_yet, moved, person; none when pinned); recipes_follow then says where it is. Refused (422) when the ref is not a full commit id, the version is not newer than the recipe's, or the source is not a git source (recipes of vendor files follow their vendor file). Operators, developers and admins. Agents propose, never approve.", "recipes new-version", kRecipesNewVersionParams};
// Repeats the four entries of the current tool so that the old name takes the same call. A change
// to one of the lists belongs in both.
constexpr ParamDef kPackagesNewVersionParams[] = {
    {Bind::kBare, "", "", "name", "The recipe's name (installers_list)", true, Kind::kString},
    {Bind::kFlag, "--source", "", "source", "The recipe's git source (its `name` under `sources` in installers_show)", true, Kind::kString},
    {Bind::kFlag, "--ref", "", "ref", "The commit, its full 40-character id", true, Kind::kString},
    {Bind::kFlag, "--version", "", "version", "The new version, newer than the recipe's (e.g. 0.24.0.2)", true, Kind::kString},
};
// The old name with the same fixed words, `recipes new-version`.
constexpr ToolDef kPackagesNewVersion{"packages_new_version", "Deprecated: the old name of recipes_new_version (#968), kept until clients move; use recipes_new_version (same arguments and result).", "recipes new-version", kPackagesNewVersionParams};
// Ties the old name to the row of `recipes new-version`.
constexpr const ToolDef* kRecipesNewVersionExtras[] = {&kPackagesNewVersion};
// A POST to the versions of one recipe. The hidden command `installers new-version` lists the same
// request.
constexpr ApiRoute kRecipesNewVersionRoutes[] = {{"POST", "/api/recipes/{name}/versions"}};
// The number of the merge request is required. `commit` lets the answer notice when the merge
// request has moved on, and `version` lets it say when the installer is published.
constexpr ParamDef kRecipesFollowParams[] = {
    {Bind::kBare, "", "", "name", "The recipe's name (installers_list)", true, Kind::kString},
    {Bind::kBare, "", "", "iid", "The merge request's number (`iid` of recipes_new_version)", true, Kind::kInteger},
    {Bind::kFlag, "--commit", "", "commit", "The commit the portal wrote (`commit` of recipes_new_version)", false, Kind::kString},
    {Bind::kFlag, "--version", "", "version", "The version proposed: published once Ruriva has it", false, Kind::kString},
};
// Look at `phase` for where it stands and at `failure.code` for why it stopped. For an agent the
// call reads and does not push the merge on, so waiting for a person is not shortened by calling
// it again.
constexpr ToolDef kRecipesFollow{"recipes_follow", "Where a new version proposed with recipes_new_version is: its merge request (`state` opened, merged, closed) and its checks, once merged main's commit (`merged`) and the installer build of that commit's pipeline (validate, build, publish), and `phase` (checks, merged, building, published, failed) with `failure` (`code`: closed, moved, checks, refused, build, not_published; `message`). Only the portal's own proposals of the recipe (404 otherwise). For a person it asks GitLab again to merge the portal's commit while GitLab has not taken it; for an agent it only reads. Operators, developers and admins.", "recipes follow", kRecipesFollowParams};
// Found by the recipe and the number of the merge request, and limited to proposals the portal has
// made.
constexpr ApiRoute kRecipesFollowRoutes[] = {{"GET", "/api/recipes/{name}/versions/{iid}"}};
// The same request as for `recipes new-version`, listed again because the older spelling is a row
// of its own.
constexpr ApiRoute kInstallersNewVersionRoutes[] = {{"POST", "/api/recipes/{name}/versions"}};
// The files of other makers, where there is no source to build from. `available` false means that
// the fleet has no such list, and not that it is empty.
constexpr ToolDef kVendorList{"vendor_list", "Read-only vendor inventory of the fleet (tavrel-fleet vendor.yaml): each vendor file's version, state in Ruriva (approved, incoming, missing, unknown; problems first), publisher check (a warning when there is none), signature and attestation, the installers that use it, how many machines, and the newest open Renovate update. `available` false: the fleet has no vendor.yaml. Agents read and propose, never approve.", "vendor list", {}};
// The list; a file's name is added for its details.
constexpr ApiRoute kVendorListRoutes[] = {{"GET", "/api/vendor"}};
// The name of the vendor file and not of the recipe that uses it.
constexpr ParamDef kVendorShowParams[] = {
    {Bind::kBare, "", "", "item", "The vendor file's name (vendor_list)", true, Kind::kString},
};
// The point is the comparison: the checksum in the fleet's list against the copy in Ruriva. A
// mismatch means that the copy is not the file that was recorded.
constexpr ToolDef kVendorShow{"vendor_show", "Read-only detail of one vendor file: origin URL, file and sha256, publisher check, Ruriva's copy and whether its sha256 matches vendor.yaml, signed, attested and SBOM, scans, the installers and machines that use it (their recipe in `recipe`, also sent as `package`, its old name, until the next release), and newer upstream versions (Renovate merge requests). Agents read and propose, never approve.", "vendor show", kVendorShowParams};
// One vendor file by name.
constexpr ApiRoute kVendorShowRoutes[] = {{"GET", "/api/vendor/{item}"}};
// A one-time link lets its holder in, and the row keeps the administration of people away from
// agents.
constexpr ApiRoute kAdminInviteLinkRoutes[] = {{"POST", "/api/admin/people/{who}/invite-link"}};
// `{op}` is the offboarding and not the person, as the same person could have had more than one.
constexpr ApiRoute kAdminResumeRoutes[] = {{"POST", "/api/admin/people/offboardings/{op}/resume"}};
// Ends an offboarding under way, next to the request that resumes one which has stopped.
constexpr ApiRoute kAdminCancelRoutes[] = {{"POST", "/api/admin/people/offboardings/{op}/cancel"}};
// The list in which the ids for resuming and cancelling are found.
constexpr ApiRoute kAdminOffboardingsRoutes[] = {{"GET", "/api/admin/people/offboardings"}};
// One offboarding by its id.
constexpr ApiRoute kAdminOffboardingRoutes[] = {{"GET", "/api/admin/people/offboardings/{op}"}};
// What was sent to people about the end of their access, such as the reminders of a scheduler
// pass.
constexpr ApiRoute kAdminNoticesRoutes[] = {{"GET", "/api/admin/people/notices"}};
// The external people with their end dates, which is what a scheduler pass goes by.
constexpr ApiRoute kAdminExternalsRoutes[] = {{"GET", "/api/admin/people/externals"}};
// The settings of the people's lifecycle; a read without a person.
constexpr ApiRoute kAdminDescribeRoutes[] = {{"GET", "/api/admin/people/describe"}};
// The dispatcher reads its settings and then listens to a stream of events, so it stays running.
// Its row keeps it from agents, which must not start other agents.
constexpr ApiRoute kIssuesDispatchRoutes[] = {{"GET", "/api/dev/cli"}, {"GET", "/api/events/stream"}};
// The survivors come from the artifacts of a pipeline's job and go into an issue found through the
// milestone.
constexpr std::string_view kIssuesHardeningSyncOthers[] = {"GitLab: pipelines, jobs/artifacts, milestones, issues"};
// The milestone has to be resolved before the issue is written, so both resources are used.
constexpr std::string_view kIssuesNewOthers[] = {"GitLab: milestones, issues"};
// Signed in can rest on the presence of a credential file where an agent has no status command, so
// a positive answer is not a proof that the login still works. Signing in has no tool: the command
// is returned for the person.
constexpr ToolDef kAgentsStatus{"agents_status", "Which agent CLIs of /etc/tavrel/agents.json are installed in this workspace (kind, name, version, startable) and whether each is signed in (its status command, else credential file presence only), with the command to sign in, and `tavrel`: connected to Tavrel's MCP server, the agent's project, whether tavrel added something it can remove. Signing in is the person's own: they run `tavrel agents login <kind> --workspace <ws>` from their laptop (or `tavrel agents setup`); never an MCP tool.", "agents status", {}};
// A login is a conversation: begin it, read its state and send what the person typed. `{kind}` is
// the agent's program in the workspace `{id}`.
constexpr ApiRoute kAgentsLoginRoutes[] = {{"GET", "/api/workspaces/{id}/agents/{kind}/login"}, {"POST", "/api/workspaces/{id}/agents/{kind}/login"}, {"POST", "/api/workspaces/{id}/agents/{kind}/login/input"}};
// The three requests of `agents login`, which the wizard repeats for each agent, and before them a
// read of the workspace's herdr.
constexpr ApiRoute kAgentsSetupRoutes[] = {{"GET", "/api/workspaces/{id}/herdr"}, {"GET", "/api/workspaces/{id}/agents/{kind}/login"}, {"POST", "/api/workspaces/{id}/agents/{kind}/login"}, {"POST", "/api/workspaces/{id}/agents/{kind}/login/input"}};
// Both are asked, because a runner helps only if it is online in GitLab and trusted by the portal.
constexpr std::string_view kIssuesCiRunnersOthers[] = {"GitLab: runners", "portal: trusted workers"};
// Creates a grant, on the path where the list is read. It needs a person's own consent and has no
// tool.
constexpr ApiRoute kIssuesGrantsCreateRoutes[] = {{"POST", "/api/execution-grants"}};
// An action and not a DELETE: a revoked grant can still be read afterwards.
constexpr ApiRoute kIssuesGrantsRevokeRoutes[] = {{"POST", "/api/execution-grants/{id}/revoke"}};
// The claims of all runs, for the machine controller and not for the agents that work under them.
constexpr ApiRoute kIssuesAuthorityInventoryRoutes[] = {{"GET", "/api/execution-claims"}};
// The task of one claim, with `{run}` as its key.
constexpr ApiRoute kIssuesAuthorityTaskRoutes[] = {{"GET", "/api/execution-claims/{run}/task"}};
// Reserving makes a new claim. Reading, tasks and transitions then work below its run.
constexpr ApiRoute kIssuesAuthorityReserveRoutes[] = {{"POST", "/api/execution-claims"}};
// The state of one claim. The row gives the reason why its receipts stay out of tools.
constexpr ApiRoute kIssuesAuthorityGetRoutes[] = {{"GET", "/api/execution-claims/{run}"}};
// A transition is sent as its own request, so the portal can compare the state it expects with the
// one it has and refuse a stale controller.
constexpr ApiRoute kIssuesAuthorityTransitionRoutes[] = {{"POST", "/api/execution-claims/{run}/transitions"}};
// The alert is an issue, and the notification is sent in addition where it is set up.
constexpr std::string_view kOpsDiskWatchOthers[] = {"GitLab: issues", "ntfy: optional notification"};
// The jobs of main's pipelines are looked at to decide whether the one alert issue is opened or
// closed.
constexpr std::string_view kOpsMainWatchOthers[] = {"GitLab: pipelines, jobs, issues"};
// What the watcher reads over and over to find new events; it writes nothing to either.
constexpr std::string_view kIssuesWatchEventsOthers[] = {"GitLab: issues, merge_requests"};

// One row per command: its words, its tool or nullptr, extra tools, summary, reason, portal
// routes, other services. A row with a tool leaves summary and reason empty, and a row without one
// fills both; keep to that. `dev` has no tool of its own but six extras. The table comes last
// because it refers to the constants above, and its order is the catalogue's order.
constexpr RowDef kRows[] = {
    {"whoami", &kWhoami, {}, "", "", kWhoamiRoutes, {}},
    {"profile", &kProfileGet, {}, "", "", kProfileRoutes, {}},
    {"profile dotfiles", nullptr, {}, "Set the dotfiles repository of new workspaces", "changing the profile is for the person", kProfileDotfilesRoutes, {}},
    {"profile sessions", &kProfileSessions, {}, "", "", kProfileSessionsRoutes, {}},
    {"profile revoke", nullptr, {}, "End one of your sessions", "ending a sign-in is for the person, never an agent acting for them", kProfileRevokeRoutes, {}},
    {"profile sign-out-all", nullptr, {}, "Sign out everywhere: end every session of your account", "ending every sign-in is for the person, never an agent acting for them", kProfileSignOutAllRoutes, {}},
    {"doctor", &kDoctor, {}, "", "", {}, kDoctorOthers},
    {"setup", &kSetup, {}, "", "", kSetupRoutes, {}},
    {"setup plan", &kSetupPlan, {}, "", "", {}, {}},
    {"setup git-identity", &kSetupGitIdentity, {}, "", "", kSetupGitIdentityRoutes, {}},
    {"setup defender-checkout", nullptr, {}, "Windows: leave a checkout outside %USERPROFILE%\\src out of Microsoft Defender's real-time scan (one UAC confirmation)", "changes Microsoft Defender's settings behind a UAC confirmation the person gives on their own PC; the desktop's Develop page runs it", {}, {}},
    {"update", &kCliUpdate, {}, "", "", kUpdateRoutes, {}},
    {"components", &kComponents, {}, "", "", kComponentsRoutes, kComponentsOthers},
    {"components notes", &kComponentsNotes, {}, "", "", kComponentsNotesRoutes, {}},
    {"components update", nullptr, {}, "Update the named components, or every one that is not ok", "replaces this computer's CLI and runs `tavrel setup`, `tavrel vm pull` or `tavrel db dbdelve` on it, replaces or reinstalls the desktop app from its signed file (installers, an elevated PowerShell or sudo, tens of GiB): the person runs it; an agent reads `components` and suggests the command", kComponentsUpdateRoutes, {}},
    {"db open", nullptr, {}, "Open DBDelve", "opens a desktop app", {}, {}},
    {"db dbdelve", nullptr, {}, "Install or update DBDelve", "installs a desktop app on the person's computer and writes its settings; the person runs it (or `components update dbdelve`); an agent reads `components` and suggests the command", kDbDbdelveRoutes, {}},
    {"netbird renew", &kNetbirdRenew, {}, "", "", {}, {}},
    {"vpn status", &kVpnStatus, {}, "", "", {}, {}},
    {"vpn session", &kVpnSession, {}, "", "", kVpnSessionRoutes, {}},
    {"vpn up", &kVpnUp, {}, "", "", {}, {}},
    {"vpn down", nullptr, {}, "Disconnect the Tavrel VPN", "cuts the person's own link to the lab (their workspaces, databases and sessions, and an agent's own connection through it): the person turns it off", {}, {}},
    {"support open", &kSupportOpen, {}, "", "", kSupportOpenRoutes, {}},
    {"support status", &kSupportStatus, {}, "", "", kSupportStatusRoutes, {}},
    {"support close", &kSupportClose, {}, "", "", kSupportCloseRoutes, {}},
    {"support list", &kSupportList, {}, "", "", kSupportListRoutes, {}},
    {"support show", &kSupportShow, {}, "", "", kSupportShowRoutes, {}},
    {"support connect", &kSupportRun, {}, "", "", kSupportConnectRoutes, {}},
    {"support event", nullptr, {}, "Record an event of a support session", "support open, connect, status and close post their own events; a hand-written event would be a forged audit line", kSupportEventRoutes, {}},
    {"describe", &kDescribe, {}, "", "", {}, {}},
    {"down", nullptr, {}, "Release this checkout's service routes", "acts on the person's own machine (files, ssh, a long-running process), not through an agent", kDownRoutes, {}},
    {"push", nullptr, {}, "Copy local changes to a Windows workspace", "copies files from the person's machine", {}, {}},
    {"open grafana", &kOpenGrafana, {}, "", "", kOpenGrafanaRoutes, {}},
    {"data load", &kDataLoadPack, {}, "", "", kDataLoadRoutes, {}},
    {"env ls", &kEnvList, {}, "", "", kEnvLsRoutes, {}},
    {"env start", &kEnvStart, {}, "", "", kEnvStartRoutes, {}},
    {"env show", &kEnvShow, {}, "", "", kEnvShowRoutes, {}},
    {"env touch", &kEnvTouch, {}, "", "", kEnvTouchRoutes, {}},
    {"portal setup devices", &kPortalSetupDevices, {}, "", "", kPortalSetupDevicesRoutes, {}},
    {"portal setup report-device", &kPortalSetupReportDevice, {}, "", "", kPortalSetupReportDeviceRoutes, {}},
    {"docs", &kDocsPage, {}, "", "", kDocsRoutes, {}},
    {"changelog", &kChangelog, {}, "", "", kChangelogRoutes, {}},
    {"env route set", &kEnvRouteSet, {}, "", "", kEnvRouteSetRoutes, {}},
    {"env route rm", &kEnvRouteRemove, {}, "", "", kEnvRouteRmRoutes, {}},
    {"env config", &kEnvConfig, {}, "", "", kEnvConfigRoutes, {}},
    {"env stop", &kEnvStop, {}, "", "", kEnvStopRoutes, {}},
    {"env rm", &kEnvRemove, {}, "", "", kEnvRmRoutes, {}},
    {"env recreate", &kEnvRecreate, {}, "", "", kEnvRecreateRoutes, {}},
    {"try start", &kTryStart, {}, "", "", kTryStartRoutes, {}},
    {"try ls", &kTryList, {}, "", "", kTryLsRoutes, {}},
    {"try show", &kTryShow, {}, "", "", kTryShowRoutes, {}},
    {"try check", &kTryCheck, {}, "", "", kTryCheckRoutes, {}},
    {"try reset-data", &kTryResetData, {}, "", "", kTryResetDataRoutes, {}},
    {"try extend", &kTryExtend, {}, "", "", kTryExtendRoutes, {}},
    {"try wake", &kTryWake, {}, "", "", kTryWakeRoutes, {}},
    {"try rm", &kTryRemove, {}, "", "", kTryRmRoutes, {}},
    {"ws list", &kWsList, {}, "", "", kWsListRoutes, {}},
    {"ws create", &kWsCreate, {}, "", "", kWsCreateRoutes, {}},
    {"ws start", &kWsStart, {}, "", "", kWsStartRoutes, {}},
    {"ws stop", &kWsStop, {}, "", "", kWsStopRoutes, {}},
    {"ws rm", &kWsRemove, {}, "", "", kWsRmRoutes, {}},
    {"ws describe", &kWsDescribe, {}, "", "", kWsDescribeRoutes, {}},
    {"ws ssh", &kWsSsh, {}, "", "", kWsSshRoutes, {}},
    {"ws agent start", &kWsAgentStart, {}, "", "", kWsAgentStartRoutes, {}},
    {"ws repos", &kWsRepos, {}, "", "", kWsReposRoutes, {}},
    {"ws repo add", &kWsRepoAdd, {}, "", "", kWsRepoAddRoutes, {}},
    {"ws worktree add", &kWsWorktreeAdd, {}, "", "", kWsWorktreeAddRoutes, {}},
    {"ws worktree rm", &kWsWorktreeRemove, {}, "", "", kWsWorktreeRmRoutes, {}},
    {"ws credential add", &kWsCredentialAdd, {}, "", "", kWsCredentialAddRoutes, {}},
    {"ws credential rm", &kWsCredentialRemove, {}, "", "", kWsCredentialRmRoutes, {}},
    {"ws hosts list", &kWsHosts, {}, "", "", kWsHostsListRoutes, {}},
    {"ws hosts projects", &kWsHostProjects, {}, "", "", kWsHostsProjectsRoutes, {}},
    {"gitlab status", &kGitlabStatus, {}, "", "", kGitlabStatusRoutes, {}},
    {"gitlab connect", &kGitlabConnect, {}, "", "", kGitlabConnectRoutes, {}},
    {"gitlab disconnect", &kGitlabDisconnect, {}, "", "", kGitlabDisconnectRoutes, {}},
    {"gitlab repos", &kGitlabRepos, {}, "", "", kGitlabReposRoutes, kGitlabReposOthers},
    {"gitlab branches", &kGitlabBranches, {}, "", "", kGitlabBranchesRoutes, kGitlabBranchesOthers},
    {"gitlab mrs", &kGitlabMrs, {}, "", "", kGitlabMrsRoutes, kGitlabMrsOthers},
    {"ws windows status", &kWsWindowsStatus, {}, "", "", kWsWindowsStatusRoutes, {}},
    {"ws windows attach", &kWsWindowsAttach, {}, "", "", kWsWindowsAttachRoutes, {}},
    {"ws windows detach", &kWsWindowsDetach, {}, "", "", kWsWindowsDetachRoutes, {}},
    {"ws windows recreate", &kWsWindowsRecreate, {}, "", "", kWsWindowsRecreateRoutes, {}},
    {"ws windows touch", &kWsWindowsTouch, {}, "", "", kWsWindowsTouchRoutes, {}},
    {"ws windows ssh", &kWsWindowsSsh, {}, "", "", kWsWindowsSshRoutes, {}},
    {"ws windows ps", &kWsWindowsPs, {}, "", "", kWsWindowsPsRoutes, {}},
    {"ws windows logs", &kWsWindowsLogs, {}, "", "", kWsWindowsLogsRoutes, {}},
    {"ws windows deploy", &kWsWindowsDeploy, {}, "", "", kWsWindowsDeployRoutes, {}},
    {"ws windows deploy-status", &kWsWindowsDeployStatus, {}, "", "", kWsWindowsDeployStatusRoutes, {}},
    {"ws windows describe", &kWsWindowsDescribe, {}, "", "", kWsWindowsDescribeRoutes, {}},
    {"work session", nullptr, {}, "Check or open a terminal agent in the current Git worktree", "interactive launch in the developer's personal terminal", {}, {}},
    {"work", &kWorkStart, {}, "", "", {}, kWorkOthers},
    {"work targets", &kWorkTargets, {}, "", "", {}, {}},
    {"work ls", &kWorkList, {}, "", "", {}, {}},
    {"work rm", &kWorkRemove, {}, "", "", {}, {}},
    {"fix start", nullptr, {}, "Start or resume fixing an issue with an agent: its worktree, a context file and the agent in a tab", "starts a session in a terminal tab: the person runs it", {}, kFixStartOthers},
    {"fix done", nullptr, {}, "Push this fix's branch and open its merge request as the person (never merges)", "pushes: the person runs it", kFixDoneRoutes, kFixDoneOthers},
    {"fix ls", &kFixLs, {}, "", "", kFixLsRoutes, {}},
    {"links", &kLinksList, {}, "", "", kLinksRoutes, {}},
    {"alerts", &kAlertsList, {}, "", "", kAlertsRoutes, {}},
    {"logs", &kLogsQuery, {}, "", "", kLogsRoutes, {}},
    {"metrics", &kMetricsQuery, {}, "", "", kMetricsRoutes, {}},
    {"changes", &kChangesTimeline, {}, "", "", kChangesRoutes, {}},
    {"ci failures", &kCiFailures, {}, "", "", kCiFailuresRoutes, {}},
    {"mr open", &kMrOpen, {}, "", "", kMrOpenRoutes, kMrOpenOthers},
    {"mr show", &kMrShow, {}, "", "", kMrShowRoutes, kMrShowOthers},
    {"worker on", &kWorkerOn, {}, "", "", kWorkerOnRoutes, {}},
    {"worker off", &kWorkerOff, {}, "", "", kWorkerOffRoutes, {}},
    {"worker status", &kWorkerStatus, {}, "", "", kWorkerStatusRoutes, {}},
    {"worker pause", &kWorkerPause, {}, "", "", kWorkerPauseRoutes, {}},
    {"worker resume", &kWorkerResume, {}, "", "", kWorkerResumeRoutes, {}},
    {"worker guard", nullptr, {}, "The loop of the worker's guard service: pauses the runner on battery or a busy machine, resumes it when that stops", "a long-running loop of the person's user service, not a request to make", kWorkerGuardRoutes, {}},
    {"agent-runs list", &kAgentRunsList, {}, "", "", kAgentRunsListRoutes, {}},
    {"agent-runs get", &kAgentRunsGet, {}, "", "", kAgentRunsGetRoutes, {}},
    {"agent-runs watch", nullptr, {}, "Observe and report a bounded local or SSH run", "a bounded local producer observes physical worker metadata; MCP provides read-only access", {}, {}},
    {"agent-runs report", nullptr, {}, "Submit an allowlisted local execution report from stdin", "a local producer writes structured reports on stdin; MCP provides read-only access", kAgentRunsReportRoutes, {}},
    {"report file", &kReportFile, {}, "", "", kReportFileRoutes, kReportFileOthers},
    {"report diagnostic", &kReportDiagnostic, {}, "", "", kReportDiagnosticRoutes, kReportDiagnosticOthers},
    {"develop tests", &kDevelopTests, {}, "", "", kDevelopTestsRoutes, {}},
    {"develop run-tests", &kDevelopRunTests, {}, "", "", kDevelopRunTestsRoutes, {}},
    {"develop builds", &kDevelopBuilds, {}, "", "", kDevelopBuildsRoutes, {}},
    {"ruriva login", &kRurivaLogin, {}, "", "", kRurivaLoginRoutes, kRurivaLoginOthers},
    {"regenerate", &kRegenerate, {}, "", "", kRegenerateRoutes, kRegenerateOthers},
    {"catalog apps", &kCatalogApps, kCatalogAppsExtras, "", "", kCatalogAppsRoutes, {}},
    {"dev", nullptr, kDevExtras, "Run a service locally against the person's environment or local site", "starting or routing local services is long-running and changes the person's site; the person controls the supervisor and stop lifecycle", kDevRoutes, {}},
    {"issues grants list", &kIssuesGrantsList, {}, "", "", kIssuesGrantsListRoutes, {}},
    {"issues grants get", &kIssuesGrantsGet, {}, "", "", kIssuesGrantsGetRoutes, {}},
    {"issues status", &kIssuesStatus, {}, "", "", kIssuesStatusRoutes, kIssuesStatusOthers},
    {"issues gate", &kIssuesGate, {}, "", "", {}, kIssuesGateOthers},
    {"issues hardening status", &kIssuesHardeningStatus, {}, "", "", {}, kIssuesHardeningStatusOthers},
    {"issues hardening close-check", &kIssuesHardeningCloseCheck, {}, "", "", {}, kIssuesHardeningCloseCheckOthers},
    {"health", &kHealth, {}, "", "", {}, kHealthOthers},
    {"health history", &kHealthHistory, {}, "", "", kHealthHistoryRoutes, {}},
    {"loop-summary", &kLoopSummary, {}, "", "", {}, kLoopSummaryOthers},
    {"ops capacity", &kOpsCapacity, {}, "", "", kOpsCapacityRoutes, {}},
    {"ops targets", &kOpsTargets, {}, "", "", kOpsTargetsRoutes, {}},
    {"chat new", nullptr, {}, "Start a chat conversation (admins), with the model, effort and provider that answer in it", "the chat is for a person talking to the system's coordinator; an agent holding a conversation with the portal would be talking to itself, so agents only read (`chat_ls`, `chat_show`)", kChatNewRoutes, {}},
    {"chat ls", &kChatLs, {}, "", "", kChatLsRoutes, {}},
    {"chat show", &kChatShow, {}, "", "", kChatShowRoutes, {}},
    {"chat models", &kChatModels, {}, "", "", kChatModelsRoutes, {}},
    {"chat model", nullptr, {}, "Switch a chat conversation's model, effort or provider (admins); its messages stay", "it changes what answers a person's conversation; like `chat new` and `chat send` it is the person's choice, so agents only read (`chat_models`, `chat_ls`)", kChatModelRoutes, {}},
    {"chat proposal", &kChatProposal, {}, "", "", kChatProposalRoutes, {}},
    {"chat approve", nullptr, {}, "Ask to approve a proposed issue; CLI callers are directed to the portal web page", "an approval requires an admin token issued to the portal web client, never a CLI or delegated token; the model cannot vouch for its own work", kChatApproveRoutes, {}},
    {"chat send", nullptr, {}, "Send a message in a conversation (admins) and read the answer's event stream", "the route answers a Server-Sent Events stream that an agent turn will keep open for minutes, and a message is one person's words to the coordinator: it is for a person at a terminal or the web chat, not a tool call", kChatSendRoutes, {}},
    {"data ls", &kDataPacksList, {}, "", "", kDataLsRoutes, {}},
    {"data use", &kDataUse, {}, "", "", kDataUseRoutes, {}},
    {"data current", &kDataCurrent, {}, "", "", kDataCurrentRoutes, {}},
    {"data room status", &kDataRoomStatus, {}, "", "", kDataRoomStatusRoutes, {}},
    {"data room up", &kDataRoomUp, {}, "", "", kDataRoomUpRoutes, {}},
    {"data room down", &kDataRoomDown, {}, "", "", kDataRoomDownRoutes, {}},
    {"data backups", &kDataBackups, kDataBackupsExtras, "", "", kDataBackupsRoutes, {}},
    {"data remove", nullptr, {}, "Delete one of the person's own backups from the room", "an agent never loads or deletes backups", kDataRemoveRoutes, {}},
    {"data describe", &kDataDescribe, {}, "", "", kDataDescribeRoutes, {}},
    {"data learn", &kDataLearn, {}, "", "", kDataLearnRoutes, {}},
    {"data push", &kDataPush, {}, "", "", kDataPushRoutes, {}},
    {"apps list", &kAppsList, {}, "", "", kAppsListRoutes, {}},
    {"apps show", &kAppsShow, {}, "", "", kAppsShowRoutes, {}},
    {"apps events", &kAppsEvents, {}, "", "", kAppsEventsRoutes, {}},
    {"apps timeline", &kAppsTimeline, {}, "", "", kAppsTimelineRoutes, {}},
    {"apps migrations-issue", &kAppsMigrationsIssue, {}, "", "", kAppsMigrationsIssueRoutes, {}},
    {"apps deps graph", &kDepsGraph, {}, "", "", kAppsDepsGraphRoutes, {}},
    {"apps deps show", &kDepsShow, {}, "", "", kAppsDepsShowRoutes, {}},
    {"apps deps closure", &kDepsClosure, {}, "", "", kAppsDepsClosureRoutes, {}},
    {"fleet envs", &kFleetEnvironments, {}, "", "", kFleetEnvsRoutes, {}},
    {"fleet env", &kFleetEnvironment, {}, "", "", kFleetEnvRoutes, {}},
    {"fleet versions", &kFleetVersions, {}, "", "", kFleetVersionsRoutes, {}},
    {"fleet layers show", &kFleetLayers, {}, "", "", kFleetLayersShowRoutes, {}},
    {"fleet lab machines", &kFleetLabMachines, {}, "", "", kFleetLabMachinesRoutes, {}},
    {"fleet lab machine create", &kFleetLabMachineCreate, {}, "", "", kFleetLabMachineCreateRoutes, {}},
    {"fleet backends show", &kFleetBackendsShow, {}, "", "", kFleetBackendsShowRoutes, {}},
    {"fleet backends set", nullptr, {}, "Set backend URLs and credentials from stdin", "Agents must not handle backend credentials", kFleetBackendsSetRoutes, {}},
    {"fleet backends check", &kFleetBackendsCheck, {}, "", "", kFleetBackendsCheckRoutes, {}},
    {"fleet backends plan", &kFleetBackendsPlan, {}, "", "", kFleetBackendsPlanRoutes, {}},
    {"fleet backends apply", nullptr, {}, "Apply a confirmed backend plan", "Only a person may confirm infrastructure changes", kFleetBackendsApplyRoutes, {}},
    {"fleet backends pending", &kFleetEnrollmentsPending, {}, "", "", kFleetBackendsPendingRoutes, {}},
    {"fleet backends approve", nullptr, {}, "Approve a host after checking its fingerprint", "Only a person may approve enrollment", kFleetBackendsApproveRoutes, {}},
    {"fleet installers copy", nullptr, {}, "Copy the installers an environment pins", "Only a person may start a registry copy", kFleetInstallersCopyRoutes, {}},
    {"fleet bootstrap", &kFleetBootstrap, {}, "", "", kFleetBootstrapRoutes, {}},
    {"fleet sources", &kFleetSources, {}, "", "", kFleetSourcesRoutes, {}},
    {"fleet files", &kFleetFiles, {}, "", "", kFleetFilesRoutes, {}},
    {"fleet schemas", &kFleetSchemas, {}, "", "", kFleetSchemasRoutes, {}},
    {"fleet object set", &kFleetObjectSet, {}, "", "", kFleetObjectSetRoutes, {}},
    {"fleet object new", &kFleetObjectNew, {}, "", "", kFleetObjectNewRoutes, {}},
    {"fleet objects", &kFleetObjects, {}, "", "", kFleetObjectsRoutes, {}},
    {"fleet object", &kFleetObject, {}, "", "", kFleetObjectRoutes, {}},
    {"fleet place list", &kFleetPlaceList, {}, "", "", kFleetPlaceListRoutes, {}},
    {"fleet place show", &kFleetPlaceShow, {}, "", "", kFleetPlaceShowRoutes, {}},
    {"fleet place set", &kFleetPlaceSet, {}, "", "", kFleetPlaceSetRoutes, {}},
    {"fleet plan", &kFleetPlan, {}, "", "", kFleetPlanRoutes, {}},
    {"fleet change request", &kFleetChangeRequest, {}, "", "", kFleetChangeRequestRoutes, {}},
    {"fleet change list", &kFleetChangeList, {}, "", "", kFleetChangeListRoutes, {}},
    {"fleet change show", &kFleetChangeShow, {}, "", "", kFleetChangeShowRoutes, {}},
    {"fleet change process", &kFleetChangeProcess, {}, "", "", kFleetChangeProcessRoutes, {}},
    {"fleet change approve", nullptr, {}, "Approve a fleet change (a person, on the portal's web page)", "agents never approve: a person approves a fleet change on the portal's web page, and the portal refuses the CLI's token", kFleetChangeApproveRoutes, {}},
    {"fleet change reject", &kFleetChangeReject, {}, "", "", kFleetChangeRejectRoutes, {}},
    {"fleet change cancel", &kFleetChangeCancel, {}, "", "", kFleetChangeCancelRoutes, {}},
    {"fleet change retry", &kFleetChangeRetry, {}, "", "", kFleetChangeRetryRoutes, {}},
    {"fleet change move", &kFleetChangeMove, {}, "", "", kFleetChangeMoveRoutes, {}},
    {"fleet calendar", &kFleetCalendar, {}, "", "", kFleetCalendarRoutes, {}},
    {"fleet windows set", nullptr, {}, "Replace a fleet environment's maintenance windows", "a person sets an environment's maintenance windows (an operator or an admin, one of its approvers); agents never do, the portal refuses their identity", kFleetWindowsSetRoutes, {}},
    {"fleet freeze add", nullptr, {}, "Freeze a fleet environment: only back and pause start", "a person freezes an environment (an operator or an admin, one of its approvers); agents never do, the portal refuses their identity", kFleetFreezeAddRoutes, {}},
    {"fleet freeze remove", nullptr, {}, "End a fleet environment's freeze", "a person ends a freeze (an operator or an admin, one of its approvers); agents never do, the portal refuses their identity", kFleetFreezeRemoveRoutes, {}},
    {"fleet secrets", &kFleetSecrets, {}, "", "", kFleetSecretsRoutes, {}},
    {"fleet secret set", nullptr, {}, "Write pending secret fields from stdin (never from arguments)", "agents never handle secret values: a person sets a secret on the portal's web page or pipes one value per field on stdin in the CLI", kFleetSecretSetRoutes, {}},
    {"ops overview", &kOpsOverview, {}, "", "", kOpsOverviewRoutes, {}},
    {"ops describe", &kOpsDescribe, {}, "", "", kOpsDescribeRoutes, {}},
    {"ops run start", &kOpsRunStart, {}, "", "", kOpsRunStartRoutes, {}},
    {"ops run show", &kOpsRunShow, {}, "", "", kOpsRunShowRoutes, {}},
    {"ops run cancel", &kOpsRunCancel, {}, "", "", kOpsRunCancelRoutes, {}},
    {"db ls", &kDbList, {}, "", "", kDbLsRoutes, {}},
    {"db query", &kDbQuery, {}, "", "", kDbQueryRoutes, {}},
    {"db users", &kDbUsers, {}, "", "", kDbUsersRoutes, {}},
    {"db tables", &kDbTables, {}, "", "", kDbTablesRoutes, {}},
    {"db rows", &kDbRows, {}, "", "", kDbRowsRoutes, {}},
    {"db replication", &kDbReplication, {}, "", "", kDbReplicationRoutes, {}},
    {"labs mine", &kLabsMine, {}, "", "", kLabsMineRoutes, {}},
    {"labs act", &kLabsAct, {}, "", "", kLabsActRoutes, {}},
    {"labs all", &kLabsAll, {}, "", "", kLabsAllRoutes, {}},
    {"labs admin-act", &kLabsAdminAct, {}, "", "", kLabsAdminActRoutes, {}},
    {"try catalog", &kTryCatalog, {}, "", "", kTryCatalogRoutes, {}},
    {"try capacity", &kTryCapacity, {}, "", "", kTryCapacityRoutes, {}},
    {"try free", &kTryFree, {}, "", "", kTryFreeRoutes, {}},
    {"machines ls", &kMachinesList, {}, "", "", kMachinesLsRoutes, {}},
    {"machines apps", &kMachinesApps, {}, "", "", kMachinesAppsRoutes, {}},
    {"portal version", &kPortalVersion, {}, "", "", kPortalVersionRoutes, {}},
    {"portal entry", &kPortalEntry, {}, "", "", kPortalEntryRoutes, {}},
    {"portal setup", &kPortalSetup, {}, "", "", kPortalSetupRoutes, {}},
    {"observability describe", &kObservabilityDescribe, {}, "", "", kObservabilityDescribeRoutes, {}},
    {"observability hits", &kLogsHits, {}, "", "", kObservabilityHitsRoutes, {}},
    {"observability friction", &kFrictionSummary, {}, "", "", kObservabilityFrictionRoutes, {}},
    {"login", nullptr, {}, "Log in to the portal and pin its CA (--start / --wait HANDLE: the sign-in in two steps, for an app)", "a person at a terminal: sign-in state is theirs", kLoginRoutes, {}},
    {"logout", nullptr, {}, "Forget the session", "a person at a terminal: sign-in state is theirs", {}, {}},
    {"connect", nullptr, {}, "Open and repair the way to the workspace and connect to it", "acts on the person's own machine (files, ssh, a long-running process), not through an agent", kConnectRoutes, {}},
    {"ssh-config", nullptr, {}, "Write this device's SSH key, its registration and the ssh config", "acts on the person's own machine (files, ssh, a long-running process), not through an agent", kSshConfigRoutes, {}},
    {"herdr", nullptr, {}, "The herdr of the workspace's version on this machine", "acts on the person's own machine (files, ssh, a long-running process), not through an agent", kHerdrRoutes, {}},
    {"config", nullptr, {}, "The CLI's settings", "acts on the person's own machine (files, ssh, a long-running process), not through an agent", {}, {}},
    {"check ratchet", nullptr, {}, "Run the local quality-gate ratchet", "reads local reports and Git history only; it is a gate implementation, not an agent operation", {}, {}},
    {"check report", nullptr, {}, "Write the local quality-gate reports", "reads the gate's own status and findings files and writes its reports; a gate implementation, not an agent operation", {}, {}},
    {"check jscpd-filter", nullptr, {}, "Filter jscpd's report to the clones of the changed files", "reads jscpd's reports and Git history only and writes the findings file; a gate implementation, not an agent operation", {}, {}},
    {"config set", nullptr, {}, "Change a setting", "acts on the person's own machine (files, ssh, a long-running process), not through an agent", {}, {}},
    {"git-credential", nullptr, {}, "git's credential helper: the GitLab token", "hands out a token to git, never to an agent", kGitCredentialRoutes, {}},
    {"up", nullptr, {}, "Check the machine is joined, then `dev <service> --run`", "acts on the person's own machine (files, ssh, a long-running process), not through an agent", {}, {}},
    {"synthetic", nullptr, {}, "The portal seen from outside, for monitoring", "a monitoring runner", {}, {}},
    {"access-check", nullptr, {}, "Check the access matrix with the test identities", "a nightly monitoring runner, not an agent tool", {}, {}},
    {"target", nullptr, {}, "Show the active local deployment target", "reads or selects local target state and has no API operation", {}, {}},
    {"target check", nullptr, {}, "Validate a local deployment target", "reads or selects local target state and has no API operation", {}, {}},
    {"target show", nullptr, {}, "Show the active local deployment target", "reads or selects local target state and has no API operation", {}, {}},
    {"target env", nullptr, {}, "Print the active target's shell environment", "reads or selects local target state and has no API operation", {}, {}},
    {"target get", nullptr, {}, "Read one value from the active local deployment target", "reads or selects local target state and has no API operation", {}, {}},
    {"target setup-json", nullptr, {}, "Print local client setup derived from the active target", "reads or selects local target state and has no API operation", {}, {}},
    {"target use", nullptr, {}, "Select a local deployment target", "reads or selects local target state and has no API operation", {}, {}},
    {"mcp", nullptr, {}, "The MCP server itself", "is the server", {}, {}},
    {"ws windows ssh-renew", nullptr, {}, "Renew the Windows machine's SSH access", "acts on the person's own machine (files, ssh, a long-running process), not through an agent", kWsWindowsSshRenewRoutes, {}},
    {"pack edmx", nullptr, {}, "The DDL of the tables of an Entity Framework model", "a build step of the Try data pack: files on disk, no portal", {}, {}},
    {"pack complete", nullptr, {}, "The tables and columns a repro data file needs that the schema lacks", "a build step of the Try data pack: files on disk, no portal", {}, {}},
    {"errors status", nullptr, {}, "Whether crash and error reports leave this machine, and why", "this machine's own report setting (errors), read by the desktop app at start; nothing an agent acts on", {}, {}},
    {"errors send", nullptr, {}, "Relay one crash report of the desktop app, masked, to the portal's error tunnel", "the desktop app's courier for its own crash reports (a Sentry envelope on stdin), not an agent operation", {}, kErrorsSendOthers},
    {"check-packages", nullptr, {}, "Static check of packages.json against install.ps1", "a CI check of the repository's files, offline", {}, {}},
    {"vm pull", nullptr, {}, "Download the local VM image's disk for this machine's hypervisor", "downloads a disk of tens of GiB from Ruriva to the person's cache, with a one-day pull robot the portal makes for them: the person runs it", kVmPullRoutes, kVmPullOthers},
    {"vm up", nullptr, {}, "Create or start the local Windows VM running the Tavrel site", "drives the person's own hypervisor (Hyper-V or libvirt) on their PC: it creates, starts or deletes machines that take their memory and disk and, on Windows, needs Hyper-V rights; the person runs it, an agent reads `vm_list`", kVmUpRoutes, kVmUpOthers},
    {"vm list", &kVmList, {}, "", "", {}, {}},
    {"vm users", &kVmUsers, {}, "", "", {}, {}},
    {"vm connect", &kVmConnect, {}, "", "", {}, {}},
    {"vm config show", &kVmConfigShow, {}, "", "", kVmConfigShowRoutes, {}},
    {"vm config set", &kVmConfigSet, {}, "", "", kVmConfigSetRoutes, {}},
    {"vm lines", &kVmLines, {}, "", "", kVmLinesRoutes, {}},
    {"vm update", &kVmUpdate, {}, "", "", kVmUpdateRoutes, kVmUpdateOthers},
    {"vm rollback", &kVmRollback, {}, "", "", kVmRollbackRoutes, kVmRollbackOthers},
    {"vm checkpoint", &kVmCheckpoint, {}, "", "", {}, kVmCheckpointOthers},
    {"vm restore", &kVmRestore, {}, "", "", {}, kVmRestoreOthers},
    {"vm plan", &kVmPlan, {}, "", "", kVmPlanRoutes, kVmPlanOthers},
    {"vm apply", nullptr, {}, "Make a local VM what its config wants (create it, or make it again from the pulled image)", "drives the person's own hypervisor (Hyper-V or libvirt) on their PC: it creates, starts or deletes machines that take their memory and disk and, on Windows, needs Hyper-V rights; the person runs it, an agent reads `vm_list`", kVmApplyRoutes, kVmApplyOthers},
    {"vm recreate", nullptr, {}, "Make a local VM again from its image (pulled when it changed): its site back to the image's sample data", "drives the person's own hypervisor (Hyper-V or libvirt) on their PC: it creates, starts or deletes machines that take their memory and disk and, on Windows, needs Hyper-V rights; the person runs it, an agent reads `vm_list`", kVmRecreateRoutes, kVmRecreateOthers},
    {"vm stop", nullptr, {}, "Shut a local VM down", "drives the person's own hypervisor (Hyper-V or libvirt) on their PC: it creates, starts or deletes machines that take their memory and disk and, on Windows, needs Hyper-V rights; the person runs it, an agent reads `vm_list`", {}, {}},
    {"vm prune", nullptr, {}, "Remove a pulled VM image no local VM is made from", "deletes the person's pulled image (tens of GiB) from their cache: the person runs it", {}, {}},
    {"vm rm", nullptr, {}, "Remove a local VM and its overlay (the pulled image stays)", "drives the person's own hypervisor (Hyper-V or libvirt) on their PC: it creates, starts or deletes machines that take their memory and disk and, on Windows, needs Hyper-V rights; the person runs it, an agent reads `vm_list`", kVmRmRoutes, {}},
    {"vm db ls", &kVmDbList, {}, "", "", {}, {}},
    {"vm db tables", &kVmDbTables, {}, "", "", {}, {}},
    {"vm db rows", &kVmDbRows, {}, "", "", {}, {}},
    {"vm db repair", &kVmDbRepair, {}, "", "", {}, {}},
    {"vm db connect", &kVmDbConnect, {}, "", "", {}, {}},
    {"vm db close", &kVmDbClose, {}, "", "", {}, {}},
    {"share start", &kShareStart, {}, "", "", {}, {}},
    {"share status", &kShareStatus, {}, "", "", {}, {}},
    {"share stop", &kShareStop, {}, "", "", {}, {}},
    {"sessions ls", nullptr, {}, "The admin sessions brought back at boot", "local state of the admin workspace's boot list: not offered to agents", {}, {}},
    {"sessions set", nullptr, {}, "Add or change an admin session to bring back at boot", "local state of the admin workspace's boot list: not offered to agents", {}, {}},
    {"sessions rm", nullptr, {}, "Take an admin session out of the boot list", "local state of the admin workspace's boot list: not offered to agents", {}, {}},
    {"sessions up", nullptr, {}, "Give every listed session its herdr tab and resume Claude in it", "local state of the admin workspace's boot list: not offered to agents", {}, {}},
    {"sessions coordinator new", nullptr, {}, "List the coordinator of a scope (system or project) for any agent CLI, with its memory and decisions files", "local state of the admin workspace's boot list: not offered to agents", {}, {}},
    {"topology check", nullptr, {}, "Validate the production replication topology", "a local lab-plan operation: reads lab/topology/sites.yaml in the checkout, no API operation, no machine is created or started", {}, {}},
    {"topology machines", nullptr, {}, "List the topology's machines with their site and role", "a local lab-plan operation: reads lab/topology/sites.yaml in the checkout, no API operation, no machine is created or started", {}, {}},
    {"topology plan", nullptr, {}, "Plan a simulation of some machines, each bound to a lab SQL instance", "a local lab-plan operation: reads lab/topology/sites.yaml in the checkout, no API operation, no machine is created or started", {}, {}},
    {"topology lab-ip", nullptr, {}, "Fixed IP of a lab site VM by its computer name", "a local lab-plan operation: reads lab/topology/sites.yaml in the checkout, no API operation, no machine is created or started", {}, {}},
    {"topology lab-host", nullptr, {}, "Computer name of a machine's lab site VM", "a local lab-plan operation: reads lab/topology/sites.yaml in the checkout, no API operation, no machine is created or started", {}, {}},
    {"topology fleet-host", nullptr, {}, "The tavrel-fleet host file of a machine", "a local lab-plan operation: reads lab/topology/sites.yaml in the checkout, no API operation, no machine is created or started", {}, {}},
    {"topology waves", nullptr, {}, "The ov waves of some machines, publishers before their subscribers", "a local lab-plan operation: reads lab/topology/sites.yaml in the checkout, no API operation, no machine is created or started", {}, {}},
    {"fleet add", nullptr, {}, "Put a topology machine into a tavrel-fleet checkout (host file, site file, fleet.yaml entry, waves)", "a local operation on a tavrel-fleet checkout, offline: edits fleet.yaml and hosts/ in the checkout it is given, called by infra/tavrel-lab-site/join.sh, no API operation", {}, {}},
    {"fleet set-key", nullptr, {}, "Record a host's enrollment key (and its fingerprint, in a comment) in fleet.yaml", "a local operation on a tavrel-fleet checkout, offline: edits fleet.yaml and hosts/ in the checkout it is given, called by infra/tavrel-lab-site/join.sh, no API operation", {}, {}},
    {"fleet waves", nullptr, {}, "Rewrite the lab waves of fleet.yaml for the hosts it lists", "a local operation on a tavrel-fleet checkout, offline: edits fleet.yaml and hosts/ in the checkout it is given, called by infra/tavrel-lab-site/join.sh, no API operation", {}, {}},
    {"fleet layers check", nullptr, {}, "Check a tavrel-fleet checkout's version layers against its fleet.yaml", "a local operation on a tavrel-fleet checkout, offline: reads (check, in tavrel-fleet's CI) or rewrites (migrate) the files of the directory it is given, no API operation; the portal's view of the layers is `fleet_layers`", {}, {}},
    {"fleet layers migrate", nullptr, {}, "Introduce the version layers in a tavrel-fleet checkout (environments follow the latest, differing servers become exceptions)", "a local operation on a tavrel-fleet checkout, offline: reads (check, in tavrel-fleet's CI) or rewrites (migrate) the files of the directory it is given, no API operation; the portal's view of the layers is `fleet_layers`", {}, {}},
    {"admin invite", &kAdminInvite, {}, "", "", kAdminInviteRoutes, {}},
    {"admin extend", &kAdminExtend, {}, "", "", kAdminExtendRoutes, {}},
    {"admin offboard", &kAdminOffboard, {}, "", "", kAdminOffboardRoutes, {}},
    {"admin users list", &kAdminUsersList, {}, "", "", kAdminUsersListRoutes, {}},
    {"admin users show", &kAdminUsersShow, {}, "", "", kAdminUsersShowRoutes, {}},
    {"admin users create", &kAdminUsersCreate, {}, "", "", kAdminUsersCreateRoutes, {}},
    {"admin users update", &kAdminUsersUpdate, {}, "", "", kAdminUsersUpdateRoutes, {}},
    {"admin users delete", &kAdminUsersDelete, {}, "", "", kAdminUsersDeleteRoutes, {}},
    {"admin users reset-password", &kAdminUsersResetPassword, {}, "", "", kAdminUsersResetPasswordRoutes, {}},
    {"admin users logout", &kAdminUsersLogout, {}, "", "", kAdminUsersLogoutRoutes, {}},
    {"admin tick", &kAdminTick, {}, "", "", kAdminTickRoutes, {}},
    {"admin users groups preview", &kAdminUsersGroupsPreview, {}, "", "", kAdminUsersGroupsPreviewRoutes, {}},
    {"admin users groups set", &kAdminUsersGroupsSet, {}, "", "", kAdminUsersGroupsSetRoutes, {}},
    {"admin groups", &kAdminGroups, {}, "", "", kAdminGroupsRoutes, {}},
    {"admin audit", &kAdminAudit, {}, "", "", kAdminAuditRoutes, {}},
    {"admin audit-verify", &kAdminAuditVerify, {}, "", "", kAdminAuditVerifyRoutes, {}},
    {"admin lab-groups", &kAdminLabGroupsList, {}, "", "", kAdminLabGroupsRoutes, {}},
    {"admin lab-groups create", nullptr, {}, "Create a Labs group", "changes Labs groups or project membership: an admin-only privilege operation, not offered to agents", kAdminLabGroupsCreateRoutes, {}},
    {"admin lab-groups link", nullptr, {}, "Set a Labs group's GitLab link", "changes Labs groups or project membership: an admin-only privilege operation, not offered to agents", kAdminLabGroupsLinkRoutes, {}},
    {"admin lab-groups unlink", nullptr, {}, "Clear a Labs group's GitLab link", "changes Labs groups or project membership: an admin-only privilege operation, not offered to agents", kAdminLabGroupsUnlinkRoutes, {}},
    {"admin lab-groups member-add", nullptr, {}, "Add a person to a Labs group", "changes Labs groups or project membership: an admin-only privilege operation, not offered to agents", kAdminLabGroupsMemberAddRoutes, {}},
    {"admin lab-groups member-role", nullptr, {}, "Change a Labs member's role", "changes Labs groups or project membership: an admin-only privilege operation, not offered to agents", kAdminLabGroupsMemberRoleRoutes, {}},
    {"admin lab-groups member-rm", nullptr, {}, "Remove a person from a Labs group", "changes Labs groups or project membership: an admin-only privilege operation, not offered to agents", kAdminLabGroupsMemberRmRoutes, {}},
    {"fleet enroll-command", nullptr, {}, "The one command that connects any Windows machine to a fleet environment (paste it in an elevated PowerShell)", "the answer holds a single-use ticket that redeems the fleet's enrollment robot (a Ruriva credential): it goes to a person's terminal, who pastes it on the machine, never into an agent's answer (docs/design/owners.md, a person's Ruriva credentials)", kFleetEnrollCommandRoutes, {}},
    {"fleet roles", &kFleetRoles, {}, "", "", kFleetRolesRoutes, {}},
    {"fleet adopt", &kFleetAdopt, {}, "", "", kFleetAdoptRoutes, {}},
    {"sites map", &kSitesMap, {}, "", "", kSitesMapRoutes, {}},
    {"sites show", &kSitesShow, {}, "", "", kSitesShowRoutes, {}},
    {"installers list", &kInstallersList, kInstallersListExtras, "", "", kInstallersListRoutes, {}},
    {"installers show", &kInstallersShow, kInstallersShowExtras, "", "", kInstallersShowRoutes, {}},
    {"installers watch", nullptr, {}, "Follow the build of a recipe's installer as it happens (validate, build, publish); exit 1 when it failed", "streaming: a Server-Sent Events stream for a person's terminal (one line per build step of an installer as it changes); an MCP tool answers one request with one result, so agents read `installers_show`", kInstallersWatchRoutes, {}},
    {"recipes new-version", &kRecipesNewVersion, kRecipesNewVersionExtras, "", "", kRecipesNewVersionRoutes, {}},
    {"recipes follow", &kRecipesFollow, {}, "", "", kRecipesFollowRoutes, {}},
    {"installers new-version", nullptr, {}, "Deprecated: `tavrel recipes new-version` under its old name (`tavrel packages new-version`, #968)", "a hidden spelling kept for scripts that call `tavrel packages new-version` (#968); agents use recipes_new_version", kInstallersNewVersionRoutes, {}},
    {"vendor list", &kVendorList, {}, "", "", kVendorListRoutes, {}},
    {"vendor show", &kVendorShow, {}, "", "", kVendorShowRoutes, {}},
    {"admin invite-link", nullptr, {}, "A one-time invite link", "administration of people: not offered to agents", kAdminInviteLinkRoutes, {}},
    {"admin resume", nullptr, {}, "Resume an offboarding", "administration of people: not offered to agents", kAdminResumeRoutes, {}},
    {"admin cancel", nullptr, {}, "Cancel an offboarding", "administration of people: not offered to agents", kAdminCancelRoutes, {}},
    {"admin offboardings", nullptr, {}, "The offboardings", "administration of people: not offered to agents", kAdminOffboardingsRoutes, {}},
    {"admin offboarding", nullptr, {}, "One offboarding", "administration of people: not offered to agents", kAdminOffboardingRoutes, {}},
    {"admin notices", nullptr, {}, "The notices sent", "administration of people: not offered to agents", kAdminNoticesRoutes, {}},
    {"admin externals", nullptr, {}, "The external people and when they end", "administration of people: not offered to agents", kAdminExternalsRoutes, {}},
    {"admin describe", nullptr, {}, "The people lifecycle's configuration", "administration of people: not offered to agents", kAdminDescribeRoutes, {}},
    {"people-hooks reconcile", nullptr, {}, "Run one GitLab access reconcile pass for Ovantis Labs people", "runs on the platform host with its own Vault AppRole and Keycloak/GitLab tokens: not offered to agents", {}, {}},
    {"people-hooks serve", nullptr, {}, "Serve the offboarding hooks the portal calls when a person leaves", "a service of the platform host with its own credentials, called by the portal: not offered to agents", {}, {}},
    {"issues dispatch", nullptr, {}, "Dispatch agents on trusted GitLab issues", "agents must not start agents or manage the dispatcher", kIssuesDispatchRoutes, {}},
    {"issues repair", nullptr, {}, "Repair stuck issues of the autonomy loop", "agents must not start agents or manage the dispatcher", {}, {}},
    {"issues units status", nullptr, {}, "The dispatcher's systemd units", "agents must not start agents or manage the dispatcher", {}, {}},
    {"issues units sync", nullptr, {}, "Write the dispatcher's systemd units", "agents must not start agents or manage the dispatcher", {}, {}},
    {"issues hardening sync", nullptr, {}, "Write the nightly mutation run's survivors into the milestone's hardening ledger", "it writes the loop's ledger issue: run by the nightly schedule or an admin", {}, kIssuesHardeningSyncOthers},
    {"issues new", nullptr, {}, "File an issue the loop will take: required sections checked, milestone resolved, owner and severity labels", "it writes to the project's board as the person or the machine identity: run by an admin or the coordinator, like the other issues writers", {}, kIssuesNewOthers},
    {"issues tool-errors", nullptr, {}, "Collect the masked tool errors of the local Claude and Codex transcripts into the observability events", "it reads the local agents' transcripts of the machine it runs on and relays masked signatures as the dispatcher: run by the schedule or an admin", {}, {}},
    {"issues git-credential", nullptr, {}, "git's credential helper of the dispatcher", "agents must not start agents or manage the dispatcher", {}, {}},
    {"issues sandbox-run", nullptr, {}, "The launcher of an agent's sandbox, as the dispatcher wrote it", "agents must not start agents or manage the dispatcher", {}, {}},
    {"issues sandbox-relay", nullptr, {}, "The relays inside an agent's sandbox", "agents must not start agents or manage the dispatcher", {}, {}},
    {"agents status", &kAgentsStatus, {}, "", "", {}, {}},
    {"agents login", nullptr, {}, "Sign in to an agent in a workspace", "signing in to an agent's account is the person's own", kAgentsLoginRoutes, {}},
    {"agents setup", nullptr, {}, "The accounts wizard for every agent of a workspace", "signing in to an agent's account is the person's own", kAgentsSetupRoutes, {}},
    {"agents skills", nullptr, {}, "Install the skills this CLI carries into the agents' skill directory", "writes files on the person's own machine: an agent does not install its own instructions", {}, {}},
    {"agents unlink", nullptr, {}, "Remove what tavrel added to an agent (its Tavrel server, the project it created, the files it wrote)", "changes the person's own agents on their machine: the person removes Tavrel's integration from the Develop page or the CLI, an agent does not disconnect itself", {}, {}},
    {"issues ci-runners", nullptr, {}, "Whether a trusted runner lent to the project is online (exit 0) or none is (exit 1): the pre-push hook's question", "a probe of the pre-push hook of the machine it runs on, answered with the machine identity's credentials: not offered to agents", {}, kIssuesCiRunnersOthers},
    {"issues grants create", nullptr, {}, "Delegate one issue from your own account", "explicit human execution consent; never an agent-created grant", kIssuesGrantsCreateRoutes, {}},
    {"issues grants revoke", nullptr, {}, "Revoke your own execution grant", "explicit human containment request; unavailable to worker tools", kIssuesGrantsRevokeRoutes, {}},
    {"issues authority inventory", nullptr, {}, "Read complete trusted machine inventory", "protected machine controller only; never an author/reviewer tool or personal session", kIssuesAuthorityInventoryRoutes, {}},
    {"issues authority task", nullptr, {}, "Read the server-sealed task for a fenced claim", "protected machine controller only; private task content is not a worker-selected request", kIssuesAuthorityTaskRoutes, {}},
    {"issues authority reserve", nullptr, {}, "Reserve a fenced execution slot", "protected machine controller only; never an author/reviewer tool or a person's session", kIssuesAuthorityReserveRoutes, {}},
    {"issues authority get", nullptr, {}, "Read protected execution authority", "protected machine controller only; receipts and fencing nonces must not be exposed as agent tools", kIssuesAuthorityGetRoutes, {}},
    {"issues authority transition", nullptr, {}, "Compare and swap a fenced execution claim", "protected machine controller only; never an author/reviewer tool or a person's session", kIssuesAuthorityTransitionRoutes, {}},
    {"ops disk-watch", nullptr, {}, "Alert on this host's nearly full filesystem through GitLab and optional ntfy", "a host-local watchdog using the local glab identity, not a portal call or an agent tool", {}, kOpsDiskWatchOthers},
    {"ops main-watch", nullptr, {}, "Open one GitLab alert issue while a blocking job of main is red, close it when they pass again", "a host-local watchdog run by tavrel-main-watch.timer with the host's glab identity, not a portal call or an agent tool", {}, kOpsMainWatchOthers},
    {"issues watch-events", nullptr, {}, "What a coordinator waits on (blocked, needs a person, alerts, merges, an open gate breaker) as one JSON event per line, each once", "a long-running stream of JSON lines for a coordinator's own process (the chat delivers them later, Phase 1.1): an MCP tool answers one request with one result", {}, kIssuesWatchEventsOthers},
};
}  // namespace

// Returns a view of the static table and copies nothing, so it can be called often and kept for as
// long as the program runs. The rows come in the order written above. The table itself is private
// to this file, so this function is the way to it.
std::span<const RowDef> catalog_rows() { return kRows; }

}  // namespace tavrel::catalog_data
