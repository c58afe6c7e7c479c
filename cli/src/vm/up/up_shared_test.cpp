// Passwords, service lines, the memory rule, the margin and the address wait.

#include "cli/src/vm/up/up_shared.hpp"

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

// Checks the shared helpers one by one, mostly at the edges of their rules. The two character
// predicates serve the password test. The memory and margin rules run as tables whose trace names
// the failing row, and the address wait runs on a fake hypervisor that adds up its pauses instead
// of sleeping. Only the folder test touches the disk, in a temporary folder.
bool url_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}
// Stricter than `url_safe`: a login password must not contain "-" or "_".
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

TEST(UpShared, PasswordsHaveTheirForm) {
  const std::string admin = make_admin_password();
  // 43 characters of base64 plus the tail of 4. The size is asserted first because the checks
  // after it index up to position 43.
  ASSERT_EQ(admin.size(), 47u);
  EXPECT_TRUE(std::all_of(admin.begin(), admin.begin() + 43, url_safe));
  EXPECT_TRUE(admin.ends_with(kAdminPasswordTail));
  // Two calls must differ, which would fail if the bytes were left at their zero start.
  EXPECT_NE(admin, make_admin_password());

  const std::string login = generate_password();
  ASSERT_EQ(login.size(), 46u);
  EXPECT_TRUE(std::all_of(login.begin(), login.begin() + 43, alnum));
  // Positions 43 to 45 are the fixed tail: lower, upper, digit.
  EXPECT_TRUE(std::islower(login[43]) && std::isupper(login[44]) && std::isdigit(login[45]));
}

TEST(UpShared, LoginPasswordsSkipBiasedBytesAndUseNoMoreBlocksThanNeeded) {
  // The first block: 248..255 are skipped, 0 is 'A', 61 is '9', 62 wraps to 'A'; then 40 more.
  int blocks = 0;
  auto fill = [&](std::span<std::uint8_t> block) {
    ++blocks;
    std::fill(block.begin(), block.end(), 1);  // 'B'
    if (blocks == 1) {
      block[0] = 248;
      block[1] = 255;
      block[2] = 0;
      block[3] = 61;
      block[4] = 62;
    }
  };
  const std::string password = generate_password_from(fill);
  // Two of the 64 bytes are skipped, which leaves 62 usable for the 43 needed, so one block must
  // do.
  EXPECT_EQ(blocks, 1);
  // If 248 and 255 were not skipped, the password would start with "AH" instead.
  EXPECT_EQ(password.substr(0, 4), "A9AB");
  EXPECT_EQ(password.substr(43), kLoginPasswordTail);
}

TEST(UpShared, ServiceReportReadsItsLines) {
  // The lines mix endings and outer spaces, which must not end up in the names. "note" lacks the
  // prefix, and the started line with A and B has one field too many, so both are left out.
  auto report = parse_service_report(GuestAnswer(
      "svc|started|W3SVC\r\n  svc|stopped|MSSQLSERVER|timed out  \nnote\nsvc|started|A|B\nsvc|stopped|Ovantis\n"));
  EXPECT_EQ(report.started, std::vector<GuestText>{GuestReader::text_of("W3SVC")});
  const std::vector<std::pair<GuestText, GuestText>> stopped{{GuestReader::text_of("MSSQLSERVER"), GuestReader::text_of("timed out")},
                                                             {GuestReader::text_of("Ovantis"), GuestText()}};
  EXPECT_EQ(report.stopped, stopped);
}

TEST(UpShared, MemoryRule) {
  struct Case {
    std::string name;
    MemoryRead read;
    std::uint64_t need, margin;
    std::string want;  // "ok" or "E<code>: <message>"
  };
  // The first two rows stand on either side of the limit: 10240 - 2048 = 8192 meets 6144 + 2048,
  // and 8191 does not. In the saturating row the requirement stops at the largest value, which the
  // free memory equals.
  const Case cases[] = {
      {"exactly need plus margin passes", MemoryRead(std::pair<std::uint64_t, std::uint64_t>(10240, 2048)), 6144, 2048, "ok"},
      {"one MiB less is refused", MemoryRead(std::pair<std::uint64_t, std::uint64_t>(10239, 2048)), 6144, 2048,
       "E5: Not enough memory for dev1: 8191 MiB free (available 10239 MiB minus 2048 MiB the running VMs may still "
       "take), 6144 MiB for the VM plus the 2048 MiB margin"},
      {"growth beyond available floors at 0", MemoryRead(std::pair<std::uint64_t, std::uint64_t>(100, 500)), 0, 1,
       "E5: Not enough memory for dev1: 0 MiB free (available 100 MiB minus 500 MiB the running VMs may still take), "
       "0 MiB for the VM plus the 1 MiB margin"},
      {"need plus margin saturates", MemoryRead(std::pair<std::uint64_t, std::uint64_t>(~0ull, 0)), ~0ull, 5, "ok"},
      {"an unreadable memory refuses", std::unexpected(std::string("virsh did not start")), 1, 1,
       "E5: Cannot read the memory of this machine (virsh did not start): refusing to start dev1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_memory_for_vm(c.read, c.need, c.margin, "dev1");
    // Folds success and failure into one string, so a row checks the exit code and the message
    // together.
    EXPECT_EQ(got ? "ok" : "E" + std::to_string(got.error().code) + ": " + got.error().message, c.want);
  }
  // 1000 MiB free against 4096 + 2048 = 6144 is refused; the checks below look at the hint and
  // data that the table leaves out.
  auto refused = check_memory_for_vm(MemoryRead(std::pair<std::uint64_t, std::uint64_t>(1000, 0)), 4096, 2048, "dev1");
  ASSERT_FALSE(refused);
  // The VM to stop is another one than the VM refused.
  EXPECT_EQ(refused.error().next,
            "close programs or stop a VM (tavrel vm stop <name>), or give it less with --memory (not below the "
            "image's minimum)");
  // Compares the complete object, so an added or renamed key fails here.
  EXPECT_EQ(*refused.error().data, (nlohmann::json{{"reason", "memory"}, {"free_mib", 1000}, {"available_mib", 1000},
                                                   {"growth_mib", 0}, {"need_mib", 4096}, {"margin_mib", 2048}}));
  // The helper works on its own copy of the error, so `refused` stays as it was.
  EXPECT_EQ(add_memory_minimum(refused.error(), 4096).data->at("min_mib"), 4096);
  EXPECT_FALSE(add_memory_minimum(with_error_data(new_command_error(1, "x"), {{"reason", "disk"}}), 4096)
                   .data->contains("min_mib"));
  // An error without data stays without data; none is created just to hold the minimum.
  EXPECT_FALSE(add_memory_minimum(new_command_error(1, "x"), 4096).data);
}

TEST(UpShared, MarginOfTheSetting) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t want;
  };
  // The setting is in GiB and the result in MiB: 1.5 gives 1536. Negative, non-numeric and
  // non-finite values fall back to 2048, while 0 is accepted as no margin. Fractions round up, so
  // half a MiB (0.00048828125) gives 1, and 1e300 stops at the largest value.
  const Case cases[] = {{std::nullopt, 2048}, {"", 2048},   {"1.5", 1536},         {"0", 0},
                        {"-1", 2048},        {"abc", 2048}, {"inf", 2048},         {"NaN", 2048},
                        {" 3 ", 3072},       {"0.0009765625", 1}, {"0.00048828125", 1}, {"1e300", ~0ull}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.value.value_or("<unset>")));
    EXPECT_EQ(margin_mib_of(c.value), c.want);
  }
}

TEST(UpShared, AddressWaitAsksTwelveTimesAtMost) {
  testing::FakeHypervisor never;
  never.vms["dev1"] = {true, std::nullopt};
  EXPECT_EQ(wait_vm_address(never, "dev1"), std::nullopt);
  EXPECT_EQ(std::count(never.log.begin(), never.log.end(), "status dev1"), 12);
  // Twelve asks have eleven pauses of 10 seconds between them; a pause after the last ask would
  // make this 120000.
  EXPECT_EQ(never.slept_ms, 110000);

  testing::FakeHypervisor third;
  third.vms["dev1"] = {true, std::nullopt};
  // The fake hands out these addresses one per ask, so the third ask succeeds after two pauses.
  third.addresses = {std::nullopt, std::nullopt, "192.168.122.40"};
  EXPECT_EQ(wait_vm_address(third, "dev1"), "192.168.122.40");
  EXPECT_EQ(third.slept_ms, 20000);

  testing::FakeHypervisor last;  // an address on the twelfth ask still counts
  last.vms["dev1"] = {true, std::nullopt};
  // Eleven empty answers use up all but the last ask.
  last.addresses = std::deque<std::optional<std::string>>(11, std::nullopt);
  last.addresses.push_back("10.0.0.5");
  EXPECT_EQ(wait_vm_address(last, "dev1"), "10.0.0.5");
}

TEST(UpShared, RemovingAFolderThatIsNotThereSucceeds) {
  testing::TempDir dir;
  // Nothing has been written yet, so the VM's folder does not exist. The removal takes the VM's
  // lock as an argument, so a caller has to hold it first.
  EXPECT_TRUE(remove_vm_dir(lock_vm(dir.path(), "dev1").value(), dir.path()));
  dir.write("vms/dev1/vm.json", "{}");
  EXPECT_TRUE(remove_vm_dir(lock_vm(dir.path(), "dev1").value(), dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir.file("vms/dev1")));
}

}  // namespace
}  // namespace tavrel
