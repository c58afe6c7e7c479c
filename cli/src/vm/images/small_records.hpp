#pragma once
// A small piece that rides with the image work: the portal's published image tags.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/env.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// One variant's published image as the portal reads it from the registry.
struct DevvmImage {
  std::string variant;
  bool found = false;
  std::optional<std::string> digest;
  std::optional<std::string> pushed_at;
  std::optional<std::string> inputs;
};

/// `GET /api/devvm/images?variants=...`: the records, or the failure as one text. No request
/// for an empty list.
std::expected<std::vector<DevvmImage>, std::string> sync_vm_image_tags(const std::filesystem::path& config_dir,
                                                                      const Env& env, PortalHost host,
                                                                      const std::vector<std::string>& variants);

}  // namespace tavrel
