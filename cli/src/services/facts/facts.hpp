#pragma once
// The lab's published facts as setup keeps them in `setup.json`: where the portal, the Netbird
// management service and GitLab are, and the fingerprint the lab's authority must have.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// The next hint that sends a computer without `setup.json` to setup; the lab's get address is
/// the person's to fill in.
inline constexpr std::string_view kSetupFromHint = "tavrel setup --from https://<get-server>";

/// The form of the lab's get address, as setup's `--from` help and the setup tools describe it.
inline constexpr std::string_view kGetUrlForm = "https://get.<your lab's domain>";

/// One facts document (the published one and `setup.json` share the layout).
struct Facts {
  std::uint32_t format = 0;
  std::string portal;
  std::string netbird_management_url;
  std::string gitlab_host;
  std::string ca_sha256;
  std::optional<std::string> from;
  std::optional<std::vector<std::string>> lab_networks;
  std::optional<std::string> netbird_range;
  bool vm = false;
  bool operator==(const Facts&) const = default;
};

/// `setup.json` in `config_dir`.
std::filesystem::path setup_facts_path(const std::filesystem::path& config_dir);

/// Reads a facts document: unknown keys ignored, a key given twice or a wrong type refused;
/// `from`, `lab_networks` and `netbird_range` may be null. The reader's message on failure.
std::expected<Facts, std::string> decode_facts(std::string_view text);

/// The `setup.json` layout: pretty with two spaces, declared key order, `from` always (null when
/// absent), `lab_networks` and `netbird_range` only when present, `vm` only when true, no final
/// line feed.
std::string encode_facts(const Facts& facts);

/// The facts of the last setup, the one reader of `setup.json`: none when it is missing,
/// unreadable or not facts; nothing is normalised. Facts that fail `check_lab_facts` (an older
/// setup kept them unchecked, or another program wrote them) are refused as setup refuses such a
/// document, next "tavrel setup": nothing acts on them.
std::expected<std::optional<Facts>, CommandError> read_setup_facts(const std::filesystem::path& config_dir);

/// The addresses and the GitLab host of facts are of the forms the steps build on: the portal
/// and the Netbird management service https addresses of a host name (`is_lab_url`: no white
/// space or shell characters), the GitLab host a host name (`is_lab_host`), each lab network and
/// the Netbird range one line of text (no control character). Exit 7
/// "setup.json's <key> <value quoted> is not ..." otherwise.
std::expected<void, CommandError> check_lab_facts(const Facts& facts);

/// A fingerprint in the form facts compare: every character that is not a hexadecimal digit
/// dropped, the rest in lower case ("AB:CD" and "abcd" are the same).
std::string normalize_fingerprint(std::string_view fingerprint);

/// The lab's older portal addresses: an address whose host begins with "labs." or "home." (with
/// a dot after it) gives its apex, white space and trailing "/" dropped; none when there is
/// nothing to drop or the text has no "://".
std::optional<std::string> normalize_base_url(std::string_view address);

/// A host as the facts name one: letters, digits, "." and "-" (not first), then an optional
/// ":<port>" of 1 to 65535. Nothing a shell, git's configuration or a program's options would
/// read as something else.
bool is_lab_host(std::string_view text);

/// An address of the lab: `scheme` and "://", a host (`is_lab_host`), then an optional path
/// beginning with "/" of letters, digits and "-._/:@+,=" only, so never white space, a control
/// or a shell character.
bool is_lab_url(std::string_view text, std::string_view scheme = "https");

}  // namespace tavrel
