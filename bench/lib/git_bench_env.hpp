#pragma once
// The environment of a benchmark's generated repository: this process's variables with a private
// home and no system or global git configuration, so the person's settings never change a timing.

#include "cli/src/base/host/env.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::bench {

inline Env::Vars git_bench_vars(const testing::TempDir& dir) {
  auto vars = Env::from_process().vars();
  vars["HOME"] = dir.file("home").string();
  vars["GIT_CONFIG_NOSYSTEM"] = "1";
  vars["GIT_CONFIG_GLOBAL"] = "/dev/null";
  return vars;
}

}  // namespace tavrel::bench
