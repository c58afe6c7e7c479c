/*
 * Answers questions about a loaded catalogue: which app has a name, a database or a repository,
 * what an app depends on, and which databases a backup file may belong to. The functions keep no
 * state and go through the manifests in the order given, so the first match wins where one result
 * is returned. Pointers in the results lead into the caller's manifests and are valid only as long
 * as those stay in place. Backup targets are found by matching the file name against the patterns
 * of each database, then ranked by how specific the match was. Repository lookups first bring both
 * sides to one normal form.
 */
#include "devkit/src/app_manifest/catalog_lookup.hpp"

#include <algorithm>
#include <set>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "devkit/src/kit/small.hpp"

namespace tavrel::devkit {

namespace {

// Turns UTF-8 into code points so that wildcard_match compares whole characters, not bytes. Only A
// to Z are folded: "DB" equals "db", but "Ü" and "ü" stay different. The loop needs a length of at
// least 1 from decode_utf8 to move on.
std::vector<char32_t> folded_scalars(std::string_view text) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_utf8(text, i);
    out.push_back(cp >= U'A' && cp <= U'Z' ? cp - U'A' + U'a' : cp);
    i += len;
  }
  return out;
}

// Measures how specific a pattern is by the characters it fixes: "DB_*.bak" gives 7 and "*" gives
// 0.
std::size_t non_star_count(std::string_view pattern) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < pattern.size();) {
    auto [cp, len] = decode_utf8(pattern, i);
    if (cp != U'*') ++n;
    i += len;
  }
  return n;
}

// The key has to start right after a slash: "a" fits the end of "g/a" but not of "g/ba". Equal
// texts do not count, so callers compare for equality themselves.
bool ends_with_segment(std::string_view path, std::string_view key) {
  return path.size() > key.size() && path.ends_with(key) && path[path.size() - key.size() - 1] == '/';
}

// The candidate view that the loose segment lookup of the kit reads.
struct SegmentCandidate {
  std::string_view app;
  std::string_view product;
  std::string_view repository;
  // Leads from the view that was hit back to the caller's manifest.
  const AppManifest* manifest;
};

}  // namespace

// The name has to match exactly, case and spaces included; null when no app has it.
const AppManifest* find_app(std::span<const AppManifest> manifests, std::string_view name) {
  for (const AppManifest& m : manifests) {
    if (m.app == name) return &m;
  }
  return nullptr;
}

// Looks at the databases an app owns, by either of their names and without regard to ASCII case.
// Names under shared_databases are not considered.
std::optional<std::pair<const AppManifest*, const DatabaseSpec*>> find_app_by_database(
    std::span<const AppManifest> manifests, std::string_view database) {
  for (const AppManifest& m : manifests) {
    for (const DatabaseSpec& db : m.databases) {
      if (ascii_iequal(db.lab_name, database) || ascii_iequal(db.default_name, database)) {
        return std::pair{&m, &db};
      }
    }
  }
  return std::nullopt;
}

// Lists the direct and indirect dependencies, each after those it depends on itself. If a depends
// on [b, c] and b on [c], the visit of b puts c out first, then b, and the later visit of c adds
// nothing: the result is [c, b]. Empty when the app is unknown.
std::vector<const AppManifest*> dependency_closure(std::span<const AppManifest> manifests,
                                                   std::string_view app) {
  std::vector<const AppManifest*> out;
  const AppManifest* start = find_app(manifests, app);
  if (start == nullptr) return out;
  // The start counts as visited from the beginning, so a cycle leading back to it does not put it
  // in its own closure.
  std::set<std::string> visited{start->app};
  auto visit = [&](auto& self, const std::string& name) -> void {
    const AppManifest* m = find_app(manifests, name);
    // Marking the app before going deeper is what ends the recursion on a cycle. Names without a
    // manifest are skipped.
    if (m == nullptr || !visited.insert(m->app).second) return;
    for (const std::string& dep : m->depends_on) self(self, dep);
    out.push_back(m);
  };
  for (const std::string& dep : start->depends_on) visit(visit, dep);
  return out;
}

std::vector<std::string> windows_services_for_databases(std::span<const AppManifest> manifests,
                                                        std::span<const std::string> databases) {
  // Both names of each owned database and the shared names count, so an app that merely uses a
  // database is selected too. The views point into the manifest.
  const auto database_names = [](const AppManifest& m) {
    std::vector<std::string_view> names;
    for (const DatabaseSpec& db : m.databases) {
      names.push_back(db.default_name);
      names.push_back(db.lab_name);
    }
    for (const auto& [name, access] : m.shared_databases) names.push_back(name);
    return names;
  };
  // The set removes services named by several apps and gives the result its sorted order.
  std::set<std::string> services;
  for (const AppManifest* m : kit::select_by_names(manifests, databases, database_names)) {
    services.insert(m->runtime.windows_services.begin(), m->runtime.windows_services.end());
  }
  return {services.begin(), services.end()};
}

// Only "*" is special and stands for any run of characters, also an empty one. On a mismatch the
// last star takes one character more and the comparison resumes behind it. For "a.b.bak" and
// "*.bak", the star first takes "a", then ".b" matches until "." meets "a"; the star grows to
// "a.b", and ".bak" fits the rest.
bool wildcard_match(std::string_view name_text, std::string_view pattern_text) {
  const std::vector<char32_t> name = folded_scalars(name_text);
  const std::vector<char32_t> pattern = folded_scalars(pattern_text);
  std::size_t n = 0;
  std::size_t p = 0;
  std::optional<std::size_t> star;  // the pattern position just after the last "*"
  std::size_t star_name = 0;        // where in the name that star's run ends for now
  while (n < name.size()) {
    // The star is tested before the plain comparison, so that it stays a wildcard even where the
    // name itself holds a "*".
    if (p < pattern.size() && pattern[p] == U'*') {
      star = ++p;
      star_name = n;
    } else if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
    } else if (star) {
      p = *star;
      n = ++star_name;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  return p == pattern.size();
}

std::vector<BackupTarget> match_backup_targets(std::span<const AppManifest> manifests,
                                               std::string_view backup_path) {
  std::string_view name = backup_path;
  {
    // Takes the last piece that is not empty, with both kinds of slash as separators, so
    // "x/db.bak/" gives "db.bak". A path of nothing but separators has no such piece and is used
    // whole.
    std::string_view rest = backup_path;
    std::optional<std::string_view> last;
    while (!rest.empty()) {
      const std::size_t cut = rest.find_first_of("/\\");
      const std::string_view piece = rest.substr(0, cut);
      if (!piece.empty()) last = piece;
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    if (last) name = *last;
  }

  std::vector<std::pair<std::size_t, BackupTarget>> candidates;
  for (const AppManifest& m : manifests) {
    for (const DatabaseSpec& db : m.databases) {
      // Being optional, it tells a match by "*", whose count is 0, from no match at all. Of
      // several matching patterns the most specific one counts.
      std::optional<std::size_t> specificity;
      for (const std::string& pattern : db.bak_patterns) {
        if (!wildcard_match(name, pattern)) continue;
        specificity = std::max(specificity.value_or(0), non_star_count(pattern));
      }
      if (!specificity) continue;
      // The services are looked up over the whole catalogue, so they include those of other apps
      // that share this database.
      const std::string names[] = {db.lab_name, db.default_name};
      candidates.emplace_back(*specificity,
                              BackupTarget{m.app, db.role, db.lab_name, db.default_name,
                                           windows_services_for_databases(manifests, names), db.restore_order,
                                           db.replication.kind != ReplicationKind::kLocal});
    }
  }
  // The most specific match comes first, then the lower restore_order, then app and role by name.
  // Being stable, the sort leaves full ties in catalogue order.
  std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    if (a.second.restore_order != b.second.restore_order) return a.second.restore_order < b.second.restore_order;
    if (a.second.app != b.second.app) return a.second.app < b.second.app;
    return a.second.role < b.second.role;
  });
  std::vector<BackupTarget> out;
  for (auto& c : candidates) out.push_back(std::move(c.second));
  return out;
}

// Trailing slashes have to go before the suffix, which would not be at the end otherwise: "
// /Group/App.git/ " becomes "Group/App.git", then "Group/App", and last "group/app".
std::string normalize_repository_path(std::string_view repository) {
  std::string_view s = trim_unicode_space(repository);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  s = trim_trailing_slashes(s);
  if (s.size() >= 4 && s.ends_with(".git")) s.remove_suffix(4);
  return ascii_lower(s);
}

// The key has to be normalised already, since only the manifest's side is brought to that form
// here.
bool repository_matches(std::string_view key, const AppManifest& manifest) {
  const std::string m = normalize_repository_path(manifest.repository);
  return m == key || ends_with_segment(m, key) || kit::repository_last_segment(m) == key;
}

std::vector<const AppManifest*> apps_sharing_repository(std::span<const AppManifest> manifests,
                                                        std::string_view repository) {
  std::vector<const AppManifest*> out;
  const std::string key = normalize_repository_path(repository);
  // An input such as "/" normalises to nothing, and a blank key names no repository.
  if (trim_unicode_space(key).empty()) return out;
  for (const AppManifest& m : manifests) {
    if (repository_matches(key, m)) out.push_back(&m);
  }
  return out;
}

namespace {

// Tries four rules from strict to loose: app name, repository path, product, last segment. Each
// runs over all candidates before the next begins, so an app name late in the catalogue beats a
// repository match early in it.
const AppManifest* find_repository_app(std::span<const AppManifest> manifests, std::string_view repository,
                                       bool with_recipe) {
  const std::string key = normalize_repository_path(repository);
  if (trim_unicode_space(key).empty()) return nullptr;
  std::vector<const AppManifest*> candidates;
  for (const AppManifest& m : manifests) {
    // With with_recipe set, manifests without a dev part are out before any rule runs, so they
    // cannot hide a looser match that has one.
    if (m.dev || !with_recipe) candidates.push_back(&m);
  }
  for (const AppManifest* m : candidates) {
    if (ascii_iequal(m->app, key)) return m;
  }
  for (const AppManifest* m : candidates) {
    const std::string repo = normalize_repository_path(m->repository);
    if (repo == key || ends_with_segment(repo, key)) return m;
  }
  for (const AppManifest* m : candidates) {
    if (ascii_iequal(m->product, key)) return m;
  }
  const std::size_t slash = key.rfind('/');
  // For the key "x/y/app" the segment is "app"; a key without a slash is used whole.
  const std::string_view seg = slash == std::string::npos ? std::string_view(key) : std::string_view(key).substr(slash + 1);
  std::vector<SegmentCandidate> views;
  for (const AppManifest* m : candidates) views.push_back({m->app, m->product, m->repository, m});
  const SegmentCandidate* hit = kit::find_app_by_segment(std::span<const SegmentCandidate>(views), seg);
  // hit points into the local views, so the manifest pointer it carries is returned instead.
  return hit == nullptr ? nullptr : hit->manifest;
}

}  // namespace

// An app that matches but has no development recipe is passed over, so the result, when not null,
// has its dev value set.
const AppManifest* find_dev_app_for_repository(std::span<const AppManifest> manifests,
                                               std::string_view repository) {
  return find_repository_app(manifests, repository, true);
}

// The same rules over all manifests, so the app found may have no dev value.
const AppManifest* find_app_for_repository(std::span<const AppManifest> manifests, std::string_view repository) {
  return find_repository_app(manifests, repository, false);
}

}  // namespace tavrel::devkit
