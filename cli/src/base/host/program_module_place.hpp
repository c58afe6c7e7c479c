#pragma once
// What both forms of the module loader share: where a module may be, and the texts of a refusal.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/base/host/program_module.hpp"

namespace tavrel {

/// The folders a module is looked for in, in order: the set folder, the program's folder, the
/// test kit's fallback.
std::vector<std::filesystem::path> program_module_places(const std::filesystem::path& program_folder);

/// `open_program_module` for a program in `program_folder` (empty: none is known).
void* open_program_module_from(const std::filesystem::path& program_folder, const ProgramModule& module,
                               const char* symbol, std::string& error, ModuleBinding binding);

/// "the <name> module <what>: reinstall or update".
std::string module_refusal(const ProgramModule& module, std::string_view what);

/// "the <name> module does not match this program: reinstall or update".
std::string module_mismatch(const ProgramModule& module);

/// Whether `digest` is the digest this build knows for `file_name`.
bool module_digest_matches(std::string_view file_name, std::string_view digest);

}  // namespace tavrel
