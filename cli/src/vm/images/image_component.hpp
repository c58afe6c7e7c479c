#pragma once
// The `vm-image:<variant>` entry of the components list: whether the image is pulled whole,
// whether the registry has a newer one, what updates it, and whether a VM is made from it.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/src/vm/images/image_manifest.hpp"

namespace tavrel {

/// One change between two images.
struct ImageChange {
  std::string title;
  std::optional<std::string> from;
  std::optional<std::string> to;
};

/// The fields of a component entry that an image sets.
struct ImageComponent {
  std::string id;
  std::string update_command;
  std::string state;  // ok, outdated, missing, broken, unused
  std::string message;
  std::optional<std::string> installed;
  std::optional<std::string> built;
  std::optional<std::string> available;
  std::optional<std::string> vm;
  std::optional<std::vector<ImageChange>> notes;
};

/// What the registry said of the variant's tag (only with --check-images).
struct TagInfo {
  std::string tag;
  bool found = false;
  std::optional<std::string> digest;
  std::optional<std::string> published;
  std::optional<std::string> compare_digest;
};
struct CheckFailed {
  std::string error;
};
using RegistryCheck = std::variant<CheckFailed, Manifest, TagInfo>;

/// The entry; never fails.
ImageComponent describe_vm_image_component(const std::filesystem::path& root, std::string_view variant, bool qcow2,
                                           const std::optional<RegistryCheck>& check);
/// "sha256:" and the first 12 characters of the digest (a leading "sha256:" dropped).
std::string short_image_digest(std::string_view digest);
/// The applications that differ, by name, then "Windows" when its release or edition differ.
std::vector<ImageChange> list_image_changes(const Manifest& pulled, const Manifest& published);

}  // namespace tavrel
