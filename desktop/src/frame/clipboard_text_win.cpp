#include "desktop/src/frame/clipboard_text_win.hpp"

#include <windows.h>

#include <cstring>
#include <string>

namespace tavrel::desktop {
namespace {

// With the clipboard open: `bytes` of `data` placed in `format`. The clipboard owns the memory
// once it takes it; until then it is ours to free.
bool place_clipboard_data(UINT format, const void* data, SIZE_T bytes) {
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (memory == nullptr) return false;
  bool placed = false;
  if (void* into = GlobalLock(memory); into != nullptr) {
    std::memcpy(into, data, bytes);
    GlobalUnlock(memory);
    placed = SetClipboardData(format, memory) != nullptr;
  }
  if (!placed) GlobalFree(memory);
  return placed;
}

}  // namespace

bool place_text_out_of_history(std::wstring_view wide) {
  // A DWORD 0 says "no" to history and to the cloud; the monitors' mark is read by its presence.
  const DWORD no = 0;
  for (const wchar_t* name :
       {L"ExcludeClipboardContentFromMonitorProcessing", L"CanIncludeInClipboardHistory", L"CanUploadToCloudClipboard"}) {
    const UINT format = RegisterClipboardFormatW(name);
    if (format == 0 || !place_clipboard_data(format, &no, sizeof no)) return false;
  }
  const std::wstring text(wide);
  return place_clipboard_data(CF_UNICODETEXT, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
}

}  // namespace tavrel::desktop
