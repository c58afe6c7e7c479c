// The checks of a manifest's values and of a catalogue as a whole.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "cli/src/base/text/utf8.hpp"

#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "devkit/src/app_manifest/app_manifest.hpp"
#include "devkit/src/kit/checks.hpp"

namespace tavrel::devkit {

namespace {

// Blank is Unicode white space, as everywhere in the kit.
bool blank(std::string_view s) { return trim_unicode_space(s).empty(); }

// Depth-first walk over the accepted manifests' dependencies; each closed cycle once.
class CycleFinder {
 public:
  // Both references are kept, not copied, so the manifests and the problem list must outlive the
  // finder. state_ and names_ are numbered like apps, and index_ leads from an app's name to that
  // number. Of two equal names try_emplace would keep the first, but parse_app_manifests has
  // already dropped later ones.
  CycleFinder(const std::vector<AppManifest>& apps, std::vector<std::string>& problems)
      : apps_(apps), problems_(problems), state_(apps.size(), State::kUnvisited) {
    for (std::size_t i = 0; i < apps.size(); ++i) {
      index_.try_emplace(apps[i].app, i);
      names_.push_back(apps[i].app);
    }
  }

  // Starting again from each app still unvisited also reaches cycles in parts of the graph that no
  // earlier start led to.
  void run() {
    for (std::size_t i = 0; i < apps_.size(); ++i) {
      if (state_[i] == State::kUnvisited) visit(i);
    }
  }

 private:
  // kOnPath marks an app whose dependencies are still being walked, so meeting it again closes a
  // cycle. kDone marks one walked to its end: two apps that share a dependency make no cycle.
  enum class State { kUnvisited, kOnPath, kDone };

  void visit(std::size_t i) {
    state_[i] = State::kOnPath;
    path_.push_back(i);
    for (const std::string& dep : apps_[i].depends_on) {
      auto found = index_.find(dep);
      // An unknown name is no edge of the graph. parse_app_manifests has reported it before the
      // walk starts.
      if (found == index_.end()) continue;
      const std::size_t j = found->second;
      if (state_[j] == State::kUnvisited) {
        visit(j);
      } else if (state_[j] == State::kOnPath) {
        // path_ holds the route from the start, so the cycle is its tail from j onwards. When a
        // and b depend on each other, the walk stands at b with path_ = [0, 1] and meets j = 0:
        // from is 0, the tail names a and b, and adding a again gives "a -> b -> a".
        const std::size_t from = static_cast<std::size_t>(std::find(path_.begin(), path_.end(), j) - path_.begin());
        std::vector<std::string> cycle = kit::cycle_path_names(path_, from, names_);
        cycle.push_back(apps_[j].app);
        problems_.push_back("dependency cycle detected: " + fmt::format("{}", fmt::join(cycle, " -> ")));
      }
    }
    state_[i] = State::kDone;
    path_.pop_back();
  }

  const std::vector<AppManifest>& apps_;
  std::vector<std::string>& problems_;
  std::vector<State> state_;
  std::vector<std::size_t> path_;
  std::vector<std::string> names_;
  std::map<std::string, std::size_t> index_;
};

// A manifest is read as one YAML value before it is read as the record, so a key given twice is
// the value's refusal: "duplicate entry with key `app`", where the record readers say "duplicate
// field". Every other parse error keeps the parser's words.
std::string document_error_text(const records::RecordError& error) {
  constexpr std::string_view kFieldWording = "duplicate field `";
  std::string text = error.placed();
  // The wording is changed only for an error without a place. The replaced length stops one short
  // of the pattern, so the opening backtick before the key stays in the text.
  if (error.place.empty() && text.starts_with(kFieldWording))
    text.replace(0, kFieldWording.size() - 1, "duplicate entry with key ");
  return text;
}

// The one clone address that dev.clone may hold. The suffix is taken off before it is added, so
// the repositories g/a and g/a.git both give an address ending in /g/a.git.
std::string expected_clone(std::string_view repository) {
  while (repository.size() >= 4 && repository.substr(repository.size() - 4) == ".git") repository.remove_suffix(4);
  return fmt::format("https://{}/{}.git", kPublicGitHost, repository);
}

}  // namespace

// No rule stops at the first breach, so one pass gathers all of them, and the order of these
// blocks is the order of the messages. Positions in the messages count from 0.
std::vector<std::string> check_app_manifest(const AppManifest& m) {
  std::vector<std::string> out;
  if (m.format != 1) out.push_back(fmt::format("format: {} is not supported (expected 1)", m.format));
  if (blank(m.app)) out.emplace_back("app: must not be empty");
  if (blank(m.product)) out.emplace_back("product: must not be empty");
  if (blank(m.repository)) out.emplace_back("repository: must not be empty");
  // Holds trimmed views into m.depends_on, so "b" and " b" count as the same dependency. The
  // messages print the entry as it was written, with its spaces.
  std::set<std::string_view> accepted;
  for (std::size_t i = 0; i < m.depends_on.size(); ++i) {
    const std::string_view d = trim_unicode_space(m.depends_on[i]);
    if (d.empty()) {
      out.push_back(fmt::format("depends_on[{}]: must not be empty", i));
    } else if (d == trim_unicode_space(m.app)) {
      out.push_back(fmt::format("depends_on[{}]: app {} cannot depend on itself", i, m.app));
    } else if (!accepted.insert(d).second) {
      out.push_back(fmt::format("depends_on[{}]: duplicate dependency {}", i, m.depends_on[i]));
    }
  }
  for (std::size_t i = 0; i < m.toolchain.size(); ++i) {
    const ToolchainReq& t = m.toolchain[i];
    if (blank(t.tool)) out.push_back(fmt::format("toolchain[{}].tool: must not be empty", i));
    // The comparison is exact, so "Windows" is refused. A tool without a platform passes.
    if (t.platform && *t.platform != "windows" && *t.platform != "linux" && *t.platform != "macos" && *t.platform != "any") {
      out.push_back(fmt::format("toolchain[{}].platform: invalid platform {} (expected one of: windows, linux, macos, any)", i,
                                *t.platform));
    }
  }
  for (std::size_t i = 0; i < m.databases.size(); ++i) {
    const DatabaseSpec& d = m.databases[i];
    const std::string db = fmt::format("databases[{}]", i);
    if (blank(d.role)) out.push_back(db + ".role: must not be empty");
    if (blank(d.default_name)) out.push_back(db + ".default_name: must not be empty");
    if (blank(d.lab_name)) out.push_back(db + ".lab_name: must not be empty");
    const ReplicationSpec& r = d.replication;
    // For a local database the mere presence of a publisher is refused, even a blank one. For the
    // other kinds a blank publisher counts as a missing one.
    if (r.kind == ReplicationKind::kLocal && r.publisher) {
      out.push_back(db + ".replication.publisher: must be omitted for local databases");
    } else if (r.kind != ReplicationKind::kLocal && (!r.publisher || blank(*r.publisher))) {
      out.push_back(fmt::format("{}.replication.publisher: required for {} replication", db,
                                r.kind == ReplicationKind::kTransactional ? "Transactional" : "Merge"));
    }
  }
  if (m.dev) {
    if (m.dev->clone && *m.dev->clone != expected_clone(m.repository)) {
      out.push_back(fmt::format("dev.clone: must match repository on {}", kPublicGitHost));
    }
    for (const std::string& problem : check_devfile(*m.dev)) out.push_back("dev." + problem);
  }
  return out;
}

// Three steps follow one another: text to value, value to record, record to checks. A failure in
// the first two gives a single problem and ends the reading, as there is no record to check; the
// checks can give several.
std::expected<AppManifest, std::vector<std::string>> parse_app_manifest(std::string_view yaml) {
  auto value = records::parse_yaml_strict(yaml);
  if (!value) return std::unexpected(std::vector<std::string>{document_error_text(value.error())});
  auto manifest = read_app_manifest(*value);
  if (!manifest) return std::unexpected(std::vector<std::string>{manifest.error()});
  std::vector<std::string> problems = check_app_manifest(*manifest);
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return std::move(*manifest);
}

std::expected<std::vector<AppManifest>, std::vector<std::string>> parse_app_manifests(
    const std::vector<ManifestFile>& files) {
  std::vector<std::string> problems;
  std::vector<AppManifest> accepted;
  // Runs parallel to accepted, so that later messages can name the file. The pointers lead into
  // files, which is why the loop binds its elements by reference.
  std::vector<const std::string*> accepted_files;
  std::set<std::string> names;
  for (const auto& [file, yaml] : files) {
    auto manifest = parse_app_manifest(yaml);
    if (!manifest) {
      for (const std::string& p : manifest.error()) problems.push_back(fmt::format("{}: {}", file, p));
      continue;
    }
    // Only a manifest that passed its own checks puts its name here, so one that failed is an
    // unknown app to those depending on it. A second manifest of the same name is dropped, and its
    // dependencies are not looked at.
    if (!names.insert(manifest->app).second) {
      problems.push_back(fmt::format("{}: duplicate app {}", file, manifest->app));
      continue;
    }
    accepted.push_back(std::move(*manifest));
    accepted_files.push_back(&file);
  }
  // This needs the full set of names, since a manifest may depend on one that comes later in the
  // input. The text is compared as written, spaces included.
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    for (const std::string& dep : accepted[i].depends_on) {
      if (!names.contains(dep)) problems.push_back(fmt::format("{}: depends_on references unknown app {}", *accepted_files[i], dep));
    }
  }
  if (!accepted.empty()) CycleFinder(accepted, problems).run();
  if (!problems.empty()) return std::unexpected(std::move(problems));
  return accepted;
}

}  // namespace tavrel::devkit
