/*
 * Uploads backup files to a room of the portal one after another and checks that what was stored
 * is what was sent. upload_backups first checks each name and builds each request path, then goes
 * through every file twice: digest_file reads it for its SHA-256 and size, and the request's body
 * source reads it again while sending. The request runs on its own thread and counts the bytes
 * handed over in a shared atomic, which follow_upload reads on the calling thread to print
 * progress. The first failure ends the run, and once sending has begun its error lists the files
 * loaded before it.
 */
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/http/answer_json.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/person_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/hex.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/data/data.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel::data {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The longest wait between two looks at the progress; an answer ends the wait sooner.
constexpr auto kTick = std::chrono::milliseconds(200);
constexpr auto kUploadTime = std::chrono::seconds(21600);

// The last component of the path. A name that is not UTF-8 becomes empty, so its raw bytes reach
// neither a message nor a request path.
std::string backup_name(const std::string& target) {
  const std::string name = fs::path(target).filename().string();
  return is_valid_utf8(name) ? name : std::string();
}

CommandError file_error(const std::string& path, int error) {
  return with_next_hint(new_command_error(exit_code::kUsage, path + ": " + std::strerror(error)), "check the path");
}

// The digest and size of the file, read a mebibyte at a time up to the size it had when opened.
std::expected<std::pair<std::string, std::uint64_t>, CommandError> digest_file(const std::string& path) {
  // The size is taken once at opening: bytes appended later are left out of both the digest and
  // the returned size.
  const ReadOnlyFile file = TAVREL_TRY(open_person_file(path));
  Sha256Stream digest;
  std::vector<char> buffer(kBackupReadBytes);
  const std::uint64_t size = file.size();
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
    errno = 0;
    // A read that comes short sets no errno, so the cleared value is still 0 and EIO stands in for
    // it; otherwise the message would carry the text for error 0.
    if (!file.read_at(at, n, buffer.data())) return std::unexpected(file_error(path, errno != 0 ? errno : EIO));
    digest.update(std::string_view(buffer.data(), n));
    at += n;
  }
  const auto bytes = digest.finish();
  return std::pair{hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())), size};
}

// A text of the room's answer on the one line it is shown in.
std::string line_text_or(const json& value, std::string_view key) {
  // A value that is no object, a missing key and a member that is no string all give "?".
  if (value.is_object()) {
    const auto found = value.find(std::string(key));
    if (found != value.end() && found->is_string()) return one_line(found->get_ref<const std::string&>());
  }
  return "?";
}

// The failure of a file stored as other bytes than were sent: a "sha256" or a "size" the answer
// gives that differs from the file's (one it leaves out, or null, stays unknown).
std::optional<CommandError> stored_otherwise(const json& answer, const std::string& name, const std::string& sha256,
                                             std::uint64_t size, bool mine) {
  const json& digest = records::member_or_null(answer, "sha256");
  const json& length = records::member_or_null(answer, "size");
  // peer-text-ok: compared
  const bool digest_differs = !digest.is_null() && !(digest.is_string() && ascii_iequal(digest.get<std::string>(), sha256));
  // Compared as JSON values: the number 5 matches a size of 5, the string "5" counts as different.
  const bool size_differs = !length.is_null() && length != json(size);
  if (!digest_differs && !size_differs) return std::nullopt;
  // The replace handler keeps dump from throwing on text that is not valid UTF-8.
  const auto shown = [](const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); };
  const std::string stored_length = length.is_null() ? "?" : shown(length);
  const std::string stored_digest = digest.is_null() ? "?" : digest.is_string() ? one_line(digest.get<std::string>()) : shown(digest);
  CommandError error = new_command_error(exit_code::kUnexpected,
                                         name + ": the room stored " + stored_length + " bytes sha256 " + stored_digest +
                                             ", not the " + std::to_string(size) + " bytes sha256 " + sha256 +
                                             " that were sent");
  error = with_next_hint(std::move(error), mine ? shown_command({"tavrel", "data", "remove", "--mine", name}) + ", then load it again"
                                                : "the room keeps that copy: tell the portal's admins");
  return with_error_data(std::move(error), answer);
}

}  // namespace

// Gives a line when the percentage reaches the threshold, then moves the threshold to the next
// multiple of 5 above it. At 37% it becomes 37 / 5 * 5 + 5 = 40; a jump from 37% to 62% gives one
// line and a threshold of 65. After 100% it is 105, so no line repeats. A size of 0 returns early,
// as it would divide by zero.
std::optional<std::string> UploadProgress::at(std::string_view name, std::uint64_t sent) {
  if (size_ == 0) return std::nullopt;
  const std::uint64_t percent = sent * 100 / size_;
  if (percent < threshold_) return std::nullopt;
  threshold_ = percent / 5 * 5 + 5;
  return std::string(name) + ": " + std::to_string(percent) + "% sent";
}

// Each tick waits first and the count is read afterwards, so an upload answered within the first
// tick prints no progress, and 100% may go unprinted.
void follow_upload(const UploadTick& tick, const std::atomic<std::uint64_t>& sent, std::string_view name,
                   std::uint64_t size, Output& out) {
  UploadProgress progress(size);
  while (tick())
    if (auto line = progress.at(name, sent.load())) out.emit_step(*line);
}

// A bad name anywhere in the list returns before the first request, so nothing is sent for the
// good names ahead of it. Later failures leave the files already stored in the room.
Outcome upload_backups(PortalClient& client, RunContext& ctx, const std::vector<std::string>& targets, bool mine,
                       const BetweenPasses& between) {
  const std::string kind = mine ? "my-backups" : "backups";
  std::vector<std::string> paths;
  for (const std::string& target : targets) {
    const std::string name = backup_name(target);
    if (!is_valid_backup_name(name)) {
      return std::unexpected(with_next_hint(
          new_command_error(exit_code::kUsage, name + ": a backup's name is letters, digits, _ . - and ends in .bak"),
          "rename the file"));
    }
    paths.push_back(TAVREL_TRY(request_path("/api/data/room/{}/{}", {{kind, "backup room"}, {name, "backup name"}})));
  }
  json loaded = json::array();
  // Puts the files stored so far beside the error's own data. When the second of three files
  // fails, "loaded" holds one answer and "error" the second file's data, or null if it has none.
  auto failed = [&loaded](CommandError error) {
    error.data = json{{"loaded", loaded}, {"error", error.data.value_or(json())}};
    return std::unexpected(std::move(error));
  };
  const auto pem = read_pinned_ca(client.config_dir);
  // No overall time-out of its own: the request's 6 hours are its limit.
  auto http = build_stream_http_client(ctx.services.http, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  if (!http) return failed(new_command_error(exit_code::kUnexpected, http.error().text()));
  for (std::size_t at = 0; at < targets.size(); ++at) {
    const std::string& target = targets[at];
    const std::string name = backup_name(target);
    ctx.out.emit_step(name + ": computing sha256");
    auto digest = digest_file(target);
    if (!digest) return failed(std::move(digest.error()));
    const auto [sha256, size] = *digest;
    if (size == 0) return failed(new_command_error(exit_code::kUsage, name + " is empty"));
    ctx.out.emit_step(name + ": uploading " + std::to_string(size) + " bytes (sha256 " + sha256 + ")");
    // Runs after the digest and before the file is opened again. The announced size and digest
    // stay those of the first pass, whatever happens to the file here.
    if (between) between(target);
    auto opened = open_person_file(target);
    if (!opened) return failed(std::move(opened.error()));
    auto file = std::make_shared<ReadOnlyFile>(std::move(*opened));
    // Atomic because the progress loop reads it while the request is running; shared so that the
    // body source keeps its own hold on it.
    auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto shrunk = std::make_shared<std::atomic<bool>>(false);
    HttpRequest request;
    request.headers = {{"x-tavrel-sha256", sha256}, {"content-type", "application/octet-stream"}};
    request.time_left = kUploadTime;
    request.max_body_bytes = kMaxPortalJsonBytes;
    request.body_length = size;
    request.body_source = std::make_shared<BodySource>(
        [file, sent, shrunk, target, size](char* buffer, std::size_t room) -> std::expected<std::size_t, std::string> {
          // The min keeps the unsigned subtraction from wrapping below zero. At the announced size
          // left is 0, so the source returns 0 and bytes added to the file since are not sent.
          const std::uint64_t left = size - std::min<std::uint64_t>(size, sent->load());
          const std::size_t n = static_cast<std::size_t>(
              std::min<std::uint64_t>({std::uint64_t{room}, std::uint64_t{kBackupReadBytes}, left}));
          // The end of the file before the announced size (a read that comes short): the server
          // would wait for the rest until the request's hours ran out.
          errno = 0;
          // With errno still 0 the file has ended early, and the flag records that for the check
          // after the send; any other errno is a read error and leaves the flag unset.
          if (n > 0 && !file->read_at(sent->load(), n, buffer)) {
            if (errno == 0) {
              *shrunk = true;
              return std::unexpected(target + ": the file ended before its size");
            }
            return std::unexpected(target + ": " + std::strerror(errno));
          }
          *sent += n;
          return n;
        });
    auto authorized = OwnClientChange::authorize(client, ChangeMethod::kPut, paths[at], std::move(request));
    if (!authorized) return failed(std::move(authorized.error()));
    const std::string url = authorized->url();
    std::expected<HttpResponse, TransportError> answer = std::unexpected(TransportError{"no answer", {}});
    {
      // The request runs beside the progress ticks; its answer ends the wait at once.
      std::mutex mutex;
      std::condition_variable answered;
      bool done = false;
      // Declared after the mutex, the condition and done, so it is destroyed first: the jthread
      // joins while they still exist. That join also lets the code after the block read answer
      // without the lock.
      auto sender = guarded_thread<std::jthread>("a file's upload", [&] {
        // A send that threw still ends the wait, with the first answer's "no answer".
        (void)run_guarded_unit("a file's upload", [&] {
          // Sent without holding the mutex, which each tick needs to wake up; the lock covers just
          // the handing over of the answer.
          auto got = authorized->send(**http);
          std::lock_guard lock(mutex);
          answer = std::move(got);
        });
        // done changes under the mutex, so the change cannot slip in between the waiter's check
        // and its sleep and leave the notification unheard.
        std::lock_guard lock(mutex);
        done = true;
        answered.notify_all();
      });
      const UploadTick tick = [&] {
        std::unique_lock lock(mutex);
        // wait_for gives true once done is set, so the tick turns false and ends the loop; a
        // time-out gives a true tick and one more look at the progress.
        return !answered.wait_for(lock, kTick, [&] { return done; });
      };
      follow_upload(tick, *sent, name, size, ctx.out);
    }
    // Looked at before the answer: the body source broke off the send itself, and the transport
    // error from that would read as a portal that cannot be reached.
    if (*shrunk) {
      return failed(with_next_hint(
          new_command_error(exit_code::kRefused, name + " changed while it was sent; nothing was kept"),
          "load it again once nothing writes it"));
    }
    if (!answer) return failed(portal_unreachable_error("the portal", url, answer.error()));
    auto parsed = answer_json(*answer);
    const json body = parsed ? std::move(*parsed) : json();
    // The status alone says whether the file is stored: a body that is no JSON only leaves what
    // was stored unknown ("?"), and failing there would call a stored file lost.
    if (answer->status != 201) return failed(explain_data_refusal(answer->status, body, name, mine));
    // A file stored with other bytes ends the run even after a 201, and it is not added to loaded.
    if (auto otherwise = stored_otherwise(body, name, sha256, size, mine)) return failed(std::move(*otherwise));
    ctx.out.emit_step(line_text_or(body, "name") + ": stored (sha256 " + line_text_or(body, "sha256") + ")");
    loaded.push_back(body);
  }
  std::string text;
  for (const json& stored : loaded) {
    // The contains check has to come first, since operator[] on a const JSON object must not be
    // given a missing key.
    const std::string size = stored.is_object() && stored.contains("size")
                                 ? stored["size"].dump(-1, ' ', false, json::error_handler_t::replace)
                                 : "null";
    text += line_text_or(stored, "name") + " " + size + " bytes sha256 " + line_text_or(stored, "sha256") + "\n";
  }
  return ctx.out.emit_result(json{{"loaded", loaded}}, text);
}

}  // namespace tavrel::data
