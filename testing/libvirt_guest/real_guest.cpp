#include "testing/libvirt_guest/real_guest.hpp"

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "cli/src/base/git/tool_failure.hpp"
#include "testing/build_dirs.hpp"

namespace tavrel::testing {
namespace {

// The script's standard output and exit code, its standard error with the output.
std::pair<std::string, int> run(const std::vector<std::string>& args) {
  std::string line = "bash " + shell_quote(libvirt_guest_script().string());
  for (const auto& a : args) line += " " + shell_quote(a);
  line += " 2>&1";
  FILE* pipe = popen(line.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start " + line);
  std::string out;
  std::array<char, 4096> buffer{};
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;) out.append(buffer.data(), n);
  const int status = pclose(pipe);
  return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

}  // namespace

std::filesystem::path libvirt_guest_script() {
  return std::filesystem::path(source_dir()) / "testing" / "libvirt_guest" / "guest.sh";
}

bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::optional<std::string> libvirt_guest_unavailable() {
  auto [out, code] = run({"check"});
  if (code == 0) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out.empty() ? "the guest script's check failed" : out;
}

std::string run_guest_script(const std::vector<std::string>& args) {
  auto [out, code] = run(args);
  if (code != 0) throw std::runtime_error("guest.sh failed (exit " + std::to_string(code) + "): " + out);
  return out;
}

}  // namespace tavrel::testing
