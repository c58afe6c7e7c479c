#pragma once
// The identity of this build: release version text, build number and source commit.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel {

/// The build's fixed identity: a release build names all three; a build from a checkout carries
/// the tree's HEAD and no build number.
struct BuildIdentity {
  std::string_view version;                 // the release version, "+", the commit's first 9 digits
  std::optional<std::uint64_t> pipeline_iid;
  std::string_view source_sha;              // 40 lower-case hexadecimal digits
};

/// The GitLab project path of the platform's repository, where the desktop files its diagnostics.
inline constexpr std::string_view kLabRepositoryProject = "tavrel/tavrel";

/// This build's identity.
const BuildIdentity& build_identity();

/// The version record of `id`: {commit (8 digits), pipeline_iid, source_sha, version}.
nlohmann::json version_record(const BuildIdentity& id);

/// The version record of this build.
nlohmann::json version_record();

}  // namespace tavrel
