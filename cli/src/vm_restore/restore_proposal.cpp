// The proposal of a restore, from the mapping and the guest's reading of the staged backups.

#include "cli/src/vm_restore/restore_proposal.hpp"

#include <algorithm>
#include <set>

#include "cli/src/text/ascii.hpp"
#include "cli/src/text/utf8.hpp"
#include "cli/src/text/words.hpp"
#include "devkit/src/app_manifest/catalog_lookup.hpp"

namespace tavrel::vm_restore {

using nlohmann::json;

namespace {

// Builds the plan of a restore from three lists: the mapped backups, their staged copies and the
// headers the guest read. The guest's paths are worked out first, its answer is then parsed from
// marked output, and build_restore_proposal joins the lists by position, picks a target for each
// backup and checks it. A backup that cannot go is kept in the plan with its refusal, so one run
// shows the problems of several backups. The JSON writers at the end turn that plan into the
// command's answer, the blocked error's data and the entries for the job and its result.
std::string safe_name(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      out.push_back('_');
      i += std::max<std::size_t>(1, utf8_char_length(text, i));
      continue;
    }
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
    ++i;
  }
  return out;
}

std::string_view last_piece(std::string_view text) {
  auto cut = text.find_last_of("/\\");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

// Writes null for an absent value, so the key stays in the object for whoever reads it.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Readers of the answer: a member given as null counts as absent; a wrong type fails the read.
struct Bad {};

const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
std::string req_text(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v || !v->is_string()) throw Bad{};
  return v->get<std::string>();
}
std::optional<std::string> opt_text(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) throw Bad{};
  return v->get<std::string>();
}
// Only JSON integers pass: 12 is read, while 12.0 is a float to the JSON library and fails the
// whole answer.
template <typename T>
std::optional<T> opt_int(const json& obj, const char* key) {
  const json* v = member(obj, key);
  if (!v) return std::nullopt;
  if (!v->is_number_integer()) throw Bad{};
  return v->get<T>();
}

// The server with its major and version is required; the two lists may be absent and then stay
// empty. One malformed entry rejects the whole answer rather than being skipped, because items are
// later matched to backups by position and a gap would shift the ones after it.
Inspected parse_inspected(const json& v) {
  if (!v.is_object()) throw Bad{};
  Inspected out;
  const json* server = member(v, "server");
  if (!server || !server->is_object()) throw Bad{};
  auto major = opt_int<std::int32_t>(*server, "major");
  if (!major) throw Bad{};
  out.server.major = *major;
  out.server.version = req_text(*server, "version");
  out.server.engine = opt_int<std::int32_t>(*server, "engine").value_or(0);
  // A missing figure reads as 0 bytes free, so a backup that needs room is then refused instead of
  // being tried blindly.
  out.server.free_bytes = opt_int<std::int64_t>(*server, "free_bytes").value_or(0);
  if (const json* dbs = member(v, "databases")) {
    if (!dbs->is_array()) throw Bad{};
    for (const auto& d : *dbs) {
      if (!d.is_object()) throw Bad{};
      out.databases.push_back({req_text(d, "name"), opt_int<std::int64_t>(d, "bytes").value_or(0)});
    }
  }
  if (const json* items = member(v, "items")) {
    if (!items->is_array()) throw Bad{};
    for (const auto& i : *items) {
      if (!i.is_object()) throw Bad{};
      Header h;
      h.file = req_text(i, "file");
      h.database = opt_text(i, "database");
      h.position = opt_int<std::int32_t>(i, "position");
      h.version_major = opt_int<std::int32_t>(i, "version_major");
      h.version = opt_text(i, "version");
      h.finished = opt_text(i, "finished");
      h.server = opt_text(i, "server");
      if (const json* c = member(i, "compressed")) {
        if (!c->is_boolean()) throw Bad{};
        h.compressed = c->get<bool>();
      }
      h.bytes = opt_int<std::int64_t>(i, "bytes");
      h.error = opt_text(i, "error");
      h.message = opt_text(i, "message");
      out.items.push_back(std::move(h));
    }
  }
  return out;
}

// Text for messages: 16 gives "2022", 9 lies outside the year table and gives "9", and an absent
// major gives "?".
std::string year_or_major(std::optional<std::int32_t> major) {
  if (auto year = sql_server_year(major)) return *year;
  return major ? std::to_string(*major) : std::string("?");
}

// Rounds up to decimal gigabytes and never says less than 1: 1000000001 bytes give 2, and 0 gives
// 1. The cast comes before the addition so that a huge size cannot overflow the signed type.
std::uint64_t gb_up(std::int64_t bytes) {
  if (bytes <= 0) return 1;
  return std::max<std::uint64_t>(1, (static_cast<std::uint64_t>(bytes) + 999999999) / 1000000000);
}

}  // namespace

// Size and time lead the name, so a file that changes in either gets a new staged name, while an
// unchanged one gets the same name again. For example, size 1024, time 1700000000 and "Sales
// 1.bak" give "1024-1700000000-Sales_1.bak".
std::string staged_file_name(const BackupSource& source) {
  const std::string raw = source.path.string();
  std::string last(last_piece(raw));
  // The UTF-8 check must precede safe_name, which steps over whole characters: "é" becomes one
  // underscore, not two. An empty or badly encoded name falls back to a fixed word.
  if (last.empty() || !is_valid_utf8(last)) last = "backup";
  else last = safe_name(last);
  return std::to_string(source.size_bytes) + "-" + std::to_string(source.modified) + "-" + last;
}

// For a plain file both paths are the same. With an entry, the backup path is the copy's path plus
// a dot and the entry's last piece, so entry "data/a.bak" ends in ".a.bak". Dropping the entry's
// folders and cleaning the rest keeps separators out of it. The join is done as text, so the
// host's own path separator plays no part.
StagedRecord staged_copy_paths(const BackupSource& source) {
  StagedRecord r;
  r.copy = std::string(kStageDir) + "\\" + staged_file_name(source);
  r.bak = source.entry ? r.copy + "." + safe_name(last_piece(*source.entry)) : r.copy;
  return r;
}

BackupSource backup_source_of(const MappedBackup& b) { return {b.file, b.path, b.entry, b.size_bytes, b.modified}; }

// Other output around the answer is ignored: the first line that starts with the marker decides.
// If that line does not parse, the result is empty even when a later line has the marker too.
std::optional<Inspected> read_guest_answer(std::string_view output, std::string_view marker) {
  for (std::string_view line : split_at(output, '\n')) {
    line = trim_unicode_space(line);
    if (!line.starts_with(marker)) continue;
    try {
      return parse_inspected(json::parse(trim_unicode_space(line.substr(marker.size()))));
    } catch (...) {
      // Catches the JSON library's exceptions as well as Bad, so a broken answer never leaves this
      // function as an exception.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<std::string> sql_server_year(std::optional<std::int32_t> major) {
  static constexpr const char* kYears[] = {"2008", "2012", "2014", "2016", "2017", "2019", "2022", "2025"};
  // The table is indexed by major minus 10, so 10 is the first entry and 17 the last. These bounds
  // and the table must change together, or the index would run past its end.
  if (!major || *major < 10 || *major > 17) return std::nullopt;
  return std::string(kYears[*major - 10]);
}

RestoreProposal build_restore_proposal(const RestoreMapping& mapping, const std::vector<StagedRecord>& staged,
                                       const Inspected& inspected, Catalogue catalogue) {
  RestoreProposal p;
  p.name = mapping.name;
  p.server = inspected.server;
  p.existing = inspected.databases;
  // Backup, staged copy and header with the same index belong together, so callers must keep the
  // three lists in one order. Sorting has to wait until this loop has joined them.
  for (std::size_t i = 0; i < mapping.backups.size(); ++i) {
    ProposalItem item;
    item.backup = mapping.backups[i];
    if (i < staged.size()) item.staged = staged[i];
    if (i < inspected.items.size()) {
      item.header = inspected.items[i];
    } else {
      item.header.file = item.backup.file;
      item.header.error = "unreadable";
      item.header.message = "the guest did not read it";
    }
    // A database already chosen in the mapping wins; the header's name only fills a gap. When the
    // catalogue knows that name, the whole target is set from the app's mapping, otherwise just
    // the name is taken.
    if (item.backup.database) {
      item.database = *item.backup.database;
    } else if (item.header.database && !item.header.database->empty()) {
      if (devkit::find_app_by_database(catalogue, *item.header.database)) {
        set_backup_target(item.backup, app_mapping(catalogue, *item.header.database), "header_catalog");
      } else {
        item.backup.database = *item.header.database;
        item.backup.matched_by = "header";
      }
      // Reads the target back from the backup, so both branches above must have filled it.
      item.database = *item.backup.database;
    }
    if (!item.database.empty()) {
      for (const auto& e : inspected.databases) {
        // Letter case is ignored, so "sales" replaces an existing "Sales"; the item keeps its own
        // spelling.
        if (ascii_iequal(e.name, item.database)) {
          item.replace = true;
          item.replaced_bytes = e.bytes;
          break;
        }
      }
    }
    const std::string& file = item.backup.file;
    // A name from the backup's own header becomes file names and a restore point's name in the
    // guest: only a plain one is taken.
    const bool plain_target = item.database.empty() || valid_database_name(item.database);
    // The first reason that applies is the one reported. A header error comes first, since the
    // later checks rely on what the header says. A backup without a known major passes the version
    // check; one of major 17 on a server of major 16 is refused, while an equal or lower major
    // goes on.
    if (item.header.error) {
      item.refused = Refusal{*item.header.error, file + " cannot be restored: " + item.header.message.value_or(*item.header.error)};
    } else if (item.database.empty()) {
      item.refused = Refusal{"no_target", file + " names no database: give one (--target " + file + "=<DATABASE>)"};
    } else if (!plain_target) {
      item.refused = Refusal{"no_target", file + " names the database " + item.database +
                                              ", which is not a plain name: give one (--target " + file + "=<DATABASE>)"};
    } else if (item.header.version_major && *item.header.version_major > inspected.server.major) {
      const std::string site_year = year_or_major(inspected.server.major);
      item.refused = Refusal{"newer_version", file + " was made by SQL Server " + year_or_major(item.header.version_major) +
                                                  " (" + item.header.version.value_or("?") + "); the site's SQL Server " +
                                                  site_year + " (" + inspected.server.version +
                                                  ") cannot read a newer version's backup: ask for one made on SQL Server " +
                                                  site_year + " or older"};
    }
    p.items.push_back(std::move(item));
  }
  // Sorted before the duplicate and disk checks, because both favour whichever item comes first.
  // Items with equal order and name keep the mapping's order.
  std::stable_sort(p.items.begin(), p.items.end(), [](const ProposalItem& a, const ProposalItem& b) {
    if (a.backup.restore_order != b.backup.restore_order) return a.backup.restore_order < b.backup.restore_order;
    return a.database < b.database;
  });
  std::set<std::string> taken;
  for (auto& item : p.items) {
    if (item.refused) continue;
    // Names are compared in lower case, so "Sales" and "sales" clash and the later one is refused.
    // Items refused earlier were skipped and reserve no name.
    if (!taken.insert(ascii_lower(item.database)).second)
      item.refused = Refusal{"duplicate", item.backup.file + " goes to " + item.database + " like another backup: give it another database"};
  }
  std::int64_t free = inspected.server.free_bytes;
  for (auto& item : p.items) {
    if (item.refused) continue;
    const std::int64_t room = item.header.bytes.value_or(0);
    std::int64_t need = room;
    // A replaced database is credited with half its present size: 10 GB over an existing 6 GB
    // needs 7 GB. The floor of 0 covers a small backup over a large database, where 2 GB over 8 GB
    // would come out as -2.
    if (item.replace) need = std::max<std::int64_t>(0, room - item.replaced_bytes.value_or(0) / 2);
    if (need > free) {
      item.refused = Refusal{"no_room", item.backup.file + " needs " + std::to_string(gb_up(room)) +
                                            " GB on the site's disk, which has " +
                                            std::to_string(free < 0 ? 0 : free / 1000000000) + " GB free"};
    } else {
      // What an accepted item needs is no longer there for the next one. With 20 GB free, a first
      // need of 12 leaves 8, so a second need of 12 is refused, and a third of 5 still fits.
      free -= need;
    }
  }
  std::vector<MappedBackup> targets;
  // Taken from the items and not from the mapping, because targets found through headers exist
  // only there. Refused items are included.
  for (const auto& item : p.items) targets.push_back(item.backup);
  auto affected = affected_services(targets, catalogue);
  p.services = std::move(affected.services);
  p.health_urls = std::move(affected.health_urls);
  return p;
}

// Replication is removed when it was asked for or when the backup is marked as replicated. The job
// and result writers below use the same test and must stay in step with it.
json proposal_item_json(const ProposalItem& item) {
  const Header& h = item.header;
  json header{{"database", opt(h.database)},
              {"version", opt(h.version)},
              {"sql_server", opt(sql_server_year(h.version_major))},
              {"finished", opt(h.finished)},
              {"server", opt(h.server)},
              {"compressed", h.compressed},
              {"bytes", h.bytes ? json(*h.bytes) : json(nullptr)}};
  return json{{"file", item.backup.file},
              {"path", path_text(item.backup.path)},
              {"entry", opt(item.backup.entry)},
              {"size_bytes", item.backup.size_bytes},
              {"copied", !item.staged.complete},
              {"header", std::move(header)},
              {"database", item.database.empty() ? json(nullptr) : json(item.database)},
              {"action", item.replace ? "replace" : "create"},
              {"replaced_bytes", item.replace && item.replaced_bytes ? json(*item.replaced_bytes) : json(nullptr)},
              {"app", opt(item.backup.app)},
              {"role", opt(item.backup.role)},
              {"matched_by", item.backup.matched_by},
              {"remove_replication", item.backup.remove_replication || item.backup.replicated},
              {"fix_orphan_users", item.backup.fix_orphan_users},
              {"refused", item.refused ? json{{"code", item.refused->code}, {"message", item.refused->message}} : json(nullptr)}};
}

json proposal_json(const RestoreProposal& p) {
  json plan = json::array(), databases = json::array(), existing = json::array();
  bool will_take = false;
  std::size_t refused = 0;
  for (const auto& item : p.items) {
    plan.push_back(proposal_item_json(item));
    if (!item.database.empty()) databases.push_back(item.database);
    // Only a replacement that is not refused calls for a restore point; a created database has no
    // earlier content to keep.
    if (item.refused) ++refused;
    else if (item.replace) will_take = true;
  }
  for (const auto& e : p.existing) existing.push_back({{"name", e.name}, {"bytes", e.bytes}});
  return json{{"name", p.name},
              {"server", {{"version", p.server.version}, {"sql_server", opt(sql_server_year(p.server.major))}, {"major", p.server.major}}},
              {"plan", std::move(plan)},
              {"databases", std::move(databases)},
              {"services", p.services},
              {"health_urls", p.health_urls},
              {"existing", std::move(existing)},
              {"restore_point", {{"will_take", will_take}}},
              {"can_restore", refused == 0 && !p.items.empty()},
              {"refused", refused}};
}

// Joins the refusals into one message and attaches the full proposal as data, so a caller can
// still see the items that were fine.
CommandError refuse_blocked_restore(const RestoreProposal& p) {
  std::vector<std::string> messages;
  for (const auto& item : p.items)
    if (item.refused) messages.push_back(item.refused->message);
  return with_error_data(new_command_error(exit_code::kRefused, join_texts(messages, "; ")), proposal_json(p));
}

// Meant for items that were not refused: the database is written as it stands, so a missing target
// would come out as an empty text and not as null. A header without a position counts as the first
// backup in its file.
json job_target_json(const ProposalItem& item) {
  return json{{"database", item.database},
              {"bak", item.staged.bak},
              {"copy", item.staged.copy},
              {"position", item.header.position.value_or(1)},
              {"file", item.backup.file},
              {"source", path_text(item.backup.path)},
              {"header_database", opt(item.header.database)},
              {"finished", opt(item.header.finished)},
              {"replaces", item.replace},
              {"remove_replication", item.backup.remove_replication || item.backup.replicated},
              {"fix_orphan_users", item.backup.fix_orphan_users}};
}

// The restore_point value simply follows replace, in line with the proposal's will_take.
json restored_entry_json(const ProposalItem& item) {
  return json{{"file", item.backup.file},
              {"database", item.database},
              {"action", item.replace ? "replace" : "create"},
              {"app", opt(item.backup.app)},
              {"role", opt(item.backup.role)},
              {"header_database", opt(item.header.database)},
              {"remove_replication", item.backup.remove_replication || item.backup.replicated},
              {"fix_orphan_users", item.backup.fix_orphan_users},
              {"restore_point", item.replace}};
}

}  // namespace tavrel::vm_restore
