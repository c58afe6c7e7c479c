// Writes the source that keeps the built-in catalogue in its packed form: run by the build over
// the same manifest texts the program embeds, its output compiled into the program (see
// builtin_catalog.hpp). A manifest that fails a check fails the build here.

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "devkit/src/app_manifest/app_manifest.hpp"
#include "devkit/src/catalog_data/builtin_catalog.hpp"

namespace {

constexpr std::string_view kPackDelimiter = "tavrel_catalog";

}  // namespace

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
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const AppManifest& manifest : *manifests) records.push_back(manifest_to_value(manifest));
  const std::string text = records.dump();
  if (text.find(")" + std::string(kPackDelimiter) + "\"") != std::string::npos) {
    std::fprintf(stderr, "tavrel_catalog_pack: the catalogue holds the raw string's delimiter\n");
    return 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Made by tavrel_catalog_pack from devkit/src/catalog_data/apps/*.yaml; do not edit.\n"
      << "#include \"devkit/src/catalog_data/builtin_catalog.hpp\"\n\n"
      << "namespace tavrel::devkit {\nnamespace {\n"
      << "constexpr char kPackedCatalog[] = R\"" << kPackDelimiter << "(" << text << ")" << kPackDelimiter << "\";\n"
      << "}  // namespace\n\n"
      << "std::string_view builtin_catalog_packed() { return {kPackedCatalog, sizeof kPackedCatalog - 1}; }\n\n"
      << "}  // namespace tavrel::devkit\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "tavrel_catalog_pack: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
