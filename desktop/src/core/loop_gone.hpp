#pragma once
// What a call handed to the tray's main loop answers once that loop has ended, on every system.

namespace tavrel::desktop {

inline constexpr const char* kLoopGone = "the tray's window is gone";

}  // namespace tavrel::desktop
