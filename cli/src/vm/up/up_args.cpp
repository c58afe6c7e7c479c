// `vm up`'s options: the fleet renewal host, the variant, the name, memory and processors.

#include "cli/src/vm/up/up_args.hpp"

#include <limits>

#include "cli/src/vm/core/vm_settings.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;

void add_vm_up_args(Command& up) {
  up.with_arg(Arg::option("renew_fleet", "renew-fleet", "TRY-HOST",
                          "Replace the expired Fleet identity matching this host after a registry rejection. "
                          "Restarts the guest")
                  .with_requires({"name"}));
  up.with_arg(Arg::option("windows", "windows", "VARIANT", "The image variant").with_default("ws2025-core"));
  up.with_arg(Arg::option("name", "name", "NAME", "The VM's name (default tavrel-<variant>)"));
  up.with_arg(Arg::option("memory", "memory", "GIB", "Memory in GiB (default and minimum: the image's)")
                  .with_type(grammar::ValueType::kUnsigned));
  up.with_arg(cpus_option("Virtual CPUs (default: the image's)"));
}

std::expected<VmUpArgs, CommandError> parse_vm_up_args(const grammar::Matches& matches) {
  VmUpArgs args;
  args.renew_fleet = matches.value("renew_fleet");
  args.windows = matches.value("windows").value_or("ws2025-core");
  args.name = matches.value("name");
  args.memory = TAVREL_TRY(memory_gib_option(matches));
  // The grammar held it to 32 bits.
  if (auto cpus = matches.unsigned_value("cpus")) args.cpus = static_cast<std::uint32_t>(*cpus);
  return args;
}

}  // namespace tavrel
