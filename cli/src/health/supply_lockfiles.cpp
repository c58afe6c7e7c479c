/*
 * Recognises Cargo and pnpm lockfiles by path and reads the registry packages and their locked
 * versions out of them. The kind decides the reader: Cargo.lock is scanned as text, block by
 * block, while pnpm-lock.yaml is parsed as YAML. The Cargo reader gives an empty list when it
 * finds nothing; the pnpm reader gives nullopt for a document it cannot use, which the caller
 * turns into a warning.
 */
#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/health/supply.hpp"

namespace tavrel::health {
std::string_view ecosystem_name(Ecosystem ecosystem) { return ecosystem == Ecosystem::kCargo ? "cargo" : "pnpm"; }

std::optional<Ecosystem> lockfile_kind(std::string_view path) {
  const auto parts = split_at(path, '/');
  // A node_modules folder at any depth rules the path out, since a lockfile there belongs to an
  // installed package.
  for (const auto part : parts) {
    if (part == "node_modules") return std::nullopt;
  }
  if (parts.back() == "Cargo.lock") return Ecosystem::kCargo;
  if (parts.back() == "pnpm-lock.yaml") return Ecosystem::kPnpm;
  return std::nullopt;
}

std::optional<std::string> cargo_lock_value(std::string_view block, std::string_view key) {
  for (const std::string_view line : text_lines(block)) {
    if (!line.starts_with(key)) continue;
    std::string_view rest = line.substr(key.size());
    // The equals sign must follow the key at once, so "name" does not match a longer key that
    // begins with it. The 4 characters cut are space, equals sign, space and quote: version =
    // "1.0.0" leaves 1.0.0 and its closing quote.
    if (!rest.starts_with(" = \"")) continue;
    rest.remove_prefix(4);
    if (rest.empty() || rest.back() != '"') continue;
    return std::string(rest.substr(0, rest.size() - 1));
  }
  return std::nullopt;
}

std::vector<LockedPackage> read_cargo_lock(std::string_view text) {
  constexpr std::string_view kMarker = "[[package]]";
  std::vector<LockedPackage> packages;
  auto at = text.find(kMarker);
  while (at != std::string_view::npos) {
    const auto start = at + kMarker.size();
    const auto next = text.find(kMarker, start);
    const std::string_view block = text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    auto name = cargo_lock_value(block, "name");
    auto version = cargo_lock_value(block, "version");
    const auto source = cargo_lock_value(block, "source");
    // Cargo writes no source for workspace and path packages and a git+ source for git ones, so
    // both are dropped.
    if (name && version && source && source->starts_with("registry+")) {
      packages.push_back({std::move(*name), std::move(*version)});
    }
    at = next;
  }
  return packages;
}

std::optional<std::vector<LockedPackage>> read_pnpm_lock(std::string_view text) {
  // Lockfiles are the project's own files, but keys may repeat across pnpm versions' layouts.
  auto document = records::parse_yaml_strict(text, records::YamlScalars::kCoreSchema, records::YamlTags::kKeep,
                                             records::YamlMode::kLenient, records::YamlKeys::kRepeatable);
  if (!document || !document->is_object()) return std::nullopt;
  const auto found = document->find("packages");
  if (found == document->end() || !found->is_object()) return std::nullopt;
  std::vector<LockedPackage> packages;
  for (const auto& [raw_key, value] : found->items()) {
    (void)value;
    std::string_view key = raw_key;
    if (const auto tagged = records::yaml_tagged_key(raw_key)) key = tagged->value;
    key = key.substr(0, key.find('('));
    const auto at = key.rfind('@');
    if (at == std::string_view::npos || at == 0) continue;
    const std::string_view version = key.substr(at + 1);
    // Drops keys whose version is a location, such as pkg@file:../x.
    if (version.empty() || version.front() < '0' || version.front() > '9') continue;
    packages.push_back({std::string(key.substr(0, at)), std::string(version)});
  }
  return packages;
}

std::string encode_package_name(std::string_view name) {
  // "@" and "/" become %40 and %2F as the service expects; so does every other byte outside the
  // unreserved set, so that a name in a lockfile cannot reach another path or add a query.
  return percent_encode_unreserved(name);
}

}  // namespace tavrel::health
