/*
 * Turns failed or unreadable answers of the portal and of Keycloak into `CommandError` values with
 * an exit code, a message and mostly a next step. `portal_error_from_response` maps the status
 * first and attaches the body as data; `refine_portal_failure` later reads that data back and lets
 * the portal's own words replace the general ones. The functions share no state, but those two are
 * tied by the body kept as data and by a word in the 403 message.
 */
#include "cli/src/services/portal/portal_errors.hpp"

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/http/http_status.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/pem.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

// Code points of the text with control characters (below 32, 127 to 159) dropped, at most
// `limit` of them kept.
std::string clean_detail(std::string_view text, std::size_t limit) {
  // Repairing the text first lets the loop step by whole characters. `i` counts bytes and `kept`
  // counts code points that were kept, so a dropped control character uses up none of the limit:
  // "a\nbc" with a limit of 2 gives "ab".
  std::string valid = utf8_lossy(text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < valid.size() && kept < limit;) {
    const auto [cp, len] = decode_utf8(valid, i);
    if (!is_control_code_point(cp)) {
      out.append(valid, i, len);
      ++kept;
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string status_text(std::uint16_t status) {
  const std::string_view phrase = http_reason_phrase(status);
  return std::to_string(status) + " " + std::string(phrase.empty() ? "<unknown status code>" : phrase);
}

CommandError portal_error_from_response(std::uint16_t status, const nlohmann::json& body,
                                        std::string_view what) {
  // The portal's own message for the person, when it sent one as text.
  std::string message = std::string(what) + ": the portal answered " + status_text(status);
  // Only a string `error` inside an object replaces the general message; a body such as [] or
  // {"error":5} leaves it standing. The 401 and 403 branches below do not use `message` at all.
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end() && it->is_string()) message = one_line(it->get_ref<const std::string&>());
  }
  CommandError error;
  if (status == 401) {
    error = with_next_hint(new_command_error(exit_code::kNotLoggedIn, "the session expired"), "tavrel login");
  } else if (status == 403) {
    // `refine_portal_failure` recognises this refusal by its exit code and by "tavrel-devs" in the
    // message, so a change of wording here has to be matched there.
    error = with_next_hint(
        new_command_error(exit_code::kRefused,
                          "the portal refused " + std::string(what) +
                              " (403): it needs the tavrel-devs group (development routes) or an "
                              "operator or admin role (the others)"),
        "ask an admin for the group or role this route needs (tavrel-devs for development routes)");
  } else if (status == 501) {
    // 501 has to be tested before the `>= 500` branch, which would otherwise take it and advise
    // trying again.
    error = with_next_hint(new_command_error(exit_code::kUnavailable, message),
                           "not available on this portal yet: tell the portal's admins");
  } else if (status >= 500) {
    error = with_next_hint(new_command_error(exit_code::kUnavailable, message),
                           "try again in a minute; if it persists tell the portal's admins");
  } else if (status == 404) {
    error = with_next_hint(new_command_error(exit_code::kRefused, message), "tavrel env ls");
  } else {
    error = new_command_error(exit_code::kRefused, message);
  }
  // The body goes along for every status, also where the message ignores it, because
  // `refine_portal_failure` finds the portal's `error` and `next` there.
  return with_error_data(std::move(error), body);
}

CommandError portal_unreachable_error(std::string_view what, std::string_view url,
                                      const TransportError& error) {
  // A fault of the program itself is not cured by checking the network, so it gets the unexpected
  // exit code and no such hint.
  if (error.program_fault) return new_command_error(exit_code::kUnexpected, error.text());
  return with_next_hint(
      new_command_error(exit_code::kUnavailable,
                        std::string(what) + " (" + std::string(url) + ") is unreachable: " + error.text()),
      "check the network (Netbird up?) and the URL, then run the same command again");
}

CommandError refine_portal_failure(CommandError failure) {
  // Points into `failure` itself, which stays valid because only `message` and `next` are written
  // below. Data that is missing or not an object makes every lookup give none.
  const nlohmann::json* data = failure.data && failure.data->is_object() ? &*failure.data : nullptr;
  auto string_member = [&](const char* key) -> std::optional<std::string> {
    if (!data) return std::nullopt;
    auto it = data->find(key);
    if (it == data->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // The exit code is never changed. A body of {"error":"admins only"} on a 403 replaces the
  // message and keeps the hint about the group; a body of {} takes the role wording for both. An
  // `error` string wins over "the session expired" as well.
  if (auto error = string_member("error")) {
    failure.message = one_line(*error);
  } else if (failure.code == exit_code::kRefused &&
             failure.message.find("tavrel-devs") != std::string::npos) {
    failure.message = "the portal refused: your role may not do this";
    failure.next = "ask an admin for the role this needs";
  }
  // Comes last so that the portal's `next` also wins over the role hint set just above.
  if (auto next = string_member("next")) failure.next = one_line(*next);
  return failure;
}

CommandError refused_keycloak_endpoint(std::string why) {
  return new_command_error(exit_code::kRefused, "Keycloak at " + std::move(why));
}

CommandError renewal_error(std::uint16_t status, const std::optional<OauthError>& error) {
  // Only 400 and 401 are taken as a refusal of the renewal itself. Any other status, such as 503,
  // says nothing about the session, so the person is told to retry and not to log in again.
  if (status != 400 && status != 401) {
    return with_next_hint(
        new_command_error(exit_code::kUnavailable, "Keycloak could not renew the session (HTTP " +
                                                       std::to_string(status) + "); the session is kept"),
        "try again in a minute");
  }
  std::string detail;
  if (!error) {
    detail = "HTTP " + std::to_string(status);
  } else {
    // A description of nothing but space counts as missing, which avoids a dangling colon:
    // "invalid_grant" stands alone, while with the description "Token is not active" the detail is
    // "invalid_grant: Token is not active".
    std::string_view description =
        error->error_description ? trim_unicode_space(*error->error_description) : std::string_view();
    detail = description.empty() ? error->error : error->error + ": " + std::string(description);
  }
  return with_next_hint(
      new_command_error(exit_code::kNotLoggedIn, "the session expired (Keycloak: " + clean_detail(detail, 200) + ")"),
      "tavrel login");
}

std::string ca_fingerprint(std::string_view pem) {
  Sha256Stream digest;
  // One digest runs over all certificates, so their order changes the fingerprint, while text
  // around the PEM blocks does not.
  for (const auto& der : parse_pem_certificates(pem)) digest.update(der);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  bool first = true;
  // Each byte gives its high and then its low four bits, with a colon before every byte but the
  // first: 0x0A, 0xFF becomes "0A:FF".
  for (std::uint8_t b : digest.finish()) {
    if (!first) out += ':';
    first = false;
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

CommandError unexpected_answer_error(std::string_view path, std::string_view reason) {
  return with_next_hint(new_command_error(exit_code::kUnexpected,
                                          std::string(path) + ": unexpected answer (" + std::string(reason) +
                                              "): is the CLI older than the portal?"),
                        "update tavrel");
}

CommandError unreadable_answer_error(std::string_view path, std::string_view why, std::string_view body) {
  // Only the start: a sign-in page runs to kilobytes, and its first words say what it is. The
  // whole answer is masked before it is cut, so that a cut through a secret cannot leave its
  // first characters outside every mask; the cut falls on a whole character.
  const std::string masked = mask_output_line(one_line(utf8_lossy(body)));
  // `end` is a byte offset while `kept` counts characters, so a two-byte character moves `end` by
  // two. With 100 ASCII characters `end` stops at 80 and "..." follows the quotation; with 30 it
  // reaches the end and nothing is added.
  std::size_t end = 0;
  for (std::size_t kept = 0; end < masked.size() && kept < kAnswerStartChars; ++kept)
    end += decode_utf8(masked, end).second;
  const bool cut = end < masked.size();
  return unexpected_answer_error(path, std::string(why) + "; it begins " +
                                           tavrel::quoted(std::string_view(masked).substr(0, end)) +
                                           (cut ? "..." : ""));
}

}  // namespace tavrel
