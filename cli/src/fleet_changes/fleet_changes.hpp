#pragma once
// The fleet's change road: the grammar of `fleet plan` and `fleet change`, the local checks of a
// change's arguments and the request body they make, the one request each of `fleet envs`,
// `env`, `versions`, `lab`, `plan` and `change` sends (as the applications identity, else the
// person), and the human texts of the environments, versions and plans answered. Arguments are
// refused before any identity is loaded or anything is sent.

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/machine/fleet_requests.hpp"
#include "cli/src/services/portal/change_answer.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel::fleet_changes {

/// The arguments of one change, as typed (`fleet plan` and `fleet change request`).
struct ChangeArgs {
  std::string env;                            ///< the environment
  std::string kind;                           ///< one of the kind words; never "deploy"
  std::vector<std::string> words;             ///< every further operand, in order
  std::vector<std::string> servers;           ///< each --server
  std::vector<std::string> apps;              ///< each --app (NAME or NAME@VERSION)
  std::vector<std::string> uninstall;         ///< each --uninstall
  std::optional<std::string> role;            ///< --role
  std::optional<std::string> site;            ///< --site
  std::optional<std::string> fingerprint;     ///< --fingerprint
  std::optional<std::string> to_environment;  ///< --to
  std::optional<std::string> domain;          ///< --domain
  std::vector<std::string> confirmed;         ///< each --confirm
  bool delete_machine = false;                ///< --delete-machine
  std::optional<std::string> level;           ///< --level: environment, site or server
  std::optional<std::string> reason;          ///< --reason
  std::optional<std::string> ring;            ///< --ring
  std::optional<std::string> until;           ///< --until
};

/// When a requested or moved change starts: at most one of the two is set.
struct WhenArgs {
  std::optional<std::string> at;  ///< --at, as typed
  bool next_window = false;       ///< --next-window
};

/// One change of one environment.
struct ChangeRef {
  std::string env;  ///< the environment
  std::string id;   ///< the change's id
};

/// The subcommand of `fleet change`.
struct ChangeCommand {
  /// The subcommand word.
  enum class Word { kRequest, kList, kShow, kProcess, kApprove, kReject, kCancel, kRetry, kMove };
  Word word = Word::kList;  ///< which one
  ChangeArgs change;        ///< request: the change asked for
  WhenArgs when;            ///< request and move: when it starts
  ChangeRef ref;            ///< every word but request and list: the change (list: its env only)
  bool follow = false;      ///< show --follow
  std::string reason;       ///< reject --reason
  bool now = false;         ///< move --now
};

/// `fleet envs`.
struct EnvironmentList {};
/// `fleet lab machines`.
struct LabMachines {};
/// `fleet lab machine create MACHINE`.
struct LabMachineCreate {
  std::string machine;  ///< the machine's name
};
/// `fleet env ENV`.
struct EnvironmentDetail {
  std::string env;  ///< the environment
};
/// `fleet versions ENV APPLICATION`.
struct VersionList {
  std::string env;          ///< the environment
  std::string application;  ///< the application
};
/// `fleet plan ...`.
struct Plan {
  ChangeArgs change;  ///< what would change
};
/// `fleet change ...`.
struct Change {
  ChangeCommand command;  ///< the subcommand
};

/// What the change runner is given: one case per command.
using FleetRequest =
    std::variant<EnvironmentList, LabMachines, LabMachineCreate, EnvironmentDetail, VersionList, Plan, Change>;

/// A change of the fleet API with the member of its answer that says it was made.
struct SaidFleetChange {
  FleetChange change;
  ChangeMember said;
};

/// One prepared request of the fleet API: a read (a GET, or the plan's POST, which changes
/// nothing) or a change. Each path begins with "/api/fleet/", every variable segment encoded.
struct FleetPortalRequest {
  std::variant<PortalRead, SaidFleetChange> sent;
  bool approve = false;  ///< refusals read as an approval's (a person approves on the web page)
};

/// Refuses a value that is to stand in a fleet API path as one segment (or, with `pieces`, as
/// "/"-separated segments): `check_path_value`, the check of every request path.
std::expected<void, CommandError> check_fleet_segment(std::string_view value, std::string_view what,
                                                      bool pieces = false);

/// The subcommands `lab`, `envs`, `env`, `versions`, `plan` and `change` of `fleet`, each with
/// its help line and arguments.
grammar::Command lab_command();
grammar::Command envs_command();
grammar::Command env_command();
grammar::Command versions_command();
grammar::Command plan_command();
grammar::Command change_command();

/// The `FleetRequest` of the matched fleet word `word` (one of the six above) and its matches;
/// a usage error (exit 2) when the matches lack what the grammar requires.
std::expected<FleetRequest, CommandError> parse_fleet_request(const std::string& word, const grammar::Matches& m);

/// Whether the change's arguments fit its kind; the usage error (exit 2, the kind's usage line as
/// next hint, no data) of the first rule that fails.
std::optional<CommandError> parse_fleet_plan_args(const ChangeArgs& args);
/// The request body of accepted arguments (several applications for an update with --app only).
nlohmann::json build_fleet_plan_request(const ChangeArgs& args);
/// The usage error of a refused change: exit 2, `message`, the usage line as next hint, no data.
CommandError fleet_usage_error(std::string message, std::string usage_line);
/// {"name": ...} of an --app item, with "version" when it holds an "@" (split at the first).
nlohmann::json app_spec_object(const std::string& item);
/// The checks of an update naming its applications by --app NAME@VERSION (no application word).
std::optional<CommandError> check_several_update_args(const ChangeArgs& args);
/// The body of such an update: kind, level "environment" and the applications.
nlohmann::json build_several_update_request(const ChangeArgs& args);

/// "/api/fleet/environments/<env>/changes/<id>", both encoded.
std::expected<std::string, CommandError> fleet_change_path(const ChangeRef& ref);
/// The `when` value: {"at": T}, "next_window", or none.
std::optional<nlohmann::json> change_when_value(const WhenArgs& when);
/// The request of one case; none for `change show --follow`, which reads the change's events.
std::expected<std::optional<FleetPortalRequest>, CommandError> prepare_fleet_request(const FleetRequest& request);

/// The human text of the answer to `request`.
std::string render_fleet_environments(const FleetRequest& request, const nlohmann::json& answer);
/// The plan text: summary, servers, blockers, warnings and whether it is ready.
std::string render_fleet_plan(const nlohmann::json& plan);

/// What one event of a followed change gives.
struct FollowOutcome {
  std::optional<std::string> text;  ///< the line to print, without its line feed
  bool ended = false;               ///< the change ended
  int exit_code = 1;                ///< 0 when it ended done
};
/// Reads one event of a change's stream: "progress" and "end" print a line, others nothing.
FollowOutcome follow_fleet_change(const std::string& name, const std::string& data, bool json);

/// Carries out one request: checks, the client, the call, the warnings and the result. Returns
/// the exit code after emitting, or the failure to report (nothing emitted).
Outcome run_fleet_change(const FleetRequest& request, RunContext& ctx);

}  // namespace tavrel::fleet_changes
