// The body of the loop's execution-authority requests and their one failure.

#include "cli/src/issues/core/issues_ground.hpp"

namespace tavrel {

CommandError invalid_authority_request_error(const nlohmann::json::exception& /*error*/) {
  return new_command_error(exit_code::kUsage, "invalid execution authority request");
}

std::expected<std::string, CommandError> authority_request_body(const nlohmann::json& body) {
  try {
    return body.dump();
  } catch (const nlohmann::json::exception& error) {
    return std::unexpected(invalid_authority_request_error(error));
  }
}

}  // namespace tavrel
