// Loading the run's catalogue: the portal's within its deadline, else the built-in one.

#include <future>
#include <memory>
#include <thread>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/catalog/catalog.hpp"
#include "cli/src/base/output/request_scope.hpp"
#include "cli/src/services/portal/portal_records.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "devkit/src/catalog_data/builtin_catalog.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {

namespace {

// The portal's answer as its one reader takes it, in the form the catalogue is built from.
PortalCatalog portal_catalog_of(CatalogApps answer) {
  PortalCatalog out;
  out.location = std::move(answer.source.location);
  for (CatalogApp& app : answer.apps) out.files.emplace_back(std::move(app.file), std::move(app.yaml));
  return out;
}

AppCatalog builtin(std::string reason) {
  return AppCatalog{devkit::builtin_app_catalog(), BuiltinOrigin{std::move(reason)}};
}

AppCatalog choose(const Env& env, const PortalCatalogFetch& fetch, std::chrono::milliseconds deadline) {
  auto chosen = env.get("TAVREL_CATALOG");
  if (chosen && *chosen == "builtin") return builtin("TAVREL_CATALOG=builtin");

  // The request races the deadline on a thread of its own; when the deadline wins, the request
  // is left to finish unobserved and its answer is dropped.
  using Result = std::expected<PortalCatalog, CommandError>;
  auto promise = std::make_shared<std::promise<Result>>();
  std::future<Result> answer = promise->get_future();
  // The request id lives on the thread that opened the run's scope: hand it on, so that the
  // portal can still tie the request to this run.
  detach_guarded_thread("the catalogue's fetch", [promise, fetch, id = current_request_id()]() mutable {
    std::optional<RequestScope> scope;
    if (id) scope.emplace(*id);
    try {
      promise->set_value(fetch());
    } catch (const std::exception& e) {
      promise->set_value(std::unexpected(new_command_error(exit_code::kUnexpected, e.what())));
    }
  });
  if (answer.wait_for(deadline) != std::future_status::ready) return builtin("no answer in 5 s");
  Result result = answer.get();
  if (!result) return builtin(result.error().message);
  auto manifests = devkit::parse_app_manifests(result->files);
  if (!manifests) return builtin("its catalog is invalid: " + join_texts(manifests.error(), "; "));
  return AppCatalog{std::move(*manifests), PortalOrigin{result->url, result->location}};
}

}  // namespace

nlohmann::json catalog_source_args(const CatalogOrigin& origin) {
  if (const auto* portal = std::get_if<PortalOrigin>(&origin)) {
    return {{"location", portal->location}, {"source", "portal"}, {"url", portal->url}};
  }
  return {{"reason", std::get<BuiltinOrigin>(origin).reason}, {"source", "builtin"}};
}

std::string catalog_source_message(const CatalogOrigin& origin) {
  if (const auto* portal = std::get_if<PortalOrigin>(&origin)) return "app catalog from the portal (" + portal->url + ")";
  return "app catalog built into this tavrel (the portal's was not read: " + std::get<BuiltinOrigin>(origin).reason + ")";
}

void report_catalog_source(const CatalogOrigin& origin, Output& out) {
  const char* key = std::holds_alternative<PortalOrigin>(origin) ? "catalog.portal" : "catalog.builtin";
  out.emit_keyed_step(key, catalog_source_args(origin), catalog_source_message(origin));
}

AppCatalog load_app_catalog(Output& out, const Env& env, const PortalCatalogFetch& fetch,
                            std::chrono::milliseconds deadline) {
  AppCatalog catalog = choose(env, fetch, deadline);
  report_catalog_source(catalog.source, out);
  return catalog;
}

PortalCatalogFetch portal_catalog_fetch(std::filesystem::path config_dir, Env env, Clock& clock, HttpClientFactory& http) {
  return [config_dir = std::move(config_dir), env = std::move(env), &clock, &http]() -> std::expected<PortalCatalog, CommandError> {
    auto client = portal_client(config_dir, env, PortalHost{clock, http});
    if (!client) return std::unexpected(std::move(client.error()));
    auto answer = get_portal_json(*client, "/api/catalog/apps", read_catalog_apps);
    if (!answer) return std::unexpected(std::move(answer.error()));
    PortalCatalog catalog = portal_catalog_of(std::move(*answer));
    auto url = portal_url(*client, "");
    if (!url) return std::unexpected(std::move(url.error()));
    catalog.url = std::move(*url);
    return catalog;
  };
}

}  // namespace tavrel
