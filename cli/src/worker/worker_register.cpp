// The runner's registration and the lab's lines in its configuration (extra hosts, the lab's
// authority), kept up to date by every `worker on`.

#include <algorithm>
#include <system_error>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/ipv4_routes.hpp"
#include "cli/src/base/host/tcp_resolve.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/services/multiplexer/herdr_context.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "cli/src/worker/worker_flows.hpp"

namespace tavrel {

namespace {

// The first labels of the lab registry's and object store's hosts in GitLab's domain.
constexpr std::string_view kRegistryLabel = "registry";
constexpr std::string_view kObjectStoreLabel = "s3";

// The signed-in portal, else that of the setup facts; stored facts that fail the checks are
// refused, never a name of the runner's.
std::expected<std::optional<std::string>, CommandError> portal_address(const std::filesystem::path& config_dir) {
  auto session = load_session(config_dir);
  if (session && *session) return std::optional<std::string>((*session)->portal);
  if (auto facts = TAVREL_TRY(read_setup_facts(config_dir)); facts && !facts->portal.empty())
    return std::optional<std::string>(facts->portal);
  return std::optional<std::string>();
}

std::optional<std::string> mapped_address(std::string_view mapping, std::string_view name) {
  for (std::string_view entry : split_at(mapping, ',')) {
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_ascii_space(entry.substr(0, eq)) == name) return std::string(trim_ascii_space(entry.substr(eq + 1)));
  }
  return std::nullopt;
}

// The folder, owner-only whichever way the runner came (a runner named by the environment is
// never downloaded, so nothing else made the folder private).
std::expected<void, CommandError> make_owner_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (!ec) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, ec);
  if (ec) return fail(exit_code::kUnexpected, folder.string() + ": " + ec.message());
  return {};
}

// An address written as such needs no name in the jobs' hosts file.
bool is_ip_literal(std::string_view host) { return host.starts_with('[') || parse_ipv4_address(host).has_value(); }

void rewrite_config(RunContext& ctx, const std::filesystem::path& config, std::string_view drop,
                    std::string_view anchor, std::string_view line, std::string_view warning) {
  auto text = read_file_text(config);
  if (!text) return;
  const std::string rewritten = rewrite_config_lines(*text, drop, anchor, line);
  if (rewritten == *text) return;
  if (!write_state_file(config, rewritten, StateFileMode::kOwnerOnly)) ctx.out.emit_warning(warning);
}

// The names come from the person's environment and the lab's answers: each is one TOML string,
// so none can end its string or the line and add a setting of its own.
std::string extra_hosts_line(const std::vector<std::string>& names) {
  std::string line = "    extra_hosts = [";
  for (std::size_t i = 0; i < names.size(); ++i) line += (i ? ", " : "") + toml_basic_string(names[i]);
  return line + "]";
}

}  // namespace

std::string host_of_url(std::string_view url) {
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
  if (url.starts_with('[')) return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find_first_of(":/")));
}

std::string rewrite_config_lines(std::string_view text, std::string_view drop, std::string_view anchor,
                                 std::string_view line) {
  std::string out;
  std::vector<std::string_view> lines = split_at(text, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (std::string_view current : lines) {
    if (current.ends_with('\r')) current.remove_suffix(1);
    std::string_view lead = current;
    while (!lead.empty() && (lead.front() == ' ' || lead.front() == '\t')) lead.remove_prefix(1);
    if (lead.starts_with(drop)) continue;
    out.append(current).append("\n");
    if (trim_ascii_space(current) == anchor) out.append(line).append("\n");
  }
  return out;
}

std::expected<std::vector<std::string>, CommandError> runner_extra_hosts(RunContext& ctx, std::string_view gitlab_url) {
  std::vector<std::string> names{host_of_url(gitlab_url)};
  if (const auto dot = names.front().find('.'); dot != std::string::npos && !is_ip_literal(names.front())) {
    const std::string domain = names.front().substr(dot + 1);
    names.push_back(std::string(kRegistryLabel) + "." + domain);
    names.push_back(std::string(kObjectStoreLabel) + "." + domain);
  }
  if (auto portal = TAVREL_TRY(portal_address(ctx.config_dir))) names.push_back(host_of_url(*portal));
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  const auto mapping = ctx.env.get_nonempty("TAVREL_WORKER_HOSTS");
  std::vector<std::string> hosts;
  for (const std::string& name : names) {
    if (name.empty() || is_ip_literal(name)) continue;
    auto address = mapping ? mapped_address(*mapping, name) : resolve_address_text(name);
    if (!address || address->empty()) {
      ctx.out.emit_warning(name + ", does not resolve here: jobs will not see it");
      continue;
    }
    hosts.push_back(name + ":" + *address);
  }
  return hosts;
}

std::expected<SecretDestination, CommandError> runner_gitlab_destination(RunContext& ctx) {
  const std::string host = TAVREL_TRY(resolve_gitlab_host(ctx.env, ctx.config_dir));
  auto to = SecretDestination::check(gitlab_base_url(ctx.env, host));
  if (!to) return fail(exit_code::kRefused, "the runner would send its token to GitLab at " + to.error());
  return std::move(*to);
}

std::expected<void, std::string> judge_runner_config_urls(const std::filesystem::path& config) {
  auto text = read_file_text(config);
  if (!text) return {};
  for (std::string_view line : split_at(*text, '\n')) {
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trim_ascii_space(line.substr(0, eq)) != "url") continue;
    std::string_view value = trim_ascii_space(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (auto to = SecretDestination::check(value); !to)
      return std::unexpected(config.string() + " sends the runner's token to " + to.error());
  }
  return {};
}

std::expected<void, CommandError> register_runner(RunContext& ctx, const WorkerPaths& paths, const Registration& reg) {
  // The runner posts its token to this address itself: only one the secrets rule lets it reach.
  const SecretDestination gitlab = TAVREL_TRY(runner_gitlab_destination(ctx));
  const std::string& gitlab_url = gitlab.url();
  // The unit is judged before the runner is registered: a unit that cannot be written would leave a
  // registered runner that never runs.
  const std::string unit = TAVREL_TRY(runner_unit_text(paths));
  TAVREL_TRY_VOID(write_state_file(paths.runner_config, "concurrent = 1\ncheck_interval = 0\n", StateFileMode::kOwnerOnly));
  TAVREL_TRY_VOID(make_owner_folder(paths.worker_dir));
  TAVREL_TRY_VOID(make_owner_folder(paths.worker_dir / "builds"));
  const std::vector<std::string> lab_names = TAVREL_TRY(runner_extra_hosts(ctx, gitlab_url));
  ctx.out.emit_step("registering the runner");
  if (!paths.runner_from_env) {
    // The placed program is checked again right before it runs with the token.
    auto bytes = read_file_text(paths.runner_program, std::size_t{1} << 30);
    if (!bytes || sha256_hex(*bytes) != reg.digest) {
      return fail(exit_code::kUnexpected,
                  "gitlab-runner register failed: " + paths.runner_program.string() + " no longer has the pinned digest");
    }
  }
  std::vector<std::string> args{"register",         "--non-interactive",
                                "--config",         paths.runner_config.string(),
                                "--url",            gitlab_url,
                                "--executor",       "docker",
                                "--docker-image",   "alpine:3",
                                "--docker-privileged=false",
                                "--docker-volumes", "/cache",
                                "--docker-cpus",    reg.cpus,
                                "--docker-memory",  reg.memory,
                                "--request-concurrency", "1"};
  if (reg.docker_host) {
    args.push_back("--docker-host");
    args.push_back(*reg.docker_host);
  }
  for (const std::string& name : lab_names) {
    args.push_back("--docker-extra-hosts");
    args.push_back(name);
  }
  // Ctrl-C or a termination request ends the registration at once, for `worker on` to undo.
  auto registered = run_with_secret(ctx.services.runner, paths.runner_program.string(), args, gitlab,
                                    ChildSecret::variable("CI_SERVER_TOKEN", reg.token), reg.token, true);
  if (!registered) {
    return fail(exit_code::kUnexpected,
                "gitlab-runner register failed: " + paths.runner_program.string() + " could not be started");
  }
  if (!registered->success) {
    return fail(exit_code::kUnexpected, "gitlab-runner register failed: " + command_failure_detail(*registered));
  }
  if (reg.docker_host) (void)systemctl_user(ctx.services.runner, ctx.env, {"enable", "--now", "podman.socket"});
  TAVREL_TRY_VOID(write_state_file(paths.runner_unit_file, unit, StateFileMode::kOwnerOnly));
  (void)systemctl_user(ctx.services.runner, ctx.env, {"daemon-reload"});
  return {};
}

void refresh_runner_lab_names(RunContext& ctx, const WorkerPaths& paths) {
  if (!read_file_text(paths.runner_config)) return;
  auto host = resolve_gitlab_host(ctx.env, ctx.config_dir);
  if (!host) return;
  const auto names = runner_extra_hosts(ctx, gitlab_base_url(ctx.env, *host));
  if (!names || names->empty()) return;
  rewrite_config(ctx, paths.runner_config, "extra_hosts", "[runners.docker]", extra_hosts_line(*names),
                 "could not refresh the lab names in the runner configuration");
}

void pin_lab_ca_in_runner_config(RunContext& ctx, const std::filesystem::path& runner_config) {
  if (!read_file_text(runner_config)) return;
  std::error_code ec;
  const auto pinned = find_pinned_ca_file(ctx.config_dir, ctx.out);
  const std::filesystem::path ca = pinned ? std::filesystem::absolute(pinned->path(), ec) : std::filesystem::path();
  if (!pinned || ec) {
    ctx.out.emit_warning(
        "no lab CA is pinned on this machine, so jobs cannot clone from GitLab: run `tavrel setup`, then `tavrel worker on` again");
    return;
  }
  rewrite_config(ctx, runner_config, "tls-ca-file", "[[runners]]", "  tls-ca-file = " + toml_basic_string(ca.string()),
                 "could not write the lab CA into the runner configuration");
}

}  // namespace tavrel
