// What the Hyper-V host's PowerShell scripts print, as the runner hands it over (decoded as
// UTF-8): the VM's status, its statistics, the checkpoint and restart probes, the free memory
// and a kept secret. Any output gives an answer
// or none and never an exception; a status is running only in the running state and only then
// says whether the guest responds; a kept secret never reaches the failure that refuses it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cli/src/services/hypervisor/hyperv_scripts.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "fuzz/fuzz_check.hpp"
#include "fuzz/planted.hpp"

namespace {

bool dotted_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0) return false;
      ++parts;
      digits = 0;
    } else if (c >= '0' && c <= '9' && digits < 3) {
      ++digits;
    } else {
      return false;
    }
  }
  return parts == 3 && digits > 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tavrel;
  using namespace tavrel::hyperv;
  // What the runner hands over: its output decoded as UTF-8.
  const std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));

  if (auto status = parse_hyperv_status(text)) {
    fuzz::check(status->running == (status->state == "Running"), "running is the running state");
    fuzz::check(status->running || status->responding == Tristate::kUnknown, "only a running guest responds");
    fuzz::check(!status->ipv4 || dotted_ipv4(*status->ipv4), "an address is a dotted IPv4 address");
    fuzz::check(is_valid_utf8(status->state), "the state is UTF-8");
  }
  (void)parse_vm_stats(text);
  const CheckpointOutcome checkpoint = parse_checkpoint_output(text);
  for (const std::string& name : checkpoint.kept) fuzz::check(is_valid_utf8(name), "a kept checkpoint is UTF-8");
  if (auto reasons = parse_restart_reasons(text)) {
    for (const std::string& reason : *reasons) fuzz::check(is_valid_utf8(reason), "a reason is UTF-8");
  }
  (void)parse_free_memory(text);
  (void)parse_true_false(text);

  const std::filesystem::path file = "C:\\vms\\dev1\\admin.dpapi";
  auto secret = decode_kept_secret(text, file);
  if (secret) fuzz::check(is_valid_utf8(*secret), "a kept secret is UTF-8");
  const std::string planted = base64_encode(fuzz::plant_secret(text, ""));
  auto read = decode_kept_secret(planted, file);
  fuzz::check(read.has_value() || !fuzz::holds_secret(read.error().message), "a refusal never holds the secret");
  fuzz::check(!read.has_value() || fuzz::holds_secret(*read), "a kept secret reads back whole");
  return 0;
}
