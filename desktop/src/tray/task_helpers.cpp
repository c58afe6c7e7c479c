/*
 * Picks out what matters in JSON from command-line runs whose shape may vary. Lookups go through
 * member(), which gives null for an absent key or a non-object, and text_is() counts null as no
 * match, so an odd line or check ends in an early return or false instead of an exception.
 */
#include "desktop/src/tray/task_helpers.hpp"

#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/log.hpp"

namespace tavrel::desktop {
namespace {

// The pointer aims into `value` and is good only while that JSON lives unchanged.
const nlohmann::json* member(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

bool text_is(const nlohmann::json* value, std::string_view text) {
  return value && value->is_string() && value->get_ref<const std::string&>() == text;
}

}  // namespace

void open_sign_in_page(const AddressOpener& opener, const nlohmann::json& line) {
  if (!text_is(member(line, "type"), "action")) return;
  const nlohmann::json* data = member(line, "data");
  if (!data || !text_is(member(*data, "kind"), "browser")) return;
  const nlohmann::json* opened = member(*data, "opened");
  // An `opened` that is absent or not a boolean counts as false, so the page still opens.
  if (opened && opened->is_boolean() && opened->get<bool>()) return;
  const nlohmann::json* url = member(*data, "url");
  if (!url || !url->is_string() || !opener) return;
  // Only a web page: the opener also takes editor links, which a renewal never asks for.
  auto address = check_https_address(url->get_ref<const std::string&>());
  if (!address) {
    log_line("the sign-in page did not open: " + address.error());
    return;
  }
  if (auto done = opener(*address); !done) log_line("the sign-in page did not open: " + done.error());
}

bool fixed_by_doctor_fix(const nlohmann::json& check) {
  const nlohmann::json* fix = member(check, "fix");
  return text_is(member(check, "state"), "fail") && fix && text_is(member(*fix, "command"), "tavrel doctor --fix");
}

void send_task_to_page(const PageEventSender& send, const Task& task) {
  if (!send) return;
  nlohmann::json value;
  try {
    // Only the conversion is guarded: an exception from `send` itself reaches the caller.
    value = task_to_json(task);
  } catch (const std::exception&) {
    value = nullptr;
  }
  send("task", value);
}

}  // namespace tavrel::desktop
