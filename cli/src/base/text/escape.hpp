#pragma once
// Escaping a text for use between double quotes (labels, quoted values in generated lines, TOML
// strings), the characters an XML 1.0 document may hold, and outside text shown in Markdown as
// nothing but text.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

/// A systemd unit's Exec command line: the program's path and each argument in double quotes (an
/// argument of letters, digits and "-" alone as it stands), a "%" written "%%" (which systemd
/// fills in otherwise), and in an argument "$" written "$$" and "\" and a double quote behind a
/// backslash. Empty where systemd could not take it as given: a text not
/// UTF-8 or holding a control character (a line feed would start a setting of its own), or a
/// program path with "\" or a double quote, which systemd refuses in an executable's name.
std::optional<std::string> systemd_exec_line(std::string_view program, const std::vector<std::string>& args);

/// How a "%" of the value reaches systemd: as a "%" of the value (written "%%"), or as written,
/// a "%" sequence systemd fills in (words taken from a unit's own line, where it filled them in).
enum class UnitPercent { kLiteral, kFilledIn };

/// A systemd unit's Environment= setting of one variable, `Environment="NAME=value"`, so that the
/// variable gets `value` as written: "\" and a double quote behind a backslash (systemd
/// reads C escapes there, and a bare quote ends the assignment), a "%" as `percent` says. Empty
/// where systemd could not take it as given: a name that is no variable name (letters, digits and
/// "_", not a digit first), a value not UTF-8 or holding a control character.
std::optional<std::string> systemd_environment_line(std::string_view name, std::string_view value,
                                                    UnitPercent percent = UnitPercent::kLiteral);

/// "\" becomes "\\", a double quote becomes \", a line feed becomes one space; carriage returns
/// and tabs are kept.
std::string escape_quotes(std::string_view text);

/// `text` as a TOML basic string, double quotes included: the backslash and the double quote
/// escaped, the controls U+0000 to U+001F and U+007F as \b, \t, \n, \f, \r or \uXXXX, each
/// ill-formed UTF-8 sequence as U+FFFD, so that no value can end the string or the line.
std::string toml_basic_string(std::string_view text);

/// `text` with every character an XML 1.0 document may not hold replaced by U+FFFD: the C0
/// controls but tab, line feed and carriage return, U+FFFE and U+FFFF, and each ill-formed
/// UTF-8 sequence. Every writer of XML passes outside text through it before its own quoting.
std::string xml_characters(std::string_view text);

/// `text` as a Markdown code span on one line: line breaks become spaces, the fence is longer
/// than any run of backticks inside, and `in_table` escapes "|" so the span stays in its cell.
/// Inside it GitLab reads no mention, reference, link, image, HTML or quick action: every text a
/// job, a log or an agent wrote goes into a note or a description this way.
std::string markdown_code(std::string_view text, bool in_table = false);
/// Each text as `markdown_code` shows it, joined with ", ".
std::string markdown_code_list(const std::vector<std::string>& texts);
/// `body` as a fenced code block: the fence is longer than any run of backticks in it (three at
/// least), `info` follows the opening fence, and a line break ends the body before the closing
/// fence, so no line inside can end the block.
std::string markdown_code_block(std::string_view info, std::string_view body);
/// A web address a peer gave, for a note: as written when it is "http://" or "https://" followed by
/// nothing but letters, digits and -._~/:%?=&#+,; (GitLab links it and reads nothing in it), else as
/// `markdown_code` shows it.
std::string markdown_web_address(std::string_view address);

}  // namespace tavrel
