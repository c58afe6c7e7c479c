#pragma once
// `dev <name> --status`: the development runs of this PC read from their run files, newest and
// live first, each with its status, next command and hint; and the runs that ended without
// putting the site back, for the readiness checks of `dev --doctor`. Both only read.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/dev_run/run_files.hpp"

namespace tavrel::dev_core {

/// "--target site --vm <vm>" for a plain VM name (1 to 40 ASCII letters, digits and "-",
/// beginning with a letter), else "--target site".
std::string vm_command_flag(std::string_view vm);

/// True when the run's product or one of its services equals `name` but for ASCII case.
bool run_matches_name(const RunFile& run, std::string_view name);

/// The run's value form with "status", "running", "next" and "hint".
nlohmann::json run_status_view(const RunFile& run, bool live);

/// `dev <name> --status [--vm NAME]` over the configuration folder's run files.
Outcome list_dev_runs(Output& out, const std::filesystem::path& config_dir, std::string_view name,
                      const std::optional<std::string>& vm);

/// A run whose routes may still send the site's traffic to this PC.
struct LeftoverRun {
  std::string product;                ///< its product
  std::string vm;                     ///< its VM
  std::vector<std::string> services;  ///< its routed services no live run serves
  std::string state;                  ///< "crashed" or "stop_incomplete"
  bool operator==(const LeftoverRun&) const = default;
};

/// The runs that are not live and crashed or ended "stop_incomplete", newest first.
std::vector<LeftoverRun> list_leftover_runs(const std::filesystem::path& config_dir);

}  // namespace tavrel::dev_core
