#pragma once
// The try environments file built into the program: the environments in which the lab's site
// can be tried (applications, products, ready-made scenarios, sign-in, checks). The program
// reads only its `users` section: how to list a VM's site users and where their passwords go.

#include <expected>
#include <string_view>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/try_document/try_document.hpp"
#include "devkit/src/try_users/try_users.hpp"

namespace tavrel {

/// Its `users` section; a text the reader refuses fails with "portal/catalog/" and the reader's
/// error (exit code 1).
std::expected<devkit::Users, CommandError> builtin_try_environments();

}  // namespace tavrel
