#pragma once
// The value a failed command returns, and the stable exit codes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "cli/src/base/records/json.hpp"

namespace tavrel {

/// The stable exit codes of every command (published by `describe --json`).
namespace exit_code {
inline constexpr int kDone = 0;
inline constexpr int kUnexpected = 1;
inline constexpr int kUsage = 2;
inline constexpr int kPending = 3;
inline constexpr int kNotLoggedIn = 4;
inline constexpr int kRefused = 5;
inline constexpr int kIncomplete = 6;
inline constexpr int kUnavailable = 7;
inline constexpr int kPathUnreachable = 8;
inline constexpr int kCaChanged = 9;
inline constexpr int kNetbirdDown = 10;
inline constexpr int kDoctorFailed = 11;
inline constexpr int kSetupInTerminal = 12;
inline constexpr int kRenewNeedsBrowser = 13;
}  // namespace exit_code

/// The exit-code table in order: {code, text}.
struct ExitCodeText {
  int code;
  const char* text;
};
extern const ExitCodeText kExitCodeTexts[14];

/// A failed command: whole-sentence message, optional next hint and data, exit code.
struct CommandError {
  std::string message;
  std::optional<std::string> next;
  std::optional<nlohmann::json> data;
  std::int32_t code = exit_code::kUnexpected;
};

/// A handler's outcome: an exit code (its record already written) or the error to report.
using Outcome = std::expected<int, CommandError>;

/// An error with `code` and `message`, no next hint and no data.
CommandError new_command_error(std::int32_t code, std::string message);
/// A bare message as an error: exit code 1, no next hint, no data.
CommandError command_error_from_message(std::string message);
/// The error with its next hint set to `hint` (an earlier hint is replaced).
CommandError with_next_hint(CommandError error, std::string hint);
/// The error with its data set to `data` (earlier data is replaced).
CommandError with_error_data(CommandError error, nlohmann::json data);

/// Shorthand for returning a failure from a function that yields `std::expected<T, CommandError>`.
inline std::unexpected<CommandError> fail(std::int32_t code, std::string message) {
  return std::unexpected(new_command_error(code, std::move(message)));
}
inline std::unexpected<CommandError> fail(CommandError error) {
  return std::unexpected(std::move(error));
}

}  // namespace tavrel

/// Evaluates an expression of type `std::expected<T, CommandError>`; on error returns it from the
/// enclosing function (which must return some `std::expected<U, CommandError>`), else yields T.
#define TAVREL_TRY(expr)                                        \
  ({                                                            \
    auto tavrel_try_result_ = (expr);                           \
    if (!tavrel_try_result_)                                    \
      return std::unexpected(std::move(tavrel_try_result_.error())); \
    std::move(*tavrel_try_result_);                             \
  })

/// `TAVREL_TRY` for a step of type `std::expected<void, CommandError>`, used as a statement.
#define TAVREL_TRY_VOID(expr)                                        \
  do {                                                               \
    auto tavrel_try_void_result_ = (expr);                           \
    if (!tavrel_try_void_result_)                                    \
      return std::unexpected(std::move(tavrel_try_void_result_.error())); \
  } while (0)
