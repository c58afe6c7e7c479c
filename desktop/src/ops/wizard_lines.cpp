#include "desktop/src/ops/wizard_lines.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/ops/wizard_plan.hpp"

namespace tavrel::desktop {
namespace {

using Json = nlohmann::json;

const Json kNull;

// The member of an answer, null when it has none.
const Json& field(const Json& v, std::string_view key) { return records::member_or_null(v, key); }

bool is_text(const Json& v, std::string_view text) {
  return v.is_string() && v.get_ref<const std::string&>() == text;
}

// The members of a line that its event is made of, found in one walk over the line: a name is
// told by its first letter and then matched whole, so that no member is looked up by a search.
struct LineFields {
  const Json* admin = &kNull;
  const Json* args = &kNull;
  const Json* done = &kNull;
  const Json* id = &kNull;
  const Json* key = &kNull;
  const Json* message = &kNull;
  const Json* name = &kNull;
  const Json* phase = &kNull;
  const Json* rate = &kNull;
  const Json* state = &kNull;
  const Json* total = &kNull;
  const Json* type = &kNull;
};

template <std::size_t N>
bool is_name(const std::string& name, const char (&literal)[N]) {
  return name.size() == N - 1 && std::memcmp(name.data(), literal, N - 1) == 0;
}

LineFields fields_of(const Json& line) {
  LineFields f;
  if (!line.is_object()) return f;
  for (const auto& [name, value] : line.get_ref<const Json::object_t&>()) {
    if (name.empty()) continue;
    const Json** slot = nullptr;
    switch (name[0]) {
      case 'a':
        slot = is_name(name, "args") ? &f.args : is_name(name, "admin") ? &f.admin : nullptr;
        break;
      case 'd':
        if (is_name(name, "done")) slot = &f.done;
        break;
      case 'i':
        if (is_name(name, "id")) slot = &f.id;
        break;
      case 'k':
        if (is_name(name, "key")) slot = &f.key;
        break;
      case 'm':
        if (is_name(name, "message")) slot = &f.message;
        break;
      case 'n':
        if (is_name(name, "name")) slot = &f.name;
        break;
      case 'p':
        if (is_name(name, "phase")) slot = &f.phase;
        break;
      case 'r':
        if (is_name(name, "rate")) slot = &f.rate;
        break;
      case 's':
        if (is_name(name, "state")) slot = &f.state;
        break;
      case 't':
        slot = is_name(name, "type") ? &f.type : is_name(name, "total") ? &f.total : nullptr;
        break;
      default:
        break;
    }
    if (slot != nullptr) *slot = &value;
  }
  return f;
}

// The lines that make an event, by their type.
enum class LineKind { kNone, kStep, kNote, kAction, kWarning, kProgress, kAdmin };

LineKind kind_of(const LineFields& f) {
  if (!f.type->is_string()) return LineKind::kNone;
  const std::string& t = f.type->get_ref<const std::string&>();
  if (t == "step") return f.name->is_string() ? LineKind::kStep : LineKind::kNote;
  if (t == "progress") return LineKind::kProgress;
  if (t == "action") return LineKind::kAction;
  if (t == "warning") return LineKind::kWarning;
  if (t == "admin_plan") return LineKind::kAdmin;
  return LineKind::kNone;
}

// What an action line announces: the first address of its data that is a text, when that is an
// https address, and whether it is a device code's.
struct Announced {
  std::string url;
  bool device_code = false;
};

std::optional<Announced> announced(const Json& line) {
  const Json& data = field(line, "data");
  for (std::string_view key : {"verification_uri_complete", "verification_uri", "url"}) {
    const Json& v = field(data, key);
    if (!v.is_string()) continue;
    auto url = check_https_address(v.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    return Announced{std::move(*url), is_text(field(data, "kind"), "device_code")};
  }
  return std::nullopt;
}

// The bytes a text keeps as they are in the dump: printable ASCII but the quote and the
// backslash. Any other byte is escaped, or checked as part of a UTF-8 sequence.
constexpr std::array<bool, 256> kPlainBytes = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x7f; ++c) plain[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return plain;
}();

// Whether every byte of `text` is plain, eight at a time: a word has no byte below 0x20, none
// above 0x7e, no quote and no backslash.
bool is_plain(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  const auto has_zero = [](std::uint64_t w) { return (w - kOnes) & ~w & kHigh; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, text.data() + i, 8);
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    const std::uint64_t above_tilde = ((w + kOnes) | w) & kHigh;
    if (below_space | above_tilde | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) return false;
  }
  for (; i < text.size(); ++i) {
    if (!kPlainBytes[static_cast<unsigned char>(text[i])]) return false;
  }
  return true;
}

// Writes an event's text as its dump would, into a buffer whose room is kept from one event to
// the next: the text is its first `size()` bytes. The caller writes the fixed parts (names and
// punctuation, members in the order of their names) and the values; plain values are written
// here, while a number with a fraction and a text with a byte to escape or to check as UTF-8 go
// through the library's own writer, so that the text stays the dump's to the byte.
class EventText {
 public:
  explicit EventText(std::string& room) : room_(room) {}
  std::size_t size() const { return at_; }

  // A fixed part: its length is known where it is written.
  template <std::size_t N>
  void raw(const char (&fixed)[N]) {
    std::memcpy(take(N - 1), fixed, N - 1);
  }
  void text(std::string_view text) {
    if (!is_plain(text)) {
      library(Json(text));
      return;
    }
    char* to = take(text.size() + 2);
    *to = '"';
    std::memcpy(to + 1, text.data(), text.size());
    to[text.size() + 1] = '"';
  }
  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::null:
        raw("null");
        return;
      case Json::value_t::boolean:
        if (v.get<bool>()) {
          raw("true");
        } else {
          raw("false");
        }
        return;
      case Json::value_t::number_integer:
        integer(v.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        integer(v.get<std::uint64_t>());
        return;
      case Json::value_t::string:
        text(v.get_ref<const std::string&>());
        return;
      case Json::value_t::object: {
        char sep = '{';
        for (const auto& [key, member] : v.get_ref<const Json::object_t&>()) {
          *take(1) = sep;
          sep = ',';
          text(key);
          *take(1) = ':';
          value(member);
        }
        if (sep == '{') *take(1) = '{';
        *take(1) = '}';
        return;
      }
      case Json::value_t::array: {
        char sep = '[';
        for (const Json& item : v.get_ref<const Json::array_t&>()) {
          *take(1) = sep;
          sep = ',';
          value(item);
        }
        if (sep == '[') *take(1) = '[';
        *take(1) = ']';
        return;
      }
      default:
        library(v);
        return;
    }
  }

 private:
  // The library's own text of a value.
  void library(const Json& v) {
    const std::string dumped = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::memcpy(take(dumped.size()), dumped.data(), dumped.size());
  }
  // The next `n` bytes of the text, the room grown when it is short.
  char* take(std::size_t n) {
    if (at_ + n > room_.size()) grow(n);
    char* to = room_.data() + at_;
    at_ += n;
    return to;
  }
  [[gnu::noinline]] void grow(std::size_t n) { room_.resize(std::max(2 * room_.size(), at_ + n + 256)); }
  template <typename Number>
  void integer(Number n) {
    char* to = take(20);
    at_ = static_cast<std::size_t>(std::to_chars(to, to + 20, n).ptr - room_.data());
  }

  std::string& room_;
  std::size_t at_ = 0;
};

// Writes the event's text at the start of `room`; its length, 0 when the line has none.
// `opened`, when given, is what the setup run's opening of the page gave.
std::size_t write_event(std::string& room, const Json& line, const LineFields& f, LineKind kind,
                        std::optional<bool> opened) {
  if (kind == LineKind::kNone) return 0;
  EventText w(room);
  if (kind == LineKind::kAction) {
    const auto address = announced(line);
    if (!address) return 0;
    const Json& data = field(line, "data");
    if (address->device_code) {
      w.raw(R"({"expires_in":)");
      w.value(field(data, "expires_in"));
      w.raw(R"(,"kind":"signin","message":)");
      w.value(*f.message);
      if (opened && *opened) w.raw(R"(,"opened":true)");
      if (opened && !*opened) w.raw(R"(,"opened":false)");
      w.raw(R"(,"url":)");
      w.text(address->url);
      w.raw(R"(,"user_code":)");
      w.value(field(data, "user_code"));
    } else {
      w.raw(R"({"key":)");
      w.value(field(data, "key"));
      w.raw(R"(,"kind":"browser","message":)");
      w.value(*f.message);
      w.raw(R"(,"opened":)");
      w.value(opened ? Json(*opened) : field(data, "opened"));
      w.raw(R"(,"url":)");
      w.text(address->url);
    }
    w.raw("}");
    return w.size();
  }
  // Each kind's members in the order of their names.
  switch (kind) {
    case LineKind::kStep:
      w.raw(R"({"args":)");
      w.value(*f.args);
      w.raw(R"(,"group":)");
      if (const auto group = step_group(f.name->get_ref<const std::string&>())) {
        w.text(*group);
      } else {
        w.raw("null");
      }
      w.raw(R"(,"key":)");
      w.value(*f.key);
      w.raw(R"(,"kind":"step","message":)");
      w.value(*f.message);
      w.raw(R"(,"name":)");
      w.value(*f.name);
      w.raw(R"(,"state":)");
      w.value(*f.state);
      break;
    case LineKind::kNote:
      w.raw(R"({"args":)");
      w.value(*f.args);
      w.raw(R"(,"key":)");
      w.value(*f.key);
      w.raw(R"(,"kind":"note","message":)");
      w.value(*f.message);
      break;
    case LineKind::kProgress:
      w.raw(R"({"args":)");
      w.value(*f.args);
      w.raw(R"(,"done":)");
      w.value(*f.done);
      w.raw(R"(,"id":)");
      w.value(*f.id);
      w.raw(R"(,"key":)");
      w.value(*f.key);
      w.raw(R"(,"kind":"progress","message":)");
      w.value(*f.message);
      w.raw(R"(,"phase":)");
      w.value(*f.phase);
      w.raw(R"(,"rate":)");
      w.value(*f.rate);
      w.raw(R"(,"total":)");
      w.value(*f.total);
      break;
    case LineKind::kWarning:
      w.raw(R"({"kind":"warning","message":)");
      w.value(*f.message);
      break;
    default:
      w.raw(R"({"admin":)");
      w.value(*f.admin);
      w.raw(R"(,"kind":"admin","message":)");
      w.value(*f.message);
      break;
  }
  w.raw("}");
  return w.size();
}

// `to` takes `from`'s value, in the room it has when both are texts.
void assign_in_place(Json& to, const Json& from) {
  if (to.is_string() && from.is_string()) {
    to.get_ref<std::string&>() = from.get_ref<const std::string&>();
  } else if (to != from) {
    to = from;
  }
}

// Keeps the steps that tell which one failed ({name, state}): the last failed one, then the last
// one when it came later.
void keep_step(SetupLineContext& context, const LineFields& f) {
  const auto is_fail = [](const Json& s) { return is_text(field(s, "state"), "fail"); };
  const bool failed = is_text(*f.state, "fail");
  std::lock_guard lock(context.mutex);
  Json& kept = context.steps;
  const std::size_t at = !failed && !kept.empty() && is_fail(kept[0]) ? 1 : 0;
  if (kept.size() > at + 1) kept.erase(at + 1);
  if (kept.size() == at) kept.push_back(Json::object());
  Json& slot = kept[at];
  const auto set = [&slot](std::string_view key, const Json& value) {
    if (const auto it = slot.find(key); it != slot.end()) {
      assign_in_place(*it, value);
    } else {
      slot[std::string(key)] = value;
    }
  };
  set("name", *f.name);
  set("state", *f.state);
}

}  // namespace

std::optional<Json> read_setup_lines(const Json& line) {
  const auto step_fields = [&](Json event) {
    event["key"] = field(line, "key");
    event["args"] = field(line, "args");
    event["message"] = field(line, "message");
    return event;
  };
  switch (kind_of(fields_of(line))) {
    case LineKind::kStep: {
      const Json& name = field(line, "name");
      const auto group = step_group(name.get_ref<const std::string&>());
      return step_fields({{"kind", "step"},
                          {"name", name},
                          {"state", field(line, "state")},
                          {"group", group ? Json(*group) : Json()}});
    }
    case LineKind::kNote:
      return step_fields({{"kind", "note"}});
    case LineKind::kAction: {
      const auto address = announced(line);
      if (!address) return std::nullopt;
      const Json& data = field(line, "data");
      if (address->device_code) {
        return Json{{"kind", "signin"},
                    {"url", address->url},
                    {"user_code", field(data, "user_code")},
                    {"expires_in", field(data, "expires_in")},
                    {"message", field(line, "message")}};
      }
      return Json{{"kind", "browser"},
                  {"url", address->url},
                  {"key", field(data, "key")},
                  {"opened", field(data, "opened")},
                  {"message", field(line, "message")}};
    }
    case LineKind::kWarning:
      return Json{{"kind", "warning"}, {"message", field(line, "message")}};
    case LineKind::kProgress: {
      Json event = step_fields({{"kind", "progress"}});
      for (const char* key : {"id", "phase", "done", "total", "rate"}) event[key] = field(line, key);
      return event;
    }
    case LineKind::kAdmin:
      return Json{{"kind", "admin"}, {"admin", field(line, "admin")}, {"message", field(line, "message")}};
    case LineKind::kNone:
      break;
  }
  return std::nullopt;
}

std::string wizard_event_text(const Json& event) { return event.dump(-1, ' ', false, Json::error_handler_t::replace); }

bool write_setup_event(std::string& out, const Json& line) {
  const LineFields f = fields_of(line);
  out.resize(write_event(out, line, f, kind_of(f), std::nullopt));
  return !out.empty();
}

void on_setup_line(SetupLineContext& context, const Json& line) {
  const LineFields f = fields_of(line);
  const LineKind kind = kind_of(f);
  std::optional<bool> opened;
  if (kind == LineKind::kAction && context.open) {
    // A sign-in page, or a browser page the program did not open itself, is opened here; the
    // event then says whether the browser was asked.
    if (const auto address = announced(line);
        address && (address->device_code || field(field(line, "data"), "opened") != true)) {
      opened = context.open(address->url).has_value();
    }
  }
  const std::size_t size = write_event(context.text, line, f, kind, opened);
  if (size == 0) return;
  if (kind == LineKind::kStep) keep_step(context, f);
  if (context.emit) context.emit(std::string_view(context.text.data(), size));
}

void on_site_line(const WizardEmit& emit, const Json& line) {
  std::string text;
  if (emit && write_setup_event(text, line)) emit(text);
}

void open_signin_page(SigninPageContext& context, const Json& line) {
  if (field(line, "type") != "action") return;
  const Json& data = field(line, "data");
  const Json* address = nullptr;
  for (std::string_view key : {"verification_uri_complete", "verification_uri"}) {
    if (const Json& v = field(data, key); v.is_string()) {
      address = &v;
      break;
    }
  }
  if (address == nullptr) return;
  const std::string& url = address->get_ref<const std::string&>();
  std::optional<std::string> outcome;
  if (auto checked = check_https_address(url); !checked) {
    outcome = checked.error();
  } else if (context.open) {
    if (auto opened = context.open(url); !opened) outcome = opened.error();
  }
  std::lock_guard lock(context.mutex);
  context.outcome = std::move(outcome);
}

}  // namespace tavrel::desktop
