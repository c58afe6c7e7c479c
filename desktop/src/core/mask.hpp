#pragma once
// The one mask for the free texts the command-line program writes (check summaries, task log
// lines) before they are shown, kept or reported: the value after a word or an option naming a
// secret ("password:", "--password"), the user-info of an address ("https://USER:PASSWORD@"), and
// any word shaped like the code host's personal access tokens, become "[hidden]".

#include <string>
#include <string_view>

namespace tavrel::desktop {

/// The text with each secret value replaced by "[hidden]"; split and joined at single spaces.
std::string mask_secret_values(std::string_view text);

/// An address the desktop opens (a sign-in page, a site) as the record keeps it: a single word
/// keeps its query and path whole, which the page must open as they are, and only its user-info
/// becomes "[hidden]"; any other text is masked as `mask_secret_values` masks it.
std::string mask_address(std::string_view text);

}  // namespace tavrel::desktop
