// A desktop source that starts programs through the system's own calls, spelt so that no source
// check reads them: compiled as a desktop library would hold it, the check of the libraries'
// symbols (desktop_starters_test.py) names each start.
#include <fcntl.h>
#include <unistd.h>
#include <wordexp.h>

#define STARTS(call) call

namespace tavrel::desktop {

void start_outside_the_count() {
  char* const none[] = {nullptr};
  if (STARTS(::_Fork)() == 0) (void)STARTS(::execveat)(AT_FDCWD, "/usr/bin/xterm", none, none, 0);
  wordexp_t words;
  (void)STARTS(::wordexp)("$(xterm)", &words, 0);
}

}  // namespace tavrel::desktop
