/*
 * Checks where the app catalogue comes from and how the `catalog` command shows it. The load tests
 * hand load_app_catalog a lambda in place of the portal and compare the apps, the recorded source
 * and the step that reports it. The command tests run run_catalog against the built-in catalogue,
 * or against a portal answer that is refused, and read what was written through Captured. Their
 * expected names, order and ports are those of the built-in catalogue, so a change to that data
 * can require a change here. The last two tests cover the padding of the listing and the grammar
 * alone.
 */
#include "cli/src/catalog/catalog.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "cli/src/base/output/writer.hpp"
#include "devkit/src/catalog_data/builtin_catalog.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// Members are initialised in the order they are declared, so the two writers must stay above the
// Output that is built on them.
struct Captured {
  StringWriter out_text, err_text;
  Output out;
  explicit Captured(bool json) : out(out_text, err_text, json) {}
  // Splits the standard output at its line breaks and parses each piece as one JSON record. This
  // suits only a run made with json true, since parse throws on human text.
  std::vector<nlohmann::json> lines() const {
    std::vector<nlohmann::json> records;
    std::size_t start = 0;
    const std::string& t = out_text.text();
    while (start < t.size()) {
      const std::size_t end = t.find('\n', start);
      records.push_back(nlohmann::json::parse(t.substr(start, end - start)));
      start = end + 1;
    }
    return records;
  }
};

// The returned fetch holds its own copy of the files, so it can be called after the argument is
// gone. The address and location are fixed, and the tests expect them word for word.
PortalCatalogFetch answering(std::vector<devkit::ManifestFile> files) {
  return [files] { return std::expected<PortalCatalog, CommandError>(PortalCatalog{"https://portal.lab", "git:main", files}); };
}

// A manifest the loader accepts, with no dev part.
const std::string kApp = "format: 1\napp: web\nproduct: shop\nscope: domain\nrepository: g/web\n";

// Four causes lead to the same built-in apps: the setting, a fetch that fails, one that answers
// too late and one whose manifest is refused. Only the reason differs.
TEST(CatalogLoad, EachWayToTheBuiltinCatalogueSaysWhy) {
  struct Case {
    std::string name;
    Env env;
    PortalCatalogFetch fetch;
    std::string reason;
  };
  // Set only by the fetch of the first case. It must still be false at the end: with the setting
  // at "builtin" the portal is not asked at all.
  bool asked = false;
  // The second case spells the setting "Builtin" and still gets the fetch's own error as its
  // reason, which shows that the value is compared with its case.
  const Case cases[] = {
      {"asked for", Env({{"TAVREL_CATALOG", "builtin"}}, "."), [&asked]() -> std::expected<PortalCatalog, CommandError> {
         asked = true;
         return std::unexpected(new_command_error(1, "unexpected"));
       },
       "TAVREL_CATALOG=builtin"},
      {"no session", Env({{"TAVREL_CATALOG", "Builtin"}}, "."),
       []() -> std::expected<PortalCatalog, CommandError> { return std::unexpected(new_command_error(4, "not logged in")); },
       "not logged in"},
      {"slow portal", Env(), [] {
         // Sleeps past the 200 ms limit the loop passes in. The answer after it is an empty
         // catalogue, which would be accepted if it came in time, so only the delay can cause the
         // fallback. The expected reason says 5 s whatever limit is passed.
         std::this_thread::sleep_for(600ms);
         return std::expected<PortalCatalog, CommandError>(PortalCatalog{});
       },
       "no answer in 5 s"},
      {"invalid manifest", Env(), answering({{"web.yaml", "format: 1\napp: web\nproduct: ''\nscope: domain\nrepository: r\n"}}),
       "its catalog is invalid: web.yaml: product: must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Captured run(true);
    AppCatalog catalog = load_app_catalog(run.out, c.env, c.fetch, 200ms);
    EXPECT_EQ(catalog.apps, devkit::builtin_app_catalog());
    // Exactly one step is written, however the fallback came about.
    ASSERT_EQ(run.lines().size(), 1u);
    EXPECT_EQ(run.lines()[0], (nlohmann::json{{"args", {{"reason", c.reason}, {"source", "builtin"}}},
                                              {"key", "catalog.builtin"},
                                              {"message", "app catalog built into this tavrel (the portal's was not read: " + c.reason + ")"},
                                              {"type", "step"}}));
  }
  EXPECT_FALSE(asked);
}

// A portal that answers with no files has still answered: the catalogue is then empty and its
// source stays the portal, with no fallback to the built-in apps.
TEST(CatalogLoad, ThePortalsCatalogueEvenEmpty) {
  for (const auto& files : {std::vector<devkit::ManifestFile>{}, std::vector<devkit::ManifestFile>{{"web.yaml", kApp}}}) {
    Captured run(false);
    AppCatalog catalog = load_app_catalog(run.out, Env(), answering(files));
    EXPECT_EQ(catalog.apps.size(), files.size());
    EXPECT_EQ(catalog_source_args(catalog.source),
              (nlohmann::json{{"location", "git:main"}, {"source", "portal"}, {"url", "https://portal.lab"}}));
    // With json false the step is human text on the error stream; in the test above, with json
    // true, it is a record on the standard output.
    EXPECT_NE(run.err_text.text().find("app catalog from the portal (https://portal.lab)"), std::string::npos);
  }
}

TEST(CatalogCommand, ListsShowsAndRefuses) {
  const Env builtin({{"TAVREL_CATALOG", "builtin"}}, ".");
  // Were this fetch asked after all, its error would replace "TAVREL_CATALOG=builtin" as the
  // reason and the checks below would fail.
  const PortalCatalogFetch unused = [] { return std::expected<PortalCatalog, CommandError>(std::unexpected(CommandError{})); };

  Captured listing(false);
  ASSERT_EQ(run_catalog(CatalogCommand{}, listing.out, builtin, unused), 0);
  const std::string& text = listing.out_text.text();
  EXPECT_EQ(text.substr(0, text.find('\n')), "app catalog built into this tavrel (the portal's was not read: TAVREL_CATALOG=builtin)");
  // "auth" has 4 characters, so 12 spaces fill its column of 16 and one more separates it from the
  // next: 13 in all.
  EXPECT_NE(text.find("\n  auth             identity             lab/identity/auth-theme  dev: auth-theme\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\n  reports          accounting           lab/accounting/reports\n"), std::string::npos) << text;

  Captured json(true);
  ASSERT_EQ(run_catalog(CatalogCommand{}, json.out, builtin, unused), 0);
  // The source step is written first, so the result is the last record.
  const nlohmann::json result = json.lines().back();
  EXPECT_EQ(result["data"]["source"], (nlohmann::json{{"reason", "TAVREL_CATALOG=builtin"}, {"source", "builtin"}}));
  // Index 5 is "reports", the sixth app in catalogue order. It has no recipe, and its services are
  // an empty array.
  EXPECT_EQ(result["data"]["apps"][5]["dev_services"], nlohmann::json::array());

  Captured one(true);
  ASSERT_EQ(run_catalog(CatalogCommand{AppsArgs{"frontend"}}, one.out, builtin, unused), 0);
  const nlohmann::json app = one.lines().back();
  EXPECT_EQ(app["data"]["app"]["dev"]["services"]["frontend"]["port"], 4200);

  Captured product(false);
  ASSERT_EQ(run_catalog(CatalogCommand{AppsArgs{"accounting"}}, product.out, builtin, unused).error().code, 2)
      << "a product whose apps have no recipe is unknown";
  Captured tavrelng(true);
  ASSERT_EQ(run_catalog(CatalogCommand{AppsArgs{"tavrelng"}}, tavrelng.out, builtin, unused), 0);
  std::vector<std::string> apps;
  const nlohmann::json shown = tavrelng.lines().back();
  for (const auto& m : shown["data"]["apps"]) apps.push_back(m["app"].get<std::string>());
  // A product gives the manifests of its apps that have a recipe, in catalogue order.
  EXPECT_EQ(apps, (std::vector<std::string>{"backoffice", "core-api", "frontend", "scheduler"}));

  Captured unknown(true);
  auto refused = run_catalog(CatalogCommand{AppsArgs{"Frontend"}}, unknown.out, builtin, unused);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, 2);
  EXPECT_EQ(refused.error().message, "the app catalog has no app Frontend");
  // The hint names "reports" too, although it has no recipe.
  EXPECT_EQ(refused.error().next, "one of: auth, backoffice, core-api, frontend, ledger, reports, scheduler, sync");
}

// Why the portal's catalogue was passed over can hold its own words (the name of a file it gave):
// they stay on the result's first line, above the listing or the YAML it heads as a comment.
TEST(CatalogCommand, ThePortalsWordsStayOnTheSourceLine) {
  // The file name carries a line break followed by what would read as a YAML key of its own.
  const PortalCatalogFetch odd = answering({{"web.yaml\napp: forged", "format: 1\napp: web\nproduct: ''\nscope: domain\nrepository: r\n"}});
  // Both shapes of output are tried: the listing and the YAML of one app.
  for (const auto& command : {CatalogCommand{}, CatalogCommand{AppsArgs{"frontend"}}}) {
    Captured run(false);
    ASSERT_EQ(run_catalog(command, run.out, Env(), odd), 0);
    const std::string& text = run.out_text.text();
    EXPECT_NE(text.find("(the portal's was not read: its catalog is invalid: web.yaml app: forged: product: must not "
                        "be empty)\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\napp: forged"), std::string::npos) << text;
  }
}

TEST(CatalogCommand, ListingPadsByCharacters) {
  // The literal is split before the "f" because a hex escape takes every hex digit that follows
  // it: unsplit, the "f" would become part of the escape. The "l" after the same bytes in the
  // app's name is no hex digit and needs no split.
  const nlohmann::json entries = nlohmann::json::array(
      {{{"app", "m\xc3\xbcller"}, {"product", "Pr\xc3\xbc" "f"}, {"repository", "r1"}},
       {{"app", "mueller"}, {"product", "Pruef"}, {"repository", "r2"}}});
  const std::string listing = render_catalog_listing("from here", entries);
  // The name with the umlaut has 6 characters in 7 bytes and gets 10 spaces to reach 16; "mueller"
  // has 7 and gets 9. The products have 4 and 5 characters and get 16 and 15 spaces to reach 20.
  EXPECT_EQ(listing, "from here\n"
                     "  m\xc3\xbcller" + std::string(10, ' ') + " Pr\xc3\xbc" "f" + std::string(16, ' ') + " r1\n"
                     "  mueller" + std::string(9, ' ') + " Pruef" + std::string(15, ' ') + " r2\n");
}

TEST(CatalogCommand, GrammarTakesAnOptionalApp) {
  grammar::Command root("tavrel");
  grammar::Command catalog("catalog", "The central app catalog");
  add_catalog_grammar(catalog);
  root.with_subcommand(std::move(catalog));
  grammar::Parsed parsed;
  const std::vector<std::string> args = {"catalog", "apps", "frontend"};
  // The parser returns an error or nothing, so an empty result means success.
  ASSERT_FALSE(grammar::parse(root, args, parsed).has_value());
  EXPECT_EQ(parse_catalog_command(*parsed.matches.subcommand()).apps.app, "frontend");
  grammar::Parsed bare;
  // A bare `catalog` is refused by the grammar itself and does not fall back to the listing.
  const std::vector<std::string> none = {"catalog"};
  auto error = grammar::parse(root, none, bare);
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->is_request());
}

}  // namespace
}  // namespace tavrel
