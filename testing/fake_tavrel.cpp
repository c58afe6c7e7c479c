/*
 * Exchanges plain files with a fake program: answers are written into a temporary folder, and the
 * calls are read back from logs there. The environment variable tells child processes where that
 * folder is, so the object must exist before the program is started.
 */
#include "testing/fake_tavrel.hpp"

#include <cstdlib>
#include <utility>

#include "testing/build_dirs.hpp"

namespace tavrel::testing {

FakeTavrel::FakeTavrel() { ::setenv("FAKE_TAVREL_DIR", dir_.path().c_str(), 1); }

FakeTavrel::~FakeTavrel() { ::unsetenv("FAKE_TAVREL_DIR"); }

std::string FakeTavrel::program() { return source_dir() + "/testing/fake_programs/tavrel"; }

void FakeTavrel::answer(std::string_view args, std::string_view lines) const {
  dir_.write("answers/" + std::string(args), lines);
}

std::string FakeTavrel::calls() const { return dir_.exists("argv.log") ? dir_.read("argv.log") : std::string(); }

std::vector<std::vector<std::string>> FakeTavrel::words() const {
  std::vector<std::vector<std::string>> calls;
  if (!dir_.exists("words.log")) return calls;
  const std::string log = dir_.read("words.log");
  std::vector<std::string> call;
  std::string word;
  // Each word ends with the byte 0x1F and each call with a newline, so "a", 0x1F, "b c", 0x1F,
  // newline gives one call of two words. A newline met inside a word is kept as part of it.
  for (char c : log) {
    if (c == '\x1f') {
      call.push_back(std::exchange(word, {}));
    } else if (c == '\n' && word.empty()) {
      calls.push_back(std::exchange(call, {}));
    } else {
      word += c;
    }
  }
  return calls;
}

}  // namespace tavrel::testing
