// A one-file change of an in-site run (a rescan of the service's folder, then its push over the
// SSH guest channel) against a direct `tar | ssh` of that file, both to the same loopback sshd
// whose tar is the kit's stand-in for the VM's, measured in turns in the same run.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/dev/in_site/in_site.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/ssh_server.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace tavrel;

int main() {
  testing::EnvBuilder env_builder;
  env_builder.inherit("PATH");
  const fs::path guest_root = env_builder.temp().file("vm");
  fs::create_directories(guest_root / "src" / "web");
  testing::LoopbackSshd sshd(testing::LoopbackSshd::Options{
      true, fs::path(testing::source_dir()) / "testing/fake_programs/in_site_guest", {"GUEST_ROOT=" + guest_root.string()}});
  const fs::path bin = env_builder.temp().file("bin");
  sshd.write_ssh_wrapper(bin, "vm", "dead");
  const std::string ssh = (bin / "ssh").string();

  // A service folder of a usual size: 500 sources in a few folders.
  const fs::path tree = env_builder.temp().file("web");
  for (int i = 0; i < 500; ++i) {
    const fs::path file = tree / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".ts");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "export const n = " << i << ";\n";
  }
  const Env env = env_builder.build();
  LocalRunner runner(env);
  SshGuestChannel channel(runner, ssh, "vm", {});
  const in_site::MirrorService service{"web", tree, in_site::InSiteTarget{"20.11.1", "C:\\src\\web", "web"}, 3000, {}};
  in_site::FolderSnapshot last = *in_site::scan_local_tree(tree);
  StringWriter out_text, err_text;
  Output out(out_text, err_text, true);
  const std::string direct = "tar -c -f - -C '" + tree.string() + "' d3/f3.ts | '" + ssh +
                             "' vm \"tar -x -f - -C 'C:\\src\\direct'\"";
  fs::create_directories(guest_root / "src" / "direct");

  constexpr int kRounds = 20;
  double push_total = 0, direct_total = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::ofstream(tree / "d3" / "f3.ts") << "export const n = " << i << "; // edited\n";
    auto start = std::chrono::steady_clock::now();
    auto pushed = in_site::sync_pass(out, channel, service, last);
    push_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!pushed || !*pushed) {
      std::fprintf(stderr, "the push failed: %s\n", pushed ? "nothing was sent" : pushed.error().message.c_str());
      return 1;
    }
    start = std::chrono::steady_clock::now();
    if (std::system(direct.c_str()) != 0) {
      std::fprintf(stderr, "the direct tar | ssh failed\n");
      return 1;
    }
    direct_total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  std::ifstream landed(guest_root / "src" / "web" / "d3" / "f3.ts");
  std::string text((std::istreambuf_iterator<char>(landed)), std::istreambuf_iterator<char>());
  if (text != "export const n = " + std::to_string(kRounds - 1) + "; // edited\n") {
    std::fprintf(stderr, "the last edit did not reach the guest folder\n");
    return 1;
  }
  const double push = push_total / kRounds, baseline = direct_total / kRounds;
  std::printf("one-file change to the guest folder: %.4f s, direct tar | ssh %.4f s, ratio %.2f (limit 1.30)\n", push,
              baseline, push / baseline);
  return push / baseline <= 1.3 ? 0 : 1;
}
