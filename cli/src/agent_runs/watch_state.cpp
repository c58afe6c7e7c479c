// The watch's private state: `watch.lock`, `spool.json`, the session identity, and the run's own
// `status.json` as the observation reads it.

#include <fstream>
#include <system_error>

#include "cli/src/agent_runs/watch.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/portal/session_store.hpp"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

using records::Node;
using records::ObjectReader;

// Keeps what one watch leaves for the next: a lock file that admits one watch per run, and a spool
// with the next report number and the report not yet accepted. The spool is bound to the portal,
// run, invocation, unit and session it was made for, and load_watch_state refuses it when one of
// them differs. The lock must be held before the spool is loaded and until its last save. The
// run's `status.json` is read here with the same strict readers, which refuse unknown keys.
constexpr std::size_t kMaxSpoolBytes = 16384;
constexpr std::size_t kMaxStatusBytes = 4096;

CommandError watch_state_error(std::string message) { return new_command_error(exit_code::kUsage, std::move(message)); }

std::optional<Spool> read_spool(const Node& node) {
  ObjectReader r(node, "Spool");
  r.deny_unknown();
  Spool spool;
  spool.portal = r.required<std::string>("portal");
  spool.run_id = r.required<std::string>("run_id");
  spool.invocation_id = r.required<std::string>("invocation_id");
  spool.unit = r.required<std::string>("unit");
  spool.session = r.required<std::string>("session");
  spool.next_seq = r.required<std::uint64_t>("next_seq");
  // Present, but it may be null.
  spool.pending = r.required("pending", [](const Node& n) -> std::optional<std::optional<AgentRunReport>> {
    // The outer optional tells whether the value could be read, the inner one whether there is a
    // report. So null gives a full outer with an empty inner, and a malformed report gives an
    // empty outer, which fails the whole spool.
    if (n.value().is_null()) return std::optional<AgentRunReport>();
    auto report = read_agent_run_report_node(n);
    if (!report) return std::nullopt;
    return report;
  });
  return r.finish(std::move(spool));
}

// `result` may be null but must be there: a status file without the key is refused.
std::optional<WatchStatus> read_status(const Node& node) {
  ObjectReader r(node, "Status");
  r.deny_unknown();
  WatchStatus status;
  status.run_id = r.required<std::string>("run_id");
  status.invocation_id = r.required<std::string>("invocation_id");
  status.phase = r.required("phase", read_agent_run_phase_node);
  status.state = r.required("state", read_agent_run_state_node);
  status.result = r.required("result", [](const Node& n) -> std::optional<std::optional<AgentRunResult>> {
    if (n.value().is_null()) return std::optional<AgentRunResult>();
    auto result = read_agent_run_result_node(n);
    if (!result) return std::nullopt;
    return result;
  });
  return r.finish(std::move(status));
}

}  // namespace

std::string encode_spool(const Spool& spool) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["portal"] = spool.portal;
  j["run_id"] = spool.run_id;
  j["invocation_id"] = spool.invocation_id;
  j["unit"] = spool.unit;
  j["session"] = spool.session;
  j["next_seq"] = spool.next_seq;
  j["pending"] = spool.pending ? agent_run_report_ordered(*spool.pending) : nlohmann::ordered_json(nullptr);
  // With the `replace` handler, bytes that are not UTF-8 become replacement characters; the
  // default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<Spool, records::RecordError> decode_spool(std::string_view text) {
  return records::read_json_record(text, read_spool);
}

// Ties a spool to a session without writing the token itself into it. Without tokens the user's
// name is hashed as a JSON pair, so "ann" gives the hash of `["dev","ann"]`. A blank name is
// refused, but any other is hashed as it stands, with its spaces.
std::expected<std::string, CommandError> watch_session_identity(const Session& session) {
  if (session.tokens) return sha256_hex(session.tokens->access_token);
  const std::string user = session.username.value_or("");
  if (trim_ascii_space(user).empty()) return std::unexpected(watch_state_error("Development session has no identity"));
  nlohmann::json pair = nlohmann::json::array({"dev", user});
  return sha256_hex(pair.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// A stored session that is missing or cannot be read counts as changed.
bool watch_session_unchanged(const fs::path& config_dir, const Session& session) {
  auto stored = load_session(config_dir);
  if (!stored || !*stored) return false;
  const Session& now = **stored;
  return now.portal == session.portal && now.tokens == session.tokens && now.username == session.username;
}

// The folder is made first, because the lock file lies in it. The lock lasts as long as the
// returned LockFile, so the caller must keep it; a lock held elsewhere is refused at once, without
// waiting.
std::expected<LockFile, CommandError> lock_watch_state(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return std::unexpected(watch_state_error("Cannot open private watch state"));
  LockAttempt attempt = try_lock_file(folder / "watch.lock");
  if (attempt.take == LockTake::kHeld) return std::move(*attempt.lock);
  if (attempt.take == LockTake::kBusy) return std::unexpected(watch_state_error("Watch state is locked"));
  return std::unexpected(watch_state_error("Cannot open private watch state"));
}

std::expected<Spool, CommandError> load_watch_state(const fs::path& spool_path, const AgentRunsWatchArgs& args,
                                                    const std::string& run_id, const Session& session) {
  const std::string identity = TAVREL_TRY(watch_session_identity(session));
  std::error_code ec;
  const bool exists = fs::exists(spool_path, ec);
  if (ec) return std::unexpected(watch_state_error("Cannot open private watch state"));
  // A first watch starts at number 1. Nothing is written yet, so a watch that sends nothing leaves
  // no spool.
  if (!exists) return Spool{session.portal, run_id, args.invocation_id, args.unit, identity, 1, std::nullopt};
  std::ifstream in(spool_path, std::ios::binary);
  if (!in) return std::unexpected(watch_state_error("Cannot open private watch state"));
  // One byte more than allowed is asked for: a file of 16384 bytes passes, and one of 16385 or
  // more fills the buffer and is refused.
  std::string text(kMaxSpoolBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // Reaching the end of a shorter file sets the stream's fail state but not `bad`, so only a real
  // read error stops here.
  if (in.bad()) return std::unexpected(watch_state_error("Cannot open private watch state"));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxSpoolBytes) return std::unexpected(watch_state_error("Invalid private watch state"));
  auto spool = decode_spool(text);
  if (!spool) return std::unexpected(watch_state_error("Invalid private watch state"));
  // A pending report always has the number next in turn, as store_and_submit gives it. A spool
  // with next_seq 3 and a pending report 2 is refused.
  const bool matches = spool->portal == session.portal && spool->run_id == run_id &&
                       spool->invocation_id == args.invocation_id && spool->unit == args.unit &&
                       spool->session == identity && spool->next_seq >= 1 && spool->next_seq <= kMaxWatchSeq &&
                       (!spool->pending || spool->pending->seq == spool->next_seq);
  if (!matches) return std::unexpected(watch_state_error("Watch state does not match this session"));
  return std::move(*spool);
}

std::expected<void, CommandError> save_watch_state(const fs::path& spool_path, const Spool& spool) {
  if (!write_state_file(spool_path, encode_spool(spool), StateFileMode::kOwnerOnly)) {
    return std::unexpected(watch_state_error("Cannot save private watch state"));
  }
  return {};
}

std::optional<WatchStatus> read_watch_status(std::string_view text) {
  // The watch's script sends up to 4097 bytes, so a file past the limit arrives with one byte too
  // many and stops here.
  if (text.size() > kMaxStatusBytes) return std::nullopt;
  auto status = records::read_json_record(text, read_status);
  if (!status) return std::nullopt;
  return std::move(*status);
}

}  // namespace tavrel
