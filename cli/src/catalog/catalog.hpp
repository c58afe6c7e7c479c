#pragma once
// The app catalogue of one run (the portal's, else the one built into this program) and the
// `catalog` command that shows it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/catalog/catalog_grammar.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"

namespace tavrel {

class HttpClientFactory;

/// The catalogue came from the portal: its base address (no trailing "/") and the location the
/// portal read it from.
struct PortalOrigin {
  std::string url;
  std::string location;
};
/// The catalogue is the built-in one, and why the portal's was not used.
struct BuiltinOrigin {
  std::string reason;
};
/// Where a run's catalogue came from.
using CatalogOrigin = std::variant<PortalOrigin, BuiltinOrigin>;

/// The catalogue a run holds: the checked manifests in catalogue order and their origin.
struct AppCatalog {
  std::vector<devkit::AppManifest> apps;
  CatalogOrigin source;
};

/// The portal's answer to the catalogue request: its base address, the source location and the
/// manifest files in the portal's order.
struct PortalCatalog {
  std::string url;
  std::string location;
  std::vector<devkit::ManifestFile> files;
};

/// Asks the portal for its catalogue; a failure's message becomes the reason of the fallback.
/// It runs on a thread of its own and may outlive the load that waits for it (the load stops
/// waiting at its deadline), so it must own everything it uses.
using PortalCatalogFetch = std::function<std::expected<PortalCatalog, CommandError>()>;

/// How long the portal may take, token refresh and retry included.
inline constexpr std::chrono::milliseconds kCatalogDeadline{5000};

/// The run's catalogue: the built-in one when TAVREL_CATALOG is exactly "builtin", when the
/// fetch fails, takes longer than `deadline`, or answers with manifests that do not pass; else
/// the portal's. Never fails; emits exactly one keyed step ("catalog.portal" or
/// "catalog.builtin").
AppCatalog load_app_catalog(Output& out, const Env& env, const PortalCatalogFetch& fetch,
                            std::chrono::milliseconds deadline = kCatalogDeadline);

/// The fetch of the person's portal client: GET /api/catalog/apps with the session.
PortalCatalogFetch portal_catalog_fetch(std::filesystem::path config_dir, Env env, Clock& clock,
                                        HttpClientFactory& http);

/// {"location","source":"portal","url"} or {"reason","source":"builtin"}.
nlohmann::json catalog_source_args(const CatalogOrigin& origin);
/// "app catalog from the portal ({url})" or "app catalog built into this tavrel (the portal's
/// was not read: {reason})".
std::string catalog_source_message(const CatalogOrigin& origin);
/// Emits the keyed step that names the origin.
void report_catalog_source(const CatalogOrigin& origin, Output& out);

/// One listing entry: {"app","dev_mode","dev_services","product","repository","scope"}.
nlohmann::json catalog_listing_entry(const devkit::AppManifest& manifest);
/// The human listing: the source message, then one padded line per entry.
std::string render_catalog_listing(std::string_view source_message, const nlohmann::json& entries);

/// Carries out `catalog` with the given fetch; an unknown APP is exit 2 with the app names.
Outcome run_catalog(const CatalogCommand& command, Output& out, const Env& env, const PortalCatalogFetch& fetch);

/// The routed handler: the matches of the `catalog` level, the run, and the HTTP factory the
/// portal client uses.
Outcome run_catalog_command(const grammar::Matches& matches, RunContext& ctx, HttpClientFactory& http);

}  // namespace tavrel
