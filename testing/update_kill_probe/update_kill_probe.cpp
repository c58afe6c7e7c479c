// A test-only form of `tavrel update --json --bin B --from URL` (never installed) that kills
// itself with SIGKILL right after the promotion's file operation number
// TAVREL_TEST_KILL_AFTER_OPERATION, so that tests can leave a real promotion at every point a
// power cut could.

#include <csignal>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/update/promotion.hpp"
#include "cli/src/update/update.hpp"

int main(int argc, char** argv) {
  using namespace tavrel;
  UpdateArgs args;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--bin") args.bin = std::filesystem::path(argv[i + 1]);
    else if (name == "--from") args.from = argv[i + 1];
  }
  const Env env = Env::from_process();
  std::size_t kill_after = 0;
  if (auto value = env.get_nonempty("TAVREL_TEST_KILL_AFTER_OPERATION")) kill_after = std::stoul(std::string(*value));
  WatchedFs watched(disk_promotion_fs(), [kill_after](std::size_t n, const std::string&) {
    if (n == kill_after) std::raise(SIGKILL);
  });
  const std::filesystem::path config_dir(std::string(env.get_nonempty("TAVREL_CONFIG_DIR").value_or(".")));
  FdWriter out(1), err(2);
  Output output(out, err, true);
  UpdateWorld world{env, config_dir, curl_client_factory(), watched, std::nullopt, unix_now};
  auto done = run_update(args, output, world);
  if (!done) return output.emit_failure(done.error());
  return 0;
}
