#include "cli/src/services/dispatch_journal/pass_journal.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/host/usable_processors.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/services/dispatch_journal/dispatch_journal.hpp"
#include "cli/src/services/dispatch_journal/journal_lines.hpp"
#include "cli/src/base/store/read_only_file.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Entry = PassJournal::Entry;

// A member of a built event, when the event is an object that has it.
const json* member_of(const json& event, std::string_view key) {
  if (!event.is_object()) return nullptr;
  const auto it = event.find(key);
  return it == event.end() ? nullptr : &*it;
}

std::string_view text_member(const json& event, std::string_view key) {
  const json* value = member_of(event, key);
  return value != nullptr && value->is_string() ? std::string_view(value->get_ref<const std::string&>())
                                                : std::string_view();
}

constexpr std::string_view kPassWide[kPassWideNames] = {"tool_error",     "friction_digest", "disk_high",
                                                        "restart_capped", "claims_paused",   "author_restarted",
                                                        "clock_ahead_seen"};
constexpr std::uint64_t kPassWideKept[kPassWideNames] = {
    kToolErrorKeptSeconds,    kFrictionDigestKeptSeconds, kDiskHighKeptSeconds,    kRestartCappedKeptSeconds,
    kClaimsPausedKeptSeconds, kAuthorRestartedKeptSeconds, kClockAheadSeenKeptSeconds};

}  // namespace

std::optional<std::size_t> pass_wide_name_index(std::string_view name) {
  for (std::size_t i = 0; i < kPassWideNames; ++i)
    if (kPassWide[i] == name) return i;
  return std::nullopt;
}

std::optional<std::uint64_t> pass_wide_kept_seconds(std::string_view name) {
  const auto which = pass_wide_name_index(name);
  if (!which) return std::nullopt;
  return kPassWideKept[*which];
}

bool pass_wide_event_expired(std::string_view name, const json& ts, std::uint64_t now) {
  const auto kept = pass_wide_kept_seconds(name);
  if (!kept) return true;
  // A pause is read by its whole "ts" alone: one without it ends at its "until", whatever that is.
  if (name == "claims_paused" && !is_whole_count(ts)) return false;
  // Readers count a time after `now - kept` (some only whole ones, one any number); before the
  // kept span has passed since 0 every time may still count.
  if (now < *kept) return false;
  const std::uint64_t bound = now - *kept;
  if (ts.is_number_unsigned()) return ts.get<std::uint64_t>() <= bound;
  if (ts.is_number_integer()) return true;  // below 0
  if (ts.is_number_float()) return ts.get<double>() <= static_cast<double>(bound);
  return true;  // no time: only the newest of its name stays
}

PassJournal::PassJournal(std::vector<json> events) : entries_(events.size()) {
  for (std::size_t i = 0; i < events.size(); ++i) built_.emplace(i, std::move(events[i]));
}

PassJournal::PassJournal(ReadAt read, std::string names, std::vector<Entry> entries,
                         std::vector<std::pair<std::size_t, json>> built)
    : read_(std::move(read)), names_(std::make_shared<const std::string>(std::move(names))), entries_(std::move(entries)) {
  for (auto& [i, event] : built) built_.emplace(i, std::move(event));
  for (const Entry& entry : entries_) reach_ = std::max(reach_, entry.start + entry.size);
}

PassJournal::PassJournal(ReadAt read, std::string names, std::vector<Entry> entries,
                         std::vector<std::pair<std::size_t, json>> built, std::string project,
                         std::vector<ClosedRun> closed, std::vector<RunKey> keys, std::vector<std::string> folders,
                         std::vector<FirstRun> firsts)
    : PassJournal(std::move(read), std::move(names), std::move(entries), std::move(built)) {
  project_ = std::move(project);
  closed_ = std::move(closed);
  keys_ = std::move(keys);
  folders_ = std::move(folders);
  firsts_ = std::move(firsts);
  for (const ClosedRun& run : closed_) reach_ = std::max(reach_, run.to);
}

namespace {

// FNV-1a over `text`, going on from `hash`.
std::uint64_t fnv1a(std::string_view text, std::uint64_t hash = 0xcbf29ce484222325ull) {
  for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return hash;
}

std::uint32_t key_digest(char kind, std::string_view text) {
  const std::uint64_t hash = fnv1a(text, fnv1a(std::string_view(&kind, 1)));
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

// A worktree's path as its key and its folder are made of: the same folder however it is spelled.
std::string normal_worktree_text(std::string_view path) {
  // The loop writes its paths plainly: only one with "." or ".." parts, doubled or trailing
  // separators or another separator needs the long way.
  const bool plain = path.size() > 1 && path.front() == '/' && path.back() != '/' &&
                     path.find("//") == std::string_view::npos && path.find("/.") == std::string_view::npos &&
                     path.find('\\') == std::string_view::npos;
  if (plain) return std::string(path);
  std::string text = fs::path(std::string(path)).lexically_normal().generic_string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

std::uint32_t PassJournal::worktree_key(std::string_view path) { return key_digest('w', normal_worktree_text(path)); }
std::uint32_t PassJournal::agent_key(std::string_view name) { return key_digest('a', name); }

const PassJournal::ClosedRun* PassJournal::closed_run(std::uint64_t iid) const {
  const auto it = std::lower_bound(closed_.begin(), closed_.end(), iid,
                                   [](const ClosedRun& run, std::uint64_t want) { return run.iid < want; });
  return it != closed_.end() && it->iid == iid ? &*it : nullptr;
}

const PassJournal::FirstRun* PassJournal::first_run(std::uint64_t iid) const {
  const auto it = std::lower_bound(firsts_.begin(), firsts_.end(), iid,
                                   [](const FirstRun& first, std::uint64_t want) { return first.iid < want; });
  return it != firsts_.end() && it->iid == iid ? &*it : nullptr;
}

std::vector<std::uint64_t> PassJournal::closed_runs_keyed(std::uint32_t hash) const {
  std::vector<std::uint64_t> iids;
  auto it = std::lower_bound(keys_.begin(), keys_.end(), hash,
                             [](const RunKey& key, std::uint32_t want) { return key.hash < want; });
  for (; it != keys_.end() && it->hash == hash; ++it)
    if (iids.empty() || iids.back() != it->iid) iids.push_back(it->iid);
  return iids;
}

std::vector<std::uint64_t> PassJournal::closed_runs_naming_worktree(const fs::path& path) const {
  return closed_runs_keyed(worktree_key(path.string()));
}

std::vector<std::uint64_t> PassJournal::closed_runs_naming_agent(std::string_view name) const {
  return closed_runs_keyed(agent_key(name));
}

std::vector<std::pair<std::uint64_t, json>> PassJournal::read_closed_run(const ClosedRun& run, bool own_only) const {
  std::vector<std::pair<std::uint64_t, json>> events;
  if (!read_ || run.to <= run.from) return events;
  const ReadAt& read = read_;
  const std::uint64_t from = run.from;
  auto lines = select_issue_lines(static_cast<std::size_t>(run.to - from), project_, run.iid,
                                  [&](std::size_t offset, std::size_t bytes, char* into) {
                                    return read(from + offset, bytes, into);
                                  });
  if (!lines) return events;
  // Its own lines: from its last claim on, and its newest start.
  std::size_t own_from = 0, newest_start = lines->entries.size();
  if (own_only) {
    for (std::size_t i = lines->entries.size(); i-- > 0 && own_from == 0;)
      if ((lines->entries[i].flags & kClaim) != 0) own_from = i;
    for (std::size_t i = lines->entries.size(); i-- > 0 && newest_start == lines->entries.size();)
      if ((lines->entries[i].flags & kStart) != 0) newest_start = i;
  }
  std::size_t b = 0;
  std::string text;
  for (std::size_t i = 0; i < lines->entries.size(); ++i) {
    const Entry& entry = lines->entries[i];
    if (i < own_from && i != newest_start && (entry.flags & kNamed) != 0) {
      b += b < lines->built.size() && lines->built[b].first == i;
      continue;
    }
    if (b < lines->built.size() && lines->built[b].first == i) {
      events.emplace_back(from + entry.start, std::move(lines->built[b++].second));
      continue;
    }
    text.resize(entry.size);
    auto event = read(from + entry.start, text.size(), text.data()) ? read_journal_line(text) : std::nullopt;
    events.emplace_back(from + entry.start, event ? std::move(*event) : json::object());
  }
  return events;
}

std::vector<json> PassJournal::closed_run_events(std::uint64_t iid) const {
  std::vector<json> events;
  const ClosedRun* run = closed_run(iid);
  if (run == nullptr) return events;
  for (auto& [at, event] : read_closed_run(*run)) events.push_back(std::move(event));
  return events;
}

std::vector<json> PassJournal::whole() const {
  if (closed_.empty()) return all();
  // Each event with its place; the events added after the reading come after every line.
  std::vector<std::pair<std::uint64_t, json>> events;
  for (std::size_t i = 0; i < entries_.size(); ++i)
    events.emplace_back(entries_[i].size > 0 ? entries_[i].start : std::numeric_limits<std::uint64_t>::max(), (*this)[i]);
  // The entries of lines read come first, in the journal's order.
  const auto read_end = std::find_if(entries_.begin(), entries_.end(), [](const Entry& entry) { return entry.size == 0; });
  for (const ClosedRun& run : closed_) {
    for (auto& [at, event] : read_closed_run(run, true)) {
      // A named line of the run is held among the entries already.
      const auto held = std::lower_bound(entries_.begin(), read_end, at,
                                         [](const Entry& entry, std::uint64_t want) { return entry.start < want; });
      if (held != read_end && held->start == at) continue;
      events.emplace_back(at, std::move(event));
    }
  }
  std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<json> all;
  all.reserve(events.size());
  for (auto& [at, event] : events) all.push_back(std::move(event));
  return all;
}

namespace {
// A read that jumps away takes this much; reads going forward take twice the last up to the most.
constexpr std::size_t kLeastAhead = 4 << 10, kMostAhead = 256 << 10;
}  // namespace

std::optional<std::string> PassJournal::line(std::size_t i) const {
  const Entry& entry = entries_[i];
  if (!read_) return std::nullopt;
  const std::uint64_t end = entry.start + entry.size;
  if (entry.start < ahead_at_ || end > ahead_at_ + ahead_.size()) {
    const bool forward = entry.start >= ahead_at_ && entry.start <= ahead_at_ + ahead_.size() + ahead_bytes_;
    ahead_bytes_ = forward ? std::min(std::max(ahead_bytes_, kLeastAhead) * 2, kMostAhead) : kLeastAhead;
    // Never past the lines held: bytes appended since the pass chose them are none of its own.
    const std::uint64_t until = std::max(end, std::min(reach_, entry.start + ahead_bytes_));
    ahead_.resize(static_cast<std::size_t>(until - entry.start));
    ahead_at_ = entry.start;
    if (!read_(entry.start, ahead_.size(), ahead_.data())) {
      ahead_.clear();
      // A journal cut shorter since may still hold this line alone.
      std::string text(entry.size, '\0');
      if (!read_(entry.start, text.size(), text.data())) return std::nullopt;
      return text;
    }
  }
  return ahead_.substr(static_cast<std::size_t>(entry.start - ahead_at_), entry.size);
}

const json& PassJournal::build(std::size_t i) const {
  // Every kept line was read whole when it was chosen, and the journal is only appended to, so it
  // reads again; one the journal no longer holds (cut shorter meanwhile) is an empty event.
  const auto text = line(i);
  auto event = text ? read_journal_line(*text) : std::nullopt;
  return built_.emplace(i, event ? std::move(*event) : json::object()).first->second;
}

const json& PassJournal::operator[](std::size_t i) const {
  const auto it = built_.find(i);
  return it != built_.end() ? it->second : build(i);
}

json PassJournal::member(std::size_t i, std::string_view key) const {
  if (!built_.contains(i)) {
    const auto text = line(i);
    return text ? read_journal_member(*text, key) : json();
  }
  const json* value = member_of((*this)[i], key);
  return value != nullptr ? *value : json();
}

std::string_view PassJournal::name(std::size_t i) const {
  const Entry& entry = entries_[i];
  if ((entry.flags & kPlain) == 0) return text_member((*this)[i], "event");
  return std::string_view(*names_).substr(entry.name_at, entry.name_size);
}

std::string_view PassJournal::project(std::size_t i) const {
  const Entry& entry = entries_[i];
  if ((entry.flags & kPlain) == 0) return text_member((*this)[i], "project");
  return std::string_view(*names_).substr(entry.project_at, entry.project_size);
}

std::optional<std::uint64_t> PassJournal::iid(std::size_t i) const {
  const Entry& entry = entries_[i];
  if ((entry.flags & kPlain) == 0) {
    const json* value = member_of((*this)[i], "iid");
    if (value == nullptr || !is_whole_count(*value)) return std::nullopt;
    return value->get<std::uint64_t>();
  }
  if ((entry.flags & kHasIid) == 0) return std::nullopt;
  return entry.iid;
}

bool PassJournal::kept_is_empty(std::size_t i) const {
  const Entry& entry = entries_[i];
  if ((entry.flags & kPlain) == 0) {
    const json* kept = member_of((*this)[i], "kept");
    return kept != nullptr && kept->is_array() && kept->empty();
  }
  return (entry.flags & kKeptEmpty) != 0;
}

std::size_t PassJournal::built() const {
  std::size_t count = 0;
  for (const auto& [i, event] : built_) count += (entries_[i].flags & kPlain) != 0;
  return count;
}

void PassJournal::push_back(json event) {
  built_.emplace(entries_.size(), std::move(event));
  entries_.push_back({});
  all_built_ = false;
}

const std::vector<json>& PassJournal::all() const {
  if (!all_built_) {
    all_.clear();
    all_.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) all_.push_back((*this)[i]);
    all_built_ = true;
  }
  return all_;
}

namespace {

// Every piece of text a memory read hands over.
ReadJournalAt read_from(std::string_view text) {
  return [text](std::size_t offset, std::size_t bytes, char* into) {
    if (bytes > 0) std::memcpy(into, text.data() + offset, bytes);
    return true;
  };
}

// The texts a `LineNames` holds, in order.
std::vector<std::string> texts_of(const LineNames& names) {
  std::vector<std::string> texts;
  const std::string& text = names.text();
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    texts.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return texts;
}

// The keys by digest, then issue, each once.
void sort_keys(std::vector<PassJournal::RunKey>& keys) {
  auto order = [](const PassJournal::RunKey& a, const PassJournal::RunKey& b) {
    return a.hash != b.hash ? a.hash < b.hash : a.iid < b.iid;
  };
  std::sort(keys.begin(), keys.end(), order);
  keys.erase(std::unique(keys.begin(), keys.end(),
                         [](const auto& a, const auto& b) { return a.hash == b.hash && a.iid == b.iid; }),
             keys.end());
}

PassJournal journal_of(PassLines lines, PassJournal::ReadAt read, std::string_view project) {
  sort_keys(lines.keys);
  return PassJournal(std::move(read), lines.names.text(), std::move(lines.entries), std::move(lines.built),
                     std::string(project), std::move(lines.closed), std::move(lines.keys), texts_of(lines.folders),
                     std::move(lines.firsts));
}

// The kept selection file: this header, the project, the journal's bytes just before the point it
// reaches, padding to eight bytes, the entries, each line's place counted from the journal's
// start, then the names the plain entries place their names and projects among, padding, the
// closed runs, their keys, the issues' first runs and the closed runs' folders. The lines' texts
// are not copied: they stay in the journal, which is only ever appended to, and are read from it
// when an event is built. Numbers as this machine holds them: a file from another layout fails the
// magic, the version or the entry size.
constexpr char kMagic[8] = {'t', 'v', 'p', 'a', 's', 's', 'j', '\n'};
// 2: the housekeeping's pass-wide events are kept too. 3: the lines' texts stay in the journal.
// 4: the plain lines' names and projects are kept once each, after the entries. 5: runs that are
// over are rows, with their keys and their worktrees' folders, after the names. 6: the time the
// pass-wide events past what is kept were left out at, if they were. 7: an issue's restarts and
// the sightings of events dated ahead are pass-wide too. 8: where each issue's first run and
// first claim began, after the keys.
constexpr std::uint32_t kVersion = 8;
constexpr std::size_t kCopiedBytes = 4096;
constexpr std::uint8_t kKnownFlags = PassJournal::kHasIid | PassJournal::kKeptEmpty | PassJournal::kPlain |
                                     PassJournal::kNamed | PassJournal::kIssue | PassJournal::kClaim |
                                     PassJournal::kStart;

struct SelectionHeader {
  char magic[8];
  std::uint32_t version;
  std::uint32_t entry_bytes;
  std::uint64_t device, inode;
  std::uint64_t covered;  // the journal's bytes it stands for, up to just past a "\n"
  std::uint64_t project_bytes, copied_bytes, entry_count;
  std::uint64_t names_bytes;
  std::uint64_t closed_count, key_count, folders_bytes;
  // 1 when the pass-wide events past what is kept at `dropped_at` were left out, else 0.
  std::uint64_t dropped, dropped_at;
  std::uint64_t first_count;
};
static_assert(sizeof(SelectionHeader) == 120 && std::is_trivially_copyable_v<SelectionHeader>);
static_assert(sizeof(PassJournal::FirstRun) == 24 && std::has_unique_object_representations_v<PassJournal::FirstRun>);
static_assert(sizeof(PassJournal::ClosedRun) == 32 && std::has_unique_object_representations_v<PassJournal::ClosedRun>);
static_assert(sizeof(PassJournal::RunKey) == 16 && std::has_unique_object_representations_v<PassJournal::RunKey>);
static_assert(sizeof(Entry) == 40 && std::is_trivially_copyable_v<Entry> &&
              std::has_unique_object_representations_v<Entry>);

constexpr std::uint64_t padded(std::uint64_t n) { return (n + 7) / 8 * 8; }

// What a valid selection file gives: how far into the journal it reaches and its lines, the
// events of those that are not plain read from the journal.
struct KeptSelection {
  std::uint64_t covered = 0;
  PassLines lines;
};

// Whether an entry is one a writer could have written for the journal's first `covered` bytes,
// after a line that ends at `after`, its names among `names` bytes: the lines are in the
// journal's order and never overlap.
bool entry_fits(const Entry& entry, std::uint64_t after, std::uint64_t covered, std::uint64_t names) {
  if ((entry.flags & ~kKnownFlags) != 0 || entry.unused[0] != 0 || entry.unused[1] != 0 || entry.unused[2] != 0)
    return false;
  if (entry.size == 0 || entry.start < after || entry.start > covered || entry.size > covered - entry.start)
    return false;
  if ((entry.flags & (PassJournal::kClaim | PassJournal::kStart)) != 0 && (entry.flags & PassJournal::kIssue) == 0)
    return false;
  if ((entry.flags & PassJournal::kPlain) == 0) return true;
  return std::uint64_t{entry.name_at} + entry.name_size <= names &&
         std::uint64_t{entry.project_at} + entry.project_size <= names &&
         ((entry.flags & PassJournal::kIssue) == 0 || (entry.flags & PassJournal::kHasIid) != 0);
}

// Reads the `count` rows held at `at` in `file` into `rows`; false when they cannot be read. (No
// rows have no room to read into: no read at all then.)
template <typename Row>
bool read_rows(const ReadOnlyFile& file, std::uint64_t at, std::uint64_t count, std::vector<Row>& rows) {
  rows.resize(static_cast<std::size_t>(count));
  return count == 0 || file.read_at(at, rows.size() * sizeof(Row), reinterpret_cast<char*>(rows.data()));
}

// The selection at `path` when everything in it checks against `project` and the open journal,
// and it holds every event a reading at `now` keeps (none: all); none otherwise (missing, a link,
// no regular file, cut short, damaged, another project's or another journal's, or made at a later
// time than `now`, as when the clock went back).
std::optional<KeptSelection> read_selection(const fs::path& path, std::string_view project,
                                            const ReadOnlyFile& journal, std::optional<std::uint64_t> now) {
  const auto file = ReadOnlyFile::open(path, false);
  if (!file || file->size() < sizeof(SelectionHeader) || file->size() > kMaxJournalBytes) return std::nullopt;
  const auto size = static_cast<std::size_t>(file->size());
  SelectionHeader header;
  if (!file->read_at(0, sizeof header, reinterpret_cast<char*>(&header))) return std::nullopt;
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.version != kVersion ||
      header.entry_bytes != sizeof(Entry) || header.device != journal.device() || header.inode != journal.inode() ||
      header.covered > journal.size() || header.project_bytes != project.size() ||
      header.copied_bytes != std::min<std::uint64_t>(header.covered, kCopiedBytes) ||
      header.names_bytes > std::numeric_limits<std::uint32_t>::max() ||
      header.folders_bytes > std::numeric_limits<std::uint32_t>::max() || header.dropped > 1 ||
      (header.dropped == 0 && header.dropped_at != 0) ||
      (header.dropped == 1 && (!now || header.dropped_at > *now)))
    return std::nullopt;
  // Each part within the file, added up without overflow: every count is at most the size.
  const std::uint64_t entries_at = padded(sizeof header + header.project_bytes + header.copied_bytes);
  if (header.entry_count > size / sizeof(Entry) || entries_at > size || header.names_bytes > size) return std::nullopt;
  const std::uint64_t names_at = entries_at + header.entry_count * sizeof(Entry);
  if (header.closed_count > size / sizeof(PassJournal::ClosedRun) || header.key_count > size / sizeof(PassJournal::RunKey) ||
      header.first_count > size / sizeof(PassJournal::FirstRun) || header.folders_bytes > size || names_at > size)
    return std::nullopt;
  const std::uint64_t closed_at = padded(names_at + header.names_bytes);
  const std::uint64_t keys_at = closed_at + header.closed_count * sizeof(PassJournal::ClosedRun);
  const std::uint64_t firsts_at = keys_at + header.key_count * sizeof(PassJournal::RunKey);
  const std::uint64_t folders_at = firsts_at + header.first_count * sizeof(PassJournal::FirstRun);
  if (folders_at + header.folders_bytes != size) return std::nullopt;
  // Read in its parts, each where it is held: the entries are most of it.
  std::string bytes(static_cast<std::size_t>(project.size() + header.copied_bytes), '\0');
  if (!file->read_at(sizeof header, bytes.size(), bytes.data())) return std::nullopt;
  const std::string_view view(bytes);
  if (view.substr(0, project.size()) != project) return std::nullopt;
  // The journal's bytes just before the point reached are the ones the selection was made from.
  const std::string_view copied = view.substr(project.size(), header.copied_bytes);
  if (header.covered > 0) {
    char journal_bytes[kCopiedBytes];
    if (copied.back() != '\n' || !journal.read_at(header.covered - copied.size(), copied.size(), journal_bytes) ||
        std::memcmp(journal_bytes, copied.data(), copied.size()) != 0)
      return std::nullopt;
  }
  KeptSelection kept;
  std::vector<Entry>& entries = kept.lines.entries;
  if (!read_rows(*file, entries_at, header.entry_count, entries)) return std::nullopt;
  std::string names(static_cast<std::size_t>(header.names_bytes), '\0');
  if (!file->read_at(names_at, names.size(), names.data())) return std::nullopt;
  kept.lines.names = LineNames(std::move(names));
  std::uint64_t after = 0;
  for (const Entry& entry : entries) {
    if (!entry_fits(entry, after, header.covered, header.names_bytes)) return std::nullopt;
    after = entry.start + entry.size;
  }
  std::vector<PassJournal::ClosedRun>& closed = kept.lines.closed;
  if (!read_rows(*file, closed_at, header.closed_count, closed)) return std::nullopt;
  for (std::size_t i = 0; i < closed.size(); ++i) {
    const PassJournal::ClosedRun& run = closed[i];
    if ((i > 0 && closed[i - 1].iid >= run.iid) || run.from >= run.to || run.to > header.covered || run.unused != 0 ||
        (run.flags & ~(PassJournal::kRunClaimed | PassJournal::kRunLabelsCleared)) != 0)
      return std::nullopt;
  }
  std::vector<PassJournal::RunKey>& keys = kept.lines.keys;
  if (!read_rows(*file, keys_at, header.key_count, keys)) return std::nullopt;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const PassJournal::RunKey& key = keys[i];
    const bool ordered = i == 0 || keys[i - 1].hash < key.hash || (keys[i - 1].hash == key.hash && keys[i - 1].iid < key.iid);
    const auto run = std::lower_bound(closed.begin(), closed.end(), key.iid,
                                      [](const PassJournal::ClosedRun& one, std::uint64_t want) { return one.iid < want; });
    if (!ordered || key.unused != 0 || run == closed.end() || run->iid != key.iid) return std::nullopt;
  }
  std::vector<PassJournal::FirstRun>& firsts = kept.lines.firsts;
  if (!read_rows(*file, firsts_at, header.first_count, firsts)) return std::nullopt;
  for (std::size_t i = 0; i < firsts.size(); ++i) {
    const PassJournal::FirstRun& first = firsts[i];
    if ((i > 0 && firsts[i - 1].iid >= first.iid) || first.run >= header.covered ||
        (first.claim != PassJournal::kNoPlace && (first.claim < first.run || first.claim >= header.covered)))
      return std::nullopt;
  }
  // A claim kept is its issue's first or a later one.
  for (const Entry& entry : entries) {
    if ((entry.flags & PassJournal::kClaim) == 0) continue;
    const auto first = std::lower_bound(firsts.begin(), firsts.end(), entry.iid,
                                        [](const PassJournal::FirstRun& one, std::uint64_t want) { return one.iid < want; });
    if (first == firsts.end() || first->iid != entry.iid || first->claim > entry.start) return std::nullopt;
  }
  std::string folders(static_cast<std::size_t>(header.folders_bytes), '\0');
  if (!file->read_at(folders_at, folders.size(), folders.data()) || (!folders.empty() && folders.back() != '\n'))
    return std::nullopt;
  kept.lines.folders = LineNames(std::move(folders));
  std::string line;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    if ((entry.flags & PassJournal::kPlain) != 0) continue;
    // A line the plain reader leaves to the JSON reader is read now, as the whole read does.
    line.resize(entry.size);
    if (!journal.read_at(entry.start, line.size(), line.data())) return std::nullopt;
    auto event = records::parse_json_value(line);
    if (!event) return std::nullopt;
    kept.lines.built.emplace_back(i, std::move(*event));
  }
  kept.covered = header.covered;
  return kept;
}

// The selection's file for `lines`, which stand for the journal's first `covered` bytes (with
// what is past being kept at `dropped_at` left out, when given); none when a line is held without
// its text.
std::optional<std::string> selection_bytes(std::string_view project, const ReadOnlyFile& journal,
                                           std::uint64_t covered, const PassLines& lines,
                                           std::optional<std::uint64_t> dropped_at) {
  SelectionHeader header{};
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.version = kVersion;
  header.entry_bytes = sizeof(Entry);
  header.device = journal.device();
  header.inode = journal.inode();
  header.covered = covered;
  header.project_bytes = project.size();
  header.copied_bytes = std::min<std::uint64_t>(covered, kCopiedBytes);
  header.entry_count = lines.entries.size();
  header.names_bytes = lines.names.text().size();
  header.closed_count = lines.closed.size();
  header.key_count = lines.keys.size();
  header.folders_bytes = lines.folders.text().size();
  header.first_count = lines.firsts.size();
  header.dropped = dropped_at.has_value();
  header.dropped_at = dropped_at.value_or(0);
  for (const Entry& entry : lines.entries)
    if (entry.size == 0 || entry.start > covered || entry.size > covered - entry.start) return std::nullopt;
  for (const PassJournal::ClosedRun& run : lines.closed)
    if (run.to > covered) return std::nullopt;
  for (const PassJournal::FirstRun& first : lines.firsts)
    if (first.run >= covered || (first.claim != PassJournal::kNoPlace && first.claim >= covered)) return std::nullopt;
  const std::uint64_t entries_at = padded(sizeof header + header.project_bytes + header.copied_bytes);
  const std::uint64_t names_at = entries_at + lines.entries.size() * sizeof(Entry);
  const std::uint64_t closed_at = padded(names_at + header.names_bytes);
  const std::uint64_t keys_at = closed_at + lines.closed.size() * sizeof(PassJournal::ClosedRun);
  const std::uint64_t firsts_at = keys_at + lines.keys.size() * sizeof(PassJournal::RunKey);
  const std::uint64_t folders_at = firsts_at + lines.firsts.size() * sizeof(PassJournal::FirstRun);
  std::string bytes(folders_at + header.folders_bytes, '\0');
  std::memcpy(bytes.data(), &header, sizeof header);
  if (!project.empty()) std::memcpy(bytes.data() + sizeof header, project.data(), project.size());
  if (!journal.read_at(covered - header.copied_bytes, header.copied_bytes,
                       bytes.data() + sizeof header + project.size()))
    return std::nullopt;
  if (!lines.entries.empty())
    std::memcpy(bytes.data() + entries_at, lines.entries.data(), lines.entries.size() * sizeof(Entry));
  if (header.names_bytes > 0) std::memcpy(bytes.data() + names_at, lines.names.text().data(), header.names_bytes);
  if (!lines.closed.empty())
    std::memcpy(bytes.data() + closed_at, lines.closed.data(), lines.closed.size() * sizeof(PassJournal::ClosedRun));
  if (!lines.keys.empty())
    std::memcpy(bytes.data() + keys_at, lines.keys.data(), lines.keys.size() * sizeof(PassJournal::RunKey));
  if (!lines.firsts.empty())
    std::memcpy(bytes.data() + firsts_at, lines.firsts.data(), lines.firsts.size() * sizeof(PassJournal::FirstRun));
  if (header.folders_bytes > 0)
    std::memcpy(bytes.data() + folders_at, lines.folders.text().data(), header.folders_bytes);
  return bytes;
}

// What a walk forward needs of one issue: its last claim and its newest start among the lines.
// What a walk forward needs of one issue: its last claim and its newest start among the lines, and
// whether its run has begun (a claim or planner start) and is over since (a cleanup that kept
// nothing).
struct IssueMarks {
  std::size_t last_claim = 0;
  std::size_t newest_start = static_cast<std::size_t>(-1);
  bool touched = false, begun = false, over = false;
  bool held_closed = false;  // its run stays over: a row holds it
  std::size_t row = static_cast<std::size_t>(-1);  // the row its run that is over now is made in
};

// The issues that lines taken forward touch: a table for the numbers from `base` up to a bound,
// a map for the others. A reading that takes many pieces forward keeps one, cleared between them:
// the table is made once for the reading, not for every piece. One piece's issues are numbers
// close to each other: its table begins at the least of them, and stays small however large they
// are.
class TouchedIssues {
 public:
  explicit TouchedIssues(std::uint64_t base = 0) : base_(base) {}
  void add(std::uint64_t iid) {
    if (iid >= base_ && iid - base_ < kSmall) {
      const std::uint64_t at = iid - base_;
      if (at >= small_.size()) small_.resize(std::max<std::size_t>(at + 1, 2 * small_.size()));
      if (!small_[at].touched) added_.push_back(at);
      small_[at].touched = true;
    } else {
      large_[iid].touched = true;
    }
  }
  IssueMarks* find(std::uint64_t iid) {
    if (iid >= base_ && iid - base_ < kSmall) {
      const std::uint64_t at = iid - base_;
      return at < small_.size() && small_[at].touched ? &small_[at] : nullptr;
    }
    const auto it = large_.find(iid);
    return it == large_.end() ? nullptr : &it->second;
  }
  /// No issue touched; the table begins at `base` from now on. A long journal's issue numbers
  /// grow from piece to piece: the table keeps the room of one piece's numbers, not of the largest.
  void clear(std::uint64_t base) {
    for (const std::uint64_t at : added_) small_[at] = IssueMarks();
    added_.clear();
    large_.clear();
    base_ = base;
  }

 private:
  std::uint64_t base_ = 0;
  static constexpr std::uint64_t kSmall = 1 << 16;
  std::vector<IssueMarks> small_;
  std::vector<std::uint64_t> added_;  // the small numbers touched
  std::unordered_map<std::uint64_t, IssueMarks> large_;
};

// Merges the rows of `rows` past `held` (in order) into those before (in order): the rows a piece
// adds mostly come after every row held, and then nothing moves.
template <typename Row, typename Order>
void merge_rows(std::vector<Row>& rows, std::size_t held, Order order) {
  if (held == 0 || held == rows.size() || !order(rows[held], rows[held - 1])) return;
  std::inplace_merge(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(held), rows.end(), order);
}

using ClosedRun = PassJournal::ClosedRun;

ClosedRun* find_closed(std::vector<ClosedRun>& closed, std::uint64_t iid) {
  // Issue numbers grow with the journal: the lines read next are mostly of issues past every row.
  if (closed.empty() || iid > closed.back().iid) return nullptr;
  const auto it = std::lower_bound(closed.begin(), closed.end(), iid,
                                   [](const ClosedRun& run, std::uint64_t want) { return run.iid < want; });
  return it != closed.end() && it->iid == iid ? &*it : nullptr;
}

// The event held built for the entry at `i`, when it is not plain.
const json* built_event(const PassLines& lines, std::size_t i) {
  const auto it = std::lower_bound(lines.built.begin(), lines.built.end(), i,
                                   [](const auto& one, std::size_t want) { return one.first < want; });
  return it != lines.built.end() && it->first == i ? &it->second : nullptr;
}

std::string_view entry_name(const PassLines& lines, std::size_t i) {
  const Entry& entry = lines.entries[i];
  if ((entry.flags & PassJournal::kPlain) != 0)
    return std::string_view(lines.names.text()).substr(entry.name_at, entry.name_size);
  const json* event = built_event(lines, i);
  return event != nullptr ? text_member(*event, "event") : std::string_view();
}

bool entry_kept_empty(const PassLines& lines, std::size_t i) {
  const Entry& entry = lines.entries[i];
  if ((entry.flags & PassJournal::kPlain) != 0) return (entry.flags & PassJournal::kKeptEmpty) != 0;
  const json* event = built_event(lines, i);
  const json* kept = event != nullptr ? member_of(*event, "kept") : nullptr;
  return kept != nullptr && kept->is_array() && kept->empty();
}

// The members "worktree" and "agent_name" of the entry at `i`, its line read again through `read`
// (by the journal's places) when it is plain.
std::pair<json, json> worktree_and_agent(const PassLines& lines, std::size_t i, const ReadJournalAt& read) {
  if (const json* event = built_event(lines, i)) {
    const json* worktree = member_of(*event, "worktree");
    const json* agent = member_of(*event, "agent_name");
    return {worktree != nullptr ? *worktree : json(), agent != nullptr ? *agent : json()};
  }
  const Entry& entry = lines.entries[i];
  std::string text(entry.size, '\0');
  if (!read(static_cast<std::size_t>(entry.start), text.size(), text.data())) return {};
  return {read_journal_member(text, "worktree"), read_journal_member(text, "agent_name")};
}

// Whether the event begins an issue's run again, or names its worktree and agent.
bool begins_run(std::string_view name) { return same_short_text(name, "claim") || same_short_text(name, "planner_start"); }
bool names_worktree_or_agent(std::string_view name) {
  return same_short_text(name, "start") || same_short_text(name, "author_restart") ||
         same_short_text(name, "planner_started") || same_short_text(name, "review_start");
}

// Adds what the entry at `i` of `source` (an event of the closed run `run`, at its place in the
// journal) says of the run to the run and to the keys and folders of `lines`: where it ends, its
// labels cleared, the worktree and agent it names.
void note_closed_event(PassLines& lines, const PassLines& source, std::size_t i, ClosedRun& run,
                       const ReadJournalAt& read) {
  const Entry& entry = source.entries[i];
  run.from = std::min(run.from, entry.start);
  run.to = std::max(run.to, entry.start + entry.size);
  const std::string_view name = entry_name(source, i);
  if (same_short_text(name, "claim")) run.flags = (run.flags | PassJournal::kRunClaimed) & ~PassJournal::kRunLabelsCleared;
  else if (same_short_text(name, "labels_cleared")) run.flags |= PassJournal::kRunLabelsCleared;
  if (!names_worktree_or_agent(name)) return;
  const auto [worktree, agent] = worktree_and_agent(source, i, read);
  if (worktree.is_string()) {
    const std::string path = normal_worktree_text(worktree.get_ref<const std::string&>());
    lines.keys.push_back({key_digest('w', path), 0, run.iid});
    const std::size_t slash = path.rfind('/');
    (void)lines.folders.place(slash == std::string::npos ? std::string_view(".")
                              : slash == 0                ? std::string_view("/")
                                                          : std::string_view(path).substr(0, slash));
  }
  if (agent.is_string()) lines.keys.push_back({PassJournal::agent_key(agent.get_ref<const std::string&>()), 0, run.iid});
}

// Keeps the entries for which `keep(i)` holds, with their built events (both lists are in the
// entries' order). `keep(i)` looks at the entry at `i` before any later one moves.
template <typename Keep>
void keep_entries(PassLines& lines, Keep&& keep) {
  std::vector<Entry>& entries = lines.entries;
  std::vector<std::pair<std::size_t, json>>& built = lines.built;
  std::size_t out = 0, built_at = 0, built_out = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool has_built = built_at < built.size() && built[built_at].first == i;
    if (!keep(i)) {
      built_at += has_built;
      continue;
    }
    if (has_built) {
      if (built_out != built_at) built[built_out].second = std::move(built[built_at].second);
      built[built_out++].first = out;
      ++built_at;
    }
    if (out != i) entries[out] = entries[i];
    ++out;
  }
  entries.resize(out);
  built.erase(built.begin() + static_cast<std::ptrdiff_t>(built_out), built.end());
}

// Places the name and project of a plain entry, read among `names`, among those of `lines`; past
// what an entry places, the event is read through `read` and held built (as the `at`th) instead.
// Where the texts of one `LineNames` are placed among another's, each looked up once: the lines
// of a piece spell the same few names over and over.
class PlacedNames {
 public:
  PlacedNames(LineNames& into, std::string_view from) : into_(into), from_(from) {
    // A piece's texts are a few dozen bytes: each place in them is looked up in a table.
    if (from_.size() < kMostTableBytes) by_place_.resize(from_.size() + 1);
  }
  // The place among `into` of the text at `at` (`size` bytes) of `from`.
  std::optional<std::uint32_t> place(std::uint32_t at, std::uint32_t size) {
    Placed* slot = at < by_place_.size() ? &by_place_[at] : nullptr;
    if (slot != nullptr && slot->known && slot->size == size) return slot->place;
    for (const Placed& one : placed_)
      if (one.at == at && one.size == size) return one.place;
    const auto place = into_.place(from_.substr(at, size));
    if (!place) return place;
    if (slot != nullptr && !slot->known) *slot = {at, size, *place, true};
    else if (placed_.size() < kMostPlaced) placed_.push_back({at, size, *place, true});
    return place;
  }

 private:
  struct Placed {
    std::uint32_t at = 0, size = 0, place = 0;
    bool known = false;
  };
  // Past these (a journal of many names) each is looked up where it is placed.
  static constexpr std::size_t kMostPlaced = 16;
  static constexpr std::size_t kMostTableBytes = std::size_t{64} << 10;
  LineNames& into_;
  std::string_view from_;
  std::vector<Placed> by_place_;  // by where the text begins in `from`: the first size seen there
  std::vector<Placed> placed_;
};

void place_names(Entry& entry, PlacedNames& placed, std::vector<std::pair<std::size_t, json>>& built,
                 std::size_t at, const ReadJournalAt& read) {
  const auto name = placed.place(entry.name_at, entry.name_size);
  const auto project = placed.place(entry.project_at, entry.project_size);
  if (name && project) {
    entry.name_at = *name;
    entry.project_at = *project;
    return;
  }
  std::string line(entry.size, '\0');
  auto event = read(static_cast<std::size_t>(entry.start), line.size(), line.data()) ? read_journal_line(line) : std::nullopt;
  built.emplace_back(at, event ? std::move(*event) : json::object());
  entry.flags &= static_cast<std::uint8_t>(~PassJournal::kPlain);
}

// Puts the entries of `extra` (lines that begin `extra_at` bytes into the journal) among those of
// `lines`, in the journal's order; `read` gives the journal's bytes.
void merge_lines(PassLines& lines, PassLines extra, std::uint64_t extra_at, const ReadJournalAt& read) {
  std::vector<Entry> entries;
  std::vector<std::pair<std::size_t, json>> built;
  entries.reserve(lines.entries.size() + extra.entries.size());
  PlacedNames placed(lines.names, extra.names.text());
  std::size_t a = 0, b = 0, ab = 0, bb = 0;
  while (a < lines.entries.size() || b < extra.entries.size()) {
    const bool mine = b == extra.entries.size() ||
                      (a < lines.entries.size() && lines.entries[a].start < extra.entries[b].start + extra_at);
    if (mine) {
      if (ab < lines.built.size() && lines.built[ab].first == a) built.emplace_back(entries.size(), std::move(lines.built[ab++].second));
      entries.push_back(lines.entries[a++]);
      continue;
    }
    Entry entry = extra.entries[b];
    entry.start += extra_at;
    if (bb < extra.built.size() && extra.built[bb].first == b)
      built.emplace_back(entries.size(), std::move(extra.built[bb++].second));
    else if ((entry.flags & PassJournal::kPlain) != 0)
      place_names(entry, placed, built, entries.size(), read);
    entries.push_back(entry);
    ++b;
  }
  lines.entries = std::move(entries);
  lines.built = std::move(built);
}

// Takes the closed run of `iid` back among the entries: a new claim or planner start opens it
// again, and its lines are what the walk from that start looks back at. Its named lines are held
// among the entries already, but for those left out as past what is kept: a planner start leaves
// its last claim where it was, and what followed that claim counts again.
bool reopen_closed_run(PassLines& lines, std::uint64_t iid, std::string_view project, const ReadJournalAt& read) {
  ClosedRun* run = find_closed(lines.closed, iid);
  if (run == nullptr) return true;
  const std::uint64_t from = run->from;
  auto again = select_issue_lines(static_cast<std::size_t>(run->to - from), project, iid,
                                  [&](std::size_t offset, std::size_t bytes, char* into) {
                                    return read(static_cast<std::size_t>(from + offset), bytes, into);
                                  });
  if (!again) return false;
  PassLines unnamed;
  unnamed.names = std::move(again->names);
  std::size_t b = 0;
  auto held = [&](const Entry& entry) {
    const std::uint64_t at = from + entry.start;
    const auto it = std::lower_bound(lines.entries.begin(), lines.entries.end(), at,
                                     [](const Entry& one, std::uint64_t want) { return one.start < want; });
    return it != lines.entries.end() && it->start == at;
  };
  for (std::size_t i = 0; i < again->entries.size(); ++i) {
    const bool has_built = b < again->built.size() && again->built[b].first == i;
    if ((again->entries[i].flags & PassJournal::kNamed) == 0 || !held(again->entries[i])) {
      if (has_built) unnamed.built.emplace_back(unnamed.entries.size(), std::move(again->built[b].second));
      unnamed.entries.push_back(again->entries[i]);
    }
    b += has_built;
  }
  lines.closed.erase(lines.closed.begin() + (run - lines.closed.data()));
  std::erase_if(lines.keys, [&](const PassJournal::RunKey& key) { return key.iid == iid; });
  merge_lines(lines, std::move(unnamed), from, read);
  return true;
}

// Turns the runs of the issues `touched` that are over now (a "cleanup" that kept nothing after
// their last claim or planner start) into closed rows: their entries go but for the named ones.
void close_finished_runs(PassLines& lines, TouchedIssues& touched, const ReadJournalAt& read) {
  bool any = false;
  for (std::size_t i = 0; i < lines.entries.size(); ++i) {
    const Entry& entry = lines.entries[i];
    if ((entry.flags & PassJournal::kIssue) == 0) continue;
    IssueMarks* marks = touched.find(entry.iid);
    if (marks == nullptr || marks->held_closed) continue;
    const std::string_view name = entry_name(lines, i);
    if (begins_run(name)) {
      marks->begun = true;
      marks->over = false;
    } else if (same_short_text(name, "cleanup") && marks->begun && entry_kept_empty(lines, i)) {
      any = marks->over = true;
    }
  }
  if (!any) return;
  // The new rows, each issue's found through its marks.
  std::vector<ClosedRun> runs;
  keep_entries(lines, [&](std::size_t i) {
    const Entry& entry = lines.entries[i];
    if ((entry.flags & PassJournal::kIssue) == 0) return true;
    IssueMarks* marks = touched.find(entry.iid);
    if (marks == nullptr || !marks->over) return true;
    if (marks->row == static_cast<std::size_t>(-1)) {
      marks->row = runs.size();
      runs.push_back({entry.iid, entry.start, entry.start + entry.size, 0, 0});
    }
    note_closed_event(lines, lines, i, runs[marks->row], read);
    return (entry.flags & PassJournal::kNamed) != 0;
  });
  // The rows held are in order and hold none of these: only the new ones are sorted.
  const std::size_t held = lines.closed.size();
  lines.closed.insert(lines.closed.end(), runs.begin(), runs.end());
  const auto by_issue = [](const ClosedRun& a, const ClosedRun& b) { return a.iid < b.iid; };
  std::sort(lines.closed.begin() + static_cast<std::ptrdiff_t>(held), lines.closed.end(), by_issue);
  merge_rows(lines.closed, held, by_issue);
}

// Adds to `firsts` the first runs of `later` (lines that begin `later_at` bytes into the journal,
// after those `firsts` stand for): an issue's earlier row stays, and gains the claim it lacked.
void take_first_runs_forward(std::vector<PassJournal::FirstRun>& firsts, const std::vector<PassJournal::FirstRun>& later,
                             std::uint64_t later_at) {
  using FirstRun = PassJournal::FirstRun;
  const auto by_issue = [](const FirstRun& a, const FirstRun& b) { return a.iid < b.iid; };
  const auto held = static_cast<std::ptrdiff_t>(firsts.size());
  for (FirstRun first : later) {
    first.run += later_at;
    if (first.claim != PassJournal::kNoPlace) first.claim += later_at;
    const auto it = std::lower_bound(firsts.begin(), firsts.begin() + held, first, by_issue);
    if (it == firsts.begin() + held || it->iid != first.iid) firsts.push_back(first);
    else if (it->claim == PassJournal::kNoPlace) it->claim = first.claim;
  }
  merge_rows(firsts, static_cast<std::size_t>(held), by_issue);
}

// Closes the runs that begin and end among the lines of one piece looked at alone (`text`, which
// its entries' places are in): their lines become rows there, on the thread that looks at the
// piece, rather than entries taken forward one by one. What stays is what `take_forward` makes of
// the piece over lines that hold nothing of those issues (`piece_rows_stand`).
void close_piece_runs(PassLines& lines, std::string_view text) {
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  for (const Entry& entry : lines.entries)
    if ((entry.flags & PassJournal::kIssue) != 0) least = std::min(least, entry.iid);
  TouchedIssues touched(least);
  for (const Entry& entry : lines.entries)
    if ((entry.flags & PassJournal::kIssue) != 0) touched.add(entry.iid);
  close_finished_runs(lines, touched, read_from(text));
}

// Whether the rows a piece closed itself (`later.closed`) stand over `lines` as they are: none of
// their issues has a row or an entry there yet, which would have joined its run.
bool piece_rows_stand(const PassLines& lines, const PassLines& later) {
  if (later.closed.empty()) return true;
  std::vector<std::uint64_t> held;
  for (const Entry& entry : lines.entries)
    if ((entry.flags & PassJournal::kIssue) != 0) held.push_back(entry.iid);
  std::sort(held.begin(), held.end());
  const auto by_issue = [](const ClosedRun& a, const ClosedRun& b) { return a.iid < b.iid; };
  for (const ClosedRun& run : later.closed)
    if (std::binary_search(held.begin(), held.end(), run.iid) ||
        std::binary_search(lines.closed.begin(), lines.closed.end(), run, by_issue))
      return false;
  return true;
}

// Takes the rows, keys and folders a piece closed itself (`piece_rows_stand` holds) into `lines`,
// the rows' places moved by `later_at`.
void take_piece_rows_forward(PassLines& lines, PassLines& later, std::uint64_t later_at) {
  if (later.closed.empty()) return;
  const std::size_t held = lines.closed.size();
  for (ClosedRun run : later.closed) {
    run.from += later_at;
    run.to += later_at;
    lines.closed.push_back(run);
  }
  merge_rows(lines.closed, held, [](const ClosedRun& a, const ClosedRun& b) { return a.iid < b.iid; });
  lines.keys.insert(lines.keys.end(), later.keys.begin(), later.keys.end());
  const std::string_view folders = later.folders.text();
  for (std::size_t at = 0; at < folders.size();) {
    const std::size_t end = folders.find('\n', at);
    (void)lines.folders.place(folders.substr(at, end - at));
    at = end + 1;
  }
  later.closed.clear();
  later.keys.clear();
}

// Takes `later` (the selection of the lines right after those of `lines`, which begin at `later_at`
// in the journal) into `lines`, as the backward walk would have chosen over both: a claim leaves
// of its issue's earlier lines only the newest start, a newer start drops an older one that sat
// before the last claim, and lines that name a pass-wide event always stay. A closed run that
// `later` begins again is read back first; one it only adds to keeps its row. Runs that `later`
// closes become rows. `read` gives the journal's bytes (by their places in the journal). `touched`
// is the reading's own, cleared here.
bool take_forward(PassLines& lines, PassLines later, std::uint64_t later_at, std::string_view project,
                  const ReadJournalAt& read, TouchedIssues& touched) {
  take_first_runs_forward(lines.firsts, later.firsts, later_at);
  if (later.entries.empty()) {
    take_piece_rows_forward(lines, later, later_at);
    return true;
  }
  std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
  for (const Entry& entry : later.entries)
    if ((entry.flags & PassJournal::kIssue) != 0) least = std::min(least, entry.iid);
  touched.clear(least);
  // The closed runs `later` begins again.
  std::vector<std::uint64_t> reopened;
  for (std::size_t i = 0; i < later.entries.size(); ++i) {
    const Entry& entry = later.entries[i];
    if ((entry.flags & PassJournal::kIssue) == 0) continue;
    touched.add(entry.iid);
    if (begins_run(entry_name(later, i)) && find_closed(lines.closed, entry.iid) != nullptr &&
        std::find(reopened.begin(), reopened.end(), entry.iid) == reopened.end())
      reopened.push_back(entry.iid);
  }
  for (const std::uint64_t iid : reopened)
    if (!reopen_closed_run(lines, iid, project, read)) return false;
  take_piece_rows_forward(lines, later, later_at);
  PlacedNames placed(lines.names, later.names.text());
  const std::size_t first = lines.entries.size();
  std::size_t b = 0;  // the next of `later.built`
  std::size_t added = 0;
  for (std::size_t i = 0; i < later.entries.size(); ++i) {
    const Entry& source = later.entries[i];
    const bool has_built = b < later.built.size() && later.built[b].first == i;
    std::uint64_t shift = later_at;  // what the entry's start still needs to be its place in the journal
    if ((source.flags & PassJournal::kIssue) != 0) {
      if (ClosedRun* run = find_closed(lines.closed, source.iid)) {
        touched.find(source.iid)->held_closed = true;
        // A line of a run that stays over: the row says what it adds, and only a named line stays.
        later.entries[i].start += std::exchange(shift, 0);
        note_closed_event(lines, later, i, *run, read);
        if ((source.flags & PassJournal::kNamed) == 0) {
          b += has_built;
          continue;
        }
      }
    }
    if (has_built) lines.built.emplace_back(first + added, std::move(later.built[b++].second));
    // Changed where it is kept, not copied there once changed.
    Entry& entry = lines.entries.emplace_back(source);
    entry.start += shift;
    if ((entry.flags & PassJournal::kPlain) != 0) place_names(entry, placed, lines.built, first + added, read);
    ++added;
  }
  std::vector<Entry>& entries = lines.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if ((entries[i].flags & PassJournal::kIssue) == 0) continue;
    IssueMarks* marks = touched.find(entries[i].iid);
    if (marks == nullptr) continue;
    if ((entries[i].flags & PassJournal::kClaim) != 0) marks->last_claim = i;
    if ((entries[i].flags & PassJournal::kStart) != 0) marks->newest_start = i;
  }
  keep_entries(lines, [&](std::size_t i) {
    const Entry& entry = lines.entries[i];
    if ((entry.flags & (PassJournal::kIssue | PassJournal::kNamed)) != PassJournal::kIssue) return true;
    const IssueMarks* marks = touched.find(entry.iid);
    return marks == nullptr || i >= marks->last_claim || i == marks->newest_start;
  });
  close_finished_runs(lines, touched, read);
  return true;
}

bool take_forward(PassLines& lines, PassLines later, std::uint64_t later_at, std::string_view project,
                  const ReadJournalAt& read) {
  TouchedIssues touched;
  return take_forward(lines, std::move(later), later_at, project, read, touched);
}

// Leaves out of `lines` what the backward walk given `now` leaves out: a line held only for naming
// a pass-wide event (no issue's line from that issue's last claim on) once that event is past
// what is kept, unless it is the newest of its name; one that names no pass-wide event at all. A
// closed run's lines count as no issue's here: its row reads them again. `read` gives the
// journal's bytes, for the times of the plain lines. Gives how many it left out.
std::size_t drop_expired_pass_wide(PassLines& lines, std::uint64_t now, const ReadJournalAt& read) {
  std::vector<bool> drop(lines.entries.size());
  std::size_t dropped = 0;
  std::unordered_set<std::uint64_t> claimed, started;  // issues claimed or started after the entry
  NewestPassWide newest_of_name;
  std::string text;
  for (std::size_t i = lines.entries.size(); i-- > 0;) {
    const Entry& entry = lines.entries[i];
    const bool issue = (entry.flags & PassJournal::kIssue) != 0;
    if ((entry.flags & PassJournal::kNamed) != 0) {
      const std::string_view name = entry_name(lines, i);
      const bool newest = newest_of_name.first(name);
      const bool issue_keeps = issue && find_closed(lines.closed, entry.iid) == nullptr &&
                               (!claimed.contains(entry.iid) ||
                                ((entry.flags & PassJournal::kStart) != 0 && !started.contains(entry.iid)));
      if (!newest && !issue_keeps) {
        json ts;
        if (const json* event = built_event(lines, i)) {
          if (const json* value = member_of(*event, "ts")) ts = *value;
        } else {
          text.resize(entry.size);
          if (read(static_cast<std::size_t>(entry.start), text.size(), text.data())) ts = read_journal_member(text, "ts");
        }
        drop[i] = pass_wide_event_expired(name, ts, now);
        dropped += drop[i];
      }
    }
    if (issue && (entry.flags & PassJournal::kClaim) != 0) claimed.insert(entry.iid);
    if (issue && (entry.flags & PassJournal::kStart) != 0) started.insert(entry.iid);
  }
  if (dropped > 0) keep_entries(lines, [&](std::size_t i) { return !drop[i]; });
  return dropped;
}

// Gives what `read` gives, but the bytes of `held` (which begin `held_at` bytes into the journal)
// from memory.
ReadJournalAt read_held_first(std::string_view held, std::uint64_t held_at, const ReadJournalAt& read) {
  return [held, held_at, &read](std::size_t offset, std::size_t bytes, char* into) {
    if (offset >= held_at && offset - held_at <= held.size() && bytes <= held.size() - (offset - held_at)) {
      if (bytes > 0) std::memcpy(into, held.data() + (offset - held_at), bytes);
      return true;
    }
    return read(offset, bytes, into);
  };
}

// What the selection keeps of a piece of whole lines looked at alone, the runs it closes as rows.
PassLines look_at_piece(std::string_view text, std::string_view project) {
  PassLines lines = select_pass_lines(text, project);
  close_piece_runs(lines, text);
  return lines;
}

// A piece of whole lines of the journal, with what the selection keeps of it: looked at on a thread
// of its own while the pieces before it are taken forward.
struct LookedAtPiece {
  std::size_t at = 0;
  std::string text;
  StackTask<PassLines> looking;  // none: it is looked at when it is taken forward
};

// How many pieces are looked at while the one before them is taken forward. Looking at a piece is
// most of what the reading costs and needs nothing of the others, while taking them forward goes
// in the journal's order: a few at once keep pace with it. Each holds its piece, so the reading's
// memory stays a few pieces' worth whatever the journal's size.
constexpr std::size_t kMostPiecesLookedAtAhead = 3;
// The stack of a thread that looks at a piece: the scan is flat, and the JSON reader it hands a
// doubtful line to goes no deeper than its depth limit.
constexpr std::size_t kLookStackBytes = std::size_t{512} << 10;

// The selection of the first `size` bytes `read` gives, read forward in large pieces of whole
// lines, each taken forward over those before: what a piece holds of runs that are over becomes
// rows, so that a long history never holds its finished runs' lines at once.
// A piece small enough that it and its lines' entries stay in the processor's caches, large enough
// that taking each forward over the rows before it costs little.
constexpr std::size_t kForwardPieceBytes = std::size_t{512} << 10;

std::optional<PassLines> select_forward(std::size_t size, std::string_view project, const ReadJournalAt& read,
                                        std::optional<std::uint64_t> now, std::size_t piece_bytes = kForwardPieceBytes,
                                        bool rows_when_taken = false) {
  const std::size_t kPiece = std::max<std::size_t>(piece_bytes, 1);
  // One processor, or a journal of one piece: each piece is looked at when it is taken forward.
  // (A piece looked at on every processor gains nothing: the pass's own work shares them.)
  const std::size_t ahead = size > kPiece ? std::min<std::size_t>(kMostPiecesLookedAtAhead, usable_processors() - 1) : 0;
  // The texts of pieces taken forward, read into again: the process touches their memory once.
  std::vector<std::string> spare;
  std::deque<LookedAtPiece> pieces;  // a piece's text stays where it is while it is looked at
  std::size_t next = 0;              // where the next piece to read begins
  // Reads the piece at `next` and starts looking at it; false when the journal cannot be read.
  auto read_piece = [&]() {
    LookedAtPiece& piece = pieces.emplace_back();
    piece.at = next;
    if (!spare.empty()) {
      piece.text = std::move(spare.back());
      spare.pop_back();
    }
    std::size_t bytes = std::min(kPiece, size - next);
    while (true) {
      // Read straight into the piece's room, never cleared first: the read fills all of it.
      bool filled = false;
      piece.text.resize_and_overwrite(bytes, [&](char* into, std::size_t room) {
        filled = read(next, room, into);
        return filled ? room : 0;
      });
      if (!filled) return false;
      if (next + bytes == size) break;
      // Whole lines only but for the text's end: a longer line takes a larger piece.
      if (const std::size_t nl = piece.text.rfind('\n'); nl != std::string::npos) {
        piece.text.resize(nl + 1);
        break;
      }
      bytes = std::min(size - next, bytes * 2);
    }
    next += piece.text.size();
    // No thread to be had: the piece is looked at when it is taken forward.
    if (ahead > 0)
      if (auto started = start_stack_task(kLookStackBytes, [text = std::string_view(piece.text), project, rows_when_taken] {
            return rows_when_taken ? select_pass_lines(text, project) : look_at_piece(text, project);
          }))
        piece.looking = std::move(*started);
    return true;
  };
  PassLines lines;
  TouchedIssues touched;
  while (next < size || !pieces.empty()) {
    while (next < size && pieces.size() <= ahead)
      if (!read_piece()) return std::nullopt;
    LookedAtPiece& piece = pieces.front();
    PassLines selected = piece.looking.valid() ? piece.looking.get()
                         : rows_when_taken     ? select_pass_lines(piece.text, project)
                                               : look_at_piece(piece.text, project);
    // A run the piece closed that joins an issue's lines before it: the piece is taken line by line.
    if (!piece_rows_stand(lines, selected)) selected = select_pass_lines(piece.text, project);
    const ReadJournalAt read_held = read_held_first(piece.text, piece.at, read);
    if (!take_forward(lines, std::move(selected), piece.at, project, read_held, touched)) return std::nullopt;
    // Each piece's: what the whole lets go, it would let go of at any point before.
    if (now) drop_expired_pass_wide(lines, *now, read_held);
    // Room for the rows the rest of the journal likely adds at the pace so far, a quarter more,
    // once a quarter of it is read (never more than five times the rows held): a long history's
    // rows then move once or twice, not at every doubling.
    const std::size_t taken = piece.at + piece.text.size();
    if (taken < size && !lines.closed.empty()) {
      const std::uint64_t likely = static_cast<std::uint64_t>(lines.closed.size()) * size / taken;
      if (likely > lines.closed.capacity() && likely <= std::uint64_t{4} * lines.closed.size())
        lines.closed.reserve(static_cast<std::size_t>(likely + likely / 4));
    }
    spare.push_back(std::move(piece.text));
    pieces.pop_front();
  }
  return lines;
}

// A pass killed while it wrote the selection left its temporary file beside it, as large as the
// selection. One that has not changed for an hour is no writer's any more and goes. Anything else
// stays: other files, other projects' temporaries, and whatever is not a plain file (a writer
// makes none such, and a link is never followed).
void remove_stale_temporaries(const fs::path& selection) {
  constexpr auto kStale = std::chrono::hours(1);
  const std::string pattern = temporary_path_for(selection, "|").filename().string();
  const std::size_t bar = pattern.find('|');
  const std::string_view prefix = std::string_view(pattern).substr(0, bar);
  const std::string_view suffix = std::string_view(pattern).substr(bar + 1);
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (auto it = fs::directory_iterator(selection.parent_path(), ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix)) continue;
    std::error_code entry_ec;
    const auto status = link_status(it->path(), entry_ec);
    if (entry_ec || status.type() != fs::file_type::regular) continue;
    const auto written = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec || now - written < kStale) continue;
    fs::remove(it->path(), entry_ec);
  }
}

std::uint64_t project_hash(std::string_view project) { return fnv1a(project); }

}  // namespace

std::optional<PassLines> select_lines_forward(std::string_view text, std::string_view project, std::size_t piece_bytes,
                                              bool rows_when_taken) {
  return select_forward(text.size(), project, read_from(text), std::nullopt, piece_bytes, rows_when_taken);
}

PassJournal select_pass_journal(std::string_view text, std::string_view project, std::optional<std::uint64_t> now) {
  auto lines = select_forward(text.size(), project, read_from(text), now);
  if (!lines) return PassJournal();
  // The events are built from a copy of the text, which the journal keeps for as long as it lives.
  auto copy = std::make_shared<const std::string>(text);
  return journal_of(
      std::move(*lines),
      [copy](std::uint64_t offset, std::size_t bytes, char* into) {
        if (offset > copy->size() || bytes > copy->size() - offset) return false;
        if (bytes > 0) std::memcpy(into, copy->data() + offset, bytes);
        return true;
      },
      project);
}

PassJournal read_pass_journal(const Env& env, std::string_view project, bool keep_selection,
                              std::size_t rewrite_bytes, std::optional<std::uint64_t> now) {
  auto read = read_pass_journal_checked(env, project, keep_selection, rewrite_bytes, now);
  return read ? std::move(*read) : PassJournal();
}

// What a reading of the journal finds before it writes anything: the selection of the whole lines
// it read (`covered` bytes), the bytes of a last line not yet whole after them, and whether the
// selection is to be written again. No journal at all: nothing to finish. (Named outside this
// file's own namespace: the reading ahead holds one.)
namespace pass_journal_reading {
struct Lines {
  std::shared_ptr<const ReadOnlyFile> journal;  // none: no journal, an empty one
  std::filesystem::path journal_path, selection_path;
  PassLines lines;
  std::size_t covered = 0;
  std::string fresh;
  bool keep = false, rewrite = false;
  std::optional<std::uint64_t> now;  // the time the pass-wide events were read as of
};
}  // namespace pass_journal_reading

namespace {

using PassJournalLines = pass_journal_reading::Lines;

std::expected<PassJournalLines, std::string> read_pass_journal_lines(const Env& env, std::string_view project,
                                                                     bool keep_selection, std::size_t rewrite_bytes,
                                                                     std::optional<std::uint64_t> now) {
  const auto path = resolve_dispatch_journal_path(env);
  const auto selection_path = pass_journal_selection_path(env, project);
  if (!path || !selection_path) return PassJournalLines();
  // A link to a regular file is a journal; a pipe or anything else is none, and never waited on.
  auto opened = ReadOnlyFile::open(*path, true);
  const std::string unread = "the dispatch journal " + path->string();
  if (!opened) {
    std::error_code ec;
    if (link_status(*path, ec).type() == fs::file_type::not_found) return PassJournalLines();
    return std::unexpected(unread + " cannot be opened for reading as a regular file");
  }
  // Any size is read: the journal is read in pieces, and what is kept is the pass's selection.
  if (opened->size() == 0) return PassJournalLines();
  PassJournalLines read;
  // Held open by the pass's journal, which reads its events' lines from it again.
  read.journal = std::make_shared<const ReadOnlyFile>(std::move(*opened));
  read.journal_path = *path;
  read.selection_path = *selection_path;
  const ReadOnlyFile& journal = *read.journal;
  const std::string cut = unread + " could not be read to its end";
  // What the journal holds now; writers may append meanwhile, and are read by the next pass.
  const auto size = static_cast<std::size_t>(journal.size());
  const ReadJournalAt read_journal = [&](std::size_t offset, std::size_t bytes, char* into) {
    return journal.read_at(offset, bytes, into);
  };

  PassLines& lines = read.lines;
  std::size_t& covered = read.covered;  // the journal's bytes `lines` stand for
  std::string& fresh = read.fresh;      // the bytes after those, when a kept selection was taken
  bool& rewrite = read.rewrite;
  read.keep = rewrite = keep_selection;
  read.now = now;
  if (auto kept = read_selection(*selection_path, project, journal, now)) {
    covered = static_cast<std::size_t>(kept->covered);
    lines = std::move(kept->lines);
    fresh.resize(size - covered);
    if (!journal.read_at(covered, fresh.size(), fresh.data())) return std::unexpected(cut);
    const std::size_t body = fresh.rfind('\n') + 1;  // 0 without a whole line
    const ReadJournalAt read_fresh = read_held_first(fresh, covered, read_journal);
    if (body > 0) {
      if (!take_forward(lines, select_pass_lines(std::string_view(fresh).substr(0, body), project), covered, project,
                        read_fresh))
        return std::unexpected(cut);
    }
    // The kept lines age with the clock, whether or not the journal grew; what went is left out of
    // the file at once, so that it never holds more than the windows' worth for long.
    const std::size_t dropped = now ? drop_expired_pass_wide(lines, *now, read_fresh) : 0;
    rewrite = rewrite && ((body > 0 && size - covered >= rewrite_bytes) || dropped > 0);
    fresh.erase(0, body);
    covered += body;
  } else {
    // Read whole from its end, its last line apart: the selection stands for whole lines only.
    std::size_t body = size;
    char last = 0;
    if (!journal.read_at(size - 1, 1, &last)) return std::unexpected(cut);
    if (last != '\n') {
      const std::size_t piece = std::min<std::size_t>(size, std::size_t{64} << 10);
      std::string end(piece, '\0');
      while (true) {
        if (!journal.read_at(size - end.size(), end.size(), end.data())) return std::unexpected(cut);
        const std::size_t nl = end.rfind('\n');
        if (nl != std::string::npos || end.size() == size) {
          body = nl == std::string::npos ? 0 : size - end.size() + nl + 1;
          break;
        }
        end.resize(std::min(size, end.size() * 2));
      }
      fresh.resize(size - body);
      if (!journal.read_at(body, fresh.size(), fresh.data())) return std::unexpected(cut);
    }
    if (body > 0) {
      auto whole = select_forward(body, project, read_journal, now);
      if (!whole) return std::unexpected(cut);
      lines = std::move(*whole);
    }
    covered = body;
    rewrite = rewrite && body > 0;
  }
  return read;
}

// The pass's journal of what `read_pass_journal_lines` read, as of `now` (a time no earlier than the
// reading's): what is past what is kept then left out too, the selection written when it is to be,
// and the last line that was not whole taken forward. What a reading lets go, a later one lets go
// too: this is what the reading would have given at `now`.
std::expected<PassJournal, std::string> finish_pass_journal(PassJournalLines read, std::string_view project,
                                                            std::optional<std::uint64_t> now) {
  if (!read.journal) return PassJournal();
  const std::shared_ptr<const ReadOnlyFile> journal = read.journal;
  const ReadJournalAt read_journal = [&](std::size_t offset, std::size_t bytes, char* into) {
    return journal->read_at(offset, bytes, into);
  };
  PassLines& lines = read.lines;
  if (now && now != read.now && drop_expired_pass_wide(lines, *now, read_journal) > 0) read.rewrite = read.keep;
  if (read.rewrite) {
    remove_stale_temporaries(read.selection_path);
    // A failed write only costs the next pass the whole read.
    sort_keys(lines.keys);
    if (auto bytes = selection_bytes(project, *journal, read.covered, lines, now))
      (void)write_state_file(read.selection_path, *bytes, StateFileMode::kOwnerOnly);
  }
  // The last line without its "\n": counted when it reads whole, never kept in the selection.
  if (!read.fresh.empty()) {
    const ReadJournalAt read_fresh = read_held_first(read.fresh, read.covered, read_journal);
    if (!take_forward(lines, select_pass_lines(read.fresh, project), read.covered, project, read_fresh))
      return std::unexpected("the dispatch journal " + read.journal_path.string() + " could not be read to its end");
    if (now) drop_expired_pass_wide(lines, *now, read_fresh);
  }
  return journal_of(
      std::move(lines),
      [journal](std::uint64_t offset, std::size_t bytes, char* into) { return journal->read_at(offset, bytes, into); },
      project);
}

}  // namespace

std::expected<PassJournal, std::string> read_pass_journal_checked(const Env& env, std::string_view project,
                                                                  bool keep_selection, std::size_t rewrite_bytes,
                                                                  std::optional<std::uint64_t> now) {
  auto read = read_pass_journal_lines(env, project, keep_selection, rewrite_bytes, now);
  if (!read) return std::unexpected(std::move(read.error()));
  return finish_pass_journal(std::move(*read), project, now);
}

// The stack of the thread that reads the journal ahead of its pass: the reading is flat but for
// the JSON reader's depth limit, and its pieces are looked at on threads of their own.
constexpr std::size_t kReadAheadStackBytes = std::size_t{1} << 20;

struct PassJournalReadAhead::Reading {
  std::string project;
  std::function<std::expected<PassJournalLines, std::string>()> read;
  StackTask<std::expected<PassJournalLines, std::string>> reading;  // none: read when taken
};

PassJournalReadAhead::PassJournalReadAhead() = default;
PassJournalReadAhead::PassJournalReadAhead(PassJournalReadAhead&&) noexcept = default;
PassJournalReadAhead& PassJournalReadAhead::operator=(PassJournalReadAhead&&) noexcept = default;
PassJournalReadAhead::~PassJournalReadAhead() = default;

PassJournalReadAhead PassJournalReadAhead::start(const Env& env, std::string_view project, bool keep_selection,
                                                 std::size_t rewrite_bytes, std::optional<std::uint64_t> now) {
  PassJournalReadAhead ahead;
  ahead.reading_ = std::make_unique<Reading>();
  Reading& reading = *ahead.reading_;
  reading.project = std::string(project);
  reading.read = [env, project = reading.project, keep_selection, rewrite_bytes, now] {
    return read_pass_journal_lines(env, project, keep_selection, rewrite_bytes, now);
  };
  // No thread to be had: the journal is read when the pass takes it.
  if (auto started = start_stack_task(kReadAheadStackBytes, [&read = reading.read] { return read(); }))
    reading.reading = std::move(*started);
  return ahead;
}

std::expected<PassJournal, std::string> PassJournalReadAhead::take(std::optional<std::uint64_t> now) {
  if (!reading_) return PassJournal();
  const std::unique_ptr<Reading> reading = std::move(reading_);
  auto read = reading->reading.valid() ? reading->reading.get() : reading->read();
  if (!read) return std::unexpected(std::move(read.error()));
  if (!now || (read->now && *now < *read->now)) now = read->now;
  return finish_pass_journal(std::move(*read), reading->project, now);
}

std::optional<std::filesystem::path> pass_journal_selection_path(const Env& env, std::string_view project) {
  const auto journal = resolve_dispatch_journal_path(env);
  if (!journal) return std::nullopt;
  // The project's own text never reaches the name: any project gives a plain file name.
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::size_t kHexAt = std::string_view("dispatch-pass-").size();
  std::string name = "dispatch-pass-0000000000000000.selection";
  std::uint64_t hash = project_hash(project);
  for (std::size_t i = 0; i < 16; ++i, hash >>= 4) name[kHexAt + 15 - i] = kHex[hash & 15];
  return journal->parent_path() / name;
}

}  // namespace tavrel
