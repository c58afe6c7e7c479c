#include "cli/src/issues/core/delivery_mode.hpp"

#include "cli/src/base/text/quoted.hpp"

namespace tavrel {

std::expected<DeliveryMode, CommandError> read_delivery_mode(std::optional<DeliveryMode> preset, const Env& env) {
  if (preset) return *preset;
  const std::string_view value = env.get("TAVREL_DELIVERY").value_or("");
  if (value.empty() || value == "ci") return DeliveryMode::kCi;
  if (value == "local") return DeliveryMode::kLocal;
  // The value goes into a one-line message: a line break in it must not forge another line.
  return fail(exit_code::kUsage, "TAVREL_DELIVERY is `" + one_line(value) + "`: it must be `ci` or `local`");
}

}  // namespace tavrel
