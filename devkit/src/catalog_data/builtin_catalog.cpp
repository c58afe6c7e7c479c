#include "devkit/src/catalog_data/builtin_catalog.hpp"

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tavrel::devkit {

const std::vector<AppManifest>& builtin_app_catalog() {
  // Made once per process: the table is constant, and making it has no effect outside.
  static const std::vector<AppManifest> manifests = [] {
    if (auto records = builtin_catalog_records()) return std::move(*records);
    std::vector<ManifestFile> files;
    for (const BuiltinManifest& m : builtin_manifest_files()) files.emplace_back(std::string(m.file), std::string(m.yaml));
    auto parsed = parse_app_manifests(files);
    if (!parsed) throw std::logic_error("built-in portal/catalog/apps/*.yaml manifests must be valid");
    return std::move(*parsed);
  }();
  return manifests;
}

}  // namespace tavrel::devkit
