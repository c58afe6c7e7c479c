#pragma once
// The authenticated portal client of one run: the stored session (or, inside a workspace, the
// workspace's read-only credential), the calling agent and the HTTP client that trusts the
// pinned lab authority.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/portal/session_store.hpp"

namespace tavrel {

class Output;

/// The host services a portal client needs: wall time for token expiry and the HTTP factory.
struct PortalHost {
  Clock& clock;
  HttpClientFactory& http;
};

/// A machine identity's access token (client-credentials grant) with the portal it was asked
/// for: only an address the secrets rule let through can hold one.
struct MachineBearer {
  SecretDestination portal;
  std::string token;
};

/// The portal client of one run; one request at a time. Token refresh replaces the session's
/// tokens in place.
struct PortalClient {
  Session session;
  std::optional<std::string> agent;
  /// The workspace credential's token; present exactly when `workspace` is set.
  std::optional<std::string> workspace_token;
  std::shared_ptr<HttpClient> http;
  std::filesystem::path config_dir;
  bool workspace = false;
  Clock* clock = nullptr;
  HttpClientFactory* http_factory = nullptr;
  /// A machine identity's access token (client-credentials grant): sent as it is, never
  /// renewed, no retry after 401.
  std::optional<MachineBearer> machine_token;
  /// How a success whose body is not JSON fails for the family using this client (given the
  /// path, the reader's reason and the body as it came); `unreadable_answer_error` when unset.
  std::function<CommandError(std::string_view path, std::string_view why, std::string_view body)> unreadable_wording;
};

/// A workspace's read-only portal credential.
struct WorkspaceCredential {
  std::string portal_url;
  std::string token;
};

/// The prefix the portal gives workspace tokens.
inline constexpr std::string_view kWorkspaceTokenPrefix = "tvw_";

/// The workspace's own portal credential, `portal-credential` of the workspace folder
/// (TAVREL_WORKSPACE_DIR, else /etc/tavrel): the one place every reader and every sandbox that
/// must keep it out of sight names it.
std::filesystem::path workspace_credential_path(const Env& env);

/// `portal-credential` and the portal URL of the workspace folder (TAVREL_WORKSPACE_DIR, else
/// /etc/tavrel); none outside a workspace or on any problem.
std::optional<WorkspaceCredential> read_workspace_credential(const Env& env);

/// Why `url` cannot be the base every portal address is made from by appending a path: the
/// refusal of `base_address_refusal` (a scheme, a host, a port from 1 to 65535 and a path pass;
/// a user, a query, a fragment or anything else is refused).
std::optional<std::string> portal_base_refusal(std::string_view url);

/// A portal address in the form that compares: scheme and host in lower case, the scheme's
/// default port (443, 80) dropped, trailing slashes dropped; the rest as written. Two
/// addresses name the same portal when their forms are equal.
std::string portal_origin(std::string_view url);

/// The largest `ca.crt` that is read or pinned (a lab's authority chain is a few KiB).
inline constexpr std::size_t kMaxPinnedCaBytes = 1u << 20;

/// Why a PEM text cannot serve as the pinned authority, or none when it can: it must be UTF-8,
/// hold at least one CERTIFICATE block, every such block an X.509 certificate, and no private key.
std::optional<std::string> unpinnable_ca_reason(std::string_view pem);

/// Why a PEM text offered for pinning (served by the portal, or about to be written to `ca.crt`)
/// cannot be pinned: as `unpinnable_ca_reason`, and any PEM block other than CERTIFICATE
/// ("a block of type TRUSTED CERTIFICATE: only CERTIFICATE blocks are pinned"), which a store
/// would take whole although no fingerprint covers it.
std::optional<std::string> unpinnable_offered_ca_reason(std::string_view pem);

/// A usable PEM text's certificates in the one form that is pinned, compared and installed
/// (`pem_encode_certificates`): whatever stands around or between them is dropped, so the
/// fingerprint covers every byte.
std::string canonical_lab_ca(std::string_view pem);

/// The pinned authority: none when `ca.crt` is missing, its certificates re-encoded
/// (`canonical_lab_ca`) when it can be used, and
/// "<path>: <why>" when a file is there that cannot be used (unreadable, too large, not UTF-8,
/// no certificate), which never counts as nothing pinned.
std::expected<std::optional<std::string>, std::string> load_pinned_ca(const std::filesystem::path& config_dir);

/// The pin as a file another program (a child's CA variable, npm, the runner, a trust store) may
/// be given: its bytes are exactly its certificates in the canonical form, which its fingerprint
/// covers. Only `pinned_ca_file` makes one, so the raw `ca.crt` cannot be handed on.
class PinnedCaFile {
 public:
  const std::filesystem::path& path() const { return path_; }
  /// The file's whole text (`canonical_lab_ca` of the pin).
  const std::string& pem() const { return pem_; }

 private:
  friend std::expected<std::optional<PinnedCaFile>, std::string> pinned_ca_file(
      const std::filesystem::path& config_dir);
  friend std::optional<PinnedCaFile> canonical_pin_as_it_is(const std::filesystem::path& config_dir);
  PinnedCaFile(std::filesystem::path path, std::string pem) : path_(std::move(path)), pem_(std::move(pem)) {}
  std::filesystem::path path_;
  std::string pem_;
};

/// The pin as `PinnedCaFile`: none when nothing is pinned, "<path>: <why>" when the pin cannot be
/// used (`load_pinned_ca`) or holds anything beside its certificates in the canonical form (a
/// block of another type, text around them) and cannot be written again in that form, which
/// happens first (`save_pinned_ca`).
std::expected<std::optional<PinnedCaFile>, std::string> pinned_ca_file(const std::filesystem::path& config_dir);
/// Where the pin is kept, for a message or a command shown before anything is pinned: a program
/// is given only a `PinnedCaFile`.
std::filesystem::path pinned_ca_shown(const std::filesystem::path& config_dir);
/// `pinned_ca_file` for the roads that hand the pin to another program and give it no CA file
/// at all on a problem, which they say: none, with the warning "the lab CA is not handed on:
/// <why>" when a pin is there that cannot be used or written again in its canonical form.
std::optional<PinnedCaFile> find_pinned_ca_file(const std::filesystem::path& config_dir, Output& out);
/// `ca.crt` as it is, for a command that writes nothing (doctor, setup's plan): the file when it
/// holds its certificates alone in the canonical form; none when nothing usable is pinned or the
/// pin holds anything else (setup writes it again).
std::optional<PinnedCaFile> canonical_pin_as_it_is(const std::filesystem::path& config_dir);

/// The pinned authority's PEM text, or none when missing or unusable (`load_pinned_ca`): for
/// the callers that fall back on the system's roots.
std::optional<std::string> read_pinned_ca(const std::filesystem::path& config_dir);

/// The refusal for a `ca.crt` that cannot be used (exit 9, next "tavrel login --accept-new-ca").
CommandError unusable_pin_error(std::string why);
/// Writes `ca.crt` in the canonical form (`canonical_lab_ca`) and its fingerprint line to
/// `ca.sha256`; refuses a text `unpinnable_offered_ca_reason` refuses (exit 9) and fails as
/// `write_state_file` does (after a failed second write `ca.crt` is already new).
std::expected<void, CommandError> save_pinned_ca(const std::filesystem::path& config_dir,
                                                 std::string_view pem);

/// A client from the stored session with `agent` unchanged. Fails "not logged in" (exit 4)
/// without a session, and as `load_session` or the HTTP client build do.
std::expected<PortalClient, CommandError> require_session(const std::filesystem::path& config_dir,
                                                          std::optional<std::string> agent,
                                                          PortalHost host);
/// What handlers call: the stored session, else the workspace credential, else "not logged in".
/// A session file that cannot be read stops the run even inside a workspace.
std::expected<PortalClient, CommandError> portal_client(const std::filesystem::path& config_dir,
                                                        const Env& env, PortalHost host);

}  // namespace tavrel
