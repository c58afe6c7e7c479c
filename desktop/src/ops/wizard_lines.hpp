#pragma once
// The lines `setup` and `vm up` print while they work, turned into the wizard page's "wizard"
// events; the sign-in page opener of the desktop's sign-in task.

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel::desktop {

/// Opens an address in the person's browser; the error text.
using UrlOpener = std::function<std::expected<void, std::string>(std::string_view)>;
/// Sends one "wizard" event to the page: the event's JSON text, as `wizard_event_text` writes it.
using WizardEmit = std::function<void(std::string_view event)>;

/// The event of one line of the program, or none (a result line, an unknown type, an action
/// without an https address).
std::optional<nlohmann::json> read_setup_lines(const nlohmann::json& line);

/// The text of an event as the page gets it: compact JSON, members in the order of their names,
/// bytes that are not UTF-8 replaced.
std::string wizard_event_text(const nlohmann::json& event);

/// Makes `out` the text of `line`'s event, written without making the event: the same text as
/// `wizard_event_text` of `read_setup_lines`. False, `out` empty, when the line has no event.
bool write_setup_event(std::string& out, const nlohmann::json& line);

/// What the setup run's line callback works with.
struct SetupLineContext {
  UrlOpener open;
  WizardEmit emit;
  /// The run's steps that tell which one failed ({name, state}): the last failed one, then the
  /// last one when it came later; the callback sets them under `mutex`.
  std::mutex mutex;
  nlohmann::json steps = nlohmann::json::array();
  /// The room the events' text is written in, kept from one line to the next.
  std::string text;
};

/// The setup run's callback: opens the sign-in and browser pages the line announces (the event
/// then says whether the browser was asked), keeps step events, emits the event.
void on_setup_line(SetupLineContext& context, const nlohmann::json& line);

/// The site run's callback: emits the event, opens nothing.
void on_site_line(const WizardEmit& emit, const nlohmann::json& line);

/// What the sign-in task's callback works with: the last opening's outcome (none: fine).
struct SigninPageContext {
  UrlOpener open;
  std::mutex mutex;
  std::optional<std::string> outcome;
};

/// The sign-in task's callback: an action line's verification address (the complete one first)
/// is opened when it is an https address; the slot takes the check's or the opener's error, or
/// none.
void open_signin_page(SigninPageContext& context, const nlohmann::json& line);

}  // namespace tavrel::desktop
