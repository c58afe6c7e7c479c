#pragma once
// The records of a remote support session as the portal and this program exchange them, and the
// PC's own record of its open session (`support.json`). Readers are strict: required fields must
// be there and typed, optional ones may be missing or null, enumerations take only their words,
// unknown keys are skipped. Writers put every field, absent optional ones as null.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/records/record_reader.hpp"

namespace tavrel::api {

/// The PC's operating system: "windows" or "linux".
enum class SupportOs { kWindows, kLinux };
/// The portal's state of a session: "open", "closed" or "expired".
enum class SupportState { kOpen, kClosed, kExpired };
/// What happened in a session, in declaration order: "connected", "command", "disconnected",
/// "opened", "open_failed".
enum class SupportEventKind { kConnected, kCommand, kDisconnected, kOpened, kOpenFailed };

/// One session as the portal holds it.
struct SupportSession {
  std::string id;
  std::string person;
  std::string host;
  SupportOs os = SupportOs::kLinux;
  std::string peer_ip;
  std::optional<std::string> os_user;
  std::optional<std::string> reason;
  std::int64_t opened_at = 0;
  std::optional<std::int64_t> expires_at;
  SupportState state = SupportState::kOpen;
  std::optional<std::int64_t> closed_at;
  std::optional<std::string> closed_by;
  bool operator==(const SupportSession&) const = default;
};

/// One administrator who may connect: name, VPN addresses or ranges, public key line.
struct AdminKey {
  std::string admin;
  std::vector<std::string> peer_ips;
  std::string pubkey;
  bool operator==(const AdminKey&) const = default;
};

/// The answer to opening a session: the session's fields at the top level plus `admin_keys`.
struct OpenedSupport {
  SupportSession session;
  std::vector<AdminKey> admin_keys;
  bool operator==(const OpenedSupport&) const = default;
};

/// One recorded event of a session.
struct SupportEvent {
  std::int64_t id = 0;
  std::int64_t at = 0;
  std::string actor;
  SupportEventKind kind = SupportEventKind::kOpened;
  std::string detail;
  bool operator==(const SupportEvent&) const = default;
};

/// The answer listing sessions.
struct SupportSessionList {
  std::vector<SupportSession> sessions;
  bool operator==(const SupportSessionList&) const = default;
};

/// The answer describing one session.
struct SupportSessionDetail {
  SupportSession session;
  std::vector<SupportEvent> events;
  bool operator==(const SupportSessionDetail&) const = default;
};

/// The body that opens a session; `minutes` null for an unlimited one.
struct OpenSupportRequest {
  std::optional<std::uint32_t> minutes;
  std::optional<std::string> reason;
  std::string peer_ip;
  SupportOs os = SupportOs::kLinux;
  std::string host;
  std::optional<std::string> os_user;
};

/// The body that records an event.
struct SupportEventPost {
  SupportEventKind kind = SupportEventKind::kOpened;
  std::string detail;
};

/// The PC's record of its open session, kept in `support.json`.
struct SupportLocal {
  std::string id;
  std::int64_t opened_at = 0;
  std::optional<std::int64_t> expires_at;
  std::string os_user;
  std::string user_keys;
  std::vector<std::string> posted;
  bool operator==(const SupportLocal&) const = default;
};

/// The JSON word of each enumeration.
std::string_view support_os_word(SupportOs os);
std::string_view support_state_word(SupportState state);
std::string_view support_event_kind_word(SupportEventKind kind);
/// The variant name of a kind as warnings and posted-event keys write it ("OpenFailed").
std::string_view support_event_kind_name(SupportEventKind kind);

/// Strict readers for `decode_portal_json` and `read_record`.
std::optional<SupportSession> read_support_session(const records::Node& node);
std::optional<AdminKey> read_admin_key(const records::Node& node);
/// A missing "admin_keys" is the first problem reported, before any session field.
std::optional<OpenedSupport> read_opened_support(const records::Node& node);
std::optional<SupportEvent> read_support_event(const records::Node& node);
std::optional<SupportSessionList> read_support_session_list(const records::Node& node);
std::optional<SupportSessionDetail> read_support_session_detail(const records::Node& node);
/// `posted` missing reads as empty, `expires_at` missing or null as none.
std::optional<SupportLocal> read_support_local(const records::Node& node);
/// The kind from its JSON word; the failure is the reader's message (the unknown word and the
/// accepted ones).
std::expected<SupportEventKind, std::string> parse_support_event_kind(std::string_view word);

/// The records as JSON values, every field in declaration order, absent ones as null. A result's
/// data sorts the keys; `support show` prints them in this order.
nlohmann::ordered_json support_session_json(const SupportSession& session);
nlohmann::ordered_json support_event_json(const SupportEvent& event);
nlohmann::ordered_json support_session_list_json(const SupportSessionList& list);
nlohmann::ordered_json support_session_detail_json(const SupportSessionDetail& detail);
nlohmann::ordered_json open_support_request_json(const OpenSupportRequest& request);
nlohmann::ordered_json support_event_post_json(const SupportEventPost& post);
nlohmann::ordered_json support_local_json(const SupportLocal& local);

/// "{id}  {person} on {host} ({os}, {peer_ip}) {until}\n", the end as "until closed" or
/// "until HH:MM UTC" (a negative end counts as 0); each text as `one_line` writes it.
std::string support_session_line(const SupportSession& session);
/// The key under which a posted log event is remembered: "{at}:{KindName}:{detail}".
std::string posted_event_key(std::int64_t at, SupportEventKind kind, std::string_view detail);

}  // namespace tavrel::api
