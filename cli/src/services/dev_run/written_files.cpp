// Digests of the configuration files development runs wrote, one small file per path.

#include "cli/src/services/dev_run/written_files.hpp"

#include <string>
#include <system_error>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/store/inside_folder.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/words.hpp"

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
  const fs::file_status status = link_status(path, ec);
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

std::expected<CheckoutFile, CommandError> look_at_checkout_file(const fs::path& config_dir, const fs::path& root,
                                                               const fs::path& relative, std::string_view text,
                                                               std::string_view marker) {
  CheckoutFile file;
  file.config_dir_ = config_dir;
  file.root_ = root;
  file.relative_ = relative;
  file.text_ = std::string(text);
  const fs::path lexical = root / relative;
  bool climbs = relative.has_root_name() || relative.has_root_directory();
  for (const fs::path& part : relative) climbs = climbs || part == "..";
  if (climbs || !ancestors_are_real_directories(root, relative)) {
    TAVREL_TRY_VOID(resolve_inside(root, relative));
    file.state_ = CheckoutFileState::kNotAFile;
    return file;
  }
  std::error_code ec;
  const fs::file_status status = link_status(lexical, ec);
  if (status.type() == fs::file_type::not_found) {
    file.state_ = CheckoutFileState::kAbsent;
  } else if (ec || status.type() != fs::file_type::regular) {
    file.state_ = CheckoutFileState::kNotAFile;
  } else if (const auto existing = read_file_text(lexical, kWrittenMaxBytes); existing && *existing == file.text_) {
    file.state_ = CheckoutFileState::kSame;
  } else {
    file.state_ = may_replace_written_file(config_dir, lexical, text, marker) ? CheckoutFileState::kRunsOwn
                                                                                : CheckoutFileState::kPersons;
  }
  return file;
}

std::expected<void, CommandError> write_checkout_file(const CheckoutFile& file, StateFileMode mode) {
  const fs::path lexical = file.root_ / file.relative_;
  // The same text is not written again, unless the file must come to be its owner's only.
  if (file.state_ == CheckoutFileState::kSame && mode == StateFileMode::kDefault) {
    remember_written_file(file.config_dir_, lexical, file.text_);
    return {};
  }
  const auto refused = [&](std::string_view why) {
    return fail(exit_code::kIncomplete, file.relative_.generic_string() + " is not written: " + std::string(why));
  };
  if (!file.writable() && file.state_ != CheckoutFileState::kSame)
    return refused("it is not the file the runs wrote there");
  // Folders that did not exist cannot be links: they are made where the path names them.
  std::error_code ec;
  if (file.relative_.has_parent_path()) fs::create_directories(lexical.parent_path(), ec);
  // Checked again at the write: a link put on the way since the look is never followed, not even
  // one that stays inside the checkout (it may lead into a tracked file).
  TAVREL_TRY(resolve_inside(file.root_, file.relative_));
  const fs::file_type now = link_status(lexical, ec).type();
  if (!ancestors_are_real_directories(file.root_, file.relative_) ||
      (now != fs::file_type::not_found && now != fs::file_type::regular))
    return refused("a link or another kind of file is on its way now");
  if (file.state_ == CheckoutFileState::kAbsent) {
    // Made as a new file: one that appeared since the look (another run's, or the person's) is
    // never replaced.
    const auto written = write_new_state_file(lexical, file.text_, mode);
    if (!written) return fail(std::move(written.error()));
    if (!*written) return refused("a file appeared there meanwhile");
  } else {
    TAVREL_TRY_VOID(write_state_file(lexical, file.text_, mode));
  }
  remember_written_file(file.config_dir_, lexical, file.text_);
  return {};
}

std::string kept_checkout_file_warning(std::string_view file, std::string_view would_write) {
  return std::string("kept ") + std::string(file) +
         ": it is not the file the last run wrote, so it may hold keys of your own; the run would have written " +
         std::string(would_write) + " (move the file aside to let the run write it)";
}

std::expected<void, CommandError> write_secret_config_file(Output& out, const fs::path& config_dir, const fs::path& root,
                                                           const std::string& file, std::string_view text,
                                                           const std::vector<std::pair<std::string, std::string>>& entries) {
  const CheckoutFile target = TAVREL_TRY(look_at_checkout_file(config_dir, root, file, text, kConfigFileMarker));
  if (target.writable() || target.state() == CheckoutFileState::kSame)
    return write_checkout_file(target, StateFileMode::kOwnerOnly);
  std::vector<std::string> names;
  for (const auto& [key, value] : entries) names.push_back(key);
  out.emit_warning(kept_checkout_file_warning(file, names.empty() ? std::string("no key") : join_texts(names, ", ")));
  return {};
}

}  // namespace tavrel
