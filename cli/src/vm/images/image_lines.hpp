#pragma once
// The builds each application has on the lab's lines (`next`, `release`) and its releases, set
// against what a local VM runs and what its desired state wants.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

struct LineBuild {
  std::string version;
  std::optional<std::string> pushed_at;
  std::optional<std::string> digest;
};

struct AppLines {
  std::vector<LineBuild> released;                          // latest first, as the portal sends them
  std::map<std::string, std::vector<LineBuild>> lines;      // each sorted newest first
};

using LinesByApp = std::map<std::string, AppLines>;

/// Decodes the answer of `GET /api/devvm/lines`; fails "/api/devvm/lines: unexpected answer
/// (...): is the CLI older than the portal?" (exit 1, next "update tavrel").
std::expected<LinesByApp, CommandError> parse_image_lines(const nlohmann::json& answer);

/// The lab's lines with the person's session: `GET /api/devvm/lines`, read by `parse_image_lines`.
/// Without a session it fails with the portal client's error (exit 4); the portal's refusals and
/// unavailability as the portal request maps them. The one fetch of `vm lines`, `vm config`,
/// `vm plan` and `vm update`.
std::expected<LinesByApp, CommandError> fetch_image_lines(const std::filesystem::path& config_dir, const Env& env,
                                                          PortalHost host);

/// "next" or "release" becomes the newest build's version of that line; any other choice is
/// given back. Fails "<app> has no build on the <line> line yet" (exit 5).
std::expected<std::string, CommandError> find_line_build(const LinesByApp& lines, std::string_view app,
                                                         std::string_view choice);

/// True when some application of the desired state is pinned to a line ("next" or "release").
bool names_a_line(const DesiredState& desired);
/// The desired state with every line pin replaced by its line's newest build; the first failure.
std::expected<DesiredState, CommandError> resolve_line_choices(const DesiredState& desired, const LinesByApp& lines);

/// "next", "release" or none.
std::optional<std::string> parse_line_version(std::string_view version);
/// The number after the last ".", 0 when it is none.
std::uint64_t line_build_number(std::string_view version);
/// The text after the first "-" of the part before the first "+", or none.
std::optional<std::string> prerelease_part(std::string_view version);
/// The dotted order, then the pre-release order (a release outranks its pre-releases).
std::strong_ordering compare_build_versions(std::string_view a, std::string_view b);

/// Whether the VM's checkpoint is still there.
enum class CheckpointState { kPresent, kGone, kUnreadable };

/// Everything `read_image_lines` reads.
struct LinesInput {
  std::string name;
  std::map<std::string, std::string> running;
  std::map<std::string, std::string> wanted;
  const LinesByApp* lines = nullptr;
  std::optional<RollbackRecord> rollback;
  CheckpointState checkpoint = CheckpointState::kUnreadable;
  bool enrolled = false;
  std::vector<std::string> apps_filter;
  std::uint64_t now = 0;
};

/// The data of `vm lines`.
nlohmann::json read_image_lines(const LinesInput& input);
/// One line's cell of the human table: its "version" and its age from "age_seconds" (" (now)"
/// under two minutes, then minutes, hours under two days, days); "-" without a string version.
std::string render_version_age(const nlohmann::json& line);
/// Its four-column table and the lines after it.
std::string render_image_lines(const nlohmann::json& data);

}  // namespace tavrel
