// The QEMU guest agent's answers to guest-exec-status: any JSON gives a finished process or
// none; its outputs are UTF-8 and never longer than a bounded multiple of what the agent sent.
// The fuzz input is read as the answer itself and, base64-encoded, as a process's output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/guest_agent.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

void check_status(const tavrel::GuestExecStatus& status, std::size_t sent) {
  using namespace tavrel;
  fuzz::check(is_valid_utf8(status.out) && is_valid_utf8(status.err), "a process's outputs are UTF-8");
  // A broken byte becomes a three-byte replacement character; nothing else grows.
  fuzz::check(status.out.size() <= 3 * sent && status.err.size() <= 3 * sent, "outputs stay bounded");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto answer = records::parse_json_value(text)) {
    if (auto status = parse_guest_exec_status(*answer)) check_status(*status, size);
  }
  const nlohmann::json finished = {
      {"return", {{"exited", true}, {"exitcode", 0}, {"out-data", base64_encode(text)}, {"err-data", "@@"}}}};
  auto status = parse_guest_exec_status(finished);
  fuzz::check(status.has_value() && status->exit_code == 0, "a finished process is read");
  check_status(*status, size);
  fuzz::check(status->err.empty(), "an output that is not base64 is empty");
  return 0;
}
