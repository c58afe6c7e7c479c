// Settings of the VM commands and the labels of a VM's logs.

#include "cli/src/vm/core/vm_settings.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "cli/src/services/portal/session_store.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {

// Turns the VM commands' context, environment, options and stored session into checked values. Bad
// environment values fall back to defaults, while a missing root, too much memory or a missing
// login comes back as a `CommandError` for the caller to report. `read_vm_timing` gathers the
// settings of a long operation from these parts.
std::expected<std::filesystem::path, CommandError> VmContext::require_root() const {
  if (!root) return fail(exit_code::kUnexpected, kNoVmRoot);
  return *root;
}

// The root is settled first: without one the macro returns that error at once and no lock is
// tried.
std::expected<VmLock, CommandError> VmContext::lock(std::string_view name) const {
  return lock_vm(TAVREL_TRY(require_root()), name, lock_wait);
}

std::uint64_t margin_mib_of(const std::optional<std::string_view>& value) {
  double gib = 2.0;
  if (value && !value->empty()) {
    std::string_view text = trim_ascii_space(*value);
    double parsed = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // The number must fill the whole trimmed text, so "1.5x" keeps the 2 GiB default. `from_chars`
    // also accepts "inf" and "nan", hence the test for a finite value. Zero is a valid margin.
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty() && std::isfinite(parsed) && parsed >= 0)
      gib = parsed;
  }
  const double mib = std::round(gib * 1024.0);  // std::round takes halves away from zero
  // The constant is 2^64. Converting a double that large to a 64-bit integer is undefined, so it
  // must be caught before the cast; this also covers a product that overflowed to infinity.
  if (mib >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(mib);
}

grammar::Arg cpus_option(std::string help) {
  grammar::Arg cpus = grammar::Arg::option("cpus", "cpus", "CPUS", std::move(help)).with_type(grammar::ValueType::kUnsigned);
  // The record holds the CPU count in 32 bits and its reader refuses more, so the parser stops
  // larger values here.
  cpus.max_value = std::numeric_limits<std::uint32_t>::max();
  return cpus;
}

std::expected<std::optional<std::uint64_t>, CommandError> memory_gib_option(const grammar::Matches& matches) {
  const std::optional<std::uint64_t> gib = matches.unsigned_value("memory");
  // The limit itself is allowed: 16384 passes and 16385 is refused. The result stays in GiB.
  if (gib && *gib > kMaxVmMemoryGib)
    return fail(exit_code::kUsage, "invalid value '" + std::to_string(*gib) + "' for '--memory <GIB>': at most " +
                                       std::to_string(kMaxVmMemoryGib) + " GiB");
  return gib;
}

std::uint64_t read_vm_margin_mib(const Env& env) { return margin_mib_of(env.get_nonempty("TAVREL_VM_MARGIN_GB")); }

VmRunSettings read_vm_timing(const VmContext& vm, std::string name, GuestCredential credential) {
  VmRunSettings settings;
  // The settings keep addresses, not copies, so `vm` must outlive them.
  settings.hypervisor = &vm.hypervisor;
  settings.context = &vm;
  settings.name = std::move(name);
  settings.credential = std::move(credential);
  settings.boot_minutes = read_env_number(vm.env(), "TAVREL_VM_BOOT_MINUTES", 20);
  settings.margin_mib = read_vm_margin_mib(vm.env());
  return settings;
}

// The first source that is present wins, even if it turns out blank: a COMPUTERNAME of two spaces
// ends in "pc" without a look at HOSTNAME. An empty /etc/hostname likewise keeps the program from
// being run.
std::string pc_host_name(const Env& env, CommandRunner& runner) {
  std::string found;
  if (auto name = env.get_nonempty("COMPUTERNAME")) {
    found = *name;
  } else if (auto host = env.get_nonempty("HOSTNAME")) {
    found = *host;
  } else if (auto file = runner.read_file_tail("/etc/hostname", 4096)) {
    found = std::move(*file);
  } else if (auto ran = runner.run_program("hostname", {}); ran && ran->success) {
    found = std::move(ran->stdout_text);
  }
  // A view into `found`, so the return has to copy it into a string of its own.
  std::string_view trimmed = trim_ascii_space(found);
  return trimmed.empty() ? std::string("pc") : std::string(trimmed);
}

std::expected<std::string, CommandError> lab_account_name(const std::filesystem::path& config_dir) {
  auto session = load_session(config_dir);
  if (!session) return std::unexpected(std::move(session.error()));
  // The three checks are a stored session, a user name in it and a name that is not empty. Failing
  // any of them leads to the same request to log in, whereas a store error was passed on unchanged
  // above.
  if (*session && (*session)->username && !(*session)->username->empty()) return *(*session)->username;
  return fail(with_next_hint(new_command_error(exit_code::kNotLoggedIn,
                                               "the VM's logs are labelled with your lab account: log in first"),
                             "tavrel login"));
}

}  // namespace tavrel
