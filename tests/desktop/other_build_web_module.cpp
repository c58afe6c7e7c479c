// A web view module left from another build beside the program, for the end-to-end test that the
// program never loads it: it fails the test loudly if its window is ever asked for.

#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int tavrel_desktop_web_window(const void*) {
  std::fputs("the module of another build was handed the window\n", stderr);
  std::abort();
}
