#pragma once
// The texts of the carried skills that live in their own source files, one function each,
// returning the whole SKILL.md text.

#include <string_view>

namespace tavrel::skill_texts {

/// The `ci` skill.
std::string_view ci();
/// The `loop` skill.
std::string_view loop();
/// The `ops` skill.
std::string_view ops();
/// The `observe` skill.
std::string_view observe();
/// The `sql` skill.
std::string_view sql();
/// The `workstation` skill.
std::string_view workstation();
/// The `dev` skill.
std::string_view dev();
/// The `workspaces` skill.
std::string_view workspaces();
/// The `try` skill.
std::string_view try_skill();
/// The `gitlab` skill.
std::string_view gitlab();
/// The `fix-a-finding` skill.
std::string_view fix_a_finding();
/// The `admin` skill.
std::string_view admin();
/// The `data` skill.
std::string_view data();
/// The `apps` skill.
std::string_view apps();
/// The `delivery` skill.
std::string_view delivery();
/// The `parity` skill.
std::string_view parity();
/// The `evals` skill.
std::string_view evals();

}  // namespace tavrel::skill_texts
