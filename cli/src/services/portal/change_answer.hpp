#pragma once
// The answer of a request that changes something, proven by what must be there: the member that
// says the change happened, present, of its kind and not empty (`ChangeAnswer`), or, for an
// answer shown whole, an answer that says something and bears no mark of a refusal
// (`ShownChange`). The answer whole never leaves them but into the result's or the failure's
// data, or into a renderer once its proof is read (`shown`), so an answer of another shape is
// never shown as done.

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/output/output.hpp"

namespace tavrel {

/// What the member that says the change happened holds (`kText`: a text that is not empty;
/// `kObject`: an object with a member; `kAnyValue`: any value but null, an empty text and an
/// empty object, so false and 0 stay values; `kTextOrNull`: a text, or null written out, as a
/// setting the change cleared; `kNumberOrNull`: a count, or null written out where the peer
/// could not count; the member itself must be there).
enum class SaidKind { kText, kNumber, kBoolean, kObject, kArray, kAnyValue, kTextOrNull, kNumberOrNull };

/// Whether `value` is of `kind` (a text of `kText` not empty).
bool is_said(const nlohmann::json& value, SaidKind kind);
/// The word for `kind` in an "unexpected answer" message ("text", "number", "list", ...).
std::string_view said_kind_word(SaidKind kind);

/// The failure the portal's error object (`records::is_error_object`) in a 2xx answer says: its
/// "error" text, or the "message" text under "error", its "next" text as the hint; else
/// "<path>: unexpected answer (an error object)" (exit 1). None for an answer that is no error
/// object.
std::optional<CommandError> error_object_refusal(const nlohmann::json& answer, std::string_view path);

/// As `error_object_refusal` for a read's 2xx answer, which may be a record with an "error"
/// member of its own (a failed run's reason): only the error object alone fails, an object whose
/// "error" holds its words (a text, or a "message" text under it) and whose other members are
/// only "code", "reason", "message", "detail" and "next", the body kept as the failure's data.
/// None for any other answer.
std::optional<CommandError> read_error_refusal(const nlohmann::json& answer, std::string_view path);

/// The answer of a change shown whole (one whose command shows the answer as it came, its Part
/// naming no member of it), made only by `read`: one reading for the portal's changes, the
/// fleet's and every other family's.
class ShownChange {
 public:
  /// `answer` of `path` when it shows a change: an object or a list that holds a value (a
  /// number, a truth value or a text that is not empty, at any depth: one made only of nulls,
  /// empty texts, empty lists and empty objects says nothing) and, for an object, bears no mark
  /// of a refusal (`refusal`) and holds something beyond the words of a message ("message",
  /// "detail", "next"). Otherwise the refusal's words, or "unexpected answer" (exit 1).
  static std::expected<ShownChange, CommandError> read(nlohmann::json answer, std::string_view path);

  /// The failure `answer` says when it bears a refusal's mark: the error object, an "errors"
  /// member that holds something, "ok" false, or a "code" text with a "message" text (the
  /// fleet's refusal, whatever else it carries); its words (the "error", "errors", "message" or
  /// "detail" text, "next" as the hint) or "unexpected answer (a refusal)". None otherwise.
  static std::optional<CommandError> refusal(const nlohmann::json& answer, std::string_view path);
  /// As `read` for a command that reads each member of the answer with a default of its own, so
  /// that a missing member is no failure: any answer but none (exit 1, "unexpected answer") and
  /// one that bears a refusal's mark (`refusal`), which fails with the refusal's words.
  static std::expected<ShownChange, CommandError> read_with_defaults(nlohmann::json answer, std::string_view path);

  /// The answer whole, as it came.
  const nlohmann::json& whole() const { return answer_; }
  /// Writes the command's result: its data the answer whole, its human text `text`.
  int emit(Output& out, std::string_view text) const { return out.emit_result(answer_, text); }

 private:
  explicit ShownChange(nlohmann::json answer) : answer_(std::move(answer)) {}
  nlohmann::json answer_;
};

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
  /// is the portal's error object with words, a failure with them (exit 1).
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
