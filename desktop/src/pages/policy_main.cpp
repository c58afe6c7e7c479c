// Prints the pages' content security policy as the program serves it, for the page tests'
// server, which must answer with the very header the web view gets.
#include <cstdio>

#include "desktop/src/pages/pages.hpp"

int main() {
  std::printf("%s\n", tavrel::desktop::content_security_policy().c_str());
  return 0;
}
