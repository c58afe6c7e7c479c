// What the module folder refuses on Windows: nothing by owner or mode, its rights being its
// access list's, inherited from the program's folder (the held folder refuses a link or junction
// and holds it against deletion and renaming; the lock is the session's named mutex of it).

#include "cli/src/update/module_folder.hpp"

namespace tavrel {

std::optional<std::string> module_folder_not_kept(const HeldFolderStatus&) { return std::nullopt; }

}  // namespace tavrel
