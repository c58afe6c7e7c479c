// The stand-alone pieces of a product's site run.

#include "cli/src/dev/product/product_run.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/env_core/checkout.hpp"
#include "cli/src/services/site/dev_route.hpp"
#include "cli/src/setup/setup.hpp"

namespace tavrel::dev_product {

using nlohmann::json;

CommandError product_service_error(std::string_view product, const std::vector<ProductService>& services) {
  if (services.empty())
    return new_command_error(exit_code::kUsage, fmt::format("{} has no service that runs on this PC", product));
  std::vector<std::string> names;
  for (const auto& s : services) names.push_back(s.name);
  return new_command_error(exit_code::kUsage,
                           fmt::format("{} is a product: --run starts all its services ({}), --check and --release act "
                                       "on all of them; name one service to work on it alone",
                                       product, join_texts(names, ", ")));
}

namespace {
// The command a hint names with a service of the product to fill in.
constexpr std::string_view kInSiteServiceCommand = "tavrel dev <service> --target site --in-site --run";
}  // namespace

CommandError in_site_product_error(std::string_view product) {
  return with_next_hint(
      new_command_error(exit_code::kUsage, fmt::format("--in-site runs one service, not the product {}", product)),
      fmt::format("{} (a service of {} whose recipe has in_site)", kInSiteServiceCommand, product));
}

std::optional<std::string> product_browse_base(std::string_view connector, const std::vector<ProductService>& services) {
  for (const auto& s : services)
    for (const auto& route : s.service.routes)
      if (route.path == "/ng" || route.path.starts_with("/ng/")) return std::string(connector);
  return std::nullopt;
}

std::optional<CommandError> route_file_collision(std::string_view product, const std::vector<ProductService>& services) {
  for (std::size_t i = 0; i < services.size(); ++i) {
    if (services[i].service.routes.empty()) continue;
    const std::string file = route_file_name(services[i].name);
    for (std::size_t j = i + 1; j < services.size(); ++j) {
      if (services[j].service.routes.empty() || route_file_name(services[j].name) != file) continue;
      return new_command_error(exit_code::kUsage, fmt::format("services {} and {} of {} would share the route file {}",
                                                              services[i].name, services[j].name, product, file));
    }
  }
  return std::nullopt;
}

std::expected<std::filesystem::path, CommandError> require_product_checkout(
    std::string_view product, const std::optional<std::filesystem::path>& checkout) {
  if (checkout) return *checkout;
  return fail(with_error_data(
      new_command_error(exit_code::kIncomplete,
                        fmt::format("{} is not cloned here: start it from its repository's folder", product)),
      json{{"state", "checkout_required"}, {"name", std::string(product)}}));
}

std::filesystem::path venv_executable(const std::filesystem::path& venv, std::string_view name, bool windows) {
  if (windows) return venv / "Scripts" / (std::string(name) + ".exe");
  return venv / "bin" / std::string(name);
}

json released_service_records(const std::vector<std::string>& services, std::size_t first,
                              const std::vector<std::pair<std::size_t, std::string>>& failures) {
  json records = json::array();
  for (std::size_t i = 0; i < services.size(); ++i) {
    json entry{{"service", services[i]}, {"state", "stopped"}, {"restored", true}};
    auto failure = std::ranges::find(failures, first + i, &std::pair<std::size_t, std::string>::first);
    if (failure != failures.end()) {
      entry["restored"] = false;
      entry["reason"] = failure->second;
    }
    records.push_back(std::move(entry));
  }
  return records;
}

void exclude_product_config_files(Output& out, CommandRunner& runner, const std::filesystem::path& checkout,
                                  const std::vector<ProductService>& services) {
  std::vector<const devkit::Service*> recipes;
  for (const auto& s : services) recipes.push_back(&s.service);
  lab::exclude_secret_files(out, runner, checkout, recipes);
}

void warn_defender_scans_checkout(Output& out, SetupHost& host, const Env& env, const std::filesystem::path& config_dir,
                                  const std::filesystem::path& checkout) {
  if (!host.windows) return;
  const std::string folder = strip_verbatim_prefix(checkout.string());
  if (!defender_scans_checkout(host, env, config_dir, folder)) return;
  out.emit_keyed_step("dev.defender", json{{"state", "scanned"}, {"path", folder}, {"action", "exclude_checkout"}},
                      fmt::format("Microsoft Defender scans {}: installing dependencies there is much slower; `tavrel "
                                  "setup defender-checkout` leaves this folder out of its scan (one administrator "
                                  "confirmation)",
                                  folder));
}

}  // namespace tavrel::dev_product
