#include "desktop/src/core/session.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/child.hpp"
#include "desktop/src/core/folders.hpp"
#include "desktop/src/core/log.hpp"

namespace tavrel::desktop {

std::optional<SessionLock> try_lock_file(const std::filesystem::path& path) {
  auto locked = lock_file(path);
  if (!locked) return std::nullopt;
  return std::move(*locked);
}

std::expected<std::optional<SessionLock>, std::string> lock_file_within(const std::filesystem::path& path,
                                                                        std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kTryEvery{20};
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto locked = lock_file(path);
    if (!locked || *locked || std::chrono::steady_clock::now() >= until) return locked;
    std::this_thread::sleep_for(kTryEvery);
  }
}

namespace {

// A runtime folder as its holder writes it and as it is compared: one form for one folder.
std::string folder_note(const std::filesystem::path& runtime) {
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::weakly_canonical(runtime, ec);
  return (ec ? runtime : canonical).lexically_normal().string();
}

// The twin's look or hold; with `note` it is taken and the note written.
PersonLock person_lock(const std::filesystem::path& runtime, std::string_view name, bool take) {
  PersonLock answer;
  const auto dir = person_dir();
  if (!dir) {
    answer.why = dir.error();
    return answer;
  }
  const std::string own = folder_note(runtime);
  // A holder writes its folder once it holds the lock: a look meanwhile finds no note yet. And a
  // look at the lock holds it for a moment, the note of an earlier holder still in its file: a
  // lock found held is believed only once it is found held for a while.
  constexpr int kLooks = 50;
  constexpr int kNotedLooks = 5;
  std::string note;
  for (int look = 0, noted_looks = 0; look < kLooks && noted_looks < kNotedLooks; ++look) {
    auto noted = lock_noted_file(*dir / name, take ? std::optional<std::string>(own) : std::nullopt);
    if (!noted) {
      answer.why = noted.error();
      return answer;
    }
    if (noted->lock) {
      answer.state = PersonLock::State::kTaken;
      answer.lock = std::move(noted->lock);
      return answer;
    }
    if (!noted->holders_note.empty()) {
      note = std::move(noted->holders_note);
      ++noted_looks;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  answer.state = !note.empty() && note == own ? PersonLock::State::kHeldHere : PersonLock::State::kHeldElsewhere;
  if (answer.state == PersonLock::State::kHeldElsewhere) answer.elsewhere = note;
  return answer;
}

}  // namespace

namespace {

constexpr std::string_view kMarkPrefix = "tavrel-session-";
// The looks at a session lock found held, 20 ms apart, before it is taken for held.
constexpr int kHeldLooks = 10;
constexpr std::string_view kMarkSuffix = ".mark";

}  // namespace

std::optional<HeldFile> mark_session_folder(const std::filesystem::path& runtime) {
  const auto dir = person_dir();
  if (!dir) {
    log_line("the session's files hold this session only: " + dir.error());
    return std::nullopt;
  }
  static std::atomic<std::uint64_t> counter{0};
  const std::string note = folder_note(runtime);
  std::string why;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::filesystem::path file =
        *dir / (std::string(kMarkPrefix) + std::to_string(current_process_id()) + "-" + std::to_string(++counter) +
                std::string(kMarkSuffix));
    // A mark of an ended process that had this one's id is let go of first.
    if (look_at_held_file(file, 0).state == HeldFileLook::State::kLeft) {
      std::error_code ec;
      std::filesystem::remove(file, ec);
    }
    auto held = make_held_file(file, note);
    if (!held) {
      why = file.string() + ": " + held.error();
      continue;
    }
    // Made before it is held, a mark may be taken for one left over and removed by another
    // process's look in that moment: it is made again under a new name.
    const HeldFileLook look = look_at_held_file(file, note.size() + 1);
    if (look.state == HeldFileLook::State::kHeld && look.content == note) return std::move(*held);
    why = file.string() + ": removed as it was made";
  }
  log_line("the session's files hold this session only: " + why);
  return std::nullopt;
}

namespace {

// One look at the person's marks: the first folder other than `own` one of them holds.
std::optional<std::filesystem::path> marked_elsewhere(const std::filesystem::path& dir, const std::string& own) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kMarkPrefix) || !name.ends_with(kMarkSuffix)) continue;
    const HeldFileLook look = look_at_held_file(it->path(), 64 * 1024);
    if (look.state == HeldFileLook::State::kLeft) {
      std::error_code removed;
      std::filesystem::remove(it->path(), removed);
      continue;
    }
    // A mark is written whole before it is held; an empty one is being made by its holder.
    if (look.state == HeldFileLook::State::kHeld && !look.content.empty() && look.content != own) {
      return std::filesystem::path(look.content);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> session_folder_elsewhere(const std::filesystem::path& runtime) {
  const auto dir = person_dir();
  if (!dir) return std::nullopt;
  const std::string own = folder_note(runtime);
  // A process that is ending (a tray that quits, a task's last thread) lets its mark go a moment
  // later: a mark is taken for a holder only while it stays held past that moment.
  const auto until = std::chrono::steady_clock::now() + kMarkEndingGrace;
  for (;;) {
    auto elsewhere = marked_elsewhere(*dir, own);
    if (!elsewhere || std::chrono::steady_clock::now() >= until) return elsewhere;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

PersonLock take_person_lock(const std::filesystem::path& runtime, std::string_view name) {
  return person_lock(runtime, name, true);
}

std::optional<std::filesystem::path> held_elsewhere(const std::filesystem::path& runtime, std::string_view name) {
  PersonLock look = person_lock(runtime, name, false);
  if (look.state != PersonLock::State::kHeldElsewhere) return std::nullopt;
  return look.elsewhere;
}

std::string held_elsewhere_text(const std::filesystem::path& elsewhere) {
  const std::string folder = elsewhere.empty() ? std::string("another runtime folder") : elsewhere.string();
  return "Tavrel already runs for this person with its session files in " + folder +
         ": this one does not start beside it (start it where XDG_RUNTIME_DIR names that folder)";
}

std::optional<SessionLock> take_session_lock(const std::filesystem::path& runtime, std::string_view name) {
  // A look at the lock (`session_lock_held`, a tray asking whether a wizard runs) holds it for a
  // moment: it is believed held only once it is found held for a while.
  auto lock = try_lock_file(runtime / name);
  for (int look = 1; !lock && look < kHeldLooks; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock = try_lock_file(runtime / name);
  }
  if (!lock) return std::nullopt;
  PersonLock twin = take_person_lock(runtime, name);
  switch (twin.state) {
    case PersonLock::State::kTaken:
      lock->keep_with(std::move(*twin.lock));
      return lock;
    case PersonLock::State::kNoPlace:
      log_line("the session's lock " + std::string(name) + " holds this session only: " + twin.why);
      return lock;
    case PersonLock::State::kHeldElsewhere:
      log_line(held_elsewhere_text(twin.elsewhere));
      return std::nullopt;
    case PersonLock::State::kHeldHere:
      break;
  }
  return std::nullopt;
}

namespace {

// Whether the twin of NAME is held by another process, under whichever runtime folder.
bool twin_held(const std::filesystem::path& runtime, std::string_view name) {
  const PersonLock twin = person_lock(runtime, name, false);
  return twin.state == PersonLock::State::kHeldHere || twin.state == PersonLock::State::kHeldElsewhere;
}

}  // namespace

bool setup_running(const std::filesystem::path& runtime) {
  const auto locked = lock_file(runtime / kSetupLock);
  return (locked && !locked->has_value()) || twin_held(runtime, kSetupLock);
}

bool session_lock_held(const std::filesystem::path& runtime, std::string_view name) {
  return !try_lock_file(runtime / name).has_value() || twin_held(runtime, name);
}

std::expected<void, std::string> ask_tray(const std::filesystem::path& runtime, std::string_view name,
                                          std::string_view line) {
  return write_file_atomically(runtime / ("tavrel-tray-" + std::string(name) + ".ask"), line,
                               Durability::kVolatile);
}

std::optional<std::filesystem::path> program_to_start() {
  static const std::optional<std::filesystem::path> installed = own_executable();
  return installed;
}

std::expected<void, std::string> spawn_desktop_process(
    const std::filesystem::path& cli_path, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& extra) {
  auto exe = program_to_start();
  if (!exe) return std::unexpected("the program's own path cannot be read");
  auto env = extra;
  env.emplace_back("TAVREL_DESKTOP_CLI", cli_path.string());
  return DetachedStarts::start_detached(*exe, args, env);
}

void open_setup_wizard(const std::filesystem::path& cli_path, const StartDesktop& start) {
  const std::vector<std::string> args = {"--panel", "setup"};
  auto started = start ? start(cli_path, args) : spawn_desktop_process(cli_path, args);
  if (!started) log_line("cannot start the wizard: " + started.error());
}

std::vector<std::string> take_tray_requests(const std::filesystem::path& runtime) {
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(runtime, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("tavrel-tray-") && name.ends_with(".ask") && is_valid_utf8(name))
      files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> lines;
  for (const auto& file : files) {
    auto text = read_own_file(file, kMaxTrayRequestBytes);
    // Text that is not UTF-8 came from no writer of requests; it stays for its owner to see.
    if (!text || !is_valid_utf8(*text)) continue;
    std::error_code removed;
    if (!std::filesystem::remove(file, removed) || removed) continue;
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      std::string line = text->substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty()) lines.push_back(std::move(line));
      start = end + 1;
    }
  }
  return lines;
}

}  // namespace tavrel::desktop
