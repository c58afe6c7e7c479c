#include "cli/src/services/errors/crash_location.hpp"

#include <cstdint>
#include <string_view>

#if defined(TAVREL_HAVE_LIBBACKTRACE)
#include <backtrace.h>
#endif

namespace tavrel {

#if defined(TAVREL_HAVE_LIBBACKTRACE)
namespace {

void ignore_error(void*, const char*, int) {}

int on_frame(void* data, std::uintptr_t, const char* filename, int lineno, const char*) {
  if (filename == nullptr || lineno <= 0) return 0;
  std::string_view file(filename);
  // The reporting code itself is never the place of the crash.
  if (file == "cli/src/services/errors/crash_location.cpp" || file == "cli/src/services/errors/error_reports.cpp")
    return 0;
  if (!file.starts_with("cli/src/") && !file.starts_with("devkit/src/") &&
      !file.starts_with("desktop/src/"))
    return 0;
  auto& found = *static_cast<std::optional<CrashLocation>*>(data);
  found = CrashLocation{std::string(file), static_cast<std::uint32_t>(lineno), std::nullopt};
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
