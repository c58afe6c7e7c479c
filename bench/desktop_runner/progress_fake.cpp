// A stand-in for a long tavrel task: 200,000 progress lines, then its result.

#include <cstdio>

int main() {
  for (int i = 0; i < 200000; ++i) {
    std::printf("{\"type\":\"progress\",\"phase\":\"downloading\",\"done\":%d,\"total\":200000,\"rate\":1024}\n", i);
  }
  std::printf("{\"type\":\"result\",\"ok\":true,\"code\":0,\"data\":{\"lines\":200000}}\n");
  return 0;
}
