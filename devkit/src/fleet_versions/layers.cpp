/*
 * Reads the fleet's version settings from a checkout and turns them into layers: pins per host,
 * exceptions per site and server, and levels per environment. read_fleet_yaml collects the raw
 * texts under keys such as "sites/a.yaml", and read_version_layers parses them, with fleet.yaml
 * first and the layer files after it. Unusable entries become problems in the result and do not
 * stop the rest from being read. unread_version_entries goes over a single text again to report
 * entries the layer reader passes over silently.
 */
#include "devkit/src/fleet_versions/layers.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel::fleet_versions {
namespace {

// What one fleet file may hold.
constexpr std::size_t kFleetFileCap = 16u << 20;

constexpr std::string_view kExceptionShape = "expected {version: X, reason: ...} or {latest: <line>, reason: ...}";
constexpr std::string_view kLevelShape = "expected an exact version, latest, or {latest: stable|next|release}";

// The fleet files are read with their tags kept (`web1: !host {...}`): a tagged value is no
// mapping and no scalar to the readers below, but a key lookup looks through its tags. They are
// the lab's own files, read entry by entry, so the reader's lenient mode applies: any number of
// aliases, and plain keys typed like values (`1.10:` is the application "1.1", `~:` has no name).
std::expected<Yaml, records::RecordError> parse_fleet_file(std::string_view text) {
  return records::parse_yaml_strict(text, records::YamlScalars::kCoreSchema, records::YamlTags::kKeep,
                                    records::YamlMode::kLenient);
}

// An object that yaml_tagged recognises does not count as a mapping, so a caller that wants to
// look through tags has to unwrap them first, as field does.
bool is_mapping(const Yaml* value) {
  return value != nullptr && value->is_object() && !records::yaml_tagged(*value);
}

// Peels off nested tags before the lookup. A null input, a value that is no mapping and a missing
// key all give nullptr, so lookups can be chained without checks between them; a key that is
// present with a null value still gives a pointer.
const Yaml* field(const Yaml* value, std::string_view key) {
  while (value != nullptr) {
    const auto tagged = records::yaml_tagged(*value);
    if (!tagged) break;
    value = &tagged->value;
  }
  if (!is_mapping(value)) return nullptr;
  auto it = value->find(key);
  return it == value->end() ? nullptr : &*it;
}

// Matching is exact, so "Stable" is no line.
std::optional<Line> parse_line(std::string_view text) {
  if (text == "stable") return Line::stable;
  if (text == "next") return Line::next;
  if (text == "release") return Line::release;
  return std::nullopt;
}

// Tests the form alone, ten characters with dashes at indexes 4 and 7 and digits elsewhere. The
// calendar is not consulted: 2030-02-31 passes.
bool is_date_form(std::string_view s) {
  if (s.size() != 10) return false;
  for (std::size_t i = 0; i < 10; ++i) {
    if (i == 4 || i == 7) {
      if (s[i] != '-') return false;
    } else if (s[i] < '0' || s[i] > '9') {
      return false;
    }
  }
  return true;
}

// A fleet file read through the folder held that holds it: a link, a folder, a FIFO or another
// kind of file in its place is refused before anything is read or waited on.
std::expected<std::string, std::string> read_text(const HeldFolder& folder, std::string_view name,
                                                  const std::string& key) {
  auto read = folder.read_file(name, kFleetFileCap);
  if (!read) return std::unexpected(key + ": " + held_failure_text(read.error()));
  std::string s = std::move(*read);
  if (!is_valid_utf8(s)) return std::unexpected(key + ": stream did not contain valid UTF-8");
  return s;
}

}  // namespace

std::string_view line_name(Line line) {
  switch (line) {
    case Line::stable: return "stable";
    case Line::next: return "next";
    case Line::release: return "release";
  }
  // Reached only when the enum holds a value outside its three names.
  throw std::logic_error("unknown release line");
}

// The release line is not part of the text: a Latest on next and one on stable both give "latest".
std::string level_value_text(const LevelValue& value) {
  if (const auto* e = std::get_if<Exact>(&value)) return e->version;
  if (std::holds_alternative<Latest>(value)) return "latest";
  return "pinned";
}

// Host names from fleet.yaml and from the hosts folder both go through here, so "web1" and "WEB1"
// meet under one key.
std::string upper_host(std::string_view name) { return ascii_upper(name); }

// The text of a scalar, or nothing for null, sequences, mappings and blank strings. Numbers are
// written from their parsed value, not their spelling: the float 1.10 gives "1.1", while the
// quoted string "1.10" keeps its zero.
std::optional<std::string> yaml_scalar_text(const Yaml* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? "true" : "false";
  // NaN and the infinities must be caught before dump, which writes them as null in JSON.
  if (value->is_number_float()) {
    const double d = value->get<double>();
    if (std::isnan(d)) return ".nan";
    if (std::isinf(d)) return d > 0 ? ".inf" : "-.inf";
  }
  if (value->is_number()) {
    std::string text = value->dump();
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (value->is_string()) {
    const std::string_view t = trim_ascii_space(value->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return std::string(t);
  }
  return std::nullopt;
}

// Items without text, such as nulls or nested lists, are skipped, so the result can be shorter
// than the sequence; a value that is no sequence gives an empty list.
std::vector<std::string> yaml_string_list(const Yaml* value) {
  std::vector<std::string> out;
  if (value == nullptr || !value->is_array()) return out;
  for (const Yaml& item : *value) {
    if (auto text = yaml_scalar_text(&item)) out.push_back(std::move(*text));
  }
  return out;
}

// The returned pointers lead into `value`, which must outlive them. Keys without text are dropped,
// and two keys may share one text: 1.1 and 1.10 as plain keys both read "1.1", and both are
// returned.
std::vector<std::pair<std::string, const Yaml*>> yaml_mapping_entries(const Yaml* value) {
  std::vector<std::pair<std::string, const Yaml*>> out;
  if (!is_mapping(value)) return out;
  for (auto it = value->begin(); it != value->end(); ++it) {
    if (auto text = yaml_key_text(it.key())) out.emplace_back(std::move(*text), &it.value());
  }
  return out;
}

std::optional<std::string> yaml_key_text(std::string_view key) {
  if (const auto tagged = records::yaml_tagged_key(key)) {
    // A plain key of a core type reads like a value of that type; a key under a tag of its
    // own has no text.
    if (!tagged->tag.starts_with("tag:yaml.org,2002:")) return std::nullopt;
    // A plain key is typed as a value would be, so a null key such as `~` ends up without text and
    // 1.10 becomes "1.1".
    const Yaml typed = records::resolve_plain_scalar(tagged->value);
    return yaml_scalar_text(&typed);
  }
  const Yaml text(std::string{key});
  return yaml_scalar_text(&text);
}

// A scalar is either the word latest, meaning the stable line, or an exact version taken as it
// reads; it is not checked for looking like a version. A mapping must be exactly {latest: <line>}.
std::expected<LevelValue, std::string> parse_level_value(const Yaml& value) {
  if (!is_mapping(&value)) {
    const auto text = yaml_scalar_text(&value);
    if (!text) return std::unexpected(std::string(kLevelShape));
    if (*text == "latest") return Latest{Line::stable};
    return Exact{*text};
  }
  const auto entries = yaml_mapping_entries(&value);
  // Both counts are needed: entries leaves out keys without text, so {latest: next, ~: x} has one
  // entry but a size of two and is refused.
  if (entries.size() == 1 && value.size() == 1 && entries[0].first == "latest") {
    const auto text = yaml_scalar_text(entries[0].second);
    if (text) {
      if (const auto line = parse_line(*text)) return Latest{*line};
    }
  }
  return std::unexpected(std::string(kLevelShape));
}

std::expected<LayerException, std::string> parse_layer_exception(const Yaml& value) {
  const auto entries = yaml_mapping_entries(&value);
  // No entries covers a value that is no mapping, an empty mapping and one whose keys all lack
  // text.
  if (entries.empty()) return std::unexpected(std::string(kExceptionShape));
  for (const auto& [key, unused] : entries) {
    if (key != "version" && key != "latest" && key != "reason" && key != "until") {
      return std::unexpected("unknown key " + key + " (version, latest, reason, until)");
    }
  }
  const Yaml* version = field(&value, "version");
  const Yaml* latest = field(&value, "latest");
  // Equal answers mean that both keys are missing or both are present, and either case is refused.
  if ((version == nullptr) == (latest == nullptr)) return std::unexpected("expected exactly one of version and latest");
  LayerException exception;
  if (version != nullptr) {
    const auto text = yaml_scalar_text(version);
    // The word latest is refused here so that a moving version can be asked for only through the
    // latest key, with its line spelled out.
    if (!text || *text == "latest") return std::unexpected("version: expected an exact version");
    exception.value = Exact{*text};
  } else {
    const auto text = yaml_scalar_text(latest);
    const auto line = text ? parse_line(*text) : std::nullopt;
    if (!line) return std::unexpected("latest: expected stable, next or release");
    exception.value = Latest{*line};
  }
  // An until that is null or blank counts as not given, and the exception then has no end date;
  // any other text must have the date form.
  if (auto until = yaml_scalar_text(field(&value, "until"))) {
    if (!is_date_form(*until)) return std::unexpected("until: " + *until + " is not a date (YYYY-MM-DD)");
    exception.until = std::move(until);
  }
  // A missing reason is not an error at this point; the field simply stays empty.
  exception.reason = yaml_scalar_text(field(&value, "reason"));
  return exception;
}

// One bad exception becomes a problem naming its environment and application, and the others are
// still kept. A null `versions` gives an empty map.
ExceptionMap parse_layer_exceptions(std::vector<LayerProblem>& problems, const std::string& path,
                                    const Yaml* versions) {
  ExceptionMap out;
  for (const auto& [env, apps] : yaml_mapping_entries(versions)) {
    for (const auto& [app, value] : yaml_mapping_entries(apps)) {
      auto exception = parse_layer_exception(*value);
      if (!exception) {
        problems.push_back({path, "versions." + env + "." + app + ": " + exception.error()});
        continue;
      }
      // The environment's entry is created only once an exception has parsed, so an environment
      // with nothing but bad ones leaves no trace and callers can rely on empty().
      out[env].insert_or_assign(app, std::move(*exception));
    }
  }
  return out;
}

// Works in two passes. fleet.yaml gives the environments, their prerelease flags and the pins;
// then each layer file adds to the same result. Parse failures are recorded as problems, so the
// caller has to look at those to know whether the layers are complete.
VersionLayers read_version_layers(const FleetFiles& files) {
  VersionLayers layers;
  const auto fleet_text = files.find("fleet.yaml");
  std::optional<Yaml> fleet;
  if (fleet_text != files.end()) {
    if (auto parsed = parse_fleet_file(fleet_text->second)) fleet = std::move(*parsed);
  }
  // A missing fleet.yaml and one that does not parse give the same problem, and the layer files
  // are read in either case.
  if (!fleet) {
    layers.problems.push_back({"fleet.yaml", "unreadable"});
  } else {
    for (const auto& [env, value] : yaml_mapping_entries(field(&*fleet, "environments"))) {
      // Indexing creates the level, so an environment listed in fleet.yaml exists in the result
      // even without a file of its own.
      EnvironmentLevel& level = layers.environments[env];
      const Yaml* allow = field(value, "allow_prerelease");
      if (allow != nullptr && allow->is_boolean()) level.allow_prerelease = level.allow_prerelease || allow->get<bool>();
    }
    for (const auto& [host, value] : yaml_mapping_entries(field(&*fleet, "hosts"))) {
      const std::string name = upper_host(host);
      for (const auto& [env, apps] : yaml_mapping_entries(field(value, "environments"))) {
        for (const auto& [app, pin] : yaml_mapping_entries(apps)) {
          std::optional<std::string> version;
          if (is_mapping(pin)) {
            const auto state = yaml_scalar_text(field(pin, "state"));
            // An entry without a state still counts as a pin, because an empty optional differs
            // from "absent". With {state: absent, version: 1.2.3} the version is ignored and no
            // pin is made.
            if (state != "absent") version = yaml_scalar_text(field(pin, "version"));
          } else {
            version = yaml_scalar_text(pin);
          }
          if (version) layers.pins.insert_or_assign(PinKey{env, app, name}, std::move(*version));
        }
      }
    }
  }

  for (const auto& [key, text] : files) {
    if (key.size() <= 4 || !key.ends_with(".yaml")) continue;
    // Cuts the five characters of ".yaml": "sites/a.yaml" leaves "sites/a", which splits into the
    // folder "sites" and the name "a". fleet.yaml has no slash and is passed over, as are files in
    // deeper folders.
    const std::string_view stem = std::string_view(key).substr(0, key.size() - 5);
    const std::size_t slash = stem.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view folder = stem.substr(0, slash);
    const std::string name(stem.substr(slash + 1));
    if (name.find('/') != std::string::npos) continue;
    if (folder != "sites" && folder != "hosts" && folder != "environments") continue;
    auto parsed = parse_fleet_file(text);
    if (!parsed) {
      layers.problems.push_back({key, parsed.error().placed()});
      continue;
    }
    const Yaml& doc = *parsed;
    if (folder == "sites") {
      ExceptionMap exceptions = parse_layer_exceptions(layers.problems, key, field(&doc, "versions"));
      // Stored only when something parsed, so a site without an entry has no usable exceptions.
      if (!exceptions.empty()) layers.site_exceptions.insert_or_assign(name, std::move(exceptions));
    } else if (folder == "hosts") {
      const std::string host = upper_host(name);
      // The layers are keyed by the upper-case name, so the file's path is kept beside them as it
      // was spelled.
      layers.server_files.insert_or_assign(host, key);
      layers.server_sites.insert_or_assign(host, yaml_string_list(field(&doc, "sites")));
      ExceptionMap exceptions = parse_layer_exceptions(layers.problems, key, field(&doc, "versions"));
      if (!exceptions.empty()) layers.server_exceptions.insert_or_assign(host, std::move(exceptions));
    } else {
      const auto purpose = yaml_scalar_text(field(&doc, "purpose"));
      // Environments are pinned unless their purpose is lab, test or ephemeral, which follow the
      // latest stable release. A default entry under versions overrides either choice.
      LevelValue default_value = Pinned{};
      if (purpose == "lab" || purpose == "test" || purpose == "ephemeral") default_value = Latest{Line::stable};
      std::map<std::string, LevelValue> versions;
      for (const auto& [app, value] : yaml_mapping_entries(field(&doc, "versions"))) {
        auto level = parse_level_value(*value);
        if (!level) {
          layers.problems.push_back({key, "versions." + app + ": " + level.error()});
          continue;
        }
        // The key "default" is the level for applications not listed, so it is kept out of the
        // per-application map.
        if (app == "default") default_value = std::move(*level);
        else versions.insert_or_assign(app, std::move(*level));
      }
      // Takes up the level fleet.yaml may already have created. The fields are set one by one
      // because replacing the whole struct would lose the allow_prerelease read there.
      EnvironmentLevel& env = layers.environments[name];
      env.path = key;
      env.default_value = std::move(default_value);
      env.versions = std::move(versions);
      env.places = yaml_string_list(field(&doc, "places"));
      const Yaml* allow = field(&doc, "allow_prerelease");
      // The file can only switch prereleases on: a false here does not undo a true from
      // fleet.yaml.
      if (allow != nullptr && allow->is_boolean() && allow->get<bool>()) env.allow_prerelease = true;
    }
  }
  return layers;
}

namespace {

constexpr std::string_view kNamelessKey = "an entry whose key has no name (blank, null or under a tag)";

// Appends a problem for every key of the mapping `value` that has no text, which the readers
// leave out without a word.
void report_nameless_keys(std::vector<LayerProblem>& problems, const std::string& path,
                          const std::string& where, const Yaml& value) {
  // Walks the raw keys, since yaml_mapping_entries would already have dropped the ones looked for.
  // The value must be a mapping.
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!yaml_key_text(it.key())) problems.push_back({path, where + ": " + std::string(kNamelessKey)});
  }
}

}  // namespace

// Finds what the layer reader drops without a problem: keys without text and levels that are no
// mapping. Entries that fail to parse as a level or an exception are left to that reader, so they
// are not reported twice.
std::vector<LayerProblem> unread_version_entries(const std::string& path, std::string_view text) {
  std::vector<LayerProblem> problems;
  auto parsed = parse_fleet_file(text);
  if (!parsed) return problems;  // the layer reader reports a text that is no YAML
  const Yaml* versions = field(&*parsed, "versions");
  // A versions key with nothing under it is an empty section, not a mistake.
  if (versions == nullptr || versions->is_null()) return problems;
  if (!is_mapping(versions)) {
    problems.push_back({path, "versions: expected a mapping"});
    return problems;
  }
  report_nameless_keys(problems, path, "versions", *versions);
  // Environment files map an application straight to its level, so there is no second layer of
  // keys to check.
  if (path.starts_with("environments/")) return problems;
  // Site and host files: environment, then application, then the exception.
  for (auto it = versions->begin(); it != versions->end(); ++it) {
    const auto env = yaml_key_text(it.key());
    // A key without text was already reported by the call above, and an environment with a null
    // value holds nothing to check.
    if (!env || it.value().is_null()) continue;
    if (!is_mapping(&it.value())) {
      problems.push_back({path, "versions." + *env + ": expected a mapping from application to exception"});
      continue;
    }
    report_nameless_keys(problems, path, "versions." + *env, it.value());
  }
  return problems;
}

// Only collects texts and checks their encoding; parsing is left to read_version_layers.
// fleet.yaml must be readable, while each of the three folders may be missing.
std::expected<FleetFiles, std::string> read_fleet_yaml(const std::filesystem::path& checkout) {
  // The checkout is a clone others push to: everything below its root is reached without a link,
  // so a fleet.yaml or a layer folder that is a link (to the person's own files, say) is refused
  // rather than read as the fleet's.
  auto root = hold_folder_below(checkout, "");
  if (!root) return std::unexpected("fleet.yaml: " + held_failure_text(root.error()));
  FleetFiles files;
  auto fleet = read_text(*root, "fleet.yaml", "fleet.yaml");
  if (!fleet) return std::unexpected(std::move(fleet.error()));
  files.emplace("fleet.yaml", std::move(*fleet));
  for (const char* name : {"environments", "sites", "hosts"}) {
    auto folder = root->folder(name);
    if (!folder) {
      // A folder that is missing or cannot be listed holds nothing; a link there leads elsewhere.
      if (folder.error() == std::errc::too_many_symbolic_link_levels)
        return std::unexpected(std::string(name) + ": " + held_failure_text(folder.error()));
      continue;
    }
    for (const HeldEntry& entry : folder->entries()) {
      // Only the regular files: a linked entry is passed over as a folder of that name is.
      if (entry.kind != HeldKind::kFile || !entry.name.ends_with(".yaml")) continue;
      // The folder and file name form the key that read_version_layers later splits at the slash,
      // so the two must agree on this shape.
      const std::string key = std::string(name) + "/" + entry.name;
      auto text = read_text(*folder, entry.name, key);
      // A listed file that cannot be read ends the whole read with an error, so a caller does not
      // get a set with that layer silently left out.
      if (!text) return std::unexpected(std::move(text.error()));
      files.emplace(key, std::move(*text));
    }
  }
  return files;
}

}  // namespace tavrel::fleet_versions
