// Lines, versions and the `vm lines` answer.

#include "cli/src/vm/images/image_lines.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/versions.hpp"
#include "cli/src/vm/core/vm_records.hpp"

namespace tavrel {

namespace {

using nlohmann::json;
using records::Node;
using records::ObjectReader;

// Turns the portal's answer about published builds into lines per application, resolves the
// choices "next" and "release" to versions, and produces the `vm lines` data and its text.
// parse_image_lines sorts the builds of each line by trailing number, highest first, and the
// lookups depend on that order because they take the front element. read_image_lines combines the
// lines with the running and wanted versions and the rollback state it is handed, without
// contacting the portal. render_image_lines then works from that JSON alone.
constexpr std::string_view kLinesPath = "/api/devvm/lines";

// Only the version is required. A build without a push time or digest is still usable, and
// build_object writes null for what is absent.
std::optional<LineBuild> read_build(const Node& node) {
  ObjectReader r(node, "Build");
  LineBuild b;
  b.version = r.required<std::string>("version");
  b.pushed_at = r.optional<std::string>("pushed_at");
  b.digest = r.optional<std::string>("digest");
  return r.finish(std::move(b));
}

std::optional<std::vector<LineBuild>> read_builds(const Node& node) { return records::decode_sequence(node, read_build); }

std::optional<std::pair<std::string, AppLines>> read_app_lines(const Node& node) {
  ObjectReader r(node, "AppLines");
  std::string name = r.required<std::string>("name");
  AppLines a;
  // An application without builds still gets an entry, because both members default to empty.
  a.released = r.defaulted("released", std::vector<LineBuild>{}, read_builds);
  a.lines = r.defaulted("lines", std::map<std::string, std::vector<LineBuild>>{},
                        [](const Node& n) { return records::decode_map(n, read_builds); });
  return r.finish(std::make_pair(std::move(name), std::move(a)));
}

std::optional<std::vector<std::pair<std::string, AppLines>>> read_answer(const Node& node) {
  ObjectReader r(node, "Answer");
  auto apps = r.required("applications", [](const Node& n) { return records::decode_sequence(n, read_app_lines); });
  return r.finish(std::move(apps));
}

// An unsigned 64-bit decimal with an optional leading "+".
std::optional<std::uint64_t> read_number(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying, as the wrapped result could not be recognised
    // afterwards. With 1844674407370955161 read so far, a next digit 5 gives exactly UINT64_MAX
    // and passes, while a 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The front is the newest build only after the sort in parse_image_lines. The pointer refers into
// `entry`, so it must not outlive it; null means that the line is absent or has no builds.
const LineBuild* newest(const AppLines& entry, const std::string& line) {
  auto it = entry.lines.find(line);
  if (it == entry.lines.end() || it->second.empty()) return nullptr;
  return &it->second.front();
}

json build_object(const LineBuild& b, const std::optional<std::string>& running, std::uint64_t now) {
  json age = nullptr;
  if (b.pushed_at) {
    // A push time later than `now`, as with clocks that disagree, gives age 0 rather than a
    // subtraction below zero. A time that does not parse leaves the age null.
    if (auto pushed = parse_rfc3339_seconds(*b.pushed_at)) age = now > *pushed ? now - *pushed : 0;
  }
  json kind = nullptr;
  bool newer = false;
  if (running) {
    // `newer` and `kind` use different comparisons. Against a running 1.2.0-next.5, the build
    // 1.2.0-next.7 is newer, yet its kind is "replace" because the dotted parts tie. Without a
    // running version, `kind` stays null and both flags are false.
    newer = compare_build_versions(b.version, *running) == std::strong_ordering::greater;
    if (b.version == *running) {
      kind = "same";
    } else {
      auto order = compare_dotted_versions(b.version, *running);
      kind = order == std::strong_ordering::greater ? "update" : order == std::strong_ordering::equal ? "replace" : "downgrade";
    }
  }
  return {{"version", b.version},
          {"pushed_at", b.pushed_at ? json(*b.pushed_at) : json(nullptr)},
          {"age_seconds", age},
          {"digest", b.digest ? json(*b.digest) : json(nullptr)},
          {"newer", newer},
          {"kind", kind},
          {"downgrade", kind == "downgrade"}};
}

// Asked only when the rollback is not possible, so a present checkpoint does not reach it.
std::string why_text(CheckpointState state) {
  if (state == CheckpointState::kUnreadable) return "the VM's checkpoints cannot be read";
  return "the checkpoint taken before the update is gone";
}

std::string row(const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
  return pad_right(a, 16) + " " + pad_right(b, 22) + " " + pad_right(c, 26) + " " + pad_right(d, 26) + "\n";
}

}  // namespace

std::expected<LinesByApp, CommandError> parse_image_lines(const json& answer) {
  auto apps = records::read_record(answer, read_answer);
  if (!apps) return std::unexpected(unexpected_answer_error(kLinesPath, apps.error().placed()));
  LinesByApp out;
  for (auto& [name, entry] : *apps) {
    for (auto& [line, builds] : entry.lines) {
      // Highest build number first, which is what makes front() the newest. Versions without a
      // readable trailing number count as 0 and sink to the end, and the stable sort keeps the
      // portal's order among equals. The `released` list is not sorted here.
      std::stable_sort(builds.begin(), builds.end(), [](const LineBuild& a, const LineBuild& b) {
        return line_build_number(a.version) > line_build_number(b.version);
      });
    }
    // If the answer names an application twice, the later entry replaces the earlier one.
    out[name] = std::move(entry);
  }
  return out;
}

std::expected<LinesByApp, CommandError> fetch_image_lines(const std::filesystem::path& config_dir, const Env& env,
                                                          PortalHost host) {
  auto client = TAVREL_TRY(portal_client(config_dir, env, host));
  return parse_image_lines(TAVREL_TRY(send_portal_read(client, PortalRead::get(std::string(kLinesPath)))));
}

std::expected<std::string, CommandError> find_line_build(const LinesByApp& lines, std::string_view app,
                                                         std::string_view choice) {
  // Anything but the two line names passes through unchecked, be it an exact version or "off".
  if (choice != "next" && choice != "release") return std::string(choice);
  auto it = lines.find(std::string(app));
  const LineBuild* build = it == lines.end() ? nullptr : newest(it->second, std::string(choice));
  // An unknown application, an absent line and a line without builds all end in the same refusal.
  if (build == nullptr) {
    return fail(with_next_hint(new_command_error(exit_code::kRefused, std::string(app) + " has no build on the " +
                                                                          std::string(choice) + " line yet"),
                               "tavrel vm lines (the builds each line has)"));
  }
  return build->version;
}

// When this is false, resolve_line_choices returns the state unchanged whatever the lines hold,
// since find_line_build looks at them only for these two words.
bool names_a_line(const DesiredState& desired) {
  return std::any_of(desired.apps.begin(), desired.apps.end(),
                     [](const auto& app) { return app.second == "next" || app.second == "release"; });
}

// Changes a copy and stops at the first choice that cannot be resolved, so the caller gets either
// a fully resolved state or an error.
std::expected<DesiredState, CommandError> resolve_line_choices(const DesiredState& desired, const LinesByApp& lines) {
  DesiredState out = desired;
  for (auto& [app, choice] : out.apps) choice = TAVREL_TRY(find_line_build(lines, app, choice));
  return out;
}

// Looks at what follows the first dash: "10.3.0-next.42" gives "next", while "10.3.0-next.4a" and
// "10.3.0-beta.1" give nothing.
std::optional<std::string> parse_line_version(std::string_view version) {
  const std::size_t dash = version.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view rest = version.substr(dash + 1);
  for (std::string_view line : {"next", "release"}) {
    const std::string prefix = std::string(line) + ".";
    // The size check refuses a bare "next.", which all_of would otherwise accept because it is
    // true for an empty range.
    if (!rest.starts_with(prefix) || rest.size() == prefix.size()) continue;
    const std::string_view digits = rest.substr(prefix.size());
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::string(line);
  }
  return std::nullopt;
}

// Takes the text after the last dot, or the whole text when there is none: "10.3.0-next.42" gives
// 42. A part that is not a number, or does not fit 64 bits, gives 0.
std::uint64_t line_build_number(std::string_view version) {
  const std::size_t dot = version.rfind('.');
  return read_number(dot == std::string_view::npos ? version : version.substr(dot + 1)).value_or(0);
}

std::optional<std::string> prerelease_part(std::string_view version) {
  // Cutting at "+" first keeps a dash in the build metadata from counting: "1.0.0+a-b" has no
  // prerelease part, while "1.0.0-next.5+x" has "next.5".
  std::string_view head = version.substr(0, version.find('+'));
  const std::size_t dash = head.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return std::string(head.substr(dash + 1));
}

// The dotted parts decide first, and the prerelease only breaks a tie. A version without a
// prerelease ranks above one that has it, so 1.0.0-next.9 < 1.0.0-next.10 < 1.0.0.
std::strong_ordering compare_build_versions(std::string_view a, std::string_view b) {
  if (auto order = compare_dotted_versions(a, b); order != std::strong_ordering::equal) return order;
  auto pa = prerelease_part(a);
  auto pb = prerelease_part(b);
  if (!pa && !pb) return std::strong_ordering::equal;
  if (!pa) return std::strong_ordering::greater;
  if (!pb) return std::strong_ordering::less;
  // Empty parts are kept, so the result has one more element than the text has dots and is never
  // empty.
  auto split = [](const std::string& text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
      std::size_t dot = text.find('.', start);
      parts.push_back(text.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    return parts;
  };
  const auto ia = split(*pa);
  const auto ib = split(*pb);
  // The loop needs no condition, because running out of parts on either side returns. When all
  // shared parts are equal the shorter list is lower: "next" comes before "next.1".
  for (std::size_t i = 0;; ++i) {
    if (i == ia.size()) return i == ib.size() ? std::strong_ordering::equal : std::strong_ordering::less;
    if (i == ib.size()) return std::strong_ordering::greater;
    auto na = read_number(ia[i]);
    auto nb = read_number(ib[i]);
    std::strong_ordering order = std::strong_ordering::equal;
    // Numeric parts compare as numbers, so 9 comes before 10; a numeric part ranks below a textual
    // one, and two textual parts compare character by character.
    if (na && nb) {
      order = *na <=> *nb;
    } else if (na) {
      order = std::strong_ordering::less;
    } else if (nb) {
      order = std::strong_ordering::greater;
    } else {
      order = ia[i].compare(ib[i]) <=> 0;
    }
    if (order != std::strong_ordering::equal) return order;
  }
}

json read_image_lines(const LinesInput& in) {
  static const LinesByApp kNone;
  const LinesByApp& lines = in.lines ? *in.lines : kNone;
  // The union gives a row to an application that runs but has no published builds, and to one that
  // is published but not running. The set also fixes the order by name.
  std::set<std::string> names;
  for (const auto& [app, version] : in.running) names.insert(app);
  for (const auto& [app, entry] : lines) names.insert(app);
  const bool has_rollback = in.rollback.has_value();
  // A recorded rollback is not enough: its checkpoint must also still be present.
  const bool possible = has_rollback && in.checkpoint == CheckpointState::kPresent;
  json applications = json::array();
  for (const std::string& app : names) {
    // An empty filter lets every application through.
    if (!in.apps_filter.empty() &&
        std::find(in.apps_filter.begin(), in.apps_filter.end(), app) == in.apps_filter.end()) {
      continue;
    }
    static const AppLines kEmpty;
    auto found = lines.find(app);
    const AppLines& entry = found == lines.end() ? kEmpty : found->second;
    std::optional<std::string> running;
    if (auto r = in.running.find(app); r != in.running.end()) running = r->second;
    std::optional<std::string> choice;
    if (auto w = in.wanted.find(app); w != in.wanted.end()) choice = w->second;

    json object = {{"app", app}};
    object["running"] = running ? json{{"version", *running},
                                       {"line", parse_line_version(*running) ? json(*parse_line_version(*running)) : json(nullptr)}}
                                : json(nullptr);
    object["wanted"] = choice ? json(*choice) : json(nullptr);
    std::set<std::string> older;
    if (running) {
      auto consider = [&](const std::string& version) {
        // Compares only the dotted parts, so an earlier build of the same dotted version is not
        // listed as older. The set removes versions that occur on several lines and orders them as
        // text, which puts "10.0.0" before "9.0.0".
        if (version != *running && compare_dotted_versions(version, *running) == std::strong_ordering::less) {
          older.insert(version);
        }
      };
      for (const auto& [line, builds] : entry.lines) {
        for (const LineBuild& b : builds) consider(b.version);
      }
      for (const LineBuild& b : entry.released) consider(b.version);
      // A wanted exact version may be on no line at all, so it is considered separately; the three
      // words are not versions.
      if (choice && *choice != "off" && *choice != "release" && *choice != "next") consider(*choice);
    }
    object["older_versions"] = older;
    json line_objects = json::object();
    // Both keys are written for each application, with null for a line without builds.
    for (const char* line : {"next", "release"}) {
      const LineBuild* b = newest(entry, line);
      line_objects[line] = b ? build_object(*b, running, in.now) : json(nullptr);
    }
    object["lines"] = line_objects;
    // This takes the first released build in the order the portal sent them.
    object["released"] = entry.released.empty() ? json(nullptr) : build_object(entry.released.front(), running, in.now);
    json rollback = nullptr;
    if (has_rollback) {
      if (auto saved = in.rollback->apps.find(app); saved != in.rollback->apps.end()) {
        rollback = {{"possible", possible},
                    {"to", saved->second.version},
                    {"taken_at", in.rollback->checkpoint ? json(in.rollback->checkpoint->taken_at) : json(nullptr)},
                    {"why", possible ? json(nullptr) : json(why_text(in.checkpoint))}};
      }
    }
    object["rollback"] = rollback;
    json notes = json::array();
    std::optional<std::string> target;
    if (choice) {
      // A line name stands for its newest build. If the line has none, `target` stays empty and no
      // note is made.
      if (*choice == "next" || *choice == "release") {
        if (const LineBuild* b = newest(entry, *choice)) target = b->version;
      } else {
        target = *choice;
      }
    }
    // Only a move upwards gets a note: running 10.2.0 with 10.3.0 as the target does, the reverse
    // does not.
    if (running && target && compare_build_versions(*target, *running) == std::strong_ordering::greater &&
        *target != *running) {
      notes.push_back({{"from", *running}, {"mr", nullptr}, {"note", nullptr}, {"title", app}, {"to", *target}});
    }
    object["notes"] = notes;
    applications.push_back(std::move(object));
  }

  json data = {{"applications", applications}, {"enrolled", in.enrolled}, {"name", in.name},
               {"next", shown_command({"tavrel", "vm", "config", "set", in.name}) + " --app APP=next|release"}};
  if (!has_rollback) {
    data["rollback"] = nullptr;
  } else {
    json apps = json::array();
    for (const auto& [app, saved] : in.rollback->apps) {
      auto r = in.running.find(app);
      // `from` is the version running now; for an application missing from `running`, the recorded
      // `to` of the update is used.
      apps.push_back({{"app", app}, {"from", r != in.running.end() ? r->second : saved.to}, {"to", saved.version}});
    }
    data["rollback"] = {{"possible", possible},
                        {"checkpoint", in.rollback->checkpoint ? json(in.rollback->checkpoint->name) : json(nullptr)},
                        {"taken_at", in.rollback->checkpoint ? json(in.rollback->checkpoint->taken_at) : json(nullptr)},
                        {"why", possible ? json(nullptr) : json(why_text(in.checkpoint))},
                        {"apps", apps},
                        {"interrupted", in.rollback->unfinished && possible}};
  }
  if (!in.enrolled) {
    data["not_enrolled"] = in.name +
                           " is not enrolled in the ov fleet, so its applications cannot be updated in place: tavrel "
                           "vm up enrols it";
  }
  return data;
}

std::string render_version_age(const json& line) {
  if (!line.is_object()) return "-";
  auto version = line.find("version");
  if (version == line.end() || !version->is_string()) return "-";
  std::string text = version->get<std::string>();
  auto age = line.find("age_seconds");
  // Only a whole number that fits a signed 64-bit count is an age; 2^63 and above, fractions and
  // other types show the version alone.
  if (age == line.end() || !age->is_number_integer()) return text;
  // Has to come before the signed read below, which would turn a larger unsigned value into a
  // wrong number.
  if (age->is_number_unsigned() && age->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return text;
  const std::int64_t s = age->get<std::int64_t>();
  // Each unit starts at two or more of the smaller one, and the division rounds down: 119 is
  // "now", 120 is "2m", 3600 is "1h", 172799 is "47h" and 172800 is "2d". Negative ages also read
  // as "now".
  if (s < 120) return text + " (now)";
  if (s < 3600) return text + " (" + std::to_string(s / 60) + "m)";
  if (s < 172800) return text + " (" + std::to_string(s / 3600) + "h)";
  return text + " (" + std::to_string(s / 86400) + "d)";
}

std::string render_image_lines(const json& data) {
  // The heading goes through the same row function as the data, which keeps the columns aligned.
  std::string text = row("app", "running", "next", "release");
  if (data.contains("applications") && data["applications"].is_array()) {
    for (const json& a : data["applications"]) {
      std::string app = a.contains("app") && a["app"].is_string() ? a["app"].get<std::string>() : "";
      std::string running = "-";
      if (a.contains("running") && a["running"].is_object() && a["running"].contains("version") &&
          a["running"]["version"].is_string()) {
        running = recorded_version_line(a["running"]["version"].get<std::string>());
      }
      json lines = a.value("lines", json::object());
      text += row(app, running, render_version_age(lines.value("next", json(nullptr))),
               render_version_age(lines.value("release", json(nullptr))));
    }
  }
  const std::string name = member_or(data, "name", "");
  if (data.contains("not_enrolled") && data["not_enrolled"].is_string()) {
    text += "not enrolled: " + data["not_enrolled"].get<std::string>() + "\n";
  }
  if (data.contains("rollback") && data["rollback"].is_object() && member_or(data["rollback"], "interrupted", false)) {
    text += "update interrupted: " + shown_command({"tavrel", "vm", "update", name, "--continue", "--yes"}) + ", or " +
            shown_command({"tavrel", "vm", "rollback", name, "--yes"}) + "\n";
  }
  text += "next: " + member_or(data, "next", "") + "\n";
  return text;
}

}  // namespace tavrel
