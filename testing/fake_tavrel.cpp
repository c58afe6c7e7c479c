#include "testing/fake_tavrel.hpp"

#include <cstdlib>

#include "testing/build_dirs.hpp"

namespace tavrel::testing {

FakeTavrel::FakeTavrel() { ::setenv("FAKE_TAVREL_DIR", dir_.path().c_str(), 1); }

FakeTavrel::~FakeTavrel() { ::unsetenv("FAKE_TAVREL_DIR"); }

std::string FakeTavrel::program() { return source_dir() + "/testing/fake_programs/tavrel"; }

void FakeTavrel::answer(std::string_view args, std::string_view lines) const {
  dir_.write("answers/" + std::string(args), lines);
}

std::string FakeTavrel::calls() const { return dir_.exists("argv.log") ? dir_.read("argv.log") : std::string(); }

}  // namespace tavrel::testing
