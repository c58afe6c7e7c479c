#include "cli/src/base/host/guarded_thread.hpp"

#include <atomic>
#include <cstdio>

namespace tavrel {
namespace {

// Formatted into a buffer of its own: the failure may be that no memory is left.
void write_to_standard_error(const char* unit, const char* why) noexcept {
  char line[512];
  const int n = std::snprintf(line, sizeof line, "tavrel: %s failed and was ended alone: %s\n", unit, why);
  if (n > 0) (void)std::fwrite(line, 1, static_cast<std::size_t>(n) < sizeof line ? static_cast<std::size_t>(n) : sizeof line - 1, stderr);
}

std::atomic<UnitFailureRecorder> recorder{write_to_standard_error};

}  // namespace

UnitFailureRecorder set_unit_failure_recorder(UnitFailureRecorder given) noexcept {
  return recorder.exchange(given ? given : write_to_standard_error);
}

void record_current_unit_failure(const char* unit) noexcept {
  try {
    throw;
  } catch (const std::exception& error) {
    recorder.load()(unit, error.what());
  } catch (...) {
    recorder.load()(unit, "an exception of no known kind");
  }
}

}  // namespace tavrel
