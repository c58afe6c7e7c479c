#pragma once
// A folder of one run's own in the system's temporary folder: made new under a name nobody can
// guess, owner-only, held open (held_folder.hpp) so that every act in it goes through the folder
// made, and removed with everything in it when the holder ends.

#include <optional>
#include <string>

#include "cli/src/base/store/held_folder.hpp"

namespace tavrel {

class PrivateFolder {
 public:
  /// `prefix` begins its name; none is held when no folder could be made.
  explicit PrivateFolder(const char* prefix);
  ~PrivateFolder();
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

  /// The folder made, held; none when it could not be made. A child that must be handed its
  /// path takes it through `own_path(OwnFolder::kRunsPrivate)`.
  const HeldFolder* folder() const { return folder_ ? &*folder_ : nullptr; }

 private:
  std::optional<HeldFolder> parent_;  // the temporary folder it was made in, which removes it
  std::string name_;
  std::optional<HeldFolder> folder_;
};

}  // namespace tavrel
