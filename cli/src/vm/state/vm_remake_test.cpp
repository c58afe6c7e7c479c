// `vm apply --yes` and `vm recreate` carried out over the state-held hypervisor, a scripted
// registry and a loopback portal and Vault: the VM made or made again, the site users' passwords
// kept across the removal, the set image pulled first when the registry has it, and the fleet
// steps after the made VM with a failed enrolment marked in the answer.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/services/hypervisor/vm_runner.hpp"
#include "testing/image_fixture.hpp"
#include "cli/src/vm/images/image_manifest.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/vm/state/desired_state.hpp"
#include "cli/src/vm/state/vm_recreate.hpp"
#include "cli/src/vm/state/vm_state_command.hpp"
#include "cli/src/vm/up/site_users.hpp"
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

// run() hands this repository to the commands, and the scripted `oras` calls name it with ":" and
// a tag, so both sides have to build the same text for a call to match.
const std::string kReference = "ruriva.lab.example/devvm/devvm-image";

// One fixture holds one computer's state: the root folder, the hypervisor and the counters outlive
// each run(), so a test can apply, change the wanted state and apply again. What is pulled,
// enrolled or certified therefore adds up over the runs of a test unless the test clears it.
class VmRemakeTest : public ::testing::Test {
 protected:
  VmRemakeTest() : server_(ca_), config_(dir_.mkdir("config")), root_(dir_.mkdir("root")) {
    testing::sign_in_for_test(config_, ca_, server_.url(), clock_.unix_seconds(), "ann");
    testing::serve_dev_vault(server_);
    // The Vault answers this one path with 403, and the runs below are still expected to make the
    // VM.
    server_.on("GET", "/v1/kv/data/tavrel/dev/errors", Reply{403, "{}"});
    // Two users come back from the guest, ana and bob; the tests follow ana's password from one VM
    // to the next.
    hv_.on_guest("listing the users failed (sqlcmd)", std::string("ana|1|\nbob|0|\n"));
    runner_.add_program("oras", "/usr/bin/oras");
    seams_.try_users = [] {
      return std::expected<powershell::SiteUsersQuery, CommandError>(powershell::SiteUsersQuery{"site", "q", "U", "L", "H"});
    };
    // The enrolment fails: the answer is marked as the enrolment family marks it.
    seams_.ensure_vm_enrolled = [this](UpSeamContext&, std::string_view name, const AdminCredential&, std::uint32_t,
                                       const std::optional<std::string>& renew) {
      // A host given for renewal is added after a space, so an entry that is just "dev1" proves
      // that none was passed.
      enrolled_.push_back(std::string(name) + (renew ? " " + *renew : ""));
      return json{{"state", "failed"}, {"next", "tavrel vm up --name " + std::string(name)}};
    };
    // The marker comes from make_up_seams instead of being scripted here, because both commands
    // run it over the finished answer just before they emit it.
    seams_.mark_failed_enrolment = make_up_seams().mark_failed_enrolment;
    // A VM made from the image serves the image's shared certificate until this step runs.
    seams_.ensure_site_certificate = [this](UpSeamContext&, std::string_view name, const AdminCredential&, json& vm) {
      certified_.push_back(std::string(name));
      vm["site_cert"] = json{{"state", "installed"}};
    };
  }

  // The image of `apps` pulled into the root, as the registry would leave it.
  Manifest pull_into_root(const std::map<std::string, std::string>& apps) {
    // Only the applications of the valid manifest change. A later call writes the same file names
    // again, so a pull replaces the image in the root instead of adding a second one.
    json manifest = testing::valid_manifest();
    manifest["apps"] = apps;
    dir_.write("root/ws2025-core/manifest.json", manifest.dump());
    // The disk's name carries the first 12 characters of the digest and the file beside it the
    // whole digest, so both come from the same constant.
    const std::string disk = "root/ws2025-core/disk-" + testing::kQcow2Sha.substr(0, 12) + ".qcow2";
    dir_.write(disk, std::string(1000, 'd'));
    dir_.write(disk + ".sha256", testing::kQcow2Sha);
    return validate_image_manifest(manifest.dump(), "ws2025-core").value();
  }

  // The scripted registry writes into the fixture through `this`: each run() gets a new
  // UpRegistry, yet the counts and the last login folder carry over.
  UpRegistry registry() {
    UpRegistry r;
    r.fetch_credential = [this]() -> std::expected<std::filesystem::path, CommandError> {
      // Each login gets its own numbered folder, and credential_ keeps the newest, so a test can
      // check afterwards that the command removed it.
      credential_ = dir_.mkdir("root/login-" + std::to_string(++credentials_));
      return credential_;
    };
    // Apply and recreate pull through pull_image, before they make the VM. A call to this one
    // while the VM is being made fails the test.
    r.pull = [](const std::filesystem::path&, std::string_view, const UpSettings&) -> std::expected<PulledImage, CommandError> {
      ADD_FAILURE() << "the image is pulled before the VM is made";
      return fail(1, "no pull");
    };
    r.pull_image = [this](const std::filesystem::path& docker_config, std::string_view variant,
                          const std::optional<std::string>& set,
                          const std::optional<std::filesystem::path>& key) -> std::expected<PullOutcome, CommandError> {
      EXPECT_TRUE(std::filesystem::exists(docker_config)) << "the credential lives while the pull runs";
      EXPECT_TRUE(key);
      // The entry reads like the image's tag: "ws2025-core" for the variant's own image,
      // "ws2025-core-" and the hash for a set's image.
      pulls_.push_back(std::string(variant) + (set ? "-" + *set : ""));
      PullOutcome outcome;
      // A set's image carries registry_set_ whatever hash was asked for, so a test has to fill
      // that map with the wanted applications first; otherwise the pulled image would not carry
      // them.
      outcome.manifest = pull_into_root(set ? registry_set_ : pulled_apps_);
      outcome.path = root_ / "ws2025-core";
      return outcome;
    };
    return r;
  }

  // Parses the words with the commands' own grammar, then calls the `_over` handlers, which take
  // the UpRun from outside; run_vm_apply and run_vm_recreate would build their own.
  Outcome run(std::vector<std::string> words) {
    grammar::Command root("tavrel");
    root.with_arg(grammar::Arg::flag("json", "json", "JSON").with_global());
    grammar::Command vm("vm", "VMs");
    vm.with_subcommand(vm_apply_command()).with_subcommand(vm_recreate_command());
    root.with_subcommand(std::move(vm.requiring_subcommand()));
    words.insert(words.begin(), "vm");
    grammar::Parsed parsed;
    if (auto error = grammar::parse(root, words, parsed)) return std::unexpected(new_command_error(2, error->message));
    // Clearing the text first keeps result() and the searches for progress keys to this run alone.
    o_.clear();
    Services services{clock_, runner_, curl_client_factory()};
    RunContext ctx{out_, env_, config_, services};
    SystemVmRunner vm_runner(runner_, clock_);
    VmContext context{ctx, root_, vm_runner, hv_};
    UpRun up{out_,  env_, config_, root_, hv_, runner_, PortalHost{clock_, curl_client_factory()}, false, registry(), seams_,
             [] { return std::expected<std::string, CommandError>(kReference); }};
    const grammar::Matches& vm_matches = *parsed.matches.subcommand();
    auto [word, sub] = *matched_subcommand(vm_matches);
    return word == "apply" ? run_vm_apply_over(*sub, context, up) : run_vm_recreate_over(*sub, context, up);
  }

  // Progress events are written before the result, one on each line, so the answer is the last
  // line. The closing newline goes first, or the search would stop at it and leave nothing to
  // parse: "{a}\n{b}\n" becomes "{a}\n{b}", and "{b}" is parsed.
  json result() const {
    std::string text = o_.text();
    if (!text.empty() && text.back() == '\n') text.pop_back();
    auto at = text.rfind('\n');
    return json::parse(at == std::string::npos ? text : text.substr(at + 1));
  }

  std::string password_of(const std::string& login) {
    auto users = read_kept_site_users(hv_, root_, "dev1");
    if (!users || !*users) return "<none>";
    for (const EnvUser& user : **users)
      if (user.login == login) return user.password;
    return "<none>";
  }

  // Writes the whole wanted state, not a change to it: a call without memory drops the memory an
  // earlier call chose.
  void want(std::map<std::string, std::string> apps, std::optional<std::uint64_t> memory_gib = std::nullopt) {
    DesiredState desired;
    desired.apps = std::move(apps);
    desired.memory_gib = memory_gib;
    // The lock is a temporary that ends with this statement, so the next run() can take it. A
    // failed ASSERT here leaves only this helper, and the test goes on.
    ASSERT_TRUE(write_desired_state(lock_vm(root_, "dev1").value(), desired, root_));
  }

  // The order of these members matters, as they are built from top to bottom: the server needs the
  // CA, the folders and env_ need dir_, and out_ needs both writers.
  testing::TestCa ca_;
  testing::LoopbackServer server_;
  testing::TempDir dir_;
  std::filesystem::path config_, root_, credential_;
  testing::FakeClock clock_;
  testing::FakeRunner runner_;
  Env env_{{{"HOME", dir_.path().string()}, {"COMPUTERNAME", "DevBox"}, {"TAVREL_VM_COSIGN_PUB", "/keys/cosign.pub"}}, "/"};
  testing::FakeHypervisor hv_{"libvirt"};
  VmUpSeams seams_ = default_up_seams();
  StringWriter o_, e_;
  Output out_{o_, e_, true};
  int credentials_ = 0;
  std::vector<std::string> pulls_;
  std::vector<std::string> enrolled_;
  std::vector<std::string> certified_;
  // This map is what the variant's image carries and, in the tests, also the first wanted set, so
  // the first apply finds a fitting image in the root.
  std::map<std::string, std::string> pulled_apps_ = {{"billing", "10.2.1+b7"}};
  std::map<std::string, std::string> registry_set_;
};

TEST_F(VmRemakeTest, ApplyCreatesThenRecreatesKeepingTheSiteUsersPasswords) {
  pull_into_root(pulled_apps_);
  want(pulled_apps_);
  ASSERT_TRUE(run({"apply", "dev1", "--yes"}));
  json data = result()["data"];
  EXPECT_EQ(data["applied"], true);
  EXPECT_EQ(data["plan"]["action"], "create");
  EXPECT_EQ(data["vm"]["created"], true);
  EXPECT_TRUE(data["vm"].contains("ov"));
  // The enrolment failed: the VM is up, and its answer says how to enrol it again.
  EXPECT_EQ(data["vm"]["enrolled"], false);
  EXPECT_EQ(data["vm"]["next"], "tavrel vm up --name dev1");
  // The mark of the failed enrolment belongs inside "vm", not at the top of the answer.
  EXPECT_FALSE(data.contains("enrolled"));
  EXPECT_EQ(enrolled_, std::vector<std::string>{"dev1"}) << "no try host after apply";
  EXPECT_EQ(data["vm"]["site_cert"]["state"], "installed") << "the new VM gets its own site certificate";
  const std::string ana = password_of("ana");
  ASSERT_NE(ana, "<none>");

  // More memory: the VM is made again, and its site users get their passwords back.
  want(pulled_apps_, 10);
  // The creation's calls are dropped from the log, so the count below covers the second apply
  // alone.
  hv_.log.clear();
  ASSERT_TRUE(run({"apply", "dev1", "--yes"}));
  data = result()["data"];
  EXPECT_EQ(data["plan"]["action"], "recreate");
  // 10 GiB wanted is 10 * 1024 = 10240 MiB.
  EXPECT_EQ(data["vm"]["memory_mib"], 10240);
  EXPECT_NE(o_.text().find("\"key\":\"vm.removing\""), std::string::npos);
  EXPECT_EQ(std::count(hv_.log.begin(), hv_.log.end(), "remove_vm dev1"), 1);
  EXPECT_EQ(password_of("ana"), ana);
  EXPECT_EQ(credentials_, 0) << "no registry asked for a plan the pulled image serves";
  EXPECT_EQ(data["vm"]["site_cert"]["state"], "installed") << "the VM made again gets its own site certificate back";

  // Nothing left to do: not applied, and no fleet or site step.
  ASSERT_TRUE(run({"apply", "dev1", "--yes"}));
  EXPECT_EQ(result()["data"]["applied"], false);
  // Two entries for three applies: the fleet steps run only when the answer says "applied", which
  // the last one does not.
  EXPECT_EQ(enrolled_.size(), 2u);
  EXPECT_EQ(certified_, (std::vector<std::string>{"dev1", "dev1"}));
}

TEST_F(VmRemakeTest, ARemakeThatFailsAfterTheRemovalKeepsThePasswordsAndSaysHowToMakeItAgain) {
  // The two cases fail on either side of the new VM's creation. With no VM made, the answer points
  // to `vm apply`; with a VM whose guest failed, it points to `vm up`, while the test makes it
  // again with `vm recreate`.
  struct Case {
    std::string what;
    std::function<void()> fail_once;
    std::string next;
    std::vector<std::string> again;
  };
  const std::vector<Case> cases = {
      {"the hypervisor has no room for the new VM",
       [this] { hv_.create_error = new_command_error(1, "virt-install: no room"); }, "tavrel vm apply dev1 --yes",
       {"apply", "dev1", "--yes"}},
      {"the new VM's guest fails before its site users",
       [this] { hv_.on_guest_next("Tavrel host-only network", std::unexpected(testing::guest_error("no adapter"))); },
       "tavrel vm up --name dev1", {"recreate", "dev1", "--yes"}},
  };
  pull_into_root(pulled_apps_);
  want(pulled_apps_);
  ASSERT_TRUE(run({"apply", "dev1", "--yes"}));
  const std::string ana = password_of("ana");
  ASSERT_NE(ana, "<none>");
  const std::string tag = "ws2025-core-" + compute_app_set_hash(pulled_apps_);
  // Recreate looks for the image of the recorded set. "Not found" sends it to the variant's image,
  // which the scripted pull fills with pulled_apps_.
  runner_.on("oras", {"manifest", "fetch", "--descriptor", kReference + ":" + tag},
             testing::FakeAnswer::exit(1, "", "Error: " + kReference + ":" + tag + ": not found"));
  // Each case has to differ from the VM as it stands, or apply would have nothing to do: the first
  // wants 9 GiB, the second 10.
  std::uint64_t memory = 8;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    want(pulled_apps_, ++memory);
    c.fail_once();
    auto failed = run({"apply", "dev1", "--yes"});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("dev1 was removed to be made again, but making it failed: "))
        << failed.error().message;
    EXPECT_EQ(failed.error().next, c.next);
    EXPECT_EQ(password_of("ana"), "<none>") << "no users file in the folder of a VM that was not made again";
    // The creation error is a field that stays set, so it is cleared before the retry; for the
    // guest case this changes nothing.
    hv_.create_error.reset();

    ASSERT_TRUE(run(c.again));
    // The password can only come from the users set aside before the removal, as the VM's own
    // folder held none after the failure.
    EXPECT_EQ(password_of("ana"), ana);
    EXPECT_FALSE(std::filesystem::exists(set_aside_users_path(hv_, root_, "dev1"))) << "the new VM took them";
  }
}

TEST_F(VmRemakeTest, AnImageChangePullsTheSetImageTheRegistryHasAndIsRefusedWhileAnUpdateIsUnfinished) {
  pull_into_root(pulled_apps_);
  want(pulled_apps_);
  ASSERT_TRUE(run({"apply", "dev1", "--yes"}));
  const std::string ana = password_of("ana");
  // The pulled image carries billing 10.2.1+b7 and the config now wants 10.3.0, so the plan needs
  // another image, which the registry is scripted to have.
  registry_set_ = {{"billing", "10.3.0"}};
  want(registry_set_);
  const std::string tag = "ws2025-core-" + compute_app_set_hash(registry_set_);
  runner_.on("oras", {"manifest", "fetch", "--descriptor", kReference + ":" + tag},
             testing::FakeAnswer::ok(json{{"digest", "sha256:" + std::string(64, 'e')}}.dump()));

  // Without --yes the registry is not asked and the plan names the image it needs.
  auto refused = run({"apply", "dev1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 6);
  EXPECT_EQ(credentials_, 0);

  // An update that did not finish keeps its checkpoint: nothing pulled, nothing removed.
  dir_.write("root/vms/dev1/rollback.json",
             R"({"checkpoint":{"name":"tavrel-before-update-1","taken_at":1,"kind":"disk"},"apps":{},"unfinished":true})");
  // The checkpoint exists in the hypervisor under the name the rollback record gives, so the two
  // agree.
  hv_.checkpoints["dev1"] = {"tavrel-before-update-1"};
  hv_.log.clear();
  refused = run({"apply", "dev1", "--yes"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 5);
  EXPECT_EQ((*refused.error().data)["state"], "update_interrupted");
  EXPECT_TRUE(pulls_.empty());
  EXPECT_EQ(std::count(hv_.log.begin(), hv_.log.end(), "remove_vm dev1"), 0);
  // Apply fetches the login for its registry check before it looks for an unfinished update, so
  // the refusal has to remove that folder on its way out.
  EXPECT_FALSE(std::filesystem::exists(credential_)) << "the pull login is gone";

  // Only the record goes, the checkpoint stays in the hypervisor, and apply then carries on.
  std::filesystem::remove(root_ / "vms/dev1/rollback.json");
  ASSERT_TRUE(run({"apply", "dev1", "--yes"}));
  // One pull, by the set's hash; apply then plans again over the new image, which turns the needed
  // pull into a recreate.
  EXPECT_EQ(pulls_, std::vector<std::string>{tag});
  EXPECT_FALSE(std::filesystem::exists(credential_));
  const json data = result()["data"];
  EXPECT_EQ(data["plan"]["action"], "recreate");
  EXPECT_EQ(data["vm"]["apps"], json(registry_set_));
  EXPECT_EQ(password_of("ana"), ana);
}

TEST_F(VmRemakeTest, RecreatePullsTheSetImageWhenTheRegistryHasItElseTheVariants) {
  const std::string hash = compute_app_set_hash(pulled_apps_);
  const std::string tag = "ws2025-core-" + hash;
  // The same recreate runs against both registry answers, and `pulled` is the tag expected in the
  // pull and in the answer.
  struct Case {
    const char* what;
    testing::FakeAnswer oras;
    std::string pulled;
  };
  const std::vector<Case> cases = {
      {"found", testing::FakeAnswer::ok(json{{"digest", "sha256:" + std::string(64, 'e')}}.dump()), tag},
      {"missing", testing::FakeAnswer::exit(1, "", "Error: " + kReference + ":" + tag + ": not found"), "ws2025-core"},
  };
  pull_into_root(pulled_apps_);
  want(pulled_apps_);
  ASSERT_TRUE(run({"apply", "dev1", "--yes"}));
  const std::string ana = password_of("ana");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The set's image has to carry the applications the VM is recorded with, because recreate
    // keeps them.
    registry_set_ = pulled_apps_;
    pulls_.clear();
    // Scripted again in each case, since both ask with the same words and differ only in the
    // answer.
    runner_.on("oras", {"manifest", "fetch", "--descriptor", kReference + ":" + tag}, c.oras, 1);

    // Refused without --yes before the portal or the registry is asked.
    const int asked = credentials_;
    auto refused = run({"recreate", "dev1"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, 5);
    // Compared with the count before the call, because the second case starts with one login
    // already fetched by the first.
    EXPECT_EQ(credentials_, asked);

    ASSERT_TRUE(run({"recreate", "dev1", "--yes"}));
    EXPECT_EQ(pulls_, std::vector<std::string>{c.pulled});
    EXPECT_FALSE(std::filesystem::exists(credential_));
    // The answer is kept in its own variable because `data` refers into it; a reference into the
    // temporary from result() would be left dangling.
    const json answer = result();
    const json& data = answer["data"];
    EXPECT_EQ(data["name"], "dev1");
    EXPECT_EQ(data["recreated"], true);
    EXPECT_EQ(data["image"]["tag"], c.pulled);
    EXPECT_EQ(data["plan"]["action"], "recreate");
    EXPECT_EQ(data["vm"]["enrolled"], false);
    EXPECT_EQ(data["loses"], std::string(kRecreateLoses));
    EXPECT_EQ(password_of("ana"), ana);
    EXPECT_NE(o_.text().find("\"key\":\"vm.pulling\""), std::string::npos);
  }
}

}  // namespace
}  // namespace tavrel
