// The manifest reader's strictness and the order of its reasons, and the set hash.

#include "cli/src/vm/images/image_manifest.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "testing/image_fixture.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::valid_manifest;

// Checks the strict reading of an image's description, the exact reason given for each refusal,
// and the names and checks around application sets. Most cases start from the fixture's valid
// document, change a little of it and send it as text through `refusal`, which folds both outcomes
// into one string. This prefix is written out again instead of shared with the reader, so a change
// of the sentence there shows up here. The later tests call the naming functions and the pull
// check directly.
const std::string kPrefix = "the image's manifest.json is not a developers' VM manifest: ";

// Gives "accepted" or the full refusal sentence, so a case can compare one string whichever way
// the reader decides.
std::string refusal(const json& doc, const std::string& variant = "ws2025-core") {
  auto m = validate_image_manifest(doc.dump(), variant);
  return m ? std::string("accepted") : m.error();
}

TEST(ImageManifest, AcceptsTheFixtureAndKeepsItsFields) {
  auto m = validate_image_manifest(valid_manifest().dump(), "ws2025-core");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->disks.vhdx.size, 2000u);
  EXPECT_EQ(m->requirements.min_vcpus, 4u);
  // The build suffix after "+" must survive decoding, since it is part of the text the set hash is
  // made from.
  EXPECT_EQ(m->apps.at("billing"), "10.2.1+b7");
  EXPECT_EQ(requirements_to_json(m->requirements), (json{{"min_memory_gib", 8}, {"min_vcpus", 4}}));
}

struct Case {
  const char* name;
  std::function<void(json&)> change;
  // Only the part that differs is written here; the loop below puts the prefix in front, except
  // for "accepted".
  std::string reason;  // after the prefix; "accepted" for a document that passes
};

TEST(ImageManifest, RefusesWithTheFirstFailingRule) {
  // Cases with two faults pin the order of the rules: the reason expected is that of the earlier
  // check. The others change one thing, at or just past a limit, such as 4294967296 for a 32-bit
  // field, 256 for an 8-bit one or 65 letters for a template.
  const std::vector<Case> cases = {
      {"extra top-level key", [](json& d) { d["comment"] = "x"; }, "unknown field `comment`"},
      {"extra key inside source", [](json& d) { d["source"]["comment"] = "x"; }, "accepted"},
      {"source null", [](json& d) { d["source"] = nullptr; }, "accepted"},
      {"created_at null", [](json& d) { d["created_at"] = nullptr; }, "invalid type: null, expected a string"},
      {"missing inputs", [](json& d) { d.erase("inputs"); }, "missing field `inputs`"},
      {"secret in source beats a decoding error",
       [](json& d) {
         // Matches "token" through its capital T and plural s, while the number below would fail
         // decoding by itself. The secret reason must win, which holds only while the search runs
         // before the decoding.
         d["source"]["who"] = "Tokens: none";
         d["created_at"] = 5;
       },
       "it holds something that looks like a secret"},
      {"secret in an unknown key's value", [](json& d) { d["extra"] = {{"note", "see kv/tavrel/devvm/admin"}}; },
       "it holds something that looks like a secret"},
      {"secret word under Unicode lower-casing", [](json& d) { d["source"]["n"] = "TO\u212AEN"; },
       "it holds something that looks like a secret"},
      {"long s is not lowered to s", [](json& d) { d["source"]["n"] = "pa\u017F\u017Fword"; }, "accepted"},
      {"dotted capital I lowers to i and a dot", [](json& d) { d["source"]["n"] = "PR\u0130VATE KEY"; }, "accepted"},
      {"Cyrillic and Greek capitals lower before the search", [](json& d) { d["source"]["n"] = "\u0416 SECRET \u03A3"; },
       "it holds something that looks like a secret"},
      {"keys are not examined", [](json& d) { d["source"] = {{"password", 1}}; }, "accepted"},
      {"schema v2", [](json& d) { d["schema"] = "tavrel.devvm.v2"; }, "schema tavrel.devvm.v2, expected tavrel.devvm.v1"},
      {"other variant", [](json& d) { d["variant"] = "ws2022"; }, "variant ws2022, not ws2025-core"},
      {"inputs upper case", [](json& d) { d["inputs"] = std::string(64, 'F'); }, "no inputs key"},
      {"inputs 63 long, requirements bad too",
       [](json& d) {
         // One digit short, together with a zero requirement: the inputs key is checked first, so
         // its reason is the one reported.
         d["inputs"] = std::string(63, 'f');
         d["requirements"]["min_vcpus"] = 0;
       },
       "no inputs key"},
      {"min_vcpus 0", [](json& d) { d["requirements"]["min_vcpus"] = 0; }, "no requirements"},
      {"min_vcpus over u32", [](json& d) { d["requirements"]["min_vcpus"] = 4294967296ull; }, "invalid value: integer, expected u32"},
      {"generation over u8", [](json& d) { d["boot"]["hyperv_generation"] = 256; }, "invalid value: integer, expected u8"},
      {"negative memory", [](json& d) { d["requirements"]["min_memory_gib"] = -1; }, "invalid value: integer, expected u64"},
      {"fractional size", [](json& d) { d["disks"]["qcow2"]["size"] = 1.5; }, "invalid type: floating point, expected u64"},
      {"boot not an object", [](json& d) { d["boot"] = "uefi"; }, "invalid type: string, expected struct Boot"},
      {"empty template", [](json& d) {
         // Turning secure boot off does not excuse an empty template.
         d["boot"]["secure_boot"] = false;
         d["boot"]["secure_boot_template"] = "";
       }, "an unknown secure boot template or disk bus"},
      {"template with a dash", [](json& d) { d["boot"]["secure_boot_template"] = "Microsoft-Windows"; },
       "an unknown secure boot template or disk bus"},
      {"template of 65 letters", [](json& d) { d["boot"]["secure_boot_template"] = std::string(65, 'M'); },
       "an unknown secure boot template or disk bus"},
      {"bus in capitals", [](json& d) { d["boot"]["qemu_disk_bus"] = "SCSI"; }, "an unknown secure boot template or disk bus"},
      {"apps name and version forms", [](json& d) { d["apps"] = {{"my_app.v2-x", "3.0"}}; }, "accepted"},
      {"empty apps", [](json& d) { d["apps"] = json::object(); }, "accepted"},
      {"app name in capitals", [](json& d) { d["apps"] = {{"Billing", "10.2.1"}}; },
       "an application that is not a name and a version"},
      {"version with v", [](json& d) { d["apps"] = {{"billing", "v10"}}; }, "an application that is not a name and a version"},
      {"empty version", [](json& d) { d["apps"] = {{"billing", ""}}; }, "an application that is not a name and a version"},
      {"name with a leading dash", [](json& d) { d["apps"] = {{"-x", "1"}}; }, "an application that is not a name and a version"},
      {"qcow2 of size 0", [](json& d) { d["disks"]["qcow2"]["size"] = 0; }, "no valid qcow2"},
      {"qcow2 with the zstd type",
       [](json& d) { d["disks"]["qcow2"]["media_type"] = "application/vnd.tavrel.devvm.disk.v1.qcow2+zstd"; },
       "no valid qcow2"},
      {"both disks bad",
       [](json& d) {
         // Both disks are broken in different ways, and the qcow2 is the one named because it is
         // checked first.
         d["disks"]["qcow2"]["file"] = "disk.img";
         d["disks"]["vhdx"]["sha256"] = "x";
       },
       "no valid qcow2"},
      {"vhdx digest in upper case", [](json& d) { d["disks"]["vhdx"]["sha256"] = std::string(64, 'A'); }, "no valid vhdx"},
  };
  for (const Case& c : cases) {
    // A new document for every case, so that one change cannot leak into the next.
    json doc = valid_manifest();
    c.change(doc);
    const std::string expected = c.reason == "accepted" ? c.reason : kPrefix + c.reason;
    const std::string got = refusal(doc);
    // The message for an unknown field goes on after the field's name, so only its beginning is
    // compared. Every other reason must match to the last character.
    if (c.reason.starts_with("unknown field")) {
      EXPECT_TRUE(got.starts_with(expected)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, expected) << c.name;
    }
  }
}

TEST(ImageManifest, SyntaxErrorsComeFirstWithTheirPlace) {
  // The text breaks off after a comma and also holds a secret word. Nothing can be searched before
  // it parses, so the syntax error is reported, with its line and column.
  auto m = validate_image_manifest("{\"schema\": \"password\",", "ws2025-core");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().starts_with(kPrefix)) << m.error();
  EXPECT_NE(m.error().find(" at line 1 column "), std::string::npos) << m.error();
}

TEST(ImageManifest, NamesOfDisksAndSets) {
  EXPECT_EQ(disk_media_type(true), "application/vnd.tavrel.devvm.disk.v1.qcow2");
  EXPECT_EQ(disk_media_type(false), "application/vnd.tavrel.devvm.disk.v1.vhdx+zstd");
  // An image without applications still has a set name: the first 16 digits of the SHA-256 of an
  // empty text.
  EXPECT_EQ(compute_app_set_hash({}), "e3b0c44298fc1c14");
  // The text hashed here is "alpha=1.0.0\nbeta=2.3\n". The value is fixed because any change to
  // the format or the cut would rename existing sets.
  EXPECT_EQ(compute_app_set_hash({{"alpha", "1.0.0"}, {"beta", "2.3"}}), "9f95805c856c29b4");
  // Versions are hashed as they stand: a trailing space gives another set, and nothing is trimmed.
  EXPECT_NE(compute_app_set_hash({{"alpha", "1.0.0 "}}), compute_app_set_hash({{"alpha", "1.0.0"}}));
  // One digit too few, one too many, capitals, and a letter past f.
  for (const char* bad : {"e3b0c44298fc1c1", "e3b0c44298fc1c144", "E3B0C44298FC1C14", "e3b0c44298fc1c1g"}) {
    EXPECT_FALSE(is_app_set_hash(bad)) << bad;
  }
}

TEST(ImageManifest, PullTargetChecks) {
  // 64 bytes is the longest variant allowed, the 65 below the first refused. Leaving the set out
  // is valid.
  EXPECT_TRUE(check_pull_target(std::string(64, 'a'), std::nullopt));
  struct Bad {
    std::string variant;
    std::optional<std::string> set;
    std::string message;
  };
  // The first three fail on the variant and have no set. The last has a good variant, so the check
  // goes on to the set, where capital hex digits are refused, not lowered.
  for (const Bad& b : std::vector<Bad>{{".hidden", {}, ".hidden is no image variant"},
                                       {"WS2025", {}, "WS2025 is no image variant"},
                                       {std::string(65, 'a'), {}, std::string(65, 'a') + " is no image variant"},
                                       {"ws2025-core", "E3B0C44298FC1C14",
                                        "E3B0C44298FC1C14 is no application set: 16 hex characters (tavrel vm plan names it)"}}) {
    auto r = check_pull_target(b.variant, b.set);
    ASSERT_FALSE(r) << b.variant;
    EXPECT_EQ(r.error().message, b.message);
    // The usage exit code, the same for a bad variant and a bad set.
    EXPECT_EQ(r.error().code, 2);
  }
}

}  // namespace
}  // namespace tavrel
