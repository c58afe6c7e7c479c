#pragma once
// Reading the program's own small files (settings, sessions, pins, pending records) whole.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

/// Why a file could not be read: the system's error number and "<path>: <system error text>".
struct FileReadError {
  int error = 0;  // ENOENT for a missing file, EISDIR for a folder, EFBIG past the cap
  std::string message;
  bool missing() const;
};

/// Reads a regular file whole (up to `max_bytes`; 16 MiB by default). A folder or another kind
/// of file in its place, an unreadable file and a larger one are errors, never exceptions.
std::expected<std::string, FileReadError> read_file_text(const std::filesystem::path& path,
                                                         std::size_t max_bytes = 16u << 20);

/// A path a person named (a flag's or an operand's file, a setting's). It is made only by
/// `person_path`, which checks the name, and read only by `read_named_file_text`:
/// `read_file_text` refuses it at compile time, so a reader of a named file cannot take the road
/// that names no kind and gives no next step.
class PersonPath {
 public:
  /// The path as named, for a message.
  std::string shown() const { return path_.string(); }

 private:
  friend std::expected<PersonPath, FileReadError> person_path(const std::filesystem::path& named);
  friend std::expected<std::string, FileReadError> read_named_file_text(const PersonPath& path,
                                                                               std::size_t max_bytes);
  explicit PersonPath(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

/// The name a person gave for a file, as a `PersonPath`: refused with EINVAL ("<name>: not a
/// file name") when it holds a NUL, which the system would cut the name at and so open another
/// file than the one named.
std::expected<PersonPath, FileReadError> person_path(const std::filesystem::path& named);

/// Reads a file that the person named whole, through `open_person_file`: a regular file (a link
/// to one included) of at most `max_bytes`, its size known before it is read. A FIFO, a device
/// or a socket is refused before anything waits on it, "<path>: a FIFO, not a regular file"
/// (error EINVAL; a folder EISDIR); a missing file, a failed read and a larger file are errors
/// with the system's number and text, never exceptions. A path is taken as `person_path` takes it.
std::expected<std::string, FileReadError> read_named_file_text(const std::filesystem::path& path,
                                                               std::size_t max_bytes = 16u << 20);
std::expected<std::string, FileReadError> read_named_file_text(const PersonPath& path,
                                                               std::size_t max_bytes = 16u << 20);
std::expected<std::string, FileReadError> read_file_text(const PersonPath& path, std::size_t max_bytes = 16u << 20) = delete;

/// Reads a file the person handed this run whole, whatever kind of file it is and however large:
/// a pipe such as /dev/stdin or a process substitution is read to its end, so that what it names
/// is taken as given (the readers above stay for the files that may wait). A folder ("Is a
/// directory"), a missing or unreadable file and a failed read are "<path>: <system error text>".
std::expected<std::string, FileReadError> read_handed_file_whole(const std::filesystem::path& path);

/// The warning for a file of secrets that its group or others may read: "<path> can be read by
/// others than its owner (mode 0644): chmod 600 <path>". None when only its owner may read it,
/// when its mode cannot be read (a missing file), and on Windows, whose files have no such mode.
std::optional<std::string> secret_file_mode_warning(const std::filesystem::path& path);

/// Hands a regular file's text to `take` a piece of whole lines at a time, in file order, for the
/// files that only grow (the loop's journals): each piece ends at a "\n" but the last, which is
/// what follows the last "\n" (empty when nothing does); a line longer than a piece comes whole.
/// `take` returning false stops the reading. False when there is no regular file there (a link
/// to one counts; a pipe is never opened), it cannot be read to its end, or `take` stopped it.
bool read_file_in_line_pieces(const std::filesystem::path& path, const std::function<bool(std::string_view)>& take);

/// When the file (or folder) was last written, in whole Unix seconds; none when that cannot be
/// read or lies before 1970.
inline std::optional<std::uint64_t> file_written_at(const std::filesystem::path& file) {
  std::error_code ec;
  const auto written = std::filesystem::last_write_time(file, ec);
  if (ec) return std::nullopt;
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(written).time_since_epoch());
  if (seconds.count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(seconds.count());
}

/// Sets when the file was last written to `unix_seconds`, the mark a later run reads with
/// `file_written_at`; false when the file is not there or cannot be changed.
inline bool mark_file_written_at(const std::filesystem::path& file, std::uint64_t unix_seconds) {
  std::error_code ec;
  const std::chrono::sys_seconds at{std::chrono::seconds(static_cast<std::int64_t>(unix_seconds))};
  std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(at), ec);
  return !ec;
}

}  // namespace tavrel
