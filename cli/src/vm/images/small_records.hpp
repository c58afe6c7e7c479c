#pragma once
// Small pieces that ride with the image work: the folder filter of the issue loop's repair and
// the portal's published image tags.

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

/// The entry's file name when it begins with `prefix` and is no review folder beside the work
/// ("-review", "-review2"); none otherwise, and for names that are not valid Unicode.
std::optional<std::string> keep_work_folder_name(const std::filesystem::directory_entry& entry,
                                                 std::string_view prefix);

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
