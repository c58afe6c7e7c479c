// The choice of the VM a command means, among the recorded VMs and the described ones.

#include "cli/src/vm/core/vm_select.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

// Fixes how a command settles on one VM when a name is given or left out. Each case lays out its
// files in a fresh directory, runs a picker and compares a single string that holds either the
// chosen name or the whole error. `pick_vm` goes by valid records alone, while `pick_described_vm`
// also counts the desired/<name>.json files and can let a new name through.
std::string select_record_for(std::string_view name) {
  return R"({"name":")" + std::string(name) +
         R"(","variant":"v","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})";
}

// Folds both outcomes into one comparable text, for example "E5: no VM yet | tavrel vm up": exit
// code, message, then the next command. An error without a next command ends in a bare " | ".
std::string answer(const std::expected<std::string, CommandError>& got) {
  if (got) return *got;
  return "E" + std::to_string(got.error().code) + ": " + got.error().message + " | " + got.error().next.value_or("");
}

struct World {
  std::vector<std::pair<std::string, std::string>> files;  // path under the root, content
};

// Without a name the choice needs exactly one valid record: none is exit code 5, two are exit code
// 2. A broken record does not count, so "a" is still the only VM beside it. A folder whose record
// names another VM is answered like one with no record.
TEST(PickVm, TheNamedOrTheOnlyRecordedVm) {
  struct Case {
    const char* label;
    World world;
    std::optional<std::string> name;
    std::string want;
  };
  const Case cases[] = {
      {"no vms folder", {}, std::nullopt, "E5: no VM yet | tavrel vm up"},
      {"one valid, one invalid", {{{"vms/a/vm.json", select_record_for("a")}, {"vms/b/vm.json", "{"}}}, std::nullopt, "a"},
      {"two", {{{"vms/a/vm.json", select_record_for("a")}, {"vms/b/vm.json", select_record_for("b")}}}, std::nullopt,
       "E2: several VMs: name one | tavrel vm list"},
      {"described only does not count", {{{"desired/a.json", "{}"}}}, std::nullopt, "E5: no VM yet | tavrel vm up"},
      {"named: its folder holds another VM's record", {{{"vms/x/vm.json", select_record_for("other")}}}, "x",
       "E5: no VM named x was made by tavrel vm | tavrel vm list"},
      {"named without record", {}, "ghost", "E5: no VM named ghost was made by tavrel vm | tavrel vm list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    // A case without files leaves the root empty, so the vms folder itself is missing then.
    for (const auto& [path, text] : c.world.files) dir.write(path, text);
    EXPECT_EQ(answer(pick_vm(dir.path(), c.name)), c.want);
  }
}

// Recorded and described names are merged before counting: "a" recorded and "b" described make
// two, but "a" in both places is one. A name that exists in neither place passes only with
// `allow_new`, and only if it keeps the rule for VM names.
TEST(PickDescribedVm, CountsDescribedVmsAndAcceptsNewNamesOnlyWhenAllowed) {
  struct Case {
    const char* label;
    World world;
    std::optional<std::string> name;
    bool allow_new;
    std::string want;
  };
  // The common tail of the refusals; each case puts its own name before it.
  const std::string unknown = " was made by tavrel vm, nor described by tavrel vm config set | tavrel vm list";
  // In the third case notes.txt has the wrong extension and ".json" leaves an empty name, so only
  // "a" counts. In the last, desired/../x.json does exist, so the refusal has to come from the
  // name and not from a missing file.
  const Case cases[] = {
      {"recorded and described: two", {{{"vms/a/vm.json", select_record_for("a")}, {"desired/b.json", "{}"}}}, std::nullopt,
       false, "E2: several VMs: name one | tavrel vm list"},
      {"recorded and described the same", {{{"vms/a/vm.json", select_record_for("a")}, {"desired/a.json", "{}"}}},
       std::nullopt, false, "a"},
      {"only entries that name a VM", {{{"desired/notes.txt", ""}, {"desired/.json", ""}, {"desired/a.json", "{}"}}},
       std::nullopt, false, "a"},
      {"named, only described", {{{"desired/web.json", "{}"}}}, "web", false, "web"},
      {"new name allowed", {}, "dev-2", true, "dev-2"},
      {"new name refused", {}, "dev-2", false, "E5: no VM named dev-2" + unknown},
      {"new name breaks the rule", {}, "2dev", true, "E5: no VM named 2dev" + unknown},
      {"a path to a described file", {{{"x.json", "{}"}}}, "../x", false, "E5: no VM named ../x" + unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    for (const auto& [path, text] : c.world.files) dir.write(path, text);
    EXPECT_EQ(answer(pick_described_vm(dir.path(), c.name, c.allow_new)), c.want);
  }
}

}  // namespace
}  // namespace tavrel
