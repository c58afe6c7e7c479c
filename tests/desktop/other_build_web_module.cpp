// A web view module left from another build, for the end-to-end test that the program refuses
// it: it names another version and fails the test loudly if its window is ever asked for.

#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) const char* tavrel_desktop_web_build() { return "0.0.1-other+000000000"; }

extern "C" __attribute__((visibility("default"))) int tavrel_desktop_web_window(const void*) {
  std::fputs("the module of another build was handed the window\n", stderr);
  std::abort();
}
