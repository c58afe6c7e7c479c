// The one writer of checkouts: the look and the write through held folders, and the records of
// what the runs wrote.

#include "cli/src/services/dev_run/written_files.hpp"

#include <chrono>
#include <string>
#include <system_error>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/store/inside_folder.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

// Configuration files are small; a larger one is nobody's to replace in passing.
constexpr std::size_t kWrittenMaxBytes = std::size_t{4} << 20;

// A record that no run has written again for this long goes: a file it stood for is then kept
// as the person's, which loses nothing.
constexpr auto kRecordLife = std::chrono::hours(24 * 400);

// The record of one content a run wrote at one path of a checkout, named by both: a checkout
// moved, copied or reached through another path finds it, and no other file's content does.
fs::path written_record(const fs::path& config_dir, const fs::path& relative, std::string_view content) {
  const std::string key = relative.lexically_normal().generic_string() + "\n" + sha256_hex(content);
  return dev_written_dir(config_dir) / (sha256_hex(key) + ".written");
}

// The record earlier runs kept instead: the digest of what they last wrote at the absolute path.
bool recorded_at_path(const fs::path& config_dir, const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  const auto recorded =
      read_file_text(dev_written_dir(config_dir) / (sha256_hex(absolute.lexically_normal().string()) + ".sha256"), 256);
  return recorded && *recorded == sha256_hex(content);
}

bool recorded_as_written(const fs::path& config_dir, const fs::path& root, const fs::path& relative,
                         std::string_view content) {
  std::error_code ec;
  return fs::is_regular_file(written_record(config_dir, relative, content), ec) ||
         recorded_at_path(config_dir, root / relative, content);
}

// Records `text` as written at `relative`, and lets go of records no run has renewed for long.
// A failure is not reported: the next run then takes the file for the person's and keeps it,
// which loses nothing.
void remember_written(const fs::path& config_dir, const fs::path& relative, std::string_view text) {
  if (config_dir.empty()) return;
  const fs::path folder = dev_written_dir(config_dir);
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code old;
    if (it->path().extension() == ".written" && now - fs::last_write_time(it->path(), old) > kRecordLife && !old)
      fs::remove(it->path(), old);
  }
  (void)write_state_file(written_record(config_dir, relative, text), relative.generic_string() + "\n");
}

std::unexpected<CommandError> checkout_refusal(const fs::path& relative, std::string_view why) {
  return fail(exit_code::kIncomplete, relative.generic_string() + " is not written: " + std::string(why));
}

std::unexpected<CommandError> checkout_failure(const fs::path& shown, std::error_code error) {
  return fail(exit_code::kUnexpected, shown.string() + ": " + error.message());
}

// Whether the regular file `name` of `folder` holds exactly `text`.
bool same_file_there(const HeldFolder& folder, const std::string& name, std::string_view text) {
  const auto there = folder.read_file(name, text.size());
  return there && *there == text;
}

bool link_or_kind(std::error_code error) {
  return error == std::errc::too_many_symbolic_link_levels || error == std::errc::not_a_directory;
}

}  // namespace

fs::path dev_written_dir(const fs::path& config_dir) { return config_dir / "dev-written"; }

std::expected<CheckoutFile, CommandError> look_at_checkout_file(const fs::path& config_dir, const fs::path& root,
                                                               const fs::path& relative, std::string_view text,
                                                               std::string_view marker) {
  CheckoutFile file;
  file.config_dir_ = config_dir;
  file.root_ = root;
  file.relative_ = relative;
  file.text_ = std::string(text);
  std::vector<std::string> parts;
  bool climbs = relative.has_root_name() || relative.has_root_directory();
  for (const fs::path& part : relative) {
    if (part.empty() || part == ".") continue;
    climbs = climbs || !is_plain_entry_name(part.string());
    parts.push_back(part.string());
  }
  // The refusal names the step that leads out, as every writer into a folder it does not own.
  if (climbs || parts.empty()) {
    TAVREL_TRY(resolve_inside(root, relative));
    return checkout_refusal(relative, "it is not a plain path inside the checkout");
  }
  file.name_ = parts.back();
  parts.pop_back();
  auto held = hold_folder(root);
  if (!held) return checkout_failure(root, held.error());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto next = held->folder(parts[i]);
    if (next) {
      held = std::move(next);
      continue;
    }
    if (next.error() == std::errc::no_such_file_or_directory) {
      file.missing_.assign(parts.begin() + static_cast<std::ptrdiff_t>(i), parts.end());
      file.folder_ = std::move(*held);
      file.state_ = CheckoutFileState::kAbsent;
      return file;
    }
    if (!link_or_kind(next.error())) return checkout_failure(root / relative, next.error());
    // A link that leads out is refused by name; one that stays inside is only not followed.
    TAVREL_TRY(resolve_inside(root, relative));
    file.state_ = CheckoutFileState::kNotAFile;
    return file;
  }
  file.folder_ = std::move(*held);
  const auto entry = file.folder_->look(file.name_);
  if (!entry) return checkout_failure(root / relative, entry.error());
  if (entry->kind == HeldKind::kAbsent) {
    file.state_ = CheckoutFileState::kAbsent;
    return file;
  }
  if (entry->kind != HeldKind::kFile) {
    file.state_ = CheckoutFileState::kNotAFile;
    return file;
  }
  const auto existing = file.folder_->read_file(file.name_, kWrittenMaxBytes);
  if (!existing) {
    file.state_ = CheckoutFileState::kPersons;
    return file;
  }
  file.seen_ = sha256_hex(*existing);
  if (*existing == file.text_) {
    file.state_ = CheckoutFileState::kSame;
  } else if (!config_dir.empty()) {
    file.state_ = recorded_as_written(config_dir, root, relative, *existing) ? CheckoutFileState::kRunsOwn
                                                                              : CheckoutFileState::kPersons;
  } else {
    const std::string_view first = std::string_view(*existing).substr(0, existing->find('\n'));
    file.state_ = !marker.empty() && first.find(marker) != std::string_view::npos ? CheckoutFileState::kRunsOwn
                                                                                  : CheckoutFileState::kPersons;
  }
  return file;
}

std::expected<void, CommandError> write_checkout_file(const CheckoutFile& file, StateFileMode mode) {
  const fs::path shown = file.root_ / file.relative_;
  // The same text is not written again, unless the file must come to be its owner's only.
  if (file.state_ == CheckoutFileState::kSame && mode == StateFileMode::kDefault) {
    remember_written(file.config_dir_, file.relative_, file.text_);
    return {};
  }
  if (!file.writable() && file.state_ != CheckoutFileState::kSame)
    return checkout_refusal(file.relative_, "it is not the file the runs wrote there");
  if (!file.folder_) return checkout_refusal(file.relative_, "it was not looked at");
  constexpr std::string_view kInTheWay = "a link or another kind of file is on its way now";
  // Each missing folder is made inside the one held above it and opened without following a
  // link: one that stands there meanwhile, a link above all, is never gone through.
  std::optional<HeldFolder> made;
  const HeldFolder* folder = &*file.folder_;
  for (const std::string& part : file.missing_) {
    auto next = folder->make_folder(part, HeldMode::plain(0777), IfThere::kOpen);
    if (!next) return link_or_kind(next.error()) ? checkout_refusal(file.relative_, kInTheWay) : checkout_failure(shown, next.error());
    made = std::move(*next);
    folder = &*made;
  }
  const HeldMode held_mode = held_mode_of(mode);
  if (file.state_ == CheckoutFileState::kAbsent) {
    // Made as a new file: one that appeared since the look (another run's, or the person's) is
    // never replaced.
    const auto written = folder->create_new_file(file.name_, file.text_, held_mode);
    if (!written) return checkout_failure(shown, written.error());
    // The file that appeared may be another run's write of the very same text (two starts of
    // one checkout at once): then this write is done, as if it had been the first.
    if (!*written && !same_file_there(*folder, file.name_, file.text_))
      return checkout_refusal(file.relative_, "a file appeared there meanwhile");
    if (!*written && mode != StateFileMode::kDefault) {
      // Its text is this run's own, so it may be written again to come to be its owner's only.
      if (auto error = folder->replace_file(file.name_, file.text_, held_mode)) return checkout_failure(shown, error);
    }
  } else {
    // The file the look judged, read again where it is replaced.
    const auto now = folder->look(file.name_);
    if (!now) return checkout_failure(shown, now.error());
    if (now->kind != HeldKind::kFile) return checkout_refusal(file.relative_, kInTheWay);
    const auto again = folder->read_file(file.name_, kWrittenMaxBytes);
    if (!again || sha256_hex(*again) != file.seen_) return checkout_refusal(file.relative_, "it changed since it was looked at");
    if (auto error = folder->replace_file(file.name_, file.text_, held_mode)) return checkout_failure(shown, error);
  }
  remember_written(file.config_dir_, file.relative_, file.text_);
  return {};
}

std::expected<std::string, std::error_code> read_checkout_file(const fs::path& root, const fs::path& relative,
                                                              std::size_t max_bytes) {
  const fs::path name = relative.filename();
  if (name.empty() || !is_plain_entry_name(name.string())) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto folder = hold_folder_below(root, relative.parent_path());
  if (!folder) return std::unexpected(folder.error());
  return folder->read_file(name.string(), max_bytes);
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
