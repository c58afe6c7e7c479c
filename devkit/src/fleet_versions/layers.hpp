#pragma once
// The version layers of a fleet checkout, read offline: fleet.yaml's exact pins per server and,
// above them, what each server ought to run from its environment, its site's exceptions and its
// own (environments/, sites/, hosts/). Reading never fails: every defect is a LayerProblem and
// the rest of the checkout is still read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::fleet_versions {

/// The checkout's files: path relative to the checkout ("fleet.yaml", "hosts/WEB1.yaml") to text.
using FleetFiles = std::map<std::string, std::string>;

/// A YAML value as the records layer reads it (mappings in file order), tags kept: see
/// records::yaml_tagged.
using Yaml = nlohmann::ordered_json;

/// The release line a latest-following value follows, in this order.
enum class Line : std::uint8_t { stable, next, release };

/// "stable", "next" or "release".
std::string_view line_name(Line line);

/// One exact version.
struct Exact {
  std::string version;
  friend bool operator==(const Exact&, const Exact&) = default;
};
/// The newest version published on a line.
struct Latest {
  Line line = Line::stable;
  friend bool operator==(const Latest&, const Latest&) = default;
};
/// Keep what the servers already run (an environment's default by purpose; never written).
struct Pinned {
  friend bool operator==(const Pinned&, const Pinned&) = default;
};

/// What a layer gives an application.
using LevelValue = std::variant<Exact, Latest, Pinned>;

/// The version itself, "latest" (any line) or "pinned".
std::string level_value_text(const LevelValue& value);

/// A site's or a server's exception for one application in one environment.
struct LayerException {
  std::optional<std::string> reason;
  std::optional<std::string> until;  ///< YYYY-MM-DD, after which it has expired
  LevelValue value;                  ///< Exact or Latest, never Pinned
  friend bool operator==(const LayerException&, const LayerException&) = default;
};

/// Environment → application → exception.
using ExceptionMap = std::map<std::string, std::map<std::string, LayerException>>;

/// One environment's layer.
struct EnvironmentLevel {
  std::vector<std::string> places;             ///< its sites, in file order
  std::optional<std::string> path;             ///< its environments/<env>.yaml, when it has one
  LevelValue default_value = Pinned{};         ///< for applications it does not name
  std::map<std::string, LevelValue> versions;  ///< application → value
  bool allow_prerelease = false;
};

/// A defect of the checkout: the file's key and what is wrong.
struct LayerProblem {
  std::string path;
  std::string message;
  friend bool operator==(const LayerProblem&, const LayerProblem&) = default;
  friend auto operator<=>(const LayerProblem&, const LayerProblem&) = default;
};

/// (environment, application, HOST).
using PinKey = std::tuple<std::string, std::string, std::string>;

/// Everything the layer files and fleet.yaml say about versions.
struct VersionLayers {
  std::vector<LayerProblem> problems;                        ///< in the order found
  std::map<std::string, EnvironmentLevel> environments;      ///< by environment name
  std::map<std::string, ExceptionMap> site_exceptions;       ///< by site
  std::map<std::string, ExceptionMap> server_exceptions;     ///< by HOST
  std::map<std::string, std::vector<std::string>> server_sites;  ///< HOST → its host file's sites
  std::map<std::string, std::string> server_files;           ///< HOST → its host file's key
  std::map<PinKey, std::string> pins;                        ///< fleet.yaml's exact pins
};

/// Reads fleet.yaml and every regular *.yaml file of environments/, sites/ and hosts/ under
/// `checkout`, each reached from the checkout's root without following a link (a linked entry of
/// a folder is passed over). Fails with "<path>: <reason>" when fleet.yaml or one such file cannot
/// be read or is not UTF-8, and when fleet.yaml or one of the folders is a link; a missing folder
/// is no error.
std::expected<FleetFiles, std::string> read_fleet_yaml(const std::filesystem::path& checkout);

/// The layers of `files`; never fails (see LayerProblem).
VersionLayers read_version_layers(const FleetFiles& files);

/// A value of an environment file's `versions`: "latest", {latest: line} or an exact version.
/// Refuses with "expected an exact version, latest, or {latest: stable|next|release}".
std::expected<LevelValue, std::string> parse_level_value(const Yaml& value);

/// A value under versions.<env>.<app> of a site or host file, with the refusal texts of the
/// fleet's layer format.
std::expected<LayerException, std::string> parse_layer_exception(const Yaml& value);

/// The exceptions of a site or host file's `versions`; each refusal is appended to `problems`
/// as "versions.<env>.<app>: <refusal>" at `path`.
ExceptionMap parse_layer_exceptions(std::vector<LayerProblem>& problems, const std::string& path,
                                    const Yaml* versions);

/// A scalar's text: booleans "true"/"false", numbers as printed (1.10 gives "1.1"), strings
/// trimmed (none when blank); none for anything else, a tagged scalar included.
std::optional<std::string> yaml_scalar_text(const Yaml* value);

/// The texts of a sequence's items (items without text left out); empty for anything else.
std::vector<std::string> yaml_string_list(const Yaml* value);

/// A mapping's entries in file order, keys as their text (`yaml_key_text`; keys without text
/// left out); empty for anything else, a tagged mapping included.
std::vector<std::pair<std::string, const Yaml*>> yaml_mapping_entries(const Yaml* value);

/// A key's text by the rule of `yaml_scalar_text`: a plain key of a core type as the value it
/// stands for (`1.10` gives "1.1", `~` none), a text key trimmed (none when blank), a key under
/// a tag of its own none.
std::optional<std::string> yaml_key_text(std::string_view key);

/// The entries of a layer file's `versions` that the layer reader leaves out without a problem
/// and a rewrite of the block would lose: a `versions` that is no mapping, keys without a name
/// (blank, null or under a tag of their own) and, in site and host files, an environment whose
/// value is no mapping. Empty for a text that is no YAML (the reader reports that itself).
std::vector<LayerProblem> unread_version_entries(const std::string& path, std::string_view text);

/// Server names are upper-cased (ASCII letters only) wherever they become keys.
std::string upper_host(std::string_view name);

}  // namespace tavrel::fleet_versions
