#pragma once
// The lab's certificate authority: taken from the portal only when its fingerprint is the one
// the lab publishes, pinned for the program's own clients, then trusted by the system's store.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/services/checks/setup_host.hpp"
#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

class HttpClientFactory;
class Output;
struct SetupRun;

/// The system store setup trusts the lab CA in.
struct TrustStore {
  enum class Kind { kWindows, kCaCertificates, kCaTrust, kUnknown };
  Kind kind = Kind::kUnknown;
  /// The anchor file of the two Linux stores.
  std::filesystem::path anchor;
  /// Their refresh program.
  std::string refresh;
};

/// Windows; else update-ca-certificates or update-ca-trust on PATH, the anchor under
/// TAVREL_SYSROOT (default "/"); else unknown.
TrustStore detect_trust_store(SetupHost& host, const Env& env);

/// The pin's PEM text when it exists and its fingerprint is the facts' ca_sha256; else none.
std::optional<std::string> matching_pinned_ca(const std::filesystem::path& config_dir, const Facts& facts);
/// A pin exists and its fingerprint is the facts' ca_sha256.
bool pinned_ca_matches(const std::filesystem::path& config_dir, const Facts& facts);

/// Whether the store trusts the PEM text: nullopt when this cannot be told.
std::optional<bool> lab_ca_trusted(SetupHost& host, const TrustStore& store, std::string_view pem);

/// The command a person runs to trust the pin; none for an unknown store. For the anchor stores
/// it is "sudo sh -c '<the checked copy>'": root's own copy of the pin, taken only when its
/// SHA-256 is that of `pem` (the checked, canonical text), installed and the store refreshed.
/// Without `pem` (nothing pinned yet) it says in words what will be run once it is pinned.
std::optional<std::string> lab_ca_trust_command(const TrustStore& store, const std::filesystem::path& pin,
                                                std::optional<std::string_view> pem);
/// The administrator script of the item lab_ca for the checked PEM text `pem` of the pin; none
/// for an unknown store. Root reads the pin itself (never through a link on Linux), checks that
/// its bytes have the SHA-256 of `pem` and installs only that copy: a pin changed in the meantime
/// fails the script with nothing installed.
std::optional<std::string> lab_ca_admin_script(const TrustStore& store, const std::filesystem::path& pin,
                                               std::string_view pem);

/// The trust command while trusting is still to do (after pinning, when not pinned yet). Writes
/// nothing: a pin kept with text around its certificates is named as it is, and the command's
/// check holds once setup has written it again in the canonical form.
std::optional<std::string> lab_ca_plan_command(bool pinned, const TrustStore& store, SetupHost& host,
                                               const std::filesystem::path& config_dir);

/// The "ca" stage: skip when the pin matches, else fetch, compare (exit 9 on a mismatch, the
/// old pin kept) and pin.
std::expected<void, CommandError> pin_lab_ca_stage(Output& out, SetupRun& run, const std::filesystem::path& config_dir,
                                                   HttpClientFactory& http, const Facts& facts);

/// The "ca_store" stage; never stops the run (an untrusted CA becomes a command for the person,
/// a pin that no longer has the facts' fingerprint a failed step).
void trust_lab_ca(Output& out, const std::filesystem::path& config_dir, SetupRun& run, SetupHost& host,
                  const TrustStore& store, const Facts& facts);

}  // namespace tavrel
