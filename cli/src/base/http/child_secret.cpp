/*
 * Moves a secret into a child's run request, as an environment variable or as standard input,
 * after registering it for masking. An empty name is what selects standard input, so a variable
 * needs a non-empty one.
 */
#include "cli/src/base/http/child_secret.hpp"

#include "cli/src/base/mask/mask.hpp"

namespace tavrel {

ChildSecret ChildSecret::variable(std::string name, std::string secret) {
  // The list takes its copy before secret is moved away below.
  std::vector<std::string> secrets{secret};
  return ChildSecret(std::move(name), std::move(secret), std::move(secrets));
}

ChildSecret ChildSecret::input(std::string bytes, std::vector<std::string> secrets) {
  return ChildSecret("", std::move(bytes), std::move(secrets));
}

void hand_child_secret(RunRequest& request, const SecretDestination& to, ChildSecret secret) {
  remember_sent_secrets(secret.secrets_);
  if (to.in_clear()) {
    for (const std::string_view name : kChildProxyVariables) request.env_remove.emplace_back(name);
    request.env_set.emplace_back("NO_PROXY", "*");
    request.env_set.emplace_back("no_proxy", "*");
  }
  if (secret.name_.empty()) {
    request.stdin_bytes = std::move(secret.bytes_);
    request.input_must_arrive = true;
  } else {
    request.env_set.emplace_back(std::move(secret.name_), std::move(secret.bytes_));
  }
}

}  // namespace tavrel
