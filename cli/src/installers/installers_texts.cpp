// The human texts of the installers family. Each reads the portal's answer as it comes: an
// absent member or one of another type is shown as "-" or its line is left out, never a failure.

#include <cmath>
#include <limits>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/result_text.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/installers/installers.hpp"
#include "cli/src/installers/installers_read.hpp"
#include "cli/src/services/agent_helpers/agent_helpers.hpp"
#include "cli/src/services/fleet_view/fleet_refusal.hpp"
#include "cli/src/services/portal/change_answer.hpp"

namespace tavrel::installers {

using nlohmann::json;

// Turns the portal's JSON answers into the text printed for installers, their builds, recipe
// proposals and vendor items. The render functions at namespace level build a whole report, and
// the helpers in the unnamed namespace turn one entry into one line, several of them handed to
// append_titled_list as its formatter. Nothing is kept between calls: data goes in as a const
// reference and comes back as a new string. Fields are read through this lookup, which gives a
// reference into the answer, so the answer must outlive the references taken from it. A type test
// such as is_text comes before a typed read.
const json& member(const json& value, const char* key) { return records::member_or_null(value, key); }

std::string vt(const json& value) { return json_value_text(&value); }
// Lookups can be nested or chained without a presence test, because a missing member comes back as
// a null value and is then shown like one.
std::string vt(const json& value, const char* key) { return vt(member(value, key)); }
// The guard for text(): an absent member, a null and a number all give false, so optional parts of
// a line are left out.
bool is_text(const json& value, const char* key) { return member(value, key).is_string(); }
// Call it only after is_text has said yes for the same key. On a value that is not a string,
// get<std::string>() throws a type error.
std::string text(const json& value, const char* key) { return one_line(member(value, key).get<std::string>()); }

namespace {

std::string installer_source_line(const json& source) {
  const json& kind = member(source, "kind");
  std::string detail;
  // Tested first because the last branch calls kind.get<std::string>(), which would throw on an
  // absent or non-string kind.
  if (!kind.is_string()) {
    detail = "-";
  } else if (kind == "url") {
    detail = "downloaded from " + vt(source, "url");
  } else if (kind == "local") {
    detail = "the fleet's own files at " + vt(source, "path");
  } else if (kind == "git") {
    detail = "git " + vt(source, "url");
    if (is_text(source, "ref")) detail += " at " + text(source, "ref");
    // Here the commit is an object with title, author and time. In a published version's sources
    // it is a plain string, which installer_version_line reads instead.
    if (const json& commit = member(source, "commit"); commit.is_object())
      detail += " (\"" + vt(commit, "title") + "\" by " + vt(commit, "author") + ", " + vt(commit, "at") + ")";
  } else if (kind == "vendor") {
    detail = "vendor item " + vt(source, "item");
    if (const json& vendor = member(source, "vendor"); vendor.is_object())
      detail += " " + vt(vendor, "version") + " from " + vt(vendor, "url") + " (publisher check: " +
                vt(vendor, "verify") + ")";
  } else {
    // A kind without wording of its own is still shown, followed by the first string among url,
    // path, item and ref, in that order. With kind "zip", path "p" and item "i", a source named
    // "a" reads "a: zip p"; with none of the four it reads "a: zip -".
    detail = one_line(kind.get<std::string>()) + " ";
    std::string first = "-";
    for (const char* key : {"url", "path", "item", "ref"}) {
      if (is_text(source, key)) {
        first = text(source, key);
        break;
      }
    }
    detail += first;
  }
  return vt(source, "name") + ": " + detail;
}

std::string firewall_rule_line(const json& rule) {
  const json& direction = member(rule, "direction");
  // Only "out" and "in" are translated; another value goes through as it came, so a new direction
  // stays visible.
  const std::string way = direction == "out" ? "outbound" : direction == "in" ? "inbound" : vt(direction);
  return vt(rule, "name") + ": " + vt(rule, "protocol") + " port " + vt(rule, "port") + " " + way + " (" +
         installer_joined_list(member(rule, "profiles")) + ")";
}

std::string installer_version_line(const json& version) {
  std::string line = vt(version, "version") + "  published " + vt(version, "published_at");
  // The comparison holds only for the JSON boolean true; a 1 or the string "true" does not mark
  // the version.
  if (member(version, "current") == true) line += "  (the recipe's version)";
  const json& sources = member(version, "sources");
  if (sources.is_array() && !sources.empty()) {
    std::string built;
    for (const json& source : sources) {
      if (!built.empty()) built += ", ";
      const json& commit = member(source, "commit");
      // The text is put on one line before it is cut, so the limit of 7 counts the characters
      // really shown: "0123456789ab" becomes "0123456". A commit that is not a string gives "-"
      // and the source keeps its place in the list.
      built += vt(source, "name") + " " + (commit.is_string() ? std::string(first_utf8_chars(one_line(commit.get<std::string>()), 7)) : "-");
    }
    line += "  built from " + built;
  }
  return line;
}

std::string installer_change_line(const json& change) {
  std::string line =
      vt(change, "sha") + " " + vt(change, "title") + "  by " + vt(change, "author") + ", " + vt(change, "at");
  const json& iid = member(member(change, "mr"), "iid");
  // The unsigned test comes first so that a value too large for int64_t is not converted. A signed
  // value must be 0 or more. A negative number, a fraction or a string leaves the merge request
  // out, while 42 adds ", merge request !42".
  if (iid.is_number_unsigned() || (iid.is_number_integer() && iid.get<std::int64_t>() >= 0))
    line += ", merge request !" + iid.dump();
  return line;
}

// Gives a whole line with its newline, or an empty string when the source was read or the answer
// says nothing of it. Another word is put after the label: "timed out" for Ruriva gives "note:
// Ruriva timed out".
std::string source_note(const json& answer, const char* key, const char* label) {
  const json& value = member(answer, key);
  if (!value.is_string() || value == "read") return "";
  if (value == "off") return std::string("note: ") + label + " is not connected (off)\n";
  return std::string("note: ") + label + " " + one_line(value.get<std::string>()) + "\n";
}

}  // namespace

// Gives an empty string when neither source has a note, so callers append the result without a
// test.
std::string render_source_notes(const json& answer) {
  return source_note(answer, "ruriva", "Ruriva") + source_note(answer, "gitlab", "GitLab");
}

std::string render_installers_list(const json& answer) {
  const json& summary = member(answer, "summary");
  std::string out = "Installers: " + vt(summary, "total") + "  (published " + vt(summary, "published") +
                    ", building " + vt(summary, "building") + ", failed " + vt(summary, "failed") +
                    ", not published " + vt(summary, "not_published") + ", unknown " + vt(summary, "unknown") +
                    ")  fleet: " + vt(answer, "fleet") + "\n";
  // "packages" is the entries' old name.
  const json& entries = member(answer, "installers").is_null() ? member(answer, "packages") : member(answer, "installers");
  if (entries.is_array()) {
    for (const json& entry : entries) {
      std::string ruriva;
      // The column is filled only when the published version differs from the entry's own:
      // published "1.2" against version "1.3" shows "Ruriva has 1.2", while equal versions leave
      // it blank. The values are compared as JSON, so an entry without a version also counts as
      // different.
      if (is_text(entry, "published") && member(entry, "published") != member(entry, "version") )
        ruriva = "Ruriva has " + text(entry, "published");
      const std::string places = installer_joined_list(member(entry, "environments"));
      // The fixed widths line the rows up as columns. The last part is not padded, and its host
      // count appears only when there is at least one environment.
      std::string line = "  " + pad_right(vt(entry, "name"), 20) + " " + pad_right(vt(entry, "version"), 12) + " " +
                         pad_right(installer_status_label(member(entry, "state")), 14) + " " + pad_right(ruriva, 18) +
                         " " + (places.empty() ? "on no host" : "on " + places + " (" + vt(entry, "hosts") + " host(s))");
      if (is_text(entry, "ruriva")) line += "  (Ruriva unreadable: " + text(entry, "ruriva") + ")";
      out += line + "\n";
    }
  }
  return out + render_source_notes(answer);
}

// Also used by the watch command for the first build of a stream and for a new pipeline. The
// two-space step indent and the "  | " log prefix are repeated there for later builds, so change
// them in both places.
std::string render_installer_build(const json& build) {
  if (!build.is_object()) return "Latest build: none found\n";
  const json& pipeline = member(build, "pipeline");
  std::string out = "Latest build: pipeline " + vt(pipeline, "id") + " " + vt(pipeline, "status") + " (" +
                    vt(pipeline, "sha") + ", " + vt(pipeline, "at") + ")\n";
  if (const json& steps = member(build, "steps"); steps.is_array()) {
    for (const json& step : steps) out += "  " + format_step_line(step) + "\n";
  }
  if (const json& log = member(build, "log"); log.is_array() && !log.empty()) {
    out += "Log (last lines):\n";
    // An entry that is not a string keeps its row, with nothing after the bar.
    for (const json& line : log) out += "  | " + (line.is_string() ? one_line(line.get<std::string>()) : "") + "\n";
  }
  return out;
}

std::string runs_on_host_text(const json& host) {
  std::string out = vt(host, "name") + " ";
  if (is_text(host, "installed")) {
    out += text(host, "installed");
  } else {
    // Reached when no installed version is given as text. State "missing" means the host was
    // looked at and lacks it; every other state reads "unread". A missing host "web1" with version
    // "2.1" gives "web1 not installed (pinned 2.1)".
    out += std::string(member(host, "state") == "missing" ? "not installed" : "unread") + " (pinned " +
           vt(host, "version") + ")";
  }
  if (is_text(host, "site")) out += " (site " + text(host, "site") + ")";
  return out;
}

std::string runs_on_line(const json& element) {
  std::string hosts;
  if (const json& list = member(element, "hosts"); list.is_array()) {
    // The separator depends on what is already joined, so the first host gets none; an empty list
    // leaves just the environment and its colon.
    for (const json& host : list) hosts += (hosts.empty() ? "" : ", ") + runs_on_host_text(host);
  }
  return vt(element, "environment") + ": " + hosts;
}

std::string render_installer_detail(const json& answer) {
  std::string out = vt(answer, "name") + ": " + (is_text(answer, "description") ? text(answer, "description") : "no description") + "\n";
  const json& kind = member(answer, "kind");
  out += "Kind: " +
         (kind == "vendor" ? std::string("a vendor installer, published as it is")
          : kind == "built" ? std::string("built by us from its recipe")
                            : vt(kind)) +
         "\n";
  out += "Version: " + vt(answer, "version") + " \u00b7 " +
         (is_text(answer, "published") ? "Ruriva has " + text(answer, "published") : std::string("not in Ruriva")) +
         " \u00b7 state: " + installer_status_label(member(answer, "state")) + "\n";
  // Everything up to the probes comes from the recipe, so an answer without a recipe object skips
  // that whole block and goes on with versions, changes and hosts.
  if (const json& recipe = member(answer, "recipe"); recipe.is_object()) {
    // The trailing underscore is needed because "requires" is a keyword since C++20.
    if (const json& requires_ = member(recipe, "requires"); requires_.is_array() && !requires_.empty()) {
      std::string joined;
      for (const json& r : requires_) joined += (joined.empty() ? "" : ", ") + installer_requirement_text(r);
      out += "Installed after: " + joined + "\n";
    }
    if (auto needed = installer_joined_list(member(recipe, "required_by")); !needed.empty()) out += "Needed by: " + needed + "\n";
    append_titled_list(out, "Sources", member(recipe, "sources"), installer_source_line);
    if (const json& installer = member(recipe, "installer"); installer.is_object()) {
      const std::string arguments = installer_joined_list(member(installer, "arguments"));
      out += "Installer: " + vt(installer, "file") + " (sha256 " + vt(installer, "sha256") + ", upgrade code " +
             vt(installer, "upgrade_code") + "), arguments: " + (arguments.empty() ? "none" : arguments) + "\n";
    }
    if (const json& features = member(recipe, "windows_features"); features.is_array() && !features.empty())
      out += "Windows features: " + std::to_string(features.size()) + " (" + installer_joined_list(features) + ")\n";
    append_titled_list(out, "Firewall rules", member(recipe, "firewall_rules"), firewall_rule_line);
    append_titled_list(out, "Scheduled tasks", member(recipe, "scheduled_tasks"), installer_task_line);
    if (const json& service = member(recipe, "service"); service.is_object())
      out += "Service: " + vt(service, "display_name") + " (" + vt(service, "name") + "), starts " +
             vt(service, "start") + "\n";
    if (auto actions = installer_joined_list(member(recipe, "actions")); !actions.empty())
      out += "Install actions: " + actions + "\n";
    append_titled_list(out, "Probes", member(recipe, "probes"), probe_row_text);
  }
  append_titled_list(out, "Versions (newest first)", member(answer, "versions"), installer_version_line);
  append_titled_list(out, "Changes (newest first)", member(answer, "changes"), installer_change_line);
  append_titled_list(out, "Runs on", member(answer, "runs_on"), runs_on_line);
  // Adds text even when the answer has no build: the line then says that none was found.
  out += render_installer_build(member(answer, "build"));
  append_titled_list(out, "Notes", member(answer, "notes"), installer_list_line);
  return out;
}

std::string render_recipe_proposal(const ChangeAnswer& answer) {
  const std::string state = answer.said_text();
  // Decided before the link is looked at, since a recipe that already has the change needs no
  // merge request.
  if (state == "pinned") return "The recipe already says this: nothing to merge.\n";
  const json& mr_url = answer.other("mr_url");
  // Without a link there is no request to report, so the answer itself is printed and its content
  // is not lost.
  if (!mr_url.is_string()) return answer.compact_text() + "\n";
  std::string out = (state == "existing" ? "Its open merge request now has this change: " : "Merge request opened: ") +
                    vt(mr_url) + "\n";
  const json& merge = answer.other("merge");
  // An absent or unknown merge word adds no line, leaving just the link.
  if (merge == "asked") out += "It merges once its checks pass; `tavrel recipes follow` follows it.\n";
  else if (merge == "not_yet") out += "GitLab cannot take its merge yet: `tavrel recipes follow` asks again.\n";
  else if (merge == "moved") out += "Its branch moved after the portal's commit: the portal does not merge it.\n";
  else if (merge == "person") out += "Proposed by an agent: a person merges it.\n";
  return out;
}

// Picks one message by phase. A phase that is not listed, or is absent, falls through to the last
// line, which prints the whole record.
std::string follow_recipe_version(const json& answer) {
  const json& phase = member(answer, "phase");
  if (phase == "published") return "Published: its installer is built and in Ruriva.\n";
  if (phase == "building") return recipe_building_line(member(answer, "build")) + "\n";
  if (phase == "merged") return "Merged as " + vt(answer, "merged") + "; main's pipeline has not started yet.\n";
  if (phase == "failed") {
    const json& failure = member(answer, "failure");
    return "FAILED: " + (is_text(failure, "message") ? text(failure, "message") : std::string("unknown")) + ". See " +
           vt(answer, "mr_url") + "\n";
  }
  if (phase == "checks") {
    // Must come before the checks text, which promises that the change merges once they pass; that
    // does not hold when a person has to merge it.
    if (member(answer, "merge") == "person") return "Waiting for a person to merge it: " + vt(answer, "mr_url") + "\n";
    const json& checks = member(answer, "checks");
    return "Its checks run (" + (is_text(checks, "status") ? text(checks, "status") : std::string("not started")) +
           "); it merges once they pass: " + vt(answer, "mr_url") + "\n";
  }
  return dump_record(answer) + "\n";
}

// Gives a warning only for the method "none"; another method, or no method at all, gives nullopt.
// The text has no prefix or newline, which the caller adds.
std::optional<std::string> unchecked_publisher_warning(const json& verify) {
  if (member(verify, "method") != "none") return std::nullopt;
  return "the publisher is not checked: " + (is_text(verify, "warning") ? text(verify, "warning") : std::string("no reason given"));
}

std::string render_vendor_list(const json& answer) {
  // Only the boolean true counts as available. The early return leaves out the item rows and the
  // source notes too.
  if (member(answer, "available") != true) return "this fleet has no vendor.yaml: no vendor inventory yet\n";
  const json& items = member(answer, "items");
  // An "items" member that is not an array is counted as 0, in step with the loop below, which
  // then prints no rows.
  std::string out = "Vendor items: " + std::to_string(items.is_array() ? items.size() : 0) + "  registry: " +
                    vt(answer, "registry") + " (approved: " + vt(answer, "approved") + ", incoming: " +
                    vt(answer, "incoming") + ")\n";
  if (items.is_array()) {
    for (const json& item : items) {
      const json& verify = member(item, "verify");
      const std::string publisher = format_method_detail(verify);
      const std::string used_by = installer_joined_list(member(item, "used_by"));
      out += "  " + pad_right(vt(item, "name"), 16) + " " + pad_right(vt(item, "version"), 12) + " " +
             pad_right(vt(item, "state"), 9) + " publisher: " + pad_right(publisher, 28) + " used by " +
             (used_by.empty() ? "no recipe" : used_by) + " on " + vt(item, "machines") + " machine(s)\n";
      if (auto warning = unchecked_publisher_warning(verify)) out += "    warning: " + *warning + "\n";
      // An item without an update needs no test of its own: the title lookup on a null value finds
      // no text, and the line is left out.
      if (const json& update = member(item, "update"); is_text(update, "title"))
        out += "    newer upstream: " + text(update, "title") + "\n";
    }
  }
  return out + render_source_notes(answer);
}

}  // namespace tavrel::installers
