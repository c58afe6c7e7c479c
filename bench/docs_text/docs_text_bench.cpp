// `tavrel docs --text` reading a 992 kB page that holds 32,000 scripts and styles from a
// loopback site, against `curl | python3` reading the same page with html.parser, interleaved in
// one run; each the mean of the middle half of its runs, program starts included on both sides.
// Both texts are checked to hold every paragraph. Aim: at most 2x.
// Run by hand: build/bench/docs_text/tavrel_docs_text_bench [runs].

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/middle_mean.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"

namespace {

const std::size_t kElements = tavrel::bench::sized<std::size_t>(32000, 320);
const std::size_t kPageBytes = tavrel::bench::sized<std::size_t>(992 * 1000, 9920);

// Half scripts, half styles, each followed by a paragraph, the paragraphs' words padding the
// page to its size.
std::string page() {
  const std::size_t pair = kPageBytes / (kElements / 2);
  std::string html = "<html><head><title>Big</title></head><body><article><h1>Big</h1>\n";
  for (std::size_t i = 0; i < kElements / 2; ++i) {
    std::string chunk = "<script>f()</script><p>one</p><style>.c{}</style><p>";
    chunk += std::string(pair - chunk.size() - 5, 'w');
    html += chunk + "</p>\n";
  }
  return html + "</article></body></html>\n";
}

double seconds_of(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void check(bool ok, const char* what, const std::string& detail) {
  if (ok) return;
  std::fprintf(stderr, "%s failed: %.400s\n", what, detail.c_str());
  std::exit(1);
}

std::size_t count_of(const std::string& text, const std::string& word) {
  std::size_t n = 0;
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + word.size())) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(4, std::atoi(argv[1])) : tavrel::bench::sized(8, 1);
  const std::string html = page();
  tavrel::testing::LoopbackServer site;
  site.on("GET", "/start/agents/", tavrel::testing::Reply{200, html, "text/html"});
  const std::string url = site.url() + "/start/agents/";

  tavrel::testing::EnvBuilder builder;
  builder.set("TAVREL_DOCS_URL", site.url()).inherit("PATH");
  const tavrel::Env env = builder.build();
  auto ours = [&] {
    const auto result = tavrel::testing::run_tavrel({"docs", "agents", "--text"}, env, {}, std::chrono::minutes(30));
    check(result.exit_code == 0 && count_of(result.out, "one") == kElements / 2, "tavrel docs --text", result.err);
  };

  const std::string reader = tavrel::testing::source_dir() + "/bench/docs_text/html_text.py";
  const tavrel::testing::ProgramDriver shell("/bin/sh");
  const std::vector<std::string> pipeline{"-c", "curl --silent --show-error --fail \"$1\" | python3 \"$2\"", "sh", url,
                                          reader};
  auto baseline = [&] {
    const auto result = shell.run(pipeline, env, {}, std::chrono::minutes(5));
    check(result.exit_code == 0 && count_of(result.out, "one") == kElements / 2, "curl | python3", result.err);
  };

  ours();  // once first, so a failure shows before anything is measured
  baseline();
  std::vector<double> ours_s, base_s;
  for (int i = 0; i < runs; ++i) {
    ours_s.push_back(seconds_of(ours));
    base_s.push_back(seconds_of(baseline));
  }
  const double a = tavrel::bench::middle_mean(ours_s);
  const double b = tavrel::bench::middle_mean(base_s);
  std::printf("docs --text, %zu bytes, %zu scripts and styles: %8.1f ms; curl | python3 html.parser: %8.1f ms; "
              "ratio %.2fx (aim <= 2x)\n",
              html.size(), kElements, a * 1e3, b * 1e3, a / b);
  site.stop();
  return 0;
}
