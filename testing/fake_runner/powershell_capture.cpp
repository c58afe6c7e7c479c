/*
 * Finds the PowerShell text inside a faked call and writes it to disk. A call enters through
 * capture_powershell_call, which looks in the argument list and then in the JSON on standard
 * input, either directly or inside a guest agent message. The paths that find a script end in
 * capture_powershell, the one place that writes. Nothing is remembered between calls: the
 * environment variable is read again each time, and the files already in the folder show what has
 * been kept. Input that does not parse or has another shape is passed over without an error.
 */
#include "testing/fake_runner/powershell_capture.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel::testing {
namespace {

// Only the last path component counts, in any letter case, so "/usr/bin/PWSH" matches as "pwsh".
// The unsigned char parameter matters because std::tolower is undefined for negative values.
bool is_powershell(std::string_view program) {
  std::string name = std::filesystem::path(std::string(program)).filename().string();
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name == "powershell" || name == "powershell.exe" || name == "pwsh" || name == "pwsh.exe";
}

std::optional<std::string> utf16le_to_utf8(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = static_cast<unsigned char>(bytes[i]) |
                    (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
    // A high surrogate is combined with the unit after it, provided two more bytes exist. The
    // bytes 3D D8 00 DE give 0xD83D and 0xDE00, so the result is 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600. The extra step of two then skips the second unit.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
      char32_t low = static_cast<unsigned char>(bytes[i + 2]) |
                     (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 3])) << 8);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, unit);
  }
  return out;
}

// The script of any argument list that carries one: the text after -EncodedCommand or -Command.
std::optional<std::string> script_of(const std::vector<std::string>& args) {
  // The bound i + 1 leaves out a flag with no value after it. The first flag that matches decides,
  // except that "-Command -" means the script comes from standard input, so the search goes on.
  for (std::size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == "-EncodedCommand") {
      auto bytes = base64_decode(args[i + 1]);
      return bytes ? utf16le_to_utf8(*bytes) : std::nullopt;
    }
    if (args[i] == "-Command" && args[i + 1] != "-") return args[i + 1];
  }
  return std::nullopt;
}

}  // namespace

void capture_embedded_powershell(const std::optional<std::string>& input) {
  if (!input || input->empty() || input->front() != '{' || std::getenv("TAVREL_POWERSHELL_CAPTURE") == nullptr)
    return;
  // With exceptions turned off, malformed text yields a discarded value, which is not an object
  // and so ends here.
  auto value = nlohmann::json::parse(*input, nullptr, false);
  if (!value.is_object()) return;
  if (value.contains("script") && value["script"].is_string()) capture_powershell(value["script"].get<std::string>());
  if (value.contains("steps") && value["steps"].is_array())
    for (const auto& step : value["steps"])
      if (step.is_object() && step.contains("body") && step["body"].is_string())
        capture_powershell(step["body"].get<std::string>());
}

std::optional<std::string> decode_encoded_command(const std::vector<std::string>& args) {
  const std::vector<std::string> head{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-EncodedCommand"};
  // The size test must come first, since std::equal reads five elements of args without checking
  // its length.
  if (args.size() != 6 || !std::equal(head.begin(), head.end(), args.begin())) return std::nullopt;
  auto bytes = base64_decode(args[5]);
  if (!bytes) return std::nullopt;
  return utf16le_to_utf8(*bytes);
}

void capture_powershell(std::string_view script) {
  const char* folder = std::getenv("TAVREL_POWERSHELL_CAPTURE");
  if (folder == nullptr || *folder == '\0' || script.empty()) return;
  // The name comes from the hash of the text, so a script met again maps to the same file and is
  // not rewritten. The folder must already exist, because opening the stream creates no
  // directories.
  const auto file = std::filesystem::path(folder) /
                    fmt::format("{:016x}.ps1", std::hash<std::string_view>{}(script));
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return;
  std::ofstream(file, std::ios::binary | std::ios::trunc) << script;
}

void capture_powershell_call(std::string_view program, const std::vector<std::string>& args,
                             const std::optional<std::string>& input) {
  if (std::getenv("TAVREL_POWERSHELL_CAPTURE") == nullptr) return;
  if (is_powershell(program)) {
    if (auto script = script_of(args)) capture_powershell(*script);
    capture_embedded_powershell(input);
    return;
  }
  // A QEMU guest agent message: guest-exec starts powershell.exe in the guest.
  if (!input || input->find("guest-exec") == std::string::npos) return;
  // The text search above spares unrelated input the cost of parsing. The word may also occur
  // elsewhere in a message, so the command itself is still compared.
  auto message = nlohmann::json::parse(*input, nullptr, false);
  if (!message.is_object() || message.value("execute", "") != "guest-exec") return;
  // A missing "arguments" is inserted as null by operator[], and the object test then rejects it.
  const auto& arguments = message["arguments"];
  if (!arguments.is_object() || !arguments.contains("path") || !arguments["path"].is_string()) return;
  std::vector<std::string> words;
  for (const auto& word : arguments.value("arg", nlohmann::json::array()))
    if (word.is_string()) words.push_back(word.get<std::string>());
  if (!is_powershell(arguments["path"].get<std::string>())) return;
  if (auto script = script_of(words)) capture_powershell(*script);
  if (arguments.contains("input-data") && arguments["input-data"].is_string())
    capture_embedded_powershell(base64_decode(arguments["input-data"].get<std::string>()));
}

}  // namespace tavrel::testing
