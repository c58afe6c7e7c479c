// A stand-in for virsh under the copy benchmark: its shell, one command a line on standard
// input until its end, answering the guest agent's file messages as a guest would (the guest
// file's length kept in $FAKE_VIRSH_DIR/size) and "echo" lines with their words, and counting
// its own starts in $FAKE_VIRSH_DIR/starts. Lines that are no command are consumed.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

std::uint64_t read_number(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t value = 0;
  in >> value;
  return value;
}

void write_number(const std::string& path, std::uint64_t value) { std::ofstream(path) << value; }

// The decoded length of the base64 text between `from` and the next quote.
std::uint64_t decoded_size(std::string_view line, std::size_t from) {
  const auto end = line.find('"', from);
  if (end == std::string::npos) return 0;
  std::uint64_t length = end - from, pad = 0;
  if (length >= 1 && line[end - 1] == '=') ++pad;
  if (length >= 2 && line[end - 2] == '=') ++pad;
  return length / 4 * 3 - pad;
}

// The answer to one agent message: what a guest's agent gives for the file commands.
nlohmann::json answer(std::string_view message, const std::string& size_file) {
  // A write's block is read as a guest reads it, without building the whole message again.
  constexpr std::string_view kBlock = "\"buf-b64\":\"";
  if (message.ends_with("\"execute\":\"guest-file-write\"}")) {
    const auto at = message.find(kBlock);
    const auto n = at == std::string::npos ? 0 : decoded_size(message, at + kBlock.size());
    write_number(size_file, read_number(size_file) + n);
    return {{"count", n}, {"eof", false}};
  }
  auto parsed = nlohmann::json::parse(message, nullptr, false);
  if (parsed.is_discarded()) return nullptr;
  const std::string command = parsed.value("execute", "");
  const auto& args = parsed["arguments"];
  if (command == "guest-file-open") {
    if (args.value("mode", "") == "wb") write_number(size_file, 0);
    return 1000;
  }
  if (command == "guest-file-seek") return {{"position", read_number(size_file)}, {"eof", true}};
  if (command == "guest-file-close") return nlohmann::json::object();
  return nullptr;
}

}  // namespace

int main() {
  const char* dir = std::getenv("FAKE_VIRSH_DIR");
  if (!dir) return 2;
  const std::string base(dir);
  std::ofstream(base + "/starts", std::ios::app) << '\n';
  const std::string size_file = base + "/size";
  std::ios::sync_with_stdio(false);
  for (std::string line; std::getline(std::cin, line);) {
    if (line.starts_with("echo ")) {
      std::cout << line.substr(5) << '\n' << std::flush;
      continue;
    }
    // "qemu-agent-command <name> '<json>'": the message lies between the quotes.
    if (!line.starts_with("qemu-agent-command ")) continue;
    const auto open = line.find('\'');
    const auto close = line.rfind('\'');
    if (open == std::string::npos || close <= open) continue;
    const auto ret = answer(std::string_view(line).substr(open + 1, close - open - 1), size_file);
    if (ret.is_null()) {
      std::cerr << "error: unknown agent command\n";
      continue;
    }
    std::cout << nlohmann::json{{"return", ret}}.dump() << '\n' << std::flush;
  }
  return 0;
}
