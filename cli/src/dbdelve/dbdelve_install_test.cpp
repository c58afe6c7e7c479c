// DBDelve's install from a loopback tools mirror serving a tarball made here (the pinned digest
// given by the test), with real tar and bash; its settings file; and its detached start.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/text/hex.hpp"
#include "cli/src/dbdelve/dbdelve.hpp"
#include "testing/await_file.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_clock.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"
#include "testing/zip_fixture.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Reply;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(DbdelvePin, ValuesRecordAndLayout) {
  const std::string text = "# DBDELVE_VERSION=comment\nDBDELVE_VERSION = spaced\r\n  DBDELVE_VERSION= 1.2 \nX=\n";
  EXPECT_EQ(read_pin_value(text, "DBDELVE_VERSION"), "1.2");
  EXPECT_EQ(read_pin_value(text, "X"), "");
  EXPECT_EQ(read_pin_value(text, "MISSING"), "");
  EXPECT_EQ(read_dbdelve_pin().version, "0.7.3");
  EXPECT_EQ(dbdelve_receipt_text({"0.7.3", "ab"}), "{\n  \"version\": \"0.7.3\",\n  \"sha256\": \"ab\"\n}");
  EXPECT_EQ(dbdelve_receipt_text({std::nullopt, "ab"}), "{\n  \"sha256\": \"ab\"\n}");
  EXPECT_EQ(dbdelve_receipt_text({}), "{}");

  const auto linux_paths = dbdelve_install_dir(false, Env({{"HOME", "/h"}}, ""));
  ASSERT_TRUE(linux_paths);
  EXPECT_EQ(linux_paths->exe, "/h/.local/bin/dbdelve");
  EXPECT_EQ(dbdelve_profiles_path(*linux_paths), "/h/.local/share/dbdelve/profiles.toml");
  EXPECT_FALSE(dbdelve_install_dir(false, Env({{"HOME", ""}}, "")));
  EXPECT_TRUE(dbdelve_install_dir(true, Env({{"LOCALAPPDATA", "L"}, {"APPDATA", "R"}}, "")));
  EXPECT_FALSE(dbdelve_install_dir(true, Env({{"LOCALAPPDATA", ""}, {"APPDATA", "R"}}, "")));

  const DbdelvePin pin{"0.7.3", "linux-digest", "windows-digest"};
  struct ArchiveCase {
    bool windows;
    std::string name;
    std::string sha256;
  };
  for (const ArchiveCase& c : {ArchiveCase{false, "dbdelve-linux-x86_64.tar.gz", "linux-digest"},
                               ArchiveCase{true, "dbdelve-windows-x86_64.zip", "windows-digest"}}) {
    const DbdelveArchive archive = dbdelve_archive(pin, c.windows);
    EXPECT_EQ(archive.name, c.name);
    EXPECT_EQ(archive.sha256, c.sha256);
  }
  EXPECT_EQ(install_refused_error("why").message, "DBDelve: why: nothing installed");
  EXPECT_EQ(install_refused_error("why").code, 8);
  EXPECT_EQ(unpack_error("/d", "e").message, "unpacking DBDelve into /d: e");
}

TEST(DbdelveSettings, TheSelfUpdaterGoesOffAndTheRestKeepsItsOrder) {
  testing::TempDir dir;
  struct Case {
    std::string before, after;
  };
  const Case cases[] = {
      {"", "[settings]\ncheck_for_updates = false\n"},
      {"zeta = 1\nalpha = \"a\"\n\n[profiles.lab]\nhost = \"sql1\"\n\n[settings]\ntheme = \"dark\"\ncheck_for_updates = true\n"
       "\n[[history]]\nq = 1\n",
       "zeta = 1\nalpha = \"a\"\n\n[profiles]\n\n[profiles.lab]\nhost = \"sql1\"\n\n[settings]\ntheme = \"dark\"\n"
       "check_for_updates = false\n\n[[history]]\nq = 1\n"},
      {"b = 2\nsettings = 5\n\n[a]\nx = 1\n", "b = 2\n\n[settings]\ncheck_for_updates = false\n\n[a]\nx = 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.before);
    const fs::path path = dir.write("profiles.toml", c.before);
    if (c.before.empty()) fs::remove(path);
    const auto after = dbdelve_settings_without_updates(path);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(*after, c.after);
  }
  // Text that is not TOML is a broken file (exit 6, DBDelve moves it aside); bytes that are not
  // UTF-8 are a file that cannot be read (exit 1, no way on).
  const auto broken = dbdelve_settings_without_updates(dir.write("profiles.toml", "a = = 1"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().code, 6);
  EXPECT_TRUE(broken.error().message.starts_with(dir.file("profiles.toml").string() + " is not valid TOML: "));
  EXPECT_EQ(broken.error().next, "open DBDelve once (it moves a broken file aside), then run tavrel db dbdelve again");
  const auto unreadable = dbdelve_settings_without_updates(dir.write("profiles.toml", "a = \"\xff\"\n"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().code, 1);
  EXPECT_EQ(unreadable.error().message, "cannot read " + dir.file("profiles.toml").string() + ": it is not UTF-8 text");
  EXPECT_FALSE(unreadable.error().next);
}

// Only the boolean false counts as the self-updater off: a number or a text that reads as "no" does not.
TEST(DbdelveSettings, OnlyTheBooleanFalseIsOff) {
  testing::TempDir dir;
  const std::pair<std::string, bool> cases[] = {
      {"[settings]\ncheck_for_updates = false\n", true}, {"[settings]\ncheck_for_updates = 0\n", false},
      {"[settings]\ncheck_for_updates = \"no\"\n", false}, {"[settings]\ncheck_for_updates = true\n", false},
      {"settings = 1\n", false},                             {"[settings]\n", false},
  };
  for (const auto& [text, off] : cases) {
    SCOPED_TRACE(text);
    dir.write("profiles.toml", text);
    EXPECT_EQ(dbdelve_updater_off(dir.path()), off);
  }
}

// A folder where one of DBDelve's files belongs is a file that cannot be read: the settings'
// rewrite stops with its error, the rest answer as for an unreadable file.
TEST(DbdelveFiles, AFolderInTheirPlaceIsAFileThatCannotBeRead) {
  testing::TempDir dir;
  const fs::path settings = dir.mkdir("settings");
  const fs::path profiles = dir.mkdir("settings/profiles.toml");
  const fs::path config = dir.mkdir("config");
  dir.mkdir("config/dbdelve.json");
  const fs::path proc = dir.mkdir("proc");
  dir.mkdir("proc/42/comm");
  struct Case {
    const char* file;
    std::function<std::string()> answer;
    std::string expected;
  };
  const Case cases[] = {
      {"profiles.toml, rewritten",
       [&] {
         const auto rewritten = dbdelve_settings_without_updates(profiles);
         return rewritten ? *rewritten : std::to_string(rewritten.error().code) + " " + rewritten.error().message;
       },
       "1 cannot read " + profiles.string() + ": Is a directory"},
      {"profiles.toml, checked", [&] { return std::string(dbdelve_updater_off(settings) ? "off" : "on"); }, "on"},
      {"dbdelve.json", [&] { return std::string(read_dbdelve_receipt(config) ? "a record" : "none"); }, "none"},
      {"a process's comm", [&] { return std::string(dbdelve_running_here(proc) ? "running" : "not running"); },
       "not running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string answer;
    EXPECT_NO_THROW(answer = c.answer());
    EXPECT_EQ(answer, c.expected);
  }
}

// A computer's folders, a loopback tools mirror and the real runner.
class DbdelveInstallTest : public ::testing::Test {
 protected:
  DbdelveInstallTest()
      : env_({{"HOME", home().string()},
              {"XDG_CACHE_HOME", dir_.file("cache").string()},
              {"XDG_DATA_HOME", dir_.file("data").string()},
              {"TAVREL_PORTAL", server_.url()},
              {"PATH", "/usr/bin:/bin"}},
             dir_.path().string()),
        runner_(env_) {}

  fs::path home() const { return dir_.file("home"); }
  fs::path config() const { return dir_.file("config"); }

  // A tarball whose folder holds an install.sh that puts a stub browser in $HOME/.local/bin and
  // notes the folders it was given.
  std::string tarball(bool script_at_top = false) {
    const fs::path src = dir_.mkdir("src-" + std::to_string(++made_));
    const fs::path folder = script_at_top ? src : src / "dbdelve-0.7.3";
    write(folder / "install.sh",
          "set -e\nmkdir -p \"$HOME/.local/bin\"\nprintf '#!/bin/sh\\nexit 0\\n' > \"$HOME/.local/bin/dbdelve\"\n"
          "chmod 755 \"$HOME/.local/bin/dbdelve\"\necho \"$HOME $XDG_DATA_HOME\" > \"$HOME/install-env\"\n");
    const fs::path archive = dir_.file("a-" + std::to_string(made_) + ".tar.gz");
    RunRequest tar{"tar", {"-czf", archive.string(), "-C", src.string(), "."}};
    const auto made = runner_.run(tar);
    EXPECT_TRUE(made && made->success);
    return read(archive);
  }

  Outcome install(const std::string& digest) { return install(digest, runner_); }
  Outcome install(const std::string& digest, CommandRunner& runner) {
    out_.clear();
    Output output(out_, err_, true);
    const fs::path config_dir = config();
    Services services{clock_, runner, curl_client_factory()};
    RunContext ctx{output, env_, config_dir, services};
    return run_dbdelve_install(ctx, DbdelvePin{"0.7.3", digest, digest});
  }

  static std::string digest_of(std::string_view bytes) {
    const auto d = sha256(bytes);
    return hex_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
  }

  static constexpr std::string_view kAsset = "/cli/tools/dbdelve-linux-x86_64.tar.gz";
  testing::TempDir dir_;
  testing::LoopbackServer server_;
  Env env_;
  LocalRunner runner_;
  testing::FakeClock clock_;
  StringWriter out_, err_;
  int made_ = 0;
};

TEST_F(DbdelveInstallTest, InstallsOnceWithRealTarAndBash) {
  testing::require_program("tar");
  testing::require_program("bash");
  const std::string archive = tarball();
  server_.on("GET", std::string(kAsset), Reply{200, archive, "application/gzip"});
  const auto first = install(digest_of(archive));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(fs::is_regular_file(home() / ".local/bin/dbdelve"));
  EXPECT_EQ(read(home() / "install-env"), home().string() + " " + dir_.file("data").string() + "\n");
  EXPECT_EQ(read(config() / "dbdelve.json"), dbdelve_receipt_text({"0.7.3", digest_of(archive)}));
  EXPECT_EQ(read(dir_.file("data/dbdelve/profiles.toml")), "[settings]\ncheck_for_updates = false\n");
  // DBDelve keeps its profiles' passwords in the file made here: nobody else reads it.
  EXPECT_EQ(fs::status(dir_.file("data/dbdelve/profiles.toml")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir_.file("cache/tavrel/dbdelve")));
  const json result = json::parse(out_.text().substr(out_.text().rfind("\n{") + 1));
  EXPECT_EQ(result["data"]["installed"], true);

  const auto requests = server_.requests().size();
  const auto second = install(digest_of(archive));
  ASSERT_TRUE(second);
  EXPECT_EQ(server_.requests().size(), requests);  // nothing downloaded
  EXPECT_EQ(json::parse(out_.text())["data"]["installed"], false);
}

// Two runs at once (the desktop's beside a person's) install it once: the second waits for the
// first instead of clearing its download folder under it, then finds the release in place.
TEST_F(DbdelveInstallTest, TwoRunsAtOnceInstallOnce) {
  testing::require_program("tar");
  testing::require_program("bash");
  const std::string archive = tarball();
  Reply slow{200, archive, "application/gzip"};
  slow.delay = std::chrono::milliseconds(400);
  server_.on("GET", std::string(kAsset), slow);
  LocalRunner second_runner(env_);
  std::optional<Outcome> second;
  StringWriter second_out, second_err;
  std::thread beside([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    Output output(second_out, second_err, true);
    Services services{clock_, second_runner, curl_client_factory()};
    RunContext ctx{output, env_, config(), services};
    second = run_dbdelve_install(ctx, DbdelvePin{"0.7.3", digest_of(archive), digest_of(archive)});
  });
  const auto first = install(digest_of(archive));
  beside.join();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second && *second) << (second ? second->error().message : "no outcome");
  EXPECT_TRUE(fs::is_regular_file(home() / ".local/bin/dbdelve"));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(DbdelveInstallTest, RefusedArchivesInstallNothing) {
  testing::require_program("tar");
  testing::require_program("bash");
  const std::string archive = tarball();
  server_.on("GET", std::string(kAsset), Reply{200, archive, "application/gzip"});
  const auto wrong = install(std::string(64, 'a'));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().code, 8);
  EXPECT_EQ(wrong.error().message, "DBDelve: " + server_.url() + std::string(kAsset) +
                                       " is not the pinned release (SHA-256 " + digest_of(archive) + "): nothing installed");
  EXPECT_FALSE(fs::exists(home() / ".local/bin/dbdelve"));
  EXPECT_FALSE(fs::exists(config() / "dbdelve.json"));
  // The next run starts from a clean work folder.
  write(dir_.file("cache/tavrel/dbdelve/leftover"), "x");
  const std::string top = tarball(true);
  server_.on("GET", std::string(kAsset), Reply{200, top, "application/gzip"});
  const auto at_top = install(digest_of(top));
  ASSERT_FALSE(at_top);
  EXPECT_EQ(at_top.error().code, 8);
  EXPECT_EQ(at_top.error().message, "DBDelve: the tarball holds no install.sh: nothing installed");
  // The work folder goes whatever the install came to; a refused download stays until the next run.
  EXPECT_FALSE(fs::exists(dir_.file("cache/tavrel/dbdelve")));
  write(dir_.file("cache/tavrel/dbdelve/leftover"), "x");
  ASSERT_FALSE(install(std::string(64, 'a')));
  EXPECT_FALSE(fs::exists(dir_.file("cache/tavrel/dbdelve/leftover")));
  EXPECT_TRUE(fs::exists(dir_.file("cache/tavrel/dbdelve/dbdelve-linux-x86_64.tar.gz")));
  EXPECT_FALSE(fs::exists(home() / ".local/bin/dbdelve"));

  server_.on("GET", std::string(kAsset), Reply{404, ""});
  const auto missing = install(digest_of(top));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 7);
  EXPECT_EQ(missing.error().next, "an admin mirrors it: portal/ci/tools-mirror.sh publish");

  // A step whose program the system cannot start is named with the system's reason.
  const std::string archive_again = tarball();
  server_.on("GET", std::string(kAsset), Reply{200, archive_again, "application/gzip"});
  LocalRunner no_tar(Env({{"HOME", home().string()}, {"XDG_CACHE_HOME", dir_.file("cache").string()},
                          {"XDG_DATA_HOME", dir_.file("data").string()}, {"TAVREL_PORTAL", server_.url()},
                          {"PATH", dir_.mkdir("no-tools").string()}},
                         dir_.path().string()));
  const auto unstarted = install(digest_of(archive_again), no_tar);
  ASSERT_FALSE(unstarted);
  EXPECT_EQ(unstarted.error().code, 1);
  EXPECT_EQ(unstarted.error().message, "unpacking DBDelve: cannot run tar: No such file or directory");
}

TEST_F(DbdelveInstallTest, ABodyPastTheCapIsRefused) {
  // The mirror streams more than the cap allows; the download stops there.
  Reply endless{200, "", "application/gzip"};
  endless.chunks.assign(kMaxDbdelveArchiveBytes / (8u << 20) + 1, std::string(8u << 20, 'z'));
  server_.on("GET", std::string(kAsset), endless);
  const auto outcome = install(std::string(64, 'a'));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 8);
  EXPECT_EQ(outcome.error().message,
            "DBDelve: " + server_.url() + std::string(kAsset) + " exceeds 268435456 bytes: nothing installed");
  fs::remove_all(dir_.file("cache"));
}

TEST_F(DbdelveInstallTest, ABrokenSettingsFileIsExitSix) {
  testing::require_program("tar");
  testing::require_program("bash");
  const std::string archive = tarball();
  server_.on("GET", std::string(kAsset), Reply{200, archive, "application/gzip"});
  write(dir_.file("data/dbdelve/profiles.toml"), "[broken");
  const auto outcome = install(digest_of(archive));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code, 6);
  EXPECT_TRUE(fs::exists(config() / "dbdelve.json"));  // the install itself is done
}

// profiles.toml holds database addresses with passwords: a person's 0600 file stays 0600, and a
// link to their own copy stays a link, with the copy rewritten.
TEST_F(DbdelveInstallTest, TheSettingsFileKeepsItsModeAndItsLink) {
  testing::require_program("tar");
  testing::require_program("bash");
  const std::string archive = tarball();
  server_.on("GET", std::string(kAsset), Reply{200, archive, "application/gzip"});
  const fs::path real = dir_.file("dotfiles/profiles.toml");
  write(real, "[profiles.lab]\nurl = \"sqlserver://sa:secret@sql1\"\n");
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const fs::path profiles = dir_.file("data/dbdelve/profiles.toml");
  fs::create_directories(profiles.parent_path());
  fs::create_symlink(real, profiles);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    const auto outcome = install(digest_of(archive));
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(fs::is_symlink(profiles));
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read(real), "[profiles]\n\n[profiles.lab]\nurl = \"sqlserver://sa:secret@sql1\"\n\n[settings]\ncheck_for_updates = false\n");
  }
}

TEST(DbdelveOpen, StartFailuresReadTheLog) {
  const auto graphics = dbdelve_start_failure("1\n2\n3\n4\nwgpu: no adapter\r\n6");
  EXPECT_EQ(graphics.data->at("code"), "dbdelve_no_graphics");
  EXPECT_EQ(graphics.data->at("output"), "2\n3\n4\nwgpu: no adapter\n6");
  const auto other = dbdelve_start_failure("  panic: bad config\n");
  // The message carries the last lines trimmed of white space; the data keeps them as the log
  // wrote them.
  EXPECT_EQ(other.message, "DBDelve stopped as it started: panic: bad config");
  EXPECT_EQ(other.data->at("output"), "  panic: bad config");
  EXPECT_EQ(dbdelve_start_failure("").message, "DBDelve stopped as it started: ");
  EXPECT_EQ(other.data->at("code"), "dbdelve_failed");
}

TEST(DbdelveOpen, AGraphicalSessionByDisplayOrWayland) {
  struct Case {
    bool windows;
    Env::Vars vars;
    bool session;
  };
  const Case cases[] = {
      {true, {}, true},
      {false, {}, false},
      {false, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}}, true},
      {false, {{"DISPLAY", ":0"}}, true},
      {false, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(has_graphical_session(c.windows, Env(c.vars, "")), c.session);
}

// A launcher that says whether DBDelve runs and records the starts.
class StubLauncher final : public DbdelveLauncher {
 public:
  bool running = false;
  int launches = 0;
  bool is_running() override { return running; }
  std::expected<void, CommandError> launch(const fs::path&, const fs::path&) override {
    ++launches;
    return {};
  }
};

TEST(DbdelveOpen, ChecksBeforeAStart) {
  testing::TempDir dir;
  StringWriter out, err;
  Output output(out, err, false);
  testing::FakeClock clock;
  LocalRunner runner(Env{});
  Services services{clock, runner, curl_client_factory()};
  const fs::path config;
  auto open = [&](Env::Vars vars, StubLauncher& launcher) {
    const Env env(std::move(vars), "");
    RunContext ctx{output, env, config, services};
    return run_dbdelve_open(ctx, launcher);
  };
  StubLauncher launcher;
  const auto missing = open({{"HOME", dir.path().string()}, {"DISPLAY", ":0"}}, launcher);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().data->at("code"), "dbdelve_missing");
  dir.write(".local/bin/dbdelve", "", 0755);
  const auto no_display = open({{"HOME", dir.path().string()}, {"DISPLAY", ""}}, launcher);
  ASSERT_FALSE(no_display);
  EXPECT_EQ(no_display.error().data->at("code"), "dbdelve_no_display");
  launcher.running = true;
  ASSERT_TRUE(open({{"HOME", dir.path().string()}, {"WAYLAND_DISPLAY", "w"}}, launcher));
  EXPECT_EQ(launcher.launches, 0);
  launcher.running = false;
  ASSERT_TRUE(open({{"HOME", dir.path().string()}, {"DISPLAY", ":0"}}, launcher));
  EXPECT_EQ(launcher.launches, 1);
}

TEST(DbdelveOpen, TheBrowserRunsDetachedWithoutOurDescriptorsOrArguments) {
  testing::require_program("sleep");
  testing::TempDir dir;
  const fs::path stub = dir.write(".local/bin/dbdelve",
                                  "#!/bin/sh\necho \"$# $$\" > \"$STUB_OUT.tmp\"\nmv \"$STUB_OUT.tmp\" \"$STUB_OUT\"\n"
                                  "while :; do sleep 1; done\n",
                                  0755);
  const fs::path noted = dir.file("noted");
  const Env env({{"HOME", dir.path().string()},
                 {"DISPLAY", ":0"},
                 {"XDG_CACHE_HOME", dir.file("cache").string()},
                 {"STUB_OUT", noted.string()},
                 {"PATH", "/usr/bin:/bin"}},
                "");
  StringWriter out, err;
  Output output(out, err, false);
  testing::FakeClock clock;
  LocalRunner runner(env);
  Services services{clock, runner, curl_client_factory()};
  const fs::path config;
  RunContext ctx{output, env, config, services};
  auto launcher = system_dbdelve_launcher(ctx, std::chrono::seconds(4));
  ASSERT_TRUE(run_dbdelve_open(ctx, *launcher));
  // The stub says when it has started: its argument count and its process id.
  ASSERT_TRUE(testing::await_file_line(noted));
  int args = -1;
  pid_t pid = 0;
  std::istringstream(read(noted)) >> args >> pid;
  EXPECT_EQ(args, 0);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(getpgid(pid), pid);  // a process group of its own
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    const std::string number = fd.path().filename().string();
    if (number == "0" || number == "1" || number == "2") continue;
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(fd.path(), ec), stub) << "inherited descriptor " << number;
  }
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), dir.file("cache/tavrel/dbdelve.log"));
  kill(-pid, SIGKILL);

  // A browser the system cannot run is named with the system's reason.
  const fs::path broken = dir.write("broken/dbdelve", "neither ELF nor a script\n", 0755);
  const auto refused = launcher->launch(broken, dir.file("cache/tavrel/dbdelve.log"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "cannot start " + broken.string() + ": Exec format error");

  // So is a log that cannot be made: its folder is a file here.
  dir.write("blocked", "a file, not a folder\n");
  const auto no_log = launcher->launch(stub, dir.file("blocked/dbdelve.log"));
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error().message, "cannot start " + stub.string() + ": " + dir.file("blocked").string() + ": Not a directory");
}

// Every path under `root`, relative and with "/" between components.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) paths.insert(fs::relative(entry.path(), root).generic_string());
  return paths;
}

// The Windows install: the safely named files of the archive replace the old folder as a whole;
// names that climb out or are absolute write nothing anywhere.
TEST(DbdelveZipInstall, UnpacksOnlySafeNamesAndReplacesTheFolder) {
  testing::TempDir dir;
  const fs::path zip = dir.file("dbdelve.zip");
  testing::make_zip(zip, {{"dbdelve.exe", "MZ program", false},
                          {"sub/", ""},
                          {"sub/file", "inside sub"},
                          {"lib\\VCRUNTIME140.dll", "dll"},
                          {"../escape", "out"},
                          {"sub/../../escape2", "out"},
                          {"..\\escape3", "out"},
                          {"C:\\escape4", "out"},
                          {"/tmp/escape5", "out"},
                          {"\\escape6", "out"},
                          {"folder-only/", ""}});
  const fs::path target = dir.mkdir("Programs/DBDelve");
  dir.write("Programs/DBDelve/old.txt", "from the last release");
  const auto installed = install_dbdelve_zip(zip, target);
  ASSERT_TRUE(installed) << installed.error().message;
  EXPECT_EQ(tree(dir.path()), (std::set<std::string>{"Programs", "Programs/DBDelve", "Programs/DBDelve/dbdelve.exe",
                                                      "Programs/DBDelve/lib", "Programs/DBDelve/lib/VCRUNTIME140.dll",
                                                      "Programs/DBDelve/sub", "Programs/DBDelve/sub/file",
                                                      "dbdelve.zip"}));
  EXPECT_EQ(read(target / "dbdelve.exe"), "MZ program");
  EXPECT_EQ(read(target / "sub" / "file"), "inside sub");
  EXPECT_FALSE(fs::exists("/tmp/escape5"));
}

// A failed unpack leaves the installed release as it was and names the folder.
TEST(DbdelveZipInstall, FailureLeavesTheOldInstall) {
  testing::TempDir dir;
  const fs::path damaged = dir.file("damaged.zip");
  testing::make_zip(damaged, {{"dbdelve.exe", "new program", false}, {"data.bin", "the data whose sum breaks", false}});
  // The stored data changes, its CRC-32 stays: the second entry fails its check.
  testing::patch_bytes(damaged, "the data whose sum breaks", "the data whose sum BREAKS");
  dir.write("not.zip", "no zip directory here");
  const fs::path target = dir.mkdir("Programs/DBDelve");
  dir.write("Programs/DBDelve/dbdelve.exe", "old program");
  struct Case {
    const char* name;
    fs::path zip;
  };
  for (const auto& c : {Case{"CRC mismatch", damaged}, Case{"not a zip", dir.file("not.zip")},
                        Case{"missing", dir.file("missing.zip")}}) {
    SCOPED_TRACE(c.name);
    const auto installed = install_dbdelve_zip(c.zip, target);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().message.starts_with("unpacking DBDelve into " + target.string() + ": "))
        << installed.error().message;
    EXPECT_EQ(installed.error().code, 1);
    EXPECT_EQ(read(target / "dbdelve.exe"), "old program");
    EXPECT_EQ(tree(target), std::set<std::string>{"dbdelve.exe"});
  }
}

// The old release stays whole whatever step of the swap fails: a folder that DBDelve holds open
// (injected through the install's folder moves) or an archive that unpacks to more than its cap.
TEST(DbdelveZipInstall, AFailedSwapLeavesTheOldReleaseWhole) {
  enum class Fault { kNone, kMoveOldAside, kMoveNewIn, kRemoveOld };
  class FaultyFiles final : public ZipInstallFiles {
   public:
    FaultyFiles(Fault fault, fs::path dir) : fault_(fault), dir_(std::move(dir)) {}
    std::error_code rename(const fs::path& from, const fs::path& to) override {
      const auto busy = std::make_error_code(std::errc::device_or_resource_busy);
      if (fault_ == Fault::kMoveOldAside && from == dir_) return busy;
      if (fault_ == Fault::kMoveNewIn && to == dir_ && from.extension() == ".new") return busy;
      return ZipInstallFiles::rename(from, to);
    }
    std::error_code remove_folder(const fs::path& path) override {
      if (fault_ == Fault::kRemoveOld && path.extension() == ".old" && fs::exists(path))
        return std::make_error_code(std::errc::device_or_resource_busy);
      return ZipInstallFiles::remove_folder(path);
    }

   private:
    Fault fault_;
    fs::path dir_;
  };
  struct Case {
    const char* name;
    Fault fault;
    std::uint64_t cap;
    bool installed;
    std::set<std::string> left;  // beside the install folder, in Programs/
  };
  const std::uint64_t kRoomy = kZipMaxUnpackedBytes;
  const Case cases[] = {
      {"nothing fails", Fault::kNone, kRoomy, true, {"DBDelve", "DBDelve/dbdelve.exe", "DBDelve/big.dat"}},
      {"the old folder cannot move aside", Fault::kMoveOldAside, kRoomy, false,
       {"DBDelve", "DBDelve/dbdelve.exe", "DBDelve/old.dll"}},
      {"the new folder cannot move in", Fault::kMoveNewIn, kRoomy, false,
       {"DBDelve", "DBDelve/dbdelve.exe", "DBDelve/old.dll"}},
      {"the old folder cannot be removed", Fault::kRemoveOld, kRoomy, true,
       {"DBDelve", "DBDelve/dbdelve.exe", "DBDelve/big.dat", "DBDelve.old", "DBDelve.old/dbdelve.exe",
        "DBDelve.old/old.dll"}},
      {"the archive unpacks past the cap", Fault::kNone, 1 << 20, false,
       {"DBDelve", "DBDelve/dbdelve.exe", "DBDelve/old.dll"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const fs::path zip = dir.file("dbdelve.zip");
    testing::make_zip(zip, {{"dbdelve.exe", "new program"}, {"big.dat", std::string(2u << 20, '\0')}});
    const fs::path target = dir.mkdir("Programs/DBDelve");
    dir.write("Programs/DBDelve/dbdelve.exe", "old program");
    dir.write("Programs/DBDelve/old.dll", "old library");
    FaultyFiles files(c.fault, target);
    const auto installed = install_dbdelve_zip(zip, target, files, c.cap);
    EXPECT_EQ(installed.has_value(), c.installed) << (installed ? "" : installed.error().message);
    EXPECT_EQ(tree(dir.path() / "Programs"), c.left);
    EXPECT_EQ(read(target / "dbdelve.exe"), c.installed ? "new program" : "old program");
    if (!installed) {
      EXPECT_EQ(installed.error().code, 1);
      EXPECT_TRUE(installed.error().message.starts_with("unpacking DBDelve into " + target.string() + ": "))
          << installed.error().message;
      if (c.fault != Fault::kNone) {
        EXPECT_TRUE(installed.error().message.ends_with("(close DBDelve first)")) << installed.error().message;
      }
    }
  }
}

TEST(DbdelveRuntime, MissingFilesOnWindowsOnly) {
  testing::TempDir dir;
  dir.write("win/System32/VCRUNTIME140.dll", "dll");
  DbdelvePaths windows{dir.file("app/dbdelve.exe"), dir.mkdir("app"), dir.file("settings"), true};
  const std::vector<std::string> none;
  const std::vector<std::string> two{"VCRUNTIME140_1.dll", "MSVCP140.dll"};
  const std::vector<std::string> all{"VCRUNTIME140.dll", "VCRUNTIME140_1.dll", "MSVCP140.dll"};
  struct Case {
    const char* name;
    Env env;
    bool windows;
    std::vector<std::string> missing;
  };
  const std::string win = dir.file("win").string();
  const Case cases[] = {
      {"SystemRoot", Env({{"SystemRoot", win}, {"windir", "/nowhere"}}, ""), true, two},
      {"windir when SystemRoot is empty", Env({{"SystemRoot", ""}, {"windir", win}}, ""), true, two},
      {"neither: C:\\Windows", Env({}, ""), true, all},
      {"Linux layout", Env({}, ""), false, none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DbdelvePaths paths = windows;
    paths.windows = c.windows;
    EXPECT_EQ(check_vc_runtime(c.env, paths), c.missing);
  }
  const CommandError error = vc_runtime_missing_error(two);
  EXPECT_EQ(error.message,
            "DBDelve needs the Microsoft Visual C++ 2015-2022 x64 runtime, which this computer lacks "
            "(VCRUNTIME140_1.dll, MSVCP140.dll)");
  EXPECT_EQ(error.next, "run `tavrel setup` (one administrator confirmation installs it), or: winget install --id "
                        "Microsoft.VCRedist.2015+.x64");
  EXPECT_EQ(error.data, (json{{"code", "dbdelve_runtime_missing"}, {"missing", two}}));
  EXPECT_EQ(vc_runtime_missing_line(two), error.message + ": " + *error.next);
}

}  // namespace
}  // namespace tavrel
