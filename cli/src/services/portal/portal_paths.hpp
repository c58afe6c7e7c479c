#pragma once
// The read-only commands that only show one portal answer (links, vendor, the fleet's schemas):
// the client, the request, the wording of refusals and the result record, once for all.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// The human form of an answer, chosen by the caller.
using PortalAnswerRenderer = std::function<std::string(const nlohmann::json&)>;

/// GETs `path` (used as given) with the person's client and emits the answer as the result's
/// data, `render` of it as the human text. A refusal is returned with the portal's own `error`
/// and `next` texts preferred (`refine_portal_failure`); "not logged in" (exit 4) without a
/// session or workspace credential.
Outcome inspect_portal_path(Output& out, const Env& env, const std::filesystem::path& config_dir,
                            PortalHost host, std::string_view path, const PortalAnswerRenderer& render);

}  // namespace tavrel
