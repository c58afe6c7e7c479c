#pragma once
// The release and packaging commands: `changelog` (what is new per version, from the portal),
// `vendor` (the fleet's vendor files as the portal reads them) and `check-packages` (an offline
// check of a Windows install script's download pins). Their pure halves are public for tests.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"

namespace tavrel {

/// The number parts of a version: blanks and leading "v"s dropped, split at "."; a part that is
/// no unsigned decimal (one "+" allowed) or does not fit counts as 0.
std::vector<std::uint64_t> parse_version_parts(std::string_view text);
/// Drops, in place, the releases of the answer's "releases" array not newer than `since`.
void keep_newer_releases(nlohmann::json& answer, std::string_view since);
/// One header line per release and one "  - <title> (#<iid>, <area>)" line per closed issue;
/// "no releases" when nothing is written.
std::string render_changelog(const nlohmann::json& answer);

/// A member's text as the vendor views show it: "-" for a missing member or null, a text as
/// itself, anything else as compact JSON.
std::string vendor_cell(const nlohmann::json& value, std::string_view key);
/// "<title> <url>" of a newer upstream version.
std::string format_upstream_line(const nlohmann::json& entry);
/// "- " and the note's text.
std::string format_note_line(const nlohmann::json& note);
/// The detail view of one vendor file.
std::string render_vendor_item(const nlohmann::json& item);
/// The list view: one line per vendor file.
std::string render_vendor_list(const nlohmann::json& answer);

/// "[" + the names joined by ", " + "]".
std::string format_name_list(const std::vector<std::string>& names);
/// Every problem of the pins and of the script's references to them, in report order.
std::vector<std::string> check_package_pins(const std::vector<std::pair<std::string, nlohmann::json>>& pins,
                                            std::string_view script);

/// `--since`.
void add_changelog_grammar(grammar::Command& changelog);
/// `list` and `show ITEM`.
void add_vendor_grammar(grammar::Command& vendor);
/// `--dir`.
void add_check_packages_grammar(grammar::Command& check);

/// The handlers.
Outcome run_changelog_command(const grammar::Matches& matches, RunContext& ctx);
Outcome run_vendor_command(const grammar::Matches& matches, RunContext& ctx);
/// The arguments of `check-packages`: the folder holding packages.json and install.ps1.
struct CheckPackagesArgs {
  std::filesystem::path dir = "lab/observability/windows";
};

/// Checks the pins of `args.dir` against the script that reads them: "OK: ..." on standard
/// output and exit 0, or one "FAIL ..." line per problem on standard error and exit 1.
Outcome check_packages(const CheckPackagesArgs& args, RunContext& ctx);
Outcome run_check_packages_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
