// Every outside program the tests start is installed by scripts/install-deps.sh: the program is
// there, Debian's package database names the package the kit's list gives, and the install script
// lists that package.

#include "testing/external_programs.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

#include "testing/build_dirs.hpp"

namespace tavrel::testing {
namespace {

// The words inside `packages=(...)` and `packages+=(...)` of the install script.
std::set<std::string> install_script_packages() {
  std::ifstream in(source_dir() + "/scripts/install-deps.sh");
  std::set<std::string> packages;
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    std::string_view rest = line;
    if (!inside) {
      const auto start = rest.find("packages");
      const auto open = rest.find("=(");
      if (start == std::string_view::npos || open == std::string_view::npos || start > open) continue;
      inside = true;
      rest.remove_prefix(open + 2);
    }
    if (const auto comment = rest.find('#'); comment != std::string_view::npos) rest = rest.substr(0, comment);
    const auto close = rest.find(')');
    std::istringstream words(std::string(rest.substr(0, close)));
    for (std::string word; words >> word;) packages.insert(word);
    if (close != std::string_view::npos) inside = false;
  }
  return packages;
}

// The package that owns `path` by `dpkg -S`, trying the /bin and /usr/bin spellings of merged
// folders and, for a program that the alternatives system links (import), the file it links to;
// empty when none does.
std::string owning_package(const std::filesystem::path& path) {
  std::string spelling = path.string();
  std::error_code ec;
  const auto target = std::filesystem::canonical(path, ec);
  std::array<std::string, 3> candidates{spelling, spelling.starts_with("/usr/") ? spelling.substr(4)
                                                                                : "/usr" + spelling,
                                        ec ? spelling : target.string()};
  for (const auto& candidate : candidates) {
    FILE* pipe = ::popen(("dpkg -S '" + candidate + "' 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) continue;
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
    const auto colon = out.find(':');
    if (colon != std::string::npos) return out.substr(0, colon);
  }
  return {};
}

TEST(ExternalProgramsTest, EachIsInstalledByTheInstallScript) {
  const auto listed = install_script_packages();
  ASSERT_TRUE(listed.contains("g++")) << "scripts/install-deps.sh was not read";
  for (const auto& program : external_programs()) {
    SCOPED_TRACE(std::string(program.name));
    EXPECT_TRUE(listed.contains(std::string(program.package)))
        << program.package << " is not in scripts/install-deps.sh";
    std::filesystem::path path;
    try {
      path = require_program(program.name);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    EXPECT_EQ(owning_package(path), program.package) << path;
  }
}

TEST(ExternalProgramsTest, AProgramOutsideTheListIsAMistakeOfTheTest) {
  EXPECT_THROW(require_program("netbird"), std::logic_error);
}

}  // namespace
}  // namespace tavrel::testing
