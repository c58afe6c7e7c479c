// `tavrel components` as a whole process: a private home, the portal's signed downloads on an
// HTTPS loopback server whose authority is pinned, release files signed per test, a copy of the
// program as the installed CLI, and fake rpm, dpkg, Netbird and tavrel-desktop on a PATH that
// holds nothing else but the few tools the fakes use.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/components/components_update.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/external_programs.hpp"
#include "testing/fake_image.hpp"
#include "testing/fake_registry.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/release_signer.hpp"
#include "testing/signed_in.hpp"
#include "testing/test_ca.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::EnvBuilder;
using testing::LoopbackServer;
using testing::ManifestFields;
using testing::ProgramResult;
using testing::Reply;
using testing::TestCa;
using testing::TestKey;

// Builds a small private world for each test and runs an installed copy of the program in it.
// SetUp lays out the tools, the pinned keys and the portal's default answers; publish() or
// publish_with() then signs and serves a release, and anchor() writes the receipt that ties the
// copy to one. After that list() and update() run the copy and the tests read its JSON rows.
// Routes, environment and files last for a whole test, so a later call replaces an earlier answer,
// and loops over cases must undo what the previous case left.
constexpr std::string_view kAsset = "tavrel-linux-x86_64";

// Reads in binary so that digests match the file exactly. A file that cannot be opened gives an
// empty string.
std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ComponentsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only these tools: no virsh, no real package manager, whatever this computer has.
    env_.temp().mkdir("tools");
    fs::create_symlink(testing::require_program("dash"), env_.temp().file("tools") / "sh");
    for (const char* tool : {"cat", "cp", "dd", "id", "mkdir", "mktemp", "rm", "sha256sum", "wc", "curl"}) {
      fs::create_symlink(testing::require_program(tool), env_.temp().file("tools") / tool);
    }
    // Nothing counts as installed by a package unless a test says so.
    package_answers(false, false);
    env_.temp().mkdir("nb");
    env_.temp().write("nb/status", R"({"daemonStatus":"Connected","netbirdIp":"10.229.0.7/16"})");
    env_.set("FAKE_NETBIRD_DIR", env_.temp().file("nb").string());
    // The tools folder comes first, so a program a test writes there is found before the shared
    // fake of the same name.
    env_.set("PATH", env_.temp().file("tools").string() + ":" + testing::source_dir() + "/testing/fake_programs");
    env_.set("TAVREL_PORTAL", server_.url());
    env_.set("TAVREL_VM_DIR", env_.temp().file("vms").string());
    env_.set("TAVREL_NO_ERROR_REPORTS", "1");
    // The program looks for packaged files under this empty folder, so a desktop app really
    // installed on the computer does not show up.
    env_.set("TAVREL_SYSROOT", env_.temp().mkdir("root").string());
    env_.set("FAKE_PKEXEC_DIR", env_.temp().mkdir("pkexec").string());
    env_.temp().write("config/ca.crt", ca_.ca_pem());
    env_.temp().write("config/cosign.pub", key_.public_pem());
    // These default answers keep a test that does not care about a route from meeting an
    // unexpected reply; a test replaces them by registering the route again.
    server_.on("GET", "/api/version", Reply{404, "{}"});
    server_.on("GET", "/api/devvm/images", Reply{503, "{}"});
    server_.on("GET", "/cli/stable/SHA256SUMS", Reply{404, "no"});
    // A listing asks for the signature even when it got no checksums.
    server_.on("GET", "/cli/stable/SHA256SUMS.sig", Reply{404, "no"});
    server_.on("GET", "/cli/SHA256SUMS.sig", Reply{404, "no"});
    env_.temp().mkdir("bin");
    // A copy is used because tests replace the executable and put a receipt or a pin beside it.
    testing::copy_tavrel_program(cli_);
  }

  // rpm and dpkg answer "not installed" for everything unless told otherwise.
  void package_answers(bool rpm_owns_cli, bool deb_desktop) {
    // With the flag set, the fake succeeds for a file query (-qf) and fails for anything else;
    // without it, each call fails.
    env_.temp().write("tools/rpm", std::string("#!/bin/sh\n") + (rpm_owns_cli ? "[ \"$1\" = -qf ] && exit 0\n" : "") +
                                       "exit 1\n", 0755);
    // Same pattern for dpkg, where the flag makes a status query (-s) succeed.
    env_.temp().write("tools/dpkg", std::string("#!/bin/sh\n") + (deb_desktop ? "[ \"$1\" = -s ] && exit 0\n" : "") +
                                        "exit 1\n", 0755);
  }

  void desktop_on_path(std::string_view version) {
    env_.temp().write("tools/tavrel-desktop", "#!/bin/sh\necho tavrel-desktop " + std::string(version) + "\n", 0755);
  }

  // Signs and serves a release whose platform asset has `digest`, with release notes.
  // `newer` makes it the next release after the usual one, descended from it.
  testing::ReleaseFiles publish(std::string version, std::string digest, std::string notes = {}, bool newer = false) {
    ManifestFields f;
    f.version = std::move(version);
    // Commits are one repeated letter: c for the usual release and d for the newer one, with b and
    // a as older ancestors.
    f.source_sha = std::string(40, newer ? 'd' : 'c');
    f.older_ancestors = {std::string(40, 'b'), std::string(40, 'a')};
    if (newer) {
      // The usual release's commit goes to the front, so the newer release's line reads c, b, a
      // and contains the release it follows.
      f.older_ancestors.insert(f.older_ancestors.begin(), std::string(40, 'c'));
      f.pipeline_iid = 8;
    }
    f.assets = {{std::string(kAsset), std::move(digest)}};
    // Kept for anchor(), which needs the fields of the release signed last.
    fields_ = f;
    auto files = testing::sign_release(key_, f);
    if (!notes.empty()) {
      // The notes are listed in the signed checksums only, as the portal publishes them.
      files.sums += sha256_hex(notes) + "  release-notes.json\n";
      // The line added above changes the signed text, so the first signature no longer fits and a
      // new one is made.
      files.signature = key_.sign_base64(files.sums) + "\n";
    }
    // Just the metadata is served here. The asset is known by its digest alone, so a test that
    // downloads it must register its bytes.
    server_.on("GET", "/cli/SHA256SUMS", Reply{200, files.sums, "text/plain"});
    server_.on("GET", "/cli/SHA256SUMS.sig", Reply{200, files.signature, "text/plain"});
    server_.on("GET", "/cli/release.json", Reply{200, files.manifest});
    // Without notes an earlier notes route stays registered, but the new checksums do not list the
    // file.
    if (!notes.empty()) server_.on("GET", "/cli/release-notes.json", Reply{200, notes});
    return files;
  }

  // The installed copy tied to `files` by its receipt.
  void anchor(const testing::ReleaseFiles& files) {
    // Uses fields_, so it has to run before another release is published. In anchor(publish(...))
    // the argument is evaluated first, which gives the right order.
    env_.temp().write("bin/tavrel.promotion.json", testing::receipt_text(files, files, fields_));
  }

  // Serves the desktop app's stand-alone asset or package beside the release's own files.
  testing::ReleaseFiles publish_with(std::string version, std::map<std::string, std::string> assets) {
    ManifestFields f;
    f.version = std::move(version);
    f.source_sha = std::string(40, 'c');
    f.assets = {{std::string(kAsset), std::string(64, 'e')}};
    fields_ = f;
    auto files = testing::sign_release(key_, f);
    // Each asset gets a real checksum line, and the whole list is signed again afterwards. A test
    // can then serve other bytes under the same name to make the two disagree.
    for (const auto& [name, bytes] : assets) files.sums += sha256_hex(bytes) + "  " + name + "\n";
    files.signature = key_.sign_base64(files.sums) + "\n";
    server_.on("GET", "/cli/SHA256SUMS", Reply{200, files.sums, "text/plain"});
    server_.on("GET", "/cli/SHA256SUMS.sig", Reply{200, files.signature, "text/plain"});
    server_.on("GET", "/cli/release.json", Reply{200, files.manifest});
    for (const auto& [name, bytes] : assets) server_.on("GET", "/cli/" + name, Reply{200, bytes});
    return files;
  }

  ProgramResult update(std::vector<std::string> ids) {
    std::vector<std::string> args = {"components", "update", "--json"};
    args.insert(args.end(), ids.begin(), ids.end());
    // Runs the installed copy, not the build's own program, because an update of the cli replaces
    // the file it runs from.
    return testing::ProgramDriver(cli_).run(args, env_.build());
  }

  // Picks the result out of the output, since progress or step records can come before it. It does
  // not look at the exit code, so it serves failed runs as well.
  static json result_of(const ProgramResult& r) {
    for (const json& line : r.json_lines()) {
      if (line.value("type", "") == "result") return line;
    }
    ADD_FAILURE() << "no result record: " << r.out << r.err;
    return {};
  }

  json list() {
    ProgramResult result = testing::ProgramDriver(cli_).run({"components", "--json"}, env_.build());
    // An EXPECT and not an ASSERT, because this function returns a value.
    EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
    for (const json& line : result.json_lines()) {
      if (line.value("type", "") == "result") return line["data"];
    }
    ADD_FAILURE() << "no result record: " << result.out;
    return {};
  }

  // A missing row comes back as JSON null, which is how a test can tell that the desktop app is
  // not listed at all.
  static json row(const json& data, std::string_view id) {
    for (const json& c : data["components"]) {
      if (c["id"] == id) return c;
    }
    return nullptr;
  }

  // The package script's folders in /var/tmp are shared by every test process: a test that
  // counts them holds this lock (util-linux's advisory lock on one file) for its whole run, so
  // another test's folder cannot come or go between its counts.
  struct PackageFoldersHeld {
    // Opened close-on-exec because the lock belongs to the open file: a child that inherited the
    // descriptor could keep the lock after this test had let go.
    int fd = ::open("/tmp/tavrel-e2e-package-folders.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    PackageFoldersHeld() {
      // Waits until any other holder is done.
      if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~PackageFoldersHeld() {
      // Closing the last descriptor of the open file also releases the lock.
      if (fd >= 0) ::close(fd);
    }
  };

  // The elevated package script's folders in /var/tmp, to see that a run leaves none.
  static std::size_t package_folders_left() {
    std::size_t n = 0;
    // The comparison adds 1 for a matching name and 0 for any other.
    for (const auto& e : fs::directory_iterator("/var/tmp")) n += e.path().filename().string().starts_with("tavrel-package.");
    return n;
  }

  static std::string notes_text() {
    // Fits the release that publish() signs by default: the same commit c, with one merge at c and
    // one at its ancestor b. The second has no user-facing note, so tests can see that it is
    // listed all the same.
    json notes{{"format", 1},
               {"source_sha", std::string(40, 'c')},
               {"notes", {{{"title", "New list"}, {"mr", 12}, {"commit", std::string(40, 'c')},
                           {"note", {{"en", "components lists the desktop app"}}}},
                          {{"title", "Internal"}, {"mr", 11}, {"commit", std::string(40, 'b')}}}}};
    return notes.dump();
  }

  TestCa ca_;
  // Built from ca_, so it has to stay below it.
  LoopbackServer server_{ca_};
  TestKey key_;
  EnvBuilder env_;
  ManifestFields fields_;
  // The initializer uses env_, so this member has to stay below it.
  fs::path cli_ = env_.temp().file("bin/tavrel");
};

TEST_F(ComponentsE2e, ListsEveryComponentInOrderWithNullsWhereNothingIsKnown) {
  publish("1.5.0", std::string(64, 'e'), notes_text());
  desktop_on_path("1.4.0");
  const json data = list();

  std::vector<std::string> ids;
  for (const json& c : data["components"]) ids.push_back(c["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"cli", "desktop", "netbird", "ca", "oras", "cosign", "dbdelve",
                                           "vm-image:ws2025-core", "hostonly-network"}));

  const json dbdelve = row(data, "dbdelve");
  EXPECT_EQ(dbdelve["state"], "missing");
  EXPECT_EQ(dbdelve["message"], "DBDelve is not installed");
  // Checks for the key as well as the null: an unknown version is stated, while the fields in the
  // loop below do not apply to this row and are left out.
  EXPECT_TRUE(dbdelve.contains("installed") && dbdelve["installed"].is_null());
  EXPECT_TRUE(dbdelve["channel"].is_null());
  for (const char* absent : {"built", "admin_reason", "rollback", "free_bytes", "size_bytes", "vm", "notes"}) {
    EXPECT_FALSE(dbdelve.contains(absent)) << absent;
  }

  // A copy without its receipt is not tied to any signed release.
  const json cli = row(data, "cli");
  EXPECT_EQ(cli["state"], "broken");
  EXPECT_NE(cli["message"].get<std::string>().find("promotion receipt is missing"), std::string::npos) << cli;
  // The broken state concerns the installed copy; the published version is still reported.
  EXPECT_EQ(cli["available"], "1.5.0");
  EXPECT_EQ(cli["channel"], "beta");

  const json desktop = row(data, "desktop");
  EXPECT_EQ(desktop["state"], "outdated");
  EXPECT_EQ(desktop["message"], "1.5.0 is published");
  EXPECT_EQ(desktop["installed"], "1.4.0");
  EXPECT_EQ(desktop["update"]["command"], "tavrel components update desktop");
  // Version 1.4.0 names no commit, so nothing can be left out as already installed and both merges
  // are listed.
  ASSERT_EQ(desktop["notes"].size(), 2u) << desktop;
  EXPECT_EQ(desktop["notes"][0]["note"]["en"], "components lists the desktop app");

  EXPECT_EQ(row(data, "hostonly-network")["message"], "the host-only network: it needs libvirt, which is not installed");
  EXPECT_EQ(row(data, "vm-image:ws2025-core")["state"], "unused");
  EXPECT_EQ(data["channels"]["stable"]["available"], false);
  // The stable channel publishes nothing (its checksums answer 404).
  EXPECT_EQ(data["channels"]["stable"]["message"], "no stable release yet");
  EXPECT_EQ(data["dev_running"], json::array());
}

// A stable channel that publishes nothing says only that; a look-up that fails says why.
TEST_F(ComponentsE2e, AStableChannelWithoutAReleaseSaysWhetherItsLookUpFailed) {
  env_.temp().write("config/config.json", R"({"update_channel":"stable"})");
  struct Case {
    const char* what;
    int status;
    const char* message;
  };
  // Both statuses leave the channel without a release; they differ in whether the message adds a
  // reason.
  const Case cases[] = {
      {"nothing published", 404, "no stable release yet"},
      {"the portal fails", 503,
       "no stable release yet: {portal}/cli/stable: the signed checksums could not be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.on("GET", "/cli/stable/SHA256SUMS", Reply{c.status, "no"});
    const json data = list();
    EXPECT_EQ(row(data, "cli")["channel"], "stable");
    std::string expected = c.message;
    // The server's address is known only at run time, so the table holds a marker, whose 8
    // characters are replaced here.
    if (const auto at = expected.find("{portal}"); at != std::string::npos) expected.replace(at, 8, server_.url());
    EXPECT_EQ(data["channels"]["stable"]["message"], expected);
    EXPECT_EQ(data["channels"]["stable"]["available"], false);
  }
}

TEST_F(ComponentsE2e, TheDesktopRowFollowsHowTheAppIsInstalled) {
  publish("1.5.0", std::string(64, 'e'));
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::optional<std::string> message;  // none: no desktop row
    std::string state;
  };
  const std::string local = env_.temp().file("tools/tavrel-desktop").string();
  const std::string packaged = env_.temp().file("root/usr/bin/tavrel-desktop").string();
  // The versions pick the branch: 1.6.0-dev.3 is ahead of the signed 1.5.0 and is left alone,
  // while 1.4.0-dev.2 carries the first 12 digits of commit b, an ancestor of the release, and so
  // counts as outdated.
  const Case cases[] = {
      {"nothing and no desktop session", [] {}, std::nullopt, ""},
      {"nothing in a desktop session", [&] { env_.set("DISPLAY", ":9"); },
       "the Tavrel desktop app is not installed here", "missing"},
      {"a local build newer than the release", [&] { desktop_on_path("1.6.0-dev.3"); },
       "newer than the signed 1.5.0 or a local build: left as it is", "ok"},
      {"a build whose commit the release has", [&] { desktop_on_path("1.4.0-dev.2+" + std::string(12, 'b')); },
       "1.5.0 is published", "outdated"},
      {"a copy before the package's own",
       [&] {
         // Two copies exist at once: 1.5.0 is found on the PATH, and the package's 1.3.0 lies
         // under the private root. The row judges the first and explains how to reach the second.
         desktop_on_path("1.5.0");
         env_.temp().write("tools/dpkg", "#!/bin/sh\n[ \"$1\" = -s ] && exit 0\nexit 1\n", 0755);
         env_.temp().write("root/usr/bin/tavrel-desktop", "#!/bin/sh\necho tavrel-desktop 1.3.0\n", 0755);
       },
       "the signed release of its channel; " + local + " shadows the tavrel-desktop package's " + packaged +
           " (1.3.0): move it aside (mv " + shell_quote_if_needed(local) + " " + shell_quote_if_needed(local + ".old") +
           ") to run the package's",
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts without a display, an app or a package. The packaged file under the private
    // root is not removed here, so the case that plants it comes last.
    env_.unset("DISPLAY");
    fs::remove(local);
    package_answers(false, false);
    c.arrange();
    const json desktop = row(list(), "desktop");
    // No expected message means that no row is expected, which row() reports as null.
    if (!c.message) {
      EXPECT_TRUE(desktop.is_null()) << desktop;
      continue;
    }
    EXPECT_EQ(desktop["message"], *c.message);
    EXPECT_EQ(desktop["state"], c.state);
  }
}

TEST_F(ComponentsE2e, TheCliRowFollowsItsKeyReceiptReleasePinAndPackage) {
  // Publishing this digest makes the running copy the release's own asset, so a receipt for that
  // release matches it.
  const std::string own = sha256_hex(read_bytes(cli_));
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string state;
    std::string message;
    std::string installed;
    std::string command;
  };
  // Without a receipt the row falls back to the version built into the program.
  const std::string build_version(build_identity().version);
  const Case cases[] = {
      {"no key", [&] { fs::remove(env_.config_dir() / "cosign.pub"); publish("1.4.0", own); }, "broken",
       "no signing key is pinned to verify tavrel with", build_version, "tavrel update"},
      {"anchored and current", [&] { anchor(publish("1.4.0", own)); }, "ok", "the signed release of its channel",
       "1.4.0", "tavrel update"},
      {"a newer release",
       [&] {
         // The order matters: the receipt ties the copy to 1.4.0 while that is the published
         // release, and 1.5.0 then takes its place on the server.
         anchor(publish("1.4.0", own));
         publish("1.5.0", std::string(64, 'e'), notes_text());
       },
       "outdated", "a newer signed release is published", "1.4.0", "tavrel update"},
      {"pinned",
       [&] {
         anchor(publish("1.4.0", own));
         // The pin's text is repeated in the row's message as the reason, without its line break.
         env_.temp().write("bin/tavrel.pin", "local test build\n");
       },
       "ok", "the signed release of its channel (pinned: local test build; tavrel update leaves it)", "1.4.0",
       "tavrel update"},
      {"installed by the package",
       [&] {
         anchor(publish("1.4.0", own));
         package_answers(true, false);
       },
       "ok", "the signed release of its channel (installed by the tavrel-desktop package: it updates that)", "1.4.0",
       "tavrel components update desktop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts back the key that the first case removes, and clears the receipt and the pin, so each
    // case starts from an unanchored copy.
    env_.temp().write("config/cosign.pub", key_.public_pem());
    fs::remove(cli_.string() + ".promotion.json");
    fs::remove(cli_.string() + ".pin");
    package_answers(false, false);
    c.arrange();
    const json cli = row(list(), "cli");
    EXPECT_EQ(cli["state"], c.state);
    EXPECT_EQ(cli["message"], c.message);
    EXPECT_EQ(cli["installed"], c.installed);
    EXPECT_EQ(cli["update"]["command"], c.command);
    // Of these cases, just the packaged copy needs an administrator, because the package manager
    // has to replace it.
    EXPECT_EQ(cli["needs_admin"], c.command != "tavrel update");
    if (c.state == "outdated") {
      // This build's commit is not on the release's line: every merge is news to it.
      EXPECT_EQ(cli["notes"].size(), 2u) << cli;
    }
  }
}

TEST_F(ComponentsE2e, NotesOfTheInstalledReleaseAndTheirFailures) {
  // The release files cannot be had.
  server_.on("GET", "/cli/SHA256SUMS", Reply{503, "down"});
  ProgramResult unreachable = testing::ProgramDriver(cli_).run({"components", "notes", "--json"}, env_.build());
  // Exit code 7 stands for a release that could not be fetched or checked, in contrast to the 8
  // for a refused signature further down.
  EXPECT_EQ(unreachable.exit_code, 7) << unreachable.out;

  auto files = publish("1.5.0", std::string(64, 'e'), notes_text());
  ProgramResult shown = testing::ProgramDriver(cli_).run({"components", "notes", "--json"}, env_.build());
  ASSERT_EQ(shown.exit_code, 0) << shown.out << shown.err;
  const json data = shown.json_lines().back()["data"];
  EXPECT_EQ(data["release"], (json{{"version", "1.5.0"}, {"source_sha", std::string(40, 'c')}}));
  EXPECT_EQ(data["installed"]["version"], std::string(build_identity().version));
  // This build's commit is not on the release's line: every note of the release.
  ASSERT_EQ(data["notes"].size(), 2u) << data;

  // A branch build carries no signature: its release could not be checked, which is not a refusal.
  server_.on("GET", "/cli/SHA256SUMS.sig", Reply{404, "no"});
  ProgramResult unsigned_build = testing::ProgramDriver(cli_).run({"components", "notes", "--json"}, env_.build());
  EXPECT_EQ(unsigned_build.exit_code, 7) << unsigned_build.out;
  EXPECT_NE(unsigned_build.out.find("/cli: the signed checksums could not be read"), std::string::npos)
      << unsigned_build.out;

  // A signature another key made is refused.
  TestKey other;
  // The signature is well formed and covers the right checksums, but its key is not the pinned
  // one. That makes it a refusal, while the missing signature above was not.
  server_.on("GET", "/cli/SHA256SUMS.sig", Reply{200, other.sign_base64(files.sums) + "\n", "text/plain"});
  ProgramResult refused = testing::ProgramDriver(cli_).run({"components", "notes", "--json"}, env_.build());
  EXPECT_EQ(refused.exit_code, 8) << refused.out;

  // A release without release-notes.json has no notes; one without release.json no release either.
  struct Case {
    const char* what;
    bool metadata;
  };
  for (const Case& c : {Case{"no notes", true}, Case{"no metadata", false}}) {
    SCOPED_TRACE(c.what);
    // Publishing again also puts back a good signature after the refused one.
    publish("1.5.0", std::string(64, 'e'));
    // Has to follow publish(), which registers this route itself.
    if (!c.metadata) server_.on("GET", "/cli/release.json", Reply{404, "no"});
    ProgramResult bare = testing::ProgramDriver(cli_).run({"components", "notes", "--json"}, env_.build());
    ASSERT_EQ(bare.exit_code, 0) << bare.out << bare.err;
    const json d = bare.json_lines().back()["data"];
    // The notes are null in both cases. The route from the first publish still answers, so it is
    // the checksums, which no longer list the file, that decide.
    EXPECT_TRUE(d["notes"].is_null()) << d;
    EXPECT_EQ(d["release"].is_null(), !c.metadata) << d;
  }
}

// The release notes are the server's text: in the list and in `components notes`, each note,
// title and version stays on a line of its own that starts no line of the program's.
TEST_F(ComponentsE2e, ANotesTextWithALineBreakStaysOneLineOfTheHumanText) {
  // Both the title and the note hold a line break followed by text that looks like the program's
  // own output; the note adds a carriage return and a terminal escape sequence.
  json notes{{"format", 1},
             {"source_sha", std::string(40, 'c')},
             {"notes", {{{"title", "New list\nupdated: title forged"}, {"mr", 12}, {"commit", std::string(40, 'c')},
                         {"note", {{"en", "lists the app\nupdated: note forged\r\x1b[2J"}}}}}}};
  publish("1.5.0", std::string(64, 'e'), notes.dump());
  desktop_on_path("1.4.0");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"components"}, std::vector<std::string>{"components", "notes"}}) {
    SCOPED_TRACE(args.back());
    ProgramResult shown = testing::ProgramDriver(cli_).run(args, env_.build());
    // Both streams are joined, because forged text would do the same harm on either.
    const std::string text = shown.out + shown.err;
    // The line break has become one space, so the text is kept but stays on its line.
    EXPECT_NE(text.find("lists the app updated: note forged"), std::string::npos) << text;
    EXPECT_EQ(text.find("\nupdated:"), std::string::npos) << text;
    EXPECT_EQ(text.find_first_of("\r\x1b"), std::string::npos) << text;
  }
}

TEST_F(ComponentsE2e, TheCliUpdatesInProcessBetweenTwoProgressRecords) {
  const std::string own = read_bytes(cli_);
  const std::string next = "#!/bin/sh\necho the next release\n";
  struct Case {
    const char* expected;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"updated to 1.5.0",
       [&] {
         anchor(publish("1.4.0", sha256_hex(own)));
         // The newer release lists the anchored release's commit c among its ancestors, so it
         // follows on from what is installed.
         publish("1.5.0", sha256_hex(next), {}, true);
         // publish() signs just the digest, so the bytes to download are served here. The digest
         // was taken from these same bytes.
         server_.on("GET", "/cli/" + std::string(kAsset), Reply{200, next, "application/octet-stream"});
       }},
      {"already 1.5.0", [&] { anchor(publish("1.5.0", sha256_hex(own), {}, true)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    c.arrange();
    ProgramResult run = update({"cli"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto lines = run.json_lines();
    // One record for the start, one for the end and the result: nothing else may appear on
    // standard output.
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0], (json{{"type", "progress"}, {"id", "cli"}, {"phase", "start"}, {"done", 0}, {"total", 1}}));
    EXPECT_EQ(lines[1], (json{{"type", "progress"}, {"id", "cli"}, {"phase", "done"}, {"done", 1}, {"total", 1}}));
    EXPECT_EQ(lines[2]["data"]["results"][0]["message"], c.expected);
    // Compares the file itself, so a message that claims an update is not taken on its word.
    if (read_bytes(cli_) == next) {
      // The update replaced this copy; the next case runs a fresh one.
      for (const auto& e : fs::directory_iterator(cli_.parent_path())) fs::remove_all(e.path());
      // The folder was emptied first because the update may have left a receipt or other files
      // beside the executable.
      testing::copy_tavrel_program(cli_);
    } else {
      // The copy may stay unchanged only in the case that had nothing to update.
      EXPECT_EQ(std::string(c.expected), "already 1.5.0");
    }
  }
}

// The release server's version is its own text: the update's table keeps each result on its line.
TEST_F(ComponentsE2e, AServersVersionWithALineBreakStaysOnTheResultsLine) {
  // The copy already is the published release, so the run ends with "already" and the server's
  // version text.
  anchor(publish("1.5.0", sha256_hex(read_bytes(cli_)), {}, true));
  server_.on("GET", "/api/version", Reply{200, json{{"version", "1.5.0\nupdated: forged\x1b[2J"}}.dump()});
  ProgramResult run = testing::ProgramDriver(cli_).run({"components", "update", "cli"}, env_.build());
  const std::string text = run.out + run.err;
  // The break after 1.5.0 has turned into a space, which keeps the forged words on the result's
  // own line.
  EXPECT_NE(text.find("already 1.5.0 updated: forged"), std::string::npos) << text;
  EXPECT_EQ(text.find("\nupdated:"), std::string::npos) << text;
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
}

// A release whose checksums carry a signature of other bytes is never "done": the desktop and
// the cli rows are broken, and their update ends as `update` does, exit 8; a release that could
// not be had at all stays "not checked".
TEST_F(ComponentsE2e, ASignatureOfOtherBytesIsNeverDone) {
  desktop_on_path("1.4.0");
  // These bytes are published as the signed asset, so with a good signature the installed app is
  // already current.
  const std::string app = read_bytes(env_.temp().file("tools/tavrel-desktop"));
  TestKey stranger;
  struct Case {
    std::string name;
    std::string id;
    bool good_signature;
    int exit_code;
    std::string outcome;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"the desktop's signed bytes", "desktop", true, 0, "done", "nothing to do: the signed build of its channel"},
      {"the desktop, another key's signature", "desktop", false, 8, "failed", "does not carry a valid signature"},
      {"the cli, another key's signature", "cli", false, 8, "failed", "does not carry a valid signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Published again for each case, which also restores the good signature that an earlier case
    // replaced.
    const testing::ReleaseFiles files = publish_with("1.4.0", {{"tavrel-desktop-linux-x86_64", app}});
    if (!c.good_signature)
      server_.on("GET", "/cli/SHA256SUMS.sig", Reply{200, stranger.sign_base64(files.sums) + "\n", "text/plain"});
    const json listed = row(list(), c.id);
    // The listing and the update must agree: a row shown as broken here is the one whose update
    // fails below.
    EXPECT_EQ(listed["state"], c.good_signature ? "ok" : "broken") << listed;
    ProgramResult run = update({c.id});
    EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
    const json entry = result_of(run)["data"]["results"][0];
    EXPECT_EQ(entry["outcome"], c.outcome) << entry;
    EXPECT_NE(entry["message"].get<std::string>().find(c.message), std::string::npos) << entry;
  }

  // No answer at all is no refusal: the row stays ok, its release not checked.
  server_.on("GET", "/cli/SHA256SUMS", Reply{503, "busy"});
  // Unlike a bad signature, a 503 proves nothing against the installed app, so the state does not
  // become broken.
  const json unchecked = row(list(), "desktop");
  EXPECT_EQ(unchecked["state"], "ok") << unchecked;
  EXPECT_NE(unchecked["message"].get<std::string>().find("was not checked"), std::string::npos) << unchecked;
}

TEST_F(ComponentsE2e, AStandAloneDesktopIsSwappedForTheSignedBytesOnly) {
  desktop_on_path("1.4.0");
  const fs::path app = env_.temp().file("tools/tavrel-desktop");
  const std::string before = read_bytes(app);
  const std::string next = "#!/bin/sh\necho tavrel-desktop 1.5.0\n";

  // Bytes other than the signed ones are refused before anything is written.
  publish_with("1.5.0", {{"tavrel-desktop-linux-x86_64", next}});
  // Replaces just the download: the signed checksums still name the original bytes, so the digest
  // cannot match.
  server_.on("GET", "/cli/tavrel-desktop-linux-x86_64", Reply{200, next + "changed"});
  ProgramResult wrong = update({"desktop"});
  EXPECT_EQ(wrong.exit_code, 8) << wrong.out;
  EXPECT_NE(result_of(wrong)["data"]["results"][0]["message"].get<std::string>().find("is not the signed"),
            std::string::npos);
  // The refused download left the installed app as it was.
  EXPECT_EQ(read_bytes(app), before);

  // Signed bytes past the asset's bound are refused as they arrive.
  std::map<std::string, std::string> oversized;
  // One byte more than 128 MiB (134217728). The asset is properly signed, so the size limit is the
  // one reason left to refuse it.
  oversized["tavrel-desktop-linux-x86_64"].assign(134'217'729, 'x');
  publish_with("1.5.0", std::move(oversized));
  ProgramResult big = update({"desktop"});
  // A size limit gives the general failure code 1, while bytes that differ from the signed ones
  // give 8.
  EXPECT_EQ(big.exit_code, 1) << big.out;
  EXPECT_NE(result_of(big)["data"]["results"][0]["message"].get<std::string>().find("exceeds the 134217728-byte limit"),
            std::string::npos)
      << big.out;
  EXPECT_EQ(read_bytes(app), before);

  // Publishes the small asset again, which replaces both the checksums and the oversized download.
  publish_with("1.5.0", {{"tavrel-desktop-linux-x86_64", next}});
  ProgramResult swapped = update({"desktop"});
  ASSERT_EQ(swapped.exit_code, 0) << swapped.out << swapped.err;
  const json entry = result_of(swapped)["data"]["results"][0];
  EXPECT_EQ(entry["message"], app.string() + " replaced: the app starts again on it");
  EXPECT_EQ(entry["restart"], true);
  EXPECT_EQ(read_bytes(app), next);
  // The new file has to be executable as well, or the app could not start again on it.
  EXPECT_NE(fs::status(app).permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(ComponentsE2e, EachPackagedRowInstallsThePackageOrIsHandedBack) {
  const PackageFoldersHeld held;
  // dpkg owns the running CLI's file and has the desktop package, whose executable is gone.
  env_.temp().write("tools/dpkg", "#!/bin/sh\nexit 0\n", 0755);
  const std::string deb = "a package's bytes";
  publish_with("1.5.0", {{"tavrel-desktop_amd64.deb", deb}});

  // JSON and no graphical session: nobody can be asked, each row hands back the package's command.
  ProgramResult handed = update({"desktop", "cli"});
  // Exit code 12 means that the update was handed back to the person as a command to run.
  EXPECT_EQ(handed.exit_code, 12) << handed.out << handed.err;
  const json refused = result_of(handed);
  ASSERT_EQ(refused["data"]["commands"].size(), 2u) << refused;
  EXPECT_EQ(refused["next"], refused["data"]["commands"][0]);
  // One package holds both the app and the cli, so the two rows give the same command.
  EXPECT_EQ(refused["data"]["commands"][1], refused["data"]["commands"][0]);
  // Root installs its own checked copy, never the file the person's programs can still change.
  const std::string next = refused["next"].get<std::string>();
  EXPECT_NE(next.find("curl -fsSLO "), std::string::npos) << next;
  EXPECT_NE(next.find("&& sudo sh -c "), std::string::npos) << next;
  EXPECT_NE(next.find("apt install -y \"$d/tavrel-desktop_amd64.deb\""), std::string::npos) << next;
  // This shape would install straight from the download folder, where the file can change after it
  // was checked.
  EXPECT_EQ(next.find("sudo apt install -y ./"), std::string::npos) << next;
  EXPECT_EQ(refused["data"]["results"][1]["message"], refused["data"]["results"][0]["message"]);

  // The arguments are install, -y and a path, so $3 is the package. The fake logs the call and
  // keeps the bytes it was given, which shows what would have been installed.
  env_.temp().write("tools/apt", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"$FAKE_PKEXEC_DIR/apt.log\"\ncat \"$3\" > \"$FAKE_PKEXEC_DIR/installed\"\n", 0755);
  // The command handed back works by hand on the served bytes, and stops on changed ones.
  env_.temp().write("ca.pem", ca_.ca_pem());
  // The command uses the real curl, which has to be told to accept the test authority.
  env_.set("CURL_CA_BUNDLE", env_.temp().file("ca.pem").string());
  const testing::ProgramDriver shell(testing::require_program("dash"));
  ProgramResult manual = shell.run({"-c", refused["next"].get<std::string>()}, env_.build());
  EXPECT_EQ(manual.exit_code, 0) << manual.out << manual.err;
  EXPECT_EQ(env_.temp().read("pkexec/installed"), deb);
  // Removed so that the file's presence after the next run can only come from that run.
  fs::remove(env_.temp().file("pkexec/installed"));
  server_.on("GET", "/cli/tavrel-desktop_amd64.deb", Reply{200, deb + " changed"});
  ProgramResult stopped = shell.run({"-c", refused["next"].get<std::string>()}, env_.build());
  EXPECT_NE(stopped.exit_code, 0);
  // The changed download failed its check before apt was called.
  EXPECT_FALSE(env_.temp().exists("pkexec/installed"));
  server_.on("GET", "/cli/tavrel-desktop_amd64.deb", Reply{200, deb});
  // Clears the manual run from the log, so the count below covers the approved update alone.
  fs::remove(env_.temp().file("pkexec/apt.log"));

  // A polkit dialog approves: each row's package step gives apt its checked copy, and the
  // folders go away.
  env_.set("DISPLAY", ":9");
  // Counted and compared, not expected to be zero, because folders from earlier work may already
  // lie there.
  const std::size_t before = package_folders_left();
  ProgramResult approved = update({"desktop", "cli"});
  ASSERT_EQ(approved.exit_code, 0) << approved.out << approved.err;
  const json results = result_of(approved)["data"]["results"];
  EXPECT_EQ(results[0]["message"], "tavrel-desktop_amd64.deb installed by the package manager: the app starts again on it");
  EXPECT_EQ(results[1]["message"], results[0]["message"]);
  EXPECT_EQ(env_.temp().read("pkexec/installed"), deb);
  const std::string apt_log = env_.temp().read("pkexec/apt.log");
  // Together the three checks describe the log exactly: the first line starts with the install
  // call, there are two lines, and the last such call starts right after the first line break.
  // Both packages came from a private folder, not from the cache.
  EXPECT_EQ(apt_log.find("install -y /var/tmp/tavrel-package."), 0u) << apt_log;
  EXPECT_EQ(std::count(apt_log.begin(), apt_log.end(), '\n'), 2) << apt_log;
  EXPECT_EQ(apt_log.rfind("install -y /var/tmp/tavrel-package."), apt_log.find('\n') + 1) << apt_log;
  EXPECT_EQ(package_folders_left(), before);
}

TEST_F(ComponentsE2e, APackageChangedAfterItsDownloadStopsAtItsChecksum) {
  const PackageFoldersHeld held;
  env_.temp().write("tools/dpkg", "#!/bin/sh\nexit 0\n", 0755);
  env_.temp().write("tools/apt", "#!/bin/sh\ncat \"$3\" > \"$FAKE_PKEXEC_DIR/installed\"\n", 0755);
  const std::string deb = "a package's bytes";
  publish_with("1.5.0", {{"tavrel-desktop_amd64.deb", deb}});
  env_.set("DISPLAY", ":9");
  // A cache of the test's own makes the path of the download known in advance.
  env_.set("XDG_CACHE_HOME", env_.temp().mkdir("xdg").string());
  // The dialog is approved, but the downloaded copy changes before the elevated script reads it.
  const fs::path copy = env_.temp().file("xdg/tavrel/tavrel-desktop_amd64.deb");
  // Found before the shared fake. It appends to the downloaded file and then hands over with exec,
  // so the change falls between the program's own check and the elevated one.
  env_.temp().write("tools/pkexec",
                    "#!/bin/sh\nprintf changed >> '" + copy.string() + "'\nexec '" + testing::source_dir() +
                        "/testing/fake_programs/pkexec' \"$@\"\n",
                    0755);
  const std::size_t before = package_folders_left();

  ProgramResult run = update({"desktop", "cli"});
  EXPECT_EQ(run.exit_code, 12) << run.out << run.err;
  const json refused = result_of(run);
  ASSERT_EQ(refused["data"]["commands"].size(), 2u) << refused;
  EXPECT_EQ(refused["data"]["results"][0]["outcome"], "refused");
  EXPECT_EQ(refused["data"]["results"][1]["outcome"], "refused");
  // Shows that the change really happened; otherwise the refusal could have had another cause.
  EXPECT_EQ(read_bytes(copy), deb + "changed");
  // The log proves that the elevated step was reached, and the missing file that it stopped before
  // apt.
  EXPECT_TRUE(env_.temp().exists("pkexec/pkexec.log"));
  EXPECT_FALSE(env_.temp().exists("pkexec/installed"));
  EXPECT_EQ(package_folders_left(), before);
}

TEST_F(ComponentsE2e, TheElevatedScriptInstallsOnlyTheCheckedCopyAndLeavesNoFolder) {
  const PackageFoldersHeld held;
  // Keeps the bytes apt was given, so an install leaves a trace that can be compared.
  env_.temp().write("tools/apt", "#!/bin/sh\ncat \"$3\" > \"$FAKE_PKEXEC_DIR/installed\"\n", 0755);
  const std::string deb = "a package's bytes";
  const fs::path file = env_.temp().write("cache/tavrel-desktop_amd64.deb", deb);
  const std::size_t before = package_folders_left();
  const testing::ProgramDriver shell(testing::require_program("dash"));
  // What stands at the cache path when root runs: the download, changed bytes, a link to the
  // very bytes, or a FIFO nobody writes (which the old copy waited on for the batch's hour).
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool installs;
  };
  // A link is refused even though it leads to the right bytes: what counts is the kind of file at
  // the path as well as its content.
  const Case cases[] = {
      {"as downloaded", [&] { env_.temp().write("cache/tavrel-desktop_amd64.deb", deb); }, true},
      {"changed after the download", [&] { env_.temp().write("cache/tavrel-desktop_amd64.deb", deb + "!"); }, false},
      {"a link to the checked bytes", [&] { fs::create_symlink(env_.temp().write("elsewhere.deb", deb), file); }, false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(env_.temp().file("pkexec/installed"));
    // Removes the entry itself, not a link's target. Creating a link or a FIFO fails if the name
    // is already taken.
    fs::remove(file);
    c.plant();
    // The digest and the size describe the original download in each case, whatever now stands at
    // the path.
    const std::string script =
        elevated_package_script(file, "tavrel-desktop_amd64.deb", sha256_hex(deb), PackageKind::kDeb, deb.size());
    // Run directly and without elevation, since the script's own checks are what is tested here.
    ProgramResult ran = shell.run({"-c", script}, env_.build());
    EXPECT_EQ(ran.exit_code == 0, c.installs) << ran.out << ran.err;
    EXPECT_EQ(env_.temp().exists("pkexec/installed"), c.installs);
    if (c.installs) {
      EXPECT_EQ(env_.temp().read("pkexec/installed"), deb);
    }
    EXPECT_EQ(package_folders_left(), before);
  }
}

// `components --check-images`: each pulled image against its signed tag, read through the fake
// oras and cosign with the pull login the portal hands out.
class ComponentsCheckImagesE2e : public ComponentsE2e {
 protected:
  void SetUp() override {
    // Must come first: it creates the tools folder that the links below go into.
    ComponentsE2e::SetUp();
    for (const char* tool : {"openssl", "head"}) {
      fs::create_symlink(testing::require_program(tool), env_.temp().file("tools") / tool);
    }
    // The sign-in time equals TAVREL_NOW_UNIX below, so the session's age does not depend on the
    // day the test runs.
    testing::sign_in_for_test(env_.config_dir(), ca_, server_.url(), 1800000000);
    // No release is published here, because these tests look at the image rows alone.
    server_.on("GET", "/cli/SHA256SUMS", Reply{404, "no"});
    server_.on("POST", "/api/devvm/pull-credential",
               Reply{200, json{{"registry", "ruriva.test"}, {"repository", "devvm/devvm-image"}, {"username", "robot"},
                               {"secret", "s3cret"}, {"expires_at", 1800000000}}
                              .dump()});
    env_.set("FAKE_REGISTRY_DIR", fake_.dir().string())
        .set("TAVREL_VM_COSIGN_PUB", fake_.public_key().string())
        .set("TAVREL_VM_IMAGE", "ruriva.test/devvm/devvm-image")
        .set("TAVREL_NOW_UNIX", "1800000000");
  }

  testing::FakeImage image(std::string variant, char seed) {
    testing::FakeImage img;
    // The variant doubles as the tag, so one name identifies the image in the registry and in the
    // VM folder.
    img.variant = img.tag = std::move(variant);
    // The seed letter fills the whole disk, so images with different seeds have different digests.
    // The length of 4096 is the size the listing reports.
    img.qcow2 = std::string(4096, seed);
    img.vhdx = std::string(512, seed);
    return img;
  }

  // Lays `img` (published once) out as pulled here: its manifest.json and its checked disk.
  void pull_here(const testing::FakeImage& img) {
    const std::string dir = "vms/" + img.variant + "/";
    env_.temp().write(dir + "manifest.json", img.manifest_json);
    // The disk's name carries the first 12 digits of its digest, and the file beside it holds the
    // full digest.
    const std::string hex = testing::sha256_hex_of(img.qcow2);
    env_.temp().write(dir + "disk-" + hex.substr(0, 12) + ".qcow2", img.qcow2);
    env_.temp().write(dir + "disk-" + hex.substr(0, 12) + ".qcow2.sha256", hex);
  }

  ProgramResult check() { return testing::ProgramDriver(cli_).run({"components", "--check-images", "--json"}, env_.build()); }

  std::size_t credential_requests() const {
    std::size_t n = 0;
    // Counts over the whole test, so a test with several runs has to compare before and after.
    for (const auto& r : server_.requests()) n += r.path == "/api/devvm/pull-credential";
    return n;
  }

  // Both members use ca_ or env_ from the base class, which is complete before they are built.
  testing::FakeRegistry registry_{ca_};
  testing::FakeRegistryDir fake_{env_.temp().mkdir("oras")};
};

TEST_F(ComponentsCheckImagesE2e, EachPulledImageIsComparedWithItsSignedTag) {
  // ws2025-core: the registry's tag is the pulled image.
  testing::FakeImage core = image("ws2025-core", 'a');
  fake_.publish(core, registry_);
  pull_here(core);
  // dev-2: a newer image with another billing is signed under the tag since the pull.
  testing::FakeImage old = image("dev-2", 'b');
  fake_.publish(old, registry_);
  // Laid out before the newer image takes over the tag, so the local files are those of the old
  // one.
  pull_here(old);
  testing::FakeImage newer = image("dev-2", 'c');
  fake_.publish(newer, registry_);
  newer.manifest["apps"]["billing"] = "10.3.0";
  newer.manifest["created_at"] = "2026-12-20T08:00:00Z";
  // Published a second time because the manifest was edited after the first; this puts the changed
  // content under the tag.
  fake_.publish(newer, registry_);
  // dev-3: the registry has no such tag; dev-4: its tag carries no valid signature.
  testing::FakeImage gone = image("dev-3", 'd');
  fake_.publish(gone, registry_);
  pull_here(gone);
  // The tag goes away after the image was pulled, so a local copy remains that the registry no
  // longer knows.
  fs::remove(fake_.dir() / "tags" / "dev-3");
  testing::FakeImage unsigned_image = image("dev-4", 'e');
  unsigned_image.sign = false;
  fake_.publish(unsigned_image, registry_);
  pull_here(unsigned_image);

  ProgramResult ran = check();
  // Two of the four images cannot be checked, yet the command succeeds; the rows carry the reason.
  ASSERT_EQ(ran.exit_code, 0) << ran.out << ran.err;
  const json data = result_of(ran)["data"];
  std::vector<std::string> ids;
  for (const json& c : data["components"]) ids.push_back(c["id"]);
  // Just the end of the list is compared: the image rows stand together, right before the network.
  EXPECT_EQ(std::vector<std::string>(ids.end() - 5, ids.end()),
            (std::vector<std::string>{"vm-image:ws2025-core", "vm-image:dev-2", "vm-image:dev-3", "vm-image:dev-4",
                                      "hostonly-network"}));

  const json same = row(data, "vm-image:ws2025-core");
  EXPECT_EQ(same["state"], "ok") << same;
  EXPECT_EQ(same["message"], "the signed image of its tag");
  EXPECT_EQ(same["available"], same["installed"]);
  EXPECT_EQ(same["size_bytes"], 4096);

  const json outdated = row(data, "vm-image:dev-2");
  EXPECT_EQ(outdated["state"], "outdated") << outdated;
  EXPECT_EQ(outdated["message"],
            "a newer image (signed, built 2026-12-20T08:00:00Z) is published: tavrel vm pull --windows dev-2");
  // Versions of images are shown as the first 12 digits of the disk's digest.
  EXPECT_EQ(outdated["available"], "sha256:" + testing::sha256_hex_of(newer.qcow2).substr(0, 12));
  // Only the billing version differs between the two manifests' apps, so there is one note, with
  // the old and the new number.
  ASSERT_EQ(outdated["notes"].size(), 1u) << outdated;
  EXPECT_EQ(outdated["notes"][0]["title"], "billing");
  EXPECT_EQ(outdated["notes"][0]["from"], "10.2.1");
  EXPECT_EQ(outdated["notes"][0]["to"], "10.3.0");

  const json untagged = row(data, "vm-image:dev-3");
  // A failed look-up says nothing against the pulled image, so the row stays ok and says that it
  // was not checked.
  EXPECT_EQ(untagged["state"], "ok");
  EXPECT_TRUE(untagged["message"].get<std::string>().starts_with(
      "not checked: cannot resolve ruriva.test/devvm/devvm-image:dev-3: "))
      << untagged;
  EXPECT_TRUE(untagged["available"].is_null());
  const json refused = row(data, "vm-image:dev-4");
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("not checked: the signature of ")) << refused;
  EXPECT_TRUE(refused["available"].is_null());

  // One login for the whole run, handed to every tool, and removed again; the portal's tag list
  // is not asked for.
  EXPECT_EQ(credential_requests(), 1u);
  for (const auto& r : server_.requests()) EXPECT_NE(r.path, "/api/devvm/images");
  const std::string oras = env_.temp().read("oras/oras.log");
  // An empty value before the line break would mean that oras ran without the login folder.
  EXPECT_EQ(oras.find("DOCKER_CONFIG=\n"), std::string::npos) << oras;
  for (const auto& entry : fs::directory_iterator(env_.temp().file("vms"))) {
    // The temporary login is kept in the VM folder while the command runs, so this is where a
    // leftover would be found.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".registry-login")) << entry.path();
  }
}

TEST_F(ComponentsCheckImagesE2e, NoVmFolderKeyOrPullLoginEndsTheCommand) {
  testing::FakeImage core = image("ws2025-core", 'a');
  fake_.publish(core, registry_);
  pull_here(core);
  struct Case {
    const char* what;
    bool key;
    int credential_status;
    int exit_code;
    std::string message_start;
    std::size_t credential_requests;
    // Where the VM folder comes from: TAVREL_VM_DIR, HOME alone, or nowhere.
    enum class Folder { kSet, kHomeOnly, kNone } vm_folder = Folder::kSet;
  };
  // The expected number of login requests shows how far each run got: without a folder or a key
  // the command stops before it asks the portal, and otherwise it asks once.
  const Case cases[] = {
      {"no VM cache folder", true, 200, 1, "no cache directory for the VMs", 0, Case::Folder::kNone},
      {"no image-signing key", false, 200, 6, "no signing key is pinned to verify the image with", 0},
      {"the portal refuses the login", true, 403, 5, "no pull credential from the portal: ", 1},
      {"the VM folder under HOME alone, the login refused", true, 403, 5, "no pull credential from the portal: ", 1,
       Case::Folder::kHomeOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = credential_requests();
    // Each branch sets or clears both TAVREL_VM_DIR and HOME, because the environment keeps what
    // the previous case did.
    switch (c.vm_folder) {
      case Case::Folder::kNone:
        env_.unset("TAVREL_VM_DIR").unset("HOME");
        break;
      case Case::Folder::kHomeOnly:
        // The other cache variables are cleared too, so that HOME is the one place left to derive
        // the folder from.
        env_.unset("TAVREL_VM_DIR").unset("LOCALAPPDATA").unset("XDG_CACHE_HOME").set("HOME", env_.home().string());
        break;
      case Case::Folder::kSet:
        env_.set("TAVREL_VM_DIR", env_.temp().file("vms").string()).set("HOME", env_.home().string());
        break;
    }
    if (!c.key) {
      // The key can come from the variable or from the config folder, so both are taken away.
      env_.unset("TAVREL_VM_COSIGN_PUB");
      fs::remove(env_.config_dir() / "cosign.pub");
    } else {
      env_.set("TAVREL_VM_COSIGN_PUB", fake_.public_key().string());
    }
    // The body holds no login even when the status is 200; those cases are expected to stop before
    // they ask for one.
    server_.on("POST", "/api/devvm/pull-credential", Reply{c.credential_status, R"({"error":"no robot for you"})"});
    ProgramResult ran = check();
    EXPECT_EQ(ran.exit_code, c.exit_code) << ran.out << ran.err;
    const json failure = result_of(ran);
    EXPECT_EQ(failure["ok"], false);
    EXPECT_TRUE(failure["error"].get<std::string>().starts_with(c.message_start)) << failure;
    if (!c.key) {
      EXPECT_EQ(failure["next"], "tavrel login");
    }
    // A difference, because the server's record keeps the requests of the earlier cases.
    EXPECT_EQ(credential_requests() - before, c.credential_requests);
    // No case got as far as checking a signature.
    EXPECT_FALSE(env_.temp().exists("oras/cosign.log"));
  }
}

}  // namespace
}  // namespace tavrel
