/*
 * Recognises the copy of the CLI that sits beside the desktop application and reads that
 * application's version. The path and file checks come first and the application is started last,
 * so no program runs unless the location already fits. Any mismatch or failure gives none rather
 * than an error.
 */
#include "cli/src/services/release/desktop_app.hpp"

#include <sstream>
#include <system_error>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/versions.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// The status is taken without following a link, so a link to a regular file does not pass.
bool is_regular_file_not_link(const fs::path& path) {
  std::error_code ec;
  return link_status(path, ec).type() == fs::file_type::regular;
}

// For "tavrel-desktop 1.4.0 extra" this gives "1.4.0"; later words are ignored, and a lone first
// word gives none.
std::optional<std::string> second_word_after(const std::string& text, std::string_view first) {
  std::istringstream words(text);
  std::string a, b;
  if (!(words >> a) || a != first) return std::nullopt;
  if (!(words >> b)) return std::nullopt;
  return b;
}

}  // namespace

std::optional<std::string> read_desktop_app_version(CommandRunner& runner, const fs::path& path) {
  auto answer = runner.run_program(path.string(), {"--version"});
  if (!answer || !answer->success) return std::nullopt;
  return second_word_after(answer->stdout_text, "tavrel-desktop");
}

std::optional<std::string> find_desktop_app(CommandRunner& runner, const fs::path& binary, const fs::path& self,
                                            std::string_view version, bool windows) {
  // Windows paths ignore case, so both sides are lowered before they are compared as text.
  if (!windows || ascii_lower(binary.string()) != ascii_lower(self.string())) return std::nullopt;
  if (ascii_lower(binary.filename().string()) != "tavrel.exe") return std::nullopt;
  const fs::path app = binary.parent_path() / "tavrel-desktop.exe";
  if (!is_regular_file_not_link(app)) return std::nullopt;
  auto answer = read_desktop_app_version(runner, app);
  if (!answer || !same_version(*answer, version)) return std::nullopt;
  return answer;
}

}  // namespace tavrel
