// Reading `lab/topology/sites.yaml` into its records: five required sections, each a mapping kept
// as a list of named entries in file order (a name written twice is kept twice).

#include <cerrno>
#include <cstring>
#include <unordered_set>
#include <algorithm>

#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/topology/topology.hpp"

namespace tavrel::topology {

using Json = nlohmann::ordered_json;

namespace {

struct ShapeError {
  std::string message;
};

// A null written out (`~`, `null`), which unlike nothing at all is never taken for an empty section.
bool written_null(const Json& value) {
  auto tagged = records::yaml_tagged(value);
  return tagged && tagged->value.is_null() && tagged->tag == "tag:yaml.org,2002:null";
}

std::string kind_of(const Json& value) {
  if (value.is_null() || written_null(value)) return "null";
  if (value.is_boolean()) return "boolean";
  if (value.is_number_float()) return "floating point";
  if (value.is_number()) return "integer";
  if (value.is_string()) return "string";
  if (value.is_array()) return "sequence";
  if (records::yaml_tagged(value)) return "tagged value";
  return "map";
}

std::string key_text(const std::string& key) {
  if (auto tagged = records::yaml_tagged_key(key)) return std::string(tagged->value);
  return key;
}

std::string joined_place(std::string_view place, std::string_view key) {
  return place.empty() ? std::string(key) : std::string(place) + "." + std::string(key);
}

// A mapping; nothing at all reads as an empty one, a written null does not.
const Json& mapping(const Json& value, std::string_view place) {
  static const Json kEmpty = Json::object();
  if (value.is_null()) return kEmpty;
  if (!value.is_object() || records::yaml_tagged(value)) {
    throw ShapeError{std::string(place) + ": invalid type: " + kind_of(value) + ", expected a map"};
  }
  return value;
}

// The reader keeps a key written twice (machine ids may repeat), so a record refuses its own
// fields written twice here, in file order, before any missing field is named.
const Json& record(const Json& value, std::string_view place, std::initializer_list<std::string_view> fields) {
  const Json& object = mapping(value, place);
  std::vector<std::string_view> seen;
  for (const auto& [raw, item] : object.items()) {
    for (std::string_view field : fields) {
      if (raw != field) continue;
      if (std::find(seen.begin(), seen.end(), field) != seen.end()) {
        throw ShapeError{(place.empty() ? std::string() : std::string(place) + ": ") + "duplicate field `" +
                         std::string(field) + "`"};
      }
      seen.push_back(field);
    }
  }
  return object;
}

// A free mapping (a machine's `lab`, a publication's further keys) takes each key once.
void refuse_repeated_keys(const Json& object, std::string_view place) {
  std::unordered_set<std::string> seen;
  for (const auto& [raw, item] : object.items()) {
    if (!seen.insert(raw).second) throw ShapeError{std::string(place) + ": duplicate entry with key `" + key_text(raw) + "`"};
  }
}

const Json& required(const Json& object, std::string_view key, std::string_view place) {
  auto it = object.find(key);
  if (it == object.end()) {
    throw ShapeError{(place.empty() ? std::string() : std::string(place) + ": ") + "missing field `" +
                     std::string(key) + "`"};
  }
  return *it;
}

std::string text(const Json& value, std::string_view place) {
  const Json* inner = &value;
  if (auto tagged = records::yaml_tagged(value)) inner = &tagged->value;
  // A scalar is its text as written: `site: 12` names the site "12", nothing written is "".
  if (inner->is_string()) return inner->get<std::string>();
  if (inner->is_null()) return "";
  if (inner->is_number() || inner->is_boolean()) return inner->dump();
  throw ShapeError{std::string(place) + ": invalid type: " + kind_of(*inner) + ", expected a string"};
}

std::vector<std::string> names(const Json& value, std::string_view place) {
  if (value.is_null()) return {};
  if (!value.is_array()) {
    throw ShapeError{std::string(place) + ": invalid type: " + kind_of(value) + ", expected a sequence"};
  }
  auto flat = flatten_items(value);
  if (!flat) throw ShapeError{std::string(place) + ": " + flat.error()};
  return std::move(*flat);
}

Kinds kinds(const Json& value, std::string_view place) {
  const Json& object = record(value, place, {"subscribes", "local", "applications"});
  Kinds out;
  if (auto it = object.find("subscribes"); it != object.end()) out.subscribes = names(*it, joined_place(place, "subscribes"));
  if (auto it = object.find("local"); it != object.end()) out.local = names(*it, joined_place(place, "local"));
  if (auto it = object.find("applications"); it != object.end()) {
    out.applications = names(*it, joined_place(place, "applications"));
  }
  return out;
}

Topology shape(const Json& value) {
  // An empty file is an empty mapping, which then names its first missing section.
  const Json& document = record(value, "", {"publications", "databases", "roles", "sites", "machines"});
  Topology topology;
  // Required first, in the record's own order, so that a missing section is named.
  const Json& publications = mapping(required(document, "publications", ""), "publications");
  const Json& databases = mapping(required(document, "databases", ""), "databases");
  const Json& roles = mapping(required(document, "roles", ""), "roles");
  const Json& sites = mapping(required(document, "sites", ""), "sites");
  const Json& machines = mapping(required(document, "machines", ""), "machines");

  for (const auto& [raw, value] : publications.items()) {
    const std::string name = key_text(raw);
    const std::string place = "publications." + name;
    const Json& entry = record(value, place, {"publisher", "type"});
    Publication publication{name, text(required(entry, "publisher", place), place + ".publisher"),
                            text(required(entry, "type", place), place + ".type"), Json::object()};
    auto& further = publication.further.get_ref<Json::object_t&>();
    for (const auto& [key, v] : entry.items()) {
      if (key == "publisher" || key == "type") continue;
      further.emplace_back(key, v);
    }
    refuse_repeated_keys(publication.further, place);
    topology.publications.push_back(std::move(publication));
  }
  for (const auto& [raw, value] : databases.items()) topology.databases.push_back(key_text(raw));
  for (const auto& [raw, value] : roles.items()) {
    const std::string name = key_text(raw);
    topology.roles.emplace_back(name, kinds(value, "roles." + name));
  }
  for (const auto& [raw, value] : sites.items()) {
    const std::string id = key_text(raw);
    const std::string place = "sites." + id;
    topology.sites.push_back(Site{id, text(required(record(value, place, {"name"}), "name", place), place + ".name")});
  }
  for (const auto& [raw, value] : machines.items()) {
    MachineDef machine;
    machine.id = key_text(raw);
    const std::string place = "machines." + machine.id;
    const Json& entry = record(value, place, {"site", "role", "extra", "without", "lab"});
    machine.site = text(required(entry, "site", place), place + ".site");
    machine.role = text(required(entry, "role", place), place + ".role");
    if (auto it = entry.find("extra"); it != entry.end()) machine.extra = kinds(*it, place + ".extra");
    if (auto it = entry.find("without"); it != entry.end()) machine.without = kinds(*it, place + ".without");
    if (auto it = entry.find("lab"); it != entry.end()) {
      machine.lab = mapping(*it, place + ".lab");
      refuse_repeated_keys(machine.lab, place + ".lab");
    }
    topology.machines.push_back(std::move(machine));
  }
  return topology;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> flatten_items(const Json& items) {
  std::vector<std::string> out;
  // Depth first without recursion: a stack of the lists being walked and where each stands.
  std::vector<std::pair<const Json*, std::size_t>> stack{{&items, 0}};
  while (!stack.empty()) {
    auto& [list, at] = stack.back();
    if (at == list->size()) {
      stack.pop_back();
      continue;
    }
    const Json& entry = (*list)[at++];
    if (entry.is_string()) {
      out.push_back(entry.get<std::string>());
    } else if (entry.is_array()) {
      stack.emplace_back(&entry, 0);
    } else {
      return std::unexpected(std::string("data did not match any variant of untagged enum Item"));
    }
  }
  return out;
}

std::expected<Topology, std::string> parse_topology(std::string_view text) {
  auto document = records::parse_yaml_strict(text, records::YamlScalars::kCoreSchema, records::YamlTags::kKeep,
                                             records::YamlMode::kLenient, records::YamlKeys::kRepeatable,
                                             records::YamlNulls::kWrittenApart);
  if (!document) return std::unexpected(document.error().message);
  try {
    return shape(*document);
  } catch (const ShapeError& error) {
    return std::unexpected(error.message);
  }
}

std::expected<Topology, std::string> read_topology(const std::filesystem::path& path) {
  auto content = read_named_file_text(path);
  if (!content) return std::unexpected(content.error().message);
  auto topology = parse_topology(*content);
  if (!topology) return std::unexpected(path.string() + ": " + topology.error());
  return topology;
}

}  // namespace tavrel::topology
