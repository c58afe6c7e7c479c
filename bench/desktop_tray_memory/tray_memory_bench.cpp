// The tray's resident memory at rest against the smallest C tray icon (indicator_baseline.c),
// each under its own private X server and session bus with the tests' fake tray host
// (tests/desktop/with_display.sh, fake_tray_host.py): the program started, its item registered,
// a few seconds left to settle, then VmRSS read. Prints the median of a few runs of each and
// their ratio (the tray should stay at most 1.25x), once as the display comes and once with GDK's
// OpenGL off: on Xvfb GDK's probe maps Mesa's software driver and its LLVM (about 45 MB) into
// both, a share that hides what the tray itself costs.
// in-process-bench: none; the tray program is started as a process beside its baseline; the CLI is not its subject.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "cli/src/base/host/env.hpp"
#include "desktop/src/words/words.hpp"
#include "testing/build_dirs.hpp"
#include "testing/fake_tavrel.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace {

const int kRuns = tavrel::bench::sized(3, 1);
const char* const kRestSeconds = tavrel::bench::sized("4", "1");

std::string result(const nlohmann::json& data) {
  return nlohmann::json{{"type", "result"}, {"ok", true}, {"data", data}}.dump() + "\n";
}

// One program under the fake host: its VmRSS at rest in kB, or none (the host's output said).
std::optional<long> resident_at_rest(const std::string& program, const std::string& title, bool gl) {
  using namespace tavrel;
  testing::TempDir dir{"tray-memory"};
  testing::FakeTavrel fake;
  fake.answer("--version", result({{"version", "99.0.0"}, {"pipeline_iid", 999999999}}));
  fake.answer("doctor --no-workspace", result({{"overall", "connected"}, {"checks", nlohmann::json::array()}}));
  fake.answer("default", "{\"type\":\"result\",\"ok\":false,\"data\":null}\n");
  dir.mkdir("run");
  dir.set_mode("run", 0700);
  Env::Vars vars = {{"HOME", dir.file("home").string()}, {"XDG_CONFIG_HOME", dir.file("config").string()},
                          {"XDG_STATE_HOME", dir.file("state").string()}, {"XDG_CACHE_HOME", dir.file("cache").string()},
                          {"XDG_RUNTIME_DIR", dir.file("run").string()}, {"TAVREL_NO_ERROR_REPORTS", "1"},
                          {"TAVREL_DESKTOP_CLI", testing::FakeTavrel::program()},
                          {"FAKE_TAVREL_DIR", fake.dir().path().string()}, {"PATH", "/usr/bin:/bin"},
                          {"LANGUAGE", "en"}, {"NO_AT_BRIDGE", "1"}};
  if (!gl) vars["GDK_GL"] = "disable";
  {
    std::ofstream steps(dir.file("steps.txt"));
    steps << "title " << title << "\nsleep " << kRestSeconds << "\nrss\n";
  }
  auto r = testing::ProgramDriver(testing::source_dir() + "/tests/desktop/with_display.sh")
               .run({"/usr/bin/python3", testing::source_dir() + "/tests/desktop/fake_tray_host.py",
                     dir.file("steps.txt").string(), "--", program},
                    Env(vars, dir.path().string()), {}, std::chrono::seconds(120));
  for (const std::string& line : r.lines) {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_object() && value.contains("rss_kb")) return value["rss_kb"].get<long>();
  }
  std::fprintf(stderr, "%s: no measure: %s%s\n", program.c_str(), r.out.c_str(), r.err.c_str());
  return std::nullopt;
}

std::optional<long> median(const std::string& program, const std::string& title, bool gl) {
  std::vector<long> values;
  for (int i = 0; i < kRuns; ++i) {
    auto kb = resident_at_rest(program, title, gl);
    if (!kb) return std::nullopt;
    values.push_back(*kb);
  }
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const std::string dir = tavrel::testing::binary_dir();
  const std::string connected =
      tavrel::desktop::tray_text(tavrel::desktop::Key::kConnected, tavrel::desktop::Language::kEnglish, {});
  for (const bool gl : {true, false}) {
    const auto tray = median(dir + "/desktop/src/app/tavrel-desktop", connected, gl);
    const auto baseline = median(TAVREL_INDICATOR_BASELINE, "Baseline indicator", gl);
    if (!tray || !baseline) return 1;
    std::printf("%s\n", gl ? "as the display comes (GDK's OpenGL probe mapped):" : "GDK_GL=disable:");
    std::printf("  tray at rest:             %6ld kB\n", *tray);
    std::printf("  C indicator at rest:      %6ld kB\n", *baseline);
    std::printf("  ratio tray / C indicator: %6.2fx (aim: at most 1.25x)\n",
                static_cast<double>(*tray) / static_cast<double>(*baseline));
  }
  return 0;
}
