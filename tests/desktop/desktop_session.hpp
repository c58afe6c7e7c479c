#pragma once
// A person's session for the built tavrel-desktop: its own home, XDG folders and a private
// runtime folder inside a test's folder, the fake command-line program, no error reports.

#include "cli/src/base/host/env.hpp"
#include "testing/fake_tavrel.hpp"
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

}  // namespace tavrel::desktop
