#pragma once
// The devfile: a repository's development recipe (`.tavrel/dev.yaml`, or the `dev` key of an app
// manifest). Its records, their strict reading from YAML, their written forms and their checks.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/records/record_reader.hpp"

namespace tavrel::devkit {

/// The format of a service's configuration file.
enum class Format { kDotenv, kJson, kIni, kPy };

/// A fixed value: a text, a signed 64-bit integer or a boolean.
using Scalar = std::variant<std::string, std::int64_t, bool>;

/// Where one configuration key or process variable takes its value from.
struct KeySource {
  enum class Kind { kRender, kVault, kUrl, kHost, kValue, kDb };
  Kind kind = Kind::kHost;
  /// The render template, Vault reference, URL template or database name.
  std::string text;
  /// Vault only: the secret may be missing.
  bool optional = false;
  /// Value only.
  Scalar value;
  /// Db only: the connection form (`as`), when given.
  std::optional<std::string> as;
  friend bool operator==(const KeySource&, const KeySource&) = default;
};

/// One environment path routed to a service.
struct RoutePath {
  std::string path;
  bool strip_prefix = false;
  std::vector<std::string> except;
  friend bool operator==(const RoutePath&, const RoutePath&) = default;
};

/// One dependency installation of a service.
struct Dependency {
  std::string dir;
  std::vector<std::string> argv;
  bool npm_proxy = false;
  friend bool operator==(const Dependency&, const Dependency&) = default;
};

/// The identifiers a service's errors and telemetry are reported under.
struct Observability {
  std::string errors;
  std::optional<std::string> telemetry;
  friend bool operator==(const Observability&, const Observability&) = default;
};

/// The configuration file written for a service.
struct Config {
  std::string file;
  Format format = Format::kDotenv;
  std::optional<std::string> render;
  std::map<std::string, KeySource> keys;
  friend bool operator==(const Config&, const Config&) = default;
};

/// What a task does to the service's databases (the devfile's own words: none, read, write).
enum class DbAccess { kNone, kRead, kWrite };

/// A task's command: one command line, or its words.
using Run = std::variant<std::string, std::vector<std::string>>;

/// A value the person supplies when running a task.
struct Param {
  std::string name;
  std::string label;
  bool required = false;
  friend bool operator==(const Param&, const Param&) = default;
};

/// A named one-off command of a service.
struct Task {
  Run run;
  std::vector<Param> params;
  /// `none` when the devfile leaves it out.
  DbAccess db = DbAccess::kNone;
  std::optional<std::string> description;
  friend bool operator==(const Task&, const Task&) = default;
};

/// A file generated from a copy of another with settings applied.
struct TaskFile {
  std::string path;
  std::string copy;
  std::map<std::string, std::string> set;
  friend bool operator==(const TaskFile&, const TaskFile&) = default;
};

/// One service that runs on the developer's computer.
struct Service {
  std::optional<std::string> description;
  std::vector<RoutePath> routes;
  std::uint16_t port = 0;
  std::vector<std::string> replaces;
  std::optional<std::string> dir;
  std::string run;
  bool python = false;
  std::vector<Dependency> deps;
  std::vector<std::string> test_users;
  std::optional<Observability> observability;
  std::optional<Config> config;
  std::map<std::string, KeySource> process_env;
  /// Whether the debugger is opened (its kind follows the service's runtime).
  std::optional<bool> debug;
  bool in_site = false;
  std::map<std::string, Task> tasks;
  std::vector<TaskFile> task_files;
  friend bool operator==(const Service&, const Service&) = default;
};

/// The whole devfile.
struct DevFile {
  std::uint32_t version = 0;
  std::string environment;
  std::optional<std::string> profile;
  std::optional<std::string> clone;
  std::map<std::string, Service> services;
  friend bool operator==(const DevFile&, const DevFile&) = default;
};

/// The file name every devfile message begins with.
inline constexpr std::string_view kDevfileName = ".tavrel/dev.yaml";

/// The host of the public Git hosting service that `clone` addresses must name.
inline constexpr std::string_view kPublicGitHost = "gitlab.com";

/// The words of `as`, in the order of their numbers 0 to 9.
inline constexpr std::string_view kConnectionForms[] = {
    "sqlalchemy", "sqlalchemy_pymssql", "odbc", "jdbc", "dotnet",
    "host",       "port",               "database", "username", "password"};

/// Reads a devfile record from a parsed YAML value; problems go to the node with their places.
std::optional<DevFile> decode_devfile(const records::OrderedNode& node);

/// Reads a devfile from a parsed YAML value: the first problem, with its dotted place.
std::expected<DevFile, records::RecordError> read_devfile_value(const nlohmann::ordered_json& value);

/// Reads and checks a devfile text. Fails with ".tavrel/dev.yaml: " and the parser's or reader's
/// message, or with every check problem, each on its own line behind that prefix.
std::expected<DevFile, std::string> parse_devfile_text(std::string_view text);

/// Every problem of a devfile that reads, in the order of the rules (empty: usable).
std::vector<std::string> check_devfile(const DevFile& devfile);

/// The devfile in its written form: keys in declared order, empty and default values left out
/// as the YAML form leaves them. `write_yaml` of it is the YAML text; sorted, the JSON form.
nlohmann::ordered_json devfile_to_value(const DevFile& devfile);

/// The devfile as YAML text.
std::string write_devfile_yaml(const DevFile& devfile);

/// The named service, or ".tavrel/dev.yaml has no service "web" (it has: api, worker)".
std::expected<const Service*, std::string> devfile_service(const DevFile& devfile, std::string_view name);

/// The problem of a process variable a computer must never set this way, or none.
std::optional<std::string> check_service_env_rules(std::string_view name, std::string_view value);

/// The number 0..9 of a connection form word (exact), or none.
std::optional<std::size_t> connection_form_index(std::string_view as);

/// The devfile's word of a configuration format.
std::string_view format_word(Format format);
/// The devfile's word of a task's database access.
std::string_view db_access_word(DbAccess access);

}  // namespace tavrel::devkit
