#pragma once
// The checks every value from a page passes before it goes into a command line or to the
// system's opener: a plain name, a folder, a secure web address, and the addresses the program
// opens at all.

#include <expected>
#include <string>
#include <string_view>

namespace tavrel::desktop {

/// The address the share page is served at on this computer.
inline constexpr std::string_view kSharePageAddress = "http://127.0.0.1:39751/";

/// `text` when it is 1 to 64 bytes of ASCII letters, digits, '+', '-', '.' and '_' not beginning
/// with '-' and not dots alone (".", ".."); else `"TEXT" is not a plain name` with TEXT quoted and
/// escaped.
std::expected<std::string, std::string> check_name_arg(std::string_view text);

/// A component's id as `components update` takes it: a plain name (`check_name_arg`), or
/// "vm-image:" and the plain name of the image's variant; else the plain name's refusal of the
/// whole text.
std::expected<std::string, std::string> check_component_id(std::string_view text);

/// Whether `text` is a whole path of this system: from "/"; on Windows from a drive's root
/// ("C:\\" or "C:/") or a share ("\\\\host\\..."). A relative path, which a child reads against
/// this process's folder, is none, nor one beginning with '-'.
bool is_whole_path(std::string_view text);

/// `text` when it is a whole path of this system (from "/"; on Windows from a drive's root,
/// "C:\\" or "C:/", or a share, "\\\\host\\...") with no control character; else `"TEXT" is not a
/// valid folder path`. A relative path, which a child would read against this process's folder,
/// never passes, nor one beginning with '-'.
std::expected<std::string, std::string> check_folder_path(std::string_view text);

/// `text` when it is 1 to 1024 bytes, does not begin with '-' and holds no control character;
/// else `"TEXT" is not a valid value` (TEXT its first 64 bytes, quoted and escaped).
std::expected<std::string, std::string> check_text_arg(std::string_view text);

/// A text for the clipboard, which holds only what the pages show of it: valid UTF-8 whose every
/// character shows as itself (a line break and a tab aside), so that what is pasted, into a
/// shell or anywhere, is what the person read. A control (an escape, a carriage return), a format
/// character (a direction override, a zero-width joiner), private use, a line or paragraph
/// separator or a noncharacter refuses the whole text, with `kHiddenInCopy`.
std::expected<void, std::string> check_shown_text(std::string_view text);
inline constexpr std::string_view kHiddenInCopy = "the text holds characters that are not shown: it is not copied";

/// `text` when it is an https address with a host part, no user name or password before it, and
/// only the characters of a plain address (`is_uri_text`: no blank, control, format character,
/// quote, angle bracket, backslash or backtick); else "only https addresses are opened", "not a
/// web address" or "an address that carries a user name or a password is not opened".
std::expected<std::string, std::string> check_https_address(std::string_view text);

/// Whether `text` is one of the editor links the program makes, in VS Code's or Cursor's scheme
/// ("vscode://" or "cursor://"): "file/PATH" with a PATH that names no other computer's share
/// (not first '/' or "%2F", no '\' or "%5C"), or "vscode-remote/ssh-remote+ALIAS/PATH" with the
/// alias of the program's SSH entry for an editor ("tavrel-vm-" and 16 lower-case hex digits);
/// the characters of a web address (`check_https_address`) but '?' and '#'. An extension's handler
/// ("vscode://PUBLISHER.NAME/...") is none.
bool is_editor_link(std::string_view text);

/// The address the opener is handed for `text`: the share page for "tavrel:share", an address
/// `check_https_address` accepts, or an editor link (`is_editor_link`). Otherwise "only https,
/// vscode, and cursor addresses are opened", the refusal of an https address with a user name or
/// password, or "not a valid address" for another link in the editors' schemes.
std::expected<std::string, std::string> address_to_open(std::string_view text);

}  // namespace tavrel::desktop
