#pragma once
// The pulled images held against their signed tags in the lab registry, read only through
// `oras` and `cosign verify` with a one-day pull login: what `components --check-images` shows.

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/vm/images/image_component.hpp"
#include "cli/src/vm/images/image_pull.hpp"

namespace tavrel {

/// Per variant, what the registry said of its tag.
using ImageChecks = std::map<std::string, RegistryCheck>;

/// Each of `variants` that is pulled under `root` (its manifest.json is there), checked against
/// the tag of its name in `reference`: the tag's signed manifest when its signature verifies with
/// `key_path`, else why it could not be checked. Variants never pulled are left out.
ImageChecks resolve_pulled_image_tags(RegistryTools& tools, const std::string& reference, const std::string& key_path,
                                      const std::filesystem::path& root, const std::vector<std::string>& variants);

/// The whole registry check under the VM cache folder `root`: the image repository, the
/// image-signing key (pinned at sign-in), a one-day pull login from the portal (made under
/// `root`, removed again before this returns), then `resolve_pulled_image_tags`. A failure of
/// the key or the login is the caller's failure.
std::expected<ImageChecks, CommandError> check_images_in_registry(const Env& env,
                                                                  const std::filesystem::path& config_dir,
                                                                  PortalHost portal, CommandRunner& runner,
                                                                  bool windows, const std::filesystem::path& root,
                                                                  const std::vector<std::string>& variants);

}  // namespace tavrel
