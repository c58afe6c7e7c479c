#pragma once
// What both hosts ask of the local site and its certificate: one HTTPS request to the site's
// fixed name pinned to the VM's host-only address (curl, or curl.exe on Windows), the status of
// one path, whether the certificate verifies against a CA, and whether Windows already trusts
// that CA.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/src/services/hypervisor/hypervisor.hpp"

namespace tavrel {

/// One HEAD request to the site: yes on success, no on failure, unknown when curl does not start.
Tristate site_responds_with(VmRunner& runner, std::string_view curl);

/// The status curl's header output names: that of the first line beginning "HTTP/" whose second
/// blank-separated word is a decimal number of 16 bits other than 0 (a line ends at "\n", one
/// "\r" before it dropped); none when no line reads so.
std::optional<std::uint16_t> read_http_status(std::string_view headers);

/// The curl arguments of one request for a path of the site: headers printed, the body to
/// `null_device`, the site's name pinned to the VM's address, certificate errors ignored, 4 seconds.
std::vector<std::string> curl_probe_arguments(std::string_view path, std::string_view null_device);

/// The HTTP status of one path of the site, up to 3 tries 1.5 seconds apart within about 8
/// seconds; none without a status line. `null_device` takes the body ("NUL" on Windows).
std::optional<int> site_path_status_with(VmRunner& runner, std::string_view curl,
                                         std::string_view path, std::string_view null_device);

/// Whether the site's certificate verifies against `ca_file`: yes on success, no for curl's TLS
/// failures (35, 60), unknown otherwise.
Tristate site_trusted_by_ca_with(VmRunner& runner, std::string_view curl,
                                 const std::filesystem::path& ca_file);

/// The upper-case SHA-1 thumbprint of the first certificate of a PEM text; none without one.
std::optional<std::string> certificate_thumbprint(std::string_view pem);

/// Whether Windows trusts the CA: certutil's user Root store, then the machine's; unknown when
/// the file has no certificate or certutil does not start.
Tristate ca_trusted_by_certutil(VmRunner& runner, const std::filesystem::path& ca_file);
/// The same check of a CA's PEM text, certutil started through the run's CommandRunner (its
/// 20-second limit): unknown when the text has no certificate or certutil does not start.
Tristate pem_trusted_by_certutil(CommandRunner& runner, std::string_view pem);
/// Whether the user's Root store alone holds the thumbprint, as the same check asks it first:
/// where this program adds a CA and takes it out again, so what an add or a removal did shows
/// there. Unknown when certutil does not start.
Tristate user_store_holds_by_certutil(CommandRunner& runner, std::string_view thumbprint);

}  // namespace tavrel
