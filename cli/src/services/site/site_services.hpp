#pragma once
// Whether the site came back after `vm up` started its stopped services, the `services` data
// that `vm up` and `vm rollback` report, and the lines of the guest script that gives the site's
// applications their error tracking.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/site/site_check.hpp"

namespace tavrel {

/// What the services step of `vm up` found.
struct SiteServices {
  std::vector<std::string> started;
  /// (name, reason) of each service still stopped.
  std::vector<std::pair<std::string, std::string>> stopped;
  SiteCheck check;
  /// Why the guest could not be asked.
  std::optional<std::string> error;
};

/// None when the site came back; else what did not.
std::optional<std::string> site_services_problem(const SiteServices& services);

/// {started, stopped: [{name, reason}], unknown, answering}.
nlohmann::json site_services_data(const SiteServices& services);

/// Fails the step `step_key` (exit code 1, next "tavrel vm up --name <vm>") when the site did not come back.
std::optional<CommandError> check_site_services(const SiteServices& services, std::string_view step_key,
                                                std::string_view vm);

/// {reporting, off, restarted, not_restarted} from the "errors|on|app|svc|outcome" lines.
nlohmann::json read_error_tracking_lines(const GuestAnswer& output);

}  // namespace tavrel
