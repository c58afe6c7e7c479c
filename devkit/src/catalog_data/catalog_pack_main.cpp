// Writes the source that keeps the built-in catalogue's records as C++ data: run by the build over
// the same manifest texts the program embeds, its output compiled into the program (see
// builtin_catalog.hpp). A manifest that fails a check fails the build here. Every member of every
// record is written, in declaration order, so that a record made from the source is the one the
// texts read as.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "devkit/src/app_manifest/app_manifest.hpp"
#include "devkit/src/catalog_data/builtin_catalog.hpp"

namespace tavrel::devkit {
namespace {

// A string literal that reads back as `text`, every byte outside plain ASCII written as a
// three-digit octal escape (so that no digit after it joins it).
void put(std::string& out, const std::string& text) {
  std::string literal = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      literal += '\\';
      literal += c;
    } else if (byte < 0x20 || byte >= 0x7f) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", byte);
      literal += escape;
    } else {
      literal += c;
    }
  }
  literal += '"';
  out += text.find('\0') == std::string::npos ? literal
                                              : "std::string(" + literal + ", " + std::to_string(text.size()) + ")";
}

void put(std::string& out, bool value) { out += value ? "true" : "false"; }
void put(std::string& out, std::uint16_t value) { out += "std::uint16_t{" + std::to_string(value) + "}"; }
void put(std::string& out, std::uint32_t value) { out += "std::uint32_t{" + std::to_string(value) + "u}"; }
void put(std::string& out, std::int64_t value) {
  // The lowest value has no literal of its own.
  out += value == INT64_MIN ? std::string("std::int64_t{INT64_MIN}") : "std::int64_t{" + std::to_string(value) + "LL}";
}

template <class E>
void put_enum(std::string& out, std::string_view name, E value) {
  out += "static_cast<" + std::string(name) + ">(" + std::to_string(static_cast<int>(value)) + ")";
}
void put(std::string& out, AppScope v) { put_enum(out, "AppScope", v); }
void put(std::string& out, DevMode v) { put_enum(out, "DevMode", v); }
void put(std::string& out, ManifestDbAccess v) { put_enum(out, "ManifestDbAccess", v); }
void put(std::string& out, ReplicationKind v) { put_enum(out, "ReplicationKind", v); }
void put(std::string& out, Format v) { put_enum(out, "Format", v); }
void put(std::string& out, KeySource::Kind v) { put_enum(out, "KeySource::Kind", v); }
void put(std::string& out, DbAccess v) { put_enum(out, "DbAccess", v); }

void put(std::string& out, const Scalar& v);
void put(std::string& out, const Run& v);
void put(std::string& out, const KeySource& v);
void put(std::string& out, const RoutePath& v);
void put(std::string& out, const Dependency& v);
void put(std::string& out, const Observability& v);
void put(std::string& out, const Config& v);
void put(std::string& out, const Param& v);
void put(std::string& out, const Task& v);
void put(std::string& out, const TaskFile& v);
void put(std::string& out, const Service& v);
void put(std::string& out, const DevFile& v);
void put(std::string& out, const ToolchainReq& v);
void put(std::string& out, const RuntimeSpec& v);
void put(std::string& out, const ReplicationSpec& v);
void put(std::string& out, const ReanchorSpec& v);
void put(std::string& out, const DatabaseSpec& v);

template <class T>
void put(std::string& out, const std::optional<T>& v) {
  if (v) {
    put(out, *v);
  } else {
    out += "std::nullopt";
  }
}

template <class T>
void put(std::string& out, const std::vector<T>& v) {
  out += "{";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    put(out, v[i]);
  }
  out += "}";
}

template <class T>
void put(std::string& out, const std::map<std::string, T>& v) {
  out += "{";
  bool first = true;
  for (const auto& [key, value] : v) {
    out += first ? "{" : ", {";
    first = false;
    put(out, key);
    out += ", ";
    put(out, value);
    out += "}";
  }
  out += "}";
}

// `Type{first, second, ...}`: every member of a record.
template <class... Members>
void record(std::string& out, std::string_view type, const Members&... members) {
  out += type;
  out += "{";
  bool first = true;
  ((out += first ? "" : ", ", first = false, put(out, members)), ...);
  out += "}";
}

void put(std::string& out, const Scalar& v) {
  out += "Scalar(std::in_place_index<" + std::to_string(v.index()) + ">, ";
  std::visit([&out](const auto& held) { put(out, held); }, v);
  out += ")";
}

void put(std::string& out, const Run& v) {
  if (const auto* line = std::get_if<std::string>(&v)) {
    out += "Run(std::in_place_index<0>, ";
    put(out, *line);
  } else {
    out += "Run(std::in_place_index<1>, std::vector<std::string>";
    put(out, std::get<std::vector<std::string>>(v));
  }
  out += ")";
}

void put(std::string& out, const KeySource& v) { record(out, "KeySource", v.kind, v.text, v.optional, v.value, v.as); }
void put(std::string& out, const RoutePath& v) { record(out, "RoutePath", v.path, v.strip_prefix, v.except); }
void put(std::string& out, const Dependency& v) { record(out, "Dependency", v.dir, v.argv, v.npm_proxy); }
void put(std::string& out, const Observability& v) { record(out, "Observability", v.errors, v.telemetry); }
void put(std::string& out, const Config& v) { record(out, "Config", v.file, v.format, v.render, v.keys); }
void put(std::string& out, const Param& v) { record(out, "Param", v.name, v.label, v.required); }
void put(std::string& out, const Task& v) { record(out, "Task", v.run, v.params, v.db, v.description); }
void put(std::string& out, const TaskFile& v) { record(out, "TaskFile", v.path, v.copy, v.set); }
void put(std::string& out, const Service& v) {
  record(out, "Service", v.description, v.routes, v.port, v.replaces, v.dir, v.run, v.python, v.deps, v.test_users,
         v.observability, v.config, v.process_env, v.debug, v.in_site, v.tasks, v.task_files);
}
void put(std::string& out, const DevFile& v) {
  record(out, "DevFile", v.version, v.environment, v.profile, v.clone, v.services);
}
void put(std::string& out, const ToolchainReq& v) {
  record(out, "ToolchainReq", v.tool, v.version, v.platform, v.check_cmd);
}
void put(std::string& out, const RuntimeSpec& v) {
  record(out, "RuntimeSpec", v.windows_services, v.health_url, v.site_roles);
}
void put(std::string& out, const ReplicationSpec& v) {
  record(out, "ReplicationSpec", v.kind, v.publisher, v.filter, v.configured_by, v.backup_required);
}
void put(std::string& out, const ReanchorSpec& v) {
  record(out, "ReanchorSpec", v.remove_replication, v.fix_orphan_users, v.sql_hooks);
}
void put(std::string& out, const DatabaseSpec& v) {
  record(out, "DatabaseSpec", v.role, v.access, v.default_name, v.lab_name, v.bak_patterns, v.restore_order,
         v.replication, v.reanchor);
}
void put(std::string& out, const AppManifest& v) {
  record(out, "AppManifest", v.format, v.app, v.product, v.scope, v.repository, v.dev_mode, v.depends_on, v.toolchain,
         v.runtime, v.databases, v.shared_databases, v.dev);
}

}  // namespace
}  // namespace tavrel::devkit

int main(int argc, char** argv) {
  using namespace tavrel::devkit;
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavrel_catalog_pack OUTPUT.cpp\n");
    return 2;
  }
  std::vector<ManifestFile> files;
  for (const BuiltinManifest& m : builtin_manifest_files()) files.emplace_back(std::string(m.file), std::string(m.yaml));
  const auto manifests = parse_app_manifests(files);
  if (!manifests) {
    for (const std::string& problem : manifests.error()) std::fprintf(stderr, "tavrel_catalog_pack: %s\n", problem.c_str());
    return 1;
  }
  std::string records;
  for (const AppManifest& manifest : *manifests) {
    records += "      ";
    put(records, manifest);
    records += ",\n";
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Made by tavrel_catalog_pack from devkit/src/catalog_data/apps/*.yaml; do not edit.\n"
      << "#include <cstdint>\n#include <map>\n#include <optional>\n#include <string>\n#include <utility>\n"
      << "#include <variant>\n#include <vector>\n\n"
      << "#include \"devkit/src/catalog_data/builtin_catalog.hpp\"\n\n"
      << "namespace tavrel::devkit {\n\n"
      << "std::optional<std::vector<AppManifest>> builtin_catalog_records() {\n"
      << "  return std::vector<AppManifest>{\n"
      << records << "  };\n}\n\n"
      << "}  // namespace tavrel::devkit\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "tavrel_catalog_pack: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
