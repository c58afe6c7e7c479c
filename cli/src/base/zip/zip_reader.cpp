// Zip archives through the zip module (libzip); the names are judged here, the CRC-32 by
// libzip's reader.

#include "cli/src/base/zip/zip_reader.hpp"

#include <algorithm>
#include <array>
#include <fstream>
#include <mutex>

#include "cli/src/base/host/program_module.hpp"
#include "cli/src/base/store/person_file.hpp"
#include "cli/src/base/store/read_only_file.hpp"
#include "cli/src/base/zip/zip_module.hpp"

namespace tavrel {

namespace fs = std::filesystem;

namespace {

// The outcome of loading the module: either `table` is set, or it is null and `error` says why, so
// callers test `table` first.
struct LoadedZip {
  const TavrelZipTable* table = nullptr;
  std::string error;
};

// Opened once per process and never closed.
const LoadedZip& zip_module() {
  static std::once_flag once;
  static LoadedZip loaded;
  // A failed load counts as done too: the body returns normally, so later calls get the same
  // stored error without trying again.
  std::call_once(once, [] {
    void* entry = open_program_module({"tavrel_zip", "zip"}, kZipModuleEntry, loaded.error);
    if (entry == nullptr) return;
    const TavrelZipTable* table = reinterpret_cast<TavrelZipEntryFn>(entry)();
    // The version is compared before any function of the table is used, because a table of another
    // version may lay its pointers out differently.
    if (table == nullptr || table->version != kZipTableVersion) {
      loaded.error = "the zip module does not match this program: reinstall or update";
      return;
    }
    loaded.table = table;
  });
  return loaded;
}

// The module's reason for the last failure.
struct Reason {
  // Zero-filled, so `str()` finds an empty text and falls back to its fixed message when nothing
  // was written.
  std::array<char, 512> text{};
  char* data() { return text.data(); }
  std::size_t size() const { return text.size(); }
  std::string str() const { return text[0] ? std::string(text.data()) : "unknown zip error"; }
};

}  // namespace

// Owns the file and the archive read from it. The destructor's body runs before the members are
// destroyed, so the archive is closed while `file` is still open. `table` is used only when
// `archive` is set.
struct ZipArchive::Handle {
  explicit Handle(ReadOnlyFile opened) : file(std::move(opened)) {}
  // The archive's one open file: libzip reads it through here, so it must outlive `archive`.
  ReadOnlyFile file;
  const TavrelZipTable* table = nullptr;
  void* archive = nullptr;
  ~Handle() {
    if (archive) table->close(archive);
  }
};

namespace {

// Reads `width` bytes, least significant first, by starting at the highest: 34 12 (hex) with width
// 2 gives 0x1234. The cast keeps bytes of 0x80 and above from being sign-extended. The caller
// checks the bounds.
std::uint32_t little(const std::string& bytes, std::size_t at, int width) {
  std::uint32_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// The stored names as the central directory holds them, byte for byte: libzip turns a NUL byte
// inside a name into a space, which would let such a name pass as safe. None when the directory
// cannot be walked here (a zip64 archive, an archive comment that hides the end record); the
// names libzip gives are then taken as they are.
std::optional<std::vector<std::string>> raw_names(const ReadOnlyFile& in) {
  const std::uint64_t size = in.size();
  // The end record is 22 fixed bytes plus a comment of at most 65535, so it must start within this
  // tail; a shorter file is read whole.
  const std::uint64_t tail_size = std::min<std::uint64_t>(size, 65535 + 22);
  std::string tail(tail_size, '\0');
  if (!in.read_at(size - tail_size, tail_size, tail.data())) return std::nullopt;
  const std::size_t end = tail.rfind(std::string_view("PK\x05\x06", 4));
  // All 22 fixed bytes must be present before the fields at 10, 12 and 16 are read.
  if (end == std::string::npos || end + 22 > tail.size()) return std::nullopt;
  const std::uint32_t count = little(tail, end + 10, 2);
  const std::uint32_t dir_size = little(tail, end + 12, 4);
  const std::uint32_t dir_offset = little(tail, end + 16, 4);
  // All-ones fields mean that the real values are in the zip64 records, which are not read here.
  if (count == 0xffff || dir_size == 0xffffffffu || dir_offset == 0xffffffffu) return std::nullopt;
  std::string dir(dir_size, '\0');
  if (!in.read_at(dir_offset, dir_size, dir.data())) return std::nullopt;
  std::vector<std::string> names;
  std::size_t at = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    // The size test comes first, so the signature and the lengths below are read only from a
    // complete 46-byte header.
    if (at + 46 > dir.size() || dir.compare(at, 4, "PK\x01\x02") != 0) return std::nullopt;
    const std::size_t name_size = little(dir, at + 28, 2);
    // The extra field and the entry comment follow the name and must be skipped to reach the next
    // header: a 5-byte name with 4 extra bytes and no comment moves `at` by 55.
    const std::size_t rest = std::size_t{little(dir, at + 30, 2)} + little(dir, at + 32, 2);
    if (at + 46 + name_size + rest > dir.size()) return std::nullopt;
    names.push_back(dir.substr(at + 46, name_size));
    at += 46 + name_size + rest;
  }
  return names;
}

// The callback handed to the module: `source` is the handle's `file`, and the bool result becomes
// the table's 0 or -1.
int read_opened(void* source, unsigned long long offset, unsigned long long size, void* into) {
  return static_cast<const ReadOnlyFile*>(source)->read_at(offset, size, static_cast<char*>(into)) ? 0 : -1;
}

}  // namespace

std::optional<fs::path> zip_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  if (name.find('\0') != std::string_view::npos || name.find(':') != std::string_view::npos) return std::nullopt;
  fs::path path;
  std::size_t start = 0;
  // Walks the parts between separators: "./a//b/" yields ".", "a", "", "b" and "", which leaves
  // a/b. `start` may equal the size after a trailing separator, giving one last empty part.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    // Refused even where the result would stay inside, as in "a/..", so no part ever has to be
    // resolved against another.
    if (part == "..") return std::nullopt;
    // Going through char8_t makes the path read the bytes as UTF-8 on every platform, not in the
    // local narrow encoding.
    path /= fs::path(std::u8string(reinterpret_cast<const char8_t*>(part.data()), part.size()));
  }
  // Names made only of dropped parts, such as ".", end up here.
  if (path.empty()) return std::nullopt;
  return path;
}

ZipArchive::ZipArchive(std::unique_ptr<Handle> handle, std::vector<ZipEntry> entries, std::uint64_t max_unpacked)
    : handle_(std::move(handle)), entries_(std::move(entries)), max_unpacked_(max_unpacked), left_(max_unpacked) {}
ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
// Defaulted here, where Handle is complete, because unique_ptr needs the full type to delete it.
ZipArchive::~ZipArchive() = default;

std::expected<ZipArchive, std::string> ZipArchive::open(const fs::path& file, std::uint64_t max_unpacked) {
  const LoadedZip& loaded = zip_module();
  if (loaded.table == nullptr) return std::unexpected(loaded.error);
  const TavrelZipTable& table = *loaded.table;
  // Judged where it is opened, as every file a person or a tool call names, and then read only
  // through this one handle: the name is not opened again.
  auto opened = open_person_file(file);
  if (!opened) return std::unexpected(opened.error().message);
  // On the heap, so the address of `file` given to the module stays valid when the ZipArchive is
  // moved.
  auto handle = std::make_unique<Handle>(std::move(*opened));
  Reason reason;
  void* archive = table.open(&handle->file, read_opened, handle->file.size(), reason.data(), reason.size());
  if (!archive) return std::unexpected(reason.str());
  handle->table = &table;
  // From here on, every early return closes the archive through Handle's destructor.
  handle->archive = archive;
  const long long count = table.entry_count(archive, reason.data(), reason.size());
  if (count < 0) return std::unexpected(reason.str());
  const auto raw = raw_names(handle->file);
  std::vector<ZipEntry> entries;
  entries.reserve(static_cast<std::size_t>(count));
  for (long long i = 0; i < count; ++i) {
    const auto index = static_cast<std::uint64_t>(i);
    const char* raw_name = table.entry_name(archive, index, reason.data(), reason.size());
    if (!raw_name) return std::unexpected(reason.str());
    ZipEntry entry;
    entry.name = raw_name;
    // The raw names are matched by position, so they are used only when both counts agree.
    if (raw && raw->size() == static_cast<std::size_t>(count)) entry.name = (*raw)[index];
    entry.index = index;
    entry.folder = !entry.name.empty() && (entry.name.back() == '/' || entry.name.back() == '\\');
    // An unsafe name does not fail the open; its entry is listed with no path, and the caller must
    // check for that.
    entry.path = zip_entry_path(entry.name);
    entries.push_back(std::move(entry));
  }
  return ZipArchive(std::move(handle), std::move(entries), max_unpacked);
}

std::expected<void, std::string> ZipArchive::extract(const ZipEntry& entry, const fs::path& target) {
  const TavrelZipTable& table = *handle_->table;
  Reason reason;
  void* file = table.entry_open(handle_->archive, entry.index, reason.data(), reason.size());
  if (!file) return std::unexpected(entry.name + ": " + reason.str());
  // Created only after the entry has opened, so an entry that cannot be opened leaves a file
  // already at `target` untouched.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  // Whatever stops the copy takes the half-written file with it.
  auto failed = [&](std::string text) -> std::expected<void, std::string> {
    if (file) table.entry_close(file, reason.data(), reason.size());
    out.close();
    std::error_code ec;
    fs::remove(target, ec);
    return std::unexpected(std::move(text));
  };
  if (!out) return failed(target.string() + ": cannot be created");
  std::array<char, 65536> buffer{};
  for (;;) {
    const long long got = table.entry_read(file, buffer.data(), buffer.size(), reason.data(), reason.size());
    if (got < 0) return failed(entry.name + ": " + reason.str());
    if (got == 0) break;
    const auto size = static_cast<std::uint64_t>(got);
    // Tested before writing, against what all extracts so far have left. With a cap of 1048576, a
    // first entry of 614400 bytes leaves 434176, so a second of that size is refused partway.
    // Zeroing `left_` makes every later entry with data fail too; bytes spent by an extract are
    // never given back.
    if (size > left_) {
      left_ = 0;
      return failed(entry.name + ": the archive unpacks to more than " + std::to_string(max_unpacked_) + " bytes");
    }
    left_ -= size;
    out.write(buffer.data(), static_cast<std::streamsize>(got));
    if (!out) return failed(target.string() + ": cannot be written");
  }
  void* done = file;
  // Cleared before closing, so that `failed` does not close the entry a second time.
  file = nullptr;
  if (table.entry_close(done, reason.data(), reason.size()) != 0) return failed(entry.name + ": " + reason.str());
  out.close();
  // Buffered data may reach the disk only on close, so a full disk can show up as late as this.
  if (!out) return failed(target.string() + ": cannot be written");
  return {};
}

}  // namespace tavrel
