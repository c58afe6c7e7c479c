// The proposal of a restore, from the mapping and the guest's reading of the staged backups.

#include "cli/src/vm/restore/restore_proposal.hpp"

#include <limits>
#include <algorithm>
#include <charconv>
#include <set>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "devkit/src/app_manifest/catalog_lookup.hpp"

namespace tavrel::vm_restore {

using nlohmann::json;

namespace {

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

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Readers of the answer: a member given as null counts as absent; a wrong type fails the read.
struct Bad {};

std::optional<GuestJson> member(const GuestJson& obj, const char* key) {
  auto value = obj.member(key);
  if (!value || value->is_null()) return std::nullopt;
  return value;
}
GuestText req_text(const GuestJson& obj, const char* key) {
  const auto v = member(obj, key);
  auto text = v ? v->text() : std::nullopt;
  if (!text) throw Bad{};
  return std::move(*text);
}
std::optional<GuestText> opt_text(const GuestJson& obj, const char* key) {
  const auto v = member(obj, key);
  if (!v) return std::nullopt;
  auto text = v->text();
  if (!text) throw Bad{};
  return text;
}
template <typename T>
std::optional<T> opt_int(const GuestJson& obj, const char* key) {
  const auto v = member(obj, key);
  if (!v) return std::nullopt;
  const auto whole = v->integer();
  if (!whole || *whole < std::numeric_limits<T>::min() || *whole > std::numeric_limits<T>::max()) throw Bad{};
  return static_cast<T>(*whole);
}

Inspected parse_inspected(const GuestJson& v) {
  if (!v.is_object()) throw Bad{};
  Inspected out;
  const auto server = member(v, "server");
  if (!server || !server->is_object()) throw Bad{};
  auto major = opt_int<std::int32_t>(*server, "major");
  if (!major) throw Bad{};
  out.server.major = *major;
  out.server.version = req_text(*server, "version");
  out.server.engine = opt_int<std::int32_t>(*server, "engine").value_or(0);
  out.server.free_bytes = opt_int<std::int64_t>(*server, "free_bytes").value_or(0);
  if (const auto dbs = member(v, "databases")) {
    if (!dbs->is_array()) throw Bad{};
    for (const auto& d : dbs->items()) {
      if (!d.is_object()) throw Bad{};
      out.databases.push_back({req_text(d, "name"), opt_int<std::int64_t>(d, "bytes").value_or(0)});
    }
  }
  if (const auto items = member(v, "items")) {
    if (!items->is_array()) throw Bad{};
    for (const auto& i : items->items()) {
      if (!i.is_object()) throw Bad{};
      Header h;
      h.file = req_text(i, "file");
      h.database = opt_text(i, "database");
      h.position = opt_int<std::int32_t>(i, "position");
      h.version_major = opt_int<std::int32_t>(i, "version_major");
      h.version = opt_text(i, "version");
      h.finished = opt_text(i, "finished");
      h.server = opt_text(i, "server");
      if (const auto c = member(i, "compressed")) {
        if (!c->is_boolean()) throw Bad{};
        h.compressed = *c->boolean();
      }
      h.bytes = opt_int<std::int64_t>(i, "bytes");
      h.error = opt_text(i, "error");
      h.message = opt_text(i, "message");
      out.items.push_back(std::move(h));
    }
  }
  return out;
}

std::string year_or_major(std::optional<std::int32_t> major) {
  if (auto year = sql_server_year(major)) return *year;
  return major ? std::to_string(*major) : std::string();
}

// `version` as the message words it: the guest's, quoted within the line.
std::string newer_version_message(const std::string& file, std::int32_t major, const std::string& version,
                                  const Server& server) {
  const std::string site = year_or_major(server.major);
  return file + " was made by SQL Server " + year_or_major(major) + " (" + version + "); the site's SQL Server " + site +
         " (" + quote_guest_line(server.version) + ") cannot read a newer version's backup: ask for one made on SQL Server " +
         site + " or older";
}

}  // namespace

std::string staged_file_name(const BackupSource& source) {
  // The local path's last component as this host splits its paths: on Linux a "\" is part of a name.
  std::string last = source.path.filename().string();
  if (last.empty() || !is_valid_utf8(last)) last = "backup";
  else last = safe_name(last);
  return std::to_string(source.size_bytes) + "-" + std::to_string(source.modified) + "-" + last;
}

StagedRecord staged_copy_paths(const BackupSource& source) {
  StagedRecord r;
  r.copy = std::string(kStageDir) + "\\" + staged_file_name(source);
  r.bak = source.entry ? r.copy + "." + safe_name(last_piece(*source.entry)) : r.copy;
  return r;
}

BackupSource backup_source_of(const MappedBackup& b) { return {b.file, b.path, b.entry, b.size_bytes, b.modified}; }

std::optional<Inspected> read_guest_answer(const GuestAnswer& output, std::string_view marker) {
  const auto line = GuestReader::first_marked_line(output, marker);
  if (!line) return std::nullopt;
  try {
    return parse_inspected(GuestReader::json(*line).value());
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> clean_database_name(const GuestText& text) {
  std::string out = GuestReader::plain_characters(text, 120);
  if (out.find_first_not_of('_') == std::string::npos) return std::nullopt;
  if ((out.front() >= '0' && out.front() <= '9') || out.front() == '-') out = "DB_" + out;
  return out;
}

std::optional<std::pair<std::uint32_t, std::string>> parse_running_version(const GuestText& message) {
  const auto found = GuestReader::version_after(message, "running version ");
  if (!found) return std::nullopt;
  const std::string& run = *found;
  // Leading zeros are digits like any other: only the value has to fit 32 bits.
  const std::string_view major = std::string_view(run).substr(0, run.find('.'));
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(major.data(), major.data() + major.size(), value);
  if (major.empty() || ec != std::errc() || end != major.data() + major.size()) return std::nullopt;
  return std::pair{value, run};
}

std::optional<std::string> sql_server_year(std::optional<std::int32_t> major) {
  static constexpr const char* kYears[] = {"2008", "2012", "2014", "2016", "2017", "2019", "2022", "2025"};
  if (!major || *major < 10 || *major > 17) return std::nullopt;
  return std::string(kYears[*major - 10]);
}

RestoreProposal build_restore_proposal(const RestoreMapping& mapping, const std::vector<StagedRecord>& staged,
                                       const Inspected& inspected, Catalogue catalogue) {
  RestoreProposal p;
  p.name = mapping.name;
  p.server = inspected.server;
  p.existing = inspected.databases;
  for (std::size_t i = 0; i < mapping.backups.size(); ++i) {
    ProposalItem item;
    item.backup = mapping.backups[i];
    if (i < staged.size()) item.staged = staged[i];
    auto header = std::find_if(inspected.items.begin(), inspected.items.end(),
                               [&](const Header& h) { return h.file == item.backup.file; });
    if (header != inspected.items.end()) {
      item.header = *header;
    } else {
      item.header.file = GuestReader::text_of(item.backup.file);
      item.header.error = GuestReader::text_of("unreadable");
      item.header.message = GuestReader::text_of("the VM did not read it");
    }
    if (item.backup.database) {
      item.database = *item.backup.database;
    } else if (auto cleaned = item.header.database ? clean_database_name(*item.header.database) : std::nullopt) {
      if (auto owner = devkit::find_app_by_database(catalogue, *cleaned)) {
        set_backup_target(item.backup, app_mapping(catalogue, catalogue_database_name(*owner->second)), "header_catalog");
      } else {
        set_backup_target(item.backup, app_mapping(catalogue, *cleaned), "header");
      }
      item.database = *item.backup.database;
    }
    if (!item.database.empty()) {
      for (const auto& e : inspected.databases) {
        if (GuestReader::same_word(e.name, item.database)) {
          item.replace = true;
          item.replaced_bytes = e.bytes;
          break;
        }
      }
    }
    const std::string& file = item.backup.file;
    const Header& h = item.header;
    if (!h.error) {
      if (h.version_major && static_cast<std::uint32_t>(*h.version_major) > static_cast<std::uint32_t>(inspected.server.major))
        item.refused = Refusal{"newer_version", newer_version_message(file, *h.version_major,
                                                                      h.version ? quote_guest_line(*h.version) : "", inspected.server)};
    } else {
      const GuestText message = h.message.value_or(GuestText());
      auto running = parse_running_version(message);
      if (running && running->first > static_cast<std::uint32_t>(inspected.server.major)) {
        item.refused = Refusal{"newer_version", newer_version_message(file, static_cast<std::int32_t>(running->first),
                                                                      running->second, inspected.server)};
      } else {
        // The guest's reading, within the refusal's line: a person reads it where the program speaks.
        item.refused = Refusal{*h.error == "not_full" ? "not_full" : "unreadable",
                               file + " cannot be restored: " + quote_guest_line(message)};
      }
    }
    if (!item.refused && item.database.empty())
      item.refused = Refusal{"no_target", file + " names no database: give one (--target " + file + "=<DATABASE>)"};
    p.items.push_back(std::move(item));
  }
  std::stable_sort(p.items.begin(), p.items.end(), [](const ProposalItem& a, const ProposalItem& b) {
    if (a.backup.restore_order != b.backup.restore_order) return a.backup.restore_order < b.backup.restore_order;
    return a.database < b.database;
  });
  std::set<std::string> taken;
  for (auto& item : p.items) {
    if (item.refused) continue;
    if (!taken.insert(ascii_lower(item.database)).second)
      item.refused = Refusal{"duplicate", item.backup.file + " goes to " + item.database + " like another backup: give it another database"};
  }
  const std::int64_t free = std::max<std::int64_t>(0, inspected.server.free_bytes);
  std::int64_t left = free;
  for (auto& item : p.items) {
    if (item.refused) continue;
    const std::int64_t room = std::max<std::int64_t>(0, item.header.bytes.value_or(0));
    const std::int64_t replaced = item.replace ? std::max<std::int64_t>(0, item.replaced_bytes.value_or(0)) : 0;
    const std::int64_t need = std::max<std::int64_t>(0, room - replaced + replaced / 2);
    if (need > left) {
      const std::int64_t gb = item.header.bytes ? std::max<std::int64_t>(1, room / 1000000000) : 1;
      item.refused = Refusal{"no_room", item.backup.file + " needs " + std::to_string(gb) + " GB on the site's disk, which has " +
                                            std::to_string(free / 1000000000) + " GB free"};
    } else {
      left -= need;
    }
  }
  std::vector<MappedBackup> targets;
  for (const auto& item : p.items) targets.push_back(item.backup);
  auto affected = affected_services(targets, catalogue);
  p.services = std::move(affected.services);
  p.health_urls = std::move(affected.health_urls);
  return p;
}

json proposal_item_json(const ProposalItem& item) {
  const Header& h = item.header;
  GuestRecord header;
  header.set("database", h.database);
  header.set("version", h.version);
  header.set_own("sql_server", opt(sql_server_year(h.version_major)));
  header.set("finished", h.finished);
  header.set("server", h.server);
  header.set_own("compressed", h.compressed);
  header.set_own("bytes", h.bytes ? json(*h.bytes) : json(nullptr));
  return json{{"file", item.backup.file},
              {"path", path_text(item.backup.path)},
              {"entry", opt(item.backup.entry)},
              {"size_bytes", item.backup.size_bytes},
              {"copied", !item.staged.complete},
              {"header", header},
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
  json plan = json::array(), databases = json::array(), refused = json::array();
  bool will_take = false;
  for (const auto& item : p.items) {
    plan.push_back(proposal_item_json(item));
    if (item.refused) {
      refused.push_back({{"file", item.backup.file}, {"code", item.refused->code}, {"message", item.refused->message}});
      continue;
    }
    databases.push_back(item.database);
    if (item.replace) will_take = true;
  }
  GuestRecord existing = GuestRecord::list();
  for (const auto& e : p.existing) existing.push(e.name);
  GuestRecord server;
  server.set("version", p.server.version);
  server.set_own("sql_server", opt(sql_server_year(p.server.major)));
  server.set_own("major", p.server.major);
  return json{{"name", p.name},
              {"server", server},
              {"plan", std::move(plan)},
              {"databases", std::move(databases)},
              {"services", p.services},
              {"health_urls", p.health_urls},
              {"existing", existing},
              {"restore_point", {{"will_take", will_take}}},
              {"can_restore", refused.empty() && !p.items.empty()},
              {"refused", std::move(refused)}};
}

CommandError refuse_blocked_restore(const RestoreProposal& p) {
  std::vector<std::string> messages;
  for (const auto& item : p.items)
    if (item.refused) messages.push_back(item.refused->message);
  return with_error_data(new_command_error(exit_code::kRefused, join_texts(messages, "; ")), proposal_json(p));
}

namespace {

// The backup's header names, the guest's words: `own` with them set.
json with_header_names(json own, const Header& header, bool finished) {
  GuestRecord record = GuestRecord::of_own(std::move(own));
  record.set("header_database", header.database);
  if (finished) record.set("finished", header.finished);
  return record;
}

}  // namespace

json job_target_json(const ProposalItem& item) {
  return with_header_names(json{{"database", item.database},
              {"bak", item.staged.bak},
              {"copy", item.staged.copy},
              {"position", item.header.position.value_or(1)},
              {"file", item.backup.file},
              {"source", path_text(item.backup.path)},
              {"replaces", item.replace},
              {"remove_replication", item.backup.remove_replication || item.backup.replicated},
              {"fix_orphan_users", item.backup.fix_orphan_users}},
                           item.header, true);
}

json restored_entry_json(const ProposalItem& item) {
  return with_header_names(json{{"file", item.backup.file},
                                {"database", item.database},
                                {"action", item.replace ? "replace" : "create"},
                                {"app", opt(item.backup.app)},
                                {"role", opt(item.backup.role)},
                                {"remove_replication", item.backup.remove_replication || item.backup.replicated},
                                {"fix_orphan_users", item.backup.fix_orphan_users},
                                {"restore_point", item.replace}},
                           item.header, false);
}

}  // namespace tavrel::vm_restore
