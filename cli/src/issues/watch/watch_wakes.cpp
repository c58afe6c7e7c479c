#include "cli/src/issues/watch/watch_wakes.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <utility>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/dispatch_journal/loop_spool.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

constexpr std::size_t kMaxNamePart = 64;

// A kind or an id as it may stand in a cause name, a record and a line: letters, digits and
// "-.:_" alone, at most 64 of them.
constexpr std::array<bool, 256> kNameChars = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c)
    table[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == ':' || c == '_';
  return table;
}();

bool name_char(char c) { return kNameChars[static_cast<unsigned char>(c)]; }

std::string reduced(std::string_view text) {
  // The usual name is kept whole, in one allocation at most.
  const std::string_view head = text.substr(0, kMaxNamePart);
  if (std::all_of(head.begin(), head.end(), name_char)) return std::string(head);
  std::string kept;
  for (char c : text) {
    if (kept.size() == kMaxNamePart) break;
    if (name_char(c)) kept.push_back(c);
  }
  return kept;
}

// The members of an event's data that make a wake, read straight from the text when it is the
// portal's usual shape: one flat object whose values are strings of printable ASCII without
// escapes or integers in their shortest form. Anything else (escapes, other values, nesting, a
// syntax error) gives none, and the strict parser decides. A key given twice keeps its last
// value, as that parser's reading does.
struct PlainEventData {
  std::optional<std::string_view> kind, id, at;
};

// How many bytes from `start` on are printable ASCII other than a quote or a backslash: the text
// of a JSON string that needs no decoding runs up to its closing quote.
std::size_t plain_run(std::string_view text, std::size_t start) {
  std::size_t i = start;
#if defined(__SSE2__)
  const __m128i below = _mm_set1_epi8(' ');
  const __m128i above = _mm_set1_epi8('~');
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // The bytes of the 16 at `at` that end the run, a bit each. Signed bytes: every byte of 0x80
  // and above is below the blank too.
  const auto stops = [&](std::size_t at) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + at));
    const __m128i other = _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(here, below), _mm_cmpgt_epi8(here, above)),
                                       _mm_or_si128(_mm_cmpeq_epi8(here, quote), _mm_cmpeq_epi8(here, backslash)));
    return static_cast<unsigned>(_mm_movemask_epi8(other));
  };
  for (; i + 16 <= text.size(); i += 16) {
    if (const unsigned mask = stops(i); mask != 0) return i + static_cast<unsigned>(__builtin_ctz(mask)) - start;
  }
  // The last bytes, fewer than 16, in one look at the 16 that end the text: those before `i` are
  // passed over.
  if (i < text.size() && text.size() >= 16) {
    const std::size_t from = text.size() - 16;
    const unsigned mask = stops(from) >> (i - from);
    return (mask != 0 ? i + static_cast<unsigned>(__builtin_ctz(mask)) : text.size()) - start;
  }
#endif
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < ' ' || c > '~' || c == '"' || c == '\\') break;
  }
  return i - start;
}

// The text of a plain string whose opening quote lies just before `at`, `at` moved past its
// closing quote; none when something in it is for the strict parser.
std::optional<std::string_view> plain_string_body(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  const std::size_t length = plain_run(text, start);
  if (start + length >= text.size() || text[start + length] != '"') return std::nullopt;
  at = start + length + 1;
  return text.substr(start, length);
}

// An integer from `at` on whose decimal form is the one a parsed number prints: no "-0", no
// leading zero, few enough digits to stay an integer.
std::optional<std::string_view> plain_integer(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  if (at < text.size() && text[at] == '-') ++at;
  const std::size_t digits = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  const std::size_t count = at - digits;
  if (count == 0 || count > 18 || (text[digits] == '0' && (count > 1 || digits > start))) return std::nullopt;
  if (at < text.size() && (text[at] == '.' || text[at] == 'e' || text[at] == 'E')) return std::nullopt;
  return text.substr(start, at - start);
}

// The form nearly every event of the portal has, to the byte: {"kind":"…","id":"…" or an
// integer,"at":"…"} without blanks. Read at its fixed places; any other text gives false and
// goes to the general reading below, which reads this form the same.
bool read_usual_event_data(std::string_view text, PlainEventData& data) {
  std::size_t at = 0;
  // Compared at their known lengths, which the compiler does in a load or two.
  const auto fixed = [&]<std::size_t N>(const char (&part)[N]) {
    constexpr std::size_t length = N - 1;
    if (text.size() - at < length || std::memcmp(text.data() + at, part, length) != 0) return false;
    at += length;
    return true;
  };
  if (!fixed("{\"kind\":\"")) return false;
  const auto kind = plain_string_body(text, at);
  if (!kind || !fixed(",\"id\":")) return false;
  std::optional<std::string_view> id;
  if (at < text.size() && text[at] == '"') {
    ++at;
    id = plain_string_body(text, at);
  } else {
    id = plain_integer(text, at);
  }
  if (!id || !fixed(",\"at\":\"")) return false;
  const auto stamp = plain_string_body(text, at);
  if (!stamp || at + 1 != text.size() || text[at] != '}') return false;
  data.kind = kind;
  data.id = id;
  data.at = stamp;
  return true;
}

// Fills `data` (empty on entry) and answers true when the text has that shape; written in place,
// since the members' copy through a returned value costs more than their reading.
bool read_plain_event_data(std::string_view text, PlainEventData& data) {
  std::size_t at = 0;
  const auto skip_blanks = [&] {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
  };
  const auto next_is = [&](char c) {
    skip_blanks();
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  };
  // A string with nothing the strict parser would have to decode or refuse.
  const auto plain_string = [&]() -> std::optional<std::string_view> {
    if (!next_is('"')) return std::nullopt;
    return plain_string_body(text, at);
  };
  if (!next_is('{')) return false;
  skip_blanks();
  if (at < text.size() && text[at] == '}') {
    ++at;
  } else {
    while (true) {
      const auto key = plain_string();
      if (!key || !next_is(':')) return false;
      skip_blanks();
      std::optional<std::string_view> value;
      bool is_text = at < text.size() && text[at] == '"';
      value = is_text ? plain_string() : plain_integer(text, at);
      if (!value) return false;
      if (*key == "kind") data.kind = is_text ? value : std::nullopt;
      else if (*key == "id") data.id = value;
      else if (*key == "at") data.at = is_text ? value : std::nullopt;
      if (next_is(',')) continue;
      if (next_is('}')) break;
      return false;
    }
  }
  skip_blanks();
  if (at != text.size()) return false;
  return true;
}

std::size_t array_size(const json& data, const char* key) {
  if (!data.is_object()) return 0;
  const auto it = data.find(key);
  return it != data.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

std::string wake_cause_name(const WakeMessage& message) {
  switch (message.kind) {
    case WakeMessage::Kind::event:
      return "event " + message.event_kind + " " + message.event_id;
    case WakeMessage::Kind::start:
      return "start";
    case WakeMessage::Kind::fallback:
      return "fallback";
    case WakeMessage::Kind::lagged:
      return "lagged";
    case WakeMessage::Kind::reconnect:
      return "reconnect";
    case WakeMessage::Kind::lock_retry:
      return "lock_retry";
    case WakeMessage::Kind::notice:
      break;
  }
  return "";
}

std::optional<WakeMessage> parse_portal_event(const StreamEventView& event) {
  if (event.event == "lagged") return WakeMessage::of(WakeMessage::Kind::lagged);
  WakeMessage wake = WakeMessage::of(WakeMessage::Kind::event);
  std::string_view kind = event.event;
  std::string_view id = event.id.value_or(std::string_view());
  bool some_value = true;  // the data is a JSON value other than null
  std::optional<json> tree;  // what the views below may point into
  std::string number_id;
  if (PlainEventData plain; read_usual_event_data(event.data, plain) || read_plain_event_data(event.data, plain)) {
    if (plain.kind) kind = *plain.kind;
    if (plain.id) id = *plain.id;
    if (plain.at) wake.at = parse_rfc3339_seconds(*plain.at);
  } else {
    auto parsed = records::parse_json_value(event.data);
    some_value = parsed && !parsed->is_null();
    if (parsed && parsed->is_object()) tree = std::move(*parsed);
  }
  if (tree) {
    const json& data = *tree;
    if (const auto it = data.find("kind"); it != data.end() && it->is_string()) kind = it->get_ref<const std::string&>();
    if (const auto it = data.find("id"); it != data.end()) {
      if (it->is_string()) {
        id = it->get_ref<const std::string&>();
      } else if (it->is_number()) {
        number_id = it->dump();
        id = number_id;
      }
    }
    if (const auto it = data.find("at"); it != data.end() && it->is_string())
      wake.at = parse_rfc3339_seconds(it->get_ref<const std::string&>());
  }
  wake.event_kind = reduced(kind);
  wake.event_id = reduced(id);
  // A plain-text keep-alive of the default type wakes nobody.
  if (wake.event_kind == "message" && !some_value) return std::nullopt;
  return wake;
}

namespace {

// Merges into `into` wakes that came after its own: `count` of them, the first that is not a
// lock retry (when any is) `representative`, their earliest change time `earliest_at`.
void merge_later(PendingWake& into, const WakeMessage& representative, std::uint64_t count,
                 std::optional<std::uint64_t> earliest_at, std::chrono::steady_clock::time_point fire_time) {
  into.count += count;
  into.fire_time = std::min(into.fire_time, fire_time);
  if (earliest_at) into.earliest_at = into.earliest_at ? std::min(*into.earliest_at, *earliest_at) : *earliest_at;
  if (into.representative.kind == WakeMessage::Kind::lock_retry && representative.kind != WakeMessage::Kind::lock_retry)
    into.representative = representative;
}

std::optional<std::uint64_t> event_time(const WakeMessage& message) {
  return message.kind == WakeMessage::Kind::event ? message.at : std::nullopt;
}

}  // namespace

void coalesce_wake(std::optional<PendingWake>& pending, const WakeMessage& message,
                   std::chrono::steady_clock::time_point fire_time) {
  if (!pending) {
    pending = PendingWake{message, 1, event_time(message), fire_time};
  } else {
    merge_later(*pending, message, 1, event_time(message), fire_time);
  }
}

void coalesce_wake(std::optional<PendingWake>& pending, const PendingWake& wakes,
                   std::chrono::steady_clock::time_point fire_time) {
  if (wakes.count == 0) return;
  // A merge from nothing keeps the first that is not a lock retry, as merging them one by one
  // would.
  if (!pending) {
    pending = PendingWake{wakes.representative, wakes.count, wakes.earliest_at, fire_time};
  } else {
    merge_later(*pending, wakes.representative, wakes.count, wakes.earliest_at, fire_time);
  }
}

void PortalWakeRun::add(const StreamEventView& event) {
  if (!run_) {
    if (auto wake = parse_portal_event(event)) coalesce_wake(run_, *wake, {});
    return;
  }
  // A later wake adds its count and its change time, nothing more; the usual form says both at a
  // glance: a wake whose time is its "at".
  if (event.event == "lagged") {
    ++run_->count;
    return;
  }
  if (PlainEventData plain; read_usual_event_data(event.data, plain)) {
    if (*plain.at != at_text_ || at_text_.empty()) {
      at_text_.assign(*plain.at);
      at_ = parse_rfc3339_seconds(*plain.at);
    }
    // A run's first wake is never a lock retry: it stays the run's cause.
    merge_later(*run_, run_->representative, 1, at_, run_->fire_time);
    return;
  }
  if (auto wake = parse_portal_event(event)) merge_later(*run_, *wake, 1, event_time(*wake), run_->fire_time);
}

std::optional<PendingWake> PortalWakeRun::take() { return std::exchange(run_, std::nullopt); }

std::string wake_record_cause(const WakeMessage& message) {
  const std::string name = wake_cause_name(message);
  return name.substr(0, name.find(' '));
}

std::uint64_t wake_latency_ms(std::uint64_t now_ms, std::uint64_t at) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t at_ms = at > kMax / 1000 ? kMax : at * 1000;
  return now_ms > at_ms ? now_ms - at_ms : 0;
}

PassOutcome parse_pass_output(int code, std::string_view lines) {
  PassOutcome outcome;
  outcome.code = code;
  outcome.data = nullptr;
  const std::string text = utf8_lossy(lines);
  bool have_result = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const auto value = records::parse_json_value(std::string_view(text).substr(start, end - start));
    start = end + 1;
    if (!value || !value->is_object()) continue;
    const auto type = value->find("type");
    if (type == value->end() || !type->is_string()) continue;
    if (*type == "warning") ++outcome.warnings;
    if (*type != "result" || have_result) continue;
    have_result = true;
    const auto data = value->find("data");
    outcome.data = data == value->end() ? json() : *data;
    if (const auto error = value->find("error"); error != value->end() && error->is_string())
      outcome.error = error->get<std::string>();
  }
  return outcome;
}

bool pass_skipped_by_lock(const PassOutcome& outcome) {
  if (!outcome.data.is_object()) return false;
  const auto skipped = outcome.data.find("skipped");
  if (skipped == outcome.data.end() || !skipped->is_string()) return false;
  const std::string& text = skipped->get_ref<const std::string&>();
  return text.size() >= 8 && text.starts_with("another ");
}

std::optional<std::uint64_t> lock_holder_age(const PassOutcome& outcome) {
  if (!pass_skipped_by_lock(outcome)) return std::nullopt;
  const auto holder = outcome.data.find("holder");
  if (holder == outcome.data.end() || !holder->is_object()) return std::nullopt;
  const auto age = holder->find("age_s");
  if (age == holder->end() || !age->is_number_unsigned()) return std::nullopt;
  return age->get<std::uint64_t>();
}

std::string pass_summary_line(const PassOutcome& outcome) {
  if (outcome.error) return "failed (code " + std::to_string(outcome.code) + "): " + *outcome.error;
  const json& data = outcome.data;
  if (data.is_object()) {
    if (const auto skipped = data.find("skipped"); skipped != data.end() && skipped->is_string())
      return "skipped: " + skipped->get<std::string>();
    if (data.contains("mrs"))
      return "merge requests " + std::to_string(array_size(data, "mrs")) + ", merged " +
             std::to_string(array_size(data, "merged"));
  }
  return "reconciled " + std::to_string(array_size(data, "reconciled")) + ", claimed " +
         std::to_string(array_size(data, "claimed")) + ", started " + std::to_string(array_size(data, "started")) +
         ", failed " + std::to_string(array_size(data, "failed"));
}

void append_wake_event(const Env& env, std::string_view job, std::string_view cause, std::string_view outcome,
                       std::uint64_t causes, std::optional<std::uint64_t> latency_ms) {
  append_loop_event(env, json{{"type", "wake"},
                              {"job", job},
                              {"cause", cause},
                              {"outcome", outcome},
                              {"causes", causes},
                              {"latency_ms", latency_ms ? json(*latency_ms) : json(nullptr)}});
}

void record_wake(const Env& env, std::string_view job, const PendingWake& wake, std::uint64_t now_ms,
                 std::string_view outcome) {
  append_wake_event(env, job, wake_record_cause(wake.representative), outcome, wake.count,
                    wake.earliest_at ? std::optional(wake_latency_ms(now_ms, *wake.earliest_at)) : std::nullopt);
}

void append_rate_cap_event(const Env& env, std::string_view job) {
  append_loop_event(env, json{{"type", "rate_cap"}, {"job", job}});
}

void WakeChannel::push(WakeMessage& message) {
  const bool notice = message.kind == WakeMessage::Kind::notice;
  if (!notice && !queue_.empty() && queue_.back().representative.kind != WakeMessage::Kind::notice) {
    PendingWake& tail = queue_.back();
    merge_later(tail, message, 1, event_time(message), tail.fire_time);
    return;
  }
  const auto at = notice ? std::nullopt : event_time(message);
  if (notice) ++notices_;
  queue_.push_back(PendingWake{std::move(message), 1, at, {}});
}

bool WakeChannel::send(WakeMessage message) {
  bool rouse = false;
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return false;
    rouse = rouses(message.kind == WakeMessage::Kind::notice);
    push(message);
  }
  if (rouse) ready_.notify_all();
  return true;
}

bool WakeChannel::send_all(std::vector<WakeMessage>& messages) {
  if (messages.empty()) return true;
  bool rouse = false;
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return false;
    const std::size_t notices = notices_;
    for (WakeMessage& message : messages) push(message);
    rouse = rouses(notices_ != notices);
  }
  messages.clear();
  if (rouse) ready_.notify_all();
  return true;
}

bool WakeChannel::send_run(const PendingWake& run) {
  bool rouse = false;
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return false;
    if (run.count == 0) return true;
    rouse = rouses(false);
    if (!queue_.empty() && queue_.back().representative.kind != WakeMessage::Kind::notice) {
      PendingWake& tail = queue_.back();
      merge_later(tail, run.representative, run.count, run.earliest_at, tail.fire_time);
    } else {
      queue_.push_back(PendingWake{run.representative, run.count, run.earliest_at, {}});
    }
  }
  if (rouse) ready_.notify_all();
  return true;
}

std::optional<PendingWake> WakeChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  PendingWake entry = std::move(queue_.front());
  queue_.pop_front();
  if (entry.representative.kind == WakeMessage::Kind::notice) --notices_;
  return entry;
}

void WakeChannel::wait(std::chrono::milliseconds limit, bool for_wakes) {
  std::unique_lock lock(mutex_);
  receiver_waiting_ = true;
  waiting_for_wakes_ = for_wakes;
  ready_.wait_for(lock, limit, [&] { return (for_wakes ? !queue_.empty() : notices_ > 0) || sender_closed_; });
  receiver_waiting_ = false;
  waiting_for_wakes_ = true;
}

void WakeChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  queue_.clear();
  notices_ = 0;
}

void WakeChannel::close_sender() {
  {
    std::lock_guard lock(mutex_);
    sender_closed_ = true;
  }
  ready_.notify_all();
}

bool WakeChannel::sender_closed() {
  std::lock_guard lock(mutex_);
  return sender_closed_ && queue_.empty();
}

}  // namespace tavrel
