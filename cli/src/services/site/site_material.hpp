#pragma once
// A local VM's site certificate: a certificate authority made on this PC for that VM alone,
// name-constrained to the site's names, and the server certificate (the leaf) it signs; the
// record that keeps both on this PC and the two files it lives in.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/git/input_secret.hpp"
#include "cli/src/services/connect_shared/shared_helpers.hpp"

namespace tavrel {

class Hypervisor;

/// A VM's site certificate material as kept on this PC (label "Tavrel VM <vm> site CA <8 hex
/// digits>", the names it was made for, both PEM certificates, both PKCS #8 keys and the Unix
/// seconds until which each half counts as valid).
using Kept = KeptCertificate;

/// How long each half is counted as valid, and the organisation of both subjects.
inline constexpr std::int64_t kSiteCaLifetime = 63'072'000;    // 730 days
inline constexpr std::int64_t kSiteLeafLifetime = 31'536'000;  // 365 days
inline constexpr std::string_view kSiteCertOrganisation = "Tavrel local VM";

/// The compact JSON form: keys in field order ("label" first, "leaf_not_after" last).
std::string write_kept(const Kept& kept);
/// The same form as the kept file takes it, with both keys handed over as secrets.
StandardInput kept_input(const Kept& kept);

/// Reads the JSON form back: an object with all eight keys in any order (others ignored), or an
/// array of the eight values in field order. The error says what is wrong.
std::expected<Kept, std::string> read_kept(std::string_view text);

/// Where a VM's material lives: the authority's PEM and the whole record, written through the
/// hypervisor's secret files.
struct SiteCertPaths {
  std::filesystem::path ca_file;    // <root>/site-cert/<name>.crt
  std::filesystem::path keys_file;  // <root>/site-cert/<name>.keys.<ext>
};

/// The most a kept authority's PEM file is read: far above one certificate.
inline constexpr std::size_t kMaxCertificateBytes = 1u << 20;

/// The authority's PEM of the VM `vm` under `root` (the VM folders' root): `ca_file` of
/// `site_cert_paths`, for readers that need no hypervisor.
std::filesystem::path site_ca_file(const std::filesystem::path& root, std::string_view vm);

/// The paths under `root` (the VM folders' root); `<ext>` follows the hypervisor's users file
/// ("dpapi" on Hyper-V, "json" on libvirt). Makes nothing on disk.
SiteCertPaths site_cert_paths(const std::filesystem::path& root, const Hypervisor& hypervisor,
                              std::string_view vm);

/// The extension of a file name: after its last dot; "json" when there is none, only a leading
/// one, or the name is "..".
std::string secret_file_extension(std::string_view file_name);

/// 00:00:00 UTC of the UTC calendar day that holds `unix_seconds`.
std::int64_t start_of_utc_day(std::int64_t unix_seconds);

/// A new authority (valid from the day before `now` for 730 days) and a leaf under it for
/// `names`. Fails with "the site's certificate could not be made: <why>".
std::expected<Kept, std::string> make_site_certificate(std::string_view vm,
                                                       const std::vector<std::string>& names,
                                                       std::int64_t now);

/// A new leaf under the kept authority (same issuer name and key identifier); label, names and
/// the authority's fields are copied. Fails as `make_site_certificate`.
std::expected<Kept, std::string> renew_site_leaf(const Kept& kept, std::int64_t now);

}  // namespace tavrel
