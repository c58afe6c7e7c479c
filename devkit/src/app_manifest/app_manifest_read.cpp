// Strict reading and the written forms of app manifests.

#include "cli/src/base/records/yaml_record.hpp"
#include "cli/src/base/records/yaml_write.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"

namespace tavrel::devkit {

namespace {

using records::OrderedNode;
using Reader = records::OrderedObjectReader;
using Json = nlohmann::ordered_json;

// The tables serve both directions: variants() reads a word through them, and variant_word()
// writes it. A new enumerator needs its row here to be readable. The words are matched exactly, so
// "Platform" is no scope.
constexpr records::Variant<AppScope> kScopes[] = {
    {"platform", AppScope::kPlatform}, {"transversal", AppScope::kTransversal}, {"domain", AppScope::kDomain}};
constexpr records::Variant<DevMode> kDevModes[] = {{"host_proxy", DevMode::kHostProxy}, {"remote_ssh", DevMode::kRemoteSsh}};
constexpr records::Variant<ManifestDbAccess> kAccess[] = {{"read", ManifestDbAccess::kRead}, {"write", ManifestDbAccess::kWrite}};
constexpr records::Variant<ReplicationKind> kKinds[] = {
    {"transactional", ReplicationKind::kTransactional}, {"merge", ReplicationKind::kMerge}, {"local", ReplicationKind::kLocal}};

// Wraps a decoder so that a key with nothing after it, such as "depends_on:", reads as an empty
// list or map instead of going to the decoder. The return type is taken from the wrapped decoder,
// and its value_type supplies the empty value.
template <class Fn>
auto null_as_empty(Fn decode) {
  return [decode](const OrderedNode& n) -> decltype(decode(n)) {
    if (n.value().is_null()) return typename decltype(decode(n))::value_type{};
    return decode(n);
  };
}

// The decoder of the optional lists of texts, where a null stands for an empty list.
auto texts() {
  return null_as_empty([](const OrderedNode& n) { return records::decode<std::vector<std::string>>(n); });
}

// The reading is strict about types: "version: 21" is refused as an integer, and the number has to
// be quoted to be a text.
std::optional<ToolchainReq> decode_tool(const OrderedNode& node) {
  return records::decode_record_or_null(node, [](const OrderedNode& n) {
    Reader r(n, "ToolchainReq");
    ToolchainReq out;
    out.tool = r.required<std::string>("tool");
    out.version = r.optional<std::string>("version");
    out.platform = r.optional<std::string>("platform");
    out.check_cmd = r.optional<std::string>("check_cmd");
    // No list of keys is given here, so the known keys are those asked for above. It has to stay
    // after the last read, or a key read later would be refused as unknown.
    r.deny_unknown();
    return r.finish(std::move(out));
  });
}

// No key is required here, so both "runtime:" with nothing after it and an empty mapping give a
// RuntimeSpec with its defaults.
std::optional<RuntimeSpec> decode_runtime(const OrderedNode& node) {
  return records::decode_record_or_null(node, [](const OrderedNode& n) {
    Reader r(n, "RuntimeSpec");
    RuntimeSpec out;
    out.windows_services = r.defaulted("windows_services", std::vector<std::string>{}, texts());
    out.health_url = r.optional<std::string>("health_url");
    out.site_roles = r.defaulted("site_roles", std::vector<std::string>{}, texts());
    r.deny_unknown();
    return r.finish(std::move(out));
  });
}

// Whether a publisher fits the kind is not judged here. That rule belongs to check_app_manifest,
// which sees the whole record.
std::optional<ReplicationSpec> decode_replication(const OrderedNode& node) {
  return records::decode_record_or_null(node, [](const OrderedNode& n) {
    Reader r(n, "ReplicationSpec");
    ReplicationSpec out;
    // The one required key of this record. A replication key with nothing after it reads as an
    // empty mapping and therefore fails with "missing field `kind`".
    out.kind = r.required("kind", records::variants(kKinds));
    out.publisher = r.optional<std::string>("publisher");
    out.filter = r.optional<std::string>("filter");
    out.configured_by = r.optional<std::string>("configured_by");
    out.backup_required = r.defaulted("backup_required", false);
    r.deny_unknown();
    return r.finish(std::move(out));
  });
}

// What is left out stays off: both switches default to false and the hooks to an empty list.
std::optional<ReanchorSpec> decode_reanchor(const OrderedNode& node) {
  return records::decode_record_or_null(node, [](const OrderedNode& n) {
    Reader r(n, "ReanchorSpec");
    ReanchorSpec out;
    out.remove_replication = r.defaulted("remove_replication", false);
    out.fix_orphan_users = r.defaulted("fix_orphan_users", false);
    out.sql_hooks = r.defaulted("sql_hooks", std::vector<std::string>{}, texts());
    r.deny_unknown();
    return r.finish(std::move(out));
  });
}

// The nested records go through their own decoders, and an error inside one carries the path to
// it, for example "databases[0].replication: missing field `kind`".
std::optional<DatabaseSpec> decode_database(const OrderedNode& node) {
  return records::decode_record_or_null(node, [](const OrderedNode& n) {
    Reader r(n, "DatabaseSpec");
    DatabaseSpec out;
    out.role = r.required<std::string>("role");
    out.access = r.required("access", records::variants(kAccess));
    out.default_name = r.required<std::string>("default_name");
    out.lab_name = r.required<std::string>("lab_name");
    out.bak_patterns = r.defaulted("bak_patterns", std::vector<std::string>{}, texts());
    out.restore_order = r.defaulted<std::uint32_t>("restore_order", 0);
    // Required although ReplicationSpec has a default kind, so a manifest has to state even that a
    // database is local.
    out.replication = r.required("replication", decode_replication);
    out.reanchor = r.defaulted("reanchor", ReanchorSpec{}, decode_reanchor);
    r.deny_unknown();
    return r.finish(std::move(out));
  });
}

// The root of the decoders. The order of the reads matters to the messages too, since the refusal
// of an unknown key lists the known ones in this order.
std::optional<AppManifest> decode_manifest(const OrderedNode& node) {
  return records::decode_record_or_null(node, [](const OrderedNode& n) {
    Reader r(n, "AppManifest");
    AppManifest out;
    out.format = r.required<std::uint32_t>("format");
    out.app = r.required<std::string>("app");
    out.product = r.required<std::string>("product");
    out.scope = r.required("scope", records::variants(kScopes));
    out.repository = r.required<std::string>("repository");
    out.dev_mode = r.defaulted("dev_mode", DevMode::kHostProxy, records::variants(kDevModes));
    out.depends_on = r.defaulted("depends_on", std::vector<std::string>{}, texts());
    // decode_sequence hands each element to decode_tool, and the wrapper in front of it lets a
    // bare "toolchain:" pass as an empty list.
    out.toolchain = r.defaulted("toolchain", std::vector<ToolchainReq>{},
                                null_as_empty([](const OrderedNode& v) { return records::decode_sequence(v, decode_tool); }));
    out.runtime = r.defaulted("runtime", RuntimeSpec{}, decode_runtime);
    out.databases = r.defaulted("databases", std::vector<DatabaseSpec>{},
                                null_as_empty([](const OrderedNode& v) { return records::decode_sequence(v, decode_database); }));
    // The keys of this mapping are database names and therefore free; only the values are held to
    // the words of kAccess. The result is a std::map, so the order of the input is lost and the
    // names are sorted.
    out.shared_databases = r.defaulted(
        "shared_databases", std::map<std::string, ManifestDbAccess>{},
        null_as_empty([](const OrderedNode& v) { return records::decode_map(v, records::variants(kAccess)); }));
    // Stays without a value when the key is missing, which is how the checks and the lookup by
    // recipe tell an app that has no recipe.
    out.dev = r.optional("dev", decode_devfile);
    r.deny_unknown();
    return r.finish(std::move(out));
  });
}

// Only an absent text is left out. One that is present but empty is written, so the two stay
// distinct.
void put_text(Json& out, const char* key, const std::optional<std::string>& text) {
  if (text) out[key] = *text;
}
// Leaving out an empty list loses nothing, as the decoders read a missing list as an empty one.
void put_list(Json& out, const char* key, const std::vector<std::string>& list) {
  if (!list.empty()) out[key] = list;
}

}  // namespace

std::string_view scope_word(AppScope scope) { return records::variant_word(kScopes, scope); }
std::string_view dev_mode_word(DevMode mode) { return records::variant_word(kDevModes, mode); }

// Gives the record its shape only. Values are not judged, so a manifest with format 2 passes here
// and is refused by check_app_manifest.
std::expected<AppManifest, std::string> read_app_manifest(const nlohmann::ordered_json& value) {
  auto manifest = records::read_record(value, decode_manifest);
  if (!manifest) return std::unexpected(manifest.error().placed());
  return std::move(*manifest);
}

// ordered_json keeps keys in the order of insertion, so the order of these statements is the order
// of the written text. The keys have to match those of the decoders, which refuse unknown ones.
nlohmann::ordered_json manifest_to_value(const AppManifest& m) {
  Json out = Json::object();
  out["format"] = m.format;
  out["app"] = m.app;
  out["product"] = m.product;
  out["scope"] = std::string(scope_word(m.scope));
  out["repository"] = m.repository;
  // Written even when the manifest left it to its default, so the written form shows host_proxy
  // where the input said nothing.
  out["dev_mode"] = std::string(dev_mode_word(m.dev_mode));
  put_list(out, "depends_on", m.depends_on);
  if (!m.toolchain.empty()) {
    Json tools = Json::array();
    for (const ToolchainReq& t : m.toolchain) {
      Json tool = Json::object();
      tool["tool"] = t.tool;
      put_text(tool, "version", t.version);
      put_text(tool, "platform", t.platform);
      put_text(tool, "check_cmd", t.check_cmd);
      tools.push_back(std::move(tool));
    }
    out["toolchain"] = std::move(tools);
  }
  // The runtime mapping is written even when it is empty, as "runtime: {}", unlike the lists and
  // mappings around it.
  Json runtime = Json::object();
  put_list(runtime, "windows_services", m.runtime.windows_services);
  put_text(runtime, "health_url", m.runtime.health_url);
  put_list(runtime, "site_roles", m.runtime.site_roles);
  out["runtime"] = std::move(runtime);
  if (!m.databases.empty()) {
    Json databases = Json::array();
    for (const DatabaseSpec& d : m.databases) {
      Json db = Json::object();
      db["role"] = d.role;
      db["access"] = std::string(records::variant_word(kAccess, d.access));
      db["default_name"] = d.default_name;
      db["lab_name"] = d.lab_name;
      put_list(db, "bak_patterns", d.bak_patterns);
      db["restore_order"] = d.restore_order;
      Json replication = Json::object();
      replication["kind"] = std::string(records::variant_word(kKinds, d.replication.kind));
      put_text(replication, "publisher", d.replication.publisher);
      put_text(replication, "filter", d.replication.filter);
      put_text(replication, "configured_by", d.replication.configured_by);
      // The switches and restore_order are written at their defaults as well, so a database entry
      // shows the values in force.
      replication["backup_required"] = d.replication.backup_required;
      db["replication"] = std::move(replication);
      Json reanchor = Json::object();
      reanchor["remove_replication"] = d.reanchor.remove_replication;
      reanchor["fix_orphan_users"] = d.reanchor.fix_orphan_users;
      put_list(reanchor, "sql_hooks", d.reanchor.sql_hooks);
      db["reanchor"] = std::move(reanchor);
      databases.push_back(std::move(db));
    }
    out["databases"] = std::move(databases);
  }
  if (!m.shared_databases.empty()) {
    Json shared = Json::object();
    // Walking a std::map gives the names in sorted order, so {b: read, a: write} is written with a
    // first.
    for (const auto& [name, access] : m.shared_databases) shared[name] = std::string(records::variant_word(kAccess, access));
    out["shared_databases"] = std::move(shared);
  }
  if (m.dev) out["dev"] = devfile_to_value(*m.dev);
  return out;
}

// The change from ordered_json to json is what sorts the keys, since the latter keeps its objects
// in a sorted map.
nlohmann::json serialize_app_manifest(const AppManifest& manifest) { return nlohmann::json(manifest_to_value(manifest)); }

std::string serialize_app_manifest_yaml(const AppManifest& manifest) {
  return records::write_yaml(manifest_to_value(manifest));
}

std::string serialize_app_manifests_yaml(const std::vector<AppManifest>& manifests) {
  // Made an array from the start, so that no manifests give an empty sequence rather than a null.
  Json list = Json::array();
  for (const AppManifest& m : manifests) list.push_back(manifest_to_value(m));
  return records::write_yaml(list);
}

}  // namespace tavrel::devkit
