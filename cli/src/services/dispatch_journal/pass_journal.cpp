#include "cli/src/services/dispatch_journal/pass_journal.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>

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

}  // namespace

PassJournal::PassJournal(std::vector<json> events) : entries_(events.size()) {
  for (std::size_t i = 0; i < events.size(); ++i) built_.emplace(i, std::move(events[i]));
}

PassJournal::PassJournal(ReadAt read, std::string names, std::vector<Entry> entries,
                         std::vector<std::pair<std::size_t, json>> built)
    : read_(std::move(read)), names_(std::make_shared<const std::string>(std::move(names))), entries_(std::move(entries)) {
  for (auto& [i, event] : built) built_.emplace(i, std::move(event));
  for (const Entry& entry : entries_) reach_ = std::max(reach_, entry.start + entry.size);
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

PassJournal journal_of(PassLines lines, PassJournal::ReadAt read) {
  return PassJournal(std::move(read), lines.names.text(), std::move(lines.entries), std::move(lines.built));
}

// The kept selection file: this header, the project, the journal's bytes just before the point it
// reaches, padding to eight bytes, the entries, each line's place counted from the journal's
// start, then the names the plain entries place their names and projects among. The lines' texts
// are not copied: they stay in the journal, which is only ever appended to, and are read from it
// when an event is built. Numbers as this machine holds them: a file from another layout fails the
// magic, the version or the entry size.
constexpr char kMagic[8] = {'t', 'v', 'p', 'a', 's', 's', 'j', '\n'};
// 2: the housekeeping's pass-wide events are kept too. 3: the lines' texts stay in the journal.
// 4: the plain lines' names and projects are kept once each, after the entries.
constexpr std::uint32_t kVersion = 4;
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
};
static_assert(sizeof(SelectionHeader) == 72 && std::is_trivially_copyable_v<SelectionHeader>);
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

// The selection at `path` when everything in it checks against `project` and the open journal;
// none otherwise (missing, a link, no regular file, cut short, damaged, another project's or
// another journal's).
std::optional<KeptSelection> read_selection(const fs::path& path, std::string_view project,
                                            const ReadOnlyFile& journal) {
  const auto file = ReadOnlyFile::open(path, false);
  if (!file || file->size() < sizeof(SelectionHeader) || file->size() > kMaxJournalBytes) return std::nullopt;
  const auto size = static_cast<std::size_t>(file->size());
  SelectionHeader header;
  if (!file->read_at(0, sizeof header, reinterpret_cast<char*>(&header))) return std::nullopt;
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.version != kVersion ||
      header.entry_bytes != sizeof(Entry) || header.device != journal.device() || header.inode != journal.inode() ||
      header.covered > journal.size() || header.project_bytes != project.size() ||
      header.copied_bytes != std::min<std::uint64_t>(header.covered, kCopiedBytes) ||
      header.names_bytes > std::numeric_limits<std::uint32_t>::max())
    return std::nullopt;
  // Each part within the file, added up without overflow: every count is at most the size.
  const std::uint64_t entries_at = padded(sizeof header + header.project_bytes + header.copied_bytes);
  if (header.entry_count > size / sizeof(Entry) || entries_at > size || header.names_bytes > size) return std::nullopt;
  const std::uint64_t names_at = entries_at + header.entry_count * sizeof(Entry);
  if (names_at + header.names_bytes != size) return std::nullopt;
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
  entries.resize(header.entry_count);
  // (A selection of no entries has no room to read into: no read at all then.)
  if (header.entry_count > 0 &&
      !file->read_at(entries_at, entries.size() * sizeof(Entry), reinterpret_cast<char*>(entries.data())))
    return std::nullopt;
  std::string names(static_cast<std::size_t>(header.names_bytes), '\0');
  if (!file->read_at(names_at, names.size(), names.data())) return std::nullopt;
  kept.lines.names = LineNames(std::move(names));
  std::uint64_t after = 0;
  for (const Entry& entry : entries) {
    if (!entry_fits(entry, after, header.covered, header.names_bytes)) return std::nullopt;
    after = entry.start + entry.size;
  }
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

// The selection's file for `lines`, which stand for the journal's first `covered` bytes; none
// when a line is held without its text.
std::optional<std::string> selection_bytes(std::string_view project, const ReadOnlyFile& journal,
                                           std::uint64_t covered, const PassLines& lines) {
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
  for (const Entry& entry : lines.entries)
    if (entry.size == 0 || entry.start > covered || entry.size > covered - entry.start) return std::nullopt;
  const std::uint64_t entries_at = padded(sizeof header + header.project_bytes + header.copied_bytes);
  const std::uint64_t names_at = entries_at + lines.entries.size() * sizeof(Entry);
  std::string bytes(names_at + header.names_bytes, '\0');
  std::memcpy(bytes.data(), &header, sizeof header);
  if (!project.empty()) std::memcpy(bytes.data() + sizeof header, project.data(), project.size());
  if (!journal.read_at(covered - header.copied_bytes, header.copied_bytes,
                       bytes.data() + sizeof header + project.size()))
    return std::nullopt;
  if (!lines.entries.empty())
    std::memcpy(bytes.data() + entries_at, lines.entries.data(), lines.entries.size() * sizeof(Entry));
  if (header.names_bytes > 0) std::memcpy(bytes.data() + names_at, lines.names.text().data(), header.names_bytes);
  return bytes;
}

// What a walk forward needs of one issue: its last claim and its newest start among the lines.
struct IssueMarks {
  std::size_t last_claim = 0;
  std::size_t newest_start = static_cast<std::size_t>(-1);
};

// The issues that lines taken forward touch: a bit for each small number, a map for the others.
class TouchedIssues {
 public:
  void add(std::uint64_t iid) {
    if (iid < kSmall) {
      if (iid / 64 >= bits_.size()) bits_.resize(iid / 64 + 1);
      bits_[iid / 64] |= std::uint64_t{1} << (iid % 64);
    }
    marks_.try_emplace(iid);
  }
  bool empty() const { return marks_.empty(); }
  IssueMarks* find(std::uint64_t iid) {
    if (iid < kSmall && (iid / 64 >= bits_.size() || (bits_[iid / 64] >> (iid % 64) & 1) == 0)) return nullptr;
    const auto it = marks_.find(iid);
    return it == marks_.end() ? nullptr : &it->second;
  }

 private:
  static constexpr std::uint64_t kSmall = 1 << 16;
  std::vector<std::uint64_t> bits_;
  std::map<std::uint64_t, IssueMarks> marks_;
};

// Takes `later` (the selection of the lines right after those of `lines`, which begin at `later_at`
// in the journal) into `lines`, as the backward walk would have chosen over both: a claim leaves
// of its issue's earlier lines only the newest start, a newer start drops an older one that sat
// before the last claim, and lines that name a pass-wide event always stay. `read` gives the text
// `later` was selected from.
void take_forward(PassLines& lines, PassLines later, std::uint64_t later_at, const ReadJournalAt& read) {
  if (later.entries.empty()) return;
  TouchedIssues touched;
  const std::string_view names = later.names.text();
  const std::size_t first = lines.entries.size();
  std::size_t b = 0;  // the next of `later.built`
  for (std::size_t i = 0; i < later.entries.size(); ++i) {
    Entry entry = later.entries[i];
    if (b < later.built.size() && later.built[b].first == i)
      lines.built.emplace_back(first + i, std::move(later.built[b++].second));
    if ((entry.flags & PassJournal::kIssue) != 0) touched.add(entry.iid);
    if ((entry.flags & PassJournal::kPlain) != 0) {
      const auto name = lines.names.place(names.substr(entry.name_at, entry.name_size));
      const auto project = lines.names.place(names.substr(entry.project_at, entry.project_size));
      if (name && project) {
        entry.name_at = *name;
        entry.project_at = *project;
      } else {  // names past what an entry places: the event is held built instead
        std::string line(entry.size, '\0');
        auto event = read(entry.start, line.size(), line.data()) ? read_journal_line(line) : std::nullopt;
        lines.built.emplace_back(first + i, event ? std::move(*event) : json::object());
        entry.flags &= static_cast<std::uint8_t>(~PassJournal::kPlain);
      }
    }
    entry.start += later_at;
    lines.entries.push_back(entry);
  }
  if (touched.empty()) return;
  std::vector<Entry>& entries = lines.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if ((entries[i].flags & PassJournal::kIssue) == 0) continue;
    IssueMarks* marks = touched.find(entries[i].iid);
    if (marks == nullptr) continue;
    if ((entries[i].flags & PassJournal::kClaim) != 0) marks->last_claim = i;
    if ((entries[i].flags & PassJournal::kStart) != 0) marks->newest_start = i;
  }
  // The built events go with their entries: both lists are in the entries' order.
  std::vector<std::pair<std::size_t, json>>& built = lines.built;
  std::size_t out = 0, built_at = 0, built_out = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    bool keep = true;
    if ((entry.flags & (PassJournal::kIssue | PassJournal::kNamed)) == PassJournal::kIssue) {
      if (const IssueMarks* marks = touched.find(entry.iid))
        keep = i >= marks->last_claim || i == marks->newest_start;
    }
    const bool has_built = built_at < built.size() && built[built_at].first == i;
    if (!keep) {
      built_at += has_built;
      continue;
    }
    if (has_built) {
      if (built_out != built_at) built[built_out].second = std::move(built[built_at].second);
      built[built_out++].first = out;
      ++built_at;
    }
    if (out != i) entries[out] = entry;
    ++out;
  }
  entries.resize(out);
  built.erase(built.begin() + static_cast<std::ptrdiff_t>(built_out), built.end());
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
    const auto status = fs::symlink_status(it->path(), entry_ec);
    if (entry_ec || status.type() != fs::file_type::regular) continue;
    const auto written = fs::last_write_time(it->path(), entry_ec);
    if (entry_ec || now - written < kStale) continue;
    fs::remove(it->path(), entry_ec);
  }
}

std::uint64_t project_hash(std::string_view project) {
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (const char c : project) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  return hash;
}

}  // namespace

PassJournal select_pass_journal(std::string_view text, std::string_view project) {
  auto lines = select_pass_lines(text.size(), project, read_from(text));
  if (!lines) return PassJournal();
  // The events are built from a copy of the text, which the journal keeps for as long as it lives.
  auto copy = std::make_shared<const std::string>(text);
  return journal_of(std::move(*lines), [copy](std::uint64_t offset, std::size_t bytes, char* into) {
    if (offset > copy->size() || bytes > copy->size() - offset) return false;
    if (bytes > 0) std::memcpy(into, copy->data() + offset, bytes);
    return true;
  });
}

PassJournal read_pass_journal(const Env& env, std::string_view project, bool keep_selection,
                              std::size_t rewrite_bytes) {
  auto read = read_pass_journal_checked(env, project, keep_selection, rewrite_bytes);
  return read ? std::move(*read) : PassJournal();
}

std::expected<PassJournal, std::string> read_pass_journal_checked(const Env& env, std::string_view project,
                                                                  bool keep_selection, std::size_t rewrite_bytes) {
  const auto path = resolve_dispatch_journal_path(env);
  const auto selection_path = pass_journal_selection_path(env, project);
  if (!path || !selection_path) return PassJournal();
  // A link to a regular file is a journal; a pipe or anything else is none, and never waited on.
  auto opened = ReadOnlyFile::open(*path, true);
  const std::string unread = "the dispatch journal " + path->string();
  if (!opened) {
    std::error_code ec;
    if (fs::symlink_status(*path, ec).type() == fs::file_type::not_found) return PassJournal();
    return std::unexpected(unread + " cannot be opened for reading as a regular file");
  }
  // Held open by the pass's journal, which reads its events' lines from it again.
  const auto journal = std::make_shared<const ReadOnlyFile>(std::move(*opened));
  // Any size is read: the journal is read in pieces, and what is kept is the pass's selection.
  if (journal->size() == 0) return PassJournal();
  const std::string cut = unread + " could not be read to its end";
  // What the journal holds now; writers may append meanwhile, and are read by the next pass.
  const auto size = static_cast<std::size_t>(journal->size());
  const ReadJournalAt read_journal = [&](std::size_t offset, std::size_t bytes, char* into) {
    return journal->read_at(offset, bytes, into);
  };

  PassLines lines;
  std::size_t covered = 0;  // the journal's bytes `lines` stand for
  std::string fresh;        // the bytes after those, when a kept selection was taken
  bool rewrite = keep_selection;
  if (auto kept = read_selection(*selection_path, project, *journal)) {
    covered = static_cast<std::size_t>(kept->covered);
    lines = std::move(kept->lines);
    fresh.resize(size - covered);
    if (!journal->read_at(covered, fresh.size(), fresh.data())) return std::unexpected(cut);
    const std::size_t body = fresh.rfind('\n') + 1;  // 0 without a whole line
    if (body > 0) {
      auto later = select_pass_lines(body, project, read_from(fresh));
      if (!later) return std::unexpected(cut);
      take_forward(lines, std::move(*later), covered, read_from(fresh));
    }
    rewrite = rewrite && body > 0 && size - covered >= rewrite_bytes;
    fresh.erase(0, body);
    covered += body;
  } else {
    // Read whole from its end, its last line apart: the selection stands for whole lines only.
    std::size_t body = size;
    char last = 0;
    if (!journal->read_at(size - 1, 1, &last)) return std::unexpected(cut);
    if (last != '\n') {
      const std::size_t piece = std::min<std::size_t>(size, std::size_t{64} << 10);
      std::string end(piece, '\0');
      while (true) {
        if (!journal->read_at(size - end.size(), end.size(), end.data())) return std::unexpected(cut);
        const std::size_t nl = end.rfind('\n');
        if (nl != std::string::npos || end.size() == size) {
          body = nl == std::string::npos ? 0 : size - end.size() + nl + 1;
          break;
        }
        end.resize(std::min(size, end.size() * 2));
      }
      fresh.resize(size - body);
      if (!journal->read_at(body, fresh.size(), fresh.data())) return std::unexpected(cut);
    }
    if (body > 0) {
      auto whole = select_pass_lines(body, project, read_journal);
      if (!whole) return std::unexpected(cut);
      lines = std::move(*whole);
    }
    covered = body;
    rewrite = rewrite && body > 0;
  }
  if (rewrite) {
    remove_stale_temporaries(*selection_path);
    // A failed write only costs the next pass the whole read.
    if (auto bytes = selection_bytes(project, *journal, covered, lines))
      (void)write_state_file(*selection_path, *bytes, StateFileMode::kOwnerOnly);
  }
  // The last line without its "\n": counted when it reads whole, never kept in the selection.
  if (!fresh.empty()) {
    auto tail = select_pass_lines(fresh.size(), project, read_from(fresh));
    if (!tail) return std::unexpected(cut);
    take_forward(lines, std::move(*tail), covered, read_from(fresh));
  }
  return journal_of(std::move(lines), [journal](std::uint64_t offset, std::size_t bytes, char* into) {
    return journal->read_at(offset, bytes, into);
  });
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
