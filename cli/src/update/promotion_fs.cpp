/*
 * Supplies the parts of the promotion file layer that need no disk access: an error value for
 * short writes, a search of mount table text, and a wrapper that counts changes. Each changing
 * call on the wrapper goes to the inner object first, and its result then passes through one
 * shared step that counts, notifies and returns it unchanged.
 */
#include "cli/src/update/promotion_fs.hpp"

namespace tavrel {
namespace {

class ShortWriteCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "promotion write"; }
  std::string message(int) const override { return "failed to write whole buffer"; }
};

}  // namespace

std::error_code short_write_error() {
  // Error categories compare by address, so one static instance keeps equal errors equal and
  // outlives every code that points to it.
  static const ShortWriteCategory category;
  // The value must be nonzero, since an error_code of 0 tests as success.
  return {1, category};
}

bool mountinfo_lists(std::string_view mountinfo, const std::filesystem::path& path) {
  // Normalizing is purely textual: "/a/../b" becomes "/b", but links are not resolved.
  const std::string wanted = path.lexically_normal().string();
  std::size_t start = 0;
  while (start < mountinfo.size()) {
    std::size_t end = mountinfo.find('\n', start);
    if (end == std::string_view::npos) end = mountinfo.size();
    const std::string_view line = mountinfo.substr(start, end - start);
    start = end + 1;
    // "id parent major:minor root mount-point options ...": the fifth field.
    std::size_t at = 0;
    for (int field = 0; field < 4 && at != std::string_view::npos; ++field) {
      at = line.find(' ', at);
      if (at != std::string_view::npos) ++at;
    }
    if (at == std::string_view::npos) continue;
    const std::string_view escaped = line.substr(at, line.find(' ', at) - at);
    std::string point;
    for (std::size_t i = 0; i < escaped.size(); ++i) {
      const auto octal = [](char c) { return c >= '0' && c <= '7'; };
      if (escaped[i] == '\\' && i + 3 < escaped.size() && octal(escaped[i + 1]) && octal(escaped[i + 2]) &&
          octal(escaped[i + 3])) {
        // For "\040" this gives 0*64 + 4*8 + 0 = 32, a space; the loop's own increment then skips
        // the last digit.
        point += static_cast<char>((escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 + (escaped[i + 3] - '0'));
        i += 3;
      } else {
        point += escaped[i];
      }
    }
    if (point == wanted) return true;
  }
  return false;
}

std::error_code WatchedFs::done(std::error_code result, std::string what) {
  // Failed operations count too, so numbering follows attempts.
  ++count_;
  if (watcher_) watcher_(count_, what);
  return result;
}

std::error_code WatchedFs::create(const std::filesystem::path& path, std::string_view bytes, CreateMode mode) {
  return done(inner_.create(path, bytes, mode), "create " + path.filename().string());
}

std::error_code WatchedFs::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return done(inner_.rename(from, to), "rename " + from.filename().string() + " " + to.filename().string());
}

std::error_code WatchedFs::link(const std::filesystem::path& from, const std::filesystem::path& to) {
  return done(inner_.link(from, to), "link " + from.filename().string() + " " + to.filename().string());
}

std::error_code WatchedFs::remove(const std::filesystem::path& path) {
  return done(inner_.remove(path), "remove " + path.filename().string());
}

}  // namespace tavrel
