#include "cli/src/base/host/start_failure.hpp"

#include "cli/src/base/host/text_decode.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {
namespace {

// Per thread, as errno is: a start on another thread never answers for this one.
thread_local std::string t_reason;

}  // namespace

std::string start_failure_text(std::string_view system_message) {
  return one_line(decode_and_trim(system_message));
}

void note_start_failure(std::string_view system_message) { t_reason = start_failure_text(system_message); }

void clear_start_failure() { t_reason.clear(); }

std::string last_start_failure() { return t_reason; }

std::string StartReason::text() const { return t_reason.empty() ? std::string(kNoStartReason) : t_reason; }

}  // namespace tavrel
