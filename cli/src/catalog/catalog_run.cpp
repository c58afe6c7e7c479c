// The `catalog` command: its grammar, the listing and the handler.

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/catalog/catalog.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

// Pads to a width in characters, so that names with non-ASCII letters line up as shown.
std::string pad(std::string_view text, std::size_t width) {
  // Only trailing spaces are added. A text as wide as the column or wider comes back uncut, so a
  // long name pushes the later columns of its own row to the right and loses nothing.
  std::string out(text);
  const std::size_t shown = utf8_char_count(text);
  // The comparison also guards the subtraction: both counts are unsigned, so a text wider than the
  // column would otherwise ask for a huge number of spaces.
  if (shown < width) out.append(width - shown, ' ');
  return out;
}

// A missing key or a value that is not a string gives an empty text instead of an exception. A
// found string is brought onto one line, so that an entry cannot spread over several rows of the
// listing.
std::string text_of(const nlohmann::json& entry, const char* key) {
  auto found = entry.find(key);
  return found != entry.end() && found->is_string() ? one_line(found->get_ref<const std::string&>()) : std::string();
}

bool has_recipe(const devkit::AppManifest& m) { return m.dev.has_value(); }

}  // namespace

// The result serves both outputs: it goes into the JSON data as it is, and render_catalog_listing
// makes a row from it. The row shows neither dev_mode nor scope. An app without a dev part gets an
// empty dev_services array, not null.
nlohmann::json catalog_listing_entry(const devkit::AppManifest& m) {
  std::vector<std::string> services;
  if (m.dev) {
    for (const auto& [name, _] : m.dev->services) services.push_back(name);
  }
  return {{"app", m.app},
          {"dev_mode", std::string(devkit::dev_mode_word(m.dev_mode))},
          {"dev_services", services},
          {"product", m.product},
          {"repository", m.repository},
          {"scope", std::string(devkit::scope_word(m.scope))}};
}

// Reads the entries as loose JSON, so a key that is missing leaves its column blank. The "dev:"
// part is written only for an entry with at least one service.
std::string render_catalog_listing(std::string_view source_message, const nlohmann::json& entries) {
  std::string out = std::string(source_message) + "\n";
  for (const nlohmann::json& entry : entries) {
    out += "  " + pad(text_of(entry, "app"), 16) + " " + pad(text_of(entry, "product"), 20) + " " + text_of(entry, "repository");
    std::vector<std::string> services;
    auto found = entry.find("dev_services");
    if (found != entry.end() && found->is_array()) {
      for (const auto& s : *found) services.push_back(s.is_string() ? one_line(s.get_ref<const std::string&>()) : std::string());
    }
    if (!services.empty()) out += "  dev: " + fmt::format("{}", fmt::join(services, ", "));
    out += "\n";
  }
  return out;
}

// The name is tried as an app first and as a product second, so an app hides a product of the same
// name. Without a name the whole catalogue is listed.
Outcome run_catalog(const CatalogCommand& command, Output& out, const Env& env, const PortalCatalogFetch& fetch) {
  const AppCatalog catalog = load_app_catalog(out, env, fetch);
  const nlohmann::json source = catalog_source_args(catalog.source);
  // The portal's words in it (a file it named, why its catalogue was refused) stay on the
  // result's first line, a comment above the YAML: a line break there would start a line of its own.
  const std::string message = one_line(catalog_source_message(catalog.source));
  if (!command.apps.app) {
    nlohmann::json entries = nlohmann::json::array();
    for (const devkit::AppManifest& m : catalog.apps) entries.push_back(catalog_listing_entry(m));
    const std::string text = render_catalog_listing(message, entries);
    return out.emit_result({{"apps", entries}, {"source", source}}, text);
  }
  const std::string& wanted = *command.apps.app;
  // The match is exact and depends on case: "Frontend" does not find the app "frontend".
  auto app = std::find_if(catalog.apps.begin(), catalog.apps.end(), [&](const auto& m) { return m.app == wanted; });
  if (app != catalog.apps.end()) {
    return out.emit_result({{"app", devkit::serialize_app_manifest(*app)}, {"source", source}},
                           "# " + message + "\n" + devkit::serialize_app_manifest_yaml(*app));
  }
  std::vector<devkit::AppManifest> product;
  for (const devkit::AppManifest& m : catalog.apps) {
    // Apps without a recipe are left out. A product in which no app has one ends up with an empty
    // list and is refused below like an unknown name.
    if (m.product == wanted && has_recipe(m)) product.push_back(m);
  }
  if (!product.empty()) {
    nlohmann::json manifests = nlohmann::json::array();
    for (const devkit::AppManifest& m : product) manifests.push_back(devkit::serialize_app_manifest(m));
    return out.emit_result({{"apps", manifests}, {"product", wanted}, {"source", source}},
                           "# " + message + "\n" + devkit::serialize_app_manifests_yaml(product));
  }
  // The hint offers every app, also those without a recipe, because each can be shown by its own
  // name. Product names are not offered.
  std::vector<std::string> names;
  for (const devkit::AppManifest& m : catalog.apps) names.push_back(m.app);
  return fail(with_next_hint(new_command_error(exit_code::kUsage, "the app catalog has no app " + wanted),
                             fmt::format("one of: {}", fmt::join(names, ", "))));
}

Outcome run_catalog_command(const grammar::Matches& matches, RunContext& ctx, HttpClientFactory& http) {
  return run_catalog(parse_catalog_command(matches), ctx.out, ctx.env,
                     portal_catalog_fetch(ctx.config_dir, ctx.env, ctx.services.clock, http));
}

}  // namespace tavrel
