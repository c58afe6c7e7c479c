// A stand-in for virsh under the copy benchmark: reads the whole standard input, answers the
// guest agent's file messages as a guest would (the guest file's length kept in
// $FAKE_VIRSH_DIR/size) and counts its own starts in $FAKE_VIRSH_DIR/starts.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::uint64_t read_number(const std::string& path) {
  std::ifstream in(path);
  std::uint64_t value = 0;
  in >> value;
  return value;
}

void write_number(const std::string& path, std::uint64_t value) { std::ofstream(path) << value; }

// The base64 text's decoded length.
std::uint64_t decoded_size(const std::string& b64) {
  std::uint64_t pad = 0;
  if (b64.size() >= 1 && b64.back() == '=') ++pad;
  if (b64.size() >= 2 && b64[b64.size() - 2] == '=') ++pad;
  return b64.size() / 4 * 3 - pad;
}

}  // namespace

int main() {
  const char* dir = std::getenv("FAKE_VIRSH_DIR");
  if (!dir) return 2;
  const std::string base(dir);
  std::ofstream(base + "/starts", std::ios::app) << '\n';
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // The line is "qemu-agent-command <name> '<json>'"; the message lies between the quotes.
  if (!input.starts_with("qemu-agent-command ")) return 0;  // plain input: consumed, done
  const auto open = input.find('\'');
  const auto close = input.rfind('\'');
  if (open == std::string::npos || close <= open) return 1;
  auto message = nlohmann::json::parse(input.substr(open + 1, close - open - 1), nullptr, false);
  if (message.is_discarded()) return 1;
  const std::string command = message.value("execute", "");
  const auto& args = message["arguments"];
  const std::string size_file = base + "/size";
  nlohmann::json ret;
  if (command == "guest-file-open") {
    if (args.value("mode", "") == "wb") write_number(size_file, 0);
    ret = 1000;
  } else if (command == "guest-file-seek") {
    ret = {{"position", read_number(size_file)}, {"eof", true}};
  } else if (command == "guest-file-write") {
    const auto n = decoded_size(args.value("buf-b64", ""));
    write_number(size_file, read_number(size_file) + n);
    ret = {{"count", n}, {"eof", false}};
  } else if (command == "guest-file-close") {
    ret = nlohmann::json::object();
  } else {
    return 1;
  }
  std::cout << nlohmann::json{{"return", ret}}.dump() << '\n';
  return 0;
}
