// The pull credential: one portal request, the registry check, the throwaway folder.

#include "cli/src/vm/images/pull_credential.hpp"

#include "cli/src/vm/images/registry_client.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/release_key/release_key.hpp"
#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

using records::Node;
using records::ObjectReader;

// Finds out which image to pull, with which login and with which signing key. A pull credential
// passes from the session through the portal's answer and two registry checks before anything is
// written to disk; the folder then stays until remove_registry_login, which LoginFolder calls when
// its scope ends. The image and the key can each be set by an environment variable, which is
// looked at first and spares the session or the pinned key. The session and portal failures pass
// through registry_credential_failure, which gives them a common wording and a next step.
constexpr std::string_view kPath = "/api/devvm/pull-credential";

std::optional<RegistryLogin> read_pull_credential(const Node& node) {
  // The repository and the expiry are read as required fields too, but their values are dropped:
  // the login carries just the registry, user name and secret.
  ObjectReader r(node, "PullCredential");
  RegistryLogin login;
  login.registry = r.required<std::string>("registry");
  (void)r.required<std::string>("repository");
  login.username = r.required<std::string>("username");
  login.secret = r.required<std::string>("secret");
  (void)r.required<std::int64_t>("expires_at");
  return r.finish(std::move(login));
}

}  // namespace

std::expected<std::filesystem::path, CommandError> fetch_pull_credential(const Env& env,
                                                                         const std::filesystem::path& config_dir,
                                                                         const std::filesystem::path& base,
                                                                         std::string_view reference, PortalHost host) {
  // Everything before the first slash, port included: "reg:5000/a/b" gives "reg:5000". A reference
  // without a slash is taken whole.
  const std::string registry_host(reference.substr(0, reference.find('/')));
  auto client = require_session(config_dir, detect_calling_agent(env), host);
  if (!client) return fail(registry_credential_failure("pull", std::move(client.error())));
  auto login = send_portal_change_decoded(*client, PortalChange{ChangeMethod::kPost, kPath}, read_pull_credential);
  if (!login) return fail(registry_credential_failure("pull", std::move(login.error())));
  // Compared as exact text, so a different port or letter case is a mismatch. The login is stored
  // under its registry's name, and a lookup by the image's host would not find it under another.
  if (login->registry != registry_host) {
    return fail(with_next_hint(new_command_error(exit_code::kUnavailable, "the portal's pull credential is for " +
                                                                              login->registry + ", not " + registry_host),
                               "tell corvexa, with this message"));
  }
  // oras and cosign send the robot to the registry themselves: only to one the secrets rule lets
  // it reach.
  if (auto to = registry_destination(login->registry); !to)
    return fail(exit_code::kRefused, "the portal's pull credential's registry " + to.error());
  // The writer checks the registry again, but the check above has already given that refusal its
  // own exit code, so what fails here concerns the disk and the hint can say so.
  auto folder = write_registry_login_config(base, *login);
  if (!folder) {
    return fail(with_next_hint(new_command_error(exit_code::kUnexpected, "cannot write the registry login under " +
                                                                             base.string() + ": " + folder.error()),
                               "free disk space or fix that directory's rights; if it persists, tell corvexa, with this message"));
  }
  return *folder;
}

std::expected<std::filesystem::path, CommandError> resolve_vm_cosign_key(const Env& env,
                                                                        const std::filesystem::path& config_dir,
                                                                        const std::filesystem::path& root,
                                                                        std::string_view missing_key_next) {
  // Returned before the pinned key is looked up, so nothing is written under root in this case.
  if (auto path = env.get_nonempty("TAVREL_VM_COSIGN_PUB")) return std::filesystem::path(std::string(*path));
  // The pinned key as sign-in pins it: a missing, blank or damaged file is no key.
  const std::optional<std::string> key = cosign_key_path(config_dir);
  if (!key)
    return fail(with_next_hint(new_command_error(exit_code::kIncomplete, "no signing key is pinned to verify the image with"),
                               std::string(missing_key_next)));
  const auto copy = root / "cosign.pub";
  // Verifications running now read the copy: it is replaced whole, and only when the key changed.
  const std::string& pinned = *key;
  // The contents are compared, not times or sizes; a copy that is missing or cannot be read counts
  // as different and is written anew.
  if (auto current = read_file_text(copy); current && *current == pinned) return copy;
  std::error_code ec;
  // A root that already exists is no error here, so ec is set by real failures alone.
  std::filesystem::create_directories(root, ec);
  if (ec) return fail(exit_code::kUnexpected, "cannot write " + copy.string() + ": " + ec.message());
  if (auto written = write_state_file(copy, pinned); !written) {
    // The writer names the step's own path (perhaps its temporary file): the person is told of
    // the copy, with the system's cause.
    return fail(exit_code::kUnexpected, state_file_write_failure(copy, written.error()));
  }
  return copy;
}

LoginFolder::~LoginFolder() {
  // An empty path stands for "no folder" and is skipped. The class cannot be copied, so two
  // objects do not end up removing one folder through a copy.
  if (!path_.empty()) remove_registry_login(path_);
}

namespace {

// The lab registry's host: a label of its own before the portal's domain.
std::string lab_registry_host(std::string_view portal) {
  std::string_view host = portal;
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find_first_of("/:?#"));
  auto dot = host.find('.');
  // A host with a single label has no domain to put a new label before, so it is returned
  // unchanged.
  return dot == std::string_view::npos ? std::string(host) : "ruriva." + std::string(host.substr(dot + 1));
}

}  // namespace

std::expected<std::string, CommandError> vm_image_reference(const Env& env, const std::filesystem::path& config_dir,
                                                            PortalHost host) {
  // With the variable set no session is needed, so this also works for someone who is not signed
  // in.
  if (auto image = env.get_nonempty("TAVREL_VM_IMAGE")) return std::string(*image);
  auto client = require_session(config_dir, detect_calling_agent(env), host);
  if (!client) return fail(registry_credential_failure("pull", std::move(client.error())));
  // The slash after the host matters: fetch_pull_credential and query_registry split the registry
  // off at the first one.
  return lab_registry_host(client->session.portal) + "/devvm/devvm-image";
}

}  // namespace tavrel
