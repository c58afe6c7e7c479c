/*
 * Checks what prepare_update_args makes of a run's arguments: which binary will be refreshed,
 * whether an application version goes with it, and what is warned about. The fixture lays both
 * installations out on disk, scripts the answers of the programs called, and catches the output in
 * memory. Each test hands prepare() the path the program is said to run from and compares the
 * arguments that come back; the stand-alone case also reads the warnings from the JSON lines.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/update/update.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;

// A Windows profile under a temporary LOCALAPPDATA: the desktop application's copy with the
// application beside it, and the stand-alone copy an early installation left.
class UpdatePreparation : public ::testing::Test {
 protected:
  UpdatePreparation() {
    desktop_cli_ = dir_.write("Local/Tavrel/tavrel.exe", "desktop's");
    const fs::path app = dir_.write("Local/Tavrel/tavrel-desktop.exe", "app");
    standalone_ = dir_.write("Local/Programs/tavrel/tavrel.exe", "old");
    dir_.write("Local/Programs/tavrel/tavrel-desktop.exe", "another app");
    // Both applications report this build's own version. The part after the space is what
    // adopt_with_app is compared with: "tavrel-desktop 1.2.3" would give "1.2.3".
    const std::string version = "tavrel-desktop " + std::string(build_identity().version);
    runner_.on(app.string(), {"--version"}, testing::FakeAnswer::ok(version));
    runner_.on((standalone_.parent_path() / "tavrel-desktop.exe").string(), {"--version"}, testing::FakeAnswer::ok(version));
    runner_.on_any("reg", testing::FakeAnswer::exit(1));
  }

  UpdateArgs prepare(UpdateArgs args, const fs::path& self) {
    // Path holds only the stand-alone copy's folder, so a bare `tavrel` resolves to that copy: the
    // shadowing the warning speaks of.
    const Env env = testing::EnvBuilder()
                        .set("LOCALAPPDATA", (dir_.path() / "Local").string())
                        .set("Path", standalone_.parent_path().string())
                        .build();
    Output out(out_, err_, true);
    return prepare_update_args(std::move(args), out, env, runner_, self, true);
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> texts;
    const std::string text = out_.text();
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      const auto line = nlohmann::json::parse(text.substr(at, end - at));
      if (line.value("type", "") == "warning") texts.push_back(line.value("message", ""));
      // A last line without a newline still counts: `end` is npos, substr takes the rest, and `at`
      // jumps to the size, which ends the loop.
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return texts;
  }

  testing::TempDir dir_;
  testing::FakeRunner runner_;
  fs::path desktop_cli_, standalone_;
  StringWriter out_, err_;
};

TEST_F(UpdatePreparation, AStandaloneCopyIsRetiredEvenForACheckAndTheDesktopsCopyIsRefreshed) {
  UpdateArgs check;
  check.check = true;
  const UpdateArgs prepared = prepare(check, standalone_);
  EXPECT_EQ(warnings(), (std::vector<std::string>{"retired " + standalone_.string() +
                                                  ", which shadowed the desktop app's tavrel (" +
                                                  desktop_cli_.string() + "): renamed to " + standalone_.string() +
                                                  ".old"}));
  EXPECT_EQ(prepared.bin, desktop_cli_);
  // The binary refreshed is not the running program, so it is not taken for the application's own.
  EXPECT_EQ(prepared.adopt_with_app, std::nullopt);
}

TEST_F(UpdatePreparation, TheDesktopsOwnCopyIsKnownForTheBinaryItRefreshes) {
  EXPECT_EQ(prepare({}, desktop_cli_).adopt_with_app, std::string(build_identity().version));
  UpdateArgs elsewhere;
  elsewhere.bin = dir_.path() / "other" / "tavrel.exe";
  // A `bin` given by the caller is kept over `self`, and no version is adopted for it although
  // `self` is the desktop's copy.
  const UpdateArgs given = prepare(elsewhere, desktop_cli_);
  EXPECT_EQ(given.bin, elsewhere.bin);
  EXPECT_EQ(given.adopt_with_app, std::nullopt);
}

}  // namespace
}  // namespace tavrel
