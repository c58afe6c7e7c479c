// The Ruriva robot from the portal and the tool's own login with it.

#include "cli/src/ruriva/ruriva.hpp"

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/http/child_secret.hpp"
#include "cli/src/vm/images/vm_images.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/time.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using grammar::Matches;

namespace {

using records::Node;
using records::ObjectReader;

constexpr std::string_view kPath = "/api/dev/ruriva-credential";

// Passed to send_portal_change_decoded as the decoder of the portal's answer. All six fields are
// required, so an answer lacking one comes back as an error and ruriva_login stops before it runs
// a tool. An empty pulls list still passes.
std::optional<RurivaCredential> read_credential(const Node& node) {
  ObjectReader r(node, "RurivaCredential");
  RurivaCredential c;
  c.registry = r.required<std::string>("registry");
  c.project = r.required<std::string>("project");
  c.pulls = r.required<std::vector<std::string>>("pulls");
  c.username = r.required<std::string>("username");
  c.secret = r.required<std::string>("secret");
  c.expires_at = r.required<std::int64_t>("expires_at");
  return r.finish(std::move(c));
}

}  // namespace

// A named tool is compared exactly, so "Docker" is a usage error, while a known name that is not
// installed fails as kUnexpected with a hint. A named tool is not swapped for another one that
// happens to be installed.
std::expected<std::string, CommandError> pick_container_tool(CommandRunner& runner, const std::optional<std::string>& tool) {
  if (tool) {
    if (*tool != "docker" && *tool != "podman" && *tool != "oras") {
      return fail(exit_code::kUsage, "--tool " + *tool + ": one of docker, podman, oras");
    }
    if (!runner.has_program(*tool)) {
      return fail(with_next_hint(new_command_error(exit_code::kUnexpected, *tool + " is not installed here"),
                                 "install " + *tool + ", or name another with --tool"));
    }
    return *tool;
  }
  // The order is the preference: with podman and oras installed but no docker, podman is chosen.
  for (const char* name : {"docker", "podman", "oras"}) {
    if (runner.has_program(name)) return std::string(name);
  }
  return fail(with_next_hint(new_command_error(exit_code::kUnexpected, "none of docker, podman, oras is installed here"),
                             "install Docker or Podman (or oras), then run it again"));
}

// Leaves the secret out, because other processes on the machine can read a command line.
// --password-stdin makes the tool wait for it on its input, so the caller has to supply it there.
std::vector<std::string> container_login_arguments(const RurivaCredential& credential) {
  return {"login", "--username", credential.username, "--password-stdin", credential.registry};
}

std::expected<std::pair<std::string, nlohmann::json>, CommandError> ruriva_login(
    const Env& env, const std::filesystem::path& config_dir, CommandRunner& runner, PortalHost host,
    const std::optional<std::string>& tool_choice) {
  // Comes before the portal request, so that a mistyped --tool or a missing program fails without
  // a robot being made.
  const std::string tool = TAVREL_TRY(pick_container_tool(runner, tool_choice));
  auto client = require_session(config_dir, detect_calling_agent(env), host);
  if (!client) return fail(registry_credential_failure("Ruriva", std::move(client.error())));
  auto credential = send_portal_change_decoded(*client, PortalChange{ChangeMethod::kPost, kPath}, read_credential);
  if (!credential) return fail(registry_credential_failure("Ruriva", std::move(credential.error())));

  // The tool sends the robot's secret to the registry the portal named: only one the secrets rule
  // lets it reach, named by a host the tool cannot take for an option.
  auto registry = registry_destination(credential->registry);
  // The error text opens with the address or value it refuses, so the two parts join into one
  // sentence.
  if (!registry) return fail(exit_code::kRefused, "the portal's Ruriva registry " + registry.error());
  RunRequest request;
  request.program = tool;
  request.args = container_login_arguments(*credential);
  hand_child_secret(request, *registry, ChildSecret::input(credential->secret, {credential->secret}));
  auto run = runner.run(request);
  // A tool that could not be started is kUnexpected; one that ran and reported failure is
  // kUnavailable below, with its own output summarized in the message.
  if (!run) return fail(exit_code::kUnexpected, tool + " did not start");
  if (!run->success) {
    return fail(with_next_hint(
        new_command_error(exit_code::kUnavailable,
                          tool + " login " + credential->registry + " failed: " + summarize_command_failure(*run)),
        "check that " + tool + " runs (the Docker daemon is up), then run it again; if it persists, tell corvexa, with this message"));
  }
  // The portal's texts go into the line each on one line: a line break in a project or a pull
  // would start a line that reads as this program's own ("next: ...").
  std::string pulls;
  // With no pulls the string stays empty and the message ends in "pull from ".
  for (const std::string& p : credential->pulls) pulls += (pulls.empty() ? "" : ", ") + one_line(p);
  // <image>:<tag> is literal text for the person to fill in. The value is kept raw here because
  // the record needs it unchanged; one_line is applied just for the message.
  const std::string push_to = credential->registry + "/" + credential->project + "/<image>:<tag>";
  std::string message = tool + " is logged in to " + credential->registry + " until " +
                        format_signed_unix_time(credential->expires_at) + " as " + one_line(credential->username) +
                        ": push to " + one_line(push_to) + ", pull from " + pulls;
  // Carries the portal's texts unaltered, and leaves the secret out since this record is printed.
  nlohmann::json record = {{"registry", credential->registry}, {"project", credential->project},
                           {"push_to", push_to},               {"pulls", credential->pulls},
                           {"username", credential->username}, {"expires_at", credential->expires_at},
                           {"tool", tool}};
  return std::make_pair(std::move(message), std::move(record));
}

// The grammar takes whatever text follows --tool; pick_container_tool is what rejects an unknown
// name.
void add_ruriva_grammar(Command& ruriva) {
  ruriva.with_subcommand(
      Command("login", "Log docker (or podman, oras) in to Ruriva for a day: push to your own dev-<user> project, pull the shared ones")
          .with_long_about("Log docker (or podman, oras) in to Ruriva for a day: push to your own dev-<user> project, "
                           "pull the shared ones\n\nFor example `tavrel ruriva login`, then `docker push "
                           "<lab registry>/dev-<user>/<image>:<tag>`.")
          .with_arg(Arg::option("tool", "tool", "TOOL",
                                "The program to log in: docker, podman or oras (default: the first of them found)")));
}

Outcome run_ruriva_command(const Matches& matches, RunContext& ctx) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  if (word != "login") return fail(unknown_subcommand(word));
  // Without --tool the value is an empty optional, which makes pick_container_tool search for an
  // installed one.
  auto login = TAVREL_TRY(ruriva_login(ctx.env, ctx.config_dir, ctx.services.runner,
                                       PortalHost{ctx.services.clock, ctx.services.http}, sub->value("tool")));
  // Hands over both forms, and the output's mode decides which is printed. The message has no line
  // end of its own, so one is added here.
  return ctx.out.emit_result(login.second, login.first + "\n");
}

}  // namespace tavrel
