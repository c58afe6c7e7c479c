#include "desktop/src/platform/lock_watch.hpp"

namespace tavrel::desktop {

// The Windows form (a hidden window for the session-change and power notifications) belongs
// with the Windows tray, which is not part of this build: the watch ends at once.
SessionLockWatch::~SessionLockWatch() { thread_.join(); }

void SessionLockWatch::run() { set_ready(false); }

}  // namespace tavrel::desktop
