#pragma once
// Text from inside a VM (its agent's answer, a guest script's output, a PowerShell Direct
// session's errors) or from a local peer (the share connector), as it stands under a message of
// the program's own.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavrel {

/// The only kinds of word a guest's text may leave `GuestText` as: a rule of the program's own,
/// never one a caller writes.
enum class GuestWord {
  /// A VM's name (`is_vm_name`).
  kVmName,
  /// A plain name (`is_plain_name`: a database's or an app's name).
  kPlainName,
  /// 1 to 200 printable ASCII characters and no blank (a version, a digest).
  kToken,
};

/// What a script in a guest printed on its standard output, as the host read it (`run_in_guest`, a
/// guest channel's `run_script`).
/// Nothing reads it but `GuestReader`: whatever a caller takes out of it is `GuestText`, a number,
/// a flag or a word of one of the program's rules.
class GuestAnswer {
 public:
  GuestAnswer() = default;
  /// What the guest printed, as it came (a host's reading, or a test's stand-in for one).
  explicit GuestAnswer(std::string output) noexcept : output_(std::move(output)) {}
  /// Whether the guest printed exactly `other`.
  bool operator==(std::string_view other) const noexcept { return output_ == other; }

 private:
  friend struct GuestReader;
  std::string output_;
};

/// Text a guest or a local peer wrote: a marker line of a guest script, a field of its answer, a
/// connector's answer. It is compared, checked and passed on as JSON only inside a `GuestRecord`
/// (it has no conversion to a plain JSON value), and becomes a message's text only through
/// `quote_guest_text` or `quote_guest_line`: there is no way to join it raw. Only `GuestReader`
/// makes one from what a guest said.
class GuestText {
 public:
  GuestText() = default;

  bool empty() const noexcept { return text_.empty(); }
  bool operator==(std::string_view other) const noexcept { return text_ == other; }
  bool operator==(const GuestText&) const = default;
  auto operator<=>(const GuestText&) const = default;
  bool contains(std::string_view part) const noexcept { return text_.find(part) != std::string::npos; }
  bool starts_with(std::string_view prefix) const noexcept { return text_.starts_with(prefix); }

  /// The text as a plain string, when it is a word of the kind `rule` names: such a word holds no
  /// blank, line break or control character, so it can start no line of the program's own.
  std::optional<std::string> checked(GuestWord rule) const;

 private:
  friend struct GuestReader;
  friend class GuestJson;
  friend class GuestRecord;
  friend std::string quote_guest_text(const GuestText& text, std::size_t last_lines);
  friend std::string quote_guest_line(const GuestText& text);
  explicit GuestText(std::string text) noexcept : text_(std::move(text)) {}
  std::string text_;
};

/// A JSON value a guest wrote: its strings come out as `GuestText` (object keys too), its
/// numbers and flags as they are. It goes on whole into a `GuestRecord` (a record, or another
/// script's input), never into a plain JSON value.
class GuestJson {
 public:
  bool is_object() const;
  bool is_array() const;
  bool is_string() const;
  bool is_null() const;
  bool is_boolean() const;
  bool is_number() const;
  /// Whether an object with the member `key`.
  bool has(std::string_view key) const;
  /// The member `key` of an object; none when missing or no object.
  std::optional<GuestJson> member(std::string_view key) const;
  /// The value as guest text; none when it is no string.
  std::optional<GuestText> text() const;
  /// The string member `key`; none when missing or no string.
  std::optional<GuestText> text(std::string_view key) const;
  /// The strings of the array member `key` (other entries skipped); empty when missing.
  std::vector<GuestText> texts(std::string_view key) const;
  /// The value as a flag; none when it is none.
  std::optional<bool> boolean() const;
  std::optional<bool> boolean(std::string_view key) const;
  /// The value as a whole number in range; none when it is none (a fraction, or out of range).
  std::optional<std::int64_t> integer() const;
  std::optional<std::int64_t> integer(std::string_view key) const;
  std::optional<std::uint64_t> unsigned_integer() const;
  std::optional<std::uint64_t> unsigned_integer(std::string_view key) const;
  /// The value as a number; none when it is none.
  std::optional<double> number() const;
  std::optional<double> number(std::string_view key) const;
  /// The entries of an array; empty when it is none.
  std::vector<GuestJson> items() const;
  /// The members of an object, in the order of their keys; empty when it is none.
  std::vector<std::pair<GuestText, GuestJson>> members() const;
  /// The value whole, as the program writes JSON (sorted keys, compact): another script's input.
  std::string dump() const;
  /// The value as the program writes JSON, as the guest's text it still is: what a table shows of
  /// a list or an object the guest gave.
  GuestText written() const;

 private:
  friend struct GuestReader;
  friend class GuestRecord;
  GuestJson(std::shared_ptr<const nlohmann::json> root, const nlohmann::json* at) : root_(std::move(root)), at_(at) {}
  std::shared_ptr<const nlohmann::json> root_;
  const nlohmann::json* at_;
};

/// A record the program makes of a guest's words (a `vm db` listing, a page of rows, the site's
/// users): an object or a list whose members the program sets, each a value of its own or one a
/// guest gave (`GuestJson`, `GuestText`, another `GuestRecord`), kept whole. It goes whole into a
/// run's data (`to_json`: `--json` keeps every value as it came); it is read back only as a
/// `GuestJson` (`read`), whose strings are `GuestText`, so that a renderer words what it holds only
/// through the quoting and the cut.
class GuestRecord {
 public:
  /// An empty object.
  GuestRecord();
  /// An empty list.
  static GuestRecord list();
  /// A list of the guest's texts.
  static GuestRecord list(const std::vector<GuestText>& texts);
  /// The guest's value whole, to be added to.
  static GuestRecord of(const GuestJson& value);
  /// A record of the program's own values (an object), to be added to.
  static GuestRecord of_own(nlohmann::json value);

  void set(std::string_view key, const GuestJson& value);
  void set(std::string_view key, const GuestText& value);
  void set(std::string_view key, const std::optional<GuestText>& value);
  /// A list of the guest's texts (names it gave).
  void set(std::string_view key, const std::vector<GuestText>& values);
  void set(std::string_view key, const GuestRecord& value);
  /// A member the guest named (a path of a user's roles).
  void set(const GuestText& key, const GuestText& value);
  /// A value of the program's own (a number, a flag, a name it checked or made).
  void set_own(std::string_view key, nlohmann::json value);
  void push(const GuestRecord& value);
  void push(const GuestJson& value);
  void push(const GuestText& value);
  void push_own(nlohmann::json value);
  std::size_t size() const;

  /// What the record holds, its strings as guest text.
  GuestJson read() const;
  friend void to_json(nlohmann::json& j, const GuestRecord& record);

 private:
  explicit GuestRecord(std::shared_ptr<nlohmann::json> value) : value_(std::move(value)) {}
  nlohmann::json& own();
  std::shared_ptr<nlohmann::json> value_;
};

/// One part of an answer that marker lines divide (a batch's steps): the rest of its marker line
/// and what the guest printed before it, since the marker line before.
struct GuestBatchPart {
  GuestText marker;
  GuestAnswer before;
};

/// The one reader of what guests and peers send: every `GuestText` a message can word comes out of
/// here, so what a guest wrote cannot lose its type on the way.
struct GuestReader {
  /// The whole answer as guest text.
  static GuestText whole(const GuestAnswer& answer);
  /// A guest's or a local peer's text that reached here as a string: a field a record reader
  /// decoded from a guest's JSON, the share connector's answer.
  static GuestText text_of(std::string text);
  /// Each line of the answer that holds more than white space, trimmed, in order.
  static std::vector<GuestText> lines(const GuestAnswer& answer);
  static std::vector<GuestText> lines(const GuestText& text);
  /// Each line of the answer as the guest printed it, without its line end (a carriage return
  /// before the line feed dropped), blank ones too: for a line whose form is exact.
  static std::vector<GuestText> printed_lines(const GuestAnswer& answer);
  /// The rest of each trimmed line of the answer that begins with `marker`, in order.
  static std::vector<GuestText> marked_lines(const GuestAnswer& answer, std::string_view marker);
  /// The first of `marked_lines`, if any.
  static std::optional<GuestText> first_marked_line(const GuestAnswer& answer, std::string_view marker);
  /// The answer cut at each line that begins (trimmed) with `marker`: one part per such line,
  /// with the lines before it as they came (each ended by a line feed); what follows the last is
  /// dropped.
  static std::vector<GuestBatchPart> batch_parts(const GuestAnswer& answer, std::string_view marker);
  /// The answer from the first `c` on (a JSON object after a program's log lines); none without one.
  static std::optional<GuestText> from_first(const GuestAnswer& answer, char c);
  /// The guest's folder `folder` (its "\\" at the end dropped) with `relative` under it: a path in
  /// the guest that stays the guest's text.
  static GuestText path_in(const GuestText& folder, std::string_view relative);
  /// Whether the answer holds `part` anywhere.
  static bool holds(const GuestAnswer& answer, std::string_view part);
  /// The rest of `text` after `prefix`; none when it does not begin with it.
  static std::optional<GuestText> after(const GuestText& text, std::string_view prefix);
  /// The text before the first `separator` and the text after it; none without one.
  static std::optional<std::pair<GuestText, GuestText>> split(const GuestText& text, char separator);
  /// The pieces of `text` between each `separator`, each trimmed (the fields of a marker line).
  static std::vector<GuestText> fields(const GuestText& text, char separator);
  /// The `fields` of `text` but the empty ones (a list of names a guest gave).
  static std::vector<GuestText> list(const GuestText& text, char separator);
  /// The first `max_chars` characters of `text` when it has more (an ill-formed byte counts as
  /// one); none when it has no more.
  static std::optional<GuestText> first_characters(const GuestText& text, std::size_t max_chars);
  /// The texts joined by `separator` (a word of the program's own): one text of the guest's.
  static GuestText joined(const std::vector<GuestText>& texts, std::string_view separator);
  /// `text` without the white space at its ends.
  static GuestText trimmed(const GuestText& text);
  /// Equal to `word` in ASCII letters of either case.
  static bool same_word(const GuestText& text, std::string_view word);
  /// The text (trimmed) as a whole decimal number with no sign; none when it is none.
  static std::optional<std::uint64_t> unsigned_number(const GuestText& text);
  /// The text (trimmed) as a whole decimal number, with an optional "-"; none when it is none.
  static std::optional<std::int64_t> signed_number(const GuestText& text);
  /// The text (trimmed) as JSON; none when it is no JSON.
  static std::optional<GuestJson> json(const GuestText& text);
  static std::optional<GuestJson> json(const GuestAnswer& answer);
  /// The text (trimmed) as JSON, refusing a key given twice in an object; none when it is no such JSON.
  static std::optional<GuestJson> strict_json(const GuestText& text);
  /// The first `max_chars` characters of `text`, each but ASCII letters, digits, "-" and "_" made
  /// "_" (a character of several bytes one "_"): a name the program can use as its own.
  static std::string plain_characters(const GuestText& text, std::size_t max_chars);
  /// The digits and dots that follow the first `words` in `text` (a version it names), the dots
  /// at their end left out; none without `words`.
  static std::optional<std::string> version_after(const GuestText& text, std::string_view words);
  /// The bytes a guest sent base64-encoded (a value of the site the program writes into a
  /// service's configuration file, never into a message); none when the text is no base64.
  static std::optional<std::string> decoded_base64(const GuestText& text);
  /// The text as a PowerShell single-quoted literal: how a guest's words go back into another
  /// guest script (a guard that compares what the guest says now with what it said before).
  static std::string powershell_literal(const GuestText& text);
  /// The answer as it came, for one of the devkit's readers whose every result is a value it
  /// checks (the agent's host key, the site's user list): the one way out of the type, and the
  /// source check lists who takes it.
  static std::string for_checked_reader(const GuestAnswer& answer);
  /// A text or a value the guest gave, for such a reader (the kit's count of a user's roles, the
  /// agent's activity records, the kept users file that reads its words back as `GuestText`).
  static std::string for_checked_reader(const GuestText& text);
  static nlohmann::json for_checked_reader(const GuestJson& value);
  /// The string member `key` of a record the program made of a guest's words (a restore's
  /// report, a file it kept), read back as the guest's text; none when missing or no string.
  static std::optional<GuestText> text_member(const nlohmann::json& record, std::string_view key);
  /// The strings of the record's array member `key` (other entries skipped), as guest text.
  static std::vector<GuestText> text_list(const nlohmann::json& record, std::string_view key);
  /// A value the program itself kept of what a guest said (a record of this PC's), read back as the
  /// guest's text it was.
  static GuestText kept(std::string text);
  /// JSON another party sent that reached here decoded (the portal's answer of what a lab SQL
  /// Server holds, a record this PC kept of a guest's words): its strings are that party's words.
  static GuestJson peer_json(nlohmann::json value);
};

/// `text` quoted under a message: a line break, then each of its non-blank lines on a line of its
/// own indented by four spaces, each run of white space in it one space, every other character a
/// terminal draws blank (`draws_blank`) or not at all shown as "?", and secrets masked, each line
/// marked as a guest's (`guest_span`: a terminal shows it cut to the rest of its row, a record
/// keeps it whole), so that none of it starts a line that reads as the program's own ("next:
/// ..."). A carriage return alone breaks a line as a line feed does. With `last_lines` above 0
/// only that many of the last lines are kept. Empty when the text holds nothing but white space.
/// Every road that puts a guest's text into a message goes through here.
std::string quote_guest_text(std::string_view text, std::size_t last_lines = 0);
std::string quote_guest_text(const GuestText& text, std::size_t last_lines = 0);
/// `text` inside a line of the program's own (a name in a sentence, a one-line reason): each run
/// of white space and line breaks one space, every other character drawn blank or not at all
/// "?", secrets masked, marked as a guest's: a terminal shows it cut to what is left of its row
/// after the program's own words before it, so that no word of it reaches the margin.
std::string quote_guest_line(const GuestText& text);

/// Each of `texts` as `quote_guest_line` words it, joined by `separator` (a list within a line).
std::string quote_guest_list(const std::vector<GuestText>& texts, std::string_view separator);

/// `message`, followed by ":" and the quoted `text` when that holds anything.
std::string with_guest_text(std::string message, std::string_view text, std::size_t last_lines = 0);
std::string with_guest_text(std::string message, const GuestText& text, std::size_t last_lines = 0);

}  // namespace tavrel
