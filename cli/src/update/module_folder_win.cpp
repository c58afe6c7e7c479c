// What the module folder refuses on Windows: nothing by owner or mode, its rights being its
// access list's, inherited from the program's folder (the held folder refuses a link or junction
// and holds it against deletion and renaming; the lock is a file in it, held open and shared with
// no one, which every logon session meets).

#include "cli/src/update/module_folder.hpp"

namespace tavrel {

std::optional<std::string> module_folder_not_kept(const HeldFolderStatus&) { return std::nullopt; }

// No lock file is made in a set: a set whose modules a program has open cannot be removed, and
// its removal fails, leaving it for a later update.
bool module_set_in_use(HeldFolder&) { return false; }

}  // namespace tavrel
