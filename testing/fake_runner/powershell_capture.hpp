#pragma once
// Keeps every PowerShell script that reaches a test fake (a guest script, a host script handed to
// powershell.exe) as a file, when TAVREL_POWERSHELL_CAPTURE names a folder: the cmdlet lint
// (testing/powershell_lint) runs the script tests with it and tokenises what they produced.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testing {

/// The script of an encoded-command argument list ("-NoProfile", "-NonInteractive",
/// "-ExecutionPolicy", "Bypass", "-EncodedCommand", <base64 of UTF-16LE>), decoded back to
/// UTF-8; none when the list has another shape or the text does not decode.
std::optional<std::string> decode_encoded_command(const std::vector<std::string>& args);

/// Keeps `script` in the capture folder, one file per distinct text; nothing without the folder.
void capture_powershell(std::string_view script);

/// Keeps the scripts a runner script reads from its standard input: the "script" of
/// {"input", "script"} and the "body" of each of a batch's {"steps": [...]}.
void capture_embedded_powershell(const std::optional<std::string>& input);

/// Keeps the script of a call of `program`: a PowerShell program's -EncodedCommand or -Command
/// text, or the script of a QEMU guest agent's guest-exec message (on `input`).
void capture_powershell_call(std::string_view program, const std::vector<std::string>& args,
                             const std::optional<std::string>& input);

}  // namespace tavrel::testing
