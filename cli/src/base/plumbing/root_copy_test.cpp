#include "cli/src/base/plumbing/root_copy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>

#include "cli/src/base/crypto/crypto.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

struct Ran {
  int status = -1;
  std::string output;
};

// The lines run by the real shell, their standard error kept.
Ran run_script(const std::string& lines) {
  Ran ran;
  FILE* pipe = popen(("(" + lines + ") 2>&1 </dev/null").c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) ran.output.append(buffer, n);
  ran.status = pclose(pipe);
  return ran;
}

// Root's copy takes the checked bytes or nothing: a link, a FIFO (never waited on), a device, a
// file above the cap and a file changed after the check are each refused with the reason.
TEST(RootTakesCheckedBytes, OnlyTheCheckedBytesOfARegularFile) {
  const std::string checked = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  struct Case {
    const char* name;
    std::function<std::filesystem::path(const testing::TempDir&)> plant;
    std::uint64_t cap;
    const char* refusal;  // none: the copy is taken
  } cases[] = {
      {"the checked file", [&](const testing::TempDir& d) { return d.write("person/ca.crt", checked); }, 4096, nullptr},
      {"a link to the checked bytes",
       [&](const testing::TempDir& d) {
         d.write("person/real.crt", checked);
         std::filesystem::create_symlink(d.file("person/real.crt"), d.file("person/ca.crt"));
         return d.file("person/ca.crt");
       },
       4096, "is not a regular file"},
      {"a FIFO",
       [&](const testing::TempDir& d) {
         d.mkdir("person");
         mkfifo(d.file("person/ca.crt").c_str(), 0600);
         return d.file("person/ca.crt");
       },
       4096, "is not a regular file"},
      {"a device", [&](const testing::TempDir&) { return std::filesystem::path("/dev/zero"); }, 4096,
       "is not a regular file"},
      {"above the cap", [&](const testing::TempDir& d) { return d.write("person/ca.crt", checked + std::string(70000, 'x')); },
       checked.size(), "changed after it was checked"},
      {"changed after the check", [&](const testing::TempDir& d) { return d.write("person/ca.crt", checked + "x"); }, 4096,
       "changed after it was checked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const std::filesystem::path source = c.plant(dir);
    dir.mkdir("root");
    const std::string copy = "'" + dir.file("root/copy").string() + "'";
    const Ran ran = run_script(root_takes_checked_bytes({source, sha256_hex(checked), c.cap}, copy) + "; echo taken");
    if (c.refusal == nullptr) {
      EXPECT_EQ(ran.status, 0) << ran.output;
      EXPECT_EQ(ran.output, "taken\n");
      EXPECT_EQ(dir.read("root/copy"), checked);
    } else {
      EXPECT_NE(ran.status, 0) << ran.output;
      EXPECT_NE(ran.output.find(source.string() + " " + c.refusal + ": not taken"), std::string::npos) << ran.output;
      EXPECT_TRUE(ran.output.ends_with(": not taken\n")) << "the lines went on after the refusal: " << ran.output;
    }
  }
}

// The Windows form is checked by its text: a link or a folder refused, the size capped, the
// digest computed on the held copy, never on the person's file.
TEST(RootTakesCheckedBytes, TheWindowsFormChecksTheHeldCopy) {
  const std::string script =
      windows_takes_checked_bytes({"C:\\Users\\o'neil\\ca.crt", std::string(64, 'a'), 4096}, "$env:TEMP", "ca.crt");
  EXPECT_NE(script.find("$src = 'C:\\Users\\o''neil\\ca.crt'\n"), std::string::npos) << script;
  EXPECT_NE(script.find("[IO.FileAttributes]::ReparsePoint"), std::string::npos);
  EXPECT_NE(script.find("if ($item.Length -gt 4096)"), std::string::npos);
  const auto held = script.find("$held = [IO.File]::Open($copy, 'Open', 'Read', 'Read')");
  const auto hashed = script.find("ComputeHash($held)");
  ASSERT_NE(held, std::string::npos);
  EXPECT_GT(hashed, held);
  EXPECT_NE(script.find("if ($sum -ne '" + std::string(64, 'a') + "')"), std::string::npos);

  // PowerShell ends a string at a typographic quote too, as a person's folder may hold one.
  const std::string typographic =
      windows_takes_checked_bytes({"C:\\Users\\O\xE2\x80\x99" "Brien\\ca.crt", std::string(64, 'a'), 4096}, "$env:TEMP", "ca.crt");
  EXPECT_NE(typographic.find("$src = 'C:\\Users\\O\xE2\x80\x99\xE2\x80\x99" "Brien\\ca.crt'\n"), std::string::npos) << typographic;
}

}  // namespace
}  // namespace tavrel
