#pragma once
// The id of a person's development environment in the lab: "<user>-<branch>", lower-case
// letters, digits and dashes, at most 63 characters, starting with a letter. The same id names
// the environment in the portal, its host name and its Vault paths.

#include <expected>
#include <string>
#include <string_view>

namespace tavrel::kit {

/// The id for `username` and Git `branch` ("refs/heads/" dropped). Ids of 64 characters or more
/// are cut to 58, trailing "-" dropped, and end in "-" and a 16-bit FNV-1a hash of the branch.
/// Fails with "the username \"..\" cannot name an environment", "the username \"..\" is longer
/// than 32 characters" or "the branch \"..\" cannot name an environment".
std::expected<std::string, std::string> dev_environment_id(std::string_view username, std::string_view branch);

}  // namespace tavrel::kit
