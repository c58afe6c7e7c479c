#pragma once
// The short-lived robot that the portal issues for one pull, written as a throwaway registry
// configuration folder, and the image-signing key the pull checks signatures with.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel {

/// Asks the portal for a one-day pull robot, checks that it is for the host of `reference`, and
/// writes it under `base`; the folder's path, to be used as DOCKER_CONFIG and removed after use.
std::expected<std::filesystem::path, CommandError> fetch_pull_credential(const Env& env,
                                                                         const std::filesystem::path& config_dir,
                                                                         const std::filesystem::path& base,
                                                                         std::string_view reference, PortalHost host);

/// The image repository in the lab registry, without a tag: TAVREL_VM_IMAGE, else
/// devvm/devvm-image on the registry host beside the signed-in portal (the session is required).
std::expected<std::string, CommandError> vm_image_reference(const Env& env, const std::filesystem::path& config_dir,
                                                            PortalHost host);

/// The next step of a pull that stops because no image-signing key is pinned.
inline constexpr std::string_view kPinKeyNext = "tavrel login (it pins the lab's key)";

/// The image-signing key file the VM commands verify with: TAVREL_VM_COSIGN_PUB when set (neither
/// read nor checked here); else the key pinned at sign-in, copied to <root>/cosign.pub (replaced
/// whole, and only when it differs from the pinned one). No pinned key: "no signing key is pinned
/// to verify the image with" (exit 6, next `missing_key_next`: a pull's own hint unless the command
/// gives another); the copy cannot be written: exit 1.
std::expected<std::filesystem::path, CommandError> resolve_vm_cosign_key(
    const Env& env, const std::filesystem::path& config_dir, const std::filesystem::path& root,
    std::string_view missing_key_next = kPinKeyNext);

/// Removes a throwaway registry configuration folder when it goes out of scope.
class LoginFolder {
 public:
  explicit LoginFolder(std::filesystem::path path) : path_(std::move(path)) {}
  ~LoginFolder();
  LoginFolder(const LoginFolder&) = delete;
  LoginFolder& operator=(const LoginFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrel
