#pragma once
// The end of a product run and `--release` of a product: the routes still in the VM are put
// back (and SQL Server's port closed when the run opened it) through the guest's release batch,
// every service is reported stopped, and the final record tells whether the site has its own
// copies again. What could not be put back makes the run end "stop_incomplete" (exit 6), with
// the run's own failure kept as its cause.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"

namespace tavrel::dev_product {

/// How closing SQL Server's port to this PC ended.
struct SqlPortOutcome {
  enum class State { kClosed, kStillRouted, kFailed };
  State state = State::kClosed;  ///< closed, kept for another route file, or failed
  std::string text;              ///< why, when it is not closed
};

/// A route put back: whether its file was removed and which Windows services started again.
struct RouteReleased {
  bool removed = false;                       ///< the route file was there and is gone
  std::vector<GuestText> started_services;  ///< the site's services started again
};

/// What the release batch answered: per service (index, what happened or the error text).
struct RouteRelease {
  std::vector<std::pair<std::size_t, std::variant<RouteReleased, std::string>>> services;  ///< in the order asked
  std::optional<SqlPortOutcome> sql;  ///< none when the port was not asked
};

/// Puts back the routes of (index, name) services, closing SQL Server's port when asked.
using ReleaseRoutes =
    std::function<RouteRelease(const std::vector<std::pair<std::size_t, std::string>>& services, bool close_sql)>;

/// What the run keeps of its routes in the VM.
struct RouteState {
  std::optional<SqlPortOutcome> sql;                                ///< how the port's closing ended
  std::vector<std::size_t> routed;                                  ///< services whose route file stands
  std::vector<std::pair<std::size_t, std::string>> release_failures;  ///< routes that could not be put back
  bool processes_started = false;                                   ///< the services' processes were started
  bool sql_port_opened = false;                                     ///< the run opened SQL Server's port
  std::function<void()> stop_forwards;  ///< stops every TCP forward of the run (unset when it opened none)
};

/// One service of the product: its name and whether it has routes.
struct FinishService {
  std::string name;         ///< its name
  bool has_routes = false;  ///< whether it is routed through the site
};

/// Ends a run whose `outcome` is none (stopped or ended cleanly) or its failure: exit 0 after
/// the result record, the run's failure unchanged, or exit 6 "stop_incomplete".
Outcome finish_dev_product_run(Output& out, std::string_view vm, std::string_view product,
                               const std::vector<FinishService>& services, RouteState routes,
                               const std::optional<CommandError>& outcome, const ReleaseRoutes& release);

/// `--release`: every routed service's route put back and SQL Server's port closed; after a whole
/// success the run files this product left on the VM are cleared.
Outcome release_dev_product(Output& out, const std::filesystem::path& config_dir, std::string_view vm,
                            std::string_view product, const std::vector<FinishService>& services,
                            const ReleaseRoutes& release);

}  // namespace tavrel::dev_product
