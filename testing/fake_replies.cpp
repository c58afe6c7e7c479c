/*
 * Builds replies for fake HTTP servers, both plain JSON ones and 200s that hold no readable JSON,
 * and takes apart the query strings such servers receive: form_fields splits the text and
 * form_decode turns each piece into bytes.
 */
#include "testing/fake_replies.hpp"

#include <cctype>

namespace tavrel::testing {

Reply json_reply(int status, const nlohmann::json& body) {
  Reply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

std::string form_decode(std::string_view text) {
  const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound keeps both digits inside the text: "%4" at the end is copied as it stands, while
    // "%41" becomes "A".
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) && hex(text[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

std::map<std::string, std::string> form_fields(std::string_view query) {
  std::map<std::string, std::string> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    // Decoding comes after the split, so an escaped "%26" or "%3D" stays part of a name or value.
    out[form_decode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : form_decode(pair.substr(eq + 1));
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
  }
  return out;
}

// The gzip body is built with its length, 22, because it holds zero bytes; from the pointer alone
// the string would end after three.
std::vector<UnreadableReply> unreadable_replies() {
  Reply cut{200, "", "application/json"};
  cut.chunks = {"[{\"id\":1,"};
  cut.cut = true;
  // A gzip stream of "[]": the program asks for no encoding, so it arrives as these bytes.
  Reply gzip{200, std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x8b\x8e\x05\x00\x29\xbb\x4c\x0d\x02\x00\x00\x00", 22),
             "application/json"};
  gzip.headers = {{"Content-Encoding", "gzip"}};
  return {{"a sign-in page", Reply{200, "<html><body>Sign in to continue</body></html>", "text/html"}},
          {"a body cut short", std::move(cut)},
          {"a compressed body", std::move(gzip)}};
}

}  // namespace tavrel::testing
