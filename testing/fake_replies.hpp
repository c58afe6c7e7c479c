#pragma once
// What the kit's fake HTTP peers share: a JSON answer, and a query string read as a form.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/loopback_server.hpp"

namespace tavrel::testing {

/// An answer of `status` whose body is `body`, as JSON.
Reply json_reply(int status, const nlohmann::json& body);

/// A success whose body a reader cannot take for JSON, and what it stands for.
struct UnreadableReply {
  const char* name;
  Reply reply;
};
/// The successes (200) that are no answer: a sign-in page, a body cut short, a gzip body no one
/// asked for. Each must fail its reader, never read as "nothing".
std::vector<UnreadableReply> unreadable_replies();

/// `text` with each "%XX" as its byte and each "+" as a space; a "%" without two hex digits after
/// it stays as it is.
std::string form_decode(std::string_view text);

/// The fields of a query string ("a=1&b=two"), decoded; a name without "=" has the empty value,
/// and a name given twice keeps its last value.
std::map<std::string, std::string> form_fields(std::string_view query);

}  // namespace tavrel::testing
