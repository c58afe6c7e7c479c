// Strict reading of devfile records from a parsed YAML value.

#include <fmt/format.h>

#include "cli/src/base/records/yaml_record.hpp"
#include "devkit/src/devfile/devfile.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "devkit/src/devfile/devfile_text.hpp"

namespace tavrel::devkit {

namespace {

using records::OrderedNode;
using Reader = records::OrderedObjectReader;

// Used in both directions: decode_config turns a word into a Format, and format_word turns it
// back. A new format needs a row here for either to know it.
constexpr records::Variant<Format> kFormats[] = {
    {"dotenv", Format::kDotenv}, {"json", Format::kJson}, {"ini", Format::kIni}, {"py", Format::kPy}};
constexpr records::Variant<DbAccess> kDbAccess[] = {
    {"none", DbAccess::kNone}, {"read", DbAccess::kRead}, {"write", DbAccess::kWrite}};

// Builds a decoder for a list of T in which a null value, such as a key with nothing after it,
// counts as an empty list instead of a type error.
template <class T>
auto list_of() {
  return [](const OrderedNode& n) -> std::optional<std::vector<T>> {
    if (n.value().is_null()) return std::vector<T>{};
    return records::Decoder<std::vector<T>>::decode(n);
  };
}

// Same null rule as list_of, for elements that need their own decode function. The function is
// captured by value, so the returned decoder stays usable after this call ends. The decltype takes
// the result type from decode_sequence, so the null branch returns an empty container of the
// matching type.
template <class Fn>
auto list_with(Fn decode_element) {
  return [decode_element](const OrderedNode& n) -> decltype(records::decode_sequence(n, decode_element)) {
    if (n.value().is_null()) return typename decltype(records::decode_sequence(n, decode_element))::value_type{};
    return records::decode_sequence(n, decode_element);
  };
}

// The map counterpart of list_with: null becomes an empty map, otherwise decode_value is run on
// the values.
template <class Fn>
auto map_with(Fn decode_value) {
  return [decode_value](const OrderedNode& n) -> decltype(records::decode_map(n, decode_value)) {
    if (n.value().is_null()) return typename decltype(records::decode_map(n, decode_value))::value_type{};
    return records::decode_map(n, decode_value);
  };
}

std::optional<Scalar> decode_scalar(const OrderedNode& n) {
  const auto& v = n.value();
  if (v.is_string()) return Scalar(v.get<std::string>());
  if (v.is_boolean()) return Scalar(v.get<bool>());
  // The JSON library answers true to is_number_integer for unsigned numbers too, so those are
  // excluded here and range-checked below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return Scalar(v.get<std::int64_t>());
  // Scalar holds signed 64-bit integers. 9223372036854775807 is accepted, while
  // 9223372036854775808 falls through to the failure instead of wrapping to a negative number.
  // Fractions, null, lists and maps end there as well.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return Scalar(static_cast<std::int64_t>(v.get<std::uint64_t>()));
  }
  n.fail("data did not match any variant of untagged enum Scalar");
  return std::nullopt;
}

// A command is written either as one string or as a list of words, and Run keeps which form was
// used. One word that is not a string, as in [npm, 3], fails the whole list. An empty list is
// accepted at this stage.
std::optional<Run> decode_run(const OrderedNode& n) {
  const auto& v = n.value();
  if (v.is_array()) {
    std::vector<std::string> words;
    for (const auto& w : v) {
      if (!w.is_string()) {
        n.fail("data did not match any variant of untagged enum Run");
        return std::nullopt;
      }
      words.push_back(w.get<std::string>());
    }
    return Run(std::move(words));
  }
  if (v.is_string()) return Run(v.get<std::string>());
  n.fail("data did not match any variant of untagged enum Run");
  return std::nullopt;
}

// Turns the written form of a source into the one kind it names.
std::expected<KeySource, std::string> key_source_from_raw(
    const std::optional<std::string>& render, const std::optional<std::string>& vault,
    const std::optional<std::string>& url, const std::optional<bool>& host,
    const std::optional<Scalar>& value, const std::optional<std::string>& db,
    const std::optional<std::string>& as, const std::optional<bool>& optional) {
  const std::string kExactlyOne = "exactly one of render, vault, url, host, value or db";
  // Counts the sources that were written, not their values, so host: false counts as given. db is
  // left out because it may be accompanied by as and is handled on its own.
  const int given = render.has_value() + vault.has_value() + url.has_value() + host.has_value() + value.has_value();
  KeySource source;
  // Either db or as selects the database kind, and any other source beside them is refused. With
  // as alone, text is left empty.
  if (db || as) {
    if (given != 0) return std::unexpected(kExactlyOne);
    source.kind = KeySource::Kind::kDb;
    source.text = db.value_or("");
    source.as = as;
  } else {
    // Refuses both none and several: an empty source counts 0, and render together with url counts
    // 2.
    if (given != 1) return std::unexpected(kExactlyOne);
    if (render) {
      source.kind = KeySource::Kind::kRender;
      source.text = *render;
    } else if (vault) {
      source.kind = KeySource::Kind::kVault;
      source.text = *vault;
    } else if (url) {
      source.kind = KeySource::Kind::kUrl;
      source.text = *url;
    } else if (host) {
      // host: false passes the count as the one source given, so it has to be turned down here
      // with its own message.
      if (!*host) return std::unexpected(std::string("host: true (or another source)"));
      source.kind = KeySource::Kind::kHost;
    } else {
      source.kind = KeySource::Kind::kValue;
      source.value = *value;
    }
  }
  if (optional) {
    // Tests whether optional was written, not what it says, so optional: false beside render is
    // refused too.
    if (source.kind != KeySource::Kind::kVault) return std::unexpected(std::string("optional only with vault"));
    source.optional = *optional;
  }
  return source;
}

// Works in two steps: read the fields as written, then let key_source_from_raw decide which single
// kind they name. It serves both config keys and process_env, so the two accept the same sources.
std::optional<KeySource> decode_key_source(const OrderedNode& node) {
  return records::decode_record_or_null(node, [](const OrderedNode& n) -> std::optional<KeySource> {
    Reader r(n, "RawSource");
    auto render = r.optional<std::string>("render");
    auto vault = r.optional<std::string>("vault");
    auto url = r.optional<std::string>("url");
    auto host = r.optional<bool>("host");
    auto value = r.optional("value", decode_scalar);
    auto db = r.optional<std::string>("db");
    auto as = r.optional<std::string>("as");
    auto optional = r.optional<bool>("optional");
    // No names are passed in, so the accepted keys can only come from the reads above. A new field
    // must be read before this call, here and in the other decoders.
    r.deny_unknown();
    // The 0 is a throwaway value; only whether finishing succeeded matters. Stopping here keeps
    // the choice of kind from running on fields that failed to decode.
    auto done = r.finish(0);
    if (!done) return std::nullopt;
    auto source = key_source_from_raw(render, vault, url, host, value, db, as, optional);
    if (!source) {
      // The conflict concerns the combination of keys, so it is reported on the source as a whole
      // and not on one of its fields.
      n.fail(source.error());
      return std::nullopt;
    }
    return *source;
  });
}

// Only path must be written. Without the others the prefix is kept and there are no exceptions.
std::optional<RoutePath> decode_route(const OrderedNode& node) {
  return records::decode_record_or_null(node, [](const OrderedNode& n) {
    Reader r(n, "RoutePath");
    RoutePath out;
    out.path = r.required<std::string>("path");
    out.strip_prefix = r.defaulted("strip_prefix", false);
    out.except = r.defaulted("except", std::vector<std::string>{}, list_of<std::string>());
    r.deny_unknown();
    return r.finish(std::move(out));
  });
}

std::optional<Dependency> decode_dependency(const OrderedNode& node) {
  return records::decode_record_or_null(node, [](const OrderedNode& n) {
    Reader r(n, "Dependency");
    Dependency out;
    out.dir = r.required<std::string>("dir");
    // An empty list decodes without complaint, so code using argv cannot take a first word for
    // granted on the strength of this decoder.
    out.argv = r.required("argv", list_of<std::string>());
    out.npm_proxy = r.defaulted("npm_proxy", false);
    r.deny_unknown();
    return r.finish(std::move(out));
  });
}

// This and decode_config read their record directly, without decode_record_or_null, and are
// reached only through r.optional in decode_service. An absent block therefore stays an empty
// optional.
std::optional<Observability> decode_observability(const OrderedNode& n) {
  Reader r(n, "Observability");
  Observability out;
  out.errors = r.required<std::string>("errors");
  out.telemetry = r.optional<std::string>("telemetry");
  r.deny_unknown();
  return r.finish(std::move(out));
}

std::optional<Config> decode_config(const OrderedNode& n) {
  Reader r(n, "Config");
  Config out;
  out.file = r.required<std::string>("file");
  // A config with no format is treated as dotenv; a written one must be a word from kFormats.
  out.format = r.defaulted("format", Format::kDotenv, records::variants(kFormats));
  out.render = r.optional<std::string>("render");
  out.keys = r.required("keys", map_with(decode_key_source));
  r.deny_unknown();
  return r.finish(std::move(out));
}

std::optional<Param> decode_param(const OrderedNode& node) {
  return records::decode_record_or_null(node, [](const OrderedNode& n) {
    Reader r(n, "Param");
    Param out;
    out.name = r.required<std::string>("name");
    out.label = r.required<std::string>("label");
    out.required = r.defaulted("required", false);
    r.deny_unknown();
    return r.finish(std::move(out));
  });
}

std::optional<Task> decode_task(const OrderedNode& node) {
  return records::decode_record_or_null(node, [](const OrderedNode& n) {
    Reader r(n, "Task");
    Task out;
    out.run = r.required("run", decode_run);
    out.params = r.defaulted("params", std::vector<Param>{}, list_with(decode_param));
    // Database access has to be asked for: a task that says nothing gets kNone.
    out.db = r.defaulted("db", DbAccess::kNone, records::variants(kDbAccess));
    out.description = r.optional<std::string>("description");
    r.deny_unknown();
    return r.finish(std::move(out));
  });
}

std::optional<TaskFile> decode_task_file(const OrderedNode& node) {
  return records::decode_record_or_null(node, [](const OrderedNode& n) {
    Reader r(n, "TaskFile");
    TaskFile out;
    out.path = r.required<std::string>("path");
    out.copy = r.required<std::string>("copy");
    out.set = r.defaulted("set", std::map<std::string, std::string>{},
                          map_with([](const OrderedNode& v) { return records::decode<std::string>(v); }));
    r.deny_unknown();
    return r.finish(std::move(out));
  });
}

// Ties the smaller decoders together: routes, dependencies, tasks, task files and key sources are
// each handed to list_with or map_with. Only port and run are required. Rules that span several
// fields, such as python with debug, are not tested here but in check_devfile.
std::optional<Service> decode_service(const OrderedNode& node) {
  return records::decode_record_or_null(node, [](const OrderedNode& n) {
    Reader r(n, "Service");
    Service out;
    out.description = r.optional<std::string>("description");
    out.routes = r.defaulted("routes", std::vector<RoutePath>{}, list_with(decode_route));
    out.port = r.required<std::uint16_t>("port");
    out.replaces = r.defaulted("replaces", std::vector<std::string>{}, list_of<std::string>());
    out.dir = r.optional<std::string>("dir");
    out.run = r.required<std::string>("run");
    out.python = r.defaulted("python", false);
    out.deps = r.defaulted("deps", std::vector<Dependency>{}, list_with(decode_dependency));
    out.test_users = r.defaulted("test_users", std::vector<std::string>{}, list_of<std::string>());
    out.observability = r.optional("observability", decode_observability);
    out.config = r.optional("config", decode_config);
    out.process_env = r.defaulted("process_env", std::map<std::string, KeySource>{}, map_with(decode_key_source));
    // Kept optional, unlike the flags with a default, so that a written false differs from nothing
    // written. The checks need this: a python service is refused for debug: false but passes when
    // the key is absent.
    out.debug = r.optional<bool>("debug");
    out.in_site = r.defaulted("in_site", false);
    out.tasks = r.defaulted("tasks", std::map<std::string, Task>{}, map_with(decode_task));
    out.task_files = r.defaulted("task_files", std::vector<TaskFile>{}, list_with(decode_task_file));
    r.deny_unknown();
    return r.finish(std::move(out));
  });
}

}  // namespace

// Top of the decoder tree; services leads into decode_service and from there to everything below.
// It settles shape and types only.
std::optional<DevFile> decode_devfile(const OrderedNode& node) {
  return records::decode_record_or_null(node, [](const OrderedNode& n) {
    Reader r(n, "DevFile");
    DevFile out;
    out.version = r.required<std::uint32_t>("version");
    out.environment = r.required<std::string>("environment");
    out.profile = r.optional<std::string>("profile");
    out.clone = r.optional<std::string>("clone");
    out.services = r.required("services", map_with(decode_service));
    r.deny_unknown();
    return r.finish(std::move(out));
  });
}

// Decodes a value that is already parsed and does not run check_devfile. A caller that needs the
// rules enforced should use parse_devfile_text or run the check itself.
std::expected<DevFile, records::RecordError> read_devfile_value(const nlohmann::ordered_json& value) {
  return records::read_record(value, decode_devfile);
}

// Goes through three stages, each run only if the one before succeeded: YAML syntax, record shape,
// then the rules. The first two report a single error, while the last reports all problems found.
// Each problem starts with the devfile name.
std::expected<DevFile, std::string> parse_devfile_text(std::string_view text) {
  auto value = records::parse_yaml_strict(text);
  if (!value) return std::unexpected(fmt::format("{}: {}", kDevfileName, value.error().placed()));
  auto devfile = read_devfile_value(*value);
  if (!devfile) return std::unexpected(fmt::format("{}: {}", kDevfileName, devfile.error().placed()));
  // Runs on a fully decoded devfile, so the checks can count on required fields having been read.
  const std::vector<std::string> problems = check_devfile(*devfile);
  if (problems.empty()) return std::move(*devfile);
  std::string out;
  for (const std::string& problem : problems) {
    // Newlines go between problems, not after the last. A python service on port 60000 with debug:
    // false gives two lines, one for the debug key and one for the port.
    if (!out.empty()) out += "\n";
    out += fmt::format("{}: {}", kDevfileName, problem);
  }
  return std::unexpected(std::move(out));
}

// The returned pointer refers into devfile.services, so it is valid only while that devfile lives
// and the entry stays in place; do not pass a temporary. An unknown name fails with a list of the
// services that do exist.
std::expected<const Service*, std::string> devfile_service(const DevFile& devfile, std::string_view name) {
  auto found = devfile.services.find(std::string(name));
  if (found != devfile.services.end()) return &found->second;
  std::string names;
  for (const auto& [service, _] : devfile.services) {
    if (!names.empty()) names += ", ";
    names += service;
  }
  return std::unexpected(fmt::format("{} has no service {} (it has: {})", kDevfileName, tavrel::quoted(name), names));
}

// Returns the position of an exact match in kConnectionForms, so reordering that table changes the
// results. An unknown form gives nullopt.
std::optional<std::size_t> connection_form_index(std::string_view as) {
  for (std::size_t i = 0; i < std::size(kConnectionForms); ++i) {
    if (kConnectionForms[i] == as) return i;
  }
  return std::nullopt;
}

// Looks the word up in the same table that decoding uses, so what is printed here can be read back
// from a devfile.
std::string_view format_word(Format format) { return records::variant_word(kFormats, format); }

std::string_view db_access_word(DbAccess access) { return records::variant_word(kDbAccess, access); }

}  // namespace tavrel::devkit
