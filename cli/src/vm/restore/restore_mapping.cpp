// The offline mapping of `vm restore`: nothing here touches the VM.

#include "cli/src/vm/restore/restore_mapping.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <set>
#include <system_error>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/store/person_file.hpp"
#include "cli/src/base/records/json.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/short_texts.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "devkit/src/app_manifest/catalog_lookup.hpp"

namespace tavrel::vm_restore {

using nlohmann::json;

namespace {

// The size test comes first because `text.size() - suffix.size()` would wrap for a text shorter
// than the suffix. "Main.BAK" against ".bak" compares ".BAK" with ".bak" and holds.
bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && ascii_iequal(text.substr(text.size() - suffix.size()), suffix);
}

// The last piece of an archive entry's name between "/" and "\".
std::string_view last_component(std::string_view text) {
  // Both separators count, whatever the host: "db/old\Main.bak" gives "Main.bak", a name without
  // either comes back whole, and "db/" gives an empty piece. The result is a view into `text`, so
  // it lives no longer than the caller's string.
  auto cut = text.find_last_of("/\\");
  return cut == std::string_view::npos ? text : text.substr(cut + 1);
}

std::uint64_t unix_seconds(const std::filesystem::file_time_type& time) {
  using namespace std::chrono;
  // The file clock's epoch is not fixed by the standard, so the time goes through the system
  // clock, which counts from 1970, before seconds are taken.
  const auto system = file_clock::to_sys(time);
  const auto secs = duration_cast<seconds>(system.time_since_epoch()).count();
  // A negative count would wrap to a huge number in the unsigned result, so times before 1970
  // become 0.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<std::string> opt_text(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// A little-endian number of `width` bytes at `at`.
std::uint64_t le(const std::string& bytes, std::size_t at, std::size_t width) {
  // No bounds are checked here: the caller must make sure that `at + width` stays within `bytes`,
  // and `width` may be at most 8. The bytes 50 4B 05 06 read with width 4 give 0x06054b50. The
  // cast to unsigned char keeps a byte of 0x80 or more from being sign-extended over the higher
  // bits.
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i)
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// An absent value is written as null, so the key stays in the record and a reader can tell "none"
// from an empty text.
json opt_json(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// A backup's name, a file's own or an archive entry's, as it may travel into the guest's script,
// the plan's JSON and the lines shown: UTF-8 text with no control character, so that it can
// neither be cut from the JSON nor start a line that reads as the program's own.
bool is_backup_name_text(std::string_view name) {
  return !name.empty() && is_valid_utf8(name) && !has_control_character(name);
}

}  // namespace

bool is_backup_file_name(std::string_view text) {
  return ends_with_ci(text, ".bak") || ends_with_ci(text, ".zip") || ends_with_ci(text, ".7z");
}

SplitArguments split_restore_arguments(std::span<const std::string> args) {
  SplitArguments out;
  if (args.empty()) return out;
  const std::string& first = args.front();
  // The emptiness test must stand before `first.front()`. "site-2" can be a VM name; "2site",
  // "my_site" and "Main.bak" cannot and are kept as backups, as is a name over 40 bytes.
  bool is_name = !is_backup_file_name(first) && first.find_first_of("/\\") == std::string::npos && !first.empty() && first.size() <= 40 &&
                 is_ascii_alpha(first.front()) &&
                 std::all_of(first.begin(), first.end(),
                             [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '-'; });
  if (is_name) {
    // A regular file of that name in the working directory wins over the VM reading, so its path
    // goes on to the backup checks. A folder of the same name does not count, and a failed lookup
    // leaves the argument a VM name.
    std::error_code ec;
    if (std::filesystem::is_regular_file(first, ec)) is_name = false;
  }
  if (is_name) {
    out.name = first;
    out.backups.assign(args.begin() + 1, args.end());
  } else {
    out.backups.assign(args.begin(), args.end());
  }
  return out;
}

bool valid_database_name(std::string_view name) {
  // The empty name is turned away before `front()` reads it. By these rules "_site-1" passes while
  // "1site" and "my site" fail; `map_backups` applies them both to `--target` values and to names
  // from the catalogue.
  if (name.empty() || name.size() > 128) return false;
  if (!is_ascii_alpha(name.front()) && name.front() != '_') return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '-'; });
}

// The central directory of the archive (zip64 too: backups are often larger than 4 GiB).
std::expected<std::vector<std::string>, CommandError> list_zip_backups(const std::filesystem::path& path) {
  const std::string shown = path_text(path);
  // A FIFO or a device named as the archive is refused before anything waits on it; an archive
  // that cannot be opened is named with the system's reason, as every refusal here, without a hint.
  auto opened = open_person_file(path);
  if (!opened) {
    std::string why = std::move(opened.error().message);
    // The message may already begin with the path, which the refusal below puts in front itself;
    // cutting it keeps the path from being shown twice.
    if (const std::string prefix = path.string() + ": "; why.starts_with(prefix)) why.erase(0, prefix.size());
    return fail(exit_code::kUsage, "cannot read " + shown + ": " + why);
  }
  const ReadOnlyFile in = std::move(*opened);
  const auto unreadable = [&shown](std::string_view why) {
    return fail(exit_code::kUsage, shown + " is not a readable .zip: " + std::string(why));
  };
  const std::uint64_t size = in.size();
  // The end record is 22 bytes and may be followed by a comment of up to 65535, so it must start
  // within the last 65557 bytes. A smaller file is read whole: for 1000 bytes the read starts at
  // offset 0.
  const std::uint64_t tail_len = std::min<std::uint64_t>(size, 65535 + 22);
  std::string tail(tail_len, '\0');
  if (!in.read_at(size - tail_len, tail_len, tail.data())) return unreadable("cannot read the archive");
  std::size_t eocd = std::string::npos;
  // The search runs backwards, so the signature nearest the end is taken. For a tail of 100 bytes
  // the first position tried is 78, which leaves exactly the 22 bytes of the record; every field
  // read from it below is therefore in range. A tail under 22 bytes gives no turn at all and ends
  // as "not a zip archive".
  for (std::size_t i = tail_len >= 22 ? tail_len - 22 + 1 : 0; i-- > 0;) {
    if (le(tail, i, 4) == 0x06054b50) {
      eocd = i;
      break;
    }
  }
  if (eocd == std::string::npos) return unreadable("not a zip archive");
  std::uint64_t count = le(tail, eocd + 10, 2);
  std::uint64_t cd_size = le(tail, eocd + 12, 4);
  std::uint64_t cd_offset = le(tail, eocd + 16, 4);
  // A field filled with ones says that the real value is in the zip64 record, which a 20-byte
  // locator just before the end record points to. `eocd >= 20` keeps the subtraction from
  // wrapping. Without a locator the plain values stand, so an archive of exactly 65535 entries can
  // still be listed.
  if ((count == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) && eocd >= 20 &&
      le(tail, eocd - 20, 4) == 0x07064b50) {
    const std::uint64_t z64 = le(tail, eocd - 20 + 8, 8);
    std::string rec(56, '\0');
    // 56 bytes is the fixed part of the zip64 record, enough to reach the last field read here,
    // the 8 bytes at 48. All three values are then taken from this record, also those that were
    // not filled with ones.
    if (!in.read_at(z64, 56, rec.data()) || le(rec, 0, 4) != 0x06064b50) return unreadable("broken zip64 directory");
    count = le(rec, 32, 8);
    cd_size = le(rec, 40, 8);
    cd_offset = le(rec, 48, 8);
  }
  // The second test subtracts instead of adding, since offset plus size could wrap in 64 bits. In
  // a file of 1000 bytes, an offset of 900 leaves 100, so a directory of 200 is refused. This must
  // precede the allocation below, which it limits to the size of the file.
  if (cd_offset > size || cd_size > size - cd_offset) return unreadable("broken central directory");
  std::string cd(cd_size, '\0');
  if (!in.read_at(cd_offset, cd.size(), cd.data())) return unreadable("cannot read the archive");
  std::vector<std::string> names;
  std::size_t at = 0;
  // `count` comes from the archive and needs no limit of its own: each entry moves `at` on by at
  // least 46 bytes, so a count that is too high runs past the directory and is refused by the next
  // check.
  for (std::uint64_t i = 0; i < count; ++i) {
    if (at + 46 > cd.size() || le(cd, at, 4) != 0x02014b50) return unreadable("broken central directory");
    // The fixed part of an entry is 46 bytes, followed by the name, the extra field and the
    // comment. All three lengths are needed to find the next entry, though only the name is read.
    const std::size_t name_len = le(cd, at + 28, 2), extra = le(cd, at + 30, 2), comment = le(cd, at + 32, 2);
    if (at + 46 + name_len > cd.size()) return unreadable("broken central directory");
    std::string name = cd.substr(at + 46, name_len);
    if (!name.empty() && name.back() != '/' && ends_with_ci(name, ".bak") && !last_component(name).empty()) {
      // Only .bak entries are held to this rule, so an odd name on some other entry does not
      // matter. One such backup refuses the whole archive instead of being left out silently.
      if (!is_backup_name_text(name))
        return fail(exit_code::kUsage, shown + " holds a backup whose name is no text (not UTF-8, or with a control "
                                               "character): extract it, name it plainly and give the .bak file");
      names.push_back(std::move(name));
    }
    at += 46 + name_len + extra + comment;
  }
  if (names.empty()) return fail(exit_code::kUsage, shown + " holds no .bak file");
  return names;
}

std::expected<std::vector<BackupSource>, CommandError> expand_backup_argument(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path p(path);
  const auto status = link_status(p, ec);
  if (ec || !std::filesystem::exists(status))
    return fail(exit_code::kUsage, "cannot read backup file " + path + ": " +
                                       (ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message()));
  // `status` follows symbolic links, so a link to a regular file is accepted and a link to a
  // folder is refused below.
  const auto target = std::filesystem::status(p, ec);
  if (ec) return fail(exit_code::kUsage, "cannot read backup file " + path + ": " + ec.message());
  // A folder, a FIFO, a device or a socket in its place is refused before anything opens it.
  if (!std::filesystem::is_regular_file(target)) return fail(exit_code::kUsage, path + ": not a regular file");
  // The file's name as this host splits its paths: on Linux a "\" is part of the name.
  const std::string file = p.filename().string();
  if (!is_backup_name_text(file)) return fail(exit_code::kUsage, "invalid backup path: " + one_line(path));
  // A leading dot starts a hidden name, not an extension: "Main.old.BAK" gives "bak", while a file
  // called just ".bak" gives none and falls through to the last refusal.
  const auto dot = file.rfind('.');
  const std::string ext = dot == std::string::npos || dot == 0 ? std::string() : ascii_lower(std::string_view(file).substr(dot + 1));
  const std::uint64_t size = std::filesystem::file_size(p, ec);
  if (ec) return fail(exit_code::kUsage, "cannot read backup file " + path + ": " + ec.message());
  // Unlike the size, the write time may fail without refusing the backup; it is then recorded as
  // 0.
  const auto written = std::filesystem::last_write_time(p, ec);
  const std::uint64_t modified = ec ? 0 : unix_seconds(written);
  if (ext == "bak") return std::vector<BackupSource>{{file, p, std::nullopt, size, modified}};
  if (ext == "zip") {
    const std::vector<std::string> names = TAVREL_TRY(list_zip_backups(p));
    std::vector<BackupSource> out;
    // Every entry becomes a source of its own that shares the archive's path, size and time. For
    // "db/Main.bak" the `file` is "Main.bak", the name used for matching and display, while
    // `entry` keeps the full name inside the archive.
    for (const auto& name : names) out.push_back({std::string(last_component(name)), p, name, size, modified});
    return out;
  }
  if (ext == "7z")
    return fail(exit_code::kUsage, path + ": .7z archives cannot be read here: extract the .bak with 7-Zip (or save it "
                                          "as a .zip) and give that");
  return fail(exit_code::kUsage, path + ": expected a .bak file or a .zip holding .bak files");
}

std::string catalogue_database_name(const devkit::DatabaseSpec& database) {
  return database.lab_name.empty() ? database.default_name : database.lab_name;
}

CatalogueMapping app_mapping(Catalogue catalogue, std::string_view database) {
  CatalogueMapping mapping;
  // The name stays as the caller gave it, even when the catalogue owns the database. An unknown
  // database keeps the struct's defaults: no app, order 100, not replicated, and both repair flags
  // on.
  mapping.database = std::string(database);
  if (auto owner = devkit::find_app_by_database(catalogue, database)) {
    const auto& [app, wanted] = *owner;
    mapping.app = app->app;
    // An empty role in the catalogue becomes no role, so the plan's JSON shows null and not "".
    mapping.role = opt_text(wanted->role);
    mapping.restore_order = wanted->restore_order;
    mapping.replicated = wanted->replication.kind != devkit::ReplicationKind::kLocal;
    mapping.remove_replication = wanted->reanchor.remove_replication;
    mapping.fix_orphan_users = wanted->reanchor.fix_orphan_users;
  }
  return mapping;
}

// The catalogue's target for a file its patterns match: the best candidate's database, else the
// file's own name when the catalogue knows it as a database, else none (the header decides).
CatalogueMapping match_by_catalog(const devkit::BackupTarget& best, std::string_view file, Catalogue catalogue) {
  const std::string& name = best.lab_name.empty() ? best.default_name : best.lab_name;
  // A candidate's name counts only if an app in the catalogue owns it; otherwise the file's own
  // name is tried next.
  if (!name.empty() && devkit::find_app_by_database(catalogue, name)) return app_mapping(catalogue, name);
  if (auto owner = devkit::find_app_by_database(catalogue, file))
    return app_mapping(catalogue, catalogue_database_name(*owner->second));
  return CatalogueMapping{};
}

void set_backup_target(MappedBackup& backup, const CatalogueMapping& mapping, std::string_view matched_by) {
  // A mapping without a database leaves `backup.database` as it is, which for a fresh backup means
  // unset, so the plan reports it as "from_header". The other fields are overwritten all the same,
  // so the repair flags then take the mapping's defaults.
  if (!mapping.database.empty()) backup.database = mapping.database;
  backup.app = mapping.app;
  backup.role = mapping.role;
  backup.restore_order = mapping.restore_order;
  backup.replicated = mapping.replicated;
  backup.remove_replication = mapping.remove_replication;
  backup.fix_orphan_users = mapping.fix_orphan_users;
  backup.matched_by = std::string(matched_by);
}

MappedBackup match_backup(const BackupSource& source, const std::map<std::string, std::string>& targets,
                          Catalogue catalogue) {
  MappedBackup backup;
  backup.file = source.file;
  backup.path = source.path;
  backup.entry = source.entry;
  backup.size_bytes = source.size_bytes;
  backup.modified = source.modified;
  // The keys were lowercased in `map_backups`, so the lookup must lowercase too. The path is tried
  // before the file name, which lets two files called "Main.bak" in different folders go to
  // different databases. A key that is an archive's path applies to each of its entries, so with
  // two .bak entries the duplicate check in `map_backups` refuses it.
  auto hit = targets.find(ascii_lower(path_text(source.path)));
  if (hit == targets.end()) hit = targets.find(ascii_lower(source.file));
  if (hit != targets.end()) {
    // A target given by the person ends the search: the file name patterns are not consulted, and
    // the catalogue only supplies the settings for that database.
    set_backup_target(backup, app_mapping(catalogue, hit->second), "map");
    return backup;
  }
  auto candidates = devkit::match_backup_targets(catalogue, source.file);
  // Just the first candidate is used. With no candidate the backup keeps its initial "header" and
  // no database.
  if (!candidates.empty()) set_backup_target(backup, match_by_catalog(candidates.front(), source.file, catalogue), "catalog");
  return backup;
}

AffectedServices affected_services(std::span<const MappedBackup> items, Catalogue catalogue) {
  std::vector<std::string> names;
  std::set<std::string> apps;
  for (const auto& item : items) {
    // A backup whose database is still unknown adds nothing, so the services and health paths
    // cover only the databases mapped so far.
    if (!item.database) continue;
    names.push_back(*item.database);
    // The target may be spelled by its lab name or its default name, or differ in spelling from
    // both, so the catalogue's own names are looked up along with the one given. Repeats in
    // `names` are possible.
    if (auto owner = devkit::find_app_by_database(catalogue, *item.database)) {
      if (!owner->second->lab_name.empty()) names.push_back(owner->second->lab_name);
      if (!owner->second->default_name.empty()) names.push_back(owner->second->default_name);
    }
    if (item.app) apps.insert(*item.app);
  }
  AffectedServices out;
  out.services = devkit::windows_services_for_databases(catalogue, names);
  std::set<std::string> paths;
  for (const auto& app : catalogue) {
    if (!app.runtime.health_url) continue;
    // An app is touched if it owns one of the databases or if one of its Windows services is in
    // the list just found. The second case brings in an app that owns none of them but shares a
    // service that does use one.
    bool uses = apps.contains(app.app);
    for (const auto& svc : app.runtime.windows_services)
      uses = uses || std::find(out.services.begin(), out.services.end(), svc) != out.services.end();
    if (uses) paths.insert(*app.runtime.health_url);
  }
  // The set has already dropped paths shared by several apps and put the rest in ascending order,
  // so the output does not depend on the catalogue's order.
  out.health_urls.assign(paths.begin(), paths.end());
  return out;
}

std::expected<RestoreMapping, CommandError> map_backups(const std::string& name,
                                                        std::span<const std::string> paths,
                                                        std::span<const std::string> maps, Catalogue catalogue) {
  if (paths.empty()) return fail(exit_code::kUsage, "provide at least one .bak file to restore");
  std::map<std::string, std::string> targets;
  std::vector<std::string> given;
  for (const auto& value : maps) {
    // The split is at the first "=". "Main.bak = Site" gives the key "Main.bak" and the database
    // "Site" after trimming; in "Main.bak=A=B" the database part is "A=B", which the name check
    // refuses.
    const auto eq = value.find('=');
    if (eq == std::string::npos) return fail(exit_code::kUsage, "invalid --target " + value + ": expected FILE=DATABASE");
    const std::string key(trim_unicode_space(std::string_view(value).substr(0, eq)));
    const std::string db(trim_unicode_space(std::string_view(value).substr(eq + 1)));
    if (key.empty()) return fail(exit_code::kUsage, "invalid --target " + value + ": filename must not be empty");
    if (!valid_database_name(db))
      return fail(exit_code::kUsage, "invalid database name " + db + " in --target: must match [A-Za-z_][A-Za-z0-9_-]*");
    // When the same file is given twice, in any ASCII case, the later database wins. `given` keeps
    // both pairs in their order, so the confirming command ends at the same result.
    targets[ascii_lower(key)] = db;
    given.push_back(key + "=" + db);
  }
  RestoreMapping mapping;
  mapping.name = name;
  mapping.targets = std::move(given);
  std::vector<BackupSource> sources;
  for (const auto& path : paths) {
    // Every argument is expanded before anything is mapped, so an unreadable file is reported
    // ahead of a clash between databases. One archive may add several sources.
    auto expanded = TAVREL_TRY(expand_backup_argument(path));
    sources.insert(sources.end(), expanded.begin(), expanded.end());
  }
  std::set<std::string> taken;
  for (const auto& source : sources) {
    MappedBackup backup = match_backup(source, targets, catalogue);
    if (backup.database) {
      // Names from `--target` have passed this check already; it is repeated because a name may
      // also come from the catalogue's patterns.
      if (!valid_database_name(*backup.database))
        return fail(exit_code::kUsage, "catalog database name " + *backup.database + " is not a valid SQL identifier");
      // Names are compared in lowercase, so "Site" and "site" count as one database. Backups
      // without a database skip this test, as their target is not known yet.
      if (!taken.insert(ascii_lower(*backup.database)).second)
        return fail(exit_code::kUsage, "multiple backups map to the same database " + *backup.database);
    }
    mapping.backups.push_back(std::move(backup));
  }
  // Lower orders come first; within one order, backups still without a database precede the mapped
  // ones, which go by name. So at order 100 an unmapped "Z.bak" comes before one mapped to
  // "Alpha". Since mapped databases are distinct, the file name decides only among unmapped
  // backups, and equal file names keep the order they were given in.
  std::stable_sort(mapping.backups.begin(), mapping.backups.end(), [](const MappedBackup& a, const MappedBackup& b) {
    if (a.restore_order != b.restore_order) return a.restore_order < b.restore_order;
    if (a.database.has_value() != b.database.has_value()) return !a.database.has_value();
    if (a.database && *a.database != *b.database) return *a.database < *b.database;
    return a.file < b.file;
  });
  auto affected = affected_services(mapping.backups, catalogue);
  mapping.services = std::move(affected.services);
  mapping.health_urls = std::move(affected.health_urls);
  return mapping;
}

// The JSON library by default throws when it writes out a string that is not UTF-8, which a path
// on Linux may be; the replacement character avoids that.
std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.string()); }

json mapped_backup_json(const MappedBackup& b) {
  return json{{"file", b.file},
              {"path", path_text(b.path)},
              {"entry", opt_json(b.entry)},
              {"size_bytes", b.size_bytes},
              {"database", opt_json(b.database)},
              {"app", opt_json(b.app)},
              {"role", opt_json(b.role)},
              {"restore_order", b.restore_order},
              {"replicated", b.replicated},
              {"remove_replication", b.remove_replication},
              {"fix_orphan_users", b.fix_orphan_users},
              {"matched_by", b.matched_by},
              {"status", b.database ? "mapped" : "from_header"}};
}

// `render_restore_text` can print this record as well: it takes the heading from "name" and the
// lines from "plan".
json restore_plan_json(const RestoreMapping& mapping, std::string_view hint) {
  json plan = json::array();
  for (const auto& b : mapping.backups) plan.push_back(mapped_backup_json(b));
  return json{{"name", mapping.name},
              {"plan", std::move(plan)},
              {"services", mapping.services},
              {"health_urls", mapping.health_urls},
              {"restore_point", {{"will_take", true}}},
              {"hint", hint}};
}

std::string restore_pair_list(const RestoreMapping& mapping) {
  std::vector<RestoreItem> items;
  for (const auto& b : mapping.backups) items.push_back({b.file, b.database});
  return join_texts(restore_pair_texts(items), ", ");
}

CommandError refuse_unconfirmed_restore(const RestoreMapping& mapping) {
  const std::string list = restore_pair_list(mapping);
  const std::string hint = "This will copy the backups into " + mapping.name +
                           ", read them, take a restore point of each database they replace, stop the services that "
                           "use them, restore " +
                           list + ", and restart them. `--plan` shows what each backup is first; confirm to proceed.";
  // The confirming command restores what this plan shows: the mapped backups in their order, each
  // path once and one word however it is spelt, and the --target each mapping the person gave.
  std::vector<std::string> paths;
  // An archive with three backups appears here three times with the same path. Naming it once is
  // enough, as `expand_backup_argument` lists all its entries again; naming it three times would
  // make the same backups collide.
  for (const auto& b : mapping.backups) {
    std::string text = path_text(b.path);
    if (std::find(paths.begin(), paths.end(), text) == paths.end()) paths.push_back(std::move(text));
  }
  std::vector<std::string> options;
  // (A value that begins with "-" is joined to its option: on its own it would be read as one.)
  for (const std::string& target : mapping.targets) {
    if (target.starts_with('-')) {
      options.push_back("--target=" + target);
    } else {
      options.insert(options.end(), {"--target", target});
    }
  }
  options.emplace_back("--yes");
  std::vector<std::string> words{"tavrel", "vm", "restore"};
  // A path that begins with "-" is read as an option before a "--": the options go first then.
  const bool after_dashes = std::ranges::any_of(paths, [](const std::string& path) { return path.starts_with('-'); });
  if (after_dashes) words.insert(words.end(), options.begin(), options.end());
  if (after_dashes) words.emplace_back("--");
  // The VM name has to be the first plain argument, the only place where `split_restore_arguments`
  // looks for it.
  words.push_back(mapping.name);
  words.insert(words.end(), paths.begin(), paths.end());
  if (!after_dashes) words.insert(words.end(), options.begin(), options.end());
  CommandError error = with_next_hint(
      new_command_error(exit_code::kRefused, mapping.name + " would restore " + list + ": not done without --yes"),
      shown_command(words));
  // The error also carries the whole plan as data, with the longer explanation as its hint, so a
  // program reading the answer gets what the message only sums up.
  error.data = restore_plan_json(mapping, hint);
  return error;
}

std::string render_restore_text(const json& data) {
  // The record holds the guest's words (database names it gave, its reading of a backup): each
  // string reads back as guest text and is worded within its line.
  auto text_of = [](const json& obj, const char* key) -> std::optional<std::string> {
    const auto text = GuestReader::text_member(obj, key);
    if (!text) return std::nullopt;
    return quote_guest_line(*text);
  };
  std::string out = text_of(data, "name").value_or("") + ":\n";
  const json* items = nullptr;
  if (data.is_object()) {
    // "restored" is preferred when both lists are present. Each key is tested with `contains`
    // before it is indexed, since indexing a constant object by a missing key is undefined. An
    // answer with neither list gets no backup lines.
    if (data.contains("restored") && data["restored"].is_array()) items = &data["restored"];
    else if (data.contains("plan") && data["plan"].is_array()) items = &data["plan"];
  }
  if (items) {
    for (const auto& item : *items) {
      // The action is the program's own word.
      const std::string action = member_or(item, "action", "");
      // Elements made by `mapped_backup_json` have no "action", so their lines carry no such word;
      // an unknown action is likewise left out and not shown raw.
      std::string word = action == "replace" ? "replaces" : action == "create" ? "new database" : "";
      std::string refused;
      if (item.is_object() && item.contains("refused") && item["refused"].is_object()) {
        if (auto message = text_of(item["refused"], "message")) refused = " (refused: " + *message + ")";
      }
      // A backup without a database text is shown with "?" as its target, as in "Main.bak -> ?",
      // while a missing file name leaves its place empty.
      out += "  " + text_of(item, "file").value_or("") + " -> " + text_of(item, "database").value_or("?") + " " + word +
             refused + "\n";
    }
  }
  for (const GuestText& db : GuestReader::text_list(data, "undone"))
    out += "  " + quote_guest_line(db) + " back to the site's own data\n";
  // The next command is the program's own, its VM named by the person.
  if (const std::string next = member_or(data, "next", ""); !next.empty())
    out += "next: " + one_line(next) + "\n";
  return out;
}

}  // namespace tavrel::vm_restore
