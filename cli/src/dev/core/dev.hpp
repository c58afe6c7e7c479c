#pragma once
// `tavrel dev`, `tavrel up` and `tavrel down`: one service of the checkout run on this computer
// against the person's lab environment (the environment found or created, waited for, routed to
// this machine, the service's configuration written with its secrets, the service supervised),
// the same with a read-only check of the machine first, and the routes taken back. The local-site
// target of `dev` is parsed here and handed to a seam that later families fill.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The lab arguments that `dev` and `up` both take. Absent values keep their absence: the
/// handlers apply the defaults (the checkout's branch, the recipe's profile, 1800 seconds, the
/// Netbird address).
struct DevFlags {
  std::optional<std::string> branch;
  std::optional<std::string> profile;
  bool no_wait = false;
  std::optional<std::uint64_t> timeout;
  std::optional<std::string> address;
  bool repo_devfile = false;
};

/// The target of `dev`.
enum class DevTarget { kLab, kSite };

/// The site command arguments `dev` embeds (`--exec`, `--task` and the rest).
struct DevExecArgs {
  bool exec = false;
  std::optional<std::string> task;
  std::vector<std::string> params;
  bool no_restore_point = false;
  bool task_undo = false;
  bool migrations = false;
  std::optional<std::string> restore_point;
  std::vector<std::string> command;
};

/// The parsed command line of `dev`.
struct DevArgs {
  std::string service;
  DevFlags flags;
  DevTarget target = DevTarget::kSite;
  std::optional<std::string> vm;
  bool doctor = false;
  bool status = false;
  bool run = false;
  bool clone = false;
  std::optional<std::string> review_id;
  bool export_changes = false;
  std::optional<std::string> iis;
  bool reinstall_deps = false;
  bool debug = false;
  bool check = false;
  bool release = false;
  bool in_site = false;
  DevExecArgs exec;
};

/// The parsed command line of `up`.
struct UpArgs {
  std::optional<std::string> service;
  DevFlags flags;
};

/// The parsed command line of `down`.
struct DownArgs {
  std::optional<std::string> branch;
  bool stop = false;
  bool repo_devfile = false;
};

/// The records as logs and test failures show them: the record's name, then its fields by name
/// in declaration order, an absent value as None and a present one as Some(...) ("UpArgs {
/// service: Some(\"api\"), flags: DevFlags { branch: None, ... } }").
std::string describe_dev_flags(const DevFlags& flags);
std::string describe_up_args(const UpArgs& args);
std::string describe_down_args(const DownArgs& args);
/// For the tests' failure messages.
inline void PrintTo(const DevFlags& flags, std::ostream* out) { *out << describe_dev_flags(flags); }
inline void PrintTo(const UpArgs& args, std::ostream* out) { *out << describe_up_args(args); }
inline void PrintTo(const DownArgs& args, std::ostream* out) { *out << describe_down_args(args); }

/// The default wait for a lab environment, in seconds.
inline constexpr std::uint64_t kDefaultLabTimeoutSeconds = 1800;

/// Adds the arguments of `dev`, `up` and `down` to their commands.
void add_dev_grammar(grammar::Command& dev);
void add_up_grammar(grammar::Command& up);
void add_down_grammar(grammar::Command& down);

/// The records the matches name.
DevArgs parse_dev_args(const grammar::Matches& matches);
UpArgs parse_up_args(const grammar::Matches& matches);
DownArgs parse_down_args(const grammar::Matches& matches);

/// The combination checks that the grammar cannot express (lab-only options on the site target
/// and the reverse, the review id, the Windows-only actions), in that order: the first refusal
/// (exit 2, no next hint), or nothing.
std::optional<CommandError> check_dev_args(const DevArgs& args);

/// `dev`: the checks, then the route to the readiness check, the run status, the clone or the
/// development run. What belongs to the local site answers exit 7 in this build.
Outcome run_dev(const DevArgs& args, RunContext& ctx);

/// `up`: the recipe's service, the read-only machine checks, then the lab run with `--run`.
Outcome run_up(const UpArgs& args, RunContext& ctx);

/// `down`: the recipe's services routed to this machine released, and with `--stop` the
/// environment idle-stopped.
Outcome run_down(const DownArgs& args, RunContext& ctx);

/// The handlers over the commands' matches.
Outcome run_dev_command(const grammar::Matches& matches, RunContext& ctx);
Outcome run_up_command(const grammar::Matches& matches, RunContext& ctx);
Outcome run_down_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
