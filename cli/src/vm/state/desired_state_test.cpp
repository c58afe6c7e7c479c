// The merge of `vm config set`'s choices with its refusals, the file it writes, and the answer's
// record and text.

#include "cli/src/vm/state/desired_state.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/store/read_file.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::json;

// A table of refusals runs first, each case merged into the same stored state, then the accepted
// merges follow. The expected messages are compared whole, so a change of wording in the merge
// must be made here too.
TEST(MergeDesiredChoices, AcceptsAndRefusesChoicesInOrder) {
  DesiredState stored;
  stored.memory_gib = 4;
  stored.apps = {{"quarlen", "1.0.0"}, {"billing", "off"}};
  // "empty" is a known application without versions. It reaches the "it has: none" text, which an
  // unknown name never does because it is refused earlier.
  const OfferedVersions offered{{"quarlen", {"2.4.0", "2.5.0-next.3"}}, {"empty", {}}};
  struct Case {
    const char* what;
    DesiredChoices choices;
    const OfferedVersions* offered;
    std::string error;  // "" when accepted
    // Left empty, the hint is not compared at all; it does not claim that the error has none.
    std::optional<std::string> next;
  };
  auto apps = [](std::vector<std::string> a) {
    DesiredChoices c;
    c.apps = std::move(a);
    return c;
  };
  DesiredChoices zero_memory;
  zero_memory.memory_gib = 0;
  // A valid CPU count beside the zero memory shows that one good number does not save the other.
  zero_memory.cpus = 2;
  DesiredChoices zero_cpus;
  zero_cpus.cpus = 0;
  DesiredChoices hidden;
  hidden.windows = ".hidden";
  DesiredChoices too_long;
  // Every character is a plain letter, so the length alone is left to cause the refusal.
  too_long.windows = std::string(65, 'a');
  const std::string malformed = ": expected APP=VERSION (such as dorvane=2.4.0), APP=next|release or APP=off";
  const std::vector<Case> cases = {
      {"upper-case name", apps({"Quarlen=2.4.0"}), nullptr, "--app Quarlen=2.4.0" + malformed, {}},
      {"version without digit", apps({"quarlen=beta"}), nullptr, "--app quarlen=beta" + malformed, {}},
      {"empty choice", apps({"quarlen="}), nullptr, "--app quarlen=" + malformed, {}},
      {"empty name", apps({"=2.4.0"}), nullptr, "--app =2.4.0" + malformed, {}},
      {"no equals", apps({"quarlen"}), nullptr, "--app quarlen" + malformed, {}},
      {"equals in version", apps({"quarlen=2.4.0=1"}), nullptr, "--app quarlen=2.4.0=1" + malformed, {}},
      {"off for an unknown app", apps({"nobody=off"}), &offered, "nobody is no application of the catalog",
       "tavrel vm config show (the catalog's applications and versions)"},
      {"version not offered", apps({"quarlen=9.9"}), &offered, "the catalog offers no quarlen 9.9 (it has: 2.4.0, 2.5.0-next.3)",
       "tavrel apps show <app> (its versions per host)"},
      {"nothing offered", apps({"empty=2.4.0"}), &offered, "the catalog offers no empty 2.4.0 (it has: none)", {}},
      {"memory 0", zero_memory, nullptr, "--memory and --cpus take a positive number", {}},
      {"cpus 0", zero_cpus, nullptr, "--memory and --cpus take a positive number", {}},
      {"hidden variant", hidden, nullptr, "--windows .hidden is no image variant", {}},
      {"long variant", too_long, nullptr, "--windows " + std::string(65, 'a') + " is no image variant", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The merge takes the stored state as const and returns a new one, so no case can affect the
    // next.
    auto merged = merge_desired_choices(stored, c.choices, c.offered);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().code, 2);
    EXPECT_EQ(merged.error().message, c.error);
    if (c.next) {
      EXPECT_EQ(merged.error().next, c.next);
    }
  }

  // Accepted: a later --app wins, lines and off skip the version check, unchecked without a catalogue.
  auto merged = merge_desired_choices(stored, apps({"quarlen=2.4.0", "quarlen=next", "billing=3.1+b2"}), &offered);
  ASSERT_FALSE(merged);  // billing is no application of the catalog
  // The same three choices pass once no catalogue is given, which shows that the refusal above
  // came from the catalogue and not from the form of "3.1+b2". Both stored entries, "1.0.0" and
  // "off", are replaced.
  merged = merge_desired_choices(stored, apps({"quarlen=2.4.0", "quarlen=next", "billing=3.1+b2"}), nullptr);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->apps, (std::map<std::string, std::string>{{"billing", "3.1+b2"}, {"quarlen", "next"}}));
  // Memory was not among the choices, so the stored 4 must survive the merge.
  EXPECT_EQ(merged->memory_gib, 4u);

  // Reset together with new values: the stored memory of 4 and both stored applications must go,
  // while the 8 and the variant given in the same call must stay.
  DesiredChoices reset;
  reset.reset = true;
  reset.memory_gib = 8;
  reset.windows = "-core";
  merged = merge_desired_choices(stored, reset, &offered);
  ASSERT_TRUE(merged);
  // The applications show as an empty object, not as a missing member, because desired_state_json
  // writes them in every case.
  EXPECT_EQ(desired_state_json(*merged), (json{{"memory_gib", 8}, {"windows", "-core"}, {"apps", json::object()}}));
}

TEST(DesiredStateFile, WrittenIndentedInDeclarationOrderAndReadBack) {
  testing::TempDir dir;
  DesiredState empty;
  // The temporary lock lives until the end of the full statement, so it covers the whole write and
  // is gone before the next statement locks the same VM.
  ASSERT_TRUE(write_desired_state(lock_vm(dir.path(), "dev1").value(), empty, dir.path()));
  // Even a state without choices writes its "apps" member, and the text has no newline at its end.
  EXPECT_EQ(*read_file_text(desired_state_path(dir.path(), "dev1")), "{\n  \"apps\": {}\n}");

  DesiredState full;
  full.windows = "ws2025-core";
  full.memory_gib = 16;
  full.cpus = 4;
  // Given out of order on purpose: the map sorts by name, so "alpha" comes before "zeta" in the
  // file, whereas the top-level members follow the order of the code that writes them.
  full.apps = {{"zeta", "off"}, {"alpha", "1.2.0"}};
  ASSERT_TRUE(write_desired_state(lock_vm(dir.path(), "dev1").value(), full, dir.path()));
  EXPECT_EQ(*read_file_text(desired_state_path(dir.path(), "dev1")),
            "{\n  \"windows\": \"ws2025-core\",\n  \"memory_gib\": 16,\n  \"cpus\": 4,\n  \"apps\": {\n    \"alpha\": "
            "\"1.2.0\",\n    \"zeta\": \"off\"\n  }\n}");
  auto read = read_desired_state(dir.path(), "dev1");
  // Two things are tested: the read did not fail, and it found a state. A successful read may
  // still hold none.
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->apps, full.apps);
  EXPECT_EQ((*read)->cpus, 4u);
}

TEST(DesiredStateFile, AFileThatCannotBeWrittenOrReadIsNamedOnce) {
  // Whichever step fails (a folder where the file goes, a file where its folder goes), the
  // message names the desired state's file and the system's cause.
  struct Case {
    const char* label;
    std::string name;
    const char* cause;
  };
  const Case cases[] = {
      {"a folder where the file goes", "dev1", "Is a directory"},
      {"a file where the folder goes", "dev2", "Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    const auto path = desired_state_path(dir.path(), c.name);
    // Creating a child folder makes the state file's own path a non-empty folder, so no file can
    // be put in its place.
    if (c.name == "dev1") std::filesystem::create_directories(path / "in-the-way");
    // The state files live in the "desired" folder under the root. A plain file of that name
    // blocks the folder, so the write fails one step earlier.
    if (c.name == "dev2") dir.write("desired", "");
    auto written = write_desired_state(lock_vm(dir.path(), c.name).value(), DesiredState{}, dir.path());
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().code, 1);
    // Both cases expect the path of the state file, even though in the second the step that fails
    // concerns the folder above it.
    EXPECT_EQ(written.error().message, "cannot write " + path.string() + ": " + c.cause);
    // Reading back is checked only for the first case, where the path exists but is a folder.
    if (c.name == "dev1") {
      auto read = read_desired_state(dir.path(), c.name);
      ASSERT_FALSE(read);
      EXPECT_EQ(std::to_string(read.error().code) + " " + read.error().message,
                "1 cannot read " + path.string() + ": Is a directory");
    }
  }
}

// The value 18014398509481988 is 2^54 + 4. Times 1024 it is 2^64 + 4096, which would wrap in 64
// bits to 4096 MiB and look like a modest 4 GiB. The read must refuse it, while 16384 GiB still
// passes.
TEST(DesiredStateFile, AMemoryThatWouldWrapIsNoDesiredState) {
  testing::TempDir dir;
  dir.write("desired/dev1.json", R"({"memory_gib":16384,"apps":{}})");
  auto read = read_desired_state(dir.path(), "dev1");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->memory_gib, 16384u);
  dir.write("desired/dev1.json", R"({"memory_gib":18014398509481988,"apps":{}})");
  read = read_desired_state(dir.path(), "dev1");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("is not a VM's desired state"), std::string::npos) << read.error().message;
}

TEST(DesiredStateFile, AnUnknownMemberIsPassedOverAndARepeatedOneRefused) {
  testing::TempDir dir;
  const std::string path = desired_state_path(dir.path(), "dev1").string();
  // Three things in one file: a member the reader does not know, a null that must read as unset,
  // and ordinary values that must survive beside them.
  dir.write("desired/dev1.json", R"({"note":"for the demo","cpus":4,"windows":null,"apps":{"quarlen":"next"}})");
  auto read = read_desired_state(dir.path(), "dev1");
  ASSERT_TRUE(read && *read) << (read ? "" : read.error().message);
  EXPECT_EQ((*read)->cpus, 4u);
  EXPECT_FALSE((*read)->windows);
  ASSERT_TRUE(write_desired_state(lock_vm(dir.path(), "dev1").value(), **read, dir.path()));
  // Writing the state back keeps only what the state holds, so the unknown "note" and the null
  // "windows" are gone from the file.
  EXPECT_EQ(read_file_text(path).value_or(""), "{\n  \"cpus\": 4,\n  \"apps\": {\n    \"quarlen\": \"next\"\n  }\n}");

  dir.write("desired/dev1.json", R"({"apps":{},"apps":{}})");
  read = read_desired_state(dir.path(), "dev1");
  ASSERT_FALSE(read);
  // Column 17 is the closing quote of the second "apps" key, so the repeat is reported at the key,
  // before its value is read.
  EXPECT_EQ(std::to_string(read.error().code) + " " + read.error().message,
            "1 " + path + " is not a VM's desired state: duplicate field `apps` at line 1 column 17");
}

TEST(DesiredStateReport, RecordAndTextForStoredAndMissingCatalog) {
  DesiredState desired;
  desired.memory_gib = 8;
  // One name is shorter than the 16-column padding and one is longer, so the text below shows both
  // layouts.
  desired.apps = {{"quarlen", "next"}, {"a-very-long-application", "2.0"}};
  VmRecord record;
  record.name = "dev1";
  record.variant = "ws2025-core";
  record.memory_mib = 8192;
  record.cpus = 4;
  const std::filesystem::path root = "/vms";
  // The text alternative of the catalogue argument stands for a catalogue that could not be read,
  // and it must come back as "why".
  json report = desired_state_report(root, "dev1", desired, record, std::string("not logged in"));
  // The record has no applications set, so null is expected here and not an empty object.
  EXPECT_EQ(report["current"], (json{{"variant", "ws2025-core"}, {"memory_mib", 8192}, {"cpus", 4}, {"apps", nullptr}}));
  EXPECT_EQ(report["catalog"], (json{{"checked", false}, {"why", "not logged in"}}));
  EXPECT_EQ(report["next"], "tavrel vm plan dev1");
  EXPECT_EQ(report["file"], (root / "desired" / "dev1.json").string());
  EXPECT_EQ(render_desired_state_text(report),
            "dev1: windows as now, memory 8 GiB, as now vCPUs\n"
            "  a-very-long-application 2.0\n"
            "  quarlen          next\n"
            "the catalog could not be read, versions unchecked: not logged in\n"
            "next: tavrel vm plan dev1");

  // The opposite case: no record, no choices and a readable catalogue. The versions are given as
  // 2.0, 1.0 and come back sorted.
  report = desired_state_report(root, "new", DesiredState{}, std::nullopt, OfferedVersions{{"quarlen", {"2.0", "1.0"}}});
  EXPECT_TRUE(report["current"].is_null());
  EXPECT_EQ(report["desired"], (json{{"apps", json::object()}}));
  EXPECT_EQ(report["catalog"], (json{{"checked", true}, {"offered", {{"quarlen", {"1.0", "2.0"}}}}}));
  // With the catalogue checked, the warning line must be absent, and the text ends without a
  // newline.
  EXPECT_EQ(render_desired_state_text(report),
            "new: windows as now, memory as now GiB, as now vCPUs\n  applications as the VM runs them\nnext: tavrel vm plan new");
}

TEST(OfferedFromLines, ReleasedAndLineBuildsWithoutRepeats) {
  LinesByApp lines;
  // Only the version matters to offered_from_lines, so the other two members of each build stay
  // empty.
  lines["quarlen"].released = {{"2.4.0", {}, {}}, {"2.3.0", {}, {}}};
  // "2.4.0" is both released and on the "next" line, so it must be counted once.
  lines["quarlen"].lines["next"] = {{"2.5.0-next.3", {}, {}}, {"2.4.0", {}, {}}};
  // Indexing alone creates an application without any builds.
  lines["other"];
  const OfferedVersions offered = offered_from_lines(lines);
  EXPECT_EQ(offered.at("quarlen"), (std::set<std::string>{"2.3.0", "2.4.0", "2.5.0-next.3"}));
  // at() throws for a missing key, so this also proves that the entry exists, not just that it has
  // no versions.
  EXPECT_TRUE(offered.at("other").empty());
}

}  // namespace
}  // namespace tavrel
