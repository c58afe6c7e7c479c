// Digests of the configuration files development runs wrote, one small file per path.

#include "cli/src/services/dev_run/written_files.hpp"

#include <string>
#include <system_error>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

// Configuration files are small; a larger one is nobody's to replace in passing.
constexpr std::size_t kWrittenMaxBytes = std::size_t{4} << 20;

// One file per path, named by the digest of the path so any path fits a file name.
fs::path digest_file(const fs::path& config_dir, const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  return dev_written_dir(config_dir) / (sha256_hex(absolute.lexically_normal().string()) + ".sha256");
}

}  // namespace

fs::path dev_written_dir(const fs::path& config_dir) { return config_dir / "dev-written"; }

bool may_replace_written_file(const fs::path& config_dir, const fs::path& path, std::string_view text,
                              std::string_view marker) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (status.type() == fs::file_type::not_found) return true;
  if (ec || status.type() != fs::file_type::regular) return false;
  auto existing = read_file_text(path, kWrittenMaxBytes);
  if (!existing) return false;
  if (*existing == text) return true;
  if (!config_dir.empty()) {
    if (auto recorded = read_file_text(digest_file(config_dir, path), 256)) return *recorded == sha256_hex(*existing);
  }
  if (marker.empty()) return false;
  const std::string_view first = std::string_view(*existing).substr(0, existing->find('\n'));
  return first.find(marker) != std::string_view::npos;
}

void remember_written_file(const fs::path& config_dir, const fs::path& path, std::string_view text) {
  if (config_dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dev_written_dir(config_dir), ec);
  (void)write_state_file(digest_file(config_dir, path), sha256_hex(text));
}

}  // namespace tavrel
