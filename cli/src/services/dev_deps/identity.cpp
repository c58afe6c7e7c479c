// Tool versions kept between runs: a record per toolchain fingerprint, a digest over the state
// of mise's folders of the requested tools, so that an unchanged toolchain starts no mise.

#include <chrono>
#include <system_error>
#include "cli/src/base/host/process_stamp.hpp"

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/dev_deps/identity.hpp"
#include "cli/src/services/dev_deps/npm.hpp"

namespace tavrel::dev_deps {
namespace fs = std::filesystem;

namespace {

// Spares a run the start of a tool by keeping the probed version in a small file that is valid
// only while a fingerprint of the install folders stays the same. cached_tool_version goes through
// cached_identity, which computes the fingerprint, looks for a matching record and otherwise
// probes and writes one. Whatever prevents a fingerprint, such as a spec that is no plain number
// or a missing folder, leads to a probe without a record. Kept and fresh values pass the same
// check of their form before they are returned.
bool accepted_spec(std::string_view name, std::string_view version) {
  if (name.empty() || version.empty()) return false;
  for (char c : name)
    if (c < 'a' || c > 'z') return false;
  // Counts the digits since the last dot, so 3.11 passes while 3..1 and 3. do not. The version
  // becomes part of a path, and this rule also keeps ".." and separators out of it.
  std::size_t digits = 0;
  for (char c : version) {
    if (c == '.') {
      if (digits == 0) return false;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return digits > 0;
}

}  // namespace

std::optional<std::string> mtime_nanos_text(const fs::path& path) {
  std::error_code ec;
  const auto time = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  // The epoch of file_clock is left to the implementation, so the time is converted to the system
  // clock before it is counted from 1970.
  const auto system = std::chrono::file_clock::to_sys(time);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(system.time_since_epoch()).count();
  if (nanos < 0) return std::nullopt;
  return std::to_string(nanos);
}

// Covers, for each spec, the pin, the resolved version folder, two modification times and the
// names beside it. The order of specs counts: the same pins in another order give another
// fingerprint.
std::optional<std::string> toolchain_fingerprint(const fs::path& data_root, std::string_view seed,
                                                 const std::vector<std::string>& specs) {
  auto installs = canonicalize_path(data_root / "installs");
  if (!installs) return std::nullopt;
  Sha256Stream digest;
  // The seed keeps different values over the same specs apart; cached_tool_version passes the
  // tool's name.
  put_field(digest, seed);
  for (const std::string& pin : specs) {
    // Splits at the first @, so a second one lands in the version and is refused there.
    const auto at = pin.find('@');
    if (at == std::string::npos) return std::nullopt;
    const std::string name = pin.substr(0, at);
    const std::string version = pin.substr(at + 1);
    if (!accepted_spec(name, version)) return std::nullopt;
    const fs::path tool = *installs / name;
    auto chosen = canonicalize_path(tool / version);
    std::error_code ec;
    // A version may be a link: node/20 leading to node/20.1.0 resolves to a folder whose parent is
    // still node. A link that leads out of the tool's folder fails this comparison, which relies
    // on installs being resolved too.
    if (!chosen || !fs::is_directory(*chosen, ec) || chosen->parent_path() != tool) return std::nullopt;
    std::vector<std::string> names;
    fs::directory_iterator it(tool, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return std::nullopt;
      names.push_back(utf8_lossy(it->path().filename().string()));
    }
    // Directory order is unspecified; unsorted, an unchanged folder could give a different digest.
    std::sort(names.begin(), names.end());
    std::string joined;
    // The slash cannot occur in a file name, so the names a and b joined differ from a single name
    // ab.
    for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? "/" : "") + names[i];
    auto tool_time = mtime_nanos_text(tool);
    auto chosen_time = mtime_nanos_text(*chosen);
    if (!tool_time || !chosen_time) return std::nullopt;
    put_field(digest, pin);
    put_field(digest, utf8_lossy(chosen->string()));
    put_field(digest, *tool_time);
    put_field(digest, *chosen_time);
    put_field(digest, joined);
  }
  return digest_hex(digest);
}

std::optional<std::string> read_identity_record(const fs::path& record, std::string_view fingerprint) {
  // Looked at itself: no folder, link or junction (nor any other reparse point on Windows).
  const auto seen = file_identity(record);
  // The size is checked here and limited again in the read, since the file can grow in between.
  if (!seen || seen->kind != FileKind::kRegular || seen->size > 4096) return std::nullopt;
  const auto read = read_file_text(record, 4096);
  if (!read) return std::nullopt;
  const std::string& text = *read;
  if (!is_valid_utf8(text)) return std::nullopt;
  const auto nl = text.find('\n');
  // The whole fingerprint is compared because the file name carries only its first 12 characters,
  // which two fingerprints may share.
  if (nl == std::string::npos || std::string_view(text).substr(0, nl) != fingerprint) return std::nullopt;
  return text.substr(nl + 1);
}

// A failed write is ignored: without a record the next run simply probes again.
void replace_cache_file(const fs::path& file, std::string_view bytes) {
  // The one writer of state files: a writer killed between its write and its rename leaves a
  // temporary the next write of the file sweeps, never one that stays for good.
  (void)write_state_file(file, bytes);
}

// The fingerprint is hex and has no line break, so the reader can split at the first one and the
// identity may contain more.
void write_identity_record(const fs::path& record, std::string_view fingerprint, std::string_view identity) {
  std::string text(fingerprint);
  text += '\n';
  text += identity;
  replace_cache_file(record, text);
}

std::expected<std::string, CommandError> cached_identity(
    const fs::path& cache_root, const std::optional<fs::path>& mise_data, std::string_view seed,
    const std::vector<std::string>& specs, const std::function<std::expected<std::string, CommandError>()>& probe) {
  std::optional<std::string> fingerprint;
  if (mise_data) fingerprint = toolchain_fingerprint(*mise_data, seed, specs);
  if (!fingerprint) return probe();
  const fs::path record = cache_root / ("id-" + fingerprint->substr(0, 12));
  if (auto kept = read_identity_record(record, *fingerprint)) return *kept;
  // A probe that fails returns its error here, before anything is written.
  std::string value = TAVREL_TRY(probe());
  write_identity_record(record, *fingerprint, value);
  return value;
}

std::expected<std::string, CommandError> cached_tool_version(const fs::path& cache_root,
                                                             const std::optional<fs::path>& mise_data,
                                                             const fs::path& repository_root,
                                                             const std::vector<std::string>& entries,
                                                             std::string_view tool, InstallerRunner& installers) {
  const std::string value = TAVREL_TRY(cached_identity(
      cache_root, mise_data, tool, entries, [&] { return probe_tool_version(installers, entries, tool, repository_root); }));
  const std::string prefix = std::string(tool) + "@";
  bool valid = value.starts_with(prefix) && value.size() > prefix.size();
  for (std::size_t i = prefix.size(); valid && i < value.size(); ++i) {
    const char c = value[i];
    if (!(c >= '0' && c <= '9') && c != '.' && c != 'v') valid = false;
  }
  if (!valid) return std::unexpected(incomplete(std::string(tool) + " returned an invalid version"));
  return value;
}

}  // namespace tavrel::dev_deps
