// Python dependencies end to end: a real virtual environment built through the test kit's mise
// from a local package index, the guard and the checkout's .pth, reuse by marker with nothing
// started, a failed build and the refusal of its incomplete entry, and pruning by file times.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/dev_deps/dev_deps.hpp"
#include "cli/src/services/dev_deps/guard.hpp"
#include "cli/src/services/dev_deps/identity.hpp"
#include "cli/src/services/dev_deps/npm.hpp"
#include "cli/src/services/dev_deps/python.hpp"
#include "cli/src/services/dev_deps/verified.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/git_fixture.hpp"
#include "testing/program_driver.hpp"
#include "testing/python_index.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::dev_deps {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// classify_dependency takes this as Python only because the argv has exactly six words and the pin
// has three digit groups: "0.30.6" counts two dots with a digit before each and digits at the end.
// A pin such as "0.30" would count one dot and be unsupported.
const devkit::Dependency kService{"svc", {"python", "-m", "pip", "install", ".", "uvicorn==0.30.6"}, false};

// Gives each test its own checkout, package index, cache and environment below one temporary
// folder. Tests steer an install by changing `env_` between calls, since both `install` and
// `run_in` build the environment anew.
class PythonInstallTest : public ::testing::Test {
 protected:
  // `index_` takes its folder from `env_`, so `env_` must stay declared before it: members are
  // built in order of declaration.
  PythonInstallTest() : index_(env_.temp().file("index")) {
    ::tavrel::testing::set_git_identity(env_);
    // The test kit's programs come first on PATH so that they win over the system's.
    // XDG_CACHE_HOME is the first variable dependency_cache_root looks at, which keeps the runs
    // out of the person's own cache.
    env_.set("PATH", ::tavrel::testing::source_dir() + "/testing/fake_programs/dev_tools:/usr/bin:/bin")
        .set("XDG_CACHE_HOME", env_.temp().file("cache").string())
        .set("PIP_INDEX_URL", index_.url())
        .set("PIP_DISABLE_PIP_VERSION_CHECK", "1")
        .set("PIP_NO_CACHE_DIR", "")
        .set("MISE_DATA_DIR", env_.temp().file("mise-data").string())
        .set("FAKE_MISE_LOG", env_.temp().file("mise.log").string());
    fs::create_directories(env_.temp().file("mise-data/installs/python/3.11"));
    repo_ = env_.temp().mkdir("repo");
    write("svc/pyproject.toml",
          "[build-system]\nrequires = [\"setuptools\"]\nbuild-backend = \"setuptools.build_meta\"\n"
          "[project]\nname = \"svc\"\nversion = \"1.0\"\n[tool.setuptools]\npackages = [\"app\"]\n");
    write("svc/app/__init__.py", "");
    write("svc/app/main.py", "VALUE = 1\n");
    // Running the service from the checkout can leave bytecode there. Without this rule git would
    // list it among the untracked files, and it would count as dependency source.
    write(".gitignore", "__pycache__/\n");
    git({"init", "-q", "-b", "main"});
    git({"add", "-A"});
    git({"commit", "-qm", "first"});
  }
  // Replaces the whole file. The stream is a temporary, so the content is written out and the file
  // closed before the next statement runs.
  void write(const std::string& relative, const std::string& content) {
    fs::create_directories((repo_ / relative).parent_path());
    std::ofstream(repo_ / relative, std::ios::binary) << content;
  }
  void git(const std::vector<std::string>& args) { ::tavrel::testing::git_in(repo_, env_.build(), args); }
  // Takes the same entry point as a development run. Steps gather in `stdout_` over several calls,
  // so a test that looks for a later run's step clears it first.
  std::expected<EnvPairs, CommandError> install(bool reinstall = false) {
    LocalRunner runner(env_.build());
    ProcessInstallerRunner installers(runner);
    InstallRequest request{repo_, {kService}, {toolchain_, {}}, reinstall};
    return install_service_dependencies(out_, env_.build(), runner, installers, request);
  }
  // Runs the environment's interpreter as the service would.
  std::string run_in(const fs::path& venv, const std::string& code) {
    LocalRunner runner(env_.build());
    auto ran = runner.run_program((venv / "bin/python").string(), {"-c", code});
    // An ASSERT needs a function that returns nothing, so a failure is only recorded here and the
    // caller goes on with whatever text there is. Callers compare with texts that lack print's
    // last newline and count on the runner dropping it.
    EXPECT_TRUE(ran && ran->success) << (ran ? ran->stderr_text : "cannot start");
    return ran ? ran->stdout_text : "";
  }
  // The "tavrel/dd" part is what dependency_cache_root appends to XDG_CACHE_HOME.
  fs::path cache() const { return env_.temp().file("cache/tavrel/dd"); }
  std::string printed() const { return stdout_.text(); }

  ::tavrel::testing::EnvBuilder env_;
  ::tavrel::testing::PythonIndex index_;
  fs::path repo_;
  std::optional<std::vector<std::string>> toolchain_ = std::vector<std::string>{"python@3.11"};
  StringWriter stdout_, stderr_;
  Output out_{stdout_, stderr_, true};
};

TEST_F(PythonInstallTest, BuildsFromACopyRunsFromTheCheckoutAndIsReusedByMarker) {
  auto pairs = install();
  ASSERT_TRUE(pairs) << pairs.error().message << "\n" << (pairs.error().data ? pairs.error().data->dump() : "");
  ASSERT_EQ(pairs->size(), 2u);
  EXPECT_EQ((*pairs)[0].first, "VIRTUAL_ENV");
  const fs::path venv = (*pairs)[0].second;
  // The environment lies at cache/entry/venv, so two steps up is the cache folder. The cache side
  // is made canonical because the temporary folder may itself be reached through a link.
  EXPECT_EQ(venv.parent_path().parent_path(), fs::canonical(cache()));
  // The colon shows that the environment's bin folder heads a longer list, so its programs are
  // found before the rest of PATH.
  EXPECT_TRUE((*pairs)[1].second.starts_with((venv / "bin").string() + ":"));
  // FAKE_UV is not set in this test, so the pinned uv gives no version and needs_pip_fallback
  // chooses pip.
  EXPECT_NE(printed().find("installing from an isolated copy with pip"), std::string::npos);
  EXPECT_TRUE(fs::exists(venv.parent_path() / "source/pyproject.toml"));
  EXPECT_TRUE(fs::exists(venv.parent_path() / "complete"));
  EXPECT_EQ(index_.requests().find("/simple/uvicorn/") == std::string::npos, false) << index_.requests();

  // The service imports its own code from the checkout, uvicorn from the cache, and the guard.
  const std::string seen = run_in(venv, "import app.main, uvicorn, sys; print(app.main.__file__); print(uvicorn.__version__);"
                                        "print(any(type(f).__name__ == '_Finder' for f in sys.meta_path))");
  // The first line must name the checkout's file and not entry/source, although the installation
  // was made from that copy.
  EXPECT_EQ(seen, (fs::canonical(repo_) / "svc/app/main.py").string() + "\n0.30.6\nTrue");
  // main.py is no packaging file, so its content is not in the key: an edit shows at once, without
  // another install.
  write("svc/app/main.py", "VALUE = 2\n");
  EXPECT_EQ(run_in(venv, "import app.main; print(app.main.VALUE)"), "2");

  // Reruns: the first verifies in full, the next by marker with no Python or mise started.
  stdout_.clear();
  ASSERT_TRUE(install());
  EXPECT_NE(printed().find("\"check\":\"full\""), std::string::npos) << printed();
  // From here a call to mise would fail, so a successful install proves that the identity, the key
  // and the check all came from what earlier runs recorded.
  env_.set("FAKE_MISE_FAIL", "1");
  stdout_.clear();
  auto again = install();
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_NE(printed().find("\"check\":\"marker\""), std::string::npos) << printed();
  EXPECT_EQ((*again)[0].second, venv.string());
}

TEST_F(PythonInstallTest, ThePinnedUvInstallsWhenItAnswers) {
  env_.set("FAKE_UV", ::tavrel::testing::source_dir() + "/testing/fake_programs/dev_tools/fake-uv");
  auto pairs = install();
  ASSERT_TRUE(pairs) << pairs.error().message;
  EXPECT_NE(printed().find("installing from an isolated copy with uv"), std::string::npos);
  std::ifstream log(env_.temp().file("mise.log"));
  const std::string calls((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  // uv must be pointed at the new environment's own interpreter; the rest of the call is the
  // dependency's own "pip install" words carried over.
  EXPECT_NE(calls.find("uv pip install --no-config --python " + (fs::path((*pairs)[0].second) / "bin/python").string() +
                       " . uvicorn==0.30.6"),
            std::string::npos)
      << calls;
  EXPECT_EQ(run_in((*pairs)[0].second, "import uvicorn; print(uvicorn.__version__)"), "0.30.6");
}

TEST_F(PythonInstallTest, AFailedBuildLeavesAnIncompleteEntryThatOnlyAReinstallPasses) {
  // The build backend cannot be had from the local index, so the failure comes in the installer,
  // after the cache entry has been created.
  write("svc/pyproject.toml", "[build-system]\nrequires = [\"no-such-backend\"]\nbuild-backend = \"x\"\n");
  git({"commit", "-qam", "broken"});
  auto failed = install();
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Python dependency installation failed: ")) << failed.error().message;
  ASSERT_TRUE(failed.error().data);
  EXPECT_TRUE(failed.error().data->contains("installer_output"));
  // Nothing changed, so the key gives the same entry folder. It exists without being complete, and
  // the run must refuse it rather than build over leftovers.
  auto refused = install();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "dependency cache is incomplete or unavailable; use --reinstall-deps to create a fresh copy");
  // A reinstall gets past the refusal by using a new folder, then fails on the same missing
  // backend.
  EXPECT_FALSE(install(true));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(cache()))
    if (entry.path().filename().string().starts_with("py-")) names.push_back(entry.path().filename().string());
  // A directory iterator promises no order. Sorted, the plain entry comes before its ".r0" copy,
  // because a name sorts before a longer one that starts with it.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], names[0] + ".r0");
}

// Two runs in two processes on one new entry: the one that created it installs, the later one
// (while the first is held inside its install) is told the cache is incomplete rather than
// building into the same folder, and once the first is done the entry is current.
TEST_F(PythonInstallTest, TheLaterOfTwoProcessesOnOneEntryIsToldTheCacheIsIncomplete) {
  // Two named pipes make the handshake: the first process reports on ".ready" and is let go
  // through ".go".
  const std::string hold = env_.temp().file("hold").string();
  ASSERT_EQ(::mkfifo((hold + ".ready").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((hold + ".go").c_str(), 0600), 0);
  // The environment is built while the hold is set and the variable is then taken back, so only
  // the background process is held and not the `install` calls below.
  const Env first_env = env_.set("FAKE_MISE_HOLD", hold).build();
  env_.unset("FAKE_MISE_HOLD");
  // path_lock keeps its mutexes in the memory of one process, so a second thread here would not
  // put the rule between processes to the test.
  std::vector<std::string> args = {repo_.string(), kService.dir, toolchain_->front()};
  args.insert(args.end(), kService.argv.begin(), kService.argv.end());
  ::tavrel::testing::BackgroundProgram first(::tavrel::testing::binary_dir() + "/cli/src/services/dev_deps/tavrel_dev_deps_driver",
                                             args, first_env);
  // The first is inside its install once its mise says so (the limit only keeps a broken run
  // from hanging the suite).
  const int ready = ::open((hold + ".ready").c_str(), O_RDWR | O_CLOEXEC);
  // Opening the pipe for reading alone would block until a writer came, and the time limit would
  // never start. Opened for both on Linux it returns at once, and poll waits at most 300000 ms,
  // five minutes.
  ASSERT_GE(ready, 0);
  pollfd wait_ready{ready, POLLIN, 0};
  ASSERT_EQ(::poll(&wait_ready, 1, 300000), 1) << "the first install never reached its virtual environment";
  ::close(ready);

  auto later = install();
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().code, exit_code::kIncomplete);
  EXPECT_EQ(later.error().message,
            "dependency cache is incomplete or unavailable; use --reinstall-deps to create a fresh copy");

  // Opening a pipe for writing waits until its other end is open for reading, so this line also
  // meets the held process.
  std::ofstream(hold + ".go") << "go\n";
  const int status = first.wait();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Cleared so that the step found below can only come from this third install.
  stdout_.clear();
  ASSERT_TRUE(install());
  EXPECT_NE(printed().find("Python dependencies are current (cached)"), std::string::npos) << printed();
}

// The dependency source is what git counts as the work tree of the folder, and the isolated
// copy is refused when that source or its key files changed between the key and the copy's end.
TEST_F(PythonInstallTest, TheCopyMatchesTheSourceTheKeyWasMadeOf) {
  LocalRunner runner(env_.build());
  // lies_inside compares paths name by name without resolving them, so root and folder must be in
  // the same canonical form. A canonical root also lets list_dependency_source take its short way
  // of one look per file.
  const fs::path root = fs::canonical(repo_);
  const fs::path dir = root / "svc";
  write("svc/notes.txt", "untracked, not ignored\n");
  write("svc/app/__pycache__/main.pyc", "ignored");
  write("only-ignored/__pycache__/x.pyc", "ignored");
  auto listed = list_dependency_source(runner, root, dir);
  ASSERT_TRUE(listed) << listed.error().message;
  // The order is by bytes with the separator lowest: "__init__.py" comes before "main.py" because
  // '_' (0x5F) is below 'm' (0x6D). The untracked notes.txt is listed, the ignored bytecode is
  // not.
  EXPECT_EQ(source_paths(listed->files), (std::vector<fs::path>{dir / "app/__init__.py", dir / "app/main.py",
                                                                dir / "notes.txt", dir / "pyproject.toml"}));
  // git succeeds here with an empty answer, so the refusal comes from the empty list and not from
  // a failed command.
  EXPECT_EQ(list_dependency_source(runner, root, root / "only-ignored").error().message,
            "dependency source has no files");

  const std::vector<fs::path> source = source_paths(listed->files);
  const std::vector<fs::path> key_files = {dir / "pyproject.toml"};
  const std::vector<std::string> inputs = {"python@3.11", "python-deps-only-1"};
  // `meanwhile` runs after the key was made and before the copy starts. No `refusal` means that
  // the copy must succeed.
  struct Case {
    const char* name;
    std::function<void(const fs::path& entry)> meanwhile;
    std::optional<std::string> refusal;
  };
  // The two "changed" messages tell the checks apart: an edited key file leaves the listing as it
  // was and changes the key, while a new file changes the listing.
  const Case cases[] = {
      {"nothing changed", [](const fs::path&) {}, std::nullopt},
      {"a source file that is no key file was edited", [&](const fs::path&) { write("svc/app/main.py", "VALUE = 3\n"); },
       std::nullopt},
      {"a key file was edited", [&](const fs::path&) { write("svc/pyproject.toml", "[project]\nname = \"x\"\n"); },
       "dependency source changed during copy; retry"},
      {"a file was created", [&](const fs::path&) { write("svc/app/new.py", ""); },
       "dependency source changed during copy"},
      {"the copy's folder is there already", [](const fs::path& entry) { fs::create_directories(entry / "source"); },
       "cannot create isolated source copy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = dependency_cache_key(root, kService, key_files, inputs).value();
    // The case's index names its folder, entry-0 to entry-4. It is a pointer difference, so `c`
    // must stay a reference into the array.
    const fs::path entry = env_.temp().mkdir(std::string("entry-") + std::to_string(&c - cases));
    c.meanwhile(entry);
    auto copied = copy_dependency_source(runner, entry, source, root, dir, key, kService, key_files, inputs);
    if (c.refusal) {
      ASSERT_FALSE(copied);
      EXPECT_EQ(copied.error().message, *c.refusal);
    } else {
      ASSERT_TRUE(copied) << copied.error().message;
      for (const fs::path& file : source)
        EXPECT_TRUE(fs::is_regular_file(entry / "source" / file.lexically_relative(dir))) << file;
    }
    // Puts edited tracked files back for the next case. It does not touch untracked ones, so
    // new.py is removed by hand, which is no error when it is absent; notes.txt stays because
    // `source` names it.
    git({"checkout", "-q", "--", "."});
    fs::remove(repo_ / "svc/app/new.py");
  }
}

TEST(PythonPruneTest, RemovesWhatNobodyUsedForAWeekAndNothingElse) {
  ::tavrel::testing::TempDir dir;
  const fs::path root = dir.mkdir("dd");
  const auto now = std::chrono::system_clock::now();
  // Makes an entry of a given age. Creating a file inside a folder renews the folder's time, so
  // the times are set last, the folder's own after its contents.
  auto age = [&](const std::string& name, std::chrono::hours old, bool complete = false) {
    fs::create_directories(root / name);
    if (complete) std::ofstream(root / name / "complete") << "k";
    const auto when = std::chrono::file_clock::from_sys(now - old);
    for (const auto& entry : fs::directory_iterator(root / name)) fs::last_write_time(entry.path(), when);
    fs::last_write_time(root / name, when);
  };
  age("py-old", 8 * 24h, true);
  age("py-old.r2", 8 * 24h);
  // As old as py-old.r2 and equally without a marker, but kept: there is no py-lone beside it.
  age("py-lone.r1", 8 * 24h);
  // This and the next two are thirty days old and still stay, because their names are only close
  // to those of entries: a dot without "r", another prefix, an "r" without a number.
  age("py-a.b", 30 * 24h);
  age("pyx-abc", 30 * 24h);
  age("py-abc.r", 30 * 24h);
  age("py-recent", 3 * 24h);
  // Old enough to go, but its venv is handed to the prune as the one in use, so it must survive.
  age("py-current", 30 * 24h);
  fs::create_directory_symlink(root / "py-recent", root / "py-link");
  StringWriter out, err;
  Output output(out, err, false);
  prune_python_environments(output, root, root / "py-current" / "venv", now);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(root)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"py-a.b", "py-abc.r", "py-current", "py-link", "py-lone.r1", "py-recent",
                                            "pyx-abc"}));
  const std::string steps = out.text() + err.text();
  EXPECT_NE(steps.find("removed the old Python environment py-old (unused for 7 days)"), std::string::npos) << steps;
  // The blank after "py-old" keeps the search from matching "py-old.r2". The plain entry must go
  // before its copy.
  EXPECT_LT(steps.find("py-old "), steps.find("py-old.r2"));
}

// A verified record vouches for less than a day, for its own key and while the environment's
// files are as they were; an environment without the guard has no fingerprint and no record.
TEST(VerifiedRecordTest, FreshOnlyWithinADayForItsKeyAndUnchangedFiles) {
  ::tavrel::testing::TempDir dir;
  const fs::path entry = dir.mkdir("py-abc");
  const fs::path venv = entry / "venv";
  const fs::path site = venv / "lib" / "python3.12" / "site-packages";
  fs::create_directories(site);
  fs::create_directories(venv_python(venv).parent_path());
  std::ofstream(venv_python(venv)) << "python";
  std::ofstream(venv / "pyvenv.cfg") << "home = /usr\n";
  std::ofstream(site / "tavrel_dev_guard.py") << guard_module_text();
  std::ofstream(site / "tavrel_dev_guard.pth") << guard_pth_text();
  // The whole test counts from this moment and passes its own "now". The files just written carry
  // the real time, thirty days after the record, so they are set back before the record is made.
  const auto written = std::chrono::system_clock::now() - 30 * 24h;
  // The files are older than the record, as a real environment's are.
  for (const fs::path& path : {venv_python(venv), venv / "pyvenv.cfg", site})
    fs::last_write_time(path, std::chrono::file_clock::from_sys(written - 1h));
  write_verified_record(entry, venv, "key", written);
  struct Case {
    const char* name;
    std::string key;
    std::chrono::system_clock::time_point now;
    bool fresh;
  };
  // The limit is exclusive: 23 h 59 min is fresh and 24 h is not. A record from the future is
  // refused as well, so a clock set back cannot stretch its life.
  const Case cases[] = {
      {"a minute short of a day", "key", written + 23h + 59min, true},
      {"a whole day", "key", written + 24h, false},
      {"written in the future", "key", written - 1s, false},
      {"a key that differs by letter case", "KEY", written + 1h, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verified_record_is_fresh(entry, venv, c.key, c.now), c.fresh);
  }
  // Two hours is well within the day, so only the changed site-packages can explain the refusal.
  // Its time is set to lie between the record and the moment of the check.
  std::ofstream(site / "added.py") << "x = 1\n";
  fs::last_write_time(site, std::chrono::file_clock::from_sys(written + 1h));
  EXPECT_FALSE(verified_record_is_fresh(entry, venv, "key", written + 2h)) << "a package was added";
  fs::remove(site / "tavrel_dev_guard.pth");
  EXPECT_FALSE(venv_fingerprint(venv));
  // Without a fingerprint nothing new can be recorded, and the record made earlier must be gone
  // too, or it would go on vouching for an environment that has lost its guard.
  write_verified_record(entry, venv, "key", written + 2h);
  EXPECT_FALSE(fs::exists(entry / "verified")) << "the earlier record stays";
}

// The environment's own processes can write in its folder: a link they put at the use marker's
// or the record's name, or in the folder's place, is replaced or passed over, never followed.
TEST(VerifiedRecordTest, TheMarkerAndTheRecordAreNeverWrittenThroughALink) {
  ::tavrel::testing::TempDir dir;
  const fs::path entry = dir.mkdir("py-abc");
  dir.write("mine", "person's\n");
  fs::create_symlink(dir.file("mine"), entry / "used");
  fs::create_symlink(dir.file("mine"), entry / "verified");
  mark_environment_used(entry);
  // symlink_status looks at the name itself; the plain status would follow a link and report its
  // target as a regular file.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry / "used")));
  // No guard is put in here, so there is no fingerprint: even a call that has nothing to record
  // must leave the link's target alone.
  const fs::path venv = entry / "venv";
  fs::create_directories(venv / "lib" / "python3.12" / "site-packages");
  write_verified_record(entry, venv, "key", std::chrono::system_clock::now());
  // Now the entry folder itself is the link. A marker written through it would appear in
  // "elsewhere", which must stay empty.
  fs::create_directory_symlink(dir.mkdir("elsewhere"), dir.file("py-link"));
  mark_environment_used(dir.file("py-link"));
  EXPECT_EQ(dir.read("mine"), "person's\n");
  EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));
}

// The identity record is trusted only as the file it is, small, for its own fingerprint; the
// fingerprint exists only for plain specs whose version folder is the tool's own, and changes
// when another version of the tool is installed.
TEST(IdentityRecordTest, RecordsFingerprintsAndThePythonIdentity) {
  ::tavrel::testing::TempDir dir;
  const std::string fingerprint(64, 'a');
  // A record is the fingerprint on the first line and the identity, path and version, after it.
  // The others each break one rule: the last letter of the fingerprint differs, the size is 5065
  // bytes, or the name is a link to a good record.
  dir.write("id-hit", fingerprint + "\n/usr/bin/python3\n3.12.4");
  dir.write("id-other", std::string(63, 'a') + "b\n/usr/bin/python3\n3.12.4");
  dir.write("id-large", fingerprint + "\n" + std::string(5000, 'x'));
  fs::create_symlink(dir.file("id-hit"), dir.file("id-link"));
  struct RecordCase {
    const char* name;
    std::optional<std::string> identity;
  };
  for (const RecordCase& c : {RecordCase{"id-hit", "/usr/bin/python3\n3.12.4"}, RecordCase{"id-other", std::nullopt},
                              RecordCase{"id-large", std::nullopt}, RecordCase{"id-link", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_identity_record(dir.file(c.name), fingerprint), c.identity);
  }

  const fs::path data = dir.mkdir("mise");
  fs::create_directories(data / "installs" / "python" / "3.12.4");
  fs::create_directories(dir.file("elsewhere/3.11.0"));
  fs::create_directory_symlink(dir.file("elsewhere/3.11.0"), data / "installs" / "python" / "3.11.0");
  const auto first = toolchain_fingerprint(data, "python", {"python@3.12.4"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 64u);
  // In turn: no fixed version, another tool, a name that merely starts with "python", a version
  // that is not all numbers, and a version folder that is a link to somewhere else.
  for (const char* pin : {"python@latest", "py3@3.12.4", "python-x@3.12.4", "python@3.12.x", "python@3.11.0"}) {
    SCOPED_TRACE(pin);
    EXPECT_FALSE(toolchain_fingerprint(data, "python", {pin}));
  }
  // The pin is the same, yet the fingerprint must change, so that an identity remembered before
  // the new version came is asked for again.
  fs::create_directories(data / "installs" / "python" / "3.13.0");
  EXPECT_NE(toolchain_fingerprint(data, "python", {"python@3.12.4"}), first);

  struct IdentityCase {
    const char* output;
    std::optional<std::string> identity;
  };
  // Windows line ends are dropped and the two lines joined by one newline. A version of two parts
  // or an empty path is refused, so neither can get into a key.
  for (const IdentityCase& c : {IdentityCase{"C:\\py\\python.exe\r\n3.12.4\r\n", "C:\\py\\python.exe\n3.12.4"},
                                IdentityCase{"/usr/bin/python3\n3.12\n", std::nullopt},
                                IdentityCase{"\n3.12.4\n", std::nullopt}}) {
    SCOPED_TRACE(c.output);
    auto parsed = parse_python_identity(c.output);
    if (c.identity) {
      ASSERT_TRUE(parsed) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.identity);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().message, "selected Python returned an invalid identity");
    }
  }
}

}  // namespace
}  // namespace tavrel::dev_deps
