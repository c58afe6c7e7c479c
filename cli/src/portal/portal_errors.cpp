/*
 * Turns failed portal and Keycloak exchanges into CommandError values: an exit code, a message
 * and, for most failures, a hint for the next step. HTTP refusals are mapped by status, and the
 * portal's answer body travels with the error so that refine_portal_failure can later put the
 * portal's own wording in place of the generic text. Transport failures, unreadable answers and
 * refused session renewals have builders of their own. Text from Keycloak is stripped of control
 * characters before it enters a message. A separate helper formats a digest of the certificates in
 * a PEM text.
 */
#include "cli/src/portal/portal_errors.hpp"


#include "cli/src/crypto/crypto.hpp"
#include "cli/src/text/pem.hpp"
#include "cli/src/text/unicode.hpp"

namespace tavrel {

namespace {

using text_internal::trim_unicode_space;
using text_internal::utf8_lossy;

// Gives nullptr for a status outside the table, which status_text checks before it builds its
// string.
const char* reason_phrase(std::uint16_t status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return nullptr;
  }
}

// Code points of the text with control characters (below 32, 127 to 159) dropped, at most
// `limit` of them kept.
std::string clean_detail(std::string_view text, std::size_t limit) {
  // The loop depends on this conversion: in valid UTF-8 the lead byte alone tells the length, and
  // the continuation bytes are sure to follow, so valid[i + 1] and the append stay within the
  // text.
  std::string valid = utf8_lossy(text);
  std::string out;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < valid.size() && kept < limit;) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    std::uint32_t cp = c;
    // Two-byte sequences are the one multi-byte case decoded, because code points 128 to 159 are
    // encoded in two bytes: C2 85 gives (2 << 6) | 5 = 133 and is dropped. For longer sequences cp
    // stays the lead byte, at least 0xE0, which is outside the control ranges.
    if (len == 2) cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(valid[i + 1]) & 0x3F);
    bool control = cp < 32 || (cp >= 127 && cp <= 159);
    if (!control) {
      out.append(valid, i, len);
      // Counts code points, not bytes, so a limit of 200 can yield up to 800 bytes. Dropped
      // characters do not use up the limit.
      ++kept;
    }
    i += len;
  }
  return out;
}

}  // namespace

// Joins number and phrase: 404 gives "404 Not Found", and an unlisted 599 gives "599 <unknown
// status code>".
std::string status_text(std::uint16_t status) {
  const char* phrase = reason_phrase(status);
  return std::to_string(status) + " " + (phrase ? phrase : "<unknown status code>");
}

// Picks the exit code and hint by status. Anything without a branch of its own, such as 409 or a
// redirect, ends as kRefused with no hint. The 401 and 403 branches use fixed texts instead of the
// message taken from the body.
CommandError portal_error_from_response(std::uint16_t status, const nlohmann::json& body,
                                        std::string_view what) {
  // The portal's own message for the person, when it sent one as text.
  std::string message = std::string(what) + ": the portal answered " + status_text(status);
  // A body that is not an object, such as the null that stands for unreadable JSON, leaves the
  // default text in place. When "error" is a string it replaces the whole message, so the route
  // and the status are no longer in it.
  if (body.is_object()) {
    auto it = body.find("error");
    if (it != body.end() && it->is_string()) message = it->get<std::string>();
  }
  CommandError error;
  if (status == 401) {
    error = with_next_hint(new_command_error(exit_code::kNotLoggedIn, "the session expired"), "tavrel login");
  } else if (status == 403) {
    // refine_portal_failure recognises this text by the word "tavrel-devs"; rewording it without
    // that word would stop the role message there from being used.
    error = with_next_hint(
        new_command_error(exit_code::kRefused,
                          "the portal refused " + std::string(what) +
                              " (403): it needs the tavrel-devs group (development routes) or an "
                              "operator or admin role (the others)"),
        "ask an admin for the group or role this route needs (tavrel-devs for development routes)");
  } else if (status == 501) {
    // Must be tested before the general 500 branch, which would otherwise catch 501 and advise
    // trying again in a minute.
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
  // The body is attached whatever branch was taken, which keeps the portal's own message reachable
  // for 401 and 403 too.
  return with_error_data(std::move(error), body);
}

CommandError portal_unreachable_error(std::string_view what, std::string_view url,
                                      const TransportError& error) {
  return with_next_hint(
      new_command_error(exit_code::kUnavailable,
                        std::string(what) + " (" + std::string(url) + ") is unreachable: " + error.text()),
      "check the network (Netbird up?) and the URL, then run the same command again");
}

// Rewrites a failure from its attached data. A string "error" in the data wins over the role text,
// and a string "next" replaces the hint in either case, including the one set by the role branch.
CommandError refine_portal_failure(CommandError failure) {
  // The pointer refers into the by-value parameter, so it stays good until the return. Data that
  // is absent or not an object gives nullptr, and each lookup then finds nothing.
  const nlohmann::json* data = failure.data && failure.data->is_object() ? &*failure.data : nullptr;
  auto string_member = [&](const char* key) -> std::optional<std::string> {
    if (!data) return std::nullopt;
    auto it = data->find(key);
    if (it == data->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto error = string_member("error")) {
    failure.message = *error;
  } else if (failure.code == exit_code::kRefused &&
             failure.message.find("tavrel-devs") != std::string::npos) {
    failure.message = "the portal refused: your role may not do this";
    failure.next = "ask an admin for the role this needs";
  }
  if (auto next = string_member("next")) failure.next = *next;
  return failure;
}

// Separates a session that is over from a renewal that merely failed this time. Statuses 400 and
// 401 ask for a new login; any other status, such as 503, reports that the session is kept and
// suggests a retry.
CommandError renewal_error(std::uint16_t status, const std::optional<OauthError>& error) {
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
    // The view points into the caller's error object and is copied into detail below. A
    // description of nothing but spaces counts as missing: "invalid_grant" with " Token is not
    // active " gives "invalid_grant: Token is not active", with a blank one just "invalid_grant".
    std::string_view description =
        error->error_description ? trim_unicode_space(*error->error_description) : std::string_view();
    detail = description.empty() ? error->error : error->error + ": " + std::string(description);
  }
  return with_next_hint(
      new_command_error(exit_code::kNotLoggedIn, "the session expired (Keycloak: " + clean_detail(detail, 200) + ")"),
      "tavrel login");
}

// Feeds the DER bytes of the certificates into one digest in the order the parser gives them. For
// a single certificate this is its usual SHA-256 fingerprint; for a bundle it is one joint value
// that changes when the order changes.
std::string ca_fingerprint(std::string_view pem) {
  Sha256Stream digest;
  for (const auto& der : parse_pem_certificates(pem)) digest.update(der);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  bool first = true;
  for (std::uint8_t b : digest.finish()) {
    if (!first) out += ':';
    first = false;
    // High nibble first, then low: byte 0x3F is written as "3F". The colon goes in front of every
    // byte but the first, so 32 bytes give 64 digits and 31 colons.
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

}  // namespace tavrel
