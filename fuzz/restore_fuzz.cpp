// What `vm restore` reads from outside: a .zip's central directory, and the guest's answers
// (the inspection with each backup's header, the job's state, the stage and the restore
// record). Any bytes give an answer or a refusal and never an exception; an archive gives only
// names that it holds and that end in .bak; a header's database name is made plain.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/hypervisor/site_probes.hpp"
#include "cli/src/vm/restore/restore_guest.hpp"
#include "cli/src/vm/restore/restore_mapping.hpp"
#include "cli/src/vm/restore/restore_proposal.hpp"
#include "fuzz/fuzz_check.hpp"

namespace {

using namespace tavrel;
using namespace tavrel::vm_restore;

void archive(std::string_view bytes) {
  // The archive is read from a file: one in memory, refilled for every input.
  static const int fd = ::memfd_create("tavrel-restore-fuzz", 0);
  if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
    return;
  static const std::filesystem::path path = "/proc/self/fd/" + std::to_string(fd);
  auto names = list_zip_backups(path);
  if (!names) return;
  fuzz::check(names->size() <= bytes.size() / 46, "every name has its directory entry");
  for (const std::string& name : *names) {
    fuzz::check(bytes.find(name) != std::string_view::npos, "a name is one the archive holds");
    fuzz::check(name.size() > 4 && ascii_iequal(std::string_view(name).substr(name.size() - 4), ".bak") &&
                    name.back() != '/',
                "a name is a .bak file");
  }
}

void plain_database(const GuestText& text) {
  auto name = clean_database_name(text);
  if (!name) return;
  fuzz::check(name->size() <= 123 && name->find_first_not_of('_') != std::string::npos, "a plain name is short");
  for (char c : *name) {
    fuzz::check((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_',
                "a plain name has letters, digits, - and _ only");
  }
  fuzz::check(!(name->front() >= '0' && name->front() <= '9') && name->front() != '-', "a plain name starts with a letter or _");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  archive(bytes);
  plain_database(GuestReader::text_of(std::string(bytes)));
  // The guest's answers come as its runner hands them over: decoded as UTF-8.
  const std::string text = utf8_lossy(bytes);
  if (auto inspected = read_guest_answer(GuestAnswer(text), "tavrel-restore|")) {
    for (const Header& header : inspected->items) {
      fuzz::check(is_valid_utf8(quote_guest_line(header.file)), "a header's file is worded in UTF-8");
      if (header.database) plain_database(*header.database);
    }
  }
  if (auto running = parse_running_version(GuestReader::text_of(text))) fuzz::check(!running->second.empty(), "a version has digits");
  if (auto state = read_job_state(GuestAnswer(text))) {
    for (const GuestText& warning : state->second.warnings)
      fuzz::check(is_valid_utf8(quote_guest_line(warning)), "a warning is worded in UTF-8");
  }
  (void)parse_stage_answer(GuestAnswer(text));
  if (auto restored = parse_restored_answer(GuestAnswer(text))) {
    for (const auto& [database, entry] : *restored)
      fuzz::check(is_valid_utf8(quote_guest_line(database)), "a database is worded in UTF-8");
  }
  if (auto status = read_http_status(text)) fuzz::check(*status != 0, "a status read is never 0");
  return 0;
}
