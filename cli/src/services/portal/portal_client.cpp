/*
 * Builds the `PortalClient` that commands talk to the portal with, and looks after the pinned lab
 * CA its HTTP client trusts. A stored session wins; without one, a workspace credential is tried,
 * and without either the command fails as not logged in. Both ways build their HTTP client in
 * `lab_http_client`, which loads the pin from the config directory. Saving a pin is stricter than
 * loading one, and both reduce it to its certificates, so what is used, compared and handed to
 * other programs is the same text.
 */
#include "cli/src/services/portal/portal_client.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "cli/src/base/http/base_address.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/host/agent.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/text/pem.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {

namespace {

std::filesystem::path pinned_ca_path(const std::filesystem::path& config_dir) { return config_dir / "ca.crt"; }

}  // namespace

namespace {

constexpr std::string_view kPemCertificateBegin = "-----BEGIN CERTIFICATE-----";

// A lossy decoding changes invalid bytes, so a text that differs from its decoding is not UTF-8.
// An unreadable file and a malformed one look the same to the caller: none.
std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  if (!text || utf8_lossy(*text) != *text) return std::nullopt;
  return std::move(*text);
}

// Any Unicode white space, anywhere in the text.
bool has_white_space(std::string_view text) {
  // Steps by whole code points, so that a space of several bytes, such as U+3000, is recognised.
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, len] = decode_utf8(text, i);
    if (is_unicode_white_space(cp)) return true;
    i += len;
  }
  return false;
}

// The caller trims first, so what fails the white space test is a break inside the token, such as
// a second line in the file.
bool valid_workspace_token(std::string_view token) {
  if (token.size() < kWorkspaceTokenPrefix.size() || !token.starts_with(kWorkspaceTokenPrefix)) return false;
  return !has_white_space(token);
}

// The first KEY=value line whose trimmed key is `name`; an empty value counts as absent.
std::optional<std::string> env_file_value(std::string_view text, std::string_view name) {
  // The first matching key decides: with "A=" followed by "A=x", the answer for A is none, not x.
  // Quotes around a value are kept, and "export A=x" does not match A, because its key reads
  // "export A".
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its newline. `npos + 1` wraps to 0, so without this case the same
    // text would be read again for ever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim_unicode_space(line.substr(0, eq)) != name) continue;
    std::string_view value = trim_unicode_space(line.substr(eq + 1));
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<HttpClient>, CommandError> lab_http_client(
    const std::filesystem::path& config_dir, PortalHost host) {
  // A pin that cannot be read, or is no text, is as none: the client trusts the system's roots
  // alone. Text that holds no usable certificate stops the run.
  std::optional<std::string> pem;
  auto text = read_file_text(pinned_ca_path(config_dir), kMaxPinnedCaBytes);
  if (text && is_valid_utf8(*text)) {
    // Reads the file a second time, now checked and made canonical. Should it vanish between the
    // two reads, the result is an empty optional and the client is built without a pin.
    auto loaded = load_pinned_ca(config_dir);
    if (!loaded) return fail(unusable_pin_error(std::move(loaded.error())));
    pem = std::move(*loaded);
  }
  auto made = build_http_client(host.http, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  if (!made) return fail(exit_code::kUnexpected, made.error().text());
  return *made;
}

}  // namespace

std::filesystem::path workspace_credential_path(const Env& env) {
  return std::filesystem::path(std::string(env.get_nonempty("TAVREL_WORKSPACE_DIR").value_or("/etc/tavrel"))) /
         "portal-credential";
}

// None covers every way this can fail: no file, a token of the wrong form, or no portal address to
// go with it. `token` is a view into `credential`, which therefore has to live until the token is
// copied into the result.
std::optional<WorkspaceCredential> read_workspace_credential(const Env& env) {
  const std::filesystem::path file = workspace_credential_path(env);
  const std::filesystem::path dir = file.parent_path();
  auto credential = read_text_file(file);
  if (!credential) return std::nullopt;
  std::string_view token = trim_unicode_space(*credential);
  constexpr std::string_view kHeader = "Authorization: Bearer ";
  // The file may hold the bare token or the whole header line; both end as the same token.
  if (token.starts_with(kHeader)) token = trim_unicode_space(token.substr(kHeader.size()));
  if (!valid_workspace_token(token)) return std::nullopt;

  // The address in workspace.env comes before TAVREL_PORTAL. A file that is missing, unreadable or
  // without a value for the key falls through to the environment.
  std::optional<std::string> portal = env_file_value(read_text_file(dir / "workspace.env").value_or(""),
                                                     "TAVREL_PORTAL_URL");
  if (!portal) {
    if (auto from_env = env.get_nonempty("TAVREL_PORTAL")) portal = std::string(*from_env);
  }
  if (!portal) return std::nullopt;
  return WorkspaceCredential{std::string(trim_unicode_space(*portal)), std::string(token)};
}

std::optional<std::string> portal_base_refusal(std::string_view url) { return base_address_refusal(url); }

// Brings an address to one form for comparison: scheme and authority in lower case, no default
// port, no trailing slashes. The path stays, with its case: scheme HTTPS, authority Lab:443 and
// path /App/ become https, lab and /App.
std::string portal_origin(std::string_view url) {
  const std::size_t colon = url.find("://");
  // Without a scheme there is no telling the authority or its default port, so nothing but the
  // trailing slashes changes.
  if (colon == std::string_view::npos) return std::string(trim_trailing_slashes(url));
  const std::string scheme = ascii_lower(url.substr(0, colon));
  const std::string_view rest = trim_trailing_slashes(url.substr(colon + 3));
  // Clamped to the size when no path, query or fragment follows, since `substr` throws for a start
  // past the end.
  const std::size_t end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, end);
  const std::string_view tail = rest.substr(end);
  // The port follows the last ":" outside an IPv6 literal's brackets. An empty or default one is
  // dropped as often as it stands there, so that normalising a normal form changes nothing.
  for (;;) {
    const std::size_t port_colon = authority.rfind(':');
    // In "[::1]" the last colon has a bracket after it and belongs to the address, so the loop
    // stops. In "[::1]:443" it comes after the bracket and starts a port.
    if (port_colon == std::string_view::npos || authority.find(']', port_colon) != std::string_view::npos) break;
    const std::string_view port = authority.substr(port_colon + 1);
    // Port 80 under https, or 443 under http, is not the default and stays.
    if (!((scheme == "https" && port == "443") || (scheme == "http" && port == "80") || port.empty())) break;
    authority = authority.substr(0, port_colon);
  }
  return scheme + "://" + ascii_lower(authority) + std::string(tail);
}

// Gives the reason a text can't serve as a pin, or none when it can. Text and other block types
// around the certificates are allowed here, because loading drops them;
// `unpinnable_offered_ca_reason` is the stricter test made before saving.
std::optional<std::string> unpinnable_ca_reason(std::string_view pem) {
  if (!is_valid_utf8(pem)) return "not UTF-8 text";
  // A plain substring, so it also matches the longer labels, such as "RSA PRIVATE KEY", and a
  // mention outside any block.
  if (pem.find("PRIVATE KEY") != std::string_view::npos) return "holds a private key";
  // Begin marks are counted apart from what decodes: three marks with two decoded certificates
  // betray a broken block, which the parsed list alone would not show.
  std::size_t blocks = 0;
  for (std::size_t at = pem.find(kPemCertificateBegin); at != std::string_view::npos;
       at = pem.find(kPemCertificateBegin, at + 1))
    ++blocks;
  const std::vector<std::string> certificates = parse_pem_certificates(pem);
  if (blocks == 0 || certificates.empty()) return "no certificate";
  // A block that does not decode, or decodes to something other than a certificate, would make
  // every later client fail to build: each one has to be a certificate.
  if (certificates.size() != blocks) return "a CERTIFICATE block that is not base64";
  for (const std::string& der : certificates) {
    if (!is_x509_der(der)) return "a CERTIFICATE block that is not an X.509 certificate";
  }
  return std::nullopt;
}

// A new pin may hold no other kind of block, so a TRUSTED CERTIFICATE beside a good certificate is
// refused here, although a file already in place with the same content still loads.
std::optional<std::string> unpinnable_offered_ca_reason(std::string_view pem) {
  if (auto why = unpinnable_ca_reason(pem)) return why;
  for (const std::string& type : pem_block_types(pem)) {
    if (type != "CERTIFICATE") return "a block of type " + type + ": only CERTIFICATE blocks are pinned";
  }
  return std::nullopt;
}

// Decodes and encodes again, which leaves out whatever stands between the certificates. It reports
// no failure, so callers run the checks above first.
std::string canonical_lab_ca(std::string_view pem) { return pem_encode_certificates(parse_pem_certificates(pem)); }

// Three outcomes that callers rely on: the certificates, an empty optional when there is no pin
// file, and an error when the file is there but can't be read or used.
std::expected<std::optional<std::string>, std::string> load_pinned_ca(const std::filesystem::path& config_dir) {
  const auto path = pinned_ca_path(config_dir);
  auto text = read_file_text(path, kMaxPinnedCaBytes);
  if (!text) {
    // A missing file alone means "no pin"; other read errors, such as a denied permission, stay
    // failures.
    if (text.error().error == ENOENT) return std::optional<std::string>();
    return std::unexpected(text.error().message);
  }
  if (auto why = unpinnable_ca_reason(*text)) return std::unexpected(path.string() + ": " + *why);
  // A pin written before it was kept canonical may have text around its certificates: what is
  // used, compared and installed is the certificates alone.
  return std::optional<std::string>(canonical_lab_ca(*text));
}

// For callers that don't need the reason: a pin that fails to load and one that is absent both
// give none.
std::optional<std::string> read_pinned_ca(const std::filesystem::path& config_dir) {
  auto pinned = load_pinned_ca(config_dir);
  return pinned ? std::move(*pinned) : std::nullopt;
}

// Unlike `load_pinned_ca`, this may write to the config directory, so that the path it gives names
// a file holding the same text as the certificates beside it.
std::expected<std::optional<PinnedCaFile>, std::string> pinned_ca_file(const std::filesystem::path& config_dir) {
  const auto path = pinned_ca_path(config_dir);
  auto pem = load_pinned_ca(config_dir);
  if (!pem) return std::unexpected(std::move(pem.error()));
  if (!*pem) return std::optional<PinnedCaFile>();
  // A program given the file reads every block it can (an X509 or TRUSTED CERTIFICATE, a second
  // authority beside them) although only the canonical certificates are what was checked: the
  // file is written again so that it holds those alone.
  if (read_file_text(path, kMaxPinnedCaBytes).value_or(std::string()) != **pem)
    if (auto saved = save_pinned_ca(config_dir, **pem); !saved)
      return std::unexpected(path.string() + " could not be written again in its canonical form (" +
                             saved.error().message + ")");
  return std::optional<PinnedCaFile>(PinnedCaFile(path, std::move(**pem)));
}

std::filesystem::path pinned_ca_shown(const std::filesystem::path& config_dir) { return pinned_ca_path(config_dir); }

// An unusable pin costs a warning and the command goes on without it; an absent pin is passed over
// in silence.
std::optional<PinnedCaFile> find_pinned_ca_file(const std::filesystem::path& config_dir, Output& out) {
  auto file = pinned_ca_file(config_dir);
  if (!file) out.emit_warning("the lab CA is not handed on: " + file.error());
  return file ? std::move(*file) : std::nullopt;
}

// The counterpart of `pinned_ca_file` that never writes: a pin that would first need rewriting
// gives none, without saying why.
std::optional<PinnedCaFile> canonical_pin_as_it_is(const std::filesystem::path& config_dir) {
  auto pem = load_pinned_ca(config_dir);
  if (!pem || !*pem) return std::nullopt;
  const auto path = pinned_ca_path(config_dir);
  if (read_file_text(path, kMaxPinnedCaBytes).value_or(std::string()) != **pem) return std::nullopt;
  return PinnedCaFile(path, std::move(**pem));
}

CommandError unusable_pin_error(std::string why) {
  return with_next_hint(
      new_command_error(exit_code::kCaChanged, "the pinned CA can't be used (" + why + ")"),
      "check the portal's fingerprint with corvexa, then tavrel login --accept-new-ca");
}

// `pinned_ca_file` also saves through here; its text is already canonical, so it meets the
// stricter test.
std::expected<void, CommandError> save_pinned_ca(const std::filesystem::path& config_dir,
                                                 std::string_view pem) {
  if (auto why = unpinnable_offered_ca_reason(pem))
    return fail(new_command_error(exit_code::kCaChanged, "the CA to pin can't be used (" + *why + "): not pinned"));
  // The file and its fingerprint are both made from this text, so notes around the offered
  // certificates have no effect on the fingerprint.
  const std::string canonical = canonical_lab_ca(pem);
  // The fingerprint is written after the pin, so a failed first write leaves the old one in place.
  if (auto written = write_state_file(pinned_ca_path(config_dir), canonical); !written) return written;
  return write_state_file(config_dir / "ca.sha256", ca_fingerprint(canonical) + "\n");
}

std::expected<PortalClient, CommandError> require_session(const std::filesystem::path& config_dir,
                                                          std::optional<std::string> agent,
                                                          PortalHost host) {
  // A session that fails to load returns its own error; "not logged in" is kept for one that isn't
  // there.
  auto session = TAVREL_TRY(load_session(config_dir));
  if (!session) {
    return fail(with_next_hint(new_command_error(exit_code::kNotLoggedIn, "not logged in"),
                               "tavrel login --portal <URL>"));
  }
  // Comes after the session check, so a person who is not logged in hears that first, even with an
  // unusable pin.
  auto http = TAVREL_TRY(lab_http_client(config_dir, host));
  return PortalClient{std::move(*session), std::move(agent), std::nullopt, std::move(http),
                      config_dir, false, &host.clock, &host.http};
}

// Chooses who the command acts as. A session that fails to load stops here and does not fall back
// to the workspace credential.
std::expected<PortalClient, CommandError> portal_client(const std::filesystem::path& config_dir,
                                                        const Env& env, PortalHost host) {
  auto session = TAVREL_TRY(load_session(config_dir));
  // `require_session` loads the session again, so the client is built in one place for both
  // callers.
  if (session) return require_session(config_dir, detect_calling_agent(env), host);
  if (auto credential = read_workspace_credential(env)) {
    auto http = TAVREL_TRY(lab_http_client(config_dir, host));
    // The session made here carries just the portal's address; the token travels in the client's
    // own field.
    return PortalClient{Session{credential->portal_url, std::nullopt, std::nullopt},
                        detect_calling_agent(env),
                        credential->token,
                        std::move(http),
                        config_dir,
                        true,
                        &host.clock,
                        &host.http};
  }
  // With neither a session nor a credential, this call supplies the "not logged in" failure and
  // its hint.
  return require_session(config_dir, detect_calling_agent(env), host);
}

}  // namespace tavrel
