// What the module folder refuses on Windows: nothing by owner or mode, its rights being its
// access list's, inherited from the program's folder (the held folder refuses a link or junction
// and holds it against deletion and renaming; the lock is a file in it, held open and shared with
// no one, which every logon session meets).

#include "cli/src/update/module_folder.hpp"

namespace tavrel {

std::optional<std::string> module_folder_not_kept(const HeldFolderStatus&) { return std::nullopt; }

// No lock file is made in a set: every program running on a set holds its module files open,
// shared for reading only (`hold_program_module_set`), so the set's removal fails and the set
// stays in the record for a later update.
bool module_set_in_use(HeldFolder&) { return false; }

}  // namespace tavrel
