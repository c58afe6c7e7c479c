#pragma once
// Unicode's full case mapping of a text (ICU, in a module opened on first use).

#include <string>
#include <string_view>

namespace tavrel {

/// `text` upper-cased by Unicode's full mapping in no language's special form: a letter may
/// become several ("ß" SS, "ﬁ" FI, "ŉ" ʼN), the rest stays. An ill-formed byte of `text` reads
/// as U+FFFD. Throws ProgramModuleError when the case module cannot be opened, and
/// std::runtime_error when ICU fails.
std::string unicode_upper(std::string_view text);

}  // namespace tavrel
