/*
 * Turns the JSON answered by a components run into what the page draws. run_components_list
 * fetches the data and the program's version, then list_components builds one row per component
 * through component_row, which leaves labels, status and notes to the helpers around it. The
 * totals come from a second pass over the finished rows, so they follow the actions already chosen
 * there. Missing or mistyped optional members become null or a default, while an unreadable list
 * of components or notes fails the whole listing.
 */
#include "desktop/src/ops/components.hpp"

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel::desktop {
namespace {

constexpr std::size_t kMaxNotes = 500;
constexpr std::string_view kImagePrefix = "vm-image:";

// Absent, null and "the parent is no object" all come back as null, so lookups can be chained, as
// for channels and then stable, without a check at each level.
nlohmann::json member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nlohmann::json() : *it;
}

std::optional<std::string> text_member(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json value = member(object, key);
  return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
}

// A UTF-8 continuation byte has the form 10xxxxxx, so a cut just before one would split a
// character. The end of the text counts as a boundary.
bool starts_character(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

nlohmann::json installed_label(const std::string& id, const std::string& text, const nlohmann::json& component,
                               const std::optional<CliVersion>& cli) {
  if (id == "ca") return fingerprint_label(text);
  if (id == "cli" && cli) {
    nlohmann::json label = split_cli_version_parts(*cli);
    // The title pairs the version the program told about itself with the text the listing gave,
    // while key and args come from the parsed version alone.
    label["title"] = cli->version + " · " + text;
    return label;
  }
  if (id.starts_with(kImagePrefix)) {
    if (const auto built = text_member(component, "built")) {
      // The date is what stands before the T: 2026-01-04T10:00:00Z gives 2026-01-04. Without a T,
      // find returns npos and the whole text is kept.
      return make_version_label("built", {{"date", built->substr(0, built->find('T'))}}, text);
    }
  }
  return plain_label(text);
}

nlohmann::json available_label(const std::string& id, const std::string& text,
                               const std::optional<std::string>& installed, const nlohmann::json& installed_as) {
  // Equal texts reuse the finished installed label. Without this an unchanged image would be
  // labelled newer_image.
  if (installed && *installed == text) return installed_as;
  if (id == "ca") return fingerprint_label(text);
  if (id == "cli") return make_version_label("release", {{"release", version_release_part(text)}}, text);
  if (id.starts_with(kImagePrefix)) return make_version_label("newer_image", nlohmann::json::object(), text);
  return plain_label(text);
}

// The order decides: a reported problem state wins over everything below it, and the two ids that
// get a plain "installed" chip come before the has_available test, so they do not show as
// not_checked.
nlohmann::json status_of(const std::string& id, const std::string& state, bool has_available) {
  const auto chip = [](const char* key, const char* tone) { return nlohmann::json{{"key", key}, {"tone", tone}}; };
  if (state == "broken") return chip("broken", "bad");
  if (state == "unused") return chip("unused", "idle");
  if (state == "missing") return chip("missing", "bad");
  if (state == "outdated") return chip("update_available", "warn");
  if (id == "netbird" || id == "hostonly-network") return chip("installed", "ok");
  if (!has_available) return chip("not_checked", "idle");
  return chip("up_to_date", "ok");
}

std::expected<nlohmann::json, std::string> component_row(const nlohmann::json& component, const std::optional<CliVersion>& cli) {
  const nlohmann::json id_value = member(component, "id");
  const std::string id = id_value.is_string() ? id_value.get<std::string>() : "";
  const auto installed = text_member(component, "installed");
  const auto available = text_member(component, "available");
  const std::string state = text_member(component, "state").value_or("");
  const auto vm = text_member(component, "vm");

  nlohmann::json row = nlohmann::json::object();
  row["id"] = id_value;
  row["installed"] = installed ? installed_label(id, *installed, component, cli) : nlohmann::json();
  // Needs row["installed"] to be filled first, since available_label may hand that label back.
  row["available"] =
      available ? available_label(id, *available, installed, row["installed"]) : nlohmann::json();
  row["state"] = state;
  // Asks whether the raw member is non-null, not whether it made a label: an available value that
  // is no text gives a null label but still counts as checked.
  row["status"] = status_of(id, state, !member(component, "available").is_null());
  row["message"] = member(component, "message");
  row["vm"] = nullptr;
  // Must precede the general outdated branch. An outdated image that names no VM falls through to
  // the plain "update" action.
  if (id.starts_with(kImagePrefix) && state == "outdated" && vm) {
    row["action"] = "update_vm";
    row["vm"] = *vm;
  } else if (state == "broken") {
    row["action"] = "repair";
  } else if (state == "missing") {
    row["action"] = "install";
  } else if (state == "outdated") {
    row["action"] = "update";
  } else {
    row["action"] = nullptr;
  }
  // Comparing with true accepts just the boolean; a text such as "yes" compares unequal and means
  // no.
  const bool needs_admin = member(component, "needs_admin") == true;
  row["needs_admin"] = needs_admin;
  row["admin_reason"] = needs_admin ? member(component, "admin_reason") : nlohmann::json();
  row["can_rollback"] = member(component, "rollback").is_object();
  row["size_bytes"] = member(component, "size_bytes");
  row["free_bytes"] = member(component, "free_bytes");
  const nlohmann::json notes = member(component, "notes");
  if (notes.is_null()) {
    row["notes"] = nullptr;
  } else {
    row["notes"] = TAVREL_TRY(note_rows(notes));
  }
  return row;
}

}  // namespace

nlohmann::json make_version_label(std::string_view key, nlohmann::json args, std::string_view title) {
  // With every inner pair led by a text, nlohmann::json builds an object from this list rather
  // than an array.
  return {{"key", key}, {"args", std::move(args)}, {"title", title}};
}

nlohmann::json plain_label(std::string_view text) { return make_version_label("plain", {{"v", text}}, text); }

nlohmann::json fingerprint_label(std::string_view text) {
  // Upper-casing comes before measuring because it can change the byte length: ß becomes SS, for
  // one.
  const std::string upper = unicode_upper(text);
  std::string short_form = upper;
  // Four bytes, the three-byte ellipsis and four more make 11, so the short form is not longer
  // than the text it replaces. ab12345678abcdef, at 16 bytes, becomes AB12…CDEF.
  if (upper.size() >= 11 && starts_character(upper, 4) && starts_character(upper, upper.size() - 4)) {
    short_form = upper.substr(0, 4) + "\u2026" + upper.substr(upper.size() - 4);
  }
  return make_version_label("fingerprint", {{"fp", short_form}}, "SHA-256 " + upper);
}

std::expected<nlohmann::json, std::string> note_rows(const nlohmann::json& notes) {
  nlohmann::json rows = nlohmann::json::array();
  const auto listed = TAVREL_TRY(read_list(notes, Members::named("title")));
  // The cap applies after read_list has accepted the list, so an unreadable note fails the call
  // even when it stands beyond the first 500.
  const std::size_t count = std::min(listed.size(), kMaxNotes);
  for (std::size_t i = 0; i < count; ++i) {
    const nlohmann::json& note = listed[i];
    const auto title = text_member(note, "title");
    const nlohmann::json mr = member(note, "mr");
    nlohmann::json lines = nlohmann::json::object();
    const nlohmann::json by_language = member(note, "note");
    // Other languages are dropped, and so is a line that is no text. When none of the three is
    // left, the row's note is null instead of an empty object.
    for (const char* language : {"en", "es", "fr"}) {
      if (const auto line = text_member(by_language, language)) lines[language] = *line;
    }
    // A negative or non-integer mr becomes null. The title is dereferenced unchecked because
    // read_list was asked for members with a title.
    rows.push_back({{"mr", mr.is_number_integer() && mr.get<std::int64_t>() >= 0 ? mr : nlohmann::json()},
                    {"title", *title},
                    {"note", lines.empty() ? nlohmann::json() : lines},
                    {"from", text_member(note, "from") ? member(note, "from") : nlohmann::json()},
                    {"to", text_member(note, "to") ? member(note, "to") : nlohmann::json()}});
  }
  return rows;
}

std::expected<nlohmann::json, std::string> list_components(const nlohmann::json& data, const std::optional<CliVersion>& cli,
                                                           bool check) {
  const auto list = TAVREL_TRY(answer_list(data, "components", "id", true));
  nlohmann::json rows = nlohmann::json::array();
  std::optional<nlohmann::json> channel;
  for (const nlohmann::json& component : list) {
    // The first cli component settles the channel, even when it has none: the optional then holds
    // a null, and the channel of the data is not consulted.
    if (!channel && member(component, "id") == "cli") channel = member(component, "channel");
    rows.push_back(TAVREL_TRY(component_row(component, cli)));
  }
  std::size_t pending = 0;
  nlohmann::json vm_update;
  for (const nlohmann::json& row : rows) {
    if (row["action"].is_null()) continue;
    if (row["action"] != "update_vm") {
      // VM updates stay out of pending; the first one in listing order is offered as vm_update and
      // later ones keep just their row.
      ++pending;
    } else if (vm_update.is_null()) {
      vm_update = {{"id", row["id"]}, {"vm", row["vm"]}, {"available", row["available"]}, {"notes", row["notes"]}};
    }
  }
  const nlohmann::json stable = member(member(data, "channels"), "stable");
  const nlohmann::json stable_available = member(stable, "available");
  return nlohmann::json{{"components", rows},
          {"channel", channel ? *channel : member(data, "channel")},
          {"pending", pending},
          {"checked_images", check},
          {"vm_update", vm_update},
          {"stable", {{"available", stable_available.is_boolean() ? stable_available : nlohmann::json(true)},
                      {"message", member(stable, "message")}}}};
}

std::expected<nlohmann::json, std::string> run_components_list(const Cli& cli, bool check) {
  std::vector<std::string> args{"components"};
  if (check) args.emplace_back("--check-images");
  const auto data = run_cli_json(cli, args);
  if (!data) return std::unexpected(data.error());
  std::optional<CliVersion> version;
  // A version that cannot be had or parsed is no failure: the listing goes on and the cli row gets
  // a plain label.
  if (const auto answer = get_cli_version(cli)) version = parse_cli_version(*answer);
  return list_components(*data, version, check);
}

}  // namespace tavrel::desktop
