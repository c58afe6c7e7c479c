/*
 * Takes the home path, the user name and secret arguments out of a JSON error event.
 * current_user_name reads the identity from the environment, and scrub_error_event hands it down
 * to the message, tags and exceptions, whose kept strings pass through scrub_text. Stack traces
 * need no identity, because each frame's path is cut to a known root or replaced with a
 * placeholder. The compiled word pattern is the only state shared between calls.
 */
#include "cli/src/errors/scrub.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "cli/src/mask/mask.hpp"

namespace tavrel {
namespace {

// The first variable with a non-empty value decides. A one-byte value ends the search instead of
// moving on, so HOME="/" gives no home even when USERPROFILE is set.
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

// Folds only A to Z, so "ANN" equals "ann", while the bytes of a non-ASCII letter must match
// exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Words are runs of Unicode letters and digits, "-", "." and "_"; compiled once.
struct WordPattern {
  // Owned here and freed in the destructor. A copy of the struct would free it twice, so
  // word_pattern hands out a reference.
  pcre2_code* code = nullptr;
  WordPattern() {
    int error = 0;
    PCRE2_SIZE offset = 0;
    const char* pattern = "[\\p{Alphabetic}\\p{N}._\\-]+";
    // A message may hold bytes that are not valid UTF-8. PCRE2_MATCH_INVALID_UTF makes them end a
    // word; without it the match would fail on such text and the user name would stay in.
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

// Replaces whole words only, ignoring ASCII case: with user "ann", "ANN opened annex" becomes
// "<user> opened annex".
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
    // No further match is also a negative result; what follows the last replacement is then
    // appended unchanged.
    if (rc < 0) break;
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    std::size_t begin = ovector[0], end = ovector[1];
    if (ascii_iequal(text.substr(begin, end - begin), user)) {
      out.append(text.substr(copied, begin - copied));
      out += "<user>";
      // Moves only on a replacement, so words that don't match are carried over with the next
      // append.
      copied = end;
    }
    // Steps past an empty match, which would otherwise be found again at the same place forever.
    start = end > begin ? end : end + 1;
  }
  out.append(text.substr(copied));
  return out;
}

void scrub_string_member(const ScrubIdentity& identity, nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) *it = scrub_text(identity, it->get<std::string>());
}

void scrub_exception(const ScrubIdentity& identity, nlohmann::json& exception) {
  if (!exception.is_object()) return;
  scrub_string_member(identity, exception, "type");
  scrub_string_member(identity, exception, "value");
  exception.erase("raw_stacktrace");
  if (auto mechanism = exception.find("mechanism"); mechanism != exception.end() && mechanism->is_object()) {
    mechanism->erase("description");
    mechanism->erase("help_link");
    mechanism->erase("data");
    mechanism->erase("meta");
  }
  if (auto trace = exception.find("stacktrace"); trace != exception.end()) scrub_stacktrace(*trace);
}

// The new "filename" of a frame whose path is `path` (backslashes already turned into "/").
std::string repository_filename(std::string path) {
  // A root counts only with "/src/" or "/ui/" after it: "/home/ann/portal/cli/src/main.cpp"
  // becomes "portal/cli/src/main.cpp".
  for (std::string_view root : {"portal/cli/", "portal/desktop/", "portal/devkit/"}) {
    std::size_t at = path.find(root);
    if (at == std::string::npos) continue;
    std::string_view tail = std::string_view(path).substr(at);
    if (tail.find("/src/") != std::string_view::npos || tail.find("/ui/") != std::string_view::npos)
      return std::string(tail);
  }
  // Skips the 14 characters of the marker and the folder after it:
  // "/x/registry/src/index/pkg-1/lib.rs" becomes "pkg-1/lib.rs". A file directly in that folder
  // has no second slash and falls through.
  if (std::size_t at = path.find("/registry/src/"); at != std::string::npos) {
    std::string_view rest = std::string_view(path).substr(at + 14);
    std::size_t first = rest.find('/');
    if (first != std::string_view::npos && rest.find('/', first + 1) != std::string_view::npos)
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

// The home goes first: replacing user "ann" first would turn "/home/ann" into "/home/<user>",
// which no longer matches the home.
std::string scrub_text(const ScrubIdentity& identity, std::string_view text) {
  std::string scrubbed(text);
  if (identity.home) {
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = scrubbed.find(*identity.home, from)) != std::string::npos;) {
      out.append(scrubbed, from, at - from);
      out += '~';
      // Relies on a non-empty home, which identity_value ensures; an empty one would match at the
      // same place without end.
      from = at + identity.home->size();
    }
    out.append(scrubbed, from);
    scrubbed = std::move(out);
  }
  if (identity.user) scrubbed = replace_user_words(scrubbed, *identity.user);
  return mask_secret_arguments(scrubbed);
}

void scrub_stacktrace(nlohmann::json& stacktrace) {
  if (!stacktrace.is_object()) return;
  if (stacktrace.contains("registers")) stacktrace["registers"] = nlohmann::json::object();
  auto frames = stacktrace.find("frames");
  if (frames == stacktrace.end() || !frames->is_array()) return;
  for (auto& frame : *frames) {
    if (!frame.is_object()) continue;
    // "filename" wins, and "abs_path" is used only when there is no string "filename". It must
    // therefore be read before it is erased below.
    const nlohmann::json* source = nullptr;
    if (auto f = frame.find("filename"); f != frame.end() && f->is_string()) source = &*f;
    else if (auto a = frame.find("abs_path"); a != frame.end() && a->is_string()) source = &*a;
    if (source != nullptr) {
      std::string path = source->get<std::string>();
      // Lets Windows paths match the roots, which are written with "/".
      for (char& c : path)
        if (c == '\\') c = '/';
      frame["filename"] = repository_filename(std::move(path));
    } else {
      frame.erase("filename");
    }
    frame.erase("abs_path");
    frame.erase("package");
    frame.erase("context_line");
    frame.erase("vars");
    frame.erase("pre_context");
    frame.erase("post_context");
  }
}

// Works on its own copy of the event and returns it; a value that is not an object comes back
// unchanged.
nlohmann::json scrub_error_event(const ScrubIdentity& identity, nlohmann::json event) {
  if (!event.is_object()) return event;
  for (const char* key : {"server_name", "user", "request", "contexts", "modules", "extra",
                          "breadcrumbs", "threads", "culprit", "transaction", "template", "logger",
                          "debug_meta"})
    event.erase(key);
  scrub_string_member(identity, event, "message");
  if (auto entry = event.find("logentry"); entry != event.end() && entry->is_object()) {
    scrub_string_member(identity, *entry, "message");
    entry->erase("params");
  }
  // Unlike the top-level keys, tags are kept by name: the rest are dropped, and tags that are not
  // an object become an empty one.
  if (auto tags = event.find("tags"); tags != event.end()) {
    nlohmann::json kept = nlohmann::json::object();
    if (tags->is_object()) {
      for (const char* key : {"side", "command"}) {
        auto tag = tags->find(key);
        if (tag == tags->end()) continue;
        kept[key] = tag->is_string() ? nlohmann::json(scrub_text(identity, tag->get<std::string>()))
                                     : *tag;
      }
    }
    *tags = std::move(kept);
  }
  if (auto exception = event.find("exception"); exception != event.end()) {
    // The protocol writes a list of exceptions as {"values": [...]}; a bare list is read too.
    nlohmann::json* values = exception->is_object() && exception->contains("values")
                                 ? &(*exception)["values"]
                                 : &*exception;
    if (values->is_array())
      for (auto& one : *values) scrub_exception(identity, one);
  }
  if (auto trace = event.find("stacktrace"); trace != event.end()) scrub_stacktrace(*trace);
  return event;
}

}  // namespace tavrel
