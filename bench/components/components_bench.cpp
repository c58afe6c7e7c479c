// How fast `tavrel components --json` lists against what it cannot avoid, both measured in the
// same run: the signed release files fetched one after another by curl from the same loopback
// HTTPS server, and the same probe programs (rpm, dpkg, the desktop app's --version, Netbird's
// status) run directly. Each side runs a few rounds and keeps its best; the program prints the
// ratio and exits 1 when it misses its aim of 1.5.

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/best_seconds.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/release_signer.hpp"
#include "testing/test_ca.hpp"

namespace {

using namespace tavrel;
namespace fs = std::filesystem;

const int kRounds = bench::sized(5, 1);
constexpr double kAim = 1.5;

double best_seconds(const std::function<void()>& work) { return bench::best_seconds(kRounds, work); }

}  // namespace

int main() {
  testing::TestCa ca;
  testing::LoopbackServer server(ca);
  testing::TestKey key;
  testing::EnvBuilder env;

  testing::ManifestFields fields;
  fields.version = "1.5.0";
  fields.assets = {{"tavrel-linux-x86_64", std::string(64, 'e')}};
  const auto files = testing::sign_release(key, fields);
  server.on("GET", "/cli/SHA256SUMS", testing::Reply{200, files.sums, "text/plain"});
  server.on("GET", "/cli/SHA256SUMS.sig", testing::Reply{200, files.signature, "text/plain"});
  server.on("GET", "/cli/release.json", testing::Reply{200, files.manifest});
  server.on("GET", "/cli/stable/SHA256SUMS", testing::Reply{404, "no"});
  server.on("GET", "/cli/stable/SHA256SUMS.sig", testing::Reply{404, "no"});
  server.on("GET", "/api/version", testing::Reply{404, "{}"});
  server.on("GET", "/api/devvm/images", testing::Reply{503, "{}"});

  const fs::path tools = env.temp().mkdir("tools");
  fs::create_symlink(testing::require_program("dash"), tools / "sh");
  for (const char* tool : {"cat", "cp"}) fs::create_symlink(testing::require_program(tool), tools / tool);
  env.temp().write("tools/rpm", "#!/bin/sh\nexit 1\n", 0755);
  env.temp().write("tools/dpkg", "#!/bin/sh\nexit 1\n", 0755);
  env.temp().write("tools/tavrel-desktop", "#!/bin/sh\necho tavrel-desktop 1.4.0\n", 0755);
  env.temp().mkdir("nb");
  env.temp().write("nb/status", R"({"daemonStatus":"Connected","netbirdIp":"10.229.0.7/16"})");
  env.temp().write("config/ca.crt", ca.ca_pem());
  env.temp().write("config/cosign.pub", key.public_pem());
  env.temp().write("ca.pem", ca.ca_pem());
  env.set("FAKE_NETBIRD_DIR", env.temp().file("nb").string());
  env.set("PATH", tools.string() + ":" + testing::source_dir() + "/testing/fake_programs");
  env.set("TAVREL_PORTAL", server.url());
  env.set("TAVREL_VM_DIR", env.temp().file("vms").string());
  env.set("TAVREL_NO_ERROR_REPORTS", "1");
  const Env run_env = env.build();

  // A run that fails, or asks for a file the server does not serve, measures nothing: the bench
  // fails and says which.
  bool failed = false;
  const double listed = best_seconds([&] {
    auto result = testing::run_tavrel({"components", "--json"}, run_env);
    if (result.exit_code != 0) {
      std::fprintf(stderr, "components failed (exit %d): %s\n", result.exit_code, result.out.c_str());
      failed = true;
    }
  });
  std::set<std::string> asked;
  for (const testing::RecordedRequest& request : server.requests())
    if (!request.matched) asked.insert(request.method + " " + request.path);
  for (const std::string& request : asked) std::fprintf(stderr, "the bench's server does not serve %s\n", request.c_str());
  if (failed || !asked.empty()) return 1;

  const testing::ProgramDriver curl(testing::require_program("curl"));
  const std::vector<std::string> paths = {"/cli/SHA256SUMS", "/cli/SHA256SUMS.sig", "/cli/release.json",
                                          "/cli/stable/SHA256SUMS", "/cli/stable/SHA256SUMS.sig"};
  const std::vector<std::pair<fs::path, std::vector<std::string>>> probes = {
      {tools / "rpm", {"-q", "tavrel-desktop"}},
      {tools / "dpkg", {"-s", "tavrel-desktop"}},
      {tools / "tavrel-desktop", {"--version"}},
      {tools / "rpm", {"-qf", "/usr/bin/tavrel"}},
      {tools / "dpkg", {"-S", "/usr/bin/tavrel"}},
      {fs::path(testing::source_dir()) / "testing/fake_programs/netbird", {"status", "--json"}},
  };
  const double baseline = best_seconds([&] {
    for (const std::string& path : paths) {
      curl.run({"-s", "-o", "/dev/null", "--cacert", env.temp().file("ca.pem").string(), server.url() + path}, run_env);
    }
    for (const auto& [program, args] : probes) testing::ProgramDriver(program).run(args, run_env);
  });

  const double ratio = listed / baseline;
  std::printf("components --json: %.1f ms; curl of the same files and the probes directly: %.1f ms; ratio %.2f "
              "(aim <= %.1f)\n",
              listed * 1000, baseline * 1000, ratio, kAim);
  return bench::aims_exit(ratio <= kAim);
}
