// Times reading and checking a devfile of 1,000 services against yaml-cpp's LoadFile of the same
// file, in one run, and prints both with their ratio. Usage: tavrel_devfile_bench [services].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "bench/lib/bench_size.hpp"
#include "devkit/src/devfile/devfile.hpp"

namespace {

// Generates a synthetic devfile as text, puts it in the temp directory and has both readers load
// it from disk, so each side's time includes file access as well as parsing. The yaml-cpp rounds
// all run before the parse_devfile_text rounds, and best_ms keeps the fastest round of each. What
// the timed lambdas gather in nodes and ok is judged only after both timings.
std::string make_devfile(int services) {
  std::string out = "version: 1\nenvironment: tavrelng\nservices:\n";
  for (int i = 0; i < services; ++i) {
    const std::string n = "svc-" + std::to_string(i);
    out += "  " + n + ":\n";
    out += "    description: Service number " + std::to_string(i) + "\n";
    out += "    routes:\n      - path: /" + n + "\n        except: [/" + n + "/health]\n";
    // The index keeps service names and ports distinct: svc-7 gets port 2007, here and in its run
    // command.
    out += "    port: " + std::to_string(2000 + i) + "\n";
    out += "    dir: services/" + n + "\n";
    out += "    run: npm start -- --port " + std::to_string(2000 + i) + "\n";
    out += "    deps:\n      - dir: services/" + n + "\n        argv: [npm, ci]\n        npm_proxy: true\n";
    out += "    process_env:\n      LOG_LEVEL: {value: info}\n      WORKERS: {value: 4}\n";
    out += "    config:\n      file: services/" + n + "/.env\n      render: " + n + "\n      keys:\n";
    out += "        API_URL: {url: \"https://{host}/" + n + "\"}\n";
    out += "        DB_URL: {db: Main, as: sqlalchemy}\n";
    out += "        SECRET: {vault: \"{user}/" + n + "#client_secret\"}\n";
    out += "        BASE: {render: basepath}\n";
    out += "    tasks:\n      migrate:\n        run: npm run migrate -- {target}\n";
    out += "        params:\n          - {name: target, label: Target}\n        db: write\n";
  }
  return out;
}

// Takes the minimum rather than a mean, since interference from other processes can only lengthen
// a round. With zero rounds the 1e300 start value comes back unchanged.
template <class Fn>
double best_ms(int rounds, Fn&& fn) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number becomes 0 through atoi; nodes then stays 0 and the run ends in the
  // error below.
  const int services = argc > 1 ? std::atoi(argv[1]) : tavrel::bench::sized(1000, 20);
  const std::filesystem::path path = std::filesystem::temp_directory_path() / "tavrel-devfile-bench.yaml";
  {
    // The enclosing block closes the stream, which flushes the text to disk before either reader
    // opens the file.
    std::ofstream file(path, std::ios::binary);
    file << make_devfile(services);
  }
  const int kRounds = tavrel::bench::sized(15, 1);
  std::size_t nodes = 0;
  const double load_ms = best_ms(kRounds, [&] {
    YAML::Node doc = YAML::LoadFile(path.string());
    nodes += doc["services"].size();
  });
  bool ok = true;
  const double ours_ms = best_ms(kRounds, [&] {
    // The file is read inside the timed lambda because LoadFile opens and reads it too.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    auto devfile = tavrel::devkit::parse_devfile_text(text.str());
    // One bad round keeps ok false for good, and has_value is tested before the result is
    // dereferenced.
    ok = ok && devfile.has_value() && devfile->services.size() == static_cast<std::size_t>(services);
  });
  // Removed before the check, so the error return leaves no file behind either.
  std::filesystem::remove(path);
  if (!ok || nodes == 0) {
    std::fprintf(stderr, "the generated devfile did not read\n");
    return 1;
  }
  std::printf("services: %d\nyaml-cpp LoadFile: %.2f ms\nread and check: %.2f ms\nratio: %.2fx\n", services, load_ms,
              ours_ms, ours_ms / load_ms);
  return 0;
}
