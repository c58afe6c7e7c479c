#pragma once
// The configuration files development runs write into a person's checkout (".env" and the
// like, the toolchain's pins): a digest of what the runs last wrote at each path is kept in the
// configuration folder's "dev-written", so a run replaces only its own file and never one the
// person changed or made.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/state_file.hpp"

namespace tavrel {

/// The words the header of a run's configuration file begins with: one written before the
/// digests were kept counts as the runs' own by them.
inline constexpr std::string_view kConfigFileMarker = "Written by `tavrel dev ";

/// The folder "dev-written" of the configuration folder.
std::filesystem::path dev_written_dir(const std::filesystem::path& config_dir);

/// True when a run may write `text` at `path`: nothing is there, it already holds `text`, or it
/// holds exactly what the runs last wrote there; a file from before the digests were kept counts
/// as the runs' own when its first line holds `marker` (empty: never). False for anything else, a
/// file of the person's own, and for a link or a file that cannot be read.
bool may_replace_written_file(const std::filesystem::path& config_dir, const std::filesystem::path& path,
                              std::string_view text, std::string_view marker);

/// Remembers `text` as what the runs last wrote at `path`. A failure is not reported: the next
/// run then takes the file for the person's and keeps it, which loses nothing.
void remember_written_file(const std::filesystem::path& config_dir, const std::filesystem::path& path,
                           std::string_view text);

/// What a run finds at a path of a checkout it is about to write.
enum class CheckoutFileState {
  kAbsent,    ///< nothing there yet
  kSame,      ///< it already holds the text
  kRunsOwn,   ///< what the runs last wrote there (its digest or its marker)
  kPersons,   ///< a file of the person's own, or one that cannot be read
  kNotAFile,  ///< a link (the last step or one on the way), a folder, a FIFO or the like
};

/// A file of a checkout as the one writer of checkouts looked at it. Only
/// `look_at_checkout_file` makes one and only `write_checkout_file` writes it, so every file a run
/// puts into a checkout keeps the same rules: inside the checkout, no link followed, only the
/// runs' own file replaced.
class CheckoutFile {
 public:
  CheckoutFileState state() const { return state_; }
  /// Nothing is there or the runs' own file is: the run may write.
  bool writable() const { return state_ == CheckoutFileState::kAbsent || state_ == CheckoutFileState::kRunsOwn; }

 private:
  friend std::expected<CheckoutFile, CommandError> look_at_checkout_file(const std::filesystem::path&,
                                                                        const std::filesystem::path&,
                                                                        const std::filesystem::path&,
                                                                        std::string_view, std::string_view);
  friend std::expected<void, CommandError> write_checkout_file(const CheckoutFile&, StateFileMode);
  CheckoutFile() = default;

  std::filesystem::path config_dir_, root_, relative_;
  std::string text_;
  CheckoutFileState state_ = CheckoutFileState::kAbsent;
};

/// Looks at `relative` under the checkout `root` for a write of `text`; `marker` as for
/// `may_replace_written_file`. A link on the way that leads outside `root`, an absolute path or
/// one that climbs is refused as `resolve_inside` refuses it (exit code 6), before anything is
/// made; a link that stays inside is not followed but counts as not a file. Nothing is opened
/// but a regular file, so a FIFO never blocks the run.
std::expected<CheckoutFile, CommandError> look_at_checkout_file(const std::filesystem::path& config_dir,
                                                               const std::filesystem::path& root,
                                                               const std::filesystem::path& relative,
                                                               std::string_view text, std::string_view marker);

/// Writes the text of a writable `file` (its missing folders made) and remembers it as the
/// runs'; a file that already holds it is only remembered (rewritten for `kOwnerOnly`, so that
/// it comes to be its owner's only). An absent file is created as a new one, so one that appeared
/// since the look is refused, never replaced. Refuses (exit code 6) a file that is not writable,
/// and a path on which a link or another kind of file stands since it was looked at.
std::expected<void, CommandError> write_checkout_file(const CheckoutFile& file,
                                                      StateFileMode mode = StateFileMode::kDefault);

/// The warning for a file of the checkout kept as it is: `would_write` says what the run would
/// have put there.
std::string kept_checkout_file_warning(std::string_view file, std::string_view would_write);

/// Writes a run's configuration file of secrets `text` at `file` of the checkout `root` (only its
/// owner may read it), or, when the file there is the person's or no regular file, keeps it
/// with the warning that names the keys of `entries` the run would have written.
std::expected<void, CommandError> write_secret_config_file(
    Output& out, const std::filesystem::path& config_dir, const std::filesystem::path& root, const std::string& file,
    std::string_view text, const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace tavrel
