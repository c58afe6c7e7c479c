#!/usr/bin/env python3
"""Feeds the check of a VM's state writes small trees: each write it must name, beside the same
write given the act's hold, which it must let pass.

Usage: vm_state_writes_selftest.py ROOT (the source tree, unused: the trees are made here)
"""
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vm_state_writes_test as check  # noqa: E402

HEADER = '''struct Plan {
  VmLock held;
  std::filesystem::path kept_path;
};
'''

# The same writes given a hold, or a type that carries one: no finding.
CLEAN = r'''
std::expected<void, CommandError> write_record(const VmLock& held, const std::filesystem::path& root,
                                               const VmRecord& record) {
  return write_state_file(vm_record_path(root, held.name()), text_of(record));
}

void keep(const Plan& plan) {
  std::filesystem::rename(twin, plan.kept_path, ec);
}

void read_only(const std::filesystem::path& root, std::string_view name) {
  auto text = read_file_text(desired_state_path(root, name));
}
'''

# Each write without a hold: (what it shows, source).
RAW = [
    ("a record written by name", '''
std::expected<void, CommandError> write_record(const std::filesystem::path& root, const VmRecord& record) {
  const VmLock held = TAVREL_TRY(lock_vm(root, record.name));
  return write_state_file(vm_record_path(root, record.name), text_of(record));
}
'''),
    ("a state file removed through a path kept in a variable", '''
void forget(const std::filesystem::path& root, std::string_view name) {
  const auto path = eph_enrolment_path(root, name);
  std::error_code ec;
  std::filesystem::remove(path, ec);
}
'''),
    ("a pin written in the VM's folder", '''
void pin(const std::filesystem::path& root, std::string_view name, std::string_view pin) {
  const auto folder = vm_dir(root, name);
  write_state_file(folder / "rdp.sha256", std::string(pin));
}
'''),
    ("a twin renamed over the kept file", '''
void rename_over(const std::filesystem::path& root, std::string_view name) {
  fs::rename(twin, site_users_path(hv, root, name), ec);
}
'''),
]


def tree(top, source):
    for folder in check.FOLDERS:
        os.makedirs(os.path.join(top, folder), exist_ok=True)
        with open(os.path.join(top, folder, "keep.hpp"), "w") as f:
            f.write(HEADER)
        with open(os.path.join(top, folder, "keep.cpp"), "w") as f:
            f.write("int keep();\n")
    with open(os.path.join(top, "cli/src/scratch.cpp"), "w") as f:
        f.write(source)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as top:
        tree(top, CLEAN)
        if list(check.findings(top)):
            failures.append("the writes given a hold were named: " + "; ".join(check.findings(top)))
    for name, source in RAW:
        with tempfile.TemporaryDirectory() as top:
            tree(top, source)
            if not any("scratch.cpp" in hit for hit in check.findings(top)):
                failures.append(f"{name}: not named")
    for failure in failures:
        print(failure)
    print(f"{len(RAW) + 1 - len(failures)} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
