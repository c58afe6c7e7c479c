#include "cli/src/services/connect_ssh/known_hosts.hpp"

#include <algorithm>
#include <set>

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/ssh_key_text.hpp"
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

// The names of a known-hosts line's pattern: the host, then its aliases.
std::vector<std::string_view> pattern_names(std::string_view line) {
  std::vector<std::string_view> names;
  std::string_view pattern = line.substr(0, line.find_first_of(" \t"));
  while (!pattern.empty()) {
    const std::size_t comma = pattern.find(',');
    names.push_back(pattern.substr(0, comma));
    if (comma == std::string_view::npos) break;
    pattern.remove_prefix(comma + 1);
  }
  return names;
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
      // The file is read back as the portal's answers are judged: a line is kept only as
      // `known_hosts_entry` would write it, so a pattern, a negation, a marker or a name that
      // answer would refuse, whoever wrote it, is no line of ours.
      const std::size_t pattern_end = line.find_first_of(" \t");
      std::string_view rest = pattern_end == std::string_view::npos ? std::string_view() : trim_ascii_space(line.substr(pattern_end));
      const std::size_t type_end = rest.find_first_of(" \t");
      const std::string_view type = rest.substr(0, type_end);
      rest = type_end == std::string_view::npos ? std::string_view() : trim_ascii_space(rest.substr(type_end));
      const std::string_view body = rest.substr(0, rest.find_first_of(" \t"));
      const std::vector<std::string_view> names = pattern_names(line);
      HostKeys keys;
      keys.host = std::string(names.front());
      for (std::size_t i = 1; i < names.size(); ++i) keys.aliases.emplace_back(names[i]);
      keys.keys.push_back({std::string(type), std::string(body)});
      if (auto entry = known_hosts_entry(keys)) map[entry->first].push_back(std::move(entry->second.front()));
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
    if (!is_ssh_key_type_word(key.type)) return refuse("a key type cannot go into known_hosts as it stands");
    if (!is_ssh_key_body(key.key)) return refuse("a key body is not Base64");
    lines.push_back(pattern + " " + key.type + " " + key.key);
  }
  return std::make_pair(keys.host, std::move(lines));
}

namespace {

// Why an answer may not set `target`'s lines: it is another workspace's, it names another host,
// or one of its aliases is a name another listed workspace holds (a workspace on the same host
// shares that host's names). ssh matches a known-hosts name whatever its case, so names are
// compared in lower case (`holders` is keyed so). Empty when it may.
using Holders = std::map<std::string, std::set<std::string>, std::less<>>;
using HostOf = std::map<std::string, std::string, std::less<>>;

// The listed workspace on another host than `target`'s that holds `name`; empty when none does.
std::string other_holder(std::string_view name, const WorkspaceSshTarget& target, const Holders& holders,
                         const HostOf& host_of) {
  const auto held = holders.find(ascii_lower(name));
  if (held == holders.end()) return {};
  for (const std::string& id : held->second) {
    const auto host = host_of.find(id);
    if (id != target.id && (host == host_of.end() || ascii_lower(host->second) != ascii_lower(target.host))) return id;
  }
  return {};
}

std::string foreign_claim(const HostKeys& keys, const WorkspaceSshTarget& target, const Holders& holders,
                          const HostOf& host_of) {
  if (keys.workspace != target.id) return "the portal's host keys are those of another workspace";
  if (ascii_lower(keys.host) != ascii_lower(target.host))
    return "the portal's host keys name another host than the workspace's";
  for (const std::string& alias : keys.aliases)
    if (std::string id = other_holder(alias, target, holders, host_of); !id.empty())
      return "an alias of its host keys names a host of workspace " + id;
  return {};
}

}  // namespace

KnownHostsUpdate update_known_hosts(const DeviceSshFiles& files, const std::vector<WorkspaceSshTarget>& targets,
                                    bool repair, PortalClient* client, const std::optional<std::string>& connecting_to) {
  std::string old_text;
  if (auto text = read_file_text(files.known_hosts)) old_text = std::move(*text);
  KnownHostsMap map = parse_known_hosts(old_text);
  std::set<std::string, std::less<>> hosts;
  for (const auto& target : targets) hosts.insert(target.host);
  std::erase_if(map, [&](const auto& item) { return !hosts.contains(item.first); });

  KnownHostsUpdate update;
  // Every answer is read before any is filed, so that a workspace's answer is judged against the
  // names all the others hold.
  std::vector<std::pair<const WorkspaceSshTarget*, HostKeys>> answers;
  for (const auto& target : targets) {
    if (!target.running) continue;
    if (!repair || !client) {
      auto it = map.find(target.host);
      if (it == map.end() || it->second.empty())
        update.problems.push_back({target.id, target.id + ": no host key in known_hosts"});
      continue;
    }
    auto path = workspace_path(target.id, "/host-keys");
    if (!path) {
      update.problems.push_back({target.id, target.id + ": " + path.error().message});
      continue;
    }
    auto answer = call_portal(*client, *path);
    if (!answer) {
      update.problems.push_back({target.id, target.id + ": " + answer.error().message});
      continue;
    }
    auto keys = read_portal_answer(answer->body, *path, read_host_keys);
    if (!keys) {
      update.problems.push_back({target.id, target.id + ": " + keys.error().message});
      continue;
    }
    answers.emplace_back(&target, std::move(*keys));
  }

  // The names each listed workspace holds: its host, the aliases of its answer now, or without
  // one the aliases its lines in the file give.
  Holders holders;
  HostOf host_of;
  std::set<std::string, std::less<>> answered;
  for (const auto& [target, keys] : answers) {
    answered.insert(target->id);
    for (const std::string& alias : keys.aliases) holders[ascii_lower(alias)].insert(target->id);
  }
  for (const auto& target : targets) {
    host_of.emplace(target.id, target.host);
    holders[ascii_lower(target.host)].insert(target.id);
    if (answered.contains(target.id)) continue;
    if (auto lines = map.find(target.host); lines != map.end())
      for (const std::string& line : lines->second)
        for (std::string_view name : pattern_names(line)) holders[ascii_lower(name)].insert(target.id);
  }
  // A line kept from the file is judged as an answer is: one naming what another workspace on
  // another host holds now goes, or ssh would trust this workspace's old key for that host too.
  for (const auto& target : targets) {
    if (answered.contains(target.id)) continue;
    if (auto lines = map.find(target.host); lines != map.end())
      std::erase_if(lines->second, [&](const std::string& line) {
        for (std::string_view name : pattern_names(line))
          if (!other_holder(name, target, holders, host_of).empty()) return true;
        return false;
      });
  }

  // While one workspace is connected to, its host's lines are those its own answer gives (without
  // one, those it had): its answer is filed first, and another workspace on the same host whose
  // answer gives other lines does not replace them, or ssh would refuse the host connected to.
  const WorkspaceSshTarget* connected = nullptr;
  for (const auto& target : targets)
    if (connecting_to && target.id == *connecting_to) connected = &target;
  std::ranges::stable_partition(answers, [&](const auto& answer) { return answer.first == connected; });
  const auto connected_lines = [&]() -> const std::vector<std::string>* {
    for (const auto& [host, lines] : map)
      if (ascii_lower(host) == ascii_lower(connected->host)) return &lines;
    return nullptr;
  };

  for (const auto& [target, keys] : answers) {
    // A refused answer leaves the workspace's old lines, and every other workspace's, as they were.
    if (std::string why = foreign_claim(keys, *target, holders, host_of); !why.empty()) {
      update.problems.push_back({target->id, target->id + ": " + why});
      continue;
    }
    std::string unsafe;
    auto entry = known_hosts_entry(keys, &unsafe);
    if (!entry) {
      update.problems.push_back({target->id, target->id + ": " + (unsafe.empty() ? "the portal sent no host key" : unsafe)});
      continue;
    }
    if (connected && target != connected && ascii_lower(entry->first) == ascii_lower(connected->host)) {
      if (const auto* held = connected_lines(); held && *held != entry->second) {
        update.problems.push_back({target->id, target->id + ": the portal's host keys for " + entry->first +
                                                   " differ from those of " + connected->id + ": not filed"});
        continue;
      }
    }
    map[entry->first] = std::move(entry->second);
  }
  update.text = render_known_hosts(map);
  update.differs = update.text != old_text;
  return update;
}

}  // namespace tavrel
