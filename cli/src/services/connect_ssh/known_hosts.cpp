#include "cli/src/services/connect_ssh/known_hosts.hpp"

#include <set>

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/ws_core/ws_portal.hpp"

namespace tavrel {
namespace {

using records::Node;
using records::ObjectReader;

constexpr auto kForm = ObjectReader::Form::object_or_array;
constexpr std::string_view kHeading = "# Written by tavrel: the workspaces' SSH host keys, from the portal\n";

std::optional<HostKey> read_host_key(const Node& node) {
  ObjectReader r(node, "HostKey", kForm);
  HostKey key;
  key.type = r.required<std::string>("type");
  key.key = r.required<std::string>("key");
  return r.finish(std::move(key));
}

// "[host]:port", the form known_hosts gives a host reached on a port other than 22; accepted only
// for the entry's own host, with a port of 1 to 65535.
bool is_port_form_of(std::string_view name, std::string_view host) {
  if (!name.starts_with('[') || name.substr(1, host.size()) != host) return false;
  std::string_view rest = name.substr(1 + host.size());
  if (!rest.starts_with("]:")) return false;
  std::string_view port = rest.substr(2);
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

bool safe_key_type(std::string_view type) {
  if (type.empty()) return false;
  for (char c : type)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '@' || c == '.' || c == '-')) return false;
  return true;
}

bool is_base64(std::string_view body) {
  if (body.empty() || body.size() % 4 != 0) return false;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c == '=') {
      ++pad;
      continue;
    }
    if (pad > 0) return false;
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/'))
      return false;
  }
  return pad <= 2;
}

}  // namespace

std::optional<HostKeys> read_host_keys(const Node& node) {
  ObjectReader r(node, "HostKeys", kForm);
  HostKeys keys;
  keys.workspace = r.required<std::string>("workspace");
  keys.host = r.required<std::string>("host");
  keys.aliases = r.required<std::vector<std::string>>("aliases");
  keys.user = r.required<std::string>("user");
  keys.keys = r.required("keys", [](const Node& n) { return records::decode_sequence(n, read_host_key); });
  return r.finish(std::move(keys));
}

KnownHostsMap parse_known_hosts(std::string_view text) {
  KnownHostsMap map;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    line = trim_ascii_space(line);
    if (!line.empty() && line.front() != '#') {
      std::size_t word_end = line.find_first_of(" \t");
      std::string_view word = line.substr(0, word_end);
      map[std::string(word.substr(0, word.find(',')))].emplace_back(line);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return map;
}

std::string render_known_hosts(const KnownHostsMap& map) {
  std::string text(kHeading);
  for (const auto& [host, lines] : map)
    for (const auto& line : lines) text += line + "\n";
  return text;
}

std::optional<std::pair<std::string, std::vector<std::string>>> known_hosts_entry(const HostKeys& keys,
                                                                                 std::string* unsafe_reason) {
  if (keys.keys.empty()) return std::nullopt;
  auto refuse = [&](std::string why) -> std::optional<std::pair<std::string, std::vector<std::string>>> {
    if (unsafe_reason) *unsafe_reason = std::move(why);
    return std::nullopt;
  };
  std::string pattern = keys.host;
  if (!is_safe_ssh_host(keys.host)) return refuse("the host name cannot go into known_hosts as it stands");
  for (const auto& alias : keys.aliases) {
    if (!is_safe_ssh_host(alias) && !is_port_form_of(alias, keys.host))
      return refuse("an alias cannot go into known_hosts as it stands");
    pattern += "," + alias;
  }
  std::vector<std::string> lines;
  for (const auto& key : keys.keys) {
    if (!safe_key_type(key.type)) return refuse("a key type cannot go into known_hosts as it stands");
    if (!is_base64(key.key)) return refuse("a key body is not Base64");
    lines.push_back(pattern + " " + key.type + " " + key.key);
  }
  return std::make_pair(keys.host, std::move(lines));
}

KnownHostsUpdate update_known_hosts(const DeviceSshFiles& files, const std::vector<WorkspaceSshTarget>& targets,
                                    bool repair, PortalClient* client) {
  std::string old_text;
  if (auto text = read_file_text(files.known_hosts)) old_text = std::move(*text);
  KnownHostsMap map = parse_known_hosts(old_text);
  std::set<std::string, std::less<>> hosts;
  for (const auto& target : targets) hosts.insert(target.host);
  std::erase_if(map, [&](const auto& item) { return !hosts.contains(item.first); });

  KnownHostsUpdate update;
  for (const auto& target : targets) {
    if (!target.running) continue;
    if (!repair || !client) {
      auto it = map.find(target.host);
      if (it == map.end() || it->second.empty())
        update.problems.push_back(target.id + ": no host key in known_hosts");
      continue;
    }
    auto path = workspace_path(target.id, "/host-keys");
    if (!path) {
      update.problems.push_back(target.id + ": " + path.error().message);
      continue;
    }
    auto answer = call_portal(*client, *path);
    if (!answer) {
      update.problems.push_back(target.id + ": " + answer.error().message);
      continue;
    }
    auto keys = read_portal_answer(answer->body, *path, read_host_keys);
    if (!keys) {
      update.problems.push_back(target.id + ": " + keys.error().message);
      continue;
    }
    std::string unsafe;
    auto entry = known_hosts_entry(*keys, &unsafe);
    if (!entry) {
      update.problems.push_back(target.id + ": " + (unsafe.empty() ? "the portal sent no host key" : unsafe));
      continue;
    }
    map[entry->first] = std::move(entry->second);
  }
  update.text = render_known_hosts(map);
  update.differs = update.text != old_text;
  return update;
}

}  // namespace tavrel
