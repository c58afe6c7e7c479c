#pragma once
// The human forms of the workspace commands and the small readers they share: pure functions of
// the portal's records and answers, so that a test reads them without any fake.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/ws_core/ws_records.hpp"

namespace tavrel {

/// One workspace line: id (24), state (8), template (9) and the access host, each column
/// padded with spaces and followed by one, a longer value written whole; ends with a line feed.
std::string workspace_row(const Workspace& workspace);

/// The public key of one `--ssh-key` value: a value beginning "ssh-", "ecdsa-" or "sk-" is the
/// key (trimmed); anything else is a file (relative to the run's folder) whose trimmed content
/// is. An unreadable file fails "--ssh-key <value>: not a public key nor a readable file (<why>)",
/// exit 2.
std::expected<std::string, CommandError> resolve_ssh_key(std::string_view value, const Env& env);
/// Every value in order; the first failure ends it.
std::expected<std::vector<std::string>, CommandError> resolve_ssh_keys(const std::vector<std::string>& values,
                                                                       const Env& env);

/// The listing of `ws repos`: "<repo> (<default branch or ->)" per clone, its worktrees under it
/// ("  <id padded to 24> <branch>"); "no repositories: tavrel ws repo add <group/project>" when
/// there are none.
std::string repos_text(const RepoList& list);

/// {"active", "issued_at", "last_used_at"}, absent times as null.
nlohmann::json credential_info_json(const CredentialInfo& info);
/// {"credential": ..., "id": <workspace id>}: the data of `ws credential add` and `rm`.
nlohmann::json credential_data(const Workspace& workspace);
/// "<id>: credential active (issued <time or ->)" or "<id>: no active credential", with a line
/// feed; an id that is not a string shows as "-".
std::string credential_text(const nlohmann::json& data);

/// One host of a hosts answer: name (16), domain (28), then "enabled", the reason or
/// "disabled"; "-" for a missing name or domain; ends with a line feed.
std::string host_line(const nlohmann::json& host);
/// The host lines of an answer's `hosts` list, or one empty line when there is none.
std::string hosts_text(const nlohmann::json& answer);

/// A number of seconds left in its short form: "2d 3h", "2d", "5h", "12m" (at least "1m" when any
/// time is left), "0m" when none: the kit's `format_time_left`.
std::string format_duration_short(std::uint64_t seconds);

/// The human text of a Windows machine record, each line ending with a line feed; `now` is the
/// current Unix time for its time left. A record of another shape gives an emptier text.
std::string windows_status_text(const nlohmann::json& machine, std::uint64_t now);

/// The phase of a deploy record: its running step's description, else its state, else "".
std::string deploy_phase_label(const nlohmann::json& deploy);
/// "  <name (8)> <state (8)> <detail>" and a line feed, for one step object.
std::string deploy_step_line(const nlohmann::json& step);
/// "<id> <state> <version>[: <error>]", the step lines, then "next: <next>" when given.
std::string deploy_summary(const nlohmann::json& deploy);

/// The `cli` string of each element of `operations`, one per line (an element without one gives
/// an empty line); the empty text when there is no such array.
std::string operation_cli_lines(const nlohmann::json& operations);

/// The words of `text` split at runs of ASCII white space (no quoting).
std::vector<std::string> split_white_space(std::string_view text);

/// The words `ws ssh --run` starts for the portal's access command of `kind` ("ssh" or "herdr"):
/// the command cut at white space, "ssh" alone when it holds no word. The portal names a program
/// to start on this computer, so only the kind's own program starts, with options that start
/// nothing here: for ssh -t, -tt, -T, -4, -6, -C, -q and -v, and -p, -l and -J each with a value
/// that is no option (never -o, -F or another option, which can run a local command); for herdr
/// exactly its remote form, `herdr --remote <target> [--session <name>]`, each value no option
/// (its subcommands act on this computer). Anything else is refused, the reason said.
std::expected<std::vector<std::string>, std::string> access_command_words(std::string_view command,
                                                                          std::string_view kind);

/// A JSON member as text: a string as it is, else the empty text (missing or another type).
std::string member_text(const nlohmann::json& object, std::string_view pointer);

}  // namespace tavrel
