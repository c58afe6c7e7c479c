#pragma once
// A person's session for the built tavrel-desktop: its own home, XDG folders and a private
// runtime folder inside a test's folder, the fake command-line program, no error reports.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "cli/src/base/host/env.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/proc_listing.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {

/// Makes `dir`/run (0700) and gives the session's variables.
inline Env::Vars desktop_session_vars(const testing::TempDir& dir) {
  dir.mkdir("run");
  dir.set_mode("run", 0700);
  return {{"HOME", dir.file("home").string()},
          {"XDG_CONFIG_HOME", dir.file("config").string()},
          {"XDG_STATE_HOME", dir.file("state").string()},
          {"XDG_CACHE_HOME", dir.file("cache").string()},
          {"XDG_RUNTIME_DIR", dir.file("run").string()},
          {"TAVREL_NO_ERROR_REPORTS", "1"},
          {"TAVREL_DESKTOP_CLI", testing::FakeTavrel::program()}};
}

/// The processes still alive that the fake program of this session started (its folder is in
/// their environment), the fake itself and what it left behind alike: "PID: COMMAND LINE".
inline std::vector<std::string> fake_processes_left(const testing::FakeTavrel& fake) {
  const std::string entry = "FAKE_TAVREL_DIR=" + fake.dir().path().string();
  std::vector<std::string> left;
  for (const auto& process : testing::listed_processes()) {
    const std::string& pid = process.pid;
    const std::string text = process.file("environ");
    if (text.find(entry + '\0') == std::string::npos && !text.ends_with(entry)) continue;
    std::string command = process.file("cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    // Its parent and group tell whose run it was.
    const std::string fields = process.file("stat");
    const auto close = fields.rfind(')');
    std::istringstream after(close == std::string::npos ? std::string() : fields.substr(close + 1));
    std::string state, parent, group;
    after >> state >> parent >> group;
    left.push_back(pid + " (parent " + parent + ", group " + group + "): " + command);
  }
  return left;
}

}  // namespace tavrel::desktop
