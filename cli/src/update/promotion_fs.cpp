#include "cli/src/update/promotion_fs.hpp"

namespace tavrel {

std::error_code WatchedFs::done(std::error_code result, std::string what) {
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
