#pragma once
// What a person wants a local VM to be: the choices of `vm config set` merged into the desired
// state, the file written back, the catalogue's offered versions, and the answer of `vm config`.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/vm/images/image_lines.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The choices of `vm config set` (and the `--app` choices alone of `vm plan`).
struct DesiredChoices {
  bool reset = false;
  std::optional<std::string> windows;
  std::optional<std::uint64_t> memory_gib;
  std::optional<std::uint32_t> cpus;
  std::vector<std::string> apps;  // APP=VERSION|next|release|off, in the order typed
};

/// Application name to the versions the catalogue offers for it.
using OfferedVersions = std::map<std::string, std::set<std::string>>;

/// The stored state with the choices merged in order (reset, windows, memory and cpus, each
/// `--app`); with `offered`, applications and versions are checked against it. Exit code 2.
std::expected<DesiredState, CommandError> merge_desired_choices(const DesiredState& stored,
                                                                const DesiredChoices& choices,
                                                                const OfferedVersions* offered);

/// The file form: indented by two spaces, windows, memory_gib, cpus (each when set) and apps.
std::string desired_state_file_text(const DesiredState& desired);
/// Writes `desired/<name>.json` of the held VM whole; fails "cannot write <path>: <error>" (exit 1).
std::expected<void, CommandError> write_desired_state(const VmLock& held, const DesiredState& desired,
                                                      const std::filesystem::path& root);

/// Per application: its released versions and every build of its lines, without repeats.
OfferedVersions offered_from_lines(const LinesByApp& lines);

/// The answer record of `vm config`; `catalog` holds the offered versions or why they are missing.
nlohmann::json desired_state_report(const std::filesystem::path& root, std::string_view name,
                                    const DesiredState& desired, const std::optional<VmRecord>& record,
                                    const std::variant<OfferedVersions, std::string>& catalog);
/// Its human text.
std::string render_desired_state_text(const nlohmann::json& report);

/// The desired state as its file holds it: apps always, the other members when set.
nlohmann::json desired_state_json(const DesiredState& desired);

}  // namespace tavrel
