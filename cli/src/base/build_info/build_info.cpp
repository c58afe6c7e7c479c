/*
 * Gathers the values fixed at compile time into one identity, built on first use and kept until
 * the process ends, and turns an identity into its JSON record.
 */
#include "cli/src/base/build_info/build_info.hpp"

#include "build_identity.inc"

namespace tavrel {

const BuildIdentity& build_identity() {
  static const BuildIdentity identity{
      TAVREL_BUILD_VERSION,
#if TAVREL_BUILD_HAS_PIPELINE
      std::optional<std::uint64_t>(TAVREL_BUILD_PIPELINE_IID),
#else
      std::nullopt,
#endif
      TAVREL_BUILD_SOURCE_SHA,
  };
  return identity;
}

nlohmann::json version_record(const BuildIdentity& id) {
  nlohmann::json record{{"source_sha", id.source_sha},
                        {"version", id.version},
                        {"commit", id.source_sha.substr(0, 8)}};
  // The key is present even without a build number, holding null.
  record["pipeline_iid"] = id.pipeline_iid ? nlohmann::json(*id.pipeline_iid) : nlohmann::json();
  return record;
}

nlohmann::json version_record() { return version_record(build_identity()); }

}  // namespace tavrel
