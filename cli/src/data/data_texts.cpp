/*
 * Turns the JSON answers of the portal and the room into the text the user reads, and failed calls
 * into a CommandError with a message, a next step and an exit code. The renderers expect members
 * to be absent or of another type: small readers yield a fallback such as `-`, `?` or a hint
 * instead of throwing. Texts from an answer are folded onto one line before they are joined to the
 * program's own. The functions that rework an error take it by value and return it as it came when
 * the case is not theirs. Nothing is kept between calls.
 */
#include <sys/types.h>

#include <system_error>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/data/data.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel::data {
namespace {

using nlohmann::json;

// Tells an absent key from one that holds null, which member_or_null cannot. A pack with `id` null
// and a name therefore shows `-` as its id; the name is used only when the key `id` is absent.
bool has(const json& value, std::string_view key) { return value.is_object() && value.contains(std::string(key)); }

// A text of the portal's or the room's answer (a backup's name, a gate's, a state) as a value on
// one line of the program's: a line break in it cannot start a line, or a step, of its own. The
// one reader of the answers' texts here.
std::string line_of(const json& text) { return one_line(text.get_ref<const std::string&>()); }

// Empty for a missing member and for one that is not a string. An empty string counts as found, so
// a caller's value_or fallback does not replace it.
std::optional<std::string> text_of(const json& value, std::string_view key) {
  const json& found = records::member_or_null(value, key);
  if (!found.is_string()) return std::nullopt;
  return line_of(found);
}

// Indent -1 keeps the dump on one line, and `false` leaves UTF-8 characters unescaped. The replace
// handler matters for bytes that are not valid UTF-8: the default handler would throw in the
// middle of rendering.
std::string compact(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string pad(std::string text, std::size_t width) { return pad_right(text, width); }

// The first character has the narrower rule: a letter, a digit or an underscore. So `9.x-y`
// passes, while `-a`, which would read as an option, and `.a` do not. Letters outside ASCII fail
// as well.
bool name_chars(std::string_view text) {
  if (text.empty() || !(is_ascii_alnum(text[0]) || text[0] == '_')) return false;
  for (char c : text)
    if (!is_ascii_alnum(c) && c != '_' && c != '.' && c != '-') return false;
  return true;
}

// A count: a non-negative integer itself, or the number of items of an array or object.
std::optional<std::uint64_t> count_of(const json& value) {
  // Unsigned comes first because is_number_integer is also true for it, and a value above the
  // int64 range would turn negative in the second test. Negative numbers, fractions, booleans,
  // strings and null have no count.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  if (value.is_array() || value.is_object()) return value.size();
  return std::nullopt;
}

}  // namespace

// Nested arrays are flattened by the recursion: [1,[2,3]] becomes `1,2,3`. An empty array gives an
// empty text, not the `-` of null, and an object stays compact JSON.
std::string value_text(const json& value) {
  if (value.is_null()) return "-";
  if (value.is_string()) return line_of(value);
  if (value.is_array()) {
    std::string text;
    bool first = true;
    for (const json& item : value) {
      text += (first ? "" : ",") + value_text(item);
      first = false;
    }
    return text;
  }
  return compact(value);
}

// Accepts a bare array of packs or an object with the array under `packs`; any other shape reads
// like an empty selection. The pointer looks into `answer`, so nothing is copied.
std::string describe_data_pack(const json& answer) {
  const json* packs = nullptr;
  if (answer.is_array()) packs = &answer;
  else if (records::member_or_null(answer, "packs").is_array()) packs = &records::member_or_null(answer, "packs");
  if (!packs || packs->empty()) return "no data packs for that selection\n";
  // One width for each padded cell; `line` indexes this array by cell, so a new column needs a new
  // width. The size goes last, unpadded, to leave no trailing blanks. A cell longer than its width
  // is not cut: it pushes the rest of its row to the right.
  static constexpr std::size_t kWidths[] = {24, 12, 14, 8, 10, 20};
  auto line = [](const std::vector<std::string>& cells, std::string_view last) {
    std::string text;
    for (std::size_t i = 0; i < cells.size(); ++i) text += pad(cells[i], kWidths[i]) + " ";
    return text + std::string(last) + "\n";
  };
  std::string text = line({"ID", "KIND", "APP", "SCALE", "VERSION", "DATABASES"}, "SIZE");
  for (const json& pack : *packs) {
    std::string id;
    const auto id_text = text_of(pack, "id");
    const auto name_text = text_of(pack, "name");
    // The name is added only when both are texts and differ. Id `p1` with name `p1` shows once,
    // and the number 7 with name `seven` shows as `7`.
    if (id_text && name_text && *id_text != *name_text) id = *id_text + " (" + *name_text + ")";
    else if (has(pack, "id")) id = value_text(records::member_or_null(pack, "id"));
    else id = value_text(records::member_or_null(pack, "name"));
    std::string size = "-";
    // The first size that is not null wins, in the order size, size_mb, size_bytes. Zero is a
    // value, so size_bytes 0 shows as `0 B`. Only the last two get a unit, since `size` is shown
    // as the portal wrote it.
    if (!records::member_or_null(pack, "size").is_null()) size = value_text(records::member_or_null(pack, "size"));
    else if (!records::member_or_null(pack, "size_mb").is_null()) size = value_text(records::member_or_null(pack, "size_mb")) + " MB";
    else if (!records::member_or_null(pack, "size_bytes").is_null()) size = value_text(records::member_or_null(pack, "size_bytes")) + " B";
    text += line({id, value_text(records::member_or_null(pack, "kind")), value_text(records::member_or_null(pack, "app")), value_text(records::member_or_null(pack, "scale")),
                  value_text(records::member_or_null(pack, "version")), value_text(records::member_or_null(pack, "databases"))},
                 size);
  }
  return text;
}

// Falls through anything that is not text: state 3 with step `copy` gives `copy`. With neither,
// the preparation counts as done.
std::string preparation_state(const json& state) {
  if (auto text = text_of(state, "state")) return *text;
  if (auto step = text_of(state, "step")) return *step;
  return "done";
}

std::string render_current_pack(const json& state, std::string_view env) {
  const std::string e(env);
  if (auto pack = text_of(state, "pack"))
    return e + ": " + *pack + " " + text_of(state, "version").value_or("") + " (" + preparation_state(state) + ")\n";
  return e + " has no data pack yet: tavrel data use <pack> " + shown_command({"--env", e}) + "\n";
}

// Only a refusal is reworded; other codes, such as an expired login, keep their own message and
// hint. A refusal without an `error` text keeps its message, but its next step is replaced in
// either case.
CommandError explain_data_api_refusal(CommandError error) {
  if (error.code != exit_code::kRefused) return error;
  const json data = error.data.value_or(json());
  if (auto message = text_of(data, "error")) error.message = one_line(*message);
  error.next = text_of(data, "next").value_or("tavrel data ls (the packs) or tavrel env ls (the environments)");
  return error;
}

bool is_valid_pack_id(std::string_view id) { return name_chars(id); }

// Recognizes a refusal that carries a plan and rebuilds it as `unavailable`, so that the exit code
// says the feature is not there yet, not that the user may not use it. The answer's data is kept
// on the new error. `plan` refers into the local copy `data`, which has to live until the text is
// built.
CommandError plan_pack_load(CommandError error, std::string_view pack) {
  const json data = error.data.value_or(json());
  if (!data.is_object() || records::member_or_null(data, "plan").is_null()) return error;
  const json& plan = records::member_or_null(data, "plan");
  std::string plan_text;
  if (plan.is_string()) {
    plan_text = line_of(plan);
  } else if (plan.is_array()) {
    for (std::size_t i = 0; i < plan.size(); ++i) plan_text += (i ? "; " : "") + value_text(plan[i]);
  } else if (plan.is_object()) {
    plan_text = value_text(records::member_or_null(plan, "pack")) + " " + value_text(records::member_or_null(plan, "version")) + " into " +
                value_text(records::member_or_null(plan, "environment"));
    const json& steps = records::member_or_null(plan, "steps");
    if (steps.is_array()) {
      for (const json& step : steps) {
        plan_text += "\n  - " + text_of(step, "what").value_or("?");
        const auto from = text_of(step, "from");
        const auto to = text_of(step, "to");
        // The arrow needs both ends; a step with only one of them shows just what it does.
        if (from && to) plan_text += ": " + *from + " -> " + *to;
        if (auto where = text_of(step, "where")) plan_text += " (" + *where + ")";
      }
    }
  } else {
    plan_text = compact(plan);
  }
  const std::string what = text_of(data, "error").value_or("loading packs is not available yet");
  return CommandError{std::string(pack) + ": " + what + "\nplan: " + plan_text,
                      "not available yet: the plan above is what loading will do", error.data, exit_code::kUnavailable};
}

std::string render_room_status(const json& status) {
  std::string text;
  if (status.is_object()) {
    // The items come in the order of their keys, not of the answer, because nlohmann::json sorts
    // object members. Nulls, objects and arrays other than `backups` are left out. Keys are folded
    // too, since they also come from the room.
    for (const auto& [key, value] : status.items()) {
      if (value.is_boolean() || value.is_number()) text += one_line(key) + ": " + compact(value) + "\n";
      else if (value.is_string()) text += one_line(key) + ": " + line_of(value) + "\n";
      else if (key == "backups" && value.is_array()) text += "backups: " + std::to_string(value.size()) + "\n";
    }
  }
  // Compares the whole JSON value, case included: `running`, a missing member and a status that is
  // no object all lead to the hint.
  if (records::member_or_null(status, "instance") != json("Running")) text += "the room is not running: tavrel data room up --learner <ref>\n";
  return text;
}

std::string render_room_backups(const json& status) {
  std::string text;
  const json& backups = records::member_or_null(status, "backups");
  if (backups.is_array()) {
    for (const json& item : backups) {
      if (item.is_string()) text += line_of(item) + "\n";
      else if (auto name = text_of(item, "name")) text += *name + "\n";
    }
  }
  // Decided by the text, not by the array: a list whose items have no usable name gets a hint as
  // well. Which hint depends on whether the room runs, since a stopped room cannot list its
  // volume.
  if (!text.empty()) return text;
  if (records::member_or_null(status, "instance") == json("Running")) return "no backups in the room: tavrel data load <file.bak>\n";
  return "the room is not running, so its backups cannot be listed: tavrel data room up --learner <ref>\n";
}

std::string list_room_backups(const json& answer) {
  const json& backups = records::member_or_null(answer, "backups");
  if (!backups.is_array() || backups.empty()) return "you have no backup in the room: tavrel data load --mine <file.bak>\n";
  std::string text;
  for (const json& entry : backups) {
    // Differs from render_room_backups in that an entry without a name or size keeps its line:
    // {"name": "b.bak"} gives `b.bak  null bytes  -`.
    const std::string size = has(entry, "size") ? compact(records::member_or_null(entry, "size")) : "null";
    text += text_of(entry, "name").value_or("?") + "  " + size + " bytes  " + text_of(entry, "modified").value_or("-") + "\n";
  }
  return text;
}

// Unlike explain_data_api_refusal, the message is replaced even when the portal sent none. The
// code `not_found` points to the list of own backups; any other refusal is taken as a missing
// group.
CommandError explain_own_backup_refusal(CommandError error) {
  if (error.code != exit_code::kRefused) return error;
  const json data = error.data.value_or(json());
  error.message = text_of(data, "error").value_or("the portal refused: your own backups need a functional account (or an admin)");
  error.next = text_of(data, "code") == "not_found" ? "tavrel data backups --mine" : "ask an admin for the tavrel-functional group";
  return error;
}

// The stricter of the two `.bak` rules: the extension must be lower case and the name must fit
// name_chars. `dump.BAK` passes has_bak_extension but fails here.
bool is_valid_backup_name(std::string_view name) { return name.size() >= 5 && name.ends_with(".bak") && name_chars(name); }

bool has_bak_extension(const std::filesystem::path& path) {
  const std::string last = path.filename().string();
  if (last.empty() || last == "..") return false;
  const auto dot = last.rfind('.');
  // A dot at the start makes a hidden file's name, not an extension, so `.bak` alone does not
  // count. The last dot decides, which also rules out `dump.bak.gz`.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string extension = last.substr(dot + 1);
  if (extension.size() != 3) return false;
  // The cast is needed because tolower is undefined for a negative char, which a byte of a
  // non-ASCII name can be.
  for (std::size_t i = 0; i < 3; ++i)
    if (std::tolower(static_cast<unsigned char>(extension[i])) != "bak"[i]) return false;
  return true;
}

// The marker is the mere existence of workspace.env; its content is not read. With the error_code
// overload, a directory that cannot be looked at counts as no workspace instead of throwing.
bool running_in_workspace(const Env& env) {
  const auto dir = env.get_nonempty("TAVREL_WORKSPACE_DIR");
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(dir ? std::string(*dir) : "/etc/tavrel") / "workspace.env", ec);
}

// The order of the tests carries the meaning: 403 for an own backup stands before the general 403,
// and 503 with `room_down` before the range from 500 up, which would otherwise swallow it. Any
// status left over, even 404 or 200, becomes a refusal without a next step. The whole body travels
// along as the error's data.
CommandError explain_data_refusal(std::uint16_t status, const json& body, std::string_view name, bool mine) {
  auto refusal = [&](std::string message, std::optional<std::string> next, int code) {
    return CommandError{std::move(message), std::move(next), body, code};
  };
  const auto error = text_of(body, "error");
  if (status == 401) return refusal("the session expired", "tavrel login", exit_code::kNotLoggedIn);
  if (status == 403 && mine) {
    return refusal("the portal refused: loading your own backup needs a functional account (or an admin)",
                   "ask an admin for the tavrel-functional group", exit_code::kRefused);
  }
  if (status == 403) return refusal("the portal refused: uploading backups needs an admin", "ask an admin", exit_code::kRefused);
  if (status == 409) {
    return refusal(std::string(name) + " already exists in the room's volume; it is never overwritten",
                   "rename the file (a different base name) and load it again", exit_code::kRefused);
  }
  if (status == 422) {
    return refusal("the portal received different bytes than were sent (sha256 mismatch); nothing was kept",
                   "load it again; if it repeats, check the connection and the file", exit_code::kRefused);
  }
  if (status == 503 && text_of(body, "code") == "room_down") {
    return refusal("the room is not running, so the backup cannot be stored", "tavrel data room up --learner <ref>",
                   exit_code::kUnavailable);
  }
  if (status >= 500) {
    return refusal(error.value_or("the portal could not store the backup"),
                   "try again in a minute; if it persists tell the portal's admins", exit_code::kUnavailable);
  }
  return refusal(error.value_or(std::string(name) + ": the portal answered " + std::to_string(status)), std::nullopt,
                 exit_code::kRefused);
}

std::string render_learn_report(const json& result) {
  auto shown = [&](std::string_view key) { return has(result, key) ? compact(records::member_or_null(result, key)) : "null"; };
  std::string text =
      text_of(result, "backup").value_or("?") + ": exit " + shown("exit_code") + ", " + shown("duration_s") + " s\n";
  // A member without a count, such as `files: true`, gets no line, whereas rules that are neither
  // text nor null always get one: `rules: true` shows as 0.
  for (const char* key : {"tables", "files"})
    if (auto n = count_of(records::member_or_null(result, key))) text += std::string(key) + ": " + std::to_string(*n) + "\n";
  const json& rules = records::member_or_null(result, "rules");
  if (rules.is_string()) text += "rules: " + line_of(rules) + "\n";
  else if (!rules.is_null()) text += "rules: " + std::to_string(count_of(rules).value_or(0)) + "\n";
  const json& gates = records::member_or_null(result, "gates");
  if (gates.is_array()) {
    for (const json& gate : gates) {
      // Six is the length of `failed`, so the gate names line up after `ok` and `failed` alike.
      // `problems` may be a number or a list; an empty list counts as 0 and adds nothing.
      text += "  " + pad(text_of(gate, "status").value_or("?"), 6) + " " + text_of(gate, "gate").value_or("") + " " +
              text_of(gate, "name").value_or("");
      const auto problems = count_of(records::member_or_null(gate, "problems")).value_or(0);
      if (problems > 0) text += " (" + std::to_string(problems) + " problems)";
      text += "\n";
    }
  }
  return text;
}

// Sends the report out as a side effect and returns the error unchanged, so the caller can wrap it
// around the error it is about to return. Without a `gates` array there is no report to show and
// nothing is sent.
CommandError emit_report_steps(Output& out, CommandError error) {
  const json data = error.data.value_or(json());
  const json& result = records::member_or_null(data, "result");
  if (!result.is_object() || !records::member_or_null(result, "gates").is_array()) return error;
  const std::string report = render_learn_report(result);
  std::size_t start = 0;
  // For `a\nb\n`, of size 4, the steps are [0,1) and [2,3); then start is 4 and the loop ends
  // without an empty step.
  while (start < report.size()) {
    auto end = report.find('\n', start);
    if (end == std::string::npos) end = report.size();
    out.emit_step(std::string_view(report).substr(start, end - start));
    start = end + 1;
  }
  return error;
}

// An option that was not given is left out, not sent as null. The result is an object even without
// any pairs, and a repeated name keeps its last value.
json room_operation_args(const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs) {
  json args = json::object();
  for (const auto& [name, value] : pairs)
    if (value) args[name] = *value;
  return args;
}

}  // namespace tavrel::data
