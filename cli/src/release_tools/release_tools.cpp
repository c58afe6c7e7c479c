/*
 * Runs the changelog, vendor and check-packages commands as short handlers over functions that
 * work on plain values. The two portal commands fetch a JSON answer, and the renderers turn it
 * into text through shared helpers that put a placeholder where a member is missing or has the
 * wrong type. The package check reads packages.json and install.ps1 from one folder, collects the
 * problems of pins and references in one list, and reports them as lines and an exit code. The
 * grammar functions declare the option and subcommand names that the handlers look up, so both
 * sides must change together.
 */
#include "cli/src/release_tools/release_tools.hpp"

#include <algorithm>
#include <charconv>
#include <set>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_members.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/result_text.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/installers/installers.hpp"
#include "cli/src/release_tools/package_files.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_paths.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {
namespace {

using grammar::Arg;
using grammar::Command;
using nlohmann::json;

// operator[] on a const json must not be given an absent key, so contains has to come before the
// lookup.
bool is_text(const json& value, std::string_view key) {
  return value.is_object() && value.contains(key) && value[std::string(key)].is_string();
}

// A release's text from the portal, on the one line it is shown in.
std::string line_text_or(const json& value, std::string_view key, std::string fallback) {
  return is_text(value, key) ? one_line(value[std::string(key)].get_ref<const std::string&>()) : std::move(fallback);
}

// The version as the portal wrote it, for comparing alone.
std::string version_of(const json& release) {
  return is_text(release, "version") ? release["version"].get<std::string>() : std::string();  // peer-text-ok: compared
}

// Returns a reference into `value`, or to one shared null that lives as long as the program, so
// callers can look up without checking first. The result must not outlive `value`. A missing
// member and a member set to null look the same to the caller.
const json& member(const json& value, std::string_view key) {
  static const json kNull;
  if (!value.is_object()) return kNull;
  auto found = value.find(std::string(key));
  return found == value.end() ? kNull : *found;
}

// The operands are swapped to get "greater" from a "less than" comparison. Parts compare as
// numbers, so {0,10,0} is newer than {0,6,0}; where one list is the start of the other, the longer
// is newer, so {0,6,0} is newer than {0,6}.
bool newer(const std::vector<std::uint64_t>& v, const std::vector<std::uint64_t>& s) {
  return std::lexicographical_compare(s.begin(), s.end(), v.begin(), v.end());
}

// Only a real boolean is answered with yes or no: the text "true", a null or a missing member
// gives "unknown".
std::string yes_no(const json& value) {
  if (value.is_boolean()) return value.get<bool>() ? "yes" : "no";
  return "unknown";
}

// `package` stands in when `recipe` is missing or null.
std::string recipe_cell(const json& element) {
  const json& recipe = member(element, "recipe");
  return recipe.is_null() ? vendor_cell(element, "package") : vendor_cell(element, "recipe");
}

// 64 hex characters hold the 256 bits of a SHA-256 digest. Uppercase digits fail the test.
bool is_lower_hex_digest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// Consumes `text` from the front, one part per dot. "v0.10.0" gives {0,10,0} and "latest" gives
// {0}. An empty text gives {0} too, because a part is stored before the end is looked for, so the
// result is not empty for any input.
std::vector<std::uint64_t> parse_version_parts(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  while (text.starts_with('v')) text.remove_prefix(1);
  std::vector<std::uint64_t> parts;
  while (true) {
    const auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // from_chars takes no plus sign, so one is removed by hand; a second one makes the part count
    // as 0.
    if (part.starts_with('+')) part.remove_prefix(1);
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // from_chars stops at the first character it cannot use, so the end test is what turns "7-rc1"
    // into 0 instead of 7. A number too large for 64 bits sets the error and also counts as 0.
    parts.push_back(part.empty() || error != std::errc() || end != part.data() + part.size() ? 0 : value);
    if (dot == std::string_view::npos) break;
    // A trailing dot leaves an empty rest that is still read as a part: "1." gives {1,0}.
    text.remove_prefix(dot + 1);
  }
  return parts;
}

// An answer without a `releases` array is left as it is. Otherwise the array is rebuilt in its old
// order and the other members stay. A release without a text version parses to {0}; no floor is
// lower than that, so it is dropped.
void keep_newer_releases(json& answer, std::string_view since) {
  if (!answer.is_object() || !answer.contains("releases") || !answer["releases"].is_array()) return;
  const auto floor = parse_version_parts(since);
  json kept = json::array();
  for (json& release : answer["releases"]) {
    // The version is read before the release is moved out. The emptied elements stay in the old
    // array until the assignment after the loop replaces it.
    if (newer(parse_version_parts(version_of(release)), floor)) kept.push_back(std::move(release));
  }
  answer["releases"] = std::move(kept);
}

std::string render_changelog(const json& answer) {
  std::string text;
  const json& releases = member(answer, "releases");
  if (releases.is_array()) {
    for (const json& release : releases) {
      // A release that is no object, or has no text version, still gets a header line, with "?" in
      // the version's place. Date and title are added only when they are texts, so a missing one
      // leaves no stray dash.
      std::string header = line_text_or(release, "version", "?");
      if (is_text(release, "date")) header += " — " + line_text_or(release, "date", "");
      if (is_text(release, "title")) header += " — " + line_text_or(release, "title", "");
      text += header + "\n";
      const json& areas = member(release, "areas");
      // Skips only the issue lines; the header is already in `text`.
      if (!areas.is_array()) continue;
      for (const json& area : areas) {
        const json& entries = member(area, "entries");
        if (!entries.is_array()) continue;
        for (const json& entry : entries) {
          // The iid is written as JSON, so a number stays bare, a text keeps its quotes and a
          // missing one shows as "#null". Title and area go through line_text_or and are folded to
          // one line.
          text += "  - " + line_text_or(entry, "title", "") + " (#" + dump_record(member(entry, "iid")) + ", " +
                  line_text_or(area, "area", "other") + ")\n";
        }
      }
    }
  }
  return text.empty() ? "no releases\n" : text;
}

// member turns a missing member into null, so both cases end in the same cell text.
std::string vendor_cell(const json& value, std::string_view key) { return json_value_text(member(value, key)); }

// A member the entry does not have (or an entry that is no object) leaves its place empty; a
// member it has is shown as its cell text.
std::string format_upstream_line(const json& entry) {
  // contains is false for a value that is no object, so an entry such as 3 gives a single space,
  // while a null title gives a dash.
  const auto cell = [&](std::string_view key) { return entry.contains(key) ? vendor_cell(entry, key) : ""; };
  return cell("title") + " " + cell("url");
}

std::string format_note_line(const json& note) {
  if (note.is_null()) return "- -";
  return "- " + json_value_text(note);
}

// Builds the view from top to bottom out of `item` alone. Every lookup copes with a missing
// member, so even an item that is no object renders, with dashes in its places.
std::string render_vendor_item(const json& item) {
  auto cell = [&item](std::string_view key) { return vendor_cell(item, key); };
  std::string text = cell("name") + " " + cell("version") + " (" + cell("kind") + ")  license: " + cell("license") +
                     "  owner: " + cell("owner") + "\n";
  text += "State: " + cell("state") + "\n";
  text += "Origin: " + cell("url") + " (file " + cell("file") + ")\n";
  text += "sha256: " + cell("sha256") + "\n";
  // One of the three members is enough to bring up the line; the others then show a dash.
  if (!member(item, "requirements").is_null() || !member(item, "python").is_null() ||
      !member(item, "platform").is_null()) {
    text += "Wheelhouse: requirements " + cell("requirements") + ", python " + cell("python") + ", platform " +
            cell("platform") + "\n";
  }
  const json& verify = member(item, "verify");
  text += "Publisher check: " + format_method_detail(verify) + "\n";
  if (auto warning = installers::unchecked_publisher_warning(verify)) text += "warning: " + *warning + "\n";
  const json& artifact = member(item, "artifact");
  if (artifact.is_object()) {
    // Anything but a boolean means that no comparison is known, and is worded apart from both a
    // match and a mismatch.
    const json& matches = member(artifact, "sha256_matches");
    const std::string match = !matches.is_boolean() ? "its sha256 was not compared"
                              : matches.get<bool>() ? "its sha256 matches vendor.yaml"
                                                    : "warning: its sha256 does NOT match vendor.yaml";
    text += "Ruriva: " + vendor_cell(artifact, "reference") + " (pushed " + vendor_cell(artifact, "pushed_at") +
            "), " + match + "\n";
  } else {
    text += "Ruriva: not in Ruriva\n";
  }
  text += "Signed: " + yes_no(member(item, "signed")) + " \u00b7 attested: " + yes_no(member(item, "attested")) +
          " \u00b7 SBOM: " + yes_no(member(item, "sbom")) + "\n";
  // Each section pairs a title and a list with a function that words one element. A missing or
  // empty list adds no title either, as the item tests expect.
  append_titled_list(text, "Scans", member(item, "scans"), [](const json& e) {
    return vendor_cell(e, "tool") + " " + vendor_cell(e, "version") + ": " + vendor_cell(e, "status") + ", " +
           vendor_cell(e, "result");
  });
  append_titled_list(text, "Used by", member(item, "used_by"), format_package_source);
  append_titled_list(text, "Machines", member(item, "machines"), [](const json& e) {
    return vendor_cell(e, "environment") + " " + vendor_cell(e, "host") + ": " + recipe_cell(e) + " " +
           vendor_cell(e, "version");
  });
  append_titled_list(text, "Newer upstream (Renovate)", member(item, "updates"), format_upstream_line);
  append_titled_list(text, "Notes", member(item, "notes"), format_note_line);
  return text;
}

std::string render_vendor_list(const json& answer) {
  // The inventory's layout belongs with the installers' views.
  return installers::render_vendor_list(answer);
}

// The separator goes before each name but the first, so an empty list gives "[]".
std::string format_name_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
  return text + "]";
}

// Three passes fill one list: the pins in the order given, then references without a pin, then
// pins without a reference. The last two come out in name order because they walk sets. A pin
// whose shape is wrong ends its own checks early, yet its name still takes part in the reference
// passes.
std::vector<std::string> check_package_pins(const std::vector<std::pair<std::string, json>>& pins,
                                            std::string_view script) {
  static const std::vector<std::string> kFields = {"file", "sha256", "url", "version"};
  std::vector<std::string> failures;
  for (const auto& [name, pin] : pins) {
    if (!pin.is_object()) {
      failures.push_back(name + ": must be an object");
      continue;
    }
    std::vector<std::string> missing, unexpected;
    for (const std::string& field : kFields) {
      if (!pin.contains(field)) missing.push_back(field);
    }
    for (const auto& [key, value] : pin.items()) {
      if (std::find(kFields.begin(), kFields.end(), key) == kFields.end()) unexpected.push_back(key);
    }
    // The lookups after this point rely on all four fields being there, since pin[f] on a const
    // object must not meet an absent key.
    if (!missing.empty() || !unexpected.empty()) {
      failures.push_back(name + ": fields must be exactly [file, sha256, url, version] (missing " +
                         format_name_list(missing) + ", unexpected " + format_name_list(unexpected) + ")");
      continue;
    }
    // Empty texts must be stopped here: an empty version would be found in any file name, and an
    // empty file would accept any url that ends in a slash. The type test also guards the
    // conversions to std::string below, which throw on other kinds.
    if (std::any_of(kFields.begin(), kFields.end(), [&pin](const std::string& f) {
          // peer-text-ok: the person's own packages.json, looked at for an empty text
          return !pin[f].is_string() || pin[f].get<std::string>().empty();
        })) {
      failures.push_back(name + ": every field must be a non-empty string");
      continue;
    }
    const std::string file = pin["file"], sha = pin["sha256"], url = pin["url"], version = pin["version"];
    // From here on the checks are independent and none ends the loop's turn, so one pin can add
    // several failures.
    if (!url.starts_with("https://")) failures.push_back(name + ": url must be https: " + url);
    // The slash makes the last path segment match as a whole: for x-1.msi, a url ending in
    // /my-x-1.msi fails.
    if (!url.ends_with("/" + file)) failures.push_back(name + ": url must end with /" + file + ": " + url);
    if (file.find(version) == std::string::npos) {
      failures.push_back(name + ": version " + version + " does not appear in file: " + file);
    }
    if (url.find(version) == std::string::npos) {
      failures.push_back(name + ": version " + version + " does not appear in url: " + url);
    }
    if (!is_lower_hex_digest(sha)) failures.push_back(name + ": sha256 must be 64 lowercase hex characters: " + sha);
  }
  std::set<std::string> referenced;
  constexpr std::string_view kPrefix = "$packages.";
  // The search is case-sensitive, and a name runs up to the first character that is no letter,
  // digit or underscore. "$packages.b.url" gives "b"; "$packages.-x" gives an empty name, which is
  // skipped. The set keeps a name once however often the script uses it.
  for (std::size_t at = script.find(kPrefix); at != std::string_view::npos; at = script.find(kPrefix, at + 1)) {
    std::size_t end = at + kPrefix.size();
    while (end < script.size() &&
           (std::isalnum(static_cast<unsigned char>(script[end])) || script[end] == '_')) {
      ++end;
    }
    if (end > at + kPrefix.size()) referenced.emplace(script.substr(at + kPrefix.size(), end - at - kPrefix.size()));
  }
  // A name pinned twice becomes one here, so if the script does not use it, it is reported once.
  std::set<std::string> names;
  for (const auto& pin : pins) names.insert(pin.first);
  for (const std::string& ref : referenced) {
    if (!names.contains(ref)) failures.push_back("install.ps1 reads $packages." + ref + ", which is not in packages.json");
  }
  for (const std::string& name : names) {
    if (!referenced.contains(name)) {
      failures.push_back(name + ": in packages.json but install.ps1 never uses it (dead pin)");
    }
  }
  return failures;
}

void add_changelog_grammar(Command& changelog) {
  changelog.with_arg(Arg::option("since", "since", "VERSION", "Only the versions newer than this one (v0.6.0 or 0.6.0)"));
}

void add_vendor_grammar(Command& vendor) {
  vendor.with_subcommand(
      Command("list", "Every vendor file: its version, whether Ruriva approved it, its publisher check, who uses it"));
  vendor.with_subcommand(
      Command("show", "One vendor file: origin, sha256, publisher check, Ruriva's copy, signatures, scans, users, newer "
                      "upstream")
          .with_arg(Arg::positional_arg("item", "ITEM",
                                        "The vendor file's name (e.g. odbc-18), as `tavrel vendor list` shows it")
                        .with_required()));
}

// The default repeats the one in CheckPackagesArgs, which serves callers that do not come through
// the grammar; change both together.
void add_check_packages_grammar(Command& check) {
  check.with_arg(Arg::option("dir", "dir", "DIR", "The directory with packages.json and install.ps1")
                     .with_default("lab/observability/windows"));
}

Outcome run_changelog_command(const grammar::Matches& matches, RunContext& ctx) {
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http}));
  auto answer = send_portal_read(client, PortalRead::get("/api/changelog"));
  if (!answer) return std::unexpected(refine_portal_failure(std::move(answer.error())));
  // Filtering happens before the result is emitted, so the JSON handed to emit_result and the
  // rendered text hold the same releases.
  if (auto since = matches.value("since")) keep_newer_releases(*answer, *since);
  return ctx.out.emit_result(*answer, render_changelog(*answer));
}

Outcome run_vendor_command(const grammar::Matches& matches, RunContext& ctx) {
  const PortalHost host{ctx.services.clock, ctx.services.http};
  const grammar::Matches* sub = matches.subcommand();
  if (matches.subcommand_name() == "show" && sub) {
    auto path = TAVREL_TRY(request_path("/api/vendor/{}", {{sub->value("item").value_or(""), "vendor file name"}}));
    return inspect_portal_path(ctx.out, ctx.env, ctx.config_dir, host, path, render_vendor_item);
  }
  // Reached for `list` and for anything else that is not `show` with its own matches.
  return inspect_portal_path(ctx.out, ctx.env, ctx.config_dir, host, "/api/vendor", render_vendor_list);
}

Outcome run_check_packages_command(const grammar::Matches& matches, RunContext& ctx) {
  CheckPackagesArgs args;
  // The struct's own default folder stays when the matches hold no value.
  if (auto dir = matches.value("dir")) args.dir = *dir;
  return check_packages(args, ctx);
}

// There are three ways to end. A file that cannot be read or parsed is returned as an error, a
// failed check prints its FAIL lines and returns 1, and a passed one prints the OK line and
// returns 0.
Outcome check_packages(const CheckPackagesArgs& args, RunContext& ctx) {
  std::filesystem::path dir = args.dir;
  // A relative folder is taken from the working folder held in `ctx.env`; if that is empty, the
  // path stays as given.
  if (dir.is_relative() && !ctx.env.cwd().empty()) dir = std::filesystem::path(ctx.env.cwd()) / dir;
  const std::string pins_text = TAVREL_TRY(read_folder_file(dir, "packages.json"));
  // Both files are read before the JSON is parsed, so an unreadable script is reported ahead of a
  // syntax error in packages.json.
  const std::string script = TAVREL_TRY(read_folder_file(dir, "install.ps1"));
  // Read in the file's order, a repeated name in each of its places: the pins' failures come in it.
  auto parsed = records::parse_json_top_members(pins_text);
  if (!parsed) return std::unexpected(packages_json_error(parsed.error().placed()));
  if (!parsed->value.is_object()) {
    ctx.out.write_human(Output::Stream::err, "FAIL packages.json: the top level must be an object\n");
    return 1;
  }
  // Leading UTF-8 byte order marks are left out of the text that is searched. `body` is only a
  // view into `script`, which must stay alive until the check is done.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  std::string_view body = script;
  while (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  // A vector of pairs rather than an object, so that a name given twice stays two pins in file
  // order.
  std::vector<std::pair<std::string, json>> pins;
  // json-read-ok: the program's own writing of a value it holds, to change its kind
  for (const auto& [name, pin] : parsed->members) pins.emplace_back(name, json::parse(pin.dump()));
  const auto failures = check_package_pins(pins, body);
  if (failures.empty()) {
    // Only this copy of the names is sorted, for the listing. Count and list both come from the
    // pins, so a name given twice shows as "2 packages checked (x, x)".
    std::vector<std::string> names;
    for (const auto& pin : pins) names.push_back(pin.first);
    std::sort(names.begin(), names.end());
    std::string listed;
    for (const std::string& n : names) listed += (listed.empty() ? "" : ", ") + n;
    ctx.out.write_human(Output::Stream::out,
                        "OK: " + std::to_string(pins.size()) + " packages checked (" + listed + ")\n");
    return 0;
  }
  for (const std::string& failure : failures) ctx.out.write_human(Output::Stream::err, "FAIL " + failure + "\n");
  return 1;
}

}  // namespace tavrel
