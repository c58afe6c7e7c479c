#include <algorithm>
#include <chrono>
#include <cstdio>
// The common pieces of a dependency installation: the cache folder, the dependency folder
// check, the dependency's files as git sees them, the content key, markers and path locks.

#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <system_error>
#include <thread>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/hex.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/dev_deps/dev_deps.hpp"
#include "cli/src/services/dev_deps/identity.hpp"
#include "cli/src/services/dev_deps/npm.hpp"

namespace tavrel::dev_deps {
namespace fs = std::filesystem;

CommandError incomplete(std::string message) { return new_command_error(exit_code::kIncomplete, std::move(message)); }

void put_field(Sha256Stream& digest, std::string_view bytes) {
  const std::uint64_t size = bytes.size();
  char prefix[8];
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<char>((size >> (8 * i)) & 0xFF);
  digest.update(std::string_view(prefix, 8));
  digest.update(bytes);
}

std::string digest_hex(Sha256Stream& digest) {
  const Sha256Digest sum = digest.finish();
  return hex_encode(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

bool lies_inside(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

namespace {

std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

// Reads a whole file into `out` (reusing its buffer); false when it cannot be read.
bool read_whole_file(const fs::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return false;
  const auto size = in.tellg();
  if (size < 0) return false;
  out.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(out.data(), size);
  // A file that grew meanwhile is read whole; one that shrank is what it holds now.
  out.resize(static_cast<std::size_t>(in.gcount()));
  if (in.bad()) return false;
  char more[4096];
  while (in.read(more, sizeof more) || in.gcount() > 0) out.append(more, static_cast<std::size_t>(in.gcount()));
  return !in.bad();
}

}  // namespace

DependencyKind classify_dependency(const std::vector<std::string>& argv) {
  if (argv == std::vector<std::string>{"npm", "ci"}) return DependencyKind::kNpm;
  if (argv.size() != 6 || argv[0] != "python" || argv[1] != "-m" || argv[2] != "pip" || argv[3] != "install" ||
      argv[4] != ".")
    return DependencyKind::kUnsupported;
  std::string_view pin = argv[5];
  if (!pin.starts_with("uvicorn==")) return DependencyKind::kUnsupported;
  pin.remove_prefix(9);
  int groups = 0;
  std::size_t digits = 0;
  for (char c : pin) {
    if (c == '.') {
      if (digits == 0) return DependencyKind::kUnsupported;
      ++groups;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return DependencyKind::kUnsupported;
    }
  }
  if (digits == 0 || groups != 2) return DependencyKind::kUnsupported;
  return DependencyKind::kPython;
}

std::expected<fs::path, CommandError> dependency_cache_root(const Env& env) {
  std::optional<fs::path> base;
  bool home_form = false;
  if (auto v = env.get("XDG_CACHE_HOME"); v && !v->empty()) {
    base = fs::path(*v);
  } else if (auto l = env.get("LOCALAPPDATA"); l && !l->empty()) {
    base = fs::path(*l);
  } else if (auto h = env.get("HOME"); h && !h->empty()) {
    base = fs::path(*h);
    home_form = true;
  } else if (auto u = env.get("USERPROFILE")) {
    base = fs::path(*u);
    home_form = true;
  } else {
    return std::unexpected(incomplete("cannot locate your cache directory"));
  }
  if (!base->is_absolute()) return std::unexpected(incomplete("dependency cache directory must be absolute"));
  return home_form ? *base / ".cache" / "tavrel" / "dd" : *base / "tavrel" / "dd";
}

std::expected<void, CommandError> make_dependency_cache(const fs::path& root) {
  for (const fs::path& folder : {root.parent_path().parent_path(), root.parent_path(), root}) {
    std::error_code ec;
    if (fs::exists(link_status(folder, ec)) && !is_real_directory(folder))
      return std::unexpected(incomplete("dependency cache path is not a real directory"));
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(incomplete("cannot create dependency cache"));
  }
  return {};
}

std::expected<fs::path, CommandError> check_dependency_folder(const fs::path& repository_root, std::string_view dir) {
  auto unsafe = [] { return std::unexpected(incomplete("dependency directory is not a safe relative path")); };
  if (dir.empty() || dir.find(':') != std::string_view::npos || dir.find('\\') != std::string_view::npos)
    return unsafe();
  std::vector<std::string_view> parts;
  for (std::string_view rest = dir;;) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return unsafe();
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  fs::path at = repository_root;
  for (std::string_view part : parts) {
    at /= std::string(part);
    std::error_code ec;
    if (!fs::exists(link_status(at, ec)) || ec) return std::unexpected(incomplete("dependency directory is missing"));
    if (!is_real_directory(at))
      return std::unexpected(incomplete("dependency directory contains a symlink or is not a directory"));
  }
  auto canonical = canonicalize_path(at);
  if (!canonical) return std::unexpected(incomplete("cannot resolve dependency directory"));
  if (!lies_inside(repository_root, *canonical))
    return std::unexpected(incomplete("dependency directory is outside the repository"));
  return *canonical;
}

namespace {

// The key files as they stand when the key is made, each read from its folder held below the
// checkout's root: the checkout is shared with whatever else writes there (an agent, an editor),
// so a file may have become a link, a pipe or a folder since it was listed. Only a regular file
// is read, no link on its way is followed and nothing waits on a pipe. Consecutive files of one
// folder share its hold.
class KeyFileReader {
 public:
  explicit KeyFileReader(const fs::path& root) : root_(root) {}

  bool read(const std::string& relative, std::string& out) {
    const std::size_t slash = relative.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string() : relative.substr(0, slash);
    if (!held_ || folder != held_name_) {
      held_.reset();
      auto held = hold_folder_below(root_, folder);
      if (!held) return false;
      held_.emplace(std::move(*held));
      held_name_ = folder;
    }
    auto text = held_->read_file(std::string_view(relative).substr(slash + 1), std::numeric_limits<std::size_t>::max());
    if (!text) return false;
    out = std::move(*text);
    return true;
  }

 private:
  const fs::path& root_;
  std::optional<HeldFolder> held_;
  std::string held_name_;
};

}  // namespace

std::expected<std::string, CommandError> dependency_cache_key(const fs::path& repository_root,
                                                              const devkit::Dependency& dependency,
                                                              const std::vector<fs::path>& key_files,
                                                              const std::vector<std::string>& key_inputs) {
  Sha256Stream digest;
  put_field(digest, path_text(repository_root));
  put_field(digest, dependency.dir);
  for (const std::string& arg : dependency.argv) put_field(digest, arg);
  for (const std::string& input : key_inputs) put_field(digest, input);
  KeyFileReader files(repository_root);
  std::string content;
  for (const fs::path& file : key_files) {
    if (!lies_inside(repository_root, file)) return std::unexpected(incomplete("invalid dependency source path"));
    const std::string relative = path_text(file.lexically_relative(repository_root).generic_string());
    put_field(digest, relative);
    if (!files.read(relative, content)) return std::unexpected(incomplete("cannot read dependency source"));
    put_field(digest, content);
  }
  return digest_hex(digest);
}

namespace {

// A change this close to the look (or after it) may share its time stamp with a later change
// of the same size: such a look is not remembered. Two seconds covers the coarsest file systems.
constexpr std::int64_t kRacyWindowNs = 2'000'000'000;

// `put_field`'s bytes, gathered in `fields`.
void append_number(std::string& fields, std::uint64_t value) {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  fields.append(bytes, 8);
}

void append_field(std::string& fields, std::string_view bytes) {
  append_number(fields, bytes.size());
  fields.append(bytes);
}

// A path's bytes as a field, not copied where the system's paths are bytes already.
template <class Native>
void append_path(std::string& fields, const Native& native) {
  if constexpr (std::is_same_v<typename Native::value_type, char>)
    append_field(fields, native);
  else
    append_field(fields, fs::path(native).string());
}

bool is_key_text(std::string_view text) { return is_lower_hex(text, 64); }

}  // namespace

std::vector<fs::path> source_paths(const std::vector<SourceFile>& files) {
  std::vector<fs::path> paths;
  paths.reserve(files.size());
  for (const SourceFile& file : files) paths.emplace_back(file.path);
  return paths;
}

std::expected<std::string, CommandError> remembered_dependency_cache_key(const fs::path& cache_root,
                                                                         const fs::path& repository_root,
                                                                         const devkit::Dependency& dependency,
                                                                         const std::vector<SourceFile>& key_files,
                                                                         const std::vector<std::string>& key_inputs,
                                                                         std::int64_t looked_at_ns) {
  // What the key is made of, but the bytes: the same files under the same inputs.
  Sha256Stream shape;
  put_field(shape, "key-files-1");
  put_field(shape, path_text(repository_root));
  put_field(shape, dependency.dir);
  for (const std::string& arg : dependency.argv) put_field(shape, arg);
  for (const std::string& input : key_inputs) put_field(shape, input);
  // What the file system said of those files when they were listed, before any was read. The
  // fields are gathered and digested at once: thousands of small updates cost more than the hash.
  std::string shape_fields, seen_fields;
  shape_fields.reserve(key_files.size() * 96);
  seen_fields.reserve(key_files.size() * 40);
  bool racy = false;
  for (const SourceFile& file : key_files) {
    append_path(shape_fields, file.path);
    const FileIdentity& id = file.seen;
    append_number(seen_fields, id.size);
    append_number(seen_fields, static_cast<std::uint64_t>(id.modified_ns));
    append_number(seen_fields, static_cast<std::uint64_t>(id.changed_ns));
    append_number(seen_fields, id.inode);
    append_number(seen_fields, id.device);
    racy = racy || id.changed_ns >= looked_at_ns - kRacyWindowNs || id.modified_ns >= looked_at_ns - kRacyWindowNs;
  }
  shape.update(shape_fields);
  Sha256Stream seen;
  seen.update(seen_fields);
  const std::string shape_hex = digest_hex(shape);
  const std::string seen_hex = digest_hex(seen);
  const fs::path remembered = cache_root / ("k-" + shape_hex.substr(0, 16));
  {
    std::ifstream in(remembered, std::ios::binary);
    std::string shape_line, seen_line, key_line;
    if (in && std::getline(in, shape_line) && std::getline(in, seen_line) && std::getline(in, key_line) &&
        shape_line == shape_hex && seen_line == seen_hex && is_key_text(key_line))
      return key_line;
  }
  const std::string key =
      TAVREL_TRY(dependency_cache_key(repository_root, dependency, source_paths(key_files), key_inputs));
  if (racy) return key;
  replace_cache_file(remembered, shape_hex + '\n' + seen_hex + '\n' + key + '\n');
  return key;
}

bool dependency_file_order(const fs::path& a, const fs::path& b) { return dependency_file_order(a.native(), b.native()); }

bool dependency_file_order(const fs::path::string_type& x, const fs::path::string_type& y) {
  // Component by component is byte by byte with the separator below every other character.
  using Char = fs::path::value_type;
  auto rank = [](Char c) -> std::uint32_t {
    if (c == Char('/') || c == fs::path::preferred_separator) return 0;
    return static_cast<std::uint32_t>(static_cast<std::make_unsigned_t<Char>>(c)) + 1;
  };
  const std::size_t n = std::min(x.size(), y.size());
  // The common start, eight bytes at a time: the files of one dependency share a long one.
  constexpr std::size_t kStep = 8 / sizeof(Char);
  std::size_t i = 0;
  for (; i + kStep <= n; i += kStep) {
    std::uint64_t wx = 0, wy = 0;
    std::memcpy(&wx, x.data() + i, 8);
    std::memcpy(&wy, y.data() + i, 8);
    if (wx != wy) break;
  }
  while (i < n && x[i] == y[i]) ++i;
  if (i == n) return x.size() < y.size();
  return rank(x[i]) < rank(y[i]);
}

void sort_dependency_files(std::vector<fs::path>& files) {
  std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return dependency_file_order(a, b); });
  files.erase(std::unique(files.begin(), files.end(),
                          [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); }),
              files.end());
}

void sort_dependency_files(std::vector<SourceFile>& files) {
  auto by_path = [](const SourceFile& a, const SourceFile& b) { return dependency_file_order(a.path, b.path); };
  if (!std::is_sorted(files.begin(), files.end(), by_path)) std::sort(files.begin(), files.end(), by_path);
  files.erase(std::unique(files.begin(), files.end(),
                          [](const SourceFile& a, const SourceFile& b) { return a.path == b.path; }),
              files.end());
}

std::mutex& path_lock(const fs::path& path) {
  static std::mutex table_mu;
  static std::map<fs::path::string_type, std::unique_ptr<std::mutex>> table;
  std::lock_guard lock(table_mu);
  auto& slot = table[path.native()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

void emit_dependency_step(Output& out, std::string_view kind, std::string_view message, const nlohmann::json& args) {
  out.emit_keyed_step("dev.deps." + std::string(kind), args, message);
}

bool marker_holds_key(const fs::path& marker, std::string_view key) {
  if (!is_real_file(marker)) return false;
  std::error_code ec;
  const auto size = fs::file_size(marker, ec);
  if (ec || size > 128) return false;
  const auto content = read_file_text(marker, 128);
  return content && *content == key;
}

std::expected<void, CommandError> write_dependency_marker(const fs::path& marker, std::string_view key) {
  auto written = write_new_state_file(marker, key);
  if (!written || !*written) return std::unexpected(incomplete("cannot record installed dependencies"));
  return {};
}

fs::path last_listing_file(const fs::path& cache_root, const fs::path& dir) {
  Sha256Stream digest;
  put_field(digest, "listing-1");
  put_field(digest, path_text(dir));
  return cache_root / ("l-" + digest_hex(digest).substr(0, 16));
}

namespace {

// The install lock is no source: one left by a killed run must not change the key.
bool is_install_lock(std::string_view name) {
  if (!name.ends_with(kInstallLockName)) return false;
  return name.size() == kInstallLockName.size() || name[name.size() - kInstallLockName.size() - 1] == '/';
}

// The names of git's NUL-separated answer, empty ones and install locks left out.
std::vector<std::string_view> split_names(std::string_view names) {
  std::vector<std::string_view> split;
  for (std::size_t start = 0; start < names.size();) {
    std::size_t end = names.find('\0', start);
    if (end == std::string_view::npos) end = names.size();
    const std::string_view name = names.substr(start, end - start);
    if (!name.empty() && !is_install_lock(name)) split.push_back(name);
    start = end + 1;
  }
  return split;
}

}  // namespace

namespace {

// The text of `root / name` for a plain relative name, joined as text where the system's
// paths are bytes.
template <class Path>
typename Path::string_type joined_path(const Path& root, std::string_view name) {
  if constexpr (std::is_same_v<typename Path::value_type, char>) {
    std::string joined;
    joined.reserve(root.native().size() + 1 + name.size());
    joined += root.native();
    joined += '/';
    joined += name;
    return joined;
  } else {
    return (root / name).native();
  }
}

// The files of git's `names` (relative to the root, under `dir`): canonical, sorted, each with
// what its one look saw. A name under `dir` reached folder by folder without a link lies inside
// `dir` as named and is canonical when the root is, so one look says all; any other is resolved
// the long way.
std::expected<std::vector<SourceFile>, CommandError> resolve_listed_files(const fs::path& repository_root,
                                                                          bool root_is_canonical, const fs::path& dir,
                                                                          std::string_view under,
                                                                          const std::vector<std::string_view>& names) {
  std::vector<std::optional<FileIdentity>> looked;
  if (root_is_canonical) looked = look_files_below(repository_root, names);
  std::vector<SourceFile> files;
  files.reserve(names.size());
  // Per folder as git names it: its canonical path and whether that lies inside `dir`.
  std::unordered_map<fs::path::string_type, std::pair<fs::path, bool>> canonical_folders;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = names[i];
    if (root_is_canonical && looked[i] && name.starts_with(under)) {
      if (looked[i]->kind != FileKind::kRegular)
        return std::unexpected(incomplete("dependency source contains a non-file or symlink"));
      files.push_back({joined_path(repository_root, name), *looked[i]});
      continue;
    }
    const fs::path path = repository_root / name;
    std::error_code ec;
    const auto status = link_status(path, ec);
    if (ec || !fs::exists(status)) return std::unexpected(incomplete("dependency source changed while being read"));
    if (status.type() != fs::file_type::regular)
      return std::unexpected(incomplete("dependency source contains a non-file or symlink"));
    // The file itself is no link, so its canonical path is its folder's followed by its name;
    // each folder is resolved once however many files it holds.
    const fs::path folder = path.parent_path();
    auto known = canonical_folders.find(folder.native());
    if (known == canonical_folders.end()) {
      auto resolved = canonicalize_path(folder);
      if (!resolved) return std::unexpected(incomplete("cannot resolve dependency source"));
      const bool inside = lies_inside(dir, *resolved);
      known = canonical_folders.emplace(folder.native(), std::pair(std::move(*resolved), inside)).first;
    }
    fs::path canonical = known->second.first / path.filename();
    // A file of a folder inside `dir` is inside it too; any other is checked whole.
    if (!known->second.second && !lies_inside(dir, canonical))
      return std::unexpected(incomplete("dependency source points outside its directory"));
    const std::optional<FileIdentity> id = file_identity(canonical);
    if (!id) return std::unexpected(incomplete("dependency source changed while being read"));
    // Windows' links and junctions look like what they point at to the status above.
    if (id->kind != FileKind::kRegular) return std::unexpected(incomplete("dependency source contains a non-file or symlink"));
    files.push_back({canonical.native(), *id});
  }
  sort_dependency_files(files);
  if (files.empty()) return std::unexpected(incomplete("dependency source has no files"));
  return files;
}

}  // namespace

std::expected<SourceListing, CommandError> list_dependency_source(CommandRunner& runner, const fs::path& repository_root,
                                                                 const fs::path& dir,
                                                                 const std::optional<fs::path>& last_listing) {
  if (!lies_inside(repository_root, dir)) return std::unexpected(incomplete("dependency source is outside repository"));
  std::string relative = dir.lexically_relative(repository_root).generic_string();
  if (relative.empty()) relative = ".";
  const std::string under = relative == "." ? std::string() : relative + "/";
  SourceListing listing;
  // Before git looks: a file changed while it lists is changed after this time.
  listing.looked_at_ns = file_clock_now_ns();
  const auto canonical_root = canonicalize_path(repository_root);
  const bool root_is_canonical = canonical_root && canonical_root->native() == repository_root.native();
  // The files git named last time are looked at while it lists them again: most runs it names
  // the same ones, and then their looks cost no time of their own.
  std::string previous;
  if (last_listing && !read_whole_file(*last_listing, previous)) previous.clear();
  const std::vector<std::string_view> previous_names = split_names(previous);
  std::optional<std::expected<std::vector<SourceFile>, CommandError>> ahead;
  std::jthread looking_ahead;
  if (!previous_names.empty()) {
    // No thread to spare, or a look that failed: the files are looked at once git has listed them.
    auto started = start_guarded_thread<std::jthread>("the look ahead at dependency files", [&] {
      ahead = resolve_listed_files(repository_root, root_is_canonical, dir, under, previous_names);
    });
    if (started) looking_ahead = std::move(*started);
  }
  RunRequest request = outside_code_run();
  request.program = "git";
  request.args = {"ls-files", "-z", "--cached", "--others", "--exclude-standard", "--", relative};
  request.cwd = repository_root;
  request.raw_stdout = true;
  request.max_output = kNoOutputCap;
  clear_git_env(request);
  auto listed = runner.run(request);
  if (looking_ahead.joinable()) looking_ahead.join();
  if (!listed || !listed->success) return std::unexpected(incomplete("cannot list dependency source"));
  const std::string& names = listed->stdout_text;
  if (!is_valid_utf8(names)) return std::unexpected(incomplete("dependency source has unsupported paths"));
  if (ahead && names == previous) {
    if (!*ahead) return std::unexpected(std::move(ahead->error()));
    listing.files = std::move(ahead->value());
    return listing;
  }
  listing.files = TAVREL_TRY(resolve_listed_files(repository_root, root_is_canonical, dir, under, split_names(names)));
  if (last_listing) replace_cache_file(*last_listing, names);
  return listing;
}

bool is_packaging_file(const fs::path& path) {
  const std::string name = path.filename().string();
  if (!is_valid_utf8(name)) return false;
  static constexpr std::string_view kExact[] = {"pyproject.toml", "setup.py", "setup.cfg",    "uv.lock",
                                                "poetry.lock",    "Pipfile",  "Pipfile.lock", "pylock.toml"};
  for (std::string_view exact : kExact)
    if (name == exact) return true;
  if (!name.ends_with(".txt")) return false;
  if (name.starts_with("requirements") || name.starts_with("constraints")) return true;
  return path.parent_path().filename() == "requirements";
}

std::expected<std::string, CommandError> select_toolchain_entry(const std::vector<std::string>& toolchain,
                                                                std::string_view tool) {
  for (const std::string& entry : toolchain) {
    if (!entry.starts_with(tool) || entry.size() <= tool.size() || entry[tool.size()] != '@') continue;
    const std::string_view version = std::string_view(entry).substr(tool.size() + 1);
    if (version == "latest") return entry;
    std::size_t digits = 0;
    for (char c : version) {
      if (c == '.') {
        if (digits == 0) return std::unexpected(incomplete("invalid selected toolchain version"));
        digits = 0;
      } else if (c >= '0' && c <= '9') {
        ++digits;
      } else {
        return std::unexpected(incomplete("invalid selected toolchain version"));
      }
    }
    if (digits == 0) return std::unexpected(incomplete("invalid selected toolchain version"));
    return entry;
  }
  return std::unexpected(incomplete("missing " + std::string(tool) + " toolchain"));
}

std::expected<std::string, CommandError> probe_tool_version(InstallerRunner& installers,
                                                             const std::vector<std::string>& entries,
                                                             std::string_view tool, const fs::path& repository_root) {
  std::vector<std::string> args = {"--no-config", "--no-hooks", "exec"};
  args.insert(args.end(), entries.begin(), entries.end());
  args.push_back("--");
  args.emplace_back(tool);
  args.push_back("--version");
  auto printed = installers.capture_tool_output("mise", args, repository_root);
  if (!printed) return std::unexpected(incomplete("cannot inspect " + std::string(tool) + " version"));
  std::string_view answer = *printed;
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.front()))) answer.remove_prefix(1);
  while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) answer.remove_suffix(1);
  bool valid = !answer.empty();
  for (char c : answer)
    if (!(c >= '0' && c <= '9') && c != '.' && c != 'v') valid = false;
  if (!valid) return std::unexpected(incomplete(std::string(tool) + " returned an invalid version"));
  return std::string(tool) + "@" + std::string(answer);
}

namespace {

// A value of an npm configuration line as npm's reader takes it back: bare when it holds only
// what that reader keeps as written (letters, digits, any non-ASCII character, a blank inside and
// "-_./:\\~+@%,=", no two backslashes together), else a JSON string, which it decodes. None for a
// line break, which ends the line, or a "${", which npm fills from the environment in either form.
std::optional<std::string> npmrc_value(std::string_view text) {
  if (text.find_first_of("\r\n") != std::string_view::npos || text.find("${") != std::string_view::npos)
    return std::nullopt;
  const bool bare = !text.empty() && text.front() != ' ' && text.back() != ' ' &&
                    text.find("\\\\") == std::string_view::npos && std::ranges::all_of(text, [](char c) {
                      return static_cast<unsigned char>(c) >= 0x80 || is_ascii_alnum(c) ||
                             std::string_view("-_./:\\~+@%,= ").find(c) != std::string_view::npos;
                    });
  if (bare) return std::string(text);
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::expected<EnvPairs, CommandError> write_npm_proxy_config(const NpmProxy& proxy, const fs::path& cache_root) {
  // npm fetches what lockfiles record under the public registry's host through the proxy.
  static constexpr std::string_view kPublicRegistryHost = "registry.npmjs.org";
  const auto registry = npmrc_value(proxy.registry);
  if (!registry) return std::unexpected(incomplete("the lab's npm proxy address cannot be given to npm"));
  std::string content = "registry=" + *registry + "\n";
  content += "replace-registry-host=" + std::string(kPublicRegistryHost) + "\n";
  if (proxy.ca_file) {
    const auto ca = npmrc_value(path_text(proxy.ca_file->path()));
    if (!ca) return std::unexpected(incomplete("the lab CA path cannot be given to npm"));
    content += "cafile=" + *ca + "\n";
  }
  const fs::path file = cache_root / "npm-proxy.npmrc";
  const auto existing = read_file_text(file);
  if (!existing || *existing != content) {
    if (!write_state_file(file, content))
      return std::unexpected(incomplete("cannot write the npm configuration in the dependency cache"));
  }
  return EnvPairs{{"NPM_CONFIG_USERCONFIG", file.string()}};
}

}  // namespace tavrel::dev_deps
