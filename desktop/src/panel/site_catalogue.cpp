// The document is read strictly where the desktop depends on it: a product entry with a member
// this reader does not know, or a value of the wrong shape, leaves the whole catalogue empty
// rather than half read, so the cards never mix a partial reading with the site's real grouping.

#include "desktop/src/panel/site_catalogue.hpp"

#include <algorithm>
#include <set>
#include <stdexcept>

#include <yaml-cpp/yaml.h>

#include "cli/src/services/try_document/try_document.hpp"
#include "desktop/src/panel/panel_ops.hpp"

namespace tavrel::desktop {
namespace {

// Thrown by the parse helpers below on a wrong shape. It derives from std::runtime_error so that
// the single catch in read_site_catalogue takes it together with yaml-cpp's own exceptions.
struct Unreadable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A YAML number or boolean is a scalar too, so `name: 7` reads as the text "7". An empty value
// such as `name:` is null, not a scalar, and throws.
std::string text_of(const YAML::Node& node) {
  if (!node.IsScalar()) throw Unreadable("not a text");
  return node.Scalar();
}

// An empty sequence gives an empty list. One item that is no text fails the whole list; items are
// not skipped.
std::vector<std::string> texts_of(const YAML::Node& node) {
  if (!node.IsSequence()) throw Unreadable("not a list");
  std::vector<std::string> texts;
  for (const auto& item : node) texts.push_back(text_of(item));
  return texts;
}

// The words are compared exactly, so "Portal" throws just as an unknown word does.
SignIn sign_in_of(const YAML::Node& node) {
  const std::string word = text_of(node);
  if (word == "portal") return SignIn::portal;
  if (word == "keycloak") return SignIn::keycloak;
  if (word == "device") return SignIn::device;
  throw Unreadable("unknown sign-in");
}

CatalogueProduct product_of(const YAML::Node& node) {
  if (!node.IsMap()) throw Unreadable("not a product");
  CatalogueProduct product;
  // Tracks that the key was given, not that the list holds anything: `members: []` is accepted,
  // though owning_product can then match no application to that product.
  bool has_members = false;
  for (const auto& entry : node) {
    const std::string key = text_of(entry.first);
    const YAML::Node& value = entry.second;
    if (key == "name") product.name = text_of(value);
    else if (key == "members") product.members = texts_of(value), has_members = true;
    else if (key == "open") product.open = text_of(value);
    else if (key == "instances") product.instances = texts_of(value);
    else if (key == "sign_in") product.sign_in = sign_in_of(value);
    else if (key == "about") product.about = text_of(value);
    else if (key == "no_access") product.no_access = texts_of(value);
    else throw Unreadable("unknown product member");
  }
  if (!has_members) throw Unreadable("a product without members");
  return product;
}

SiteCatalogue parse_catalogue(std::string_view text) {
  // Load throws on malformed text. Empty text loads as null, which the map check then refuses. The
  // root is const, so looking up a missing key below yields a node that tests false instead of
  // adding one.
  const YAML::Node root = YAML::Load(std::string(text));
  if (!root.IsMap()) throw Unreadable("not a document");
  SiteCatalogue catalogue;
  const YAML::Node applications = root["applications"];
  if (!applications || !applications.IsMap()) throw Unreadable("no applications");
  for (const auto& entry : applications) {
    const YAML::Node& app = entry.second;
    // Only `name` and `path` are asked for. Further members of an application are ignored, unlike
    // those of a product, where an unknown key throws.
    if (!app.IsMap() || !app["name"] || !app["path"]) throw Unreadable("not an application");
    catalogue.applications[text_of(entry.first)] = {text_of(app["name"]), text_of(app["path"])};
  }
  // A missing key and a key with nothing after it both mean no products. A value of another kind,
  // such as a list, throws.
  if (const YAML::Node products = root["products"]; products && !products.IsNull()) {
    if (!products.IsMap()) throw Unreadable("products are no map");
    for (const auto& entry : products) catalogue.products[text_of(entry.first)] = product_of(entry.second);
  }
  if (const YAML::Node platform = root["platform"]; platform && !platform.IsNull()) catalogue.platform = texts_of(platform);
  return catalogue;
}

// The inverse of sign_in_of. Portal leaves the switch for the final return, so a word comes back
// on every path.
const char* sign_in_word(SignIn sign_in) {
  switch (sign_in) {
    case SignIn::keycloak: return "keycloak";
    case SignIn::device: return "device";
    case SignIn::portal: break;
  }
  return "portal";
}

// A card while it is being put together. Unlike CatalogueProduct, its `members` holds only
// installed applications, added one by one by group_site_products.
struct ProductCard {
  std::string id;
  std::string name;
  std::vector<std::string> instances;
  std::vector<std::string> no_access;
  std::vector<std::string> members;
  // When set, this is a key of the catalogue's applications; product_card clears it otherwise.
  std::optional<std::string> open;
  std::optional<std::string> about;
  SignIn sign_in = SignIn::portal;
};

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// By the whole key: an application id read from an answer may hold any character.
const nlohmann::json& entry_of(const nlohmann::json& object, const std::string& key) {
  // Static, so that the reference returned for a missing key stays valid after the call. Otherwise
  // the reference points into `object`, which the caller must keep alive.
  static const nlohmann::json none;
  if (!object.is_object()) return none;
  auto found = object.find(key);
  return found == object.end() ? none : *found;
}

// Starts a card with `first` as its one member. What it needs from `entry` is copied, so the entry
// may be a temporary product of the caller's.
ProductCard product_card(const std::string& id, const CatalogueProduct& entry, const std::string& first,
                         const std::map<std::string, CatalogueApp>& applications) {
  ProductCard card{.id = id};
  // The product's own `open` wins, then its first listed member. A product `{members: [ledger]}`
  // thus opens ledger.
  card.open = entry.open ? entry.open : entry.members.empty() ? std::nullopt : std::optional(entry.members.front());
  // An id the catalogue does not describe is dropped here; the two `at` calls below would throw on
  // it.
  if (card.open && !applications.contains(*card.open)) card.open.reset();
  // The name falls back from the product's own, to that of the application it opens, to the plain
  // id. A product without a name that opens books is called "Books".
  card.name = entry.name ? *entry.name : card.open ? applications.at(*card.open).name : id;
  // Without patterns of its own, the card takes the opened application's path as its only one,
  // such as "/ledger/". With neither, the list stays empty and no role can match the card.
  if (!entry.instances.empty()) card.instances = entry.instances;
  else if (card.open) card.instances = {applications.at(*card.open).path};
  card.members = {first};
  card.about = entry.about;
  card.sign_in = entry.sign_in;
  card.no_access = entry.no_access;
  return card;
}

// The first product (in id order) whose members hold `app`; else `own`, the application as a
// product of its own.
std::pair<std::string, const CatalogueProduct*> owning_product(const SiteCatalogue& catalogue, const std::string& app,
                                                               const CatalogueProduct& own) {
  // The returned pointer refers into the catalogue's map or to the caller's `own`, so both must
  // outlive its use.
  for (const auto& [product_id, product] : catalogue.products) {
    if (contains(product.members, app)) return {product_id, &product};
  }
  return {app, &own};
}

// Changes only the ASCII letters, whatever the locale. The bytes of other UTF-8 characters pass
// unchanged, so "/É" and "/é" stay different.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// One {instance, role} entry for each path the person holds that matches the card's patterns, so
// two matching paths give two entries. An empty array serves the callers below as the sign of no
// access.
nlohmann::json card_roles(const nlohmann::json& person, const ProductCard& card) {
  nlohmann::json roles = nlohmann::json::array();
  const auto& held = member_of(person, "roles");
  if (!held.is_object()) return roles;
  // nlohmann's objects walk their keys in byte order already.
  for (const auto& [path, role] : held.items()) {
    if (instance_matches(path, card.instances)) roles.push_back({{"instance", path}, {"role", role}});
  }
  return roles;
}

bool authorized_everywhere(const nlohmann::json& person, const std::vector<const ProductCard*>& portal) {
  // With no portal card all_of would be true for everyone, and with one card each of its users
  // would move from the card to the site list. Hence at least two are needed.
  if (portal.size() < 2) return false;
  return std::all_of(portal.begin(), portal.end(), [&](const ProductCard* card) { return !card_roles(person, *card).empty(); });
}

// Gives nothing for a person without a role on the card, so the caller leaves them out.
// `no_access` false tells these entries from the refused ones that card_object adds.
std::optional<nlohmann::json> card_user_entry(const ProductCard& card, const nlohmann::json& person) {
  nlohmann::json roles = card_roles(person, card);
  if (roles.empty()) return std::nullopt;
  return nlohmann::json{{"login", member_of(person, "login")}, {"roles", std::move(roles)}, {"no_access", false}};
}

nlohmann::json card_object(const SiteCatalogue& catalogue, const ProductCard& card, const std::vector<nlohmann::json>& signers,
                           const std::vector<const ProductCard*>& portal, const std::optional<std::string>& site) {
  std::optional<std::string> url;
  if (card.open && site) url = app_address(catalogue, *site, *card.open);
  std::vector<std::string> members = card.members;
  if (card.open) {
    // Brings the opened application to the front and keeps the order of the rest: [a, b, c]
    // opening b becomes [b, a, c]. If it is not among the members, nothing moves.
    std::stable_partition(members.begin(), members.end(), [&](const std::string& id) { return id == *card.open; });
  }
  nlohmann::json users = nlohmann::json::array();
  // A device card lists nobody, neither role holders nor refused logins.
  if (card.sign_in != SignIn::device) {
    for (const auto& signer : signers) {
      // These people appear once in whole_site_users instead of on each card.
      if (authorized_everywhere(signer, portal)) continue;
      if (auto entry = card_user_entry(card, signer)) users.push_back(std::move(*entry));
    }
    // A refused login is shown only if it belongs to someone who may sign in to this site. A
    // person already listed with a role is not added again, and a login repeated in the list gives
    // one entry.
    for (const std::string& login : card.no_access) {
      const bool known = std::any_of(signers.begin(), signers.end(), [&](const nlohmann::json& s) { return member_of(s, "login") == login; });
      const bool listed = std::any_of(users.begin(), users.end(), [&](const nlohmann::json& u) { return u["login"] == login; });
      if (known && !listed) users.push_back({{"login", login}, {"roles", nlohmann::json::array()}, {"no_access", true}});
    }
  }
  return {{"id", card.id},
          {"name", card.name},
          {"url", url ? nlohmann::json(*url) : nlohmann::json()},
          {"about", card.about ? nlohmann::json(*card.about) : nlohmann::json()},
          {"sign_in", sign_in_word(card.sign_in)},
          {"members", members},
          {"users", std::move(users)}};
}

// Two passes give two separate groups: first those with a role on every portal card, then those
// with no role and no refusal on any card. A person with roles on only some portal cards is in
// neither and is found on the cards.
nlohmann::json whole_site_users(const std::vector<nlohmann::json>& signers, const std::vector<ProductCard>& cards,
                                const std::vector<const ProductCard*>& portal) {
  nlohmann::json users = nlohmann::json::array();
  for (const auto& signer : signers) {
    if (!authorized_everywhere(signer, portal)) continue;
    nlohmann::json names = nlohmann::json::array();
    // Roles are gathered from all cards, not just the portal ones, and each is kept once in the
    // order met. Holding admin on two paths and clerk on a third gives [admin, clerk].
    for (const auto& card : cards) {
      for (const auto& role : card_roles(signer, card)) {
        if (std::find(names.begin(), names.end(), role["role"]) == names.end()) names.push_back(role["role"]);
      }
    }
    users.push_back({{"login", member_of(signer, "login")}, {"roles", std::move(names)}});
  }
  for (const auto& signer : signers) {
    const auto& login = member_of(signer, "login");
    // The is_string test must come first, since get<std::string> throws on another type. A login
    // that is no text therefore counts as not refused.
    const bool refused = std::any_of(cards.begin(), cards.end(), [&](const ProductCard& card) {
      return login.is_string() && contains(card.no_access, login.get<std::string>());
    });
    const bool has_role = std::any_of(cards.begin(), cards.end(), [&](const ProductCard& card) { return !card_roles(signer, card).empty(); });
    if (!refused && !has_role) users.push_back({{"login", login}, {"roles", nlohmann::json::array()}});
  }
  return users;
}

}  // namespace

// Parsing fills a local catalogue that is lost when an exception leaves parse_catalogue, so
// nothing read before the failure reaches the caller.
SiteCatalogue read_site_catalogue(std::string_view text) {
  try {
    return parse_catalogue(text);
  } catch (const std::exception&) {
    return {};
  }
}

const SiteCatalogue& read_site_catalogue() {
  // Parsed on the first call and kept for the life of the process, an empty result included.
  // Initialisation of a local static is thread-safe.
  static const SiteCatalogue catalogue = read_site_catalogue(builtin_try_file());
  return catalogue;
}

std::optional<std::string> app_address(const SiteCatalogue& catalogue, const std::string& site, const std::string& id) {
  auto found = catalogue.applications.find(id);
  // A path without its leading "/" would run into the host name when joined, so it gives no
  // address, like an unknown id.
  if (found == catalogue.applications.end() || !found->second.path.starts_with("/")) return std::nullopt;
  std::string_view base = site;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + found->second.path;
}

// A plain prefix test: "/ng/quarlen" also matches "/ng/quarlen2", while "/ng/" stops at the folder
// and does not match "/ngx". An empty list matches nothing.
bool instance_matches(std::string_view path, const std::vector<std::string>& patterns) {
  const std::string lowered = lower(path);
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& pattern) {
    const std::string p = lower(pattern);
    // The prefix test alone would miss the folder named without its slash: "/ng" does not start
    // with "/ng/".
    if (p.ends_with('/') && lowered == std::string_view(p).substr(0, p.size() - 1)) return true;
    return lowered.starts_with(p);
  });
}

// Sorts the installed ids into platform and cards, picks the people who may sign in, and only then
// writes the JSON, because who is listed on one card depends on all portal cards.
nlohmann::json group_site_products(const SiteCatalogue& catalogue, const std::vector<std::string>& installed,
                                   const nlohmann::json& people, const std::optional<std::string>& site) {
  std::vector<ProductCard> cards;
  nlohmann::json platform = nlohmann::json::array();
  for (const std::string& id : installed) {
    // Tested before the products, so a platform application gets no card even if a product lists
    // it.
    if (contains(catalogue.platform, id)) {
      platform.push_back(id);
      continue;
    }
    // Lives for this round of the loop only, which is enough because product_card copies from it.
    CatalogueProduct own{.members = {id}};
    const auto [card_id, entry] = owning_product(catalogue, id, own);
    // Cards keep the order in which their first member is met; later members join the existing
    // card.
    auto existing = std::find_if(cards.begin(), cards.end(), [&](const ProductCard& card) { return card.id == card_id; });
    if (existing != cards.end()) existing->members.push_back(id);
    else cards.push_back(product_card(card_id, *entry, id, catalogue.applications));
  }
  std::vector<nlohmann::json> signers;
  if (const auto listed = read_list(people, Members::objects())) {
    for (const auto& person : *listed) {
      // Only a literal false shuts a person out; a missing value or another type still counts as
      // able to sign in.
      if (member_of(person, "may_sign_in") != false) signers.push_back(person);
    }
  }
  // These pointers go into `cards`, so they are taken once it is complete; a later push_back could
  // leave them dangling.
  std::vector<const ProductCard*> portal;
  for (const auto& card : cards) {
    if (card.sign_in == SignIn::portal) portal.push_back(&card);
  }
  nlohmann::json products = nlohmann::json::array();
  for (const auto& card : cards) products.push_back(card_object(catalogue, card, signers, portal, site));
  return {{"products", std::move(products)}, {"platform", std::move(platform)}, {"site_users", whole_site_users(signers, cards, portal)}};
}

nlohmann::json list_site_apps(const SiteCatalogue& catalogue, const nlohmann::json& configuration,
                              const std::optional<std::string>& site) {
  // A missing section or one of the wrong type reads as an empty object. The empty one is static
  // because the lambda returns a reference.
  auto object_at = [&](const char* outer, const char* inner) -> const nlohmann::json& {
    const auto& value = member_of(member_of(configuration, outer), inner);
    static const nlohmann::json empty = nlohmann::json::object();
    return value.is_object() ? value : empty;
  };
  const auto& current = object_at("current", "apps");
  const auto& desired = object_at("desired", "apps");
  const auto& offered = object_at("catalog", "offered");
  // The set joins the ids of the three sections, each once and in byte order, which is also the
  // order of the rows.
  std::set<std::string> ids;
  for (const auto* object : {&current, &desired, &offered}) {
    for (const auto& [id, value] : object->items()) ids.insert(id);
  }
  nlohmann::json rows = nlohmann::json::array();
  for (const std::string& id : ids) {
    auto known = catalogue.applications.find(id);
    const auto& running = entry_of(current, id);
    std::optional<std::string> url;
    // Only an application whose current version is a text counts as running and gets an address.
    // One merely wanted or on offer has none.
    if (running.is_string() && site) url = app_address(catalogue, *site, id);
    rows.push_back({{"id", id},
                    {"name", known != catalogue.applications.end() ? known->second.name : id},
                    {"current", running.is_string() ? running : nlohmann::json()},
                    {"desired", entry_of(desired, id)},
                    {"offered", entry_of(offered, id)},
                    {"url", url ? nlohmann::json(*url) : nlohmann::json()}});
  }
  return rows;
}

// Uses the same steps as group_site_products, so the id and name agree with those of the card that
// holds this application.
nlohmann::json product_group(const SiteCatalogue& catalogue, const std::string& app) {
  if (contains(catalogue.platform, app)) return nullptr;
  CatalogueProduct own{.members = {app}};
  const auto [id, entry] = owning_product(catalogue, app, own);
  const ProductCard card = product_card(id, *entry, app, catalogue.applications);
  return {{"id", card.id}, {"name", card.name}};
}

}  // namespace tavrel::desktop
