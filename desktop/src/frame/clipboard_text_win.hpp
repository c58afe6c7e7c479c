#pragma once
// The Windows clipboard's copy of a text, kept out of the stores that outlive it.

#include <string_view>

namespace tavrel::desktop {

/// With the clipboard open and emptied by this thread: `wide` placed as Unicode text, marked
/// first as a copy that clipboard history (Win+V), the cloud clipboard and clipboard monitors
/// leave alone, so that taking it off the clipboard takes it off for good. False when a mark or
/// the text could not be placed (the caller empties the clipboard again).
bool place_text_out_of_history(std::wstring_view wide);

}  // namespace tavrel::desktop
