#pragma once
// The offline edits of a tavrel-fleet checkout for the lab machines of the topology: recording a
// host's key and recomputing the lab waves. fleet.yaml is edited as text, so every byte that is
// not replaced (comments, line ends) stays; every check comes before the one write, which goes
// through a temporary file beside the file's real path and a rename.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/topology/topology.hpp"

namespace tavrel::fleet {

/// The texts of fleet.yaml's top-level `hosts` keys, in file order (a tagged text key counts, a
/// number, boolean or null key does not); "fleet.yaml: <why>" when it is no YAML.
std::expected<std::vector<std::string>, std::string> fleet_yaml_hosts(std::string_view fleet_yaml);

/// fleet.yaml's text with the lab `waves:` line set to the waves of the hosts it lists that are
/// lab machines of `topology` (inserted above `wave_timeout:` when there is none).
std::expected<std::string, std::string> rewrite_fleet_waves(const topology::Topology& topology,
                                                            std::string_view fleet_yaml);

/// fleet.yaml's text with `host_key` recorded under the host's entry line and the fingerprint in
/// its comment; refuses a malformed key, a host that has one, and a host without an entry line.
std::expected<std::string, std::string> record_host_key(std::string_view fleet_yaml, std::string_view host,
                                                        std::string_view host_key, std::string_view fingerprint);

/// Whether `key` is "x25519:" and the 44-character standard base64 of 32 bytes.
bool is_host_key(std::string_view key);

/// Called with each file an edit is about to replace, while it holds the checkout's lock: a
/// test stops an edit there.
using BeforeReplace = std::function<void(const std::filesystem::path&)>;

/// Runs `edit` holding the lock of the checkout folder itself (from its first read to its last
/// rename; nothing is made in the checkout), taken without waiting: "another edit of this
/// checkout is running (<checkout>)" while another edit holds it, and nothing is read or written.
FleetEditOutcome locked_checkout_edit(const std::filesystem::path& checkout,
                                      const std::function<FleetEditOutcome()>& edit);

/// The edit that `word` names (`add`, `set-key` or `waves`, with its matches) on the checkout,
/// with the topology at `topology_file`: refuses a value with a line break or another control
/// character before anything is read, then edits under the checkout's lock. Any other `fleet`
/// subcommand is refused with "this command calls the portal, not a checkout".
FleetEditOutcome edit_fleet_checkout(const std::filesystem::path& topology_file, std::string_view word,
                                     const grammar::Matches& matches, const BeforeReplace& before_replace = {});

/// `fleet add`, `fleet set-key` and `fleet waves` (and any `fleet` subcommand no other branch
/// takes): finds the topology from the working folder up (that failure is returned, exit 2),
/// then runs `edit_fleet_checkout` and reports its outcome (exit 1 when refused).
Outcome run_fleet_checkout_edit(std::string_view word, const grammar::Matches& matches, RunContext& ctx,
                                const BeforeReplace& before_replace = {});

}  // namespace tavrel::fleet
