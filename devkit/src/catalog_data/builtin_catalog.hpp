#pragma once
// The app manifests built into the program, so that every command knows the lab's applications
// offline, before sign-in and against an older portal. The manifests' YAML texts are the source;
// the build checks them and writes their records into the program as well, so that a run has the
// catalogue without reading them.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "devkit/src/app_manifest/app_manifest.hpp"

namespace tavrel::devkit {

/// One built-in manifest file: "<app>.yaml" and its text.
struct BuiltinManifest {
  std::string_view file;
  std::string_view yaml;
};

/// The built-in manifest files in ascending order of file name.
std::span<const BuiltinManifest> builtin_manifest_files();

/// The checked records of those manifests in table order, as the build wrote them into the
/// program; none in a cross build, which cannot run the packing tool.
std::optional<std::vector<AppManifest>> builtin_catalog_records();

/// The built-in manifests, read and checked, in table order: the build's records, else the texts'
/// reading. They are checked by the build's
/// tests; should one fail anyway, throws std::logic_error("built-in portal/catalog/apps/*.yaml
/// manifests must be valid").
const std::vector<AppManifest>& builtin_app_catalog();

}  // namespace tavrel::devkit
