#pragma once
// `dev <name> --target site` on this PC: whether the name is a product of the catalogue or of
// this checkout's recipe, and the product's run, check and release against the local VM, with
// one guest batch that connects every service and one that puts them all back.

#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/dev/core/dev.hpp"
#include "cli/src/dev/product/product_site.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"

namespace tavrel::dev_product {

/// A product and, per service in its order, the catalogue app that declares it.
struct ResolvedProduct {
  DevProduct product;                                  ///< what the run works on
  std::vector<std::optional<devkit::AppManifest>> apps;  ///< one per service, none when no app declares it
};

/// The product `name` stands for, or none when it is an app or a service: inside a checkout whose
/// recipe does not declare the name as a service, its environment, apps' product or repository
/// name (ASCII case ignored); without a recipe, the catalogue's host_proxy apps of that product.
std::optional<ResolvedProduct> resolve_dev_product(CommandRunner& runner, const std::filesystem::path& cwd,
                                                   std::span<const devkit::AppManifest> catalogue,
                                                   std::string_view name, bool repo_devfile);

}  // namespace tavrel::dev_product
