// Where the program takes its modules from, and which files it refuses: each case is a program
// folder laid out by hand, the real crypto module copied in or changed.

#include <dlfcn.h>

#include <fstream>

#include <gtest/gtest.h>

#include "cli/src/base/host/plain_sha256.hpp"
#include "cli/src/base/host/program_module.hpp"
#include "cli/src/base/host/program_module_place.hpp"
#include "testing/build_dirs.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

constexpr ProgramModule kCrypto{"tavrel_crypto", "crypto"};
constexpr const char* kEntry = "tavrel_crypto_table";

fs::path built(std::string_view file) { return fs::path(testing::binary_dir()) / "cli/src/app" / file; }

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PlainSha256, KnownDigests) {
  EXPECT_EQ(plain_sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(plain_sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Pieces that straddle a block give the digest of the whole.
  const std::string text(1000, 'a');
  PlainSha256 pieces;
  for (std::size_t at = 0; at < text.size(); at += 37) pieces.update(text.data() + at, std::min<std::size_t>(37, text.size() - at));
  EXPECT_EQ(pieces.hex(), plain_sha256_hex(text));
  EXPECT_EQ(plain_sha256_hex(read_file(built("libtavrel_crypto.so"))),
            program_module_digests().at("libtavrel_crypto.so"));
}

struct LoaderCase {
  const char* name;
  // Lays out the program folder; returns the file a refusal names (empty: none).
  std::function<fs::path(const fs::path&)> lay_out;
  // The expected error after "the crypto module "; empty: the module opens.
  std::string error;
};

fs::path copy_module(const fs::path& folder, unsigned mode = 0755) {
  fs::create_directories(folder);
  const fs::path to = folder / "libtavrel_crypto.so";
  fs::copy_file(built("libtavrel_crypto.so"), to, fs::copy_options::overwrite_existing);
  fs::permissions(to, static_cast<fs::perms>(mode));
  return to;
}

fs::path plant(const fs::path& folder, std::string_view from) {
  fs::create_directories(folder);
  const fs::path to = folder / "libtavrel_crypto.so";
  fs::copy_file(built(from), to, fs::copy_options::overwrite_existing);
  return to;
}

TEST(ProgramModule, TakesOnlyItsOwnModuleFromItsOwnPlace) {
  const std::string set = program_module_set_folder(program_module_digests());
  const std::vector<LoaderCase> cases = {
      {"beside", [](const fs::path& p) { return copy_module(p); }, ""},
      {"set folder", [&](const fs::path& p) { return copy_module(p / set); }, ""},
      {"set folder before beside",
       [&](const fs::path& p) {
         plant(p, "libtavrel_zip.so");
         return copy_module(p / set);
       },
       ""},
      {"missing", [](const fs::path& p) { return p / "libtavrel_crypto.so"; }, "is missing: {} is not there"},
      // Another library under the module's name: a real one, whose code would run if opened.
      {"other bytes", [](const fs::path& p) { return plant(p, "libtavrel_zip.so"); }, "does not match this program"},
      {"other bytes in the set folder, good beside",
       [&](const fs::path& p) {
         copy_module(p);
         return plant(p / set, "libtavrel_zip.so");
       },
       "does not match this program"},
      {"a link",
       [](const fs::path& p) {
         fs::create_symlink(built("libtavrel_crypto.so"), p / "libtavrel_crypto.so");
         return p / "libtavrel_crypto.so";
       },
       "{} is a link, not a file of this program"},
      {"a folder",
       [](const fs::path& p) {
         fs::create_directory(p / "libtavrel_crypto.so");
         return p / "libtavrel_crypto.so";
       },
       "{} is not a regular file"},
      {"writable by others", [](const fs::path& p) { return copy_module(p, 0757); }, "{} may be changed by other users"},
      {"writable by its group", [](const fs::path& p) { return copy_module(p, 0775); }, "{} may be changed by other users"},
      {"in a folder others may write",
       [](const fs::path& p) {
         const fs::path file = copy_module(p / "open");
         fs::permissions(p / "open", static_cast<fs::perms>(0777));
         return file;
       },
       "{} is in a folder that other users may change"},
  };
  set_program_module_fallback({});
  for (const LoaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path program = std::string_view(c.name) == "in a folder others may write" ? dir.path() / "open" : dir.path();
    const fs::path named = c.lay_out(dir.path());
    std::string error;
    void* entry = open_program_module_from(program, kCrypto, kEntry, error, ModuleBinding::kAllAtOpen);
    if (c.error.empty()) {
      EXPECT_NE(entry, nullptr) << error;
      EXPECT_EQ(error, "");
      continue;
    }
    EXPECT_EQ(entry, nullptr);
    std::string expected = c.error;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, named.string());
    EXPECT_EQ(error, "the crypto module " + expected + ": reinstall or update");
    // Nothing of a refused file was ever opened.
    if (fs::is_regular_file(named)) {
      EXPECT_EQ(::dlopen(named.c_str(), RTLD_NOLOAD | RTLD_LAZY), nullptr);
    }
  }
  set_program_module_fallback(built(""));
}

// The program carries no path of the build tree to take a module from: a copy of it alone, in a
// folder of its own, while the build's modules are still where they were built.
TEST(ProgramModule, TheProgramNamesNoBuildFolder) {
  const std::string program = read_file(built("tavrel"));
  ASSERT_FALSE(program.empty());
  EXPECT_EQ(program.find(built("").string()), std::string::npos);
}

}  // namespace
}  // namespace tavrel
