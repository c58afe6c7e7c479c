#pragma once
// `tavrel env`: the person's development environments in the lab. Each subcommand makes one
// portal request (after at most one lookup of the person's name) and answers at once; waiting
// for an environment belongs to `tavrel dev <service> --target lab`.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// `env ls [--own-overview]`.
struct EnvLs {
  bool own_overview = false;
};
/// `env start --definition D [--branch B] [--profile P] [--repo R]`.
struct EnvStart {
  std::string definition;
  std::optional<std::string> branch;
  std::optional<std::string> profile;
  std::optional<std::string> repo;
};
/// `env show [ID]`.
struct EnvShow {
  std::optional<std::string> id;
};
/// `env stop [ID]`.
struct EnvStop {
  std::optional<std::string> id;
};
/// `env rm [ID]`.
struct EnvRm {
  std::optional<std::string> id;
};
/// `env touch [ID]`.
struct EnvTouch {
  std::optional<std::string> id;
};
/// `env route set SERVICE [ID] --address A --port P [--path ...] [--except ...] [--replaces ...]`.
struct EnvRouteSet {
  std::string service;
  std::optional<std::string> id;
  std::vector<std::string> paths;
  std::vector<std::string> except;
  std::string address;
  std::uint16_t port = 0;
  std::vector<std::string> replaces;
};
/// `env route rm SERVICE [ID]`.
struct EnvRouteRm {
  std::string service;
  std::optional<std::string> id;
};
/// What `env route` was asked to do.
using EnvRouteCommand = std::variant<EnvRouteSet, EnvRouteRm>;
/// `env route ...`.
struct EnvRoute {
  EnvRouteCommand command;
};
/// `env config APP [ID]`.
struct EnvConfig {
  std::string app;
  std::optional<std::string> id;
};
/// `env recreate [ID]`.
struct EnvRecreate {
  std::optional<std::string> id;
};
/// What `env` was asked to do, in the order help lists the subcommands.
using EnvCommand = std::variant<EnvLs, EnvStart, EnvShow, EnvStop, EnvRm, EnvTouch, EnvRoute, EnvConfig, EnvRecreate>;

/// Adds the nine subcommands of `env` (and the two of `env route`) to the `env` command.
void add_env_grammar(grammar::Command& env);

/// The record the matches of `env` name. A missing subcommand or value, an unknown subcommand
/// and a port above 65535 are usage errors (exit 2).
std::expected<EnvCommand, CommandError> parse_env_command(const grammar::Matches& env_matches);

/// Carries out one `env` command; one result record, or the error to report.
Outcome run_env(const EnvCommand& command, RunContext& ctx);

/// `parse_env_command`, then `run_env`.
Outcome run_env_command(const grammar::Matches& env_matches, RunContext& ctx);

}  // namespace tavrel
