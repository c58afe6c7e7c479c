// Reading `lab/topology/sites.yaml` into its records: five required sections, each a mapping kept
// as a list of named entries in file order (a name written twice is kept twice).

#include <cerrno>
#include <cstring>
#include <unordered_map>
#include <unordered_set>
#include <algorithm>

#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/services/fleet_view/fleet_lists.hpp"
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
    // The document itself has no place to name: its message stands alone.
    throw ShapeError{(place.empty() ? std::string() : std::string(place) + ": ") + "invalid type: " + kind_of(value) +
                     ", expected a map"};
  }
  return value;
}

// The reader keeps a key written twice (machine ids may repeat), so a record reads its own
// fields here: key by key in file order, each value as it comes (its error is the first one met),
// a field written twice refused where it is met, and at the end the first missing required field
// named in the record's own order.
template <class Read>
const Json& read_record(const Json& value, std::string_view place, std::initializer_list<std::string_view> fields,
                        std::initializer_list<std::string_view> required_fields, Read read) {
  const Json& object = mapping(value, place);
  const std::string prefix = place.empty() ? std::string() : std::string(place) + ": ";
  std::vector<std::string_view> seen;
  for (const auto& [raw, item] : object.items()) {
    const auto field = std::find(fields.begin(), fields.end(), raw);
    if (field == fields.end()) continue;
    if (std::find(seen.begin(), seen.end(), *field) != seen.end()) {
      throw ShapeError{prefix + "duplicate field `" + std::string(*field) + "`"};
    }
    seen.push_back(*field);
    read(*field, item);
  }
  for (std::string_view field : required_fields) {
    if (std::find(seen.begin(), seen.end(), field) == seen.end()) {
      throw ShapeError{prefix + "missing field `" + std::string(field) + "`"};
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

// The text as written of each scalar of the document being shaped that the core schema typed as
// a number, a boolean or a written null (`007`, `1.50`, `True`, `~`), by the scalar's node: a text
// field takes it, while the fields that want a type (a boolean, an item that is no number, a
// section) still see the typed value. Nothing written stays a plain null and has no text.
thread_local const std::unordered_map<const Json*, std::string>* written_scalars = nullptr;

void note_written_scalars(const Json& typed, const Json& written, std::unordered_map<const Json*, std::string>& out) {
  if (typed.is_number() || typed.is_boolean() || typed.is_null()) {
    if (written.is_string()) out.emplace(&typed, written.get<std::string>());
    return;
  }
  if (typed.is_array() && written.is_array() && typed.size() == written.size()) {
    for (std::size_t i = 0; i < typed.size(); ++i) note_written_scalars(typed[i], written[i], out);
  } else if (typed.is_object() && written.is_object() && typed.size() == written.size()) {
    auto w = written.begin();
    for (auto t = typed.begin(); t != typed.end(); ++t, ++w) note_written_scalars(*t, *w, out);
  }
}

std::string text(const Json& value, std::string_view place) {
  const Json* inner = &value;
  if (auto tagged = records::yaml_tagged(value)) inner = &tagged->value;
  // A scalar is its text as written: `site: 007` names the site "007", `site: ~` the site "~",
  // and only nothing written is "".
  if (inner->is_string()) return inner->get<std::string>();
  if (written_scalars) {
    if (auto it = written_scalars->find(inner); it != written_scalars->end()) return it->second;
  }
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
  Kinds out;
  read_record(value, place, {"subscribes", "local", "applications"}, {}, [&](std::string_view field, const Json& item) {
    auto list = names(item, joined_place(place, field));
    if (field == "subscribes") out.subscribes = std::move(list);
    else if (field == "local") out.local = std::move(list);
    else out.applications = std::move(list);
  });
  return out;
}

Publication publication(const std::string& name, const Json& value) {
  const std::string place = "publications." + name;
  Publication out{name, "", "", Json::object()};
  const Json& entry = read_record(value, place, {"publisher", "type"}, {"publisher", "type"},
                                  [&](std::string_view field, const Json& item) {
                                    (field == "publisher" ? out.publisher : out.type) =
                                        text(item, place + "." + std::string(field));
                                  });
  // The further keys are set aside as they come and taken in once the record is whole.
  auto& further = out.further.get_ref<Json::object_t&>();
  for (const auto& [key, v] : entry.items()) {
    if (key == "publisher" || key == "type") continue;
    further.emplace_back(key, v);
  }
  refuse_repeated_keys(out.further, place);
  return out;
}

MachineDef machine(const std::string& id, const Json& value) {
  MachineDef out;
  out.id = id;
  const std::string place = "machines." + id;
  read_record(value, place, {"site", "role", "extra", "without", "lab"}, {"site", "role"},
              [&](std::string_view field, const Json& item) {
                const std::string at = place + "." + std::string(field);
                if (field == "site") {
                  out.site = text(item, at);
                } else if (field == "role") {
                  out.role = text(item, at);
                } else if (field == "extra") {
                  out.extra = kinds(item, at);
                } else if (field == "without") {
                  out.without = kinds(item, at);
                } else {
                  out.lab = mapping(item, at);
                  refuse_repeated_keys(out.lab, at);
                }
              });
  return out;
}

Topology shape(const Json& value) {
  // An empty file is an empty mapping, which then names its first missing section.
  Topology topology;
  read_record(value, "", {"publications", "databases", "roles", "sites", "machines"},
              {"publications", "databases", "roles", "sites", "machines"}, [&](std::string_view field, const Json& item) {
                const Json& section = mapping(item, field);
                for (const auto& [raw, entry] : section.items()) {
                  const std::string name = key_text(raw);
                  if (field == "publications") {
                    topology.publications.push_back(publication(name, entry));
                  } else if (field == "databases") {
                    topology.databases.push_back(name);
                  } else if (field == "roles") {
                    topology.roles.emplace_back(name, kinds(entry, "roles." + name));
                  } else if (field == "sites") {
                    const std::string place = "sites." + name;
                    Site site{name, ""};
                    read_record(entry, place, {"name"}, {"name"},
                                [&](std::string_view, const Json& text_value) { site.name = text(text_value, place + ".name"); });
                    topology.sites.push_back(std::move(site));
                  } else {
                    topology.machines.push_back(machine(name, entry));
                  }
                }
              });
  return topology;
}

}  // namespace

namespace {

// The names of one list entry, depth first in file order.
void append_topology_item_names(const FleetItem& item, std::vector<std::string>& out) {
  if (item.is_text) {
    out.push_back(item.text);
    return;
  }
  for (const FleetItem& nested : item.items) append_topology_item_names(nested, out);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> flatten_items(const Json& items) {
  // The list is read whole as the fleet's item (a text or a list of items), then flattened.
  auto read = read_fleet_item(items);
  if (!read) return std::unexpected(read.error());
  std::vector<std::string> out;
  append_topology_item_names(*read, out);
  return out;
}

std::expected<Topology, std::string> parse_topology(std::string_view text) {
  const auto parse = [&](records::YamlScalars scalars) {
    return records::parse_yaml_strict(text, scalars, records::YamlTags::kKeep, records::YamlMode::kLenient,
                                      records::YamlKeys::kRepeatable, records::YamlNulls::kWrittenApart,
                                      records::YamlComplexKeys::kKeep);
  };
  auto document = parse(records::YamlScalars::kCoreSchema);
  if (!document) return std::unexpected(document.error().message);
  // The same document with every scalar as its text has the same shape: it gives the text
  // fields their scalars as written.
  auto written = parse(records::YamlScalars::kText);
  if (!written) return std::unexpected(written.error().message);
  std::unordered_map<const Json*, std::string> scalars;
  note_written_scalars(*document, *written, scalars);
  written_scalars = &scalars;
  struct Reset {
    ~Reset() { written_scalars = nullptr; }
  } reset;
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
