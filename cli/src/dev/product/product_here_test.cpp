#include "cli/src/dev/product/product_here.hpp"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "testing/env_builder.hpp"
#include "testing/git_fixture.hpp"

namespace tavrel::dev_product {
namespace {

namespace fs = std::filesystem;

devkit::AppManifest app(std::string yaml) {
  auto parsed = devkit::parse_app_manifest(yaml);
  EXPECT_TRUE(parsed.has_value()) << yaml;
  return parsed ? *parsed : devkit::AppManifest{};
}

std::string app_yaml(std::string_view name, std::string_view product, std::string_view depends,
                     std::string_view services, std::string_view extra = "") {
  std::string yaml = fmt::format("format: 1\napp: {}\nproduct: {}\nscope: platform\nrepository: lab/{}/{}\n"
                                 "depends_on: [{}]\n{}",
                                 name, product, product, name, depends, extra);
  if (!services.empty()) yaml += fmt::format("dev:\n  version: 1\n  environment: {}\n  services:\n{}", product, services);
  return yaml;
}

std::string service_yaml(std::string_view name, int port) {
  return fmt::format("    {}:\n      port: {}\n      run: serve\n", name, port);
}

std::vector<std::string> names_of(const std::optional<ResolvedProduct>& r) {
  std::vector<std::string> names;
  if (r)
    for (const auto& s : r->product.services) names.push_back(s.name);
  return names;
}

class ResolveProduct : public ::testing::Test {
 protected:
  ResolveProduct() {
    testing::set_git_identity(env_);
    plain_ = env_.temp().mkdir("plain");
    catalogue_ = {
        app(app_yaml("web", "shop", "auth, api, jobs", service_yaml("web", 3000),
                     "runtime:\n  health_url: /ng/web/health\n")),
        app(app_yaml("jobs", "shop", "api", service_yaml("jobs", 3001))),
        app(app_yaml("api", "shop", "", service_yaml("api", 3002))),
        app(app_yaml("auth", "shop", "", "", "runtime:\n  health_url: auth/health\n")),
        app(app_yaml("docs", "Shop", "", "")),
        app(app_yaml("shell", "shop", "", service_yaml("shell", 3003), "dev_mode: remote_ssh\n")),
    };
  }

  std::optional<ResolvedProduct> resolve(const fs::path& cwd, std::string_view name) {
    const Env env = env_.build();
    LocalRunner runner(env);
    return resolve_dev_product(runner, cwd, catalogue_, name, true);
  }

  // A checkout whose own devfile declares `services` (each "name: port").
  fs::path checkout_with(std::string_view environment, const std::vector<std::pair<std::string, int>>& services) {
    const std::string name = "shop" + std::to_string(++clones_);
    const fs::path dir = testing::make_project_clone(env_, name, env_.temp().file(name));
    fs::create_directories(dir / ".tavrel");
    std::ofstream devfile(dir / ".tavrel" / "dev.yaml");
    devfile << "version: 1\nenvironment: " << environment << "\nservices:\n";
    for (const auto& [name, port] : services) devfile << "  " << name << ":\n    port: " << port << "\n    run: serve\n";
    return dir;
  }

  testing::EnvBuilder env_;
  fs::path plain_;
  std::vector<devkit::AppManifest> catalogue_;
  int clones_ = 0;
};

TEST_F(ResolveProduct, WithoutARecipeTheCatalogueNamesTheProductsHostServices) {
  struct Case {
    const char* name;
    std::vector<std::string> services;  // empty: not a product
  };
  const Case cases[] = {
      {"shop", {"web", "jobs", "api"}},  // catalogue order, no ordering by dependencies, remote_ssh left out
      {"SHOP", {"web", "jobs", "api"}},
      {"api", {}},      // an app's name
      {"AUTH", {}},     // an app's name in another case
      {"lab", {}},      // no app of that product
      {"shöp", {}},     // only ASCII letters fold
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = resolve(plain_, c.name);
    EXPECT_EQ(r.has_value(), !c.services.empty());
    EXPECT_EQ(names_of(r), c.services);
    if (r) {
      EXPECT_FALSE(r->product.checkout);
    }
  }
  // What the site serves itself: the product's other apps ("docs" is of product "Shop", not
  // "shop"); a health address only when it begins with "/".
  const auto r = resolve(plain_, "shop");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->product.site_served.size(), 2u);
  EXPECT_EQ(r->product.site_served[0].app, "auth");
  EXPECT_FALSE(r->product.site_served[0].url);
  EXPECT_EQ(r->product.site_served[1].app, "shell");
}

TEST_F(ResolveProduct, ARecipeProductRunsDependentsFirstAndItsOwnServiceNameWins) {
  const fs::path shop = checkout_with("shop", {{"api", 4001}, {"jobs", 4002}, {"web", 4003}, {"shell", 4004}, {"extra", 4005}});
  const auto product = resolve(shop, "SHOP");
  ASSERT_TRUE(product);
  // Roots in key order (extra has no app, nobody lists web); web lists auth, api, jobs; jobs
  // lists api (met twice, placed once); shell runs in the VM.
  EXPECT_EQ(names_of(product), (std::vector<std::string>{"extra", "web", "api", "jobs"}));
  EXPECT_EQ(product->product.checkout, shop);
  ASSERT_EQ(product->apps.size(), 4u);
  EXPECT_FALSE(product->apps[0]);
  EXPECT_EQ(product->apps[1]->app, "web");
  ASSERT_EQ(product->product.site_served.size(), 2u);
  EXPECT_EQ(product->product.site_served[0].app, "auth");

  EXPECT_FALSE(resolve(shop, "api"));    // a service of the checkout
  EXPECT_FALSE(resolve(shop, "other"));  // neither the environment nor an app's product
  const fs::path named = checkout_with("shop", {{"shop", 4001}});
  EXPECT_FALSE(resolve(named, "shop"));  // the service of that name runs, not the environment
}

}  // namespace
}  // namespace tavrel::dev_product
