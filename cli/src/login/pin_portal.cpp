// The portal step of every sign-in: which portal, trust on first use of its authority, the
// release key on first use, and the lab configuration.

#include <chrono>

#include "cli/src/services/facts/facts.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/http/answer_json.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/http/secret_destination.hpp"
#include "cli/src/login/login.hpp"
#include "cli/src/services/oidc/device_flow.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/release_key/release_key.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kCliConfigPath = "/api/dev/cli";

CommandError client_build_error(const ClientBuildError& error) {
  return new_command_error(exit_code::kUnexpected, error.text());
}

std::optional<std::string_view> as_view(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

std::expected<std::string, CommandError> choose_portal(const std::optional<std::string>& option,
                                                       const Env& env,
                                                       const std::filesystem::path& config_dir) {
  std::optional<std::string> chosen = option;
  if (!chosen) {
    if (auto from_env = env.get_nonempty("TAVREL_PORTAL")) chosen = std::string(*from_env);
  }
  if (!chosen) {
    // A session that cannot be read only means there is no last portal to fall back on.
    auto session = load_session(config_dir);
    if (session && *session) chosen = (*session)->portal;
  }
  if (!chosen) {
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "which portal?"),
                               "tavrel login --portal https://<portal>"));
  }
  std::string portal(trim_trailing_slashes(*chosen));
  if (portal.empty() || !(portal.starts_with("https://") || portal.starts_with("http://")))
    return fail(exit_code::kUsage, portal + " is not an http(s) URL");
  return portal;
}

// The lab's published fingerprint, when the stored facts speak for this portal.
std::expected<std::optional<std::string>, CommandError> expected_fingerprint(const std::filesystem::path& config_dir,
                                                                         std::string_view portal) {
  auto facts = TAVREL_TRY(read_setup_facts(config_dir));
  if (!facts || portal_origin(facts->portal) != portal_origin(portal)) return std::optional<std::string>();
  std::string expected = normalize_fingerprint(facts->ca_sha256);
  if (expected.size() != 64) return std::optional<std::string>();
  return std::optional<std::string>(std::move(expected));
}

void pin_signing_key(HttpClient& client, std::string_view portal, Output& out,
                     const std::filesystem::path& config_dir) {
  if (cosign_key_path(config_dir)) return;
  // Every failure here is silent: the key is a convenience for later updates, not the sign-in.
  auto url = portal_address(portal, "/cli/cosign.pub");
  if (!url) return;
  auto download = download_release_file(client, *url, kPinnedKeyBound);
  if (!download || download->status != 200) return;
  // The key parser skips what precedes the PEM block, so the text check is its own.
  if (!is_valid_utf8(download->body) || !parse_signing_key(download->body)) return;
  if (!store_signing_key(config_dir, download->body)) return;
  out.emit_step("pinned the portal's CLI signing key (tavrel update verifies with it)");
}

std::expected<CliConfig, CommandError> read_lab_config(HttpClient& client, std::string_view portal) {
  const std::string url = TAVREL_TRY(portal_address(portal, kCliConfigPath));
  HttpRequest request;
  request.url = url;
  request.headers.push_back({"Accept", "application/json"});
  auto answer = client.send(request);
  if (!answer) return fail(portal_unreachable_error("the portal", url, answer.error()));
  if (answer->status < 200 || answer->status > 299)
    return fail(exit_code::kUnavailable, url + ": " + status_text(answer->status) + " (is it a lab portal?)");
  auto body = answer_json(*answer);
  if (!body) return fail(unreadable_answer_error(kCliConfigPath, body.error(), answer->body));
  return decode_portal_json(std::move(*body), kCliConfigPath, read_cli_config);
}

}  // namespace

std::expected<void, CommandError> judge_sign_in_portal(std::string_view portal) {
  // Every address of the sign-in is this one with a path put after it.
  TAVREL_TRY_VOID(check_portal_base(portal));
  if (auto to = SecretDestination::check(portal); !to) return fail(exit_code::kRefused, "the portal at " + to.error());
  return {};
}

std::expected<std::optional<std::string>, CommandError> fetch_portal_ca(HttpClientFactory& http,
                                                                        std::string_view portal,
                                                                        const std::optional<std::string>& pinned) {
  const std::string url = TAVREL_TRY(portal_address(portal, "/ca.crt"));
  auto client = build_http_client(http, as_view(pinned));
  if (!client) return fail(client_build_error(client.error()));
  HttpRequest request;
  request.url = url;
  request.max_body_bytes = kMaxPinnedCaBytes;
  auto answer = (*client)->send(request);
  if (!answer) {
    // No answer usually means a certificate we do not trust yet; what the unpinned client
    // fetches is only pinned by the caller's rules (fingerprint shown, change refused).
    HttpClientSettings settings = lab_client_settings(HttpClientKind::kStandard, std::nullopt);
    settings.trust = Unpinned{};
    settings.default_headers.clear();
    settings.timeout = std::chrono::seconds(30);
    auto unpinned = http.make(settings);
    if (!unpinned) return fail(client_build_error(unpinned.error()));
    answer = (*unpinned)->send(request);
    if (!answer) return fail(portal_unreachable_error("the portal", url, answer.error()));
  }
  if (answer->status < 200 || answer->status > 299) return std::optional<std::string>();
  // Only what later runs can read back and use is a certificate: text, within the pinned
  // file's cap, every block an X.509 certificate.
  if (answer->body_error || unpinnable_ca_reason(answer->body)) {
    return fail(exit_code::kUnavailable, url + " is not a certificate");
  }
  // A block of another type would reach a system store whole, unfingerprinted.
  if (auto why = unpinnable_offered_ca_reason(answer->body)) {
    return fail(exit_code::kUnavailable, url + " holds " + *why);
  }
  return std::optional<std::string>(canonical_lab_ca(answer->body));
}

std::expected<PinnedPortal, CommandError> pin_portal_ca(const std::optional<std::string>& portal_option,
                                                        bool accept_new_ca, Output& out, const Env& env,
                                                        const std::filesystem::path& config_dir,
                                                        LoginDeps& deps) {
  PinnedPortal pinned;
  pinned.portal = TAVREL_TRY(choose_portal(portal_option, env, config_dir));
  // The sign-in ends by sending the person's tokens to the portal: one the secrets rule refuses is
  // asked nothing, and nothing of it is kept.
  TAVREL_TRY_VOID(judge_sign_in_portal(pinned.portal));
  const bool https = pinned.portal.starts_with("https://");
  // A `ca.crt` that is there but can't be used is never a first use: only --accept-new-ca
  // replaces it, after the person has checked the fingerprint.
  std::optional<std::string> unusable;
  if (auto loaded = load_pinned_ca(config_dir)) {
    pinned.ca = std::move(*loaded);
  } else if (!accept_new_ca) {
    return fail(unusable_pin_error(std::move(loaded.error())));
  } else {
    unusable = std::move(loaded.error());
  }

  if (https) {
    std::optional<std::string> served = TAVREL_TRY(fetch_portal_ca(deps.http, pinned.portal, pinned.ca));
    if (served) {
      const std::string offered = ca_fingerprint(*served);
      if (auto expected = TAVREL_TRY(expected_fingerprint(config_dir, pinned.portal));
          expected && normalize_fingerprint(offered) != *expected) {
        const std::string offered_hex = normalize_fingerprint(offered);
        return fail(with_error_data(
            with_next_hint(new_command_error(exit_code::kCaChanged,
                                             "the portal's CA (SHA-256 " + offered_hex +
                                                 ") is not the one the lab publishes (" + *expected +
                                                 "): refusing to trust it"),
                           "check that you are on the lab's network and that the get URL is the lab's; ask corvexa"),
            nlohmann::json{{"expected", *expected}, {"offered", offered_hex}}));
      }
      if (unusable) {
        out.emit_warning("the pinned CA could not be used: now pinned " + offered);
        if (auto saved = save_pinned_ca(config_dir, *served); !saved) return fail(std::move(saved.error()));
        pinned.ca = std::move(served);
      } else if (!pinned.ca) {
        out.emit_warning("pinning the portal's CA on first use: SHA-256 " + offered +
                         " (compare it with the one corvexa publishes)");
        if (auto saved = save_pinned_ca(config_dir, *served); !saved) return fail(std::move(saved.error()));
        pinned.ca = std::move(served);
      } else if (const std::string old = ca_fingerprint(*pinned.ca); old != offered) {
        if (!accept_new_ca) {
          return fail(with_error_data(
              with_next_hint(new_command_error(exit_code::kCaChanged, "the portal's CA changed: pinned " + old +
                                                                          ", now " + offered),
                             "check the new fingerprint with corvexa, then tavrel login --accept-new-ca"),
              nlohmann::json{{"offered", offered}, {"pinned", old}}));
        }
        out.emit_warning("the portal's CA changed: now pinned " + offered);
        if (auto saved = save_pinned_ca(config_dir, *served); !saved) return fail(std::move(saved.error()));
        pinned.ca = std::move(served);
      }
    }
  }

  auto client = build_http_client(deps.http, as_view(pinned.ca));
  if (!client) return fail(client_build_error(client.error()));
  pinned.client = std::move(*client);

  // An http portal's answers could be altered on the way: its key is never pinned.
  if (https) pin_signing_key(*pinned.client, pinned.portal, out, config_dir);

  pinned.config = TAVREL_TRY(read_lab_config(*pinned.client, pinned.portal));
  // The issuer's discovery names where the device code and the verifier go: an issuer the rule
  // refuses is read nothing from, before anything of this portal is kept.
  if (!pinned.config.dev_identity) TAVREL_TRY_VOID(oidc::judge_issuer(pinned.config.issuer));
  if (deps.save_error_report_settings) deps.save_error_report_settings(as_view(pinned.ca), pinned.portal);
  return pinned;
}

}  // namespace tavrel
