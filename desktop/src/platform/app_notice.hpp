#pragma once
// A system notice of a desktop window process (the setup wizard's), apart from the tray's icon:
// a title, a body and one button. app_notice_gtk.cpp is the Linux form (libnotify on the main
// loop), app_notice_win.cpp the Windows one.

#include <expected>
#include <functional>
#include <string>

namespace tavrel::desktop {

/// Shows a notice under the application's id. Where the notification server offers buttons it
/// has one, labelled `button`, whose use runs `on_open` on the main loop. The system's text when
/// the notice cannot be shown.
std::expected<void, std::string> show_app_notice(const std::string& title, const std::string& body,
                                                 const std::string& button, std::function<void()> on_open);

}  // namespace tavrel::desktop
