// The kept site users, their passwords across ups, and the pins of the guest access step.

#include "cli/src/vm/up/site_users.hpp"

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "cli/src/base/text/guest_span.hpp"

#include "cli/src/base/text/base64.hpp"
#include "cli/src/vm/up/guest_access.hpp"
#include "testing/guest_words.hpp"
#include "testing/hostile_guest_text.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/another_run.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

using testing::FakeHypervisor;
using testing::guest_error;

EnvUser user(std::string_view login, std::string password = {}) {
  EnvUser u;
  u.login = testing::guest_text(login);
  u.password = std::move(password);
  return u;
}

const powershell::SiteUsersQuery kQuery{"O'Site", "SELECT 1", "dbo.Users", "Login", "Hash"};

TEST(SiteUsers, KeptPasswordsStayAndNewLoginsGetUnambiguousOnes) {
  auto got = assign_site_user_passwords({user("b", "pass-b"), user("a", "pass-a")}, {user("a"), user("b"), user("c")});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].login, "a");
  EXPECT_EQ(got[0].password, "pass-a");
  EXPECT_EQ(got[1].password, "pass-b");
  ASSERT_EQ(got[2].password.size(), 16u);
  for (int i = 0; i < 50; ++i) {
    auto fresh = assign_site_user_passwords({}, {user("x")})[0].password;
    EXPECT_EQ(fresh.find_first_of("01OIlio"), std::string::npos) << fresh;
  }
}

TEST(SiteUsers, KeptFileFormRoundTripsAndIsReadLeniently) {
  EnvUser full = user("ana", "pw");
  full.granted = true;
  full.authorized = testing::guest_texts({"/a"});
  full.roles = {{testing::guest_text("/a"), testing::guest_text("admin")}};
  EXPECT_EQ(serialize_env_users({full}).bytes(),
            R"([{"login":"ana","granted":true,"authorized":["/a"],"roles":{"/a":"admin"},"password":"pw","check":null,"ok":null}])");
  EXPECT_EQ(parse_env_users(serialize_env_users({full}).bytes()).value(), std::vector<EnvUser>{full});

  struct Case {
    std::string text;
    std::string want;  // logins joined, or "!" and the message
  };
  const Case cases[] = {
      {"[]", ""},
      {R"([{"login":"a","granted":false,"password":"p","extra":1}])", "a"},
      {R"([["b",true,[],{},"p",null,null]])", "b"},
      {R"([{"login":"a","granted":false}])", "!the kept user " + guest_span("a") + " has no text \"password\""},
      {"not json", "!expected ident at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parse_env_users(c.text);
    std::string text;
    if (!got) {
      text = "!" + got.error();
    } else {
      for (const auto& u : *got) text += GuestReader::for_checked_reader(u.login);
    }
    EXPECT_EQ(text, c.want);
  }
}

TEST(SiteUsers, ReadingKeptUsers) {
  testing::TempDir dir;
  FakeHypervisor hv;
  auto none = read_kept_site_users(hv, dir.path(), "dev1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(hv.log.empty()) << "no file: the secret is not read";

  dir.write("vms/dev1/users.json", "garbage");
  auto bad = read_kept_site_users(hv, dir.path(), "dev1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 1);
  EXPECT_EQ(bad.error().message, dir.file("vms/dev1/users.json").string() + " is not what tavrel kept: expected value at line 1 column 1");
}

TEST(SiteUsers, SettingPasswordsKeepsTheFileOnlyOnceTheGuestTookTheHashes) {
  testing::TempDir dir;
  FakeHypervisor hv;
  const auto file = dir.file("vms/dev1/users.json");
  std::filesystem::create_directories(file.parent_path());
  hv.on_guest("listing the users failed (sqlcmd)", std::string("a|1|/x=admin\nb|0|\nc|1|\n"));
  hv.on_guest("users: unexpected hash", std::unexpected(guest_error("cannot run in dev1: a login is missing")), 1);

  auto first = set_site_users(lock_vm(dir.path(), "dev1").value(), hv, dir.path(), GuestCredential::none(), 20, {}, kQuery);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "cannot run in dev1: a login is missing");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(file.string() + ".new"));

  auto second = set_site_users(lock_vm(dir.path(), "dev1").value(), hv, dir.path(), GuestCredential::none(), 20, {user("a", "kept-a")}, kQuery);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, 3u);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".new"));
  auto kept = parse_env_users(dir.read("vms/dev1/users.json")).value();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].password, "kept-a");
  EXPECT_TRUE(kept[0].granted);
  EXPECT_EQ(kept[0].roles.at(testing::guest_text("/x")), "admin");
  EXPECT_EQ(kept[2].login, "c");

  // The hashes go on standard input, never the passwords; the listing waits for the database.
  const auto sets = hv.runs_with("users: unexpected hash");
  ASSERT_EQ(sets.size(), 2u);
  ASSERT_TRUE(sets[1].input);
  EXPECT_EQ(sets[1].input->find("kept-a"), std::string::npos);
  EXPECT_NE(sets[1].input->find("\"sha1\""), std::string::npos);
  EXPECT_NE(hv.guest_runs[0].script.find("-d 'O''Site' -Q 'SELECT 1'"), std::string::npos);
  EXPECT_NE(hv.guest_runs[0].script.find("throw \"the database O''Site did not answer in 4 minutes\""), std::string::npos);
}

TEST(SiteUsers, AnEmptyListingKeepsNothing) {
  testing::TempDir dir;
  FakeHypervisor hv;
  hv.on_guest("listing the users failed (sqlcmd)", std::string());
  auto got = set_site_users(lock_vm(dir.path(), "dev1").value(), hv, dir.path(), GuestCredential::none(), 20, {}, kQuery);
  ASSERT_FALSE(got);
  EXPECT_EQ(without_guest_spans(got.error().message),
            "the site's users could not be read:\n    the data pack has no user (try.yaml users.list)");
  EXPECT_FALSE(std::filesystem::exists(dir.file("vms/dev1/users.json.new")));
}

TEST(SiteUsers, SiteHint) {
  const nlohmann::json site{{"url", "https://site.tavrel.internal/"}, {"certificate", "trusted"},
                            {"sign_in", "ana"}, {"passwords", "tavrel vm users"}};
  EXPECT_EQ(testing::whole(render_site_hint(read_site_hint(site))),
            "Open the site: https://site.tavrel.internal/\n  site.tavrel.internal -> 172.31.250.10\n"
            "  1. its certificate: trusted\n  2. sign in as ana; its password: tavrel vm users\n");
  // The user to sign in as is one the guest listed: a hostile one starts no row of its own.
  for (const auto& row : testing::hostile_guest_texts()) {
    SCOPED_TRACE(row.what);
    nlohmann::json hostile = site;
    hostile["sign_in"] = row.text;
    const std::string shown = testing::shown_result(render_site_hint(read_site_hint(hostile)));
    EXPECT_EQ(testing::guest_line_in(shown), "") << shown;
  }
  nlohmann::json warned = site;
  warned["warning"] = "the name does not resolve";
  warned.erase("sign_in");
  EXPECT_EQ(render_site_hint(read_site_hint(warned)),
            "Open the site: https://site.tavrel.internal/\n  warning: the name does not resolve\n"
            "  1. its certificate: trusted\n  2. sign in as a user it lists; its password: tavrel vm users\n");
  EXPECT_EQ(render_site_hint(read_site_hint(nlohmann::json::object())),
            "Open the site: \n  site.tavrel.internal -> 172.31.250.10\n  1. its certificate: \n"
            "  2. sign in as a user it lists; its password: \n");
}

TEST(SiteUsers, DeviceKeyPinAndNameReaders) {
  struct KeyCase {
    std::string text;
    std::optional<std::string> want;
  };
  const KeyCase keys[] = {
      {"ssh-ed25519 AAAAC3Nz+/= me@pc\n", "ssh-ed25519 AAAAC3Nz+/= tavrel-vm"},
      {"ecdsa-sha2-nistp256 AAAA", "ecdsa-sha2-nistp256 AAAA tavrel-vm"},
      {"sk-ssh-ed25519@openssh.com AAAA x", "sk-ssh-ed25519@openssh.com AAAA tavrel-vm"},
      {"ssh-dss AAAA", std::nullopt},
      {"ssh-ed25519 AAAA\nssh-ed25519 BBBB", std::nullopt},
      {"ssh-ed25519 AA-AA", std::nullopt},
      {"ssh-ed25519", std::nullopt},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(normalize_device_key(c.text), c.want);
  }
  const std::string hex64(64, 'A');
  struct PinCase {
    std::string text;
    std::optional<std::string> want;
  };
  const PinCase pins[] = {
      {"x\r\nrdp-sha256=" + hex64 + "\r\n", std::string(64, 'a')},
      {"  rdp-sha256=" + hex64 + "\n", std::nullopt},  // a pin line begins with its prefix
      {"rdp-sha256=" + hex64 + " \n", std::nullopt},   // and holds exactly the 64 digits after it
      {"rdp-sha256=" + hex64 + " \nrdp-sha256=" + hex64, std::nullopt},  // the first pin line ends the search
      {"rdp-sha256=" + std::string(63, 'a'), std::nullopt},
      {"rdp-sha256=" + std::string(65, 'a'), std::nullopt},
      {"rdp-sha256=" + std::string(63, 'a') + "g\nrdp-sha256=" + hex64, std::nullopt},
      {"nothing", std::nullopt},
  };
  for (const auto& c : pins) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_rdp_pin(GuestAnswer(c.text)), c.want);
  }
}

// The base64 of an ed25519 key's wire form with `body` as its 32 key bytes.
std::string host_key(char body) {
  std::string wire("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
  wire += std::string(32, body);
  return base64_encode(wire);
}

TEST(GuestAccess, PinsAndHostKey) {
  testing::TempDir dir;
  FakeHypervisor hv;
  const std::string first = host_key('k');
  hv.on_guest("Tavrel PC access", std::string("ssh-host=ssh-ed25519 " + first + " root@vm\nrdp-sha256=" +
                                              std::string(64, 'F') + "\n"), 1);
  dir.write("vms/dev1/rdp.sha1", "old");
  ASSERT_TRUE(install_guest_ssh_access(lock_vm(dir.path(), "dev1").value(), dir.path(), hv, GuestCredential::none(), 20, "ssh-ed25519 AAAA me"));
  EXPECT_EQ(dir.read("vms/dev1/rdp.sha256"), std::string(64, 'f') + "\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("vms/dev1/rdp.sha1")));
  EXPECT_EQ(dir.read("vms/dev1/known_hosts"), "172.31.250.10 ssh-ed25519 " + first + "\n");
  EXPECT_EQ(hv.guest_runs[0].input, "ssh-ed25519 AAAA tavrel-vm");
  EXPECT_NE(hv.guest_runs[0].script.find("not a public key"), std::string::npos);
  // A line of blanks in the authorized keys file is dropped like an empty one when it is written back.
  EXPECT_NE(hv.guest_runs[0].script.find("Get-Content -LiteralPath $keys | Where-Object { $_.Trim() -ne '' }"), std::string::npos);

  // Another host key later: known_hosts stays byte for byte; no key: no key part, no input.
  hv.on_guest("Tavrel PC access", std::string("ssh-host=ssh-ed25519 " + host_key('z') + "\n"), 1);
  ASSERT_TRUE(install_guest_ssh_access(lock_vm(dir.path(), "dev1").value(), dir.path(), hv, GuestCredential::none(), 20, std::nullopt));
  EXPECT_EQ(dir.read("vms/dev1/known_hosts"), "172.31.250.10 ssh-ed25519 " + first + "\n");
  EXPECT_EQ(hv.guest_runs[1].input, std::nullopt);
  EXPECT_EQ(hv.guest_runs[1].script.find("not a public key"), std::string::npos);
}

TEST(GuestAccess, AKnownHostsFileWithoutAKeyIsFilledAndAPinIsReplacedNeverWrittenThrough) {
  struct Case {
    std::string name;
    std::optional<std::string> known_hosts;  // none: no file
    bool filled;
  };
  const std::string kept = "172.31.250.10 ssh-ed25519 " + host_key('k') + "\n";
  const Case cases[] = {
      {"no file", std::nullopt, true},
      {"left empty by a crash", "", true},
      {"only a line break", "\n", true},
      {"a key kept", kept, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.known_hosts) dir.write("vms/dev1/known_hosts", *c.known_hosts);
    dir.write("victim", "not a pin");
    std::filesystem::create_directories(dir.file("vms/dev1"));
    std::filesystem::create_symlink(dir.file("victim"), dir.file("vms/dev1/rdp.sha256"));
    FakeHypervisor hv;
    hv.on_guest("Tavrel PC access", std::string("ssh-host=ssh-ed25519 " + host_key('n') + "\nrdp-sha256=" +
                                                std::string(64, 'a') + "\n"));
    ASSERT_TRUE(install_guest_ssh_access(lock_vm(dir.path(), "dev1").value(), dir.path(), hv, GuestCredential::none(), 20, std::nullopt));
    EXPECT_EQ(dir.read("vms/dev1/known_hosts"), c.filled ? "172.31.250.10 ssh-ed25519 " + host_key('n') + "\n" : kept);
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("vms/dev1/rdp.sha256")));
    EXPECT_EQ(dir.read("vms/dev1/rdp.sha256"), std::string(64, 'a') + "\n");
    EXPECT_EQ(dir.read("victim"), "not a pin");
  }
}

TEST(GuestAccess, OnlyTheFirstValidEd25519LineIsKept) {
  struct Case {
    std::string name;
    std::string output;
    bool kept;
  };
  const std::string truncated = base64_encode(std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + "short");
  const Case cases[] = {
      {"a truncated key", "ssh-host=ssh-ed25519 " + truncated + "\n", false},
      {"first line invalid, second valid", "ssh-host=ssh-ed25519 " + truncated + "\nssh-host=ssh-ed25519 " + host_key('a'),
       false},
      {"another type first", "ssh-host=ssh-rsa AAAA\nssh-host=ssh-ed25519 " + host_key('a'), true},
      {"no host line", "rdp-sha256=" + std::string(63, 'a'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::filesystem::create_directories(dir.file("vms/dev1"));
    FakeHypervisor hv;
    hv.on_guest("Tavrel PC access", c.output);
    EXPECT_TRUE(install_guest_ssh_access(lock_vm(dir.path(), "dev1").value(), dir.path(), hv, GuestCredential::none(), 20, std::nullopt));
    EXPECT_EQ(std::filesystem::exists(dir.file("vms/dev1/known_hosts")), c.kept);
    EXPECT_FALSE(std::filesystem::exists(dir.file("vms/dev1/rdp.sha256")));
  }
}

TEST(GuestAccess, APinThatCannotBeKeptFails) {
  testing::TempDir dir;
  dir.write("vms/dev1", "a file where the folder should be");
  FakeHypervisor hv;
  hv.on_guest("Tavrel PC access", std::string("rdp-sha256=" + std::string(64, 'a')));
  auto done = install_guest_ssh_access(lock_vm(dir.path(), "dev1").value(), dir.path(), hv, GuestCredential::none(), 20, std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with("cannot keep the RDP certificate pin: ")) << done.error().message;
}

// What the up and the recreate keep in a VM's folder besides its records is written under the
// VM's lock as well, whichever word calls the step: while another run holds the VM, nothing is.
TEST(GuestAccess, TheFolderIsWrittenOnlyUnderTheVmsLock) {
  testing::TempDir dir;
  FakeHypervisor hv;
  hv.on_guest("Tavrel PC access", std::string("ssh-host=ssh-ed25519 " + host_key('k') + "\nrdp-sha256=" +
                                              std::string(64, 'a') + "\n"));
  const auto users = site_users_path(hv, dir.path(), "dev1");
  std::filesystem::create_directories(users.parent_path());
  dir.write(std::filesystem::relative(users, dir.path()).string(), "kept");
  auto held = testing::held_by_another_run(dir.path(), "dev1");
  ASSERT_TRUE(held) << held.error().message;
  // The writers are given the act's hold: an act beside another run's never gets one.
  const auto hold = [&] { return lock_vm(dir.path(), "dev1", std::chrono::milliseconds(0)); };
  const std::pair<const char*, std::function<std::expected<void, CommandError>()>> steps[] = {
      {"guest access",
       [&]() -> std::expected<void, CommandError> {
         const VmLock act = TAVREL_TRY(hold());
         return install_guest_ssh_access(act, dir.path(), hv, GuestCredential::none(), 20, std::nullopt);
       }},
      {"set aside users",
       [&]() -> std::expected<void, CommandError> {
         const VmLock act = TAVREL_TRY(hold());
         return set_aside_site_users(act, hv, dir.path());
       }},
  };
  for (const auto& [what, step] : steps) {
    SCOPED_TRACE(what);
    auto done = step();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().code, exit_code::kPending) << done.error().message;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("vms/dev1/rdp.sha256")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("vms/dev1/known_hosts")));
  EXPECT_FALSE(std::filesystem::exists(set_aside_users_path(hv, dir.path(), "dev1")));
}

}  // namespace
}  // namespace tavrel
