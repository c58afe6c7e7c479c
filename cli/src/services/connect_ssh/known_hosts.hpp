#pragma once
// The workspaces' SSH host keys as the portal publishes them and the program's own known-hosts
// file, `~/.ssh/tavrel/known_hosts`, which the SSH configuration names with strict checking.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/services/connect_ssh/ssh_files.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/base/records/record_reader.hpp"

namespace tavrel {

/// One public host key: its type ("ssh-ed25519") and its Base64 body.
struct HostKey {
  std::string type;
  std::string key;
};

/// The answer of GET /api/workspaces/{id}/host-keys.
struct HostKeys {
  std::string workspace;
  std::string host;
  std::vector<std::string> aliases;
  std::string user;
  std::vector<HostKey> keys;
};

/// Reads the answer (all five keys required; an array of the values in order is accepted too).
std::optional<HostKeys> read_host_keys(const records::Node& node);

/// The file in memory: host name → its lines, in host-name order.
using KnownHostsMap = std::map<std::string, std::vector<std::string>>;

/// The file's lines as `known_hosts_entry` writes them, each filed under its first word up to the
/// first ","; blank lines, comments and every line that entry would refuse (a pattern, a
/// negation, a marker, a hashed name, a bad type or body) are dropped, and a key's comment too.
KnownHostsMap parse_known_hosts(std::string_view text);
/// The heading line, then every host's lines, hosts in byte order.
std::string render_known_hosts(const KnownHostsMap& map);

/// The host name and its lines "<host>[,<alias>...] <type> <key>"; none when there are no keys.
/// Fails with the reason when a part cannot be written as a known-hosts line as it stands (a
/// host or alias outside `is_safe_ssh_host`, except an alias "[<host>]:<port>" of the entry's own
/// host; a key type outside [a-z0-9@.-]; a body that is not Base64).
std::optional<std::pair<std::string, std::vector<std::string>>> known_hosts_entry(const HostKeys& keys,
                                                                                 std::string* unsafe_reason = nullptr);

/// A problem of one workspace's SSH access: the workspace's id, and the words, which begin with it.
struct WorkspaceProblem {
  std::string id;
  std::string text;
  bool operator==(const WorkspaceProblem&) const = default;
};

/// What the merge gave: the new text, whether it differs from the file, and the problems, each
/// of one workspace.
struct KnownHostsUpdate {
  std::string text;
  bool differs = false;
  std::vector<WorkspaceProblem> problems;
};

/// Reads the file, drops hosts of workspaces that are gone and, for running targets, fetches
/// their host keys (repair: `client` must be given) or checks that they have lines (check mode,
/// no call). An answer files lines only for its own workspace: one whose `workspace` is not the
/// id asked, whose `host` is not the target's, or with an alias that another listed workspace on
/// another host holds is a problem of that workspace, and every old line stays. With
/// `connecting_to`, that workspace's host keeps the lines its own answer gives (or had): another
/// workspace on the same host whose answer gives other lines is a problem of that other one.
KnownHostsUpdate update_known_hosts(const DeviceSshFiles& files, const std::vector<WorkspaceSshTarget>& targets,
                                    bool repair, PortalClient* client,
                                    const std::optional<std::string>& connecting_to = std::nullopt);

}  // namespace tavrel
