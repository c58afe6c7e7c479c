// The registry check of the pulled images.

#include "cli/src/vm/images/image_tags.hpp"

#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/images/pull_credential.hpp"

namespace tavrel {

namespace {

bool is_pulled(const std::filesystem::path& root, const std::string& variant) {
  std::error_code ec;
  return std::filesystem::is_regular_file(image_manifest_path(root, variant), ec);
}

}  // namespace

ImageChecks resolve_pulled_image_tags(RegistryTools& tools, const std::string& reference, const std::string& key_path,
                                      const std::filesystem::path& root, const std::vector<std::string>& variants) {
  ImageChecks checks;
  for (const std::string& variant : variants) {
    if (checks.contains(variant) || !is_pulled(root, variant)) continue;
    PullRequest request;
    request.root = root;
    request.reference = reference;
    request.key_path = key_path;
    request.variant = variant;
    auto verified = verify_image_manifest(tools, request);
    if (verified) {
      checks.emplace(variant, std::move(verified->manifest));
    } else {
      checks.emplace(variant, CheckFailed{verified.error().message});
    }
  }
  return checks;
}

std::expected<ImageChecks, CommandError> check_images_in_registry(const Env& env,
                                                                  const std::filesystem::path& config_dir,
                                                                  PortalHost portal, CommandRunner& runner,
                                                                  bool windows, const std::filesystem::path& root,
                                                                  const std::vector<std::string>& variants) {
  const std::string reference = TAVREL_TRY(vm_image_reference(env, config_dir, portal));
  // The components listing names sign-in alone as the way on.
  const std::string key_path = TAVREL_TRY(resolve_vm_cosign_key(env, config_dir, root, "tavrel login")).string();
  // The tools are looked for in the per-user tool folders too: the runner's search covers them.
  // The throwaway login lies under the same VM folder as the images it checks.
  LoginFolder login(TAVREL_TRY(fetch_pull_credential(env, config_dir, root, reference, portal)));
  RegistryTools tools{runner, {{"DOCKER_CONFIG", login.path().string()}}, windows};
  return resolve_pulled_image_tags(tools, reference, key_path, root, variants);
}

}  // namespace tavrel
