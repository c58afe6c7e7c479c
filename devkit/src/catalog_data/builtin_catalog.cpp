#include "devkit/src/catalog_data/builtin_catalog.hpp"

#include <stdexcept>

namespace tavrel::devkit {

const std::vector<AppManifest>& builtin_app_catalog() {
  // Read once per process: the table is constant, and reading it has no effect outside.
  static const std::vector<AppManifest> manifests = [] {
    std::vector<ManifestFile> files;
    for (const BuiltinManifest& m : builtin_manifest_files()) files.emplace_back(std::string(m.file), std::string(m.yaml));
    auto parsed = parse_app_manifests(files);
    if (!parsed) throw std::logic_error("built-in portal/catalog/apps/*.yaml manifests must be valid");
    return std::move(*parsed);
  }();
  return manifests;
}

}  // namespace tavrel::devkit
