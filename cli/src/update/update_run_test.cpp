#include "cli/src/update/update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/program_module.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/release/release_verify.hpp"
#include "cli/src/update/promotion.hpp"
#include "testing/release_signer.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One answer: its head, and the body handed over in pieces by `body` (which gets the sink).
struct FakeAnswer {
  std::uint16_t status = 200;
  HttpHeaders headers;
  std::function<void(const HttpClient::ChunkSink&)> body;
};

FakeAnswer whole(std::string text) {
  return {200, {{"Content-Length", std::to_string(text.size())}},
          [text](const HttpClient::ChunkSink& sink) { sink(text); }};
}

// Serves the routes of a test and keeps the time limit of every request.
class FakeSite final : public HttpClientFactory, public HttpClient {
 public:
  std::map<std::string, FakeAnswer> routes;
  std::map<std::string, std::chrono::milliseconds> limits;

  std::expected<std::shared_ptr<HttpClient>, ClientBuildError> make(const HttpClientSettings&) override {
    return std::shared_ptr<HttpClient>(this, [](HttpClient*) {});
  }
  std::expected<HttpResponse, TransportError> send(const HttpRequest&) override {
    return std::unexpected(TransportError{"the update streams every request"});
  }
  std::expected<HttpResponseHead, TransportError> stream(const HttpRequest& request, const HeadSink& on_head,
                                                         const ChunkSink& on_chunk) override {
    const std::string path = request.url.substr(request.url.find("/", 8));
    // The request's own time-out where it sets one, else what is left of its caller's deadline.
    limits[path] = request.timeout ? *request.timeout : request.time_left.value_or(0ms);
    auto found = routes.find(path);
    HttpResponseHead head{404, {}};
    if (found != routes.end()) head = {found->second.status, found->second.headers};
    if (!on_head(head) || found == routes.end()) return head;
    found->second.body(on_chunk);
    return head;
  }
};

class UpdateRun : public ::testing::Test {
 protected:
  UpdateRun() {
    dir_.write("config/cosign.pub", signer_.public_pem());
    dir_.write("bin/tavrel", old_, 0755);
    publish('1', 10, old_);
    EXPECT_TRUE(run({}));
  }

  // `module`: the bytes of a crypto module published beside the program; none: no module.
  void publish(char source, std::uint64_t iid, const std::string& asset, std::optional<std::string> module = {}) {
    testing::ManifestFields f;
    f.source_sha = std::string(40, source);
    for (char older : std::string_view("12abcdef"))
      if (older != source && (older < source) == (source >= 'a' || older <= '9') && older < source)
        f.older_ancestors.push_back(std::string(40, older));
    f.pipeline_iid = iid;
    f.assets = {{std::string(platform_asset()), sha256_hex(asset)}};
    std::map<std::string, std::string> listed;
    if (module) {
      listed[kModule] = sha256_hex(*module);
      site_.routes["/cli/" + kModule] = whole(*module);
    }
    const auto files = testing::sign_release(signer_, f, listed);
    site_.routes["/cli/SHA256SUMS"] = whole(files.sums);
    site_.routes["/cli/SHA256SUMS.sig"] = whole(files.signature);
    site_.routes["/cli/release.json"] = whole(files.manifest);
    site_.routes["/cli/" + std::string(platform_asset())] = whole(asset);
  }

  std::expected<void, CommandError> run(UpdateArgs args, PromotionFs& promotion_fs = disk_promotion_fs()) {
    return run_from(site_, bin_name_, std::move(args), promotion_fs);
  }

  std::expected<void, CommandError> run_from(FakeSite& site, const std::string& program, UpdateArgs args,
                                             PromotionFs& promotion_fs = disk_promotion_fs()) {
    args.bin = dir_.file("bin/" + program);
    args.from = "https://portal.lab/cli";
    const fs::path config = dir_.file("config");
    UpdateWorld world{env_, config, site, promotion_fs, std::nullopt, [] { return 1766000000; }};
    StringWriter out, err;
    Output output(out, err, true);
    return run_update(args, output, world);
  }

  std::map<std::string, std::string> folder() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(dir_.file("bin")))
      files[entry.path().filename().string()] = *disk_promotion_fs().read(entry.path());
    return files;
  }

  // The set folder of a release whose one module is `module`.
  fs::path set_of(const std::string& module) const {
    return dir_.file("bin") / program_module_set_folder({{kModule, sha256_hex(module)}});
  }

  inline static const std::string kModule = program_module_file("tavrel_crypto");
  std::string bin_name_ = "tavrel";
  testing::TempDir dir_;
  testing::TestKey signer_;
  Env env_;
  FakeSite site_;
  std::string old_ = "#!old\n";
};

TEST_F(UpdateRun, EveryDownloadIsBoundInTimeAndSize) {
  EXPECT_EQ(site_.limits.at("/cli/SHA256SUMS"), 60s);
  EXPECT_EQ(site_.limits.at("/cli/SHA256SUMS.sig"), 60s);
  EXPECT_EQ(site_.limits.at("/cli/release.json"), 60s);
  EXPECT_EQ(site_.limits.at("/api/version"), 60s);

  const std::string asset_path = "/cli/" + std::string(platform_asset());
  const std::string next = "#!next\n";
  publish('2', 11, next);
  const auto before = folder();
  std::size_t served = 0;
  struct Case {
    const char* name;
    FakeAnswer answer;
    const char* error;
  };
  const Case cases[] = {
      {"a body shorter than its length",
       {200, {{"Content-Length", "100"}}, [&](const HttpClient::ChunkSink& sink) { sink(next); }},
       "the response is shorter than its Content-Length: nothing replaced"},
      {"an announced length over the cap",
       {200, {{"Content-Length", "134217729"}}, [&](const HttpClient::ChunkSink&) { ADD_FAILURE() << "read a body"; }},
       "the response exceeds the 134217728-byte limit: nothing replaced"},
      {"an unannounced body past 128 MiB, made as it is read",
       {200, {}, [&](const HttpClient::ChunkSink& sink) {
          const std::string piece(1 << 20, 'x');
          while (served < 200 && sink(piece)) ++served;
        }},
       "the response exceeds the 134217728-byte limit: nothing replaced"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    site_.routes[asset_path] = c.answer;
    auto result = run({});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 8);
    EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
    EXPECT_EQ(site_.limits.at(asset_path), 300s);
    EXPECT_EQ(folder(), before);
  }
  EXPECT_EQ(served, 128u) << "the download stops as soon as the body passes the cap";
}

// A receipt-tracked binary that the desktop installer left with other bytes, on a release without
// metadata whose asset the receipt's installed release lists: nothing is recorded, but the
// signed bytes are put back.
TEST_F(UpdateRun, ALegacyReleaseOfTheInstalledAssetPutsItsBytesBack) {
  site_.routes.erase("/cli/release.json");
  dir_.write("bin/tavrel", "#!the installer's\n", 0755);
  const std::string receipt = dir_.read("bin/tavrel.promotion.json");
  UpdateArgs args;
  args.adopt_with_app = "0.9.0";
  auto updated = run(args);
  ASSERT_TRUE(updated) << updated.error().message;
  EXPECT_EQ(dir_.read("bin/tavrel"), old_);
  EXPECT_EQ(dir_.read("bin/tavrel.promotion.json"), receipt);
}

// A folder that takes no new file (the tests run as root, so the refusal comes through the
// file seam) is found before the download, and the hint names the binary to update.
TEST_F(UpdateRun, AFolderThatTakesNoFileIsFoundBeforeTheDownload) {
  class ReadOnlyFolder final : public WatchedFs {
   public:
    ReadOnlyFolder() : WatchedFs(disk_promotion_fs(), nullptr) {}
    std::error_code check_writable(const fs::path&) override { return std::make_error_code(std::errc::permission_denied); }
  } read_only;
  publish('2', 11, "#!next\n");
  site_.limits.clear();
  const auto before = folder();
  auto refused = run({}, read_only);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 1);
  EXPECT_EQ(refused.error().message, dir_.file("bin").string() + ": " +
                                         std::make_error_code(std::errc::permission_denied).message() +
                                         ": nothing downloaded");
  EXPECT_EQ(refused.error().next, "sudo tavrel update --bin " + dir_.file("bin/tavrel").string());
  EXPECT_EQ(site_.limits.count("/cli/" + std::string(platform_asset())), 0u);
  EXPECT_EQ(folder(), before);
}

TEST(UpdatePermissionHint, NamesTheBinaryBesideWhichTheFileIs) {
  const std::string denied = std::make_error_code(std::errc::permission_denied).message();
  for (const char* name : {"tavrel", "tavrel.promotion.lock", "tavrel.promotion.json.pending", ".tavrel.new", "tavrel.pin",
                           "tavrel.old", "tavrel.old.3", "tavrel.promotion.json.new.42.7", "tavrel.promotion.promotion.json.old"}) {
    SCOPED_TRACE(name);
    const CommandError error = path_io_error(fs::path("/opt/x") / name, std::make_error_code(std::errc::permission_denied));
    EXPECT_EQ(error.message, std::string("/opt/x/") + name + ": " + denied);
    EXPECT_EQ(error.next, "sudo tavrel update --bin /opt/x/tavrel ...");
  }
}

// A B that is a link or a pipe can never be replaced: refused before anything is written beside
// it, so the next run is refused the same way instead of tripping over a pending record; a check
// of a pipe answers instead of waiting for a writer.
TEST_F(UpdateRun, ABinaryThatIsNoRegularFileIsRefusedBeforeTheFirstWrite) {
  publish('2', 11, "#!next\n");
  const fs::path bin = dir_.file("bin/tavrel");
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const Case cases[] = {
      {"a link", [&] { fs::rename(bin, dir_.file("real")); fs::create_symlink(dir_.file("real"), bin); }},
      {"a pipe", [&] { fs::remove(bin); ASSERT_EQ(::mkfifo(bin.c_str(), 0755), 0); }},
  };
  auto names = [&] {
    std::map<std::string, fs::file_type> entries;
    for (const auto& entry : fs::directory_iterator(dir_.file("bin")))
      entries[entry.path().filename().string()] = entry.symlink_status().type();
    return entries;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.file("bin"));
    fs::remove_all(dir_.file("real"));
    dir_.write("bin/tavrel", old_, 0755);
    c.make();
    const auto before = names();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = run({});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code, 8);
      EXPECT_EQ(refused.error().message, bin.string() + ": update target is not a regular file");
      EXPECT_EQ(names(), before);
    }
    UpdateArgs check;
    check.check = true;
    EXPECT_TRUE(run(check));
    EXPECT_EQ(names(), before);
  }
}

// A program started before an update opens its modules from the set it began with: that set
// stays through the update, and only the sets before it go at the next one. Two programs in one
// folder each keep theirs.
TEST_F(UpdateRun, AnUpdateKeepsTheSetARunningProgramStillOpens) {
  struct Step {
    std::string program;
    std::string module;                // the release's module
    std::vector<std::string> present;  // the modules whose sets are there afterwards
    std::vector<std::string> gone;
  };
  const Step steps[] = {
      {"tavrel", "m1", {"m1"}, {}},
      {"tavrel", "m2", {"m1", "m2"}, {}},
      {"tavrel-beta", "b1", {"m1", "m2", "b1"}, {}},
      {"tavrel", "m3", {"m2", "m3", "b1"}, {"m1"}},
      // The second program, recorded for the first time, took the newest set for the one it ran on.
      {"tavrel", "m4", {"m2", "m3", "m4", "b1"}, {"m1"}},
      {"tavrel-beta", "b2", {"m3", "m4", "b1", "b2"}, {"m1", "m2"}},
  };
  // The second program gets its first receipt as the fixture's did.
  dir_.write("bin/tavrel-beta", old_, 0755);
  bin_name_ = "tavrel-beta";
  ASSERT_TRUE(run({}));
  std::uint64_t iid = 11;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.program + " " + step.module);
    bin_name_ = step.program;
    const std::string program = "#!" + step.module + "\n";
    publish(static_cast<char>('a' + iid - 11), iid, program, step.module);
    ++iid;
    auto updated = run({});
    ASSERT_TRUE(updated) << updated.error().message;
    EXPECT_EQ(dir_.read("bin/" + step.program), program);
    for (const std::string& module : step.present) {
      EXPECT_TRUE(fs::is_regular_file(set_of(module) / kModule)) << module;
    }
    for (const std::string& module : step.gone) EXPECT_FALSE(fs::exists(set_of(module))) << module;
  }
}

// A program still running on a set holds it (its shared lock, as every program takes at its
// start): the updates past the next keep that set, and the first update after the program ended
// retires it.
TEST_F(UpdateRun, ASetARunningProgramHoldsStaysThroughLaterUpdates) {
  std::uint64_t iid = 11;
  auto update_to = [&](const std::string& module) {
    publish(static_cast<char>('a' + iid - 11), iid, "#!" + module + "\n", module);
    ++iid;
    auto updated = run({});
    ASSERT_TRUE(updated) << updated.error().message;
  };
  update_to("m1");
  const int running = ::open(set_of("m1").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(running, 0);
  ASSERT_EQ(::flock(running, LOCK_SH | LOCK_NB), 0);
  update_to("m2");
  update_to("m3");
  update_to("m4");
  EXPECT_TRUE(fs::is_regular_file(set_of("m1") / kModule));
  EXPECT_FALSE(fs::exists(set_of("m2")));
  ::close(running);
  update_to("m5");
  EXPECT_FALSE(fs::exists(set_of("m1")));
  EXPECT_TRUE(fs::is_regular_file(set_of("m4") / kModule));
}

// A module folder that is a link (to a folder of the person's) or that another user owns is
// refused before anything is downloaded or written: the folder it leads to keeps its files and
// mode, and the program stays.
TEST_F(UpdateRun, AModuleFolderThatIsALinkOrAnotherUsersIsRefusedBeforeAnyWrite) {
  publish('2', 11, "#!next\n", "m1");
  const fs::path modules = dir_.file("bin/tavrel-modules");
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string why;
  };
  std::vector<Case> cases = {
      {"a link", [&] { fs::create_symlink(dir_.file("mine"), modules); }, " is a link: the modules are not written through it"},
      {"a file", [&] { dir_.write("bin/tavrel-modules", "x"); }, " is not a folder"},
      {"a folder anyone may write", [&] {
         fs::create_directory(modules);
         fs::permissions(modules, fs::perms::all);
       }, " may be written by others than its owner (mode 0777)"},
  };
  if (::geteuid() == 0)
    cases.push_back({"another user's folder", [&] {
                       fs::create_directory(modules);
                       ASSERT_EQ(::chown(modules.c_str(), 4242, 4242), 0);
                     },
                     " belongs to another user (uid 4242)"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.file("mine"));
    std::error_code ignored;
    fs::remove_all(modules, ignored);
    fs::remove(modules, ignored);
    dir_.write("mine/notes.txt", "mine");
    fs::permissions(dir_.file("mine"), fs::perms::owner_all);
    c.make();
    site_.limits.clear();
    auto refused = run({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 8);
    EXPECT_EQ(refused.error().message, modules.string() + c.why + ": nothing was changed");
    EXPECT_EQ(dir_.read("bin/tavrel"), old_);
    EXPECT_EQ(site_.limits.count("/cli/" + std::string(platform_asset())), 0u);
    EXPECT_EQ(dir_.read("mine/notes.txt"), "mine");
    EXPECT_EQ(fs::status(dir_.file("mine")).permissions(), fs::perms::owner_all);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.file("mine")), fs::directory_iterator()), 1);
  }
}

// The folder is held from the moment it is looked at: one put in place as a link while the
// program downloads, or swapped for one, leads no write elsewhere, and neither does a link that
// stands for an entry inside it. The person's folder keeps its one file and its mode.
TEST_F(UpdateRun, NoWriteOfTheModulesGoesThroughALinkPutThereOrInside) {
  const fs::path modules = dir_.file("bin/tavrel-modules");
  const fs::path mine = dir_.file("mine");
  const std::string set = fs::path(program_module_set_folder({{kModule, sha256_hex("m1")}})).filename().string();
  struct Case {
    const char* name;
    std::function<void()> before;  // before the update starts
    std::function<void()> during;  // while the program downloads
    bool updated;
  };
  const Case cases[] = {
      {"a link made where no folder was", [] {}, [&] { fs::create_directory_symlink(mine, modules); }, false},
      {"the folder swapped for a link", [&] { fs::create_directory(modules); },
       [&] {
         fs::rename(modules, dir_.file("moved"));
         fs::create_directory_symlink(mine, modules);
       },
       true},
      {"the records' folder a link", [&] { fs::create_directory(modules); fs::create_directory_symlink(mine, modules / ".programs"); },
       [] {}, true},
      {"a program's record a link", [&] {
         fs::create_directories(modules / ".programs");
         fs::create_symlink(mine / "notes.txt", modules / ".programs" / "tavrel");
       },
       [] {}, true},
      {"the staging folder a link", [&] { fs::create_directory(modules); fs::create_directory_symlink(mine, modules / (".staging-" + set)); },
       [] {}, true},
  };
  std::uint64_t iid = 11;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string next = "#!next " + std::to_string(iid) + "\n";
    for (const fs::path& made : {modules, dir_.file("moved"), mine}) {
      std::error_code ignored;
      fs::remove(made, ignored);
      fs::remove_all(made, ignored);
    }
    const std::string before = dir_.read("bin/tavrel");
    dir_.write("mine/notes.txt", "mine");
    fs::permissions(mine, fs::perms::owner_all);
    publish(static_cast<char>('a' + iid - 11), iid, next, "m1");
    ++iid;
    const std::string asset_path = "/cli/" + std::string(platform_asset());
    site_.routes[asset_path].body = [&, next](const HttpClient::ChunkSink& sink) {
      c.during();
      sink(next);
    };
    c.before();
    auto result = run({});
    EXPECT_EQ(bool(result), c.updated) << (result ? "" : result.error().message);
    if (!c.updated) {
      EXPECT_EQ(result.error().message, modules.string() + " is a link: the modules are not written through it: nothing was changed");
    }
    EXPECT_EQ(dir_.read("bin/tavrel"), c.updated ? next : before);
    EXPECT_EQ(dir_.read("mine/notes.txt"), "mine");
    EXPECT_EQ(fs::status(mine).permissions(), fs::perms::owner_all);
    EXPECT_EQ(std::distance(fs::directory_iterator(mine), fs::directory_iterator()), 1);
  }
}

// Two programs beside one module folder updated to the same release at the same time both end
// well: the second waits for the folder while the first fills and records it, and each program's
// record names the set it now runs on.
TEST_F(UpdateRun, TwoProgramsBesideOneFolderUpdateAtOnce) {
  dir_.write("bin/tavrel-beta", old_, 0755);
  ASSERT_TRUE(run_from(site_, "tavrel-beta", {}));
  const std::string next = "#!next\n";
  publish('2', 11, next, "m1");
  // Each download of the module waits a while for the other one to begin: without one holder of
  // the folder both would fill its staging folder together.
  std::atomic<int> downloading = 0;
  site_.routes["/cli/" + kModule].body = [&](const HttpClient::ChunkSink& sink) {
    ++downloading;
    for (int i = 0; i < 100 && downloading < 2; ++i) std::this_thread::sleep_for(10ms);
    sink("m1");
  };
  FakeSite beta_site = site_;
  std::expected<void, CommandError> alpha, beta;
  std::thread other([&] { beta = run_from(beta_site, "tavrel-beta", {}); });
  alpha = run_from(site_, "tavrel", {});
  other.join();
  ASSERT_TRUE(alpha) << alpha.error().message;
  ASSERT_TRUE(beta) << beta.error().message;
  EXPECT_EQ(downloading, 1) << "the second found the set in place";
  EXPECT_EQ(dir_.read("bin/tavrel"), next);
  EXPECT_EQ(dir_.read("bin/tavrel-beta"), next);
  EXPECT_EQ(testing::read_file(set_of("m1") / kModule), "m1");
  const std::string set = set_of("m1").filename().string();
  for (const char* program : {"tavrel", "tavrel-beta"})
    EXPECT_EQ(dir_.read(std::string("bin/tavrel-modules/.programs/") + program).substr(0, set.size() + 1), set + "\n")
        << program;
}

}  // namespace
}  // namespace tavrel
