#pragma once
// The try environments document built into the programs: the environments in which the lab's
// site can be tried (applications, products, platform, ready-made scenarios, sign-in, checks).
// The command-line program and the desktop program each read their own sections of the one text.

#include <string_view>

namespace tavrel {

/// The built-in text ("portal/catalog/try.yaml" of the portal's tree).
std::string_view builtin_try_file();

}  // namespace tavrel
