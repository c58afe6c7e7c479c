#pragma once
// Opening the program's own shared modules. Heavy libraries (libcurl, libcrypto) cost
// milliseconds to load, so the code that needs them lives in modules beside the program that are
// opened only when first needed; commands that never need them start without them.

#include <string>
#include <string_view>

namespace tavrel {

/// How a module is bound when it is opened.
enum class ModuleBinding {
  /// Every reference of the module and of the libraries it brings, at once: one that cannot be
  /// bound fails the opening.
  kAllAtOpen,
  /// The module's own references at once (it must be linked with `-z now`), those inside the
  /// libraries it brings when each is first called, as in a program linked with them. For a
  /// module whose libraries hold thousands of functions a command never calls.
  kLibrariesOnFirstCall,
};

/// The file name of the program's module `stem` on this system: "lib<stem>.so", "<stem>.dll".
std::string program_module_file(std::string_view stem);

/// Opens module `file_name` from the program's own folder, else from `build_path` (the module
/// in the build tree, for tests and development runs), and returns the address of `symbol`, or
/// null with the reason in `error`. Never searches the working folder or a variable, so nobody
/// can slip another module in. Modules stay open until the process ends. `binding` matters on
/// Linux only.
void* open_program_module(std::string_view file_name, std::string_view build_path,
                          const char* symbol, std::string& error,
                          ModuleBinding binding = ModuleBinding::kAllAtOpen);

}  // namespace tavrel
