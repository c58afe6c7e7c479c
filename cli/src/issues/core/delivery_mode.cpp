#include "cli/src/issues/core/delivery_mode.hpp"

#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {

std::expected<DeliveryMode, CommandError> read_delivery_mode(std::optional<DeliveryMode> preset, const Env& env) {
  if (preset) return *preset;
  const std::string_view value = env.get("TAVREL_DELIVERY").value_or("");
  if (value.empty() || value == "ci") return DeliveryMode::kCi;
  if (value == "local") return DeliveryMode::kLocal;
  // The value goes into a one-line message as a span of its own: a line break in it must not forge
  // another line, nor a backtick end the span.
  return fail(exit_code::kUsage, "TAVREL_DELIVERY is " + markdown_code(value) + ": it must be `ci` or `local`");
}

}  // namespace tavrel
