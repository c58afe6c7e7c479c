#pragma once
// The values the update, checkpoint and rollback commands pass between their steps.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/hypervisor.hpp"

namespace tavrel {

/// One application of an update plan. `from` equal to `to` (same text) is a reinstall.
struct PlanEntry {
  std::string app;
  std::string from;
  std::string to;
  std::optional<std::string> line;
  std::optional<std::string> digest;

  bool operator==(const PlanEntry&) const = default;
};

/// The VM a command acts on: its hypervisor, where its folders are, its guest credential and the
/// run's waits (`TAVREL_VM_BOOT_MINUTES`, `TAVREL_VM_MARGIN_GB`).
struct VmUpdateTarget {
  Hypervisor& hypervisor;
  std::filesystem::path root;
  std::string name;
  GuestCredential credential;
  std::uint32_t boot_minutes = 20;
  std::uint64_t margin_mib = 2048;
};

/// The text, or JSON null.
inline nlohmann::json nullable(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

/// Application name to version.
using AppVersions = std::map<std::string, std::string>;

}  // namespace tavrel
