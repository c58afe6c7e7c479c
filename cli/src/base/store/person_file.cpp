#include "cli/src/base/store/person_file.hpp"

#include <system_error>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/store/tool_paths.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

const char* kind_of(fs::file_type type) {
  switch (type) {
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::character:
    case fs::file_type::block:
      return "a device";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::directory:
      return "a folder";
    default:
      return "no regular file";
  }
}

}  // namespace

std::expected<ReadOnlyFile, CommandError> open_person_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) {
    return std::unexpected(
        with_next_hint(new_command_error(exit_code::kUsage, path.string() + ": " + ec.message()), "check the path"));
  }
  auto not_regular = [&](fs::file_type type) {
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kUsage, path.string() + ": " + kind_of(type) + ", not a regular file"),
        "name a regular file"));
  };
  if (status.type() != fs::file_type::regular) return not_regular(status.type());
  // Opened without waiting, and refused again if something else took the name meanwhile.
  auto file = ReadOnlyFile::open(path, true);
  if (!file) {
    const fs::file_status now = fs::status(path, ec);
    if (!ec && now.type() != fs::file_type::regular) return not_regular(now.type());
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kUsage, path.string() + ": cannot be opened for reading"), "check the path"));
  }
  // A file a tool call named is judged where it was opened, so that a link swapped in after the
  // call was judged reaches none of this program's own files either.
  std::optional<fs::path> real = file->real_path();
  if (!real) {
    std::error_code unknown;
    real = fs::weakly_canonical(fs::absolute(path, unknown), unknown);
    if (unknown) real = path;
  }
  if (auto refused = ToolCallPaths::refusal_of_opened(path, *real)) return std::unexpected(std::move(*refused));
  return std::move(*file);
}

std::expected<void, CommandError> replace_person_file(const fs::path& target, std::string_view bytes) {
  auto refused = [](const fs::path& path, const std::string& why) {
    return std::unexpected(new_command_error(exit_code::kUnexpected, path.string() + ": " + why));
  };
  std::error_code ec;
  fs::path real = target;
  if (link_status(target, ec).type() == fs::file_type::symlink) {
    // A linked file stays linked: the file it names is the one replaced.
    real = fs::canonical(target, ec);
    if (ec) return refused(target, "a symbolic link to nothing that can be written (" + ec.message() + ")");
    if (!fs::is_regular_file(fs::status(real, ec))) return refused(target, "a symbolic link to " + real.string() + ", which is not a regular file");
  } else if (fs::exists(link_status(target, ec)) && !fs::is_regular_file(link_status(target, ec))) {
    return refused(target, "not a regular file");
  }
  // A failure names the file as the person named it, not the place its link leads to.
  return write_state_file_shown_as(real, target, bytes, StateFileMode::kKeepTarget);
}

}  // namespace tavrel
