#include "cli/src/services/errors/scrub.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <initializer_list>
#include <iterator>
#include <memory>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/mask/mask.hpp"

namespace tavrel {
namespace {

std::optional<std::string> identity_value(const Env& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = env.get_nonempty(name);
    if (!value) continue;
    // A one-byte name or home would scrub single letters all over the message.
    if (value->size() <= 1) return std::nullopt;
    return std::string(*value);
  }
  return std::nullopt;
}

// Words are runs of Unicode letters and digits, "-", "." and "_"; compiled once.
struct WordPattern {
  pcre2_code* code = nullptr;
  WordPattern() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    const char* pattern = "[\\p{Alphabetic}\\p{N}._\\-]+";
    code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                         PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (code == nullptr) throw std::logic_error("the word pattern of the report scrubber");
  }
  ~WordPattern() { pcre2_code_free(code); }
};

const WordPattern& word_pattern() {
  static const WordPattern pattern;
  return pattern;
}

std::string replace_user_words(std::string_view text, std::string_view user) {
  const auto& pattern = word_pattern();
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
      pcre2_match_data_create_from_pattern(pattern.code, nullptr), &pcre2_match_data_free);
  std::string out;
  std::size_t copied = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    int rc = pcre2_match(pattern.code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start,
                         0, match.get(), nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    std::size_t begin = ovector[0], end = ovector[1];
    if (ascii_iequal(text.substr(begin, end - begin), user)) {
      out.append(text.substr(copied, begin - copied));
      out += "<user>";
      copied = end;
    }
    start = end > begin ? end : end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

// Keeps only the members of `object` named in `keys`. The protocol's event is a fixed record:
// what it doesn't name (and what the desktop app may have added) never leaves.
void keep_only(nlohmann::json& object, std::initializer_list<std::string_view> keys) {
  for (auto it = object.begin(); it != object.end();) {
    bool known = false;
    for (auto key : keys) known = known || it.key() == key;
    it = known ? std::next(it) : object.erase(it);
  }
}

// A text member goes through `scrub_text`; any other value in its place is dropped.
void scrub_string_member(const ScrubIdentity& identity, nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return;
  if (it->is_string()) {
    *it = scrub_text(identity, it->get<std::string>());
  } else {
    object.erase(it);
  }
}

// The stack trace member `key`: reduced, or dropped when it is not a stack trace.
void scrub_stacktrace_member(nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return;
  if (it->is_object()) {
    scrub_stacktrace(*it);
  } else {
    object.erase(it);
  }
}

void scrub_exception(const ScrubIdentity& identity, nlohmann::json& exception) {
  keep_only(exception, {"type", "value", "module", "stacktrace", "thread_id", "mechanism"});
  scrub_string_member(identity, exception, "type");
  scrub_string_member(identity, exception, "value");
  if (auto mechanism = exception.find("mechanism"); mechanism != exception.end()) {
    if (mechanism->is_object()) {
      keep_only(*mechanism, {"type", "handled", "synthetic"});
    } else {
      exception.erase(mechanism);
    }
  }
  scrub_stacktrace_member(exception, "stacktrace");
}

// The new "filename" of a frame whose path is `path` (backslashes already turned into "/").
std::string repository_filename(std::string path) {
  for (std::string_view root : {"portal/cli/", "portal/desktop/", "portal/devkit/"}) {
    std::size_t at = path.find(root);
    if (at == std::string::npos) continue;
    std::string_view tail = std::string_view(path).substr(at);
    if (tail.find("/src/") != std::string_view::npos || tail.find("/ui/") != std::string_view::npos)
      return std::string(tail);
  }
  if (std::size_t at = path.find("/registry/src/"); at != std::string::npos) {
    std::string_view rest = std::string_view(path).substr(at + 14);
    // After the registry's own folder: the package's folder and the path inside it.
    if (std::size_t first = rest.find('/'); first != std::string_view::npos)
      return std::string(rest.substr(first + 1));
  }
  // The compiler's own standard library headers.
  if (path.starts_with("/usr/include/c++/")) return path.substr(13);
  return "<path>";
}

}  // namespace

ScrubIdentity current_user_name(const Env& env) {
  ScrubIdentity identity;
  identity.home = identity_value(env, {"HOME", "USERPROFILE"});
  identity.user = identity_value(env, {"USER", "USERNAME", "LOGNAME"});
  return identity;
}

std::string scrub_text(const ScrubIdentity& identity, std::string_view text) {
  // What the HTTP client sent never leaves in a report either, however a peer echoed it.
  std::string scrubbed = mask_remembered_secrets(text);
  if (identity.home) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = scrubbed.find(*identity.home, from)) != std::string::npos;) {
      out.append(scrubbed, from, at - from);
      out += '~';
      from = at + identity.home->size();
    }
    out.append(scrubbed, from);
    scrubbed = std::move(out);
  }
  if (identity.user) scrubbed = replace_user_words(scrubbed, *identity.user);
  return mask_secret_arguments(scrubbed);
}

void scrub_stacktrace(nlohmann::json& stacktrace) {
  if (!stacktrace.is_object()) {
    stacktrace = nlohmann::json::object();
    return;
  }
  keep_only(stacktrace, {"frames", "frames_omitted", "registers"});
  if (stacktrace.contains("registers")) stacktrace["registers"] = nlohmann::json::object();
  auto frames = stacktrace.find("frames");
  if (frames == stacktrace.end()) return;
  if (!frames->is_array()) {
    stacktrace.erase(frames);
    return;
  }
  nlohmann::json kept = nlohmann::json::array();
  for (auto& frame : *frames) {
    if (!frame.is_object()) continue;
    std::optional<std::string> path;
    if (auto f = frame.find("filename"); f != frame.end() && f->is_string()) path = f->get<std::string>();
    else if (auto a = frame.find("abs_path"); a != frame.end() && a->is_string()) path = a->get<std::string>();
    // Source context, variables and the package's path stay home.
    keep_only(frame, {"function", "symbol", "module", "lineno", "colno", "in_app", "image_addr",
                      "instruction_addr", "symbol_addr", "addr_mode"});
    if (path) {
      for (char& c : *path)
        if (c == '\\') c = '/';
      frame["filename"] = repository_filename(std::move(*path));
    }
    kept.push_back(std::move(frame));
  }
  *frames = std::move(kept);
}

nlohmann::json scrub_error_event(const ScrubIdentity& identity, nlohmann::json event) {
  if (!event.is_object()) return nlohmann::json::object();
  // What passes unchanged, and what is scrubbed below; everything else ("server_name", "user",
  // "request", "contexts", "modules", "extra", "breadcrumbs", "threads", "culprit",
  // "transaction", "template", "logger", "debug_meta" and any member the protocol doesn't
  // name) is removed.
  keep_only(event, {"event_id", "level", "fingerprint", "platform", "timestamp", "release", "dist",
                    "environment", "sdk", "message", "logentry", "tags", "exception", "stacktrace"});
  scrub_string_member(identity, event, "message");
  if (auto entry = event.find("logentry"); entry != event.end()) {
    if (entry->is_object()) {
      keep_only(*entry, {"message"});
      scrub_string_member(identity, *entry, "message");
    } else {
      event.erase(entry);
    }
  }
  if (auto tags = event.find("tags"); tags != event.end()) {
    nlohmann::json kept = nlohmann::json::object();
    if (tags->is_object()) {
      for (const char* key : {"side", "command"}) {
        auto tag = tags->find(key);
        if (tag != tags->end() && tag->is_string())
          kept[key] = scrub_text(identity, tag->get<std::string>());
      }
    }
    *tags = std::move(kept);
  }
  if (auto exception = event.find("exception"); exception != event.end()) {
    // The protocol writes a list of exceptions as {"values": [...]}; a bare list is read too.
    nlohmann::json* values = exception->is_object() ? nullptr : &*exception;
    if (exception->is_object()) {
      keep_only(*exception, {"values"});
      if (auto it = exception->find("values"); it != exception->end()) values = &*it;
    }
    if (values != nullptr && values->is_array()) {
      nlohmann::json kept = nlohmann::json::array();
      for (auto& one : *values) {
        if (!one.is_object()) continue;
        scrub_exception(identity, one);
        kept.push_back(std::move(one));
      }
      *values = std::move(kept);
    } else {
      event.erase(exception);
    }
  }
  scrub_stacktrace_member(event, "stacktrace");
  return event;
}

}  // namespace tavrel
