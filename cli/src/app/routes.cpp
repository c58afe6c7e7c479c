#include "cli/src/app/routes.hpp"

#include <array>
#include <stdexcept>
#include <string>

#include "cli/src/account/account.hpp"
#include "cli/src/catalog/catalog.hpp"
#include "cli/src/config/config.hpp"
#include "cli/src/errors/errors.hpp"
#include "cli/src/login/login.hpp"

namespace tavrel {
namespace {

struct Route {
  std::string_view word;
  Handler handler;
};

template <std::size_t N>
Outcome dispatch(const std::array<Route, N>& table, std::string_view group, const CommandCall& call,
                 RunContext& ctx) {
  for (const auto& route : table)
    if (route.word == call.word) return route.handler(call, ctx);
  throw std::logic_error("internal error: entered unreachable code: not a " + std::string(group) +
                         " command: " + std::string(call.word));
}

// Most families take their own matches and the run's context.
template <Outcome (*Run)(const grammar::Matches&, RunContext&)>
Outcome with_matches(const CommandCall& call, RunContext& ctx) {
  return Run(call.matches, ctx);
}

Outcome catalog_command(const CommandCall& call, RunContext& ctx) {
  return run_catalog_command(call.matches, ctx, ctx.services.http);
}

Outcome vpn_group(const CommandCall& call, RunContext& ctx) { return run_vpn(call, ctx); }
Outcome develop_group(const CommandCall& call, RunContext& ctx) { return run_develop(call, ctx); }
Outcome third_group(const CommandCall& call, RunContext& ctx) { return run_third_group(call, ctx); }

// The first group: setup checks, VPN, connection and the program's own settings.
constexpr std::array<Route, 9> kVpnGroup{{
    {"doctor", not_available},
    {"connect", not_available},
    {"netbird", not_available},
    {"vpn", not_available},
    {"support", not_available},
    {"ssh-config", not_available},
    {"config", with_matches<run_config_command>},
    {"up", not_available},
    {"components", not_available},
}};

// The second group: lab environments, local VMs, data and develop runs.
constexpr std::array<Route, 9> kDevelopGroup{{
    {"env", not_available},
    {"data", not_available},
    {"try", not_available},
    {"vm", not_available},
    {"share", not_available},
    {"labs", not_available},
    {"machines", not_available},
    {"db", not_available},
    {"develop", not_available},
}};

// The third group: error reports, the fleet's catalogues, the lab and documentation.
constexpr std::array<Route, 13> kThirdGroup{{
    {"errors", with_matches<run_errors>},
    {"sites", not_available},
    {"installers", not_available},
    {"recipes", not_available},
    {"vendor", not_available},
    {"catalog", catalog_command},
    {"ruriva", not_available},
    {"regenerate", not_available},
    {"target", not_available},
    {"topology", not_available},
    {"fleet", not_available},
    {"docs", not_available},
    {"changelog", not_available},
}};

// Every top-level command, in the order of the command enumeration.
constexpr std::array<Route, 76> kTopRoutes{{
    {"login", with_matches<run_login_command>},         {"logout", with_matches<run_logout>},
    {"setup", not_available},         {"check", not_available},
    {"doctor", vpn_group},            {"connect", vpn_group},
    {"netbird", vpn_group},           {"vpn", vpn_group},
    {"support", vpn_group},           {"ssh-config", vpn_group},
    {"herdr", not_available},         {"config", vpn_group},
    {"errors", third_group},          {"git-credential", not_available},
    {"whoami", with_matches<run_whoami>},        {"dev", not_available},
    {"down", not_available},          {"up", vpn_group},
    {"env", develop_group},           {"alerts", not_available},
    {"links", not_available},         {"logs", not_available},
    {"metrics", not_available},       {"changes", not_available},
    {"open", not_available},          {"ci", not_available},
    {"mr", not_available},            {"report", not_available},
    {"apps", not_available},          {"sites", third_group},
    {"installers", third_group},      {"recipes", third_group},
    {"vendor", third_group},          {"catalog", third_group},
    {"gitlab", not_available},        {"ops", not_available},
    {"chat", not_available},          {"agent-runs", not_available},
    {"data", develop_group},          {"try", develop_group},
    {"vm", develop_group},            {"share", develop_group},
    {"ruriva", third_group},          {"regenerate", third_group},
    {"labs", develop_group},          {"machines", develop_group},
    {"portal", not_available},        {"observability", not_available},
    {"db", develop_group},            {"develop", develop_group},
    {"ws", not_available},            {"push", not_available},
    {"work", not_available},          {"worker", not_available},
    {"fix", not_available},           {"issues", not_available},
    {"admin", not_available},         {"people-hooks", not_available},
    {"agents", not_available},        {"profile", with_matches<run_profile>},
    {"pack", not_available},          {"check-packages", not_available},
    {"synthetic", not_available},     {"access-check", not_available},
    {"health", not_available},        {"loop-summary", not_available},
    {"sessions", not_available},      {"update", not_available},
    {"components", vpn_group},        {"target", third_group},
    {"topology", third_group},        {"fleet", third_group},
    {"docs", third_group},            {"changelog", third_group},
    {"mcp", not_available},           {"describe", not_available},
}};

}  // namespace

Outcome run_vpn(const CommandCall& call, RunContext& ctx) {
  return dispatch(kVpnGroup, "first group", call, ctx);
}

Outcome run_develop(const CommandCall& call, RunContext& ctx) {
  return dispatch(kDevelopGroup, "develop group", call, ctx);
}

Outcome run_third_group(const CommandCall& call, RunContext& ctx) {
  return dispatch(kThirdGroup, "third group", call, ctx);
}

Outcome route_command(const CommandCall& call, RunContext& ctx) {
  return dispatch(kTopRoutes, "top-level", call, ctx);
}

Outcome not_available(const CommandCall& call, RunContext&) {
  std::string words = "tavrel " + std::string(call.word);
  // The first word names the subcommand the person asked for (`vm up`, `work targets`); later
  // words may be values, which this message has no business repeating.
  if (auto sub = call.matches.subcommand_name()) {
    words += " " + *sub;
  } else {
    auto given = call.matches.values(grammar::kPlaceholderWords);
    if (!given.empty() && !given.front().starts_with("-")) words += " " + given.front();
  }
  return std::unexpected(with_next_hint(
      new_command_error(exit_code::kUnavailable, words + " is not available in this build yet"),
      "tavrel describe --json"));
}

}  // namespace tavrel
