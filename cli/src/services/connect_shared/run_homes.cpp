/*
 * Works out where runs leave their transcripts, below a run's own HOME or in the loop's own config
 * folders, and lists the files there for `AgentFileLines` to read. The `of_...` functions fill a
 * `TranscriptPlaces`, run homes ahead of the loop's own folders, and its listings ask each
 * `TranscriptPlace` in that order. A place opens its folders name by name from its base, and
 * refuses links below the base where the place is an agent's. Listings keep only the newest files,
 * and lists merged from several places are cut to the same limit again.
 */
#include "cli/src/services/connect_shared/run_homes.hpp"

#include "cli/src/base/store/read_only_folder.hpp"

#include <algorithm>
#include <optional>
#include <system_error>
#include <tuple>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// Each character that is no ASCII letter or digit becomes "-". UTF-8 continuation bytes have the
// form 10xxxxxx and are dropped, so "/w/é" gives "-w--": the two bytes of "é" leave one "-".
std::string claude_folder_name(const std::string& path) {
  std::string name;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if ((c & 0xC0) == 0x80) continue;  // one "-" for each character, not for each byte
    name.push_back(is_ascii_alnum(static_cast<char>(c)) ? static_cast<char>(c) : '-');
  }
  return name;
}

// The loop's HOME, where every run's own HOME lies below.
std::optional<fs::path> loop_home(const Env& env) {
  // An empty HOME counts as unset, so USERPROFILE is tried next.
  auto home = env.get_nonempty("HOME");
  if (!home) home = env.get_nonempty("USERPROFILE");
  if (!home) return std::nullopt;
  return fs::path(std::string(*home));
}

// A file a listing found, before it is one the reader gets.
struct Found {
  // The names below the place: the file's name alone for Claude, "sessions" and each folder down
  // to the file for Codex.
  std::vector<std::string> names;
  std::optional<std::uint64_t> written_at;
};

// As the heap's order this puts the oldest file at the front, ready to be dropped. An unknown time
// counts as 0, the oldest; at equal times the name that sorts last goes first, so the choice does
// not hang on the order of the listing.
bool newer(const Found& a, const Found& b) {
  const std::uint64_t at = a.written_at.value_or(0), bt = b.written_at.value_or(0);
  return at != bt ? at > bt : a.names < b.names;
}

// The newest `kAgentFilesPerReading` of what a listing finds, held as it goes (the oldest kept
// first out), so that a folder of a million files costs its listing and no more; how many it
// passed over.
class NewestFiles {
 public:
  void add(Found found) {
    ++seen_;
    heap_.push_back(std::move(found));
    std::push_heap(heap_.begin(), heap_.end(), newer);
    // The new file goes in before the oldest comes out, so it may be the one dropped. With a limit
    // of 3 and times 5, 9, 7, adding 6 drops 5, while adding 4 drops 4 itself.
    if (heap_.size() > kAgentFilesPerReading) {
      std::pop_heap(heap_.begin(), heap_.end(), newer);
      heap_.pop_back();
    }
  }
  // The files kept, in name order, a warning to `passed` counting the rest.
  std::vector<Found> take(const HeldPlace& where, const AgentLineSkipped& passed) {
    if (seen_ > heap_.size() && passed)
      passed("passed over the " + std::to_string(seen_ - heap_.size()) + " oldest of " + std::to_string(seen_) +
             " transcript files in " + where.string() + ": a reading takes the newest " +
             std::to_string(kAgentFilesPerReading));
    std::sort(heap_.begin(), heap_.end(), [](const Found& a, const Found& b) { return a.names < b.names; });
    // Moves the files out while `seen_` stays, so `take` is to be called once, after the last
    // `add`.
    return std::move(heap_);
  }

 private:
  std::vector<Found> heap_;
  std::size_t seen_ = 0;
};

// The newest `kAgentFilesPerReading` of files already listed, in their order.
std::vector<AgentFile> newest_of(std::vector<AgentFile> files, const fs::path& where, const AgentLineSkipped& passed) {
  if (files.size() <= kAgentFilesPerReading) return files;
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Only the split between kept and dropped matters here, so a full sort by time is spared.
  // Indices are moved about instead of files, and at equal times the file listed earlier wins,
  // which favours a run's home over the loop's own folder.
  std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(kAgentFilesPerReading), order.end(),
                   [&](std::size_t a, std::size_t b) {
                     const std::uint64_t at = files[a].written_at().value_or(0), bt = files[b].written_at().value_or(0);
                     return at != bt ? at > bt : a < b;
                   });
  order.resize(kAgentFilesPerReading);
  // Sorting the kept indices brings back the order the files came in.
  std::sort(order.begin(), order.end());
  // The total counts what the places handed over; files already dropped in a place's own listing
  // are not in it.
  if (passed)
    passed("passed over the " + std::to_string(files.size() - order.size()) + " oldest of " + std::to_string(files.size()) +
           " transcript files of " + where.string() + ": a reading takes the newest " + std::to_string(kAgentFilesPerReading));
  std::vector<AgentFile> kept;
  kept.reserve(order.size());
  for (std::size_t i : order) kept.push_back(std::move(files[i]));
  return kept;
}

}  // namespace

// Project "a/b_c" with suffix "7" gives "a_b%5Fc-7", while "a_b/c" gives "a%5Fb_c-7".
std::string run_folder_name(std::string_view project, std::string_view suffix) {
  // A plain "group/repo" keeps the name it always had. Writing "_" and "-" as bytes keeps
  // "a/b_c" apart from "a_b/c", and leaves the first "-" the end of the project's part, so no
  // suffix makes one project's folder another's.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  name.reserve(project.size() + suffix.size() + 1);
  for (const char c : project) {
    // Unsigned, so that a byte above 0x7F shifts to an index within `kHex`: 0xC3 is written "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/') name += '_';
    else if (is_ascii_alnum(c) || c == '.') name += c;
    else name += {'%', kHex[byte >> 4], kHex[byte & 0xF]};
  }
  return name + "-" + std::string(suffix);
}

fs::path run_folders_root(const fs::path& home, RunFolder kind) {
  return home / ".cache" / "tavrel" / (kind == RunFolder::kHome ? "home" : "tmp");
}

fs::path run_folder_path(const fs::path& home, RunFolder kind, std::string_view project, std::string_view suffix) {
  return run_folders_root(home, kind) / run_folder_name(project, suffix);
}

// With HOME "/h", project "a/b" and suffix "7" this is "/h/.cache/tavrel/home/a_b-7". The path is
// only put together, not looked up on disk.
std::optional<fs::path> run_home_of(const Env& env, std::string_view project, std::string_view suffix) {
  const auto home = loop_home(env);
  if (!home) return std::nullopt;
  return run_folder_path(*home, RunFolder::kHome, project, suffix);
}

// `path_` is the joined path for callers to show or compare; reading goes through `open`, which
// needs `base_` and `inside_` apart to take each step by itself.
TranscriptPlace::TranscriptPlace(fs::path base, std::vector<std::string> inside, bool agents_own)
    : base_(std::move(base)), inside_(std::move(inside)), agents_own_(agents_own) {
  path_ = base_;
  for (const std::string& part : inside_) path_ /= part;
}

std::vector<std::string> TranscriptPlace::parts(const std::vector<std::string>& below) const {
  std::vector<std::string> all = inside_;
  all.insert(all.end(), below.begin(), below.end());
  return all;
}

// One step that is missing or refused makes the whole result none. Links below the base are
// followed only where the place is the loop's own.
std::optional<ReadOnlyFolder> TranscriptPlace::open(const std::vector<std::string>& below) const {
  std::optional<ReadOnlyFolder> folder = ReadOnlyFolder::open(base_);
  for (const std::string& part : parts(below)) {
    if (!folder) break;
    folder = folder->folder(part, !agents_own_);
  }
  return folder;
}

// An empty folder counts as present, which keeps `TranscriptPlaces::claude_transcripts` from
// trying the canonical name there.
bool TranscriptPlace::has_claude_folder(std::string_view folder) const {
  return open({"projects", std::string(folder)}).has_value();
}

std::vector<AgentFile> TranscriptPlace::claude_transcripts(std::string_view folder, const AgentLineSkipped& passed) const {
  std::vector<AgentFile> files;
  const std::vector<std::string> below{"projects", std::string(folder)};
  const auto opened = open(below);
  if (!opened) return files;
  NewestFiles newest;
  for (const ReadOnlyFolder::Entry& entry : opened->entries()) {
    // A linked file is left out even in the loop's own place, as its kind is not regular.
    if (entry.kind != FileKind::kRegular || fs::path(entry.name).extension() != ".jsonl") continue;
    newest.add({{entry.name}, entry.written_at});
  }
  for (Found& found : newest.take(opened->path(), passed)) {
    // `AgentFile::open` starts again from `base_`, so it needs every name on the way, not just the
    // file's.
    std::vector<std::string> names = parts(below);
    names.push_back(std::move(found.names.front()));
    files.push_back(AgentFile(base_, std::move(names), !agents_own_, found.written_at));
  }
  return files;
}

// The limit holds for each project folder by itself, so the joined list can be longer than
// `kAgentFilesPerReading`.
std::vector<AgentFile> TranscriptPlace::every_claude_transcript(const AgentLineSkipped& passed) const {
  std::vector<AgentFile> files;
  const auto projects = open({"projects"});
  if (!projects) return files;
  for (const ReadOnlyFolder::Entry& entry : projects->entries()) {
    // A linked project folder in the loop's own place is read as the folder it names.
    if (entry.kind != FileKind::kDirectory && !(entry.kind == FileKind::kLink && !agents_own_)) continue;
    for (AgentFile& file : claude_transcripts(entry.name, passed)) files.push_back(std::move(file));
  }
  return files;
}

// One `NewestFiles` serves the whole tree, so the limit is shared by all the folders below
// "sessions".
std::vector<AgentFile> TranscriptPlace::codex_rollouts(const AgentLineSkipped& passed) const {
  std::vector<AgentFile> files;
  const std::vector<std::string> sessions{"sessions"};
  const auto top = open(sessions);
  if (!top) return files;
  NewestFiles newest;
  // The lambda is handed itself as `self`, since it cannot call itself by name.
  const auto walk = [&](const auto& self, const ReadOnlyFolder& folder, const std::vector<std::string>& at,
                        int depth) -> void {
    for (const ReadOnlyFolder::Entry& entry : folder.entries()) {
      if (entry.kind == FileKind::kRegular) {
        if (!entry.name.starts_with("rollout-") || !entry.name.ends_with(".jsonl")) continue;
        std::vector<std::string> names = at;
        names.push_back(entry.name);
        // `entry.kind` was read before the folder is opened below, but a file is only noted here
        // and opened later by its reader.
        newest.add({std::move(names), entry.written_at});
      } else if (entry.kind == FileKind::kDirectory && depth < 4) {
        // A linked folder could lead anywhere, even into another agent's sessions: never entered.
        const auto inner = folder.folder(entry.name, false);
        if (!inner) continue;
        std::vector<std::string> deeper = at;
        deeper.push_back(entry.name);
        self(self, *inner, deeper, depth + 1);
      }
    }
  };
  walk(walk, *top, sessions, 0);
  // `found.names` already begins with "sessions", so `parts` adds only what lies between the base
  // and there.
  for (Found& found : newest.take(top->path(), passed))
    files.push_back(AgentFile(base_, parts(found.names), !agents_own_, found.written_at));
  return files;
}

void TranscriptPlaces::add_home(const fs::path& runs, const std::string& name) {
  for (auto [list, folder] : {std::pair{&claude_, ".claude"}, std::pair{&codex_, ".codex"}}) {
    // The base stops above the run's own folder, so that its name and the config folder are both
    // opened as steps that refuse links.
    TranscriptPlace place(runs, {name, folder}, true);
    // A place listed twice would hand over its files twice.
    if (std::ranges::find(*list, place) == list->end()) list->push_back(std::move(place));
  }
}

void TranscriptPlaces::add_loops_own(const Env& env) {
  for (auto [list, variable, folder] : {std::tuple{&claude_, "CLAUDE_CONFIG_DIR", ".claude"},
                                        std::tuple{&codex_, "CODEX_HOME", ".codex"}}) {
    auto own = home_dir(env, variable, folder);
    if (!own) continue;
    // The config folder is itself the base with nothing inside, and links below it are followed.
    TranscriptPlace place(std::move(*own), {}, false);
    if (std::ranges::find(*list, place) == list->end()) list->push_back(std::move(place));
  }
}

TranscriptPlaces TranscriptPlaces::of_author(const Env& env, std::string_view project, std::uint64_t iid) {
  TranscriptPlaces places;
  if (const auto home = loop_home(env)) places.add_home(run_folders_root(*home, RunFolder::kHome), run_folder_name(project, std::to_string(iid)));
  places.add_loops_own(env);
  return places;
}

// The label keeps a reviewer's home apart from the author's: for project "a/b", iid 7 and label
// "x" it is "a_b-7-x", the author's "a_b-7".
TranscriptPlaces TranscriptPlaces::of_reviewer(const Env& env, std::string_view project, std::uint64_t iid,
                                               std::string_view label) {
  TranscriptPlaces places;
  if (const auto home = loop_home(env))
    places.add_home(run_folders_root(*home, RunFolder::kHome),
                    run_folder_name(project, std::to_string(iid) + "-" + std::string(label)));
  places.add_loops_own(env);
  return places;
}

TranscriptPlaces TranscriptPlaces::of_unnamed_run(const Env& env) {
  TranscriptPlaces places;
  places.add_loops_own(env);
  return places;
}

TranscriptPlaces TranscriptPlaces::of_every_run(const Env& env) {
  TranscriptPlaces places;
  if (const auto home = loop_home(env)) {
    const fs::path runs = run_folders_root(*home, RunFolder::kHome);
    // A run's HOME is made by the loop; a link there could lead anywhere.
    if (const auto folder = ReadOnlyFolder::open(runs))
      for (const ReadOnlyFolder::Entry& entry : folder->entries())
        if (entry.kind == FileKind::kDirectory) places.add_home(runs, entry.name);
  }
  places.add_loops_own(env);
  return places;
}

std::vector<fs::path> TranscriptPlaces::claude_configs() const {
  std::vector<fs::path> paths;
  for (const TranscriptPlace& place : claude_) paths.push_back(place.path());
  return paths;
}

std::vector<fs::path> TranscriptPlaces::codex_homes() const {
  std::vector<fs::path> paths;
  for (const TranscriptPlace& place : codex_) paths.push_back(place.path());
  return paths;
}

std::vector<AgentFile> TranscriptPlaces::claude_transcripts(const fs::path& worktree, bool canonical_too,
                                                           const AgentLineSkipped& passed) const {
  std::vector<AgentFile> files;
  std::optional<std::string> canonical_name;
  if (canonical_too) {
    // With the error code a worktree that is gone does not throw; only its name as given is then
    // looked for.
    std::error_code ec;
    const fs::path canonical = fs::canonical(worktree, ec);
    if (!ec) canonical_name = claude_folder_name(canonical.string());
  }
  const std::string name = claude_folder_name(worktree.string());
  for (const TranscriptPlace& place : claude_) {
    const std::string* folder = &name;
    // Chosen for each place separately: if "/w" links to "/data/w", a place with "-w" is read
    // there, and "-data-w" is tried only where "-w" cannot be opened.
    if (!place.has_claude_folder(name)) {
      if (!canonical_name || !place.has_claude_folder(*canonical_name)) continue;
      folder = &*canonical_name;
    }
    for (AgentFile& file : place.claude_transcripts(*folder, passed)) files.push_back(std::move(file));
  }
  return newest_of(std::move(files), worktree, passed);
}

std::vector<AgentFile> TranscriptPlaces::codex_rollouts(const AgentLineSkipped& passed) const {
  std::vector<AgentFile> files;
  for (const TranscriptPlace& place : codex_)
    for (AgentFile& file : place.codex_rollouts(passed)) files.push_back(std::move(file));
  // `front` must not be called on an empty list; without places there are no files either, so the
  // empty path is never shown.
  return newest_of(std::move(files), codex_.empty() ? fs::path() : codex_.front().path(), passed);
}

}  // namespace tavrel
