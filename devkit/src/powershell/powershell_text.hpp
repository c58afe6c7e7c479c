#pragma once
// PowerShell text: single-quoted literals for every value a generated script carries, and the
// reader of the CLIXML error stream that PowerShell prints when its output is redirected.

#include <string>
#include <string_view>

namespace tavrel::powershell {

/// `value` as a PowerShell single-quoted literal, quotes included: the apostrophe and the
/// typographic single quotes U+2018 to U+201B (which PowerShell also reads as quotes) doubled.
/// Nothing else needs escaping inside such a literal. Never fails.
std::string quote_powershell(std::string_view value);

/// `path` named to a cmdlet as it is: "-LiteralPath" and the path `quote_powershell`d. Under -Path,
/// or by position, a cmdlet reads "[", "]", "*" and "?" in it as wildcards.
std::string quote_literal_path(std::string_view path);

/// The guest scripts' quoting inside SQL, as two PowerShell functions: `Lit` makes an N''
/// literal ("'" doubled), `Ident` a bracket identifier ("]" doubled). A script that builds SQL
/// text from values takes these in once, instead of a copy of its own.
inline constexpr std::string_view kSqlQuotingFunctions =
    R"PS(function Lit([string]$s) { "N'" + $s.Replace("'", "''") + "'" }
function Ident([string]$s) { '[' + $s.Replace(']', ']]') + ']' }
)PS";

/// `output` with every CLIXML block replaced by the error and warning texts it carries, one per
/// line; other streams are dropped and plain text around the blocks is kept. Reads truncated and
/// malformed blocks as far as they go. Never fails.
std::string parse_clixml(std::string_view output);

}  // namespace tavrel::powershell
