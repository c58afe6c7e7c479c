#pragma once
// The defaults this build carries for the lab it serves: the names the outside monitor visits,
// the portal's deep health address, the rule of the documentation site's address and the loop's
// GitLab project, and the outside sites it downloads from (herdr's release manifest, Node.js).
// The commands that use them and the texts that describe them read these, so both say the same.

#include <string_view>

namespace tavrel {

/// The hosts the synthetic check visits when none are given: the lab's `labs` host, then the
/// lab's domain, joined by a comma.
inline constexpr std::string_view kSyntheticDefaultHosts = "labs.tavrel.dev,tavrel.dev";

/// The portal's deep health address on the lab's internal network, checked once per synthetic run.
inline constexpr std::string_view kSyntheticDeepHealthUrl = "http://portal.lab.internal:8080/api/health/deep";

/// The documentation site's default address: the host `docs` under the portal's domain.
inline constexpr std::string_view kDocsSiteRule = "https://docs.<the portal's domain>";

/// The lab's monorepo: the loop's project when neither an option nor TAVREL_DISPATCH_PROJECT
/// names one.
inline constexpr std::string_view kLabMonorepoProject = "corvexa/monorepo";

/// The lab's Vault server on its internal network: the merge gate's Vault when neither the
/// portal's configuration nor TAVREL_GATE_VAULT_ADDR names one, and the one the embedded units
/// name until the portal's CLI configuration does.
inline constexpr std::string_view kLabVaultAddress = "https://vault.lab.internal:8200";

/// The company's own error-tracking server, beside the lab's ("errors.labs.tavrel.dev"): a
/// development service never reports there. TAVREL_COMPANY_SENTRY_HOST, when not empty, names
/// another in the service's environment.
inline constexpr std::string_view kCompanyErrorTrackingHost = "errors.tavrel.dev";

/// The lab's GitLab, whose issues of the loop's project the embedded units link to.
inline constexpr std::string_view kLabGitLabUrl = "https://gitlab.tavrel.dev";

/// The herdr project's site and the manifest of its latest release, where `tavrel herdr` finds a
/// workspace's herdr when TAVREL_HERDR_MANIFEST names none.
inline constexpr std::string_view kHerdrSite = "https://herdr.dev";
inline constexpr std::string_view kHerdrManifest = "https://herdr.dev/latest.json";

/// Where a site VM's Node zip and its SHASUMS256.txt are downloaded from.
inline constexpr std::string_view kNodeDownloadSite = "https://nodejs.org";

}  // namespace tavrel
