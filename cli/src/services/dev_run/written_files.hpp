#pragma once
// The files development runs write into a person's checkout (".env" and the like, the
// toolchain's pins, the agents', editors' and guard's files, a fix's context), where a coding
// agent working in the checkout may change any folder at any moment. One writer writes them all:
// it holds the checkout and each folder on the way open from the look to the write (a
// `HeldFolder`, base/store), so a folder swapped for a link meanwhile makes the write fail or
// land in the folder it looked at, never elsewhere. A run replaces only its own file: a file a
// run wrote is known by what it holds (the configuration folder's "dev-written" keeps a record
// per path in the checkout and content a run wrote there, so a checkout moved or reached by
// another path still finds it), or, for the writers without such a record, by its marker.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/state_file.hpp"

namespace tavrel {

/// The words the header of a run's configuration file begins with.
inline constexpr std::string_view kConfigFileMarker = "Written by `tavrel dev ";

/// The folder "dev-written" of the configuration folder.
std::filesystem::path dev_written_dir(const std::filesystem::path& config_dir);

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
/// runs' own file replaced. It holds the folders it looked at until it goes.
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
  std::optional<HeldFolder> folder_;   // the deepest folder of the path there was, held since the look
  std::vector<std::string> missing_;   // the folders below it the write makes
  std::string name_;                   // the file's own name in the last of them
  std::string seen_;                   // the digest of what the file held at the look
};

/// Looks at `relative` under the checkout `root` for a write of `text`. With a `config_dir`, the
/// runs' own file is one whose content a run is recorded to have written at `relative` (in any
/// checkout: the record goes with the content, not with where the checkout lies); anything else,
/// a file from before such records were kept included, is the person's. Without one (the writers
/// whose files say in their marker that edits are replaced), it is one whose first line holds
/// `marker` (empty: never). A link on the way that leads outside `root`, an absolute path or one
/// that climbs is refused as `resolve_inside` refuses it (exit code 6), before anything is made; a
/// link that stays inside is not followed but counts as not a file. Each folder on the way is
/// opened without following a link and the last one held; the file is read through it, and
/// nothing is opened but a regular file, so a FIFO never blocks the run.
std::expected<CheckoutFile, CommandError> look_at_checkout_file(const std::filesystem::path& config_dir,
                                                               const std::filesystem::path& root,
                                                               const std::filesystem::path& relative,
                                                               std::string_view text, std::string_view marker);

/// Writes the text of a writable `file` through the folder it holds (its missing folders made
/// inside their held parents) and records it as the runs'; a file that already holds it is only
/// recorded (rewritten for `kOwnerOnly`, so that it comes to be its owner's only). An absent
/// file is created as a new one, so one that appeared since the look is refused, never replaced;
/// a file that is replaced is read again first and must still hold what the look saw. Refuses
/// (exit code 6) a file that is not writable, one that changed since the look, and a path on which
/// a link or another kind of file stands since it was looked at; leaves no temporary file.
std::expected<void, CommandError> write_checkout_file(const CheckoutFile& file,
                                                      StateFileMode mode = StateFileMode::kDefault);

/// The regular file `relative` of the checkout `root`, at most `max_bytes`, read through the
/// checkout's folders: none of them, nor the file, may be a link (`too_many_symbolic_link_levels`),
/// and an absolute path or a climb is `invalid_argument`, so nothing outside the checkout is read
/// into what a run writes.
std::expected<std::string, std::error_code> read_checkout_file(const std::filesystem::path& root,
                                                              const std::filesystem::path& relative,
                                                              std::size_t max_bytes);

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
