#pragma once
// Pieces the long tasks use around their command-line runs: the progress handler that opens a
// sign-in page the program asks for, the choice of the checks that `doctor --fix` mends, and the
// observer that sends each change of a task to a page.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/src/tray/task.hpp"

namespace tavrel::desktop {

/// Opens an address; the error is the reason it did not open.
using AddressOpener = std::function<std::expected<void, std::string>(const std::string&)>;

/// For an "action" line whose data is of kind "browser", not `opened` by the program and with a
/// text `url`: opens the url, logging "the sign-in page did not open: REASON" on a failure.
/// Every other line is left alone.
void open_sign_in_page(const AddressOpener& opener, const nlohmann::json& line);

/// A failed check that `tavrel doctor --fix` mends (exactly that fix command).
bool fixed_by_doctor_fix(const nlohmann::json& check);

/// Sends one task event to a page: (event name, payload).
using PageEventSender = std::function<void(std::string_view, const nlohmann::json&)>;

/// Sends the task's JSON (null when it cannot be written) to the page as a "task" event.
void send_task_to_page(const PageEventSender& send, const Task& task);

}  // namespace tavrel::desktop
