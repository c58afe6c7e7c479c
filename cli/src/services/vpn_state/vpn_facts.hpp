#pragma once
// The lab facts the VPN and the checks work from: `setup.json`, or inside a workspace (which
// never runs setup) the portal and GitLab its environment file names.

#include <expected>
#include <filesystem>
#include <optional>

#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The facts of the workspace's "workspace.env" (in TAVREL_WORKSPACE_DIR, else /etc/tavrel):
/// `portal` from TAVREL_PORTAL_URL without trailing "/", `gitlab_host` from
/// TAVREL_GITLAB_HOST, everything else empty. None when the file or either key is missing, or
/// when the portal is no https address of a host name (`is_lab_url`) or the GitLab host no host
/// name (`is_lab_host`): no user, token, other scheme or white space reaches a request.
std::optional<Facts> workspace_lab_facts(const Env& env);

/// The stored facts for `support open`, `vpn status`, `vpn up`, `vpn down` and `netbird renew`. Fails inside a
/// workspace (exit 2, Netbird is the workspace's) and without `setup.json` (exit 12, next the
/// setup command).
std::expected<Facts, CommandError> require_setup_facts(const Env& env, const std::filesystem::path& config_dir);

}  // namespace tavrel
