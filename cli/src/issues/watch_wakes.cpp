/*
 * Turns portal stream events into wake messages, queues them between threads, folds those that
 * arrive together into one pending wake, and reads what a pass printed. An event passes through
 * parse_portal_event into a WakeMessage, WakeChannel carries it under one mutex, coalesce_wake
 * merges it into the PendingWake, and record_wake writes that to the loop journal with its cause
 * and latency. On the other side, parse_pass_output reduces a pass's JSON lines to a PassOutcome,
 * from which the lock checks and the summary line are read. Malformed input falls back to defaults
 * or to no value.
 */
#include "cli/src/issues/watch_wakes.hpp"

#include <limits>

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
std::string reduced(std::string_view text) {
  std::string kept;
  for (char c : text) {
    // The limit counts kept characters, not input ones: 70 spaces followed by "ab" still give
    // "ab".
    if (kept.size() == kMaxNamePart) break;
    // The ranges are spelled out, so the result does not depend on the locale. Bytes of a
    // multi-byte UTF-8 character lie outside them and are dropped together, so no broken half of
    // one is left.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == ':' || c == '_';
    if (allowed) kept.push_back(c);
  }
  return kept;
}

// Gives 0 for a missing key, a member that is no array or data that is no object, so a summary can
// count members of an answer of any shape.
std::size_t array_size(const json& data, const char* key) {
  if (!data.is_object()) return 0;
  const auto it = data.find(key);
  return it != data.end() && it->is_array() ? it->size() : 0;
}

}  // namespace

// Spaces separate the parts of an event's name. The kind and id from parse_portal_event hold no
// spaces themselves, because reduced() strips them, so the first space always ends the first word
// there.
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
    // A notice has no cause name and gives the empty string.
    case WakeMessage::Kind::notice:
      break;
  }
  return "";
}

std::optional<WakeMessage> parse_portal_event(const StreamEvent& event) {
  if (event.event == "lagged") return WakeMessage::of(WakeMessage::Kind::lagged);
  // Data that is no JSON becomes a null value, and the event then lives on its frame fields alone.
  const auto parsed = records::parse_json_value(event.data);
  const json data = parsed ? *parsed : json();
  WakeMessage wake = WakeMessage::of(WakeMessage::Kind::event);
  // The frame's own name and id are only fallbacks. A frame "message" with id "9" and data
  // {"kind":"push","id":42} becomes kind "push", id "42".
  std::string kind = event.event;
  std::string id = event.id.value_or("");
  if (data.is_object()) {
    if (const auto it = data.find("kind"); it != data.end() && it->is_string()) kind = it->get<std::string>();
    if (const auto it = data.find("id"); it != data.end()) {
      if (it->is_string()) {
        id = it->get<std::string>();
      } else if (it->is_number()) {
        id = it->dump();
      }
    }
    if (const auto it = data.find("at"); it != data.end() && it->is_string())
      wake.at = parse_rfc3339_seconds(it->get_ref<const std::string&>());
  }
  wake.event_kind = reduced(kind);
  wake.event_id = reduced(id);
  if (wake.event_kind.empty()) return std::nullopt;
  // A plain-text keep-alive of the default type wakes nobody.
  if (wake.event_kind == "message" && (!parsed || parsed->is_null())) return std::nullopt;
  return wake;
}

void coalesce_wake(std::optional<PendingWake>& pending, const WakeMessage& message,
                   std::chrono::steady_clock::time_point fire_time) {
  // Just events bring a time of origin; for other kinds the time is ignored, so it cannot distort
  // the latency.
  const std::optional<std::uint64_t> at = message.kind == WakeMessage::Kind::event ? message.at : std::nullopt;
  if (!pending) {
    pending = PendingWake{message, 1, at, fire_time};
    return;
  }
  ++pending->count;
  // A later message can bring the wake forward but never put it off: with 5 s pending, one due in
  // 2 s moves it to 2 s, and one due in 9 s changes nothing.
  pending->fire_time = std::min(pending->fire_time, fire_time);
  if (at) pending->earliest_at = pending->earliest_at ? std::min(*pending->earliest_at, *at) : *at;
  // The first message stays the representative, except that a lock retry gives way to the first
  // message of another kind, which then names the cause in the record.
  if (pending->representative.kind == WakeMessage::Kind::lock_retry && message.kind != WakeMessage::Kind::lock_retry)
    pending->representative = message;
}

std::string wake_record_cause(const WakeMessage& message) {
  const std::string name = wake_cause_name(message);
  // Keeps the first word: "event push 42" gives "event". A name without a space is returned whole,
  // because find gives npos and substr takes that as "to the end".
  return name.substr(0, name.find(' '));
}

std::uint64_t wake_latency_ms(std::uint64_t now_ms, std::uint64_t at) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // `at` is in seconds and is capped before the multiplication can wrap. A time in the future
  // gives 0: now 5250 with at 5 is 250 ms, with at 6 it is 0.
  const std::uint64_t at_ms = at > kMax / 1000 ? kMax : at * 1000;
  return now_ms > at_ms ? now_ms - at_ms : 0;
}

PassOutcome parse_pass_output(int code, std::string_view lines) {
  PassOutcome outcome;
  outcome.code = code;
  outcome.data = nullptr;
  // The repaired copy must outlive the loop, since each line is parsed through a view into it.
  const std::string text = utf8_lossy(lines);
  bool have_result = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const auto value = records::parse_json_value(std::string_view(text).substr(start, end - start));
    // Moving on before the checks lets every `continue` below skip a line without looping on it.
    start = end + 1;
    if (!value || !value->is_object()) continue;
    const auto type = value->find("type");
    if (type == value->end() || !type->is_string()) continue;
    if (*type == "warning") ++outcome.warnings;
    // The first result line wins. Reading goes on after it, so warnings printed later are still
    // counted.
    if (*type != "result" || have_result) continue;
    have_result = true;
    const auto data = value->find("data");
    outcome.data = data == value->end() ? json() : *data;
    // A null or non-text error is ignored, so the pass does not count as failed because of it.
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
  // A skip for another reason, such as "nothing to do", is not a lock skip.
  return text.size() >= 8 && text.starts_with("another ");
}

std::optional<std::uint64_t> lock_holder_age(const PassOutcome& outcome) {
  if (!pass_skipped_by_lock(outcome)) return std::nullopt;
  const auto holder = outcome.data.find("holder");
  if (holder == outcome.data.end() || !holder->is_object()) return std::nullopt;
  const auto age = holder->find("age_s");
  // A negative or fractional age is treated as unknown rather than converted.
  if (age == holder->end() || !age->is_number_unsigned()) return std::nullopt;
  return age->get<std::uint64_t>();
}

std::string pass_summary_line(const PassOutcome& outcome) {
  // The order decides: an error hides the data, a skip hides the counts, and the presence of "mrs"
  // selects the merge request wording. Anything else, null data included, reads as four counts
  // that may all be 0.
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

void record_wake(const Env& env, std::string_view job, const PendingWake& wake, std::uint64_t now_ms,
                 std::string_view outcome) {
  // `causes` is the number of merged messages, while `cause` names the representative alone. The
  // latency runs from the earliest event time and is null when no merged message had one.
  json record{{"type", "wake"},
              {"job", job},
              {"cause", wake_record_cause(wake.representative)},
              {"outcome", outcome},
              {"causes", wake.count},
              {"latency_ms", wake.earliest_at ? json(wake_latency_ms(now_ms, *wake.earliest_at)) : json(nullptr)}};
  append_loop_event(env, std::move(record));
}

void append_rate_cap_event(const Env& env, std::string_view job) {
  append_loop_event(env, json{{"type", "rate_cap"}, {"job", job}});
}

bool WakeChannel::send(WakeMessage message) {
  {
    std::lock_guard lock(mutex_);
    // Checked under the same lock that close_receiver takes, so no message can enter the queue
    // after it was cleared. False tells the caller that the message was dropped.
    if (receiver_closed_) return false;
    queue_.push_back(std::move(message));
  }
  // Notified after the lock is released, so a woken thread does not at once block on it.
  ready_.notify_all();
  return true;
}

std::optional<WakeMessage> WakeChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  WakeMessage message = std::move(queue_.front());
  queue_.pop_front();
  return message;
}

void WakeChannel::wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate covers spurious wake-ups and messages queued before the wait began. Nothing is
  // returned or taken: the caller finds out with try_receive whether a message came or the limit
  // passed.
  ready_.wait_for(lock, limit, [this] { return !queue_.empty() || sender_closed_; });
}

void WakeChannel::close_receiver() {
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  queue_.clear();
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
  // Stays false while messages are left, so a loop that ends on true has drained the queue first.
  return sender_closed_ && queue_.empty();
}

}  // namespace tavrel
