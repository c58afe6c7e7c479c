#pragma once
// The site catalogue: the desktop's reading of the built-in try environments document (its
// applications, products and platform), the grouping of a VM's applications into product cards
// with the users listed on each, and the applications list with versions and addresses. Only
// computes: nothing here runs a program or touches a file.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::desktop {

struct CatalogueApp {
  std::string name;
  std::string path;
};

enum class SignIn { portal, keycloak, device };

struct CatalogueProduct {
  std::optional<std::string> name;
  std::vector<std::string> members;
  std::optional<std::string> open;
  std::vector<std::string> instances;
  SignIn sign_in = SignIn::portal;
  std::optional<std::string> about;
  std::vector<std::string> no_access;
};

struct SiteCatalogue {
  std::map<std::string, CatalogueApp> applications;
  std::map<std::string, CatalogueProduct> products;
  std::vector<std::string> platform;
};

/// The catalogue `text` describes; the empty catalogue when it cannot be read whole.
SiteCatalogue read_site_catalogue(std::string_view text);
/// The catalogue of the built-in document.
const SiteCatalogue& read_site_catalogue();

/// The address of application `id` on the site at `site`; none when the catalogue gives it no path.
std::optional<std::string> app_address(const SiteCatalogue& catalogue, const std::string& site, const std::string& id);

/// {products, platform, site_users} for the installed application ids (in byte order), the site's
/// people (objects with login, may_sign_in and roles) and the site address when one is known.
nlohmann::json group_site_products(const SiteCatalogue& catalogue, const std::vector<std::string>& installed,
                                   const nlohmann::json& people, const std::optional<std::string>& site);

/// One row per application `vm config show` names (running, wanted or on offer).
nlohmann::json list_site_apps(const SiteCatalogue& catalogue, const nlohmann::json& configuration,
                              const std::optional<std::string>& site);

/// The product that owns application `app`, as {id, name}: null for a platform application;
/// the application as a product of its own when no product lists it.
nlohmann::json product_group(const SiteCatalogue& catalogue, const std::string& app);

/// Whether an instance path lies within any of the patterns (a pattern ending in "/" also names
/// the folder itself); compared in ASCII lower case.
bool instance_matches(std::string_view path, const std::vector<std::string>& patterns);

}  // namespace tavrel::desktop
