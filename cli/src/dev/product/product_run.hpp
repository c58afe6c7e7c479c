#pragma once
// The pieces of `dev <product> --target site` that stand on their own: the refusals of a
// product command, the browse base of its share, the checkout it needs, where a virtual
// environment keeps its programs, the release entries of its services, the git exclusion of
// their configuration files and the antivirus hint for its checkout.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/checks/setup_host.hpp"
#include "devkit/src/devfile/devfile.hpp"

namespace tavrel::dev_product {

/// One service of a product that runs on this PC: its name and its recipe.
struct ProductService {
  std::string name;         ///< its key in the recipe
  devkit::Service service;  ///< its recipe
};

/// The refusal of a product command without `--run`, `--check` or `--release`, or of a product
/// with no service on this PC (exit 2).
CommandError product_service_error(std::string_view product, const std::vector<ProductService>& services);

/// The refusal of `--in-site` with a product (exit 2, with the command that runs one service).
CommandError in_site_product_error(std::string_view product);

/// The local connector's address when a route of the product is "/ng" or below it ("/ngx" is
/// not), else none: the share is stopped only for a product that serves the Angular site.
std::optional<std::string> product_browse_base(std::string_view connector,
                                               const std::vector<ProductService>& services);

/// The refusal of two services whose route files would be one file in the guest (exit 2, "services
/// {a} and {b} of {product} would share the route file {file}"); none when every name is its own.
std::optional<CommandError> route_file_collision(std::string_view product, const std::vector<ProductService>& services);

/// The checkout folder, or the failure of a product not cloned here (exit 6, "checkout_required").
std::expected<std::filesystem::path, CommandError> require_product_checkout(
    std::string_view product, const std::optional<std::filesystem::path>& checkout);

/// The program `name` of a virtual environment: "Scripts\<name>.exe" on Windows, "bin/<name>"
/// elsewhere.
std::filesystem::path venv_executable(const std::filesystem::path& venv, std::string_view name, bool windows);

/// One entry per service in order, {"restored", "service", "state": "stopped"} plus "reason"
/// for a service whose route could not be put back; `first` is the index of the first service
/// in the product, `failures` (index in the product, reason).
nlohmann::json released_service_records(const std::vector<std::string>& services, std::size_t first,
                                         const std::vector<std::pair<std::size_t, std::string>>& failures);

/// Keeps the services' configuration files out of git before the run writes them, in the
/// services' run order and once per file (see `lab::exclude_secret_files`).
void exclude_product_config_files(Output& out, CommandRunner& runner, const std::filesystem::path& checkout,
                                  const std::vector<ProductService>& services);

/// On Windows, when Microsoft Defender scans the checkout folder: the step "dev.defender" that
/// names `tavrel setup defender-checkout`. A hint only: nothing is changed and nothing fails.
void warn_defender_scans_checkout(Output& out, SetupHost& host, const Env& env, const std::filesystem::path& config_dir,
                                  const std::filesystem::path& checkout);

}  // namespace tavrel::dev_product
