#include "cli/src/services/errors/crash_location.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#if defined(TAVREL_HAVE_LIBBACKTRACE)
#include <backtrace.h>
#endif

namespace tavrel {

#if defined(TAVREL_HAVE_LIBBACKTRACE)
namespace {

void ignore_error(void*, const char*, int) {}

// The source file of a frame relative to the tree, or empty for code outside the program's own.
// The compiler may have seen the source through the build folder ("build/../cli/src/x.cpp", as
// the compiler cache passes it), so the name is normalised first.
std::string tree_relative(std::string_view filename) {
  static constexpr std::array<std::string_view, 3> kRoots{"cli/src/", "devkit/src/", "desktop/src/"};
  const std::string file = std::filesystem::path(filename).lexically_normal().generic_string();
  for (std::string_view root : kRoots) {
    if (file.starts_with(root)) return file;
    const std::string inner = "/" + std::string(root);
    if (const auto at = file.find(inner); at != std::string::npos) return file.substr(at + 1);
  }
  return {};
}

int on_frame(void* data, std::uintptr_t, const char* filename, int lineno, const char*) {
  if (filename == nullptr || lineno <= 0) return 0;
  const std::string file = tree_relative(filename);
  if (file.empty()) return 0;
  // The reporting code itself is never the place of the crash.
  if (file == "cli/src/services/errors/crash_location.cpp" || file == "cli/src/services/errors/error_reports.cpp" ||
      file == "desktop/src/core/error_reports.cpp")
    return 0;
  auto& found = *static_cast<std::optional<CrashLocation>*>(data);
  found = CrashLocation{file, static_cast<std::uint32_t>(lineno), std::nullopt};
  return 1;
}

}  // namespace

std::optional<CrashLocation> find_crash_location() {
  backtrace_state* state = backtrace_create_state(nullptr, 0, ignore_error, nullptr);
  if (state == nullptr) return std::nullopt;
  std::optional<CrashLocation> found;
  backtrace_full(state, 0, on_frame, ignore_error, &found);
  return found;
}
#else
std::optional<CrashLocation> find_crash_location() { return std::nullopt; }
#endif

}  // namespace tavrel
