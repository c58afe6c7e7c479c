// The signing key copy, the guest Administrator's password source and the VM's labels, against
// a loopback portal and Vault.

#include "cli/src/vm/up/vm_secrets.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/portal/session_store.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/up/prepare_up.hpp"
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

// Checks where the signing key, the Administrator's password and the VM's labels come from, and
// what is said when one is not to be had. The fixture keeps a configuration folder, a VM root and
// a home with a device key in one temporary folder, and a loopback server plays portal and Vault.
// No session exists until a test calls sign_in(), so tests can also show what works, or stops,
// without a login. Recorded requests and runner calls prove that a source was not asked.
class VmSecretsTest : public ::testing::Test {
 protected:
  VmSecretsTest() : server_(ca_), config_(dir_.mkdir("config")), root_(dir_.file("vms-root")) {
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions return from the function and
    // cannot be used in a constructor.
    EXPECT_TRUE(save_pinned_ca(config_, ca_.ca_pem()));
    dir_.write("home/.ssh/tavrel/devbox_ed25519", "private");
    dir_.write("home/.ssh/tavrel/devbox_ed25519.pub", "ssh-ed25519 AAAAkey tavrel-devbox\n");
  }

  // Passing nullopt saves a valid session that names no account, which is a different case from
  // not being logged in.
  void sign_in(std::optional<std::string> user = "ann") {
    Tokens tokens{"person-token", "r", clock_.unix_seconds() + 3600, std::nullopt, "https://kc/t", std::nullopt, "c"};
    ASSERT_TRUE(save_session(config_, Session{server_.url(), tokens, user}));
  }
  void vault_answers(const std::string& path, Reply reply) {
    testing::serve_dev_vault(server_);
    server_.on("GET", path, std::move(reply));
  }
  // SecretsHost holds references to the fixture's members, so it may be made afresh for each call
  // but must not outlive the fixture.
  SecretsHost host() { return SecretsHost{env_, config_, root_, PortalHost{clock_, curl_client_factory()}, runner_, false}; }

  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::TempDir dir_;
  std::filesystem::path config_;
  std::filesystem::path root_;
  testing::FakeClock clock_;
  testing::FakeRunner runner_;
  // HOME points at the folder where the constructor wrote the key pair, so the device key is found
  // there and need not be made.
  Env env_{{{"HOME", dir_.file("home").string()}, {"TAVREL_DEVICE_NAME", "devbox"}, {"COMPUTERNAME", "DevBox"}}, "/"};
};

TEST_F(VmSecretsTest, SigningKeyIsTheOverrideOrACopyOfThePinnedOne) {
  auto none = resolve_vm_cosign_key(Env(), config_, root_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, 6);
  EXPECT_EQ(none.error().message, "no signing key is pinned to verify the image with");
  EXPECT_EQ(none.error().next, "tavrel login (it pins the lab's key)");
  // Damaged bytes are no pinned key either: nothing is copied into the VM folder.
  std::filesystem::create_directories(config_);
  // The bytes 0xff and 0xfe never occur in valid UTF-8, so the file has the outer form of a key
  // but is not text.
  std::ofstream(config_ / "cosign.pub", std::ios::binary) << "-----BEGIN PUBLIC KEY-----\n\xff\xfe\n-----END PUBLIC KEY-----\n";
  auto damaged = resolve_vm_cosign_key(Env(), config_, root_);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().code, 6);
  EXPECT_EQ(damaged.error().message, "no signing key is pinned to verify the image with");
  EXPECT_FALSE(std::filesystem::exists(root_ / "cosign.pub"));
  std::filesystem::remove(config_ / "cosign.pub");

  // A link planted at the copy is replaced, never written through; a copy that holds the key
  // already is left as it is (a verification may be reading it); a changed key replaces it.
  dir_.write("victim", "not a key");
  std::filesystem::create_directories(root_);
  std::filesystem::create_symlink(dir_.file("victim"), root_ / "cosign.pub");
  // lstat looks at the entry itself and does not follow a link. The inode number tells a file left
  // in place from one replaced by another, which equal content could not show.
  auto file_id = [&] {
    struct stat st {};
    EXPECT_EQ(::lstat((root_ / "cosign.pub").c_str(), &st), 0);
    return st.st_ino;
  };
  ino_t first = 0;
  // The first `abc` replaces the planted link, and its inode is remembered. The second `abc` finds
  // the same key and must keep that inode; `def` must bring a new one.
  for (const char* key : {"abc", "abc", "def"}) {
    SCOPED_TRACE(key);
    std::ofstream(config_ / "cosign.pub", std::ios::binary)
        << "-----BEGIN PUBLIC KEY-----\n" << key << "\n-----END PUBLIC KEY-----\n";
    auto copy = resolve_vm_cosign_key(Env(), config_, root_);
    ASSERT_TRUE(copy) << copy.error().message;
    EXPECT_EQ(*copy, root_ / "cosign.pub");
    EXPECT_FALSE(std::filesystem::is_symlink(*copy));
    EXPECT_EQ(dir_.read("vms-root/cosign.pub"), dir_.read("config/cosign.pub"));
    if (first == 0) first = file_id();
    else EXPECT_EQ(file_id() == first, std::string(key) == "abc");
  }
  EXPECT_EQ(dir_.read("victim"), "not a key");

  std::filesystem::remove(root_ / "cosign.pub");
  Env override_env({{"TAVREL_VM_COSIGN_PUB", "/no/such/key.pub"}}, "/");
  // The override is returned as it stands: the path does not exist, yet there is no error, and no
  // copy is made in the root.
  EXPECT_EQ(resolve_vm_cosign_key(override_env, config_, root_).value(), "/no/such/key.pub");
  EXPECT_FALSE(std::filesystem::exists(root_ / "cosign.pub"));
}

// A folder in the place of a file `vm up` reads takes the road of an unreadable file: no key is
// pinned, no image is pulled. Reading it never throws.
TEST_F(VmSecretsTest, AFolderInPlaceOfAFileItReadsIsAnUnreadableFile) {
  testing::FakeHypervisor hv;
  struct Case {
    std::string name;
    std::filesystem::path file;
    std::function<bool()> read_as_unreadable;
  };
  const Case cases[] = {
      {"the pinned signing key", config_ / "cosign.pub",
       [&] {
         auto key = resolve_vm_cosign_key(Env(), config_, root_);
         return !key && key.error().message == "no signing key is pinned to verify the image with";
       }},
      {"a pulled image's manifest", image_manifest_path(root_, "ws2025-core"),
       [&] { return !read_pulled_image(root_, "ws2025-core", hv).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Creates a folder under the file's own name. On Linux a folder can be opened for reading and
    // only the read itself fails, so a check of the opening alone would not catch this.
    std::filesystem::create_directories(c.file);
    EXPECT_TRUE(c.read_as_unreadable());
  }
}

TEST_F(VmSecretsTest, ACopyOfTheKeyThatCannotBeWrittenNamesTheCopy) {
  std::ofstream(config_ / "cosign.pub", std::ios::binary) << "key\n";
  const auto copy = root_ / "cosign.pub";
  struct Case {
    std::string name;
    std::function<void()> block;
    std::string reason;
  };
  // The empty reason matches whatever cause follows, so the first case fixes only the path in the
  // message. The folder in the second case has a child, so it is not empty and cannot simply be
  // swapped for a file.
  const Case cases[] = {
      {"the root is a file", [&] { dir_.write("vms-root", "x"); }, ""},
      {"a folder at the copy", [&] { std::filesystem::create_directories(copy / "in-the-way"); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(root_);
    c.block();
    auto key = resolve_vm_cosign_key(Env(), config_, root_);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, 1);
    EXPECT_TRUE(key.error().message.starts_with("cannot write " + copy.string() + ": " + c.reason))
        << key.error().message;
    // The first and the last place of the path in the message are the same, so it is named exactly
    // once.
    EXPECT_EQ(key.error().message.rfind(copy.string()), key.error().message.find(copy.string()));
  }

  // A root whose copy's path just fits while the temporary file beside it does not: the copy is
  // named, with the system's cause, not the temporary file.
  std::filesystem::remove_all(root_);
  std::filesystem::path deep = root_;
  while (deep.string().size() + 100 < 4000) deep /= std::string(99, 'd');
  // Sizes the last folder so that the copy's path has exactly 4090 characters. If `deep` has 3950,
  // the name gets 4090 - 3950 - 13 + 1 = 128 letters; with its slash that makes 4079, and
  // `/cosign.pub` adds 11. Linux allows 4095 characters and a closing NUL, so a temporary name
  // more than five characters longer no longer fits.
  deep /= std::string(4090 - deep.string().size() - std::string("/x/cosign.pub").size() + 1, 'e');
  const auto deep_copy = deep / "cosign.pub";
  ASSERT_EQ(deep_copy.string().size(), 4090u);
  auto key = resolve_vm_cosign_key(Env(), config_, deep);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().message, "cannot write " + deep_copy.string() + ": File name too long");
}

// Takes the sources in turn: libvirt needs no password and so no login, hyperv without a kept file
// stops at the missing session, and with a kept file it needs no session at all. The request count
// at the end covers all three calls.
TEST_F(VmSecretsTest, AdminPasswordSource) {
  testing::FakeHypervisor libvirt("libvirt");
  auto none = vm_admin_password(host(), libvirt, "dev1");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->kind, GuestCredential::Kind::kNone);

  testing::FakeHypervisor hyperv("hyperv");
  auto unsigned_in = vm_admin_password(host(), hyperv, "dev1");
  ASSERT_FALSE(unsigned_in);
  EXPECT_EQ(unsigned_in.error().code, 4);
  EXPECT_EQ(unsigned_in.error().message, "not logged in");

  dir_.write("vms-root/vms/dev1/admin.dpapi", "kept");
  auto kept = vm_admin_password(host(), hyperv, "dev1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->kind, GuestCredential::Kind::kFile);
  EXPECT_EQ(kept->file, root_ / "vms/dev1/admin.dpapi");
  EXPECT_TRUE(server_.requests().empty()) << "neither the portal nor Vault is asked";
}

TEST_F(VmSecretsTest, VaultAdminPasswordAnswers) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  };
  const std::string refused =
      "E5: Vault refused the VM's admin password (tavrel/devvm/admin) | tavrel login again; otherwise ask corvexa: "
      "the tavrel-dev policy reads kv/tavrel/devvm/admin";
  const Case cases[] = {
      {"found", Reply{200, R"({"data":{"data":{"password":"image-pw"}}})"}, "password image-pw"},
      {"403", Reply{403, "{}"}, refused},
      {"404", Reply{404, "{}"}, refused},
      {"no password field", Reply{200, R"({"data":{"data":{"user":"Administrator"}}})"}, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in();
    vault_answers("/v1/kv/data/tavrel/devvm/admin", c.reply);
    testing::FakeHypervisor hyperv("hyperv");
    auto got = vault_vm_admin_password(host(), hyperv);
    // Success and failure are flattened into one string so that a single comparison covers the
    // password, or the code, message and hint together. A refusal reads `E5: message | hint`.
    std::string text = got ? "password " + StandardInput().secret(got->password).bytes()
                           : "E" + std::to_string(got.error().code) + ": " + got.error().message + " | " +
                                 got.error().next.value_or("");
    EXPECT_EQ(text, c.want);
    if (got) {
      EXPECT_EQ(got->kind, GuestCredential::Kind::kStdin);
    }
  }
}

// An account name is needed before anything else: the empty request and call lists show that
// neither Vault nor a local command was tried.
TEST_F(VmSecretsTest, ObservabilityNeedsALabAccountFirst) {
  sign_in(std::nullopt);
  StringWriter o, e;
  Output out(o, e, true);
  auto got = prepare_vm_observability(host(), out);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code, 4);
  EXPECT_EQ(got.error().message, "the VM's logs are labelled with your lab account: log in first");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(runner_.calls().empty());
}

TEST_F(VmSecretsTest, ObservabilityLabelsKeyAndDsns) {
  sign_in();
  vault_answers("/v1/kv/data/tavrel/dev/errors", Reply{200, R"({"data":{"data":{"billing":"https://k@sentry/1"}}})"});
  StringWriter o, e;
  Output out(o, e, true);
  auto got = prepare_vm_observability(host(), out);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->owner, "ann");
  EXPECT_EQ(got->environment, "local-devbox");
  // The public key comes back as type and value only, without the `tavrel-devbox` comment that
  // ends the line in the file.
  EXPECT_EQ(got->device_key, "ssh-ed25519 AAAAkey");
  ASSERT_TRUE(got->dsns);
  EXPECT_EQ(got->dsns->at("billing"), "https://k@sentry/1");
  EXPECT_TRUE(out.warnings().empty());
}

TEST_F(VmSecretsTest, ObservabilityGoesOnWithOneWarningWhenErrorTrackingIsRefused) {
  sign_in();
  vault_answers("/v1/kv/data/tavrel/dev/errors", Reply{403, "{}"});
  StringWriter o, e;
  Output out(o, e, true);
  auto got = prepare_vm_observability(host(), out);
  ASSERT_TRUE(got) << got.error().message;
  // The DSNs stay unset, not an empty map, so the caller can tell that they could not be read.
  EXPECT_FALSE(got->dsns);
  ASSERT_EQ(out.warnings().size(), 1u);
  EXPECT_EQ(out.warnings()[0],
            "the VM's applications keep their error tracking as it was: Vault answered 403 for kv/tavrel/dev/errors: "
            "ask corvexa (the tavrel-dev policy reads it)");
}

// COMPUTERNAME wins over HOSTNAME and loses the spaces around it, while its letter case is kept;
// lowering it is left to the code that builds the label.
TEST(PcHostName, FallsBackInOrder) {
  testing::FakeRunner runner;
  EXPECT_EQ(pc_host_name(Env({{"COMPUTERNAME", " DevBox "}, {"HOSTNAME", "other"}}, "/"), runner), "DevBox");
  EXPECT_EQ(pc_host_name(Env({{"HOSTNAME", "lin"}}, "/"), runner), "lin");
}

}  // namespace
}  // namespace tavrel
