#pragma once
// A folder of one run's own in the system's temporary folder: made new under a name nobody can
// guess, owner-only, and removed with everything in it when the holder ends.

#include <filesystem>

namespace tavrel {

class PrivateFolder {
 public:
  /// `prefix` begins its name; the path is empty when no folder could be made.
  explicit PrivateFolder(const char* prefix);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrel
