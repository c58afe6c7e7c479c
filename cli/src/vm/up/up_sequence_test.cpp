// `vm up` as a whole over the state-held hypervisor, a scripted registry and a loopback portal
// and Vault: which steps run, what they are handed, and the pull credential's lifetime.

#include "cli/src/vm/up/up_sequence.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "testing/guest_words.hpp"
#include "testing/image_fixture.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/loopback_server.hpp"
#include "testing/signed_in.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::Reply;

// Runs a whole `vm up` against fakes and reads back what it did. A test first calls `use`, because
// `hv_` starts null and both `up` and `pull_into_root` dereference it. `up` then builds a fresh
// UpRun from the fixture's members, so changes made beforehand to `seams_`, `pull_error_` or the
// saved session are what that run sees. Results come from the answer, the hypervisor's log,
// `credentials_` and the files under `root_`. This state outlives a call, so a test that runs `up`
// twice resets what it wants to judge for the second run alone.
class UpSequenceTest : public ::testing::Test {
 protected:
  UpSequenceTest() : server_(ca_), config_(dir_.mkdir("config")), root_(dir_.mkdir("root")) {
    // The server's certificate comes from this test CA, so the CA has to be pinned in the config
    // folder before a run talks to the server.
    EXPECT_TRUE(save_pinned_ca(config_, ca_.ca_pem()));
    // The expiry is taken from the fake clock, one hour ahead, so the session counts as current
    // however long the test really takes.
    Tokens tokens{"person-token", "r", clock_.unix_seconds() + 3600, std::nullopt, "https://kc/t", std::nullopt, "c"};
    EXPECT_TRUE(save_session(config_, Session{server_.url(), tokens, "ann"}));
    testing::serve_dev_vault(server_);
    // Refusing this one secret shows that an up survives it: the first test expects a single
    // warning and a finished VM.
    server_.on("GET", "/v1/kv/data/tavrel/dev/errors", Reply{403, "{}"});
    server_.on("GET", "/v1/kv/data/tavrel/devvm/admin", Reply{200, R"({"data":{"data":{"password":"image-pw"}}})"});
  }

  // Pulls the fixture's image into the root, as the registry would.
  void pull_into_root() {
    dir_.write("root/ws2025-core/manifest.json", testing::valid_manifest().dump());
    // The disk's format and digest follow the hypervisor chosen by `use`, and the file name
    // carries the first 12 characters of that digest.
    const bool qcow2 = hv_->disk_is_qcow2();
    const std::string sha = qcow2 ? testing::kQcow2Sha : testing::kVhdxSha;
    const std::string disk = "root/ws2025-core/disk-" + sha.substr(0, 12) + (qcow2 ? ".qcow2" : ".vhdx");
    dir_.write(disk, "disk");
    // The marker beside the disk holds the full digest. Two tests delete it to see whether a
    // credential is then asked for.
    dir_.write(disk + ".sha256", sha);
  }

  // Replaces the hypervisor, so it has to come before `pull_into_root`, which asks the new one for
  // its disk format. The scripted answer gives the guest one site user, ana.
  void use(std::string kind) {
    hv_ = std::make_unique<testing::FakeHypervisor>(kind);
    hv_->on_guest("listing the users failed (sqlcmd)", std::string("ana|1|\n"));
  }

  // The UpRun refers to the fixture's members instead of owning them, and `image_reference` stays
  // empty. Portal and Vault requests go through the real curl client to the loopback server.
  std::expected<std::pair<json, std::string>, CommandError> up(VmUpArgs args) {
    UpRun run{out_, env_, config_, root_, *hv_, runner_, PortalHost{clock_, curl_client_factory()}, false, registry(), seams_};
    return run_vm_up(args, run);
  }

  // Only `fetch_credential` and `pull` are set. `pull_image` stays an empty function, and calling
  // one throws, so a run that took that path would not pass unnoticed.
  UpRegistry registry() {
    UpRegistry r;
    r.fetch_credential = [this]() -> std::expected<std::filesystem::path, CommandError> {
      ++credentials_;
      credential_ = dir_.mkdir("root/login-1");
      return credential_;
    };
    r.pull = [this](const std::filesystem::path& docker_config, std::string_view variant,
                    const UpSettings&) -> std::expected<PulledImage, CommandError> {
      // These checks sit inside the pull because the folder is gone by the time `up` returns; only
      // here can its presence be seen.
      EXPECT_EQ(docker_config, credential_);
      EXPECT_TRUE(std::filesystem::exists(docker_config)) << "the credential lives while the pull runs";
      // The failure returns before anything is written, so a failed pull leaves no image in the
      // root.
      if (pull_error_) return std::unexpected(*pull_error_);
      pull_into_root();
      auto manifest = validate_image_manifest(dir_.read("root/ws2025-core/manifest.json"), variant).value();
      return PulledImage{manifest, root_ / "ws2025-core/disk.qcow2"};
    };
    return r;
  }

  // Members are initialised in the order declared here: `ca_` must precede `server_`, and `dir_`
  // must precede `config_` and `root_`, which are folders inside it.
  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::TempDir dir_;
  std::filesystem::path config_, root_, credential_;
  testing::FakeClock clock_;
  testing::FakeRunner runner_;
  Env env_{{{"HOME", dir_.path().string()}, {"COMPUTERNAME", "DevBox"}}, "/"};
  std::unique_ptr<testing::FakeHypervisor> hv_;
  // Starts from the default seams and replaces only the query for the site's users. The tests that
  // need another step to answer differently overwrite that seam themselves.
  VmUpSeams seams_ = [] {
    VmUpSeams s = default_up_seams();
    s.try_users = [] {
      return std::expected<powershell::SiteUsersQuery, CommandError>(powershell::SiteUsersQuery{"site", "q", "U", "L", "H"});
    };
    return s;
  }();
  StringWriter o_, e_;
  // Holds on to both writers, so it has to be declared after them.
  Output out_{o_, e_, true};
  int credentials_ = 0;
  std::optional<CommandError> pull_error_;
};

VmUpArgs sequence_args(std::string name) {
  VmUpArgs args;
  args.name = std::move(name);
  return args;
}

// The root holds no image, so this run has to pull, which takes exactly one credential.
TEST_F(UpSequenceTest, ANewVmPullsWithACredentialThatIsGoneAfterThePreparation) {
  use("libvirt");
  auto got = up(sequence_args("dev1"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(credentials_, 1);
  EXPECT_FALSE(std::filesystem::exists(credential_));
  const json& data = got->first;
  EXPECT_EQ(data["name"], "dev1");
  EXPECT_EQ(data["created"], true);
  // The default seams answer for the fleet steps here: the tool is skipped with a reason and the
  // enrolment is off, and neither fails the up.
  EXPECT_EQ(data["ov"], (json{{"outcome", "skipped"}, {"reason", "not available in this build"}}));
  EXPECT_EQ(data["eph"]["state"], "off");
  // The fixture's COMPUTERNAME is DevBox; the label carries it in lower case after "local-".
  EXPECT_EQ(data["labels"]["environment"], "local-devbox");
  EXPECT_EQ(out_.warnings().size(), 1u) << "error tracking refused: one warning, the up goes on";
  EXPECT_TRUE(got->second.starts_with("dev1 is up (libvirt, 8192 MiB, 4 vCPUs)")) << got->second;
  EXPECT_TRUE(dir_.exists("root/vms/dev1/vm.json"));
}

TEST_F(UpSequenceTest, TheCredentialIsRemovedWhenThePreparationFails) {
  use("libvirt");
  pull_error_ = new_command_error(7, "the registry is down");
  auto got = up(sequence_args("dev1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "the registry is down");
  EXPECT_FALSE(std::filesystem::exists(credential_));
  // The whole log is compared, so a single extra call, such as one that creates a VM, would fail
  // the test.
  EXPECT_TRUE(hv_->log == (std::vector<std::string>{"check_ready", "status dev1"})) << "nothing was made";
}

// The first up records dev1. Deleting the marker afterwards makes the image look incomplete, yet
// the second up needs no image because the VM exists already.
TEST_F(UpSequenceTest, ARecordedVmAsksForNoCredentialWhateverIsPulled) {
  use("libvirt");
  pull_into_root();
  ASSERT_TRUE(up(sequence_args("dev1")));
  std::filesystem::remove(root_ / ("ws2025-core/disk-" + testing::kQcow2Sha.substr(0, 12) + ".qcow2.sha256"));
  credentials_ = 0;
  auto again = up(sequence_args("dev1"));
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_EQ(credentials_, 0);
  EXPECT_EQ(again->first["created"], false);
  // Null, not an empty list: the site users' passwords are not set again for a VM that was already
  // there.
  EXPECT_EQ(again->first["site_users_set"], nullptr);
}

// No up has run before this one, so dev1 is not recorded; the disk file alone spares the
// credential.
TEST_F(UpSequenceTest, ANewVmOfTheDiskHereAsksForNoCredential) {
  use("libvirt");
  pull_into_root();
  // Without its marker the disk is still what the preparation makes the VM from: a credential
  // fetched for it would serve no pull (and fail a signed-out person for nothing).
  std::filesystem::remove(root_ / ("ws2025-core/disk-" + testing::kQcow2Sha.substr(0, 12) + ".qcow2.sha256"));
  auto got = up(sequence_args("dev1"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(credentials_, 0);
  EXPECT_EQ(got->first["created"], true);
}

TEST_F(UpSequenceTest, AfterTheFirstRotationTheFleetAndSiteStepsUseTheKeptFile) {
  use("hyperv");
  pull_into_root();
  // Each of the three seams below notes the kind of credential it was handed, in call order.
  std::vector<GuestCredential::Kind> seen;
  seams_.update_guest_fleet_agent = [&](UpSeamContext&, std::string_view, const AdminCredential& c, std::uint32_t) {
    seen.push_back(c.kind);
    return json{{"outcome", "current"}};
  };
  seams_.ensure_vm_enrolled = [&](UpSeamContext&, std::string_view, const AdminCredential& c, std::uint32_t,
                                  const std::optional<std::string>&) {
    seen.push_back(c.kind);
    return json{{"state", "enrolled"}};
  };
  // Unlike the other two, this seam returns nothing and writes its result straight into the
  // answer's data.
  seams_.ensure_site_certificate = [&](UpSeamContext&, std::string_view, const AdminCredential& c, json& data) {
    seen.push_back(c.kind);
    data["site_cert"] = "installed";
  };
  auto got = up(sequence_args("dev1"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->first["admin_rotated"], true);
  EXPECT_EQ(got->first["site_cert"], "installed");
  // Comparing with exactly three entries proves both that each step ran once and that none was
  // still given the image's password.
  EXPECT_EQ(seen, std::vector<GuestCredential::Kind>(3, GuestCredential::Kind::kFile));
  // The first guest script after the rotation signs in with the kept file.
  auto first_guest = hv_->guest_runs.front();
  EXPECT_EQ(first_guest.credential.kind, GuestCredential::Kind::kFile);
  EXPECT_NE(std::find(hv_->log.begin(), hv_->log.end(), "set_admin_password dev1"), hv_->log.end());
}

TEST_F(UpSequenceTest, TheRepairGuardRunsBeforeAnythingAndAgainWithRenewFleet) {
  use("libvirt");
  pull_into_root();
  int guards = 0;
  seams_.guard_vm_repair = [&](UpSeamContext&, std::string_view name, const std::optional<std::string>& host) -> VmDone {
    ++guards;
    EXPECT_EQ(name, "dev1");
    EXPECT_EQ(host, "try-7");
    // The first guard call passes, so the bring-up happens; the second one refuses, after the VM
    // is made.
    if (guards == 1) return {};
    return std::unexpected(new_command_error(5, "Fleet identity does not match the selected VM"));
  };
  auto args = sequence_args("dev1");
  args.renew_fleet = "try-7";
  auto got = up(args);
  ASSERT_FALSE(got);
  EXPECT_EQ(guards, 2);
  EXPECT_EQ(got.error().message, "Fleet identity does not match the selected VM");
  EXPECT_TRUE(dir_.exists("root/vms/dev1/vm.json")) << "the VM stays as the bring-up left it";

  // The seam counts up before it compares, so starting from 1 makes the next run's first guard
  // call the refused one. The empty log then shows that the guard comes before the hypervisor is
  // asked anything.
  guards = 1;  // refused at once: nothing is done
  hv_->log.clear();
  auto refused = up(args);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(hv_->log.empty());
}

TEST_F(UpSequenceTest, WithoutALabAccountNothingIsDone) {
  use("libvirt");
  // Overwrites the fixture's session with one that keeps the server's address but has no tokens.
  ASSERT_TRUE(save_session(config_, Session{server_.url(), std::nullopt, std::nullopt}));
  auto got = up(sequence_args("dev1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, 4);
  EXPECT_EQ(credentials_, 0);
  // Not even `check_ready` was called, so the sign-in is checked before the hypervisor.
  EXPECT_TRUE(hv_->log.empty());
}

TEST_F(UpSequenceTest, AVmMadeAgainKeepsItsSiteUsersPasswords) {
  use("hyperv");
  pull_into_root();
  EnvUser ana;
  ana.login = testing::guest_text("ana");
  ana.password = "kept-ana";
  // The two empty sizes ask for the image's minimum. The kept user ana matches the one login the
  // fake guest lists.
  MakeVm make{"dev1", "ws2025-core", std::nullopt, std::nullopt, {ana}, VmObservability{std::nullopt, "ann", "local-devbox", std::nullopt},
              AdminCredential::from_stdin("image-pw")};
  UpRun run{out_, env_, config_, root_, *hv_, runner_, PortalHost{clock_, curl_client_factory()}, false, registry(), seams_};
  auto data = make_vm_from_image(make, run);
  ASSERT_TRUE(data) << data.error().message;
  EXPECT_EQ((*data)["created"], true);
  // The kept password has to reach the new VM's users file; a freshly generated one there would
  // lock out whoever still uses the old one.
  EXPECT_NE(dir_.read("root/vms/dev1/users.dpapi").find("\"password\":\"kept-ana\""), std::string::npos);
  EXPECT_TRUE(server_.requests().empty()) << "the caller prepared the labels and the password";
}

TEST(RecreateText, NameAndUpText) {
  auto up_text = [](const json& vm) { return "UP " + vm.dump() + "\n"; };
  EXPECT_EQ(recreate_text({{"name", "dev1"}, {"vm", {{"a", 1}}}}, up_text), "dev1 made again from its image\nUP {\"a\":1}\n");
  // A name that is not a string falls back to "the VM", and a missing "vm" member reaches the up
  // text as null instead of failing.
  EXPECT_EQ(recreate_text({{"name", 3}}, up_text), "the VM made again from its image\nUP null\n");
}

}  // namespace
}  // namespace tavrel
