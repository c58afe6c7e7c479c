#include "devkit/src/catalog_data/builtin_catalog.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel::devkit {

namespace {

constexpr const char* kInvalidBuiltin = "built-in portal/catalog/apps/*.yaml manifests must be valid";

// The records the build checked and packed; none when the text is not the packed form.
std::optional<std::vector<AppManifest>> read_packed_catalog(std::string_view packed) {
  const auto records = nlohmann::ordered_json::parse(packed, nullptr, false);
  if (!records.is_array()) return std::nullopt;
  std::vector<AppManifest> manifests;
  manifests.reserve(records.size());
  for (const auto& record : records) {
    auto manifest = read_app_manifest(record);
    if (!manifest) return std::nullopt;
    manifests.push_back(std::move(*manifest));
  }
  return manifests;
}

std::vector<AppManifest> read_manifest_texts() {
  std::vector<ManifestFile> files;
  for (const BuiltinManifest& m : builtin_manifest_files()) files.emplace_back(std::string(m.file), std::string(m.yaml));
  auto parsed = parse_app_manifests(files);
  if (!parsed) throw std::logic_error(kInvalidBuiltin);
  return std::move(*parsed);
}

}  // namespace

const std::vector<AppManifest>& builtin_app_catalog() {
  // Read once per process: the table is constant, and reading it has no effect outside.
  static const std::vector<AppManifest> manifests = [] {
    const std::string_view packed = builtin_catalog_packed();
    if (packed.empty()) return read_manifest_texts();
    auto records = read_packed_catalog(packed);
    if (!records) throw std::logic_error(kInvalidBuiltin);
    return std::move(*records);
  }();
  return manifests;
}

}  // namespace tavrel::devkit
