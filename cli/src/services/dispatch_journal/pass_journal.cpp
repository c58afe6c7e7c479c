#include "cli/src/services/dispatch_journal/pass_journal.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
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

PassJournal::PassJournal(std::vector<json> events) : entries_(events.size()), events_(std::move(events)) {
  all_built_ = true;
}

PassJournal::PassJournal(std::shared_ptr<const std::string> text, std::vector<Entry> entries)
    : PassJournal(std::move(text), std::move(entries), {}) {}

PassJournal::PassJournal(std::shared_ptr<const std::string> text, std::vector<Entry> entries,
                         std::vector<json> events)
    : text_(std::move(text)), entries_(std::move(entries)), events_(std::move(events)) {
  events_.resize(entries_.size(), json(json::value_t::discarded));
  all_built_ = true;
  for (std::size_t i = 0; i < entries_.size() && all_built_; ++i) all_built_ = !events_[i].is_discarded();
}

void PassJournal::build(std::size_t i) const {
  const Entry& entry = entries_[i];
  // Every kept line was read whole when it was chosen, so it reads again.
  auto event = text_ ? read_journal_line(std::string_view(*text_).substr(entry.start, entry.size)) : std::nullopt;
  events_[i] = event ? std::move(*event) : json::object();
}

const json& PassJournal::operator[](std::size_t i) const {
  if (events_[i].is_discarded()) build(i);
  return events_[i];
}

json PassJournal::member(std::size_t i, std::string_view key) const {
  if (events_[i].is_discarded() && text_) {
    const Entry& entry = entries_[i];
    return read_journal_member(std::string_view(*text_).substr(entry.start, entry.size), key);
  }
  const json* value = member_of((*this)[i], key);
  return value != nullptr ? *value : json();
}

std::string_view PassJournal::name(std::size_t i) const {
  const Entry& entry = entries_[i];
  if ((entry.flags & kPlain) == 0) return text_member((*this)[i], "event");
  return std::string_view(*text_).substr(entry.start + entry.name_at, entry.name_size);
}

std::string_view PassJournal::project(std::size_t i) const {
  const Entry& entry = entries_[i];
  if ((entry.flags & kPlain) == 0) return text_member((*this)[i], "project");
  return std::string_view(*text_).substr(entry.start + entry.project_at, entry.project_size);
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
  for (std::size_t i = 0; i < entries_.size(); ++i)
    count += (entries_[i].flags & kPlain) != 0 && !events_[i].is_discarded();
  return count;
}

void PassJournal::push_back(json event) {
  entries_.push_back({});
  events_.push_back(std::move(event));
}

const std::vector<json>& PassJournal::all() const {
  if (!all_built_) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (events_[i].is_discarded()) build(i);
    all_built_ = true;
  }
  return events_;
}

namespace {

// Every piece of text a memory read hands over.
ReadJournalAt read_from(std::string_view text) {
  return [text](std::size_t offset, std::size_t bytes, char* into) {
    if (bytes > 0) std::memcpy(into, text.data() + offset, bytes);
    return true;
  };
}

PassJournal journal_of(PassLines lines) {
  return PassJournal(std::make_shared<const std::string>(std::move(lines.text)), std::move(lines.entries),
                     std::move(lines.events));
}

// The kept selection file: this header, the project, the journal's bytes just before the point it
// reaches, padding to eight bytes, then the entries, each line's place counted from the journal's
// start. The lines' texts are not copied: they stay in the journal, which is only ever appended
// to, and are read from it again. Numbers as this machine holds them: a file from another layout
// fails the magic, the version or the entry size.
constexpr char kMagic[8] = {'t', 'v', 'p', 'a', 's', 's', 'j', '\n'};
// 2: the housekeeping's pass-wide events are kept too. 3: the lines' texts stay in the journal.
constexpr std::uint32_t kVersion = 3;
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
  std::uint64_t text_bytes;  // the kept lines' lengths added up
};
static_assert(sizeof(SelectionHeader) == 72 && std::is_trivially_copyable_v<SelectionHeader>);
static_assert(sizeof(Entry) == 40 && std::is_trivially_copyable_v<Entry> &&
              std::has_unique_object_representations_v<Entry>);

constexpr std::uint64_t padded(std::uint64_t n) { return (n + 7) / 8 * 8; }

// What a valid selection file gives: the kept lines' texts read back from the journal (with room
// after them for the lines taken forward), their entries, where each begins in the journal and
// the events of the lines that are not plain.
struct KeptSelection {
  std::string text;
  std::uint64_t covered = 0;
  std::vector<Entry> entries;
  std::vector<std::uint64_t> at;
  std::vector<json> events;
};

// Whether an entry is one a writer could have written for the journal's first `covered` bytes,
// after a line that ends at `after`: the lines are in the journal's order and never overlap.
bool entry_fits(const Entry& entry, std::uint64_t after, std::uint64_t covered) {
  if ((entry.flags & ~kKnownFlags) != 0 || entry.unused[0] != 0 || entry.unused[1] != 0 || entry.unused[2] != 0)
    return false;
  if (entry.size == 0 || entry.start < after || entry.start > covered || entry.size > covered - entry.start)
    return false;
  if ((entry.flags & (PassJournal::kClaim | PassJournal::kStart)) != 0 && (entry.flags & PassJournal::kIssue) == 0)
    return false;
  if ((entry.flags & PassJournal::kPlain) == 0) return true;
  return std::uint64_t{entry.name_at} + entry.name_size <= entry.size &&
         std::uint64_t{entry.project_at} + entry.project_size <= entry.size &&
         ((entry.flags & PassJournal::kIssue) == 0 || (entry.flags & PassJournal::kHasIid) != 0);
}

// Reads the texts of `entries` (checked to lie in order within the journal) from the journal into
// `text`, each entry then placed there. Lines near each other are read in one go.
bool read_kept_texts(const ReadOnlyFile& journal, std::vector<Entry>& entries, std::vector<std::uint64_t>& at,
                     std::string& text) {
  constexpr std::uint64_t kSpan = std::uint64_t{1} << 20;
  std::string span;
  at.resize(entries.size());
  for (std::size_t first = 0; first < entries.size();) {
    const std::uint64_t from = entries[first].start;
    std::size_t last = first;
    while (last + 1 < entries.size() && entries[last + 1].start + entries[last + 1].size - from <= kSpan) ++last;
    const std::uint64_t to = entries[last].start + entries[last].size;
    span.resize(static_cast<std::size_t>(to - from));
    if (!journal.read_at(from, span.size(), span.data())) return false;
    for (std::size_t i = first; i <= last; ++i) {
      at[i] = entries[i].start;
      entries[i].start = text.size();
      text.append(span, static_cast<std::size_t>(at[i] - from), entries[i].size);
    }
    first = last + 1;
  }
  return true;
}

// The selection at `path` when everything in it checks against `project` and the open journal;
// none otherwise (missing, a link, no regular file, cut short, damaged, another project's or
// another journal's).
// `room_after`: how far the journal reaches now, which bounds the lines taken forward.
std::optional<KeptSelection> read_selection(const fs::path& path, std::string_view project, const ReadOnlyFile& journal,
                                            std::size_t room_after) {
  const auto file = ReadOnlyFile::open(path, false);
  if (!file || file->size() < sizeof(SelectionHeader) || file->size() > kMaxJournalBytes) return std::nullopt;
  const auto size = static_cast<std::size_t>(file->size());
  std::string bytes;
  bool read = false;
  bytes.resize_and_overwrite(size, [&](char* into, std::size_t n) {
    read = file->read_at(0, n, into);
    return read ? n : 0;
  });
  if (!read) return std::nullopt;
  SelectionHeader header;
  std::memcpy(&header, bytes.data(), sizeof header);
  if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0 || header.version != kVersion ||
      header.entry_bytes != sizeof(Entry) || header.device != journal.device() || header.inode != journal.inode() ||
      header.covered > journal.size() || header.project_bytes != project.size() ||
      header.copied_bytes != std::min<std::uint64_t>(header.covered, kCopiedBytes) ||
      header.text_bytes > header.covered)
    return std::nullopt;
  // Each part within the file, added up without overflow: every count is at most the size.
  const std::uint64_t entries_at = padded(sizeof header + header.project_bytes + header.copied_bytes);
  if (header.entry_count > size / sizeof(Entry) || entries_at > size) return std::nullopt;
  if (entries_at + header.entry_count * sizeof(Entry) != size) return std::nullopt;
  const std::string_view view(bytes);
  if (view.substr(sizeof header, project.size()) != project) return std::nullopt;
  // The journal's bytes just before the point reached are the ones the selection was made from.
  const std::string_view copied = view.substr(sizeof header + project.size(), header.copied_bytes);
  if (header.covered > 0) {
    char journal_bytes[kCopiedBytes];
    if (copied.back() != '\n' || !journal.read_at(header.covered - copied.size(), copied.size(), journal_bytes) ||
        std::memcmp(journal_bytes, copied.data(), copied.size()) != 0)
      return std::nullopt;
  }
  KeptSelection kept;
  kept.entries.resize(header.entry_count);
  // (A selection of no entries has no room to copy into: no copy at all then.)
  if (header.entry_count > 0)
    std::memcpy(kept.entries.data(), bytes.data() + entries_at, header.entry_count * sizeof(Entry));
  bytes = {};
  std::uint64_t after = 0, text_bytes = 0;
  for (const Entry& entry : kept.entries) {
    if (!entry_fits(entry, after, header.covered)) return std::nullopt;
    after = entry.start + entry.size;
    text_bytes += entry.size;
  }
  if (text_bytes != header.text_bytes) return std::nullopt;
  // Room for the lines taken forward after them, so that their texts join without a move.
  kept.text.reserve(static_cast<std::size_t>(text_bytes) +
                    (header.covered < room_after ? room_after - static_cast<std::size_t>(header.covered) : 0));
  if (!read_kept_texts(journal, kept.entries, kept.at, kept.text)) return std::nullopt;
  kept.events.resize(header.entry_count, json(json::value_t::discarded));
  for (std::size_t i = 0; i < kept.entries.size(); ++i) {
    const Entry& entry = kept.entries[i];
    if ((entry.flags & PassJournal::kPlain) != 0) continue;
    // A line the plain reader leaves to the JSON reader is read now, as the whole read does.
    auto event = records::parse_json_value(std::string_view(kept.text).substr(entry.start, entry.size));
    if (!event) return std::nullopt;
    kept.events[i] = std::move(*event);
  }
  kept.covered = header.covered;
  return kept;
}

// The selection's file for `lines` (each placed in the journal by `lines.at`), which stand for the
// journal's first `covered` bytes; none when a line is held without its text.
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
  for (std::size_t i = 0; i < lines.entries.size(); ++i) {
    const Entry& entry = lines.entries[i];
    if (entry.size == 0 || lines.at[i] > covered || entry.size > covered - lines.at[i]) return std::nullopt;
    header.text_bytes += entry.size;
  }
  const std::uint64_t entries_at = padded(sizeof header + header.project_bytes + header.copied_bytes);
  std::string bytes(entries_at + lines.entries.size() * sizeof(Entry), '\0');
  std::memcpy(bytes.data(), &header, sizeof header);
  if (!project.empty()) std::memcpy(bytes.data() + sizeof header, project.data(), project.size());
  if (!journal.read_at(covered - header.copied_bytes, header.copied_bytes,
                       bytes.data() + sizeof header + project.size()))
    return std::nullopt;
  char* placed = bytes.data() + entries_at;
  for (std::size_t i = 0; i < lines.entries.size(); ++i) {
    Entry entry = lines.entries[i];
    entry.start = lines.at[i];
    std::memcpy(placed, &entry, sizeof entry);
    placed += sizeof entry;
  }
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
// before the last claim, and lines that name a pass-wide event always stay.
void take_forward(PassLines& lines, PassLines later, std::uint64_t later_at) {
  if (later.entries.empty()) return;
  const std::uint64_t shift = lines.text.size();
  lines.text.append(later.text);
  TouchedIssues touched;
  for (Entry entry : later.entries) {
    if ((entry.flags & PassJournal::kIssue) != 0) touched.add(entry.iid);
    entry.start += shift;
    lines.entries.push_back(entry);
  }
  for (const std::uint64_t at : later.at) lines.at.push_back(at + later_at);
  lines.events.insert(lines.events.end(), std::make_move_iterator(later.events.begin()),
                      std::make_move_iterator(later.events.end()));
  if (touched.empty()) return;
  std::vector<Entry>& entries = lines.entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if ((entries[i].flags & PassJournal::kIssue) == 0) continue;
    IssueMarks* marks = touched.find(entries[i].iid);
    if (marks == nullptr) continue;
    if ((entries[i].flags & PassJournal::kClaim) != 0) marks->last_claim = i;
    if ((entries[i].flags & PassJournal::kStart) != 0) marks->newest_start = i;
  }
  std::size_t out = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& entry = entries[i];
    bool keep = true;
    if ((entry.flags & (PassJournal::kIssue | PassJournal::kNamed)) == PassJournal::kIssue) {
      if (const IssueMarks* marks = touched.find(entry.iid))
        keep = i >= marks->last_claim || i == marks->newest_start;
    }
    if (!keep) continue;
    if (out != i) {
      entries[out] = entry;
      lines.at[out] = lines.at[i];
      lines.events[out] = std::move(lines.events[i]);
    }
    ++out;
  }
  entries.resize(out);
  lines.at.resize(out);
  lines.events.resize(out);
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
  return lines ? journal_of(std::move(*lines)) : PassJournal();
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
  const auto journal = ReadOnlyFile::open(*path, true);
  const std::string unread = "the dispatch journal " + path->string();
  if (!journal) {
    std::error_code ec;
    if (fs::symlink_status(*path, ec).type() == fs::file_type::not_found) return PassJournal();
    return std::unexpected(unread + " cannot be opened for reading as a regular file");
  }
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
  if (auto kept = read_selection(*selection_path, project, *journal, size)) {
    covered = static_cast<std::size_t>(kept->covered);
    lines = {std::move(kept->text), std::move(kept->entries), std::move(kept->at), std::move(kept->events)};
    fresh.resize(size - covered);
    if (!journal->read_at(covered, fresh.size(), fresh.data())) return std::unexpected(cut);
    const std::size_t body = fresh.rfind('\n') + 1;  // 0 without a whole line
    if (body > 0) {
      auto later = select_pass_lines(body, project, read_from(fresh));
      if (!later) return std::unexpected(cut);
      take_forward(lines, std::move(*later), covered);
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
    take_forward(lines, std::move(*tail), covered);
  }
  return journal_of(std::move(lines));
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
