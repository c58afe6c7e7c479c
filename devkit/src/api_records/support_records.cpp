// The support session records: strict readers, ordered writers and the two small text forms.

#include "devkit/src/api_records/support_records.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel::api {
namespace {

using records::Node;
using records::ObjectReader;

// Turns support session records into JSON and back, using one set of word tables for both
// directions. A read goes from a `Node` through an `ObjectReader` into a default-built struct, and
// `finish` then yields the record or nothing; list and detail readers hand their elements to the
// session and event readers in the same way. Writers fill an `ordered_json`, so the order of the
// assignments is the order of the printed keys. The only shared state is the constant tables, and
// every function works on its arguments alone.
constexpr records::Variant<SupportOs> kOsWords[] = {{"windows", SupportOs::kWindows}, {"linux", SupportOs::kLinux}};
// Words match exactly, so "Open" is refused. The row order is also the order in which an error
// lists the accepted words.
constexpr records::Variant<SupportState> kStateWords[] = {
    {"open", SupportState::kOpen}, {"closed", SupportState::kClosed}, {"expired", SupportState::kExpired}};
// Reading, writing and `parse_support_event_kind` all go through this table, so a changed word
// changes what is accepted and what is sent together.
constexpr records::Variant<SupportEventKind> kKindWords[] = {{"connected", SupportEventKind::kConnected},
                                                             {"command", SupportEventKind::kCommand},
                                                             {"disconnected", SupportEventKind::kDisconnected},
                                                             {"opened", SupportEventKind::kOpened},
                                                             {"open_failed", SupportEventKind::kOpenFailed}};
// A second spelling of the same kinds, used for output only. A new kind needs a row here as well
// as in `kKindWords`, and a renamed one changes the keys `posted_event_key` builds, so keys kept
// from before would no longer compare equal.
constexpr records::Variant<SupportEventKind> kKindNames[] = {{"Connected", SupportEventKind::kConnected},
                                                             {"Command", SupportEventKind::kCommand},
                                                             {"Disconnected", SupportEventKind::kDisconnected},
                                                             {"Opened", SupportEventKind::kOpened},
                                                             {"OpenFailed", SupportEventKind::kOpenFailed}};

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& value) {
  // Tests presence, not value: a present 0 or "" is written as itself. Both branches name the JSON
  // type because the conditional needs one common type.
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Takes the reader instead of the node because an opened answer holds these fields beside
// `admin_keys`, in the same object. The caller creates the reader and must still call `finish`.
void read_session_fields(ObjectReader& r, SupportSession& s) {
  s.id = r.required<std::string>("id");
  s.person = r.required<std::string>("person");
  s.host = r.required<std::string>("host");
  s.os = r.required("os", records::variants(kOsWords));
  s.peer_ip = r.required<std::string>("peer_ip");
  s.os_user = r.optional<std::string>("os_user");
  s.reason = r.optional<std::string>("reason");
  s.opened_at = r.required<std::int64_t>("opened_at");
  s.expires_at = r.optional<std::int64_t>("expires_at");
  s.state = r.required("state", records::variants(kStateWords));
  s.closed_at = r.optional<std::int64_t>("closed_at");
  s.closed_by = r.optional<std::string>("closed_by");
}

}  // namespace

std::string_view support_os_word(SupportOs os) { return records::variant_word(kOsWords, os); }
std::string_view support_state_word(SupportState state) { return records::variant_word(kStateWords, state); }
std::string_view support_event_kind_word(SupportEventKind kind) { return records::variant_word(kKindWords, kind); }
std::string_view support_event_kind_name(SupportEventKind kind) { return records::variant_word(kKindNames, kind); }

std::optional<SupportSession> read_support_session(const Node& node) {
  ObjectReader r(node, "SupportSession");
  SupportSession session;
  read_session_fields(r, session);
  // The reads above return plain values, so a problem in a field shows only here; the struct must
  // not be used before this call.
  return r.finish(std::move(session));
}

std::optional<AdminKey> read_admin_key(const Node& node) {
  ObjectReader r(node, "AdminKey");
  AdminKey key;
  key.admin = r.required<std::string>("admin");
  key.peer_ips = r.required<std::vector<std::string>>("peer_ips");
  key.pubkey = r.required<std::string>("pubkey");
  return r.finish(std::move(key));
}

std::optional<OpenedSupport> read_opened_support(const Node& node) {
  // Runs before any field is read, so `{}` reports `admin_keys` and not `id`. A value that is not
  // an object skips this check and is left to the reader, as is an `admin_keys` that is present
  // with the wrong type.
  if (node.value().is_object() && !node.value().contains("admin_keys")) {
    node.fail(records::missing_field_message("admin_keys"));
    return std::nullopt;
  }
  ObjectReader r(node, "OpenedSupport");
  OpenedSupport opened;
  // An empty array is accepted; only the key itself has to be there.
  opened.admin_keys = r.required("admin_keys", [](const Node& n) { return records::decode_sequence(n, read_admin_key); });
  read_session_fields(r, opened.session);
  return r.finish(std::move(opened));
}

std::optional<SupportEvent> read_support_event(const Node& node) {
  // The array form has no keys, so the order of the reads below is the order of the elements:
  // `[7,9,"eve","disconnected","gone"]` gives id 7, at 9, and so on. Swapping two reads would keep
  // objects working and break arrays.
  ObjectReader r(node, "SupportEvent", ObjectReader::Form::object_or_array);
  SupportEvent event;
  event.id = r.required<std::int64_t>("id");
  event.at = r.required<std::int64_t>("at");
  event.actor = r.required<std::string>("actor");
  event.kind = r.required("kind", records::variants(kKindWords));
  event.detail = r.required<std::string>("detail");
  return r.finish(std::move(event));
}

std::optional<SupportSessionList> read_support_session_list(const Node& node) {
  ObjectReader r(node, "SupportSessionList");
  SupportSessionList list;
  list.sessions = r.required("sessions", [](const Node& n) { return records::decode_sequence(n, read_support_session); });
  return r.finish(std::move(list));
}

std::optional<SupportSessionDetail> read_support_session_detail(const Node& node) {
  ObjectReader r(node, "SupportSessionDetail", ObjectReader::Form::object_or_array);
  SupportSessionDetail detail;
  // Session first, then events, for the same positional reason:
  // `[{...},[[1,-2,"eve","open_failed","x"]]]` reads, with each event free to take either form.
  detail.session = r.required("session", read_support_session);
  detail.events = r.required("events", [](const Node& n) { return records::decode_sequence(n, read_support_event); });
  return r.finish(std::move(detail));
}

std::optional<SupportLocal> read_support_local(const Node& node) {
  // The name given here is the one the reader knows the record by; it differs from the struct's
  // name.
  ObjectReader r(node, "Local");
  SupportLocal local;
  local.id = r.required<std::string>("id");
  local.opened_at = r.required<std::int64_t>("opened_at");
  local.expires_at = r.optional<std::int64_t>("expires_at");
  // Required here, although the same field is optional in `SupportSession`.
  local.os_user = r.required<std::string>("os_user");
  local.user_keys = r.required<std::string>("user_keys");
  // A record without this key still loads, with an empty list.
  local.posted = r.defaulted<std::vector<std::string>>("posted", {});
  return r.finish(std::move(local));
}

std::expected<SupportEventKind, std::string> parse_support_event_kind(std::string_view word) {
  // Makes a JSON string holding the word and does not parse it, so the text `null` stays a word
  // and is refused as an unknown one. This lets the record reader's own check and message serve a
  // bare word.
  const nlohmann::json value = std::string(word);
  auto kind = records::read_record(value, [](const Node& n) { return records::variants(kKindWords)(n); });
  // Passes on the bare message without a place, since a single word has no path inside a document.
  if (!kind) return std::unexpected(kind.error().message);
  return *kind;
}

// Moving an assignment moves the key in the output. Optional fields go through `or_null`, so the
// set of keys is the same for every session.
nlohmann::ordered_json support_session_json(const SupportSession& s) {
  nlohmann::ordered_json out;
  out["id"] = s.id;
  out["person"] = s.person;
  out["host"] = s.host;
  out["os"] = support_os_word(s.os);
  out["peer_ip"] = s.peer_ip;
  out["os_user"] = or_null(s.os_user);
  out["reason"] = or_null(s.reason);
  out["opened_at"] = s.opened_at;
  out["expires_at"] = or_null(s.expires_at);
  out["state"] = support_state_word(s.state);
  out["closed_at"] = or_null(s.closed_at);
  out["closed_by"] = or_null(s.closed_by);
  return out;
}

nlohmann::ordered_json support_event_json(const SupportEvent& event) {
  nlohmann::ordered_json out;
  out["id"] = event.id;
  out["at"] = event.at;
  out["actor"] = event.actor;
  out["kind"] = support_event_kind_word(event.kind);
  out["detail"] = event.detail;
  return out;
}

nlohmann::ordered_json support_session_list_json(const SupportSessionList& list) {
  // Starts as an explicit array so that no sessions print as `[]`; a default-built value would
  // print as `null`.
  nlohmann::ordered_json sessions = nlohmann::ordered_json::array();
  for (const SupportSession& s : list.sessions) sessions.push_back(support_session_json(s));
  // The inner braces are one key and value pair, which the library takes as an object with a
  // single member.
  return nlohmann::ordered_json{{"sessions", std::move(sessions)}};
}

nlohmann::ordered_json support_session_detail_json(const SupportSessionDetail& detail) {
  nlohmann::ordered_json out;
  out["session"] = support_session_json(detail.session);
  // Set before the loop so that a session without events still gets `[]`.
  out["events"] = nlohmann::ordered_json::array();
  for (const SupportEvent& e : detail.events) out["events"].push_back(support_event_json(e));
  return out;
}

nlohmann::ordered_json open_support_request_json(const OpenSupportRequest& request) {
  nlohmann::ordered_json out;
  // Null stands for an unlimited session, while a present 0 is sent as 0.
  out["minutes"] = or_null(request.minutes);
  out["reason"] = or_null(request.reason);
  out["peer_ip"] = request.peer_ip;
  out["os"] = support_os_word(request.os);
  out["host"] = request.host;
  out["os_user"] = or_null(request.os_user);
  return out;
}

nlohmann::ordered_json support_event_post_json(const SupportEventPost& post) {
  nlohmann::ordered_json out;
  // Sends the JSON word, "open_failed", not the variant name "OpenFailed" used in posted-event
  // keys.
  out["kind"] = support_event_kind_word(post.kind);
  out["detail"] = post.detail;
  return out;
}

// `read_support_local` reads this back to an equal record: the null written for a missing end
// reads as none again.
nlohmann::ordered_json support_local_json(const SupportLocal& local) {
  nlohmann::ordered_json out;
  out["id"] = local.id;
  out["opened_at"] = local.opened_at;
  out["expires_at"] = or_null(local.expires_at);
  out["os_user"] = local.os_user;
  out["user_keys"] = local.user_keys;
  out["posted"] = local.posted;
  return out;
}

std::string support_session_line(const SupportSession& s) {
  std::string until = "until closed";
  if (s.expires_at) {
    // The hour and minute of the day in UTC, whatever the year (a negative end counts as midnight).
    const std::int64_t of_day = std::max<std::int64_t>(*s.expires_at, 0) % 86400;
    // For 1700000000 the remainder is 80000, so 80000 / 3600 gives 22 and the 800 seconds left
    // give 13: "22:13". Without the clamp above, -3600 would keep its sign through `%` and print
    // an hour of -1.
    until = fmt::format("until {:02}:{:02} UTC", of_day / 3600, of_day % 3600 / 60);
  }
  // Every value is the portal's or the person's writing: each stays on the session's own line.
  return fmt::format("{}  {} on {} ({}, {}) {}\n", one_line(s.id), one_line(s.person), one_line(s.host),
                     support_os_word(s.os), one_line(s.peer_ip), until);
}

// The detail comes last because it may hold colons itself. Neither the number nor the kind name
// contains one, so the first two colons always end those parts, as in "12:OpenFailed:a:b", and
// different events cannot share a key.
std::string posted_event_key(std::int64_t at, SupportEventKind kind, std::string_view detail) {
  return fmt::format("{}:{}:{}", at, support_event_kind_name(kind), detail);
}

}  // namespace tavrel::api
