// A stand-in for a long tavrel task: 200,000 progress lines, then its result; with
// "--long-line", one progress line of 64 MiB instead; with "--setup", 100,000 lines of `setup`,
// its step and download progress lines in turn.

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/lib/bench_size.hpp"

int main(int argc, char** argv) {
  // A small run prints a hundredth of each.
  const int scale = tavrel::bench::sized(1, 100);
  if (argc > 1 && std::strcmp(argv[1], "--long-line") == 0) {
    std::string line = "{\"type\":\"progress\",\"detail\":\"";
    line.append(64u * 1024 * 1024 / static_cast<unsigned>(scale), 'x');
    line += "\"}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  } else if (argc > 1 && std::strcmp(argv[1], "--setup") == 0) {
    for (int i = 0; i < 50000 / scale; ++i) {
      std::printf("{\"type\":\"step\",\"name\":\"netbird_install\",\"state\":\"now\",\"key\":\"setup.netbird\","
                  "\"args\":{\"version\":\"0.30.%d\"},\"message\":\"installing the Tavrel VPN\"}\n"
                  "{\"type\":\"progress\",\"id\":\"netbird\",\"phase\":\"downloading\",\"done\":%d,"
                  "\"total\":50000,\"rate\":1024,\"message\":\"downloading the Tavrel VPN\"}\n",
                  i, i);
    }
  } else {
    for (int i = 0; i < 200000 / scale; ++i) {
      std::printf("{\"type\":\"progress\",\"phase\":\"downloading\",\"done\":%d,\"total\":200000,\"rate\":1024}\n", i);
    }
  }
  std::printf("{\"type\":\"result\",\"ok\":true,\"code\":0,\"data\":{\"lines\":200000}}\n");
  return 0;
}
