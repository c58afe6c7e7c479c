#pragma once
// Addresses on the person's local VM site.

#include <string>
#include <string_view>

namespace tavrel {

/// The host name the local VM site answers to, under the lab's domain. A build setting: the VM
/// site, `doctor`'s site check and `local_site_url` all use this one value.
inline constexpr std::string_view kLocalSiteHost = "site.tavrel.internal";

/// "https://" + kLocalSiteHost + `path` without its trailing "/" characters + "/".
std::string local_site_url(std::string_view path);

}  // namespace tavrel
