// The VM cache root, the records' readers (strict, "no record" on anything invalid), the listing
// rules and the writers' layout.

#include "cli/src/vm/core/vm_records.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/env.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

// Exercises the record readers, the listing, the VM lock and the writers against throwaway
// directories: a case writes files by hand, then checks what the API reads back or the exact bytes
// it wrote. The record of a VM lives in vms/<name>/vm.json, its rollback state in
// vms/<name>/rollback.json and its enrolment in eph/<name>.json. Writing and removing take a lock
// obtained from `lock_vm`, so the name must pass the lock's rule before anything in the folder
// changes. The text below has no closing brace, so that a case can append more keys before it
// closes the object.
constexpr const char* kRecord =
    R"({"name":"dev1","variant":"ws2025-core","hypervisor":"libvirt","base":"/b.qcow2","overlay":"/o.qcow2",)"
    R"("memory_mib":4096,"cpus":2)";

// Only the name varies. It is spliced in without JSON escaping, so a caller must pass a name free
// of quotes and backslashes.
std::string record_for(std::string_view name) {
  return R"({"name":")" + std::string(name) +
         R"(","variant":"v","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})";
}

TEST(VmRootDir, FollowsTheVariablesInOrder) {
  struct Case {
    bool windows;
    Env::Vars vars;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {false, {{"TAVREL_VM_DIR", ""}, {"HOME", "/home/a"}}, "/home/a/.cache/tavrel/devvm"},
      {false, {{"TAVREL_VM_DIR", "rel/vms"}, {"HOME", "/home/a"}}, "rel/vms"},
      {false, {{"XDG_CACHE_HOME", "/x"}, {"HOME", "/home/a"}}, "/x/tavrel/devvm"},
      {false, {}, std::nullopt},
      {true, {{"HOME", "/home/a"}}, std::nullopt},
      {true, {{"LOCALAPPDATA", "C:/L"}}, "C:/L/tavrel/devvm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want.value_or("none"));
    auto root = vm_root_dir(c.windows, Env(c.vars, "/"));
    // Comparing presence first, with an assertion that stops the test, keeps the cases without a
    // root apart from those whose text is compared.
    ASSERT_EQ(root.has_value(), c.want.has_value());
    if (root) {
      // The generic form has forward slashes on every host, so one expected text serves them all.
      EXPECT_EQ(root->generic_string(), *c.want);
    }
  }
}

// The array form is positional: seven elements are enough, so the eighth, the apps, may be left
// out, while a ninth is refused. 4294967296 is 2^32, one more than 32 bits hold. The duplicate
// case repeats cpus, which the base text already sets to 2. The `\n` in the raw string is a JSON
// escape, so the version is judged after decoding, when it holds a real line break.
TEST(VmRecordReader, RefusesWhatIsNotARecord) {
  struct Case {
    const char* label;
    std::string text;
    bool reads;
  };
  const std::string base = kRecord;
  const Case cases[] = {
      {"whole", base + "}", true},
      {"extra key ignored", base + R"(,"later":1})", true},
      {"array form", R"(["dev1","v","libvirt","/b","/o",1,2])", true},
      {"array too long", R"(["dev1","v","libvirt","/b","/o",1,2,{},3])", false},
      {"fractional memory", R"({"name":"dev1","variant":"v","hypervisor":"h","base":"b","overlay":"o","memory_mib":1.5,"cpus":1})", false},
      {"negative memory", R"({"name":"dev1","variant":"v","hypervisor":"h","base":"b","overlay":"o","memory_mib":-1,"cpus":1})", false},
      {"cpus above 32 bits", R"({"name":"dev1","variant":"v","hypervisor":"h","base":"b","overlay":"o","memory_mib":1,"cpus":4294967296})", false},
      {"no overlay", R"({"name":"dev1","variant":"v","hypervisor":"h","base":"b","memory_mib":1,"cpus":1})", false},
      {"duplicate key", base + R"(,"cpus":3})", false},
      {"trailing text", base + "} x", false},
      {"a version as one word", base + R"(,"apps":{"web":"4.2.0+b7"}})", true},
      {"a version with a blank", base + R"(,"apps":{"web":"4.2 next: run"}})", false},
      {"a version with a line break", base + R"(,"apps":{"web":"4.2\nnext: run"}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new directory for each case keeps a refused text from being hidden by a record that an
    // earlier case left.
    testing::TempDir dir;
    dir.write("vms/dev1/vm.json", c.text);
    EXPECT_EQ(read_vm_record(dir.path(), "dev1").has_value(), c.reads);
  }
}

// The unknown key "extra" is tolerated on reading but is not carried along, so rewriting drops it.
// The expected bytes also fix the key order, the two-space indent, the missing final line break
// and that an empty apps map is not written at all.
TEST(VmRecordWriter, WritesTheLayoutAndReadsBack) {
  testing::TempDir dir;
  dir.write("vms/dev1/vm.json", std::string(kRecord) + R"(,"extra":true})");
  auto record = read_vm_record(dir.path(), "dev1");
  ASSERT_TRUE(record);
  EXPECT_TRUE(record->apps.empty());
  // The lock is a temporary that lives to the end of the full statement, so it covers the whole
  // write. Later statements take a lock again instead of reusing this one.
  ASSERT_TRUE(write_vm_record(lock_vm(dir.path(), record->name).value(), dir.path(), *record));
  EXPECT_EQ(dir.read("vms/dev1/vm.json"),
            "{\n  \"name\": \"dev1\",\n  \"variant\": \"ws2025-core\",\n  \"hypervisor\": \"libvirt\",\n"
            "  \"base\": \"/b.qcow2\",\n  \"overlay\": \"/o.qcow2\",\n  \"memory_mib\": 4096,\n  \"cpus\": 2\n}");
  record->apps = {{"web", "1.2"}};
  // With the new name the record belongs to another folder, so the lock below is taken for "fresh"
  // and not for "dev1".
  record->name = "fresh";
  ASSERT_TRUE(write_vm_record(lock_vm(dir.path(), record->name).value(), dir.path(), *record));  // makes the folder
  EXPECT_EQ(read_vm_record(dir.path(), "fresh")->apps, record->apps);
  // Nothing but the record is left in the folder: the write went through a renamed temporary.
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("vms/fresh"))) files.push_back(e.path().filename().string());
  EXPECT_EQ(files, std::vector<std::string>{"vm.json"});
}

// The byte 0xE9 opens a three-byte UTF-8 sequence, but a slash follows it where a continuation
// byte is needed, so the path cannot be put into JSON text.
TEST(VmRecordWriter, APathThatIsNoUtf8WritesNothing) {
  testing::TempDir dir;
  dir.write("vms/dev1/vm.json", std::string(kRecord) + "}");
  auto record = read_vm_record(dir.path(), "dev1");
  ASSERT_TRUE(record);
  // Each path field is spoilt alone. Putting the kept value back at the end of the pass means the
  // second refusal can come only from the overlay.
  for (std::string* path : {&record->base, &record->overlay}) {
    const std::string kept = *path;
    *path = "/vms/caf\xe9/disk.qcow2";
    auto written = write_vm_record(lock_vm(dir.path(), record->name).value(), dir.path(), *record);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");
    // The earlier record must survive byte for byte: the failure has to come before the existing
    // file is replaced.
    EXPECT_EQ(dir.read("vms/dev1/vm.json"), std::string(kRecord) + "}");
    *path = kept;
  }
}

// A folder is listed when its name keeps the rule and its record reads and gives exactly that
// name. Dev-1 holding "dev-1" fails on letter case alone, and the unreadable "broken" is passed
// over without failing the whole listing.
TEST(VmRecordListing, KeepsOnlyWellNamedFoldersWhoseRecordNamesThem) {
  testing::TempDir dir;
  // This is 41 characters, one over the limit. Dropping the first leaves 40 times 'b', which is
  // just allowed and appears in the expected list.
  const std::string too_long = "a" + std::string(40, 'b');
  for (std::string name : {"b", "a", "B", "9lives", "-x", "under_score", "caf\xc3\xa9"}) {
    dir.write("vms/" + name + "/vm.json", record_for(name));
  }
  dir.write("vms/" + too_long + "/vm.json", record_for(too_long));
  dir.write("vms/" + too_long.substr(1) + "/vm.json", record_for(too_long.substr(1)));
  dir.write("vms/Dev-1/vm.json", record_for("dev-1"));
  dir.write("vms/broken/vm.json", "{");
  std::vector<std::string> names;
  for (const VmRecord& r : list_vm_records(dir.path())) names.push_back(r.name);
  // The order is by byte value, so the capital B precedes a and b, although b was written before
  // a.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", too_long.substr(1)}));
  // A root that does not exist gives an empty list, not an error.
  EXPECT_TRUE(list_vm_records(dir.file("nothing-here")).empty());
}

TEST(VmRecordReader, ARecordIsOnlyTheVmOfItsOwnFolder) {
  // What each name reads back: a copied folder, a name that is a path, and the names the rule
  // refuses whatever their folder holds.
  testing::TempDir dir;
  dir.write("vms/dev2/vm.json", record_for("dev2"));
  dir.write("vms/dev1/vm.json", record_for("dev2"));  // cp -r vms/dev2 vms/dev1
  dir.write("vms/Dev-1/vm.json", record_for("dev-1"));
  dir.write("vms/dev3/vm.json", record_for("../victim"));
  // Here folder and record agree, since vms/../victim leads to this file and it names "../victim".
  // Only the rule on names can refuse it, so that check may not be replaced by the comparison of
  // names.
  dir.write("victim/vm.json", record_for("../victim"));  // vms/../victim
  dir.write("vms/9lives/vm.json", record_for("9lives"));
  struct Case {
    const char* name;
    bool reads;
  };
  const Case cases[] = {{"dev2", true}, {"dev1", false}, {"Dev-1", false}, {"dev3", false}, {"../victim", false},
                        {"9lives", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto record = read_vm_record(dir.path(), c.name);
    ASSERT_EQ(record.has_value(), c.reads);
    if (record) {
      EXPECT_EQ(record->name, c.name);
    }
  }
  // Nor is a folder removed for a name that breaks the rule: no hold is had of it.
  EXPECT_FALSE(lock_vm(dir.path(), "../victim"));
  // The refused lock must leave the folder outside vms untouched.
  EXPECT_TRUE(std::filesystem::exists(dir.file("victim/vm.json")));
}

// The lock is had only of a VM's name: what it holds is the name every later act on that VM uses
// (the hypervisor's words, the VM's folder), so a text of another grammar is refused at the lock.
TEST(VmLock, IsHadOnlyOfAVmName) {
  testing::TempDir dir;
  // One character over the limit; the 40 characters locked at the end of this test are the longest
  // name allowed.
  const std::string long_name(41, 'a');
  // The length 6 is passed for the name with a NUL inside because the constructor would otherwise
  // stop at the NUL and yield "dev1", which is a valid name.
  for (const std::string& name : {std::string("-rf"), std::string("dev 1"), std::string("dev1\n"), std::string("dev1\r"),
                                 std::string("dev\t1"), std::string("dev1=x"), std::string("1dev"),
                                 std::string("d\xC3\xA9v"), std::string("dev1\0x", 6), long_name}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(lock_vm(dir.path(), name));
  }
  // The refusal comes before the lock file is made, so a bad name leaves no trace in the locks
  // folder.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "locks" / "-rf.lock"));
  auto held = lock_vm(dir.path(), std::string(40, 'a'));
  ASSERT_TRUE(held);
  EXPECT_EQ(held->name(), std::string(40, 'a'));
}

// On Windows the lock file, the VM's folder and its files take the VM's name: a name Windows
// opens as a device is refused there before anything is opened; elsewhere it is a name like any.
TEST(VmLock, RefusesWindowsDeviceNamesOnAWindowsHost) {
  testing::TempDir dir;
  for (const std::string name : {"con", "NUL", "Aux", "prn", "COM1", "lpt9"}) {
    SCOPED_TRACE(name);
    // The last argument says whether the host counts as Windows, which lets both behaviours be
    // tested on any platform. The mixed spellings show that letter case does not matter.
    auto refused = lock_vm(dir.path(), name, kVmLockWait, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "cannot lock " + name + ": Windows opens a file of that name as a device");
    // This has to be checked before the next line, where the same name is granted a lock under the
    // same root.
    EXPECT_FALSE(std::filesystem::exists(vm_lock_path(dir.path(), name)));
    EXPECT_TRUE(lock_vm(dir.path(), name, kVmLockWait, false));
  }
  // The match is on the whole name: "console" merely begins with "con" and is allowed.
  EXPECT_TRUE(lock_vm(dir.path(), "console", kVmLockWait, true));
}

// Left-out members take defaults, but a saved app without its time spoils the whole record; it is
// not just skipped. The same goes for a version that is not one word and for a time that is not a
// whole number.
TEST(RollbackRecord, ReadsDefaultsAndRefusesAnIncompleteEntry) {
  struct Case {
    const char* label;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"empty object", "{}", true},
      {"null checkpoint", R"({"checkpoint":null})", true},
      {"saved without repair", R"({"apps":{"web":{"version":"1","to":"2","at":5}}})", true},
      {"saved without at", R"({"apps":{"web":{"version":"1","to":"2"}}})", false},
      {"fractional time", R"({"checkpoint":{"name":"c","taken_at":1.5,"kind":"disk"}})", false},
      {"a version with a blank", R"({"apps":{"web":{"version":"1 next: run","to":"2","at":5}}})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    dir.write("vms/dev1/rollback.json", c.text);
    auto record = read_rollback_record(dir.path(), "dev1");
    ASSERT_EQ(record.has_value(), c.reads);
    if (!record) continue;
    // The cases that read set none of these members or set the checkpoint to null, so one set of
    // expectations fits them all.
    EXPECT_FALSE(record->checkpoint);
    EXPECT_FALSE(record->local_only);
    EXPECT_FALSE(record->unfinished);
    for (const auto& [app, saved] : record->apps) EXPECT_FALSE(saved.repair) << app;
  }
}

// Flags that are false are left out of the file, whereas an absent checkpoint is written as an
// explicit null. Giving no record removes the file, and doing so again still succeeds, so a caller
// need not check whether it exists.
TEST(RollbackRecord, WritesOnlyWhatIsSetAndRemovesWhenGivenNone) {
  testing::TempDir dir;
  RollbackRecord record;
  record.apps["web"] = SavedApp{"1.0", "1.1", 7, false};
  ASSERT_TRUE(write_rollback_record(lock_vm(dir.path(), "dev1").value(), dir.path(), record));
  EXPECT_EQ(dir.read("vms/dev1/rollback.json"),
            "{\n  \"checkpoint\": null,\n  \"apps\": {\n    \"web\": {\n      \"version\": \"1.0\",\n"
            "      \"to\": \"1.1\",\n      \"at\": 7\n    }\n  }\n}");
  record.checkpoint = VmCheckpoint{"tavrel-1", 9, "production"};
  record.unfinished = true;
  record.apps["web"].repair = true;
  ASSERT_TRUE(write_rollback_record(lock_vm(dir.path(), "dev1").value(), dir.path(), record));
  auto back = read_rollback_record(dir.path(), "dev1");
  ASSERT_TRUE(back && back->checkpoint);
  EXPECT_EQ(back->checkpoint->kind, "production");
  EXPECT_TRUE(back->unfinished);
  EXPECT_TRUE(back->apps.at("web").repair);
  // This dump has its keys in alphabetical order, unlike the file layout above, where "version"
  // and "to" come before "at".
  EXPECT_EQ(serialize_checkpoint_record(*back->checkpoint).dump(), R"({"kind":"production","name":"tavrel-1","taken_at":9})");
  ASSERT_TRUE(write_rollback_record(lock_vm(dir.path(), "dev1").value(), dir.path(), std::nullopt));
  EXPECT_FALSE(dir.exists("vms/dev1/rollback.json"));
  EXPECT_TRUE(write_rollback_record(lock_vm(dir.path(), "dev1").value(), dir.path(), std::nullopt));  // already gone

  // A plain file in the place of the VM's folder means the record cannot be written under it,
  // which forces a write error on any platform.
  dir.write("vms/dev2", "a file where the VM's folder should be");
  auto blocked = write_rollback_record(lock_vm(dir.path(), "dev2").value(), dir.path(), record);
  ASSERT_FALSE(blocked);
  const std::string path = rollback_record_path(dir.path(), "dev2").string();
  EXPECT_TRUE(blocked.error().message.starts_with("cannot write " + path + ": ")) << blocked.error().message;
  // The path may appear only once: the reason after the prefix must not start by repeating it.
  EXPECT_FALSE(blocked.error().message.starts_with("cannot write " + path + ": " + path)) << blocked.error().message;
  EXPECT_EQ(blocked.error().code, 1);
}

// Enrolment needs both a complete record and "installed" set to true. A record that lacks the host
// does not count even though it says installed, and a missing file or a missing flag simply means
// not enrolled.
TEST(EphEnrolment, InstalledOnlyWhenTheRecordSaysSo) {
  struct Case {
    const char* label;
    std::optional<std::string> text;
    bool enrolled;
  };
  // The members come without braces so that a case can add "installed" before closing the object.
  const std::string fields = R"("host":"h","env":"eph","domain":"d","host_key":"k","created_at":1,"expires_at":2)";
  const Case cases[] = {
      {"installed", "{" + fields + R"(,"installed":true})", true},
      {"without installed", "{" + fields + "}", false},
      {"installed false", "{" + fields + R"(,"installed":false})", false},
      {"lacks host", R"({"env":"eph","domain":"d","host_key":"k","created_at":1,"expires_at":2,"installed":true})", false},
      {"no file", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    if (c.text) dir.write("eph/dev1.json", *c.text);
    EXPECT_EQ(vm_is_enrolled(dir.path(), "dev1"), c.enrolled);
  }
}

TEST(VmFolders, RemovingAFolderThatIsNotThereIsNoFailure) {
  testing::TempDir dir;
  dir.write("vms/dev1/disk.qcow2", "x");
  // The flag picks the disk format: true gives disk.qcow2, false gives disk.vhdx, in the same VM
  // folder.
  EXPECT_EQ(overlay_path(dir.path(), "dev1", true), dir.file("vms/dev1/disk.qcow2"));
  EXPECT_EQ(overlay_path(dir.path(), "dev1", false), dir.file("vms/dev1/disk.vhdx"));
  // The folder goes with its contents, here the disk file. The second call further down finds
  // nothing and must still succeed, so a removal can be repeated.
  ASSERT_TRUE(remove_vm_dir(lock_vm(dir.path(), "dev1").value(), dir.path()));
  EXPECT_FALSE(dir.exists("vms/dev1"));
  EXPECT_TRUE(remove_vm_dir(lock_vm(dir.path(), "dev1").value(), dir.path()));
}

}  // namespace
}  // namespace tavrel
