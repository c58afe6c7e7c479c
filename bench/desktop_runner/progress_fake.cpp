// A stand-in for a long tavrel task: 200,000 progress lines, then its result; with
// "--long-line", one progress line of 64 MiB instead.

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--long-line") == 0) {
    std::string line = "{\"type\":\"progress\",\"detail\":\"";
    line.append(64u * 1024 * 1024, 'x');
    line += "\"}\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
  } else {
    for (int i = 0; i < 200000; ++i) {
      std::printf("{\"type\":\"progress\",\"phase\":\"downloading\",\"done\":%d,\"total\":200000,\"rate\":1024}\n", i);
    }
  }
  std::printf("{\"type\":\"result\",\"ok\":true,\"code\":0,\"data\":{\"lines\":200000}}\n");
  return 0;
}
