/*
 * Checks the reading, grouping, matching and listing of the site catalogue through its public
 * functions. Most tests parse the small document in kCatalogue afresh and compare whole JSON
 * results, so order and null values count as well as content. The first test reads the built-in
 * document instead and so depends on what that holds. The reading and path tests walk tables of
 * cases and name the failing case in the message.
 */
#include "desktop/src/panel/site_catalogue.hpp"

#include <gtest/gtest.h>

namespace tavrel::desktop {
namespace {

using nlohmann::json;

// Small, but with the edge cases built in: `format`, `users` and the application member `offer`
// are unknown to the reader and must be ignored, "-rm" has a path without a slash, and `site` has
// no name and opens its second member. `money` refuses two logins, of which the tests' people
// include only eve.
constexpr const char* kCatalogue = R"yaml(
format: 1
applications:
  home: {name: Home, path: /home/, offer: ignored}
  books: {name: Books, path: /books}
  ledger: {name: "Led\nger", path: /ledger/}
  "-rm": {name: "-rf", path: no-slash}
  sensor: {name: Sensor, path: /sensor/}
  edge: {name: Edge, path: /edge/}
products:
  site: {members: [home, books], open: books, instances: [/Home/]}
  money: {name: Money, members: [ledger], no_access: [eve, zed]}
  things: {name: Things, members: [sensor], sign_in: device, about: "No person signs in"}
platform: [edge]
users: {whatever: [1, 2]}
)yaml";

// A failed read would give the empty catalogue, on which `at` throws, so this also proves that the
// built-in document passes the strict reader. Changing these three entries there means changing
// them here.
TEST(SiteCatalogue, TheBuiltInDocumentReads) {
  const SiteCatalogue& catalogue = read_site_catalogue();
  EXPECT_EQ(catalogue.applications.at("portal").path, "/portal/");
  EXPECT_EQ(catalogue.products.at("devices").sign_in, SignIn::device);
  EXPECT_EQ(catalogue.platform, std::vector<std::string>{"traefik"});
}

TEST(SiteCatalogue, AnyMistypedOrUnknownPartLeavesTheCatalogueEmpty) {
  // Put before most of the faulty parts, so that the case fails because of the added part and not
  // for want of applications.
  const std::string apps = "applications: {a: {name: A, path: /a/}}\n";
  struct Case {
    const char* what;
    std::string text;
    bool readable;
  };
  const Case cases[] = {
      {"products and platform may be missing", apps, true},
      {"null products and platform", apps + "products:\nplatform:\n", true},
      {"no applications", "products: {p: {members: [a]}}\n", false},
      {"applications not a map", "applications: [a]\n", false},
      {"an application without a path", "applications: {a: {name: A}}\n", false},
      {"a name that is a map", "applications: {a: {name: {x: 1}, path: /a/}}\n", false},
      {"a product member nobody knows", apps + "products: {p: {members: [a], colour: red}}\n", false},
      {"a product without members", apps + "products: {p: {name: P}}\n", false},
      {"members as one text", apps + "products: {p: {members: a}}\n", false},
      {"an unknown sign-in", apps + "products: {p: {members: [a], sign_in: sso}}\n", false},
      {"platform as a map", apps + "platform: {a: 1}\n", false},
      {"not YAML at all", "applications: {a: [\n", false},
      {"a bare text", "just words", false},
  };
  for (const Case& c : cases) {
    const SiteCatalogue catalogue = read_site_catalogue(c.text);
    // Each readable case holds one application, so a catalogue with any applications means the
    // reading succeeded.
    EXPECT_EQ(!catalogue.applications.empty(), c.readable) << c.what;
    if (!c.readable) {
      // Applications are parsed before products and platform, so a fault in a later part must also
      // discard what was already read.
      EXPECT_TRUE(catalogue.products.empty() && catalogue.platform.empty()) << c.what;
    }
  }
}

TEST(SiteCatalogue, CardsGroupTheInstalledApplications) {
  const SiteCatalogue catalogue = read_site_catalogue(kCatalogue);
  ASSERT_FALSE(catalogue.applications.empty());
  // Seven ids make five cards: edge goes to the platform, and books and home share the card of
  // `site`. The address ends in two slashes to test that both are dropped.
  const json grouped =
      group_site_products(catalogue, {"-rm", "books", "edge", "home", "ledger", "lonely", "sensor"}, json::array(), "https://vm.test//");
  EXPECT_EQ(grouped["platform"], json({"edge"}));
  const json& products = grouped["products"];
  ASSERT_EQ(products.size(), 5u);
  struct Want {
    const char* id;
    const char* name;
    json url;
    json members;
    const char* sign_in;
    json about;
  };
  // In the order in which each card's first member is installed, which is why `site` comes second,
  // by way of books, and not by its own id.
  const Want wants[] = {
      // A value that begins with "-" is only ever text; a path without its "/" gives no address.
      {"-rm", "-rf", nullptr, {"-rm"}, "portal", nullptr},
      // Named after the open member, which comes first; the site's trailing "/" are all dropped.
      {"site", "Books", "https://vm.test/books", {"books", "home"}, "portal", nullptr},
      {"money", "Money", "https://vm.test/ledger/", {"ledger"}, "portal", nullptr},
      // Not in the catalogue: its own product, with nothing to open.
      {"lonely", "lonely", nullptr, {"lonely"}, "portal", nullptr},
      {"things", "Things", "https://vm.test/sensor/", {"sensor"}, "device", "No person signs in"},
  };
  // The size asserted above keeps this index within the products.
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const Want& w = wants[i];
    const json& card = products[i];
    EXPECT_EQ(card["id"], w.id);
    EXPECT_EQ(card["name"], w.name) << w.id;
    EXPECT_EQ(card["url"], w.url) << w.id;
    EXPECT_EQ(card["members"], w.members) << w.id;
    EXPECT_EQ(card["sign_in"], w.sign_in) << w.id;
    EXPECT_EQ(card["about"], w.about) << w.id;
    EXPECT_EQ(card["users"], json::array()) << w.id;
  }
  // Without a site address no card has one.
  const json without_address = group_site_products(catalogue, {"books", "home"}, json::array(), std::nullopt);
  for (const json& card : without_address["products"]) {
    EXPECT_EQ(card["url"], nullptr);
  }
}

TEST(SiteCatalogue, EachPersonIsListedWhereTheyMaySignIn) {
  const SiteCatalogue catalogue = read_site_catalogue(kCatalogue);
  // Bob has no may_sign_in and dan has a text there, yet both count; only cy, with a real false,
  // is left out. Eve's "/homework" must not match the pattern "/Home/", while bob's "/HOME/sub"
  // must, as case is ignored.
  const json people = json::parse(R"([
    {"login": "ana", "may_sign_in": true, "roles": {"/home": "admin", "/home/x": "admin", "/ledger/x": "clerk"}},
    {"login": "bob", "roles": {"/HOME/sub": "viewer", "/sensor/": "tech"}},
    {"login": "eve", "may_sign_in": true, "roles": {"/homework": "x"}},
    {"login": "cy", "may_sign_in": false, "roles": {"/home": "admin"}},
    {"login": "dan\nroot", "may_sign_in": "yes", "roles": "not an object"}
  ])");
  // Gives two portal cards, site and money, the fewest for which anyone can be authorized
  // everywhere, and one device card.
  const json grouped = group_site_products(catalogue, {"home", "ledger", "sensor"}, people, std::nullopt);
  const json& products = grouped["products"];
  ASSERT_EQ(products.size(), 3u);
  // Ana holds a role on every portal card: listed once for the whole site, on no card.
  EXPECT_EQ(products[0]["users"], json::parse(R"([{"login":"bob","roles":[{"instance":"/HOME/sub","role":"viewer"}],"no_access":false}])"));
  // Eve is refused on the ledger; zed is no user of this site.
  EXPECT_EQ(products[1]["users"], json::parse(R"([{"login":"eve","roles":[],"no_access":true}])"));
  // Bob holds a role at "/sensor/", but a device card lists no users.
  EXPECT_EQ(products[2]["users"], json::array());
  EXPECT_EQ(grouped["site_users"], json::parse(R"([{"login":"ana","roles":["admin","clerk"]},{"login":"dan\nroot","roles":[]}])"));
  // With a single portal card nobody is authorized everywhere, and a refusal counts only where
  // its card is installed.
  const json one = group_site_products(catalogue, {"home"}, people, std::nullopt);
  // Ana returns to the card here, since a role on the only portal card does not move her to the
  // site list.
  EXPECT_EQ(one["products"][0]["users"][0]["login"], "ana");
  EXPECT_EQ(one["site_users"], json::parse(R"([{"login":"eve","roles":[]},{"login":"dan\nroot","roles":[]}])"));
  // People that are no list list nobody.
  EXPECT_EQ(group_site_products(catalogue, {"home"}, json::object(), std::nullopt)["site_users"], json::array());
}

TEST(SiteCatalogue, InstancePathsMatchTheirPatterns) {
  struct Case {
    const char* path;
    std::vector<std::string> patterns;
    bool matches;
  };
  // Covers the folder without its slash, ignored case, a longer name behind each kind of pattern,
  // a path shorter than its pattern, a match on the second pattern and an empty list. The last
  // case shows that only ASCII letters are folded.
  const Case cases[] = {
      {"/ng", {"/ng/"}, true},        {"/NG/x", {"/ng/"}, true},         {"/ngx", {"/ng/"}, false},
      {"/ng/quarlen2", {"/ng/quarlen"}, true}, {"/ng", {"/ng/quarlen"}, false}, {"/a", {"/b/", "/a"}, true},
      {"/a", {}, false},               {"/É", {"/é"}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(instance_matches(c.path, c.patterns), c.matches) << c.path;
}

// The current version of home is the number 3, not a text, so it counts as not running and has
// neither version nor address. The id new is not in the catalogue and serves as its own name.
TEST(SiteCatalogue, TheApplicationsListJoinsVersionsAndAddresses) {
  const SiteCatalogue catalogue = read_site_catalogue(kCatalogue);
  const json configuration = json::parse(R"({"current":{"apps":{"books":"2","home":3}},"desired":{"apps":{"books":"3","new":"1"}},
    "catalog":{"offered":{"new":["1","2"]}}})");
  EXPECT_EQ(list_site_apps(catalogue, configuration, "https://s/"), json::parse(R"([
    {"id":"books","name":"Books","current":"2","desired":"3","offered":null,"url":"https://s/books"},
    {"id":"home","name":"Home","current":null,"desired":null,"offered":null,"url":null},
    {"id":"new","name":"new","current":null,"desired":"1","offered":["1","2"],"url":null}])"));
  // A section of the wrong type and the missing `catalog` read as empty, so there are no rows and
  // no error.
  EXPECT_EQ(list_site_apps(catalogue, json::parse(R"({"current":[],"desired":{"apps":7}})"), "https://s/"), json::array());
}

}  // namespace
}  // namespace tavrel::desktop
