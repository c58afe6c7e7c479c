// A secret the program sends comes back in whatever form the peer writes it: an identity
// provider that echoes a form body shows it percent-encoded, one that quotes it in a JSON error
// shows it JSON-escaped. Masking only its raw bytes would let those forms through.

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

namespace {

struct JsonStyle {
  bool ascii = false;       // every character past ASCII as \u escapes (Python's default)
  bool upper_hex = false;   // \u00E9 rather than \u00e9
  bool slash = false;       // "/" as "\/" (PHP's default)
};

void append_u_escape(std::string& out, unsigned unit, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(unit >> shift) & 15];
}

std::string json_escaped(std::string_view text, JsonStyle style) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80 && style.ascii && utf8_char_length(text, i) != 0) {
      const auto [cp, length] = decode_utf8(text, i);
      if (cp > 0xFFFF) {
        append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10), style.upper_hex);
        append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), style.upper_hex);
      } else {
        append_u_escape(out, cp, style.upper_hex);
      }
      i += length;
      continue;
    }
    ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '/':
        out += style.slash ? "\\/" : "/";
        break;
      default:
        if (c < 0x20) append_u_escape(out, c, style.upper_hex);
        else out += static_cast<char>(c);
    }
  }
  return out;
}

// `plus_space`: a form body's encoding (space as "+", "*" kept, "~" encoded); otherwise a URL
// component's (space as "%20", "~" kept).
std::string percent_encoded(std::string_view text, bool plus_space, bool upper_hex) {
  const char* digits = upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '-' || c == '.' || c == '_' || (plus_space ? c == '*' : c == '~')) {
      out += static_cast<char>(c);
    } else if (plus_space && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> secret_sent_forms(std::string_view secret) {
  std::vector<std::string> forms;
  if (secret.empty()) return forms;
  auto add = [&](std::string form) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
  };
  // The secret as it is and base64-encoded (standard and URL-safe, padded or not), each then as
  // a peer may write it back.
  std::vector<std::string> values{std::string(secret)};
  for (std::string b64 : {base64_encode(secret), base64url_encode(secret)}) {
    values.push_back(b64);
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    values.push_back(b64);
  }
  for (const std::string& value : values) {
    add(value);
    for (bool ascii : {false, true})
      for (bool upper_hex : {false, true})
        for (bool slash : {false, true}) add(json_escaped(value, {ascii, upper_hex, slash}));
    // A JSON body that carried it, quoted again inside a JSON answer.
    add(json_escaped(json_escaped(value, {}), {}));
    for (bool plus_space : {true, false})
      for (bool upper_hex : {true, false}) add(percent_encoded(value, plus_space, upper_hex));
  }
  std::stable_sort(forms.begin(), forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return forms;
}

std::vector<std::string> client_credentials_sent(std::string_view client_id, std::string_view client_secret) {
  if (client_secret.empty()) return {};
  // HTTP Basic carries the pair as "id:secret", each part as it is or (as OAuth asks) form-encoded
  // first; the base64 of the pair holds no base64 of the secret alone, so the pair is a secret too.
  return {std::string(client_secret), std::string(client_id) + ":" + std::string(client_secret),
          percent_encoded(client_id, true, true) + ":" + percent_encoded(client_secret, true, true)};
}

namespace {

bool longer_first(const std::string& a, const std::string& b) { return a.size() > b.size(); }

// `text` with each of `forms` (longest first) replaced by `replacement`.
std::string replace_forms(std::string_view text, const std::vector<std::string>& forms, std::string_view replacement) {
  if (forms.empty()) return std::string(text);
  // One pass from the left, the longest form first at each place: a secret inside a longer one
  // cannot leave the rest of the longer one behind, and a replacement is never matched again.
  // Each form's next place at or after `at`, looked up again only once the text has passed it,
  // so that a long text costs one search per form and match rather than one per byte.
  std::vector<std::size_t> next;
  for (const std::string& form : forms) next.push_back(text.find(form));
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (true) {
    std::size_t best = std::string_view::npos;
    std::size_t best_form = 0;
    for (std::size_t i = 0; i < forms.size(); ++i) {
      if (next[i] != std::string_view::npos && next[i] < at) next[i] = text.find(forms[i], at);
      if (next[i] < best) best = next[i], best_form = i;  // equal places keep the longer form
    }
    if (best == std::string_view::npos) break;
    out.append(text.substr(at, best - at));
    out += replacement;
    at = best + forms[best_form].size();
  }
  out.append(text.substr(at));
  return out;
}

// The secrets the HTTP client sent in this process and their forms. The client and the output
// layer meet nowhere else (a run's client factory is the process's own), so the record of what
// went out is the process's, like the secrets themselves.
class SentSecrets {
 public:
  void remember(const std::vector<std::string>& secrets) {
    std::lock_guard lock(mutex_);
    bool added = false;
    for (const std::string& secret : secrets) {
      if (secret.size() < kShortest || std::find(kept_.begin(), kept_.end(), secret) != kept_.end()) continue;
      kept_.push_back(secret);
      if (kept_.size() > kMost) kept_.pop_front();
      added = true;
    }
    if (!added) return;
    auto forms = std::make_shared<std::vector<std::string>>();
    for (const std::string& secret : kept_)
      for (std::string& form : secret_sent_forms(secret)) forms->push_back(std::move(form));
    std::stable_sort(forms->begin(), forms->end(), longer_first);
    forms_ = std::move(forms);
  }

  std::shared_ptr<const std::vector<std::string>> forms() const {
    std::lock_guard lock(mutex_);
    return forms_;
  }

 private:
  static constexpr std::size_t kShortest = 6;
  static constexpr std::size_t kMost = 256;
  mutable std::mutex mutex_;
  std::deque<std::string> kept_;
  std::shared_ptr<const std::vector<std::string>> forms_;
};

SentSecrets& sent_secrets() {
  static SentSecrets secrets;
  return secrets;
}

}  // namespace

std::string mask_sent_secrets(std::string_view text, const std::vector<std::string>& secrets,
                              std::string_view replacement) {
  std::vector<std::string> forms;
  for (const std::string& secret : secrets)
    for (std::string& form : secret_sent_forms(secret)) forms.push_back(std::move(form));
  std::stable_sort(forms.begin(), forms.end(), longer_first);
  return replace_forms(text, forms, replacement);
}

void remember_sent_secrets(const std::vector<std::string>& secrets) { sent_secrets().remember(secrets); }

std::string mask_remembered_secrets(std::string_view text) {
  const auto forms = sent_secrets().forms();
  if (!forms) return std::string(text);
  return replace_forms(text, *forms, "***");
}

}  // namespace tavrel
