// The plan of one VM from its record, desired state, enrolment and pulled image; its object,
// hints and text; and the apply gate.

#include "cli/src/vm/state/vm_plan.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "testing/image_fixture.hpp"
#include "cli/src/vm/images/vm_images_command.hpp"
#include "cli/src/vm/images/image_store.hpp"
#include "cli/src/vm/core/vm_records.hpp"
#include "cli/src/vm/state/desired_state.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using Apps = std::map<std::string, std::string>;

// Exercises plan evaluation, the registry check, the JSON and text output and the apply gate
// against real files in a temporary directory, with the hypervisor and the command runner faked.
// The fixture's helpers write the inputs found on disk, namely a pulled image, the VM's record and
// its enrolment, and plan() evaluates whatever is there for dev1 at that moment. Tests change
// those files between calls, so the order of statements is part of each case, and a plan already
// made does not follow later writes. The desired state is passed as an argument instead of being
// written to disk. The comparison with a published image works on values alone and needs no
// fixture.
class VmPlanTest : public ::testing::Test {
 protected:
  const std::filesystem::path& root() const { return dir_.path(); }

  // Creates the parent folders first, because ofstream makes none and would fail without a word.
  // Opening truncates, so a second write to the same path replaces the file.
  void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // The variant's image pulled here with its qcow2 disk whole.
  std::filesystem::path pull(const Apps& apps, int min_gib = 8, int min_vcpus = 4, const std::string& variant = "ws2025-core") {
    // The 10 passed here is the number of bytes the disk gets below; change both together.
    json manifest = testing::valid_manifest(variant, testing::kQcow2Sha, 10);
    manifest["apps"] = apps;
    manifest["requirements"] = {{"min_memory_gib", min_gib}, {"min_vcpus", min_vcpus}};
    write(image_manifest_path(root(), variant), manifest.dump());
    // The checksum goes into the manifest, the disk's path and its marker, so all three must come
    // from the same constant. The true selects the qcow2 kind, which the libvirt fake goes with.
    const auto disk = image_disk_path(root(), variant, true, testing::kQcow2Sha);
    write(disk, std::string(10, 'q'));
    write(disk_marker_path(disk), testing::kQcow2Sha);
    return disk;
  }

  // Replaces dev1's record. The default 8192 MiB and 4 vCPUs equal the minimum pull() writes by
  // default (8 GiB and 4), so size plays no part unless a test asks for it. The default base is no
  // pulled disk, so empty applications stay unknown unless the disk's path is passed.
  void record(const Apps& apps, std::uint64_t memory_mib = 8192, std::uint32_t cpus = 4, std::string base = "/other") {
    VmRecord r;
    r.name = "dev1";
    r.variant = "ws2025-core";
    r.hypervisor = "libvirt";
    r.base = std::move(base);
    r.overlay = "disk.qcow2";
    r.memory_mib = memory_mib;
    r.cpus = cpus;
    r.apps = apps;
    // A failed ASSERT returns from this helper only; the calling test runs on with the old record
    // or none.
    ASSERT_TRUE(write_vm_record(lock_vm(root(), r.name).value(), root(), r));
  }

  // The enrolment is a file apart from the record, so a test switches it on by writing the file
  // and off by removing it. An expires_at of 2 does not stop the plans below from counting the VM
  // as enrolled.
  void enrol(bool installed = true) {
    write(root() / "eph" / "dev1.json",
          json{{"host", "TRY-ab12"}, {"env", "eph"}, {"domain", "d"}, {"host_key", "k"}, {"created_at", 1},
               {"expires_at", 2}, {"installed", installed}}
              .dump());
  }

  // Reads the files anew at each call. An empty desired state asks for no change, so a recorded VM
  // then compares equal to itself.
  VmPlan plan(const DesiredState& desired = {}) { return evaluate_vm_plan(root(), "dev1", desired, hypervisor_); }

  testing::TempDir dir_;
  testing::FakeHypervisor hypervisor_{"libvirt"};
};

// Memory is in GiB here while plans and records count MiB: a 4 becomes 4096. The version "off"
// asks for an application to be removed.
DesiredState wants(Apps apps, std::optional<std::uint64_t> memory = {}) {
  DesiredState d;
  d.apps = std::move(apps);
  d.memory_gib = memory;
  return d;
}

// Goes from an empty root to an image, then a record, then an enrolment; each expected action
// depends on the files left by the steps before it.
TEST_F(VmPlanTest, ActionsFromRecordDesiredStateEnrolmentAndImage) {
  // Nothing anywhere: the default variant must be pulled first.
  VmPlan p = plan();
  EXPECT_EQ(p.variant, "ws2025-core");
  EXPECT_EQ(p.action, PlanAction::kNeedsPull);
  EXPECT_TRUE(p.changes.empty());
  EXPECT_FALSE(p.in_place_why);
  json j = plan_to_json(p);
  EXPECT_TRUE(j["windows"]["from"].is_null());
  // Without a record there is no VM whose applications could be unknown, so this is true even
  // though nothing is listed.
  EXPECT_TRUE(j["apps_known"].get<bool>());
  EXPECT_TRUE(j["in_place"].is_null());
  EXPECT_EQ(j["next"], "tavrel vm pull --windows ws2025-core, then tavrel vm plan dev1");

  // A pulled image whose minimum is above the wanted memory.
  pull({{"quarlen", "2.0"}});
  // 4 GiB is 4096 MiB, under the 8 GiB (8192 MiB) the image asks for. The vCPUs were not chosen
  // and meet the minimum, yet the refusal names both sizes.
  p = plan(wants({}, 4));
  EXPECT_EQ(p.action, PlanAction::kRefused);
  EXPECT_EQ(p.refusal, "4096 MiB and 4 vCPUs are below the image's minimum of 8192 MiB and 4 vCPUs");
  EXPECT_EQ(plan().action, PlanAction::kCreate);
  // The variant is pulled already but carries 2.0, so pulling it again would not help: an image
  // with 3.0 is needed.
  EXPECT_EQ(plan(wants({{"quarlen", "3.0"}})).action, PlanAction::kNeedsImage);

  // A made VM matching its desired state is nothing to do even when the minimum rose.
  pull({{"quarlen", "2.0"}}, 64, 32);
  // The record keeps 8192 MiB while the image now asks for 64 GiB, or 65536 MiB. The minimum does
  // not turn an unchanged VM into a refusal.
  record({{"quarlen", "2.0"}});
  EXPECT_EQ(plan().action, PlanAction::kNothing);
  EXPECT_TRUE(plan_to_json(plan())["in_place"].is_null());
  // Puts the 8 GiB minimum back; otherwise the 16 GiB case below would be measured against 64.
  pull({{"quarlen", "2.0"}});

  struct Case {
    const char* what;
    bool enrolled;
    DesiredState desired;
    PlanAction action;
    std::optional<std::string> why;
  };
  const std::string not_enrolled =
      "the VM is not enrolled in the ov fleet (tavrel vm up enrols it when the portal does): its applications change "
      "only with a new VM";
  // The VM and the image both have quarlen 2.0 alone. Going to 2.1 keeps the same names, so an
  // enrolled VM changes in place; adding billing or dropping quarlen changes the names, and no
  // pulled image has the result. Memory goes from 8192 to 16384 MiB with the applications
  // unchanged, so the pulled image serves and a recreate is enough.
  const std::vector<Case> cases = {
      {"enrolled version change", true, wants({{"quarlen", "2.1"}}), PlanAction::kUpdateInPlace, std::nullopt},
      {"enrolled app added", true, wants({{"quarlen", "2.0"}, {"billing", "1.0"}}), PlanAction::kNeedsImage,
       "an application is added or removed: only versions change in place"},
      {"enrolled app off", true, wants({{"quarlen", "off"}}), PlanAction::kNeedsImage,
       "an application is added or removed: only versions change in place"},
      {"not enrolled version change", false, wants({{"quarlen", "2.1"}}), PlanAction::kNeedsImage, not_enrolled},
      {"memory change", true, wants({}, 16), PlanAction::kRecreate, "windows, memory or vCPUs change: that needs a new VM"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The enrolment of the case before would otherwise carry over into a case that must run
    // without one.
    std::filesystem::remove(root() / "eph" / "dev1.json");
    if (c.enrolled) enrol();
    p = plan(c.desired);
    EXPECT_EQ(p.action, c.action);
    // Compares optionals, so a case with no reason also proves that the plan gives none.
    EXPECT_EQ(p.in_place_why, c.why);
  }

  // Not enrolled, and the pulled image carries the wanted set: a recreate.
  std::filesystem::remove(root() / "eph" / "dev1.json");
  // The same wish needed an image in the table above; only the pulled image's version has changed,
  // from 2.0 to 2.1.
  pull({{"quarlen", "2.1"}});
  p = plan(wants({{"quarlen", "2.1"}}));
  EXPECT_EQ(p.action, PlanAction::kRecreate);
  EXPECT_EQ(p.changes, (std::vector<std::string>{"applications"}));
}

TEST_F(VmPlanTest, UnrecordedAppsComeFromTheImageTheVmWasMadeFrom) {
  const auto disk = pull({{"quarlen", "2.0"}});
  // Empty applications stand for a record that does not know them; its base is the pulled disk's
  // own path, which links it to the image's manifest.
  record({}, 8192, 4, disk.string());
  enrol();
  VmPlan p = plan(wants({{"quarlen", "2.1"}}));
  // True although the record lists no applications: they are found through the base it names.
  EXPECT_TRUE(p.running_from_record);
  EXPECT_EQ(p.action, PlanAction::kUpdateInPlace);
  EXPECT_EQ(update_command_hint(p, true), "tavrel vm update dev1 --app quarlen --yes");

  // Made from another disk: what it runs is not known.
  record({}, 8192, 4, "/elsewhere/disk.qcow2");
  p = plan(wants({{"quarlen", "2.1"}}));
  EXPECT_FALSE(p.running_from_record);
  EXPECT_EQ(p.changes, (std::vector<std::string>{"applications chosen, and what the VM runs is not recorded"}));
  // The enrolment from above still stands, so the reason here is the unknown applications and not
  // a missing enrolment.
  EXPECT_EQ(p.in_place_why, "what the VM runs is not recorded");
  json j = plan_to_json(p);
  EXPECT_FALSE(j["apps_known"].get<bool>());
  // With nothing to compare 2.1 against, the entry has a null from and no kind, but still counts
  // as a change.
  EXPECT_EQ(j["apps"], (json::array({{{"app", "quarlen"}, {"from", nullptr}, {"to", "2.1"}, {"changes", true},
                                      {"choice", nullptr}, {"line", nullptr}, {"kind", nullptr}}})));

  // The backfill writes the image's applications into a record made from its disk.
  record({}, 8192, 4, disk.string());
  record_vm_apps_from_image(root(), "dev1", hypervisor_);
  EXPECT_EQ(read_vm_record(root(), "dev1")->apps, (Apps{{"quarlen", "2.0"}}));
}

// The enrolment check fills the record as the plan reads it: only from the very disk of this
// hypervisor's kind, never from a disk of the same name elsewhere or of the other kind.
TEST_F(VmPlanTest, TheEnrolmentCheckFillsTheRecordOnlyFromTheVeryDisk) {
  const auto disk = pull({{"quarlen", "2.0"}});
  struct Case {
    const char* label;
    std::string base;
    Apps want;
  };
  // The doubled separator must match, so comparing the raw text of the paths is not enough. The
  // link case must not match, so striking out "link/.." as text is wrong too: the path has to be
  // resolved through the file system.
  const Case cases[] = {
      {"the pulled disk", disk.string(), {{"quarlen", "2.0"}}},
      {"the same name elsewhere", ("/elsewhere" / disk.filename()).string(), {}},
      {"the other kind's disk", image_disk_path(root(), "ws2025-core", false, testing::kQcow2Sha).string(), {}},
      {"the pulled disk with a doubled separator", disk.parent_path().string() + "//" + disk.filename().string(),
       {{"quarlen", "2.0"}}},
      // "link/.." is the folder above the link's target, not the disk's own folder.
      {"back out of a link", (disk.parent_path() / "link" / ".." / disk.filename()).string(), {}},
  };
  // The link's target is elsewhere/sub, so "link/.." leads to elsewhere, where no disk of that
  // name lies.
  std::filesystem::create_directories(root() / "elsewhere" / "sub");
  std::filesystem::create_directory_symlink(root() / "elsewhere" / "sub", disk.parent_path() / "link");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Written again with empty applications in each round, so that a fill from an earlier case
    // cannot pass for this one's.
    record({}, 8192, 4, c.base);
    enrol();
    // The check succeeds in all these cases, also where the record stays empty: an unmatched disk
    // is no error, it only leaves the applications unrecorded.
    ASSERT_TRUE(require_vm_enrolled(root(), "dev1", hypervisor_));
    EXPECT_EQ(read_vm_record(root(), "dev1")->apps, c.want);
  }
}

TEST_F(VmPlanTest, AppEntriesKindsChoicesAndLines) {
  pull({{"a", "1.2"}, {"b", "2.0"}, {"c", "3.0"}, {"d", "1.0"}});
  record({{"a", "1.2"}, {"b", "2.0"}, {"c", "3.0"}, {"d", "1.0"}});
  // Against the recorded versions, a goes from 1.2 to 1.2.0, which is neither higher nor lower but
  // differs in text, hence "replace"; b drops from 2.0 to 1.9; c is removed; d rises from 1.0 to
  // 2.1.0-next.14. The entries come in name order, so indexes 0 to 3 are a to d.
  VmPlan p = plan(wants({{"a", "1.2.0"}, {"b", "1.9"}, {"c", "off"}, {"d", "2.1.0-next.14"}}));
  // Set by hand because this test evaluates the plan directly and resolves no lines.
  p.choices = {{"d", "next"}};
  json apps = plan_to_json(p)["apps"];
  ASSERT_EQ(apps.size(), 4u);
  EXPECT_EQ(apps[0]["kind"], "replace");
  EXPECT_EQ(apps[1]["kind"], "downgrade");
  EXPECT_TRUE(apps[2]["to"].is_null());
  EXPECT_TRUE(apps[2]["changes"].get<bool>());
  EXPECT_TRUE(apps[2]["kind"].is_null());
  EXPECT_EQ(apps[3]["choice"], "next");
  EXPECT_EQ(apps[3]["line"], "next");
  EXPECT_EQ(apps[3]["kind"], "update");

  // The same text as recorded is no change, unlike 1.2.0 above.
  p = plan(wants({{"a", "1.2"}}));
  EXPECT_FALSE(plan_to_json(p)["apps"][0]["changes"].get<bool>());
}

TEST_F(VmPlanTest, SetImageAskedOnlyWithACredentialRunner) {
  pull({{"quarlen", "2.0"}});
  const std::string reference = "ruriva.lab.example/devvm/devvm-image";
  VmPlan p = plan(wants({{"quarlen", "3.0"}}));
  ASSERT_EQ(p.action, PlanAction::kNeedsImage);
  // The tag is the variant and the hash of the wanted applications, so the test derives it with
  // the same function instead of fixing a value.
  const std::string hash = compute_app_set_hash(p.wanted);
  const std::string tag = "ws2025-core-" + hash;

  // Not asked.
  attach_app_set(p, RegistryAsk{}, reference);
  EXPECT_EQ(plan_to_json(p)["set"], (json{{"hash", hash}, {"tag", tag}, {"registry", "unchecked"}, {"digest", nullptr}, {"why", nullptr}}));
  EXPECT_EQ(plan_next_hint(p), "tavrel vm plan dev1 --check-registry asks the registry for " + tag +
                                   "; tavrel vm apply dev1 --yes asks it too and pulls it when it is there; otherwise ask "
                                   "corvexa to build it: the CI job devvm-set-build with this plan's needs_image as "
                                   "DEVVM_REQUEST (docs/runbooks/dev-vm.md), then tavrel vm apply");

  // The credential failed: unchecked with why, in the set and the text.
  p = plan(wants({{"quarlen", "3.0"}}));
  RegistryAsk failed;
  failed.failure = "not logged in";
  attach_app_set(p, failed, reference);
  json j = plan_to_json(p);
  EXPECT_EQ(j["set"]["why"], "not logged in");
  EXPECT_EQ(j["needs_image"]["registry"], "unchecked");
  EXPECT_NE(render_plan_text(j).find("the registry could not be asked for " + tag + ": not logged in\n"), std::string::npos);
  // The registry's words stay inside the plan's line, in its next hint too.
  p = plan(wants({{"quarlen", "3.0"}}));
  // A line break kept from the failure text would start a new line that reads like the plan's own
  // next hint. It must come out as a space, both in the set's line and in the hint.
  failed.failure = "denied\nnext: tavrel forged";
  attach_app_set(p, failed, reference);
  j = plan_to_json(p);
  j["next"] = plan_next_hint(p);
  const std::string shown = render_plan_text(j);
  EXPECT_NE(shown.find("the registry could not be asked for " + tag + ": denied next: tavrel forged\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("\nnext: tavrel forged"), std::string::npos) << shown;

  // Found: the action becomes needs_pull; missing stays needs_image; oras absent is a reason.
  struct Case {
    const char* what;
    int status;
    std::string out;
    PlanAction action;
    std::string registry;
  };
  const std::string digest = "sha256:" + std::string(64, 'e');
  // The missing case must stay last: the hint checked after the loop is read from the plan this
  // loop leaves in p.
  const std::vector<Case> cases = {
      {"found", 0, json{{"digest", digest}}.dump(), PlanAction::kNeedsPull, "found"},
      {"missing", 1, "", PlanAction::kNeedsImage, "missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::FakeRunner runner;
    runner.add_program("oras", "/usr/bin/oras");
    if (c.status == 0) {
      runner.on("oras", {"manifest", "fetch", "--descriptor", reference + ":" + tag}, testing::FakeAnswer::ok(c.out));
    } else {
      // Exit 1 alone is not what is modelled here: the error text says "not found" for this very
      // tag, and that is to count as a missing image, not as a failed check.
      runner.on("oras", {"manifest", "fetch", "--descriptor", reference + ":" + tag},
                testing::FakeAnswer::exit(1, "", "Error: " + reference + ":" + tag + ": not found"));
    }
    p = plan(wants({{"quarlen", "3.0"}}));
    RegistryAsk ask;
    ask.runner = &runner;
    ask.env = {{"DOCKER_CONFIG", "/tmp/login"}};
    attach_app_set(p, ask, reference);
    EXPECT_EQ(p.action, c.action);
    EXPECT_EQ(plan_to_json(p)["set"]["registry"], c.registry);
  }
  EXPECT_EQ(plan_next_hint(p), "the registry has no image " + tag + " yet: ask corvexa to build it: the CI job "
                               "devvm-set-build with this plan's needs_image as DEVVM_REQUEST (docs/runbooks/dev-vm.md), "
                               "then tavrel vm apply");
  // No program is added to this runner, which stands for a machine without oras. The plan survives
  // and carries the reason.
  testing::FakeRunner no_oras;
  p = plan(wants({{"quarlen", "3.0"}}));
  RegistryAsk ask;
  ask.runner = &no_oras;
  attach_app_set(p, ask, reference);
  EXPECT_EQ(p.set->why, "oras is not installed (tavrel setup --vm)");

  // Create is no set question.
  p = plan();
  // The failed ask is passed on purpose: a create plan gets no set at all, so the credential's
  // failure does not show in it either.
  attach_app_set(p, failed, reference);
  EXPECT_FALSE(p.set);
}

// The plans are made in the order the files appear: create, refused and needs_image before there
// is a record, nothing and recreate after it, in_place after the enrolment. Moving record() or
// enrol() up would change what the earlier plans are.
TEST_F(VmPlanTest, ApplyGateByAction) {
  pull({{"quarlen", "2.0"}});
  VmPlan create = plan();
  VmPlan refused = plan(wants({}, 4));
  VmPlan needs_image = plan(wants({{"quarlen", "3.0"}, {"billing", "1.0"}}));
  VmPlan found = needs_image;
  // Built by hand from a plan that still holds the pulled image. The gate is expected to go by the
  // action, so it reports the image as not pulled all the same.
  found.action = PlanAction::kNeedsPull;
  found.set = AppSetCheck{"h", "ws2025-core-h", RegistryStatus::kFound, "sha256:x", {}};
  VmPlan needs_pull = plan();
  needs_pull.action = PlanAction::kNeedsPull;
  record({{"quarlen", "2.0"}});
  VmPlan nothing = plan();
  VmPlan recreate = plan(wants({}, 16));
  enrol();
  VmPlan in_place = plan(wants({{"quarlen", "2.1"}}));

  struct Case {
    const char* what;
    // A reference to one of the plans above, which must therefore outlive the table.
    const VmPlan& plan;
    bool yes;
    int code;  // 0: go on or nothing to do
    bool go_on;
    std::string message;
  };
  // Code 5 is a missing --yes, or a version change that belongs to vm update even with --yes; 6 is
  // an image that is not here; 2 is a size under the minimum. A pull that is still due gives 5
  // without --yes and 6 with it. The needs-image message lists billing before quarlen because the
  // applications are kept sorted by name.
  const std::vector<Case> cases = {
      {"nothing", nothing, true, 0, false, ""},
      {"nothing without yes", nothing, false, 0, false, ""},
      {"create", create, true, 0, true, ""},
      {"create without yes", create, false, 5, false, "dev1 would be created: not done without --yes"},
      {"recreate", recreate, true, 0, true, ""},
      {"recreate without yes", recreate, false, 5, false, "dev1 would be recreated: not done without --yes"},
      {"in place", in_place, true, 5, false,
       "dev1 changes only application versions and is enrolled in the ov fleet: apply would make it again and lose its data"},
      {"set found, still not pulled", found, true, 6, false,
       "the image ws2025-core is not pulled here: its applications cannot be told"},
      {"set found without yes", found, false, 5, false, "dev1 would be made from ws2025-core-h, pulled first: not done without --yes"},
      {"not pulled", needs_pull, true, 6, false, "the image ws2025-core is not pulled here: its applications cannot be told"},
      {"needs image", needs_image, true, 6, false,
       "no image here carries the applications wanted for dev1 (the pulled ws2025-core has others): it needs an image "
       "built for billing 1.0, quarlen 3.0"},
      {"refused", refused, true, 2, false, "4096 MiB and 4 vCPUs are below the image's minimum of 8192 MiB and 4 vCPUs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto gate = gate_vm_apply(c.plan, c.yes);
    // Code 0 covers two outcomes, going on and having nothing to do; the returned bool tells them
    // apart.
    if (c.code == 0) {
      ASSERT_TRUE(gate);
      EXPECT_EQ(*gate, c.go_on);
      continue;
    }
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error().code, c.code);
    EXPECT_EQ(gate.error().message, c.message);
    ASSERT_TRUE(gate.error().data);
    EXPECT_EQ((*gate.error().data)["action"], plan_to_json(c.plan)["action"]);
  }
  // The update hint carries --yes only when the gate was given it, so a caller who had not
  // confirmed is not handed a confirmed command.
  EXPECT_EQ(gate_vm_apply(in_place, false).error().next, "tavrel vm update dev1 --app quarlen");
  EXPECT_EQ(gate_vm_apply(create, false).error().next, "tavrel vm plan dev1, then tavrel vm apply dev1 --yes");
}

TEST_F(VmPlanTest, NextHintsAndAppChoices) {
  pull({{"quarlen", "2.0"}});
  record({{"quarlen", "2.0"}});
  VmPlan p = plan(wants({}, 16));
  // Choices given to vm plan are not stored, so the hint first points to config set with the same
  // choice, not to apply.
  EXPECT_EQ(plan_result_json(p, {"quarlen=2.0"})["next"], "tavrel vm config set dev1 --app quarlen=2.0");
  p = plan();
  EXPECT_EQ(plan_result_json(p, {"quarlen=2.0"})["next"], "nothing to do; choose with tavrel vm config set dev1 --app APP=VERSION");
  ImageFreshness newer;
  newer.state = ImageFreshness::State::kNewer;
  newer.pushed_at = "2026-12-10T00:00:00Z";
  // Attached by hand to a plan with nothing to do: a newer published image replaces its next hint
  // with a recreate.
  p.freshness = newer;
  json j = plan_to_json(p);
  EXPECT_EQ(j["next"], "a newer image of ws2025-core is published: tavrel vm recreate dev1 --yes pulls it and makes dev1 "
                       "again from it (what was written inside the VM is lost; its name, config and site users' "
                       "passwords are kept)");
  EXPECT_EQ(j["image"]["registry"], "newer");
  EXPECT_NE(render_plan_text(j).find("a newer image of its variant is published (2026-12-10T00:00:00Z)\n"), std::string::npos);

  // An application name no option can carry turns the update hint into config show.
  enrol();
  record({{"Quarlen", "2.0"}});
  // The pulled image has quarlen in lower case, but the running set comes from the record, so
  // Quarlen 2.0 to 2.1 is still a version change in place. The capital letter is what the option
  // cannot carry.
  p = plan(wants({{"Quarlen", "2.1"}}));
  ASSERT_EQ(p.action, PlanAction::kUpdateInPlace);
  EXPECT_EQ(plan_next_hint(p), "tavrel vm config show dev1");
}

TEST_F(VmPlanTest, TextOfARecreatePlan) {
  pull({{"quarlen", "2.0"}});
  record({{"quarlen", "2.0"}});
  const json j = plan_to_json(plan(wants({}, 16)));
  // Compared whole, so order, padding and wording all count. Only the changed row has an arrow: 16
  // GiB shows as 16384 MiB, while the vCPUs and quarlen show a single value.
  EXPECT_EQ(render_plan_text(j),
            "dev1: recreate\n"
            "  windows          ws2025-core\n"
            "  memory           8192 -> 16384 MiB\n"
            "  cpus             4 vCPUs\n"
            "  quarlen          2.0\n"
            "keeps: the VM's name and desired state; the site users and their passwords (tavrel vm users); the pulled images\n"
            "loses: what was written inside the VM since it was made (it gets a new overlay on the image); its "
            "Administrator password (a new one is made at its first boot)\n"
            "not in place: windows, memory or vCPUs change: that needs a new VM\n"
            "next: tavrel vm apply dev1 --yes\n");
  // A plan with nothing to do makes nothing again, so it has no keeps part.
  EXPECT_EQ(render_plan_text(plan_to_json(plan())).find("keeps"), std::string::npos);
}

TEST(CompareWithPublishedImage, DigestThenTimesElseUnknown) {
  PulledImage pulled;
  pulled.manifest.created_at = "2026-12-01T10:00:00Z";
  struct Case {
    const char* what;
    DevvmImage published;
    std::optional<std::string> pulled_digest;
    ImageFreshness::State state;
    std::string why;
  };
  // An equal digest settles it, even with a push time a month after the build. With other or
  // unknown digests the times decide: 2 December is after the pulled image's 1 December, so it is
  // newer, while an equal time is not and counts as the pulled one being newer. Without a push
  // time nothing can be said.
  const std::vector<Case> cases = {
      {"no tag", {"ws", false, {}, {}, {}}, {}, ImageFreshness::State::kUnknown, "the registry has no tag ws to compare with"},
      {"same digest", {"ws", true, "sha256:a", "2027-01-01T00:00:00Z", {}}, "sha256:a", ImageFreshness::State::kSame, ""},
      {"pushed later", {"ws", true, "sha256:b", "2026-12-02T00:00:00Z", {}}, "sha256:a", ImageFreshness::State::kNewer, ""},
      {"equal times", {"ws", true, "sha256:b", "2026-12-01T10:00:00Z", {}}, {}, ImageFreshness::State::kPulledNewer, ""},
      {"no time", {"ws", true, "sha256:b", {}, {}}, {}, ImageFreshness::State::kUnknown,
       "the registry's ws and the pulled image carry no comparable build time"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ImageFreshness f = compare_with_published_image(pulled, c.pulled_digest, c.published);
    EXPECT_EQ(f.state, c.state);
    EXPECT_EQ(f.why, c.why);
  }
}

}  // namespace
}  // namespace tavrel
