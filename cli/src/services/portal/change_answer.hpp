#pragma once
// The answer of a request that changes something: read only through the member that says the
// change happened, which must be there. The answer whole never leaves it but into the result's
// or the failure's data, or into a renderer once that member is known to be there (`shown`), so
// an answer of another shape is never shown as done.

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"

namespace tavrel {

/// What the member that says the change happened holds (`kText`: a text that is not empty;
/// `kTextOrNull`: a text, or null written out, as a setting the change cleared; `kNumberOrNull`:
/// a count, or null written out where the peer could not count; the member itself must be there).
enum class SaidKind { kText, kNumber, kBoolean, kObject, kArray, kAnyValue, kTextOrNull, kNumberOrNull };

/// Whether `value` is of `kind` (a text of `kText` not empty).
bool is_said(const nlohmann::json& value, SaidKind kind);
/// The word for `kind` in an "unexpected answer" message ("text", "number", "list", ...).
std::string_view said_kind_word(SaidKind kind);

/// Whether an answer shown whole says a change happened: an object with a member, other than
/// an object whose only member is the portal's "error" text (null, a list, `{}` say nothing).
bool shows_a_change(const nlohmann::json& answer);

/// The answer of `path`, a change shown whole, when it `shows_a_change`; else the portal's error
/// object's words, or "unexpected answer" (exit 1).
std::expected<nlohmann::json, CommandError> read_change_shown_whole(nlohmann::json answer, std::string_view path);

/// The member that says a command's change happened: its name (or, for an answer that may name
/// it either way, its names in the order they are looked for), its kind, and for a text, the
/// words it may hold (none: any text).
struct ChangeMember {
  std::vector<std::string_view> names;
  SaidKind kind = SaidKind::kText;
  std::vector<std::string_view> words = {};
};

/// A portal's answer to a change, its said member present and of its kind.
class ChangeAnswer {
 public:
  /// The answer of `path` when it carries `member`. Otherwise "unexpected answer", or, when it
  /// carries a text "error", a failure with the portal's words (exit 1).
  static std::expected<ChangeAnswer, CommandError> read(nlohmann::json answer, std::string_view path,
                                                        const ChangeMember& member);

  /// As `read` for an answer that may say the change either way: the first of `members` the
  /// answer carries; when it carries none, the failure of the first.
  static std::expected<ChangeAnswer, CommandError> read_any(nlohmann::json answer, std::string_view path,
                                                            const std::vector<ChangeMember>& members);

  /// The member that says the change happened, as it came.
  const nlohmann::json& said() const { return answer_.at(said_name_); }
  /// `said` of a text member.
  std::string said_text() const;
  /// Which of the member's names the answer used.
  const std::string& said_name() const { return said_name_; }

  /// Another member, read as its Part reads it: null when absent. The said member is only
  /// read through `said`.
  const nlohmann::json& other(std::string_view name) const;

  /// Sets another member of the record (the said member stays as the portal gave it).
  void set_other(std::string_view name, nlohmann::json value);

  /// What `render` makes of the answer whole (a human text, a view of it), its said member there.
  template <class Render>
  auto shown(Render&& render) const {
    return render(static_cast<const nlohmann::json&>(answer_));
  }

  /// Writes the command's result: its data the answer whole, its human text `text`.
  int emit(Output& out, std::string_view text) const { return out.emit_result(answer_, text); }

  /// `error` with the answer whole as its data.
  CommandError with_answer(CommandError error) const;

  /// The answer whole as compact JSON text on one line, for a view that shows it unchanged.
  std::string compact_text() const;

 private:
  ChangeAnswer(nlohmann::json answer, std::string said_name) : answer_(std::move(answer)), said_name_(std::move(said_name)) {}
  nlohmann::json answer_;
  std::string said_name_;
};

}  // namespace tavrel
