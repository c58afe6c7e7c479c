// The merge of `vm config set`'s choices, the desired-state file, and the `vm config` answer.

#include "cli/src/vm/state/desired_state.hpp"

#include <algorithm>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/vm/images/image_manifest.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/vm/core/vm_lock.hpp"

namespace tavrel {

namespace {

using nlohmann::json;

// A version choice: a digit first, then letters, digits, ".", "+" and "-".
bool is_version_choice(std::string_view value) {
  // The empty test has to come first, because front() on an empty view is undefined.
  // "2.5.0-next.3" passes, "beta" fails on its first character, and "2.4.0=1" fails on the "=".
  if (value.empty() || !is_ascii_digit(value.front())) return false;
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return is_ascii_alnum(c) || c == '.' || c == '+' || c == '-'; });
}

// None of these words starts with a digit, so a value is either a word or a version and the two
// tests cannot both hold.
bool is_word_choice(std::string_view value) { return value == "next" || value == "release" || value == "off"; }

// Every refusal of an argument's form shares this text, and it quotes the argument whole, as
// typed, rather than the part that failed.
CommandError malformed_app(const std::string& argument) {
  return new_command_error(exit_code::kUsage, "--app " + argument +
                                                  ": expected APP=VERSION (such as dorvane=2.4.0), APP=next|release or APP=off");
}

// A std::set iterates in sorted order, so the list does not depend on how the versions were
// inserted. An empty set gives "none", which keeps the "(it has: ...)" message readable.
std::string joined(const std::set<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "none" : out;
}

// The decimal number of a desired memory or vCPU count, else "as now".
std::string desired_number_text(const json& value) {
  // The JSON library stores a number as signed or unsigned depending on how it was built, so a
  // signed 8 needs the second test. Null, negative, fractional and text values all fall through to
  // "as now".
  if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0)) {
    return value.dump();
  }
  return "as now";
}

}  // namespace

// All changes go to a copy, and the first refusal returns without it. The stored state is
// therefore never half merged, and a caller can write the result whole.
std::expected<DesiredState, CommandError> merge_desired_choices(const DesiredState& stored,
                                                                const DesiredChoices& choices,
                                                                const OfferedVersions* offered) {
  // A reset clears only the stored part; the other choices of the same call still apply. A stored
  // memory of 4 with reset and memory 8 ends as 8, with no applications left.
  DesiredState out = choices.reset ? DesiredState{} : stored;
  if (choices.windows) {
    if (!is_image_variant(*choices.windows)) {
      return fail(exit_code::kUsage, "--windows " + *choices.windows + " is no image variant");
    }
    out.windows = *choices.windows;
  }
  // An absent number keeps the stored value, while an explicit 0 is refused. Both are tested
  // before either is taken.
  if ((choices.memory_gib && *choices.memory_gib == 0) || (choices.cpus && *choices.cpus == 0)) {
    return fail(exit_code::kUsage, "--memory and --cpus take a positive number");
  }
  if (choices.memory_gib) out.memory_gib = *choices.memory_gib;
  if (choices.cpus) out.cpus = *choices.cpus;
  // Typed order matters: "quarlen=2.4.0" followed by "quarlen=next" leaves "next". An argument
  // that a later one replaces must still pass each check.
  for (const std::string& argument : choices.apps) {
    // The split is at the first "=", so any further one lands in the value and is refused there,
    // since no word or version may contain it.
    const auto eq = argument.find('=');
    if (eq == std::string::npos) return fail(malformed_app(argument));
    const std::string app = argument.substr(0, eq);
    const std::string value = argument.substr(eq + 1);
    if (!is_app_name(app) || !(is_word_choice(value) || is_version_choice(value))) return fail(malformed_app(argument));
    // A null pointer means there is no catalogue to check against, so only the form is checked.
    // With one, even "off" needs a known application: "nobody=off" is refused here but accepted
    // without a catalogue.
    if (offered) {
      auto known = offered->find(app);
      if (known == offered->end()) {
        return fail(with_next_hint(new_command_error(exit_code::kUsage, app + " is no application of the catalog"),
                                   "tavrel vm config show (the catalog's applications and versions)"));
      }
      // "next", "release" and "off" name no exact version, so a known application is enough for
      // them. A version must equal an offered one character for character.
      if (!is_word_choice(value) && !known->second.contains(value)) {
        return fail(with_next_hint(new_command_error(exit_code::kUsage, "the catalog offers no " + app + " " + value +
                                                                            " (it has: " + joined(known->second) + ")"),
                                   "tavrel apps show <app> (its versions per host)"));
      }
    }
    // "off" is stored as a value like the others; it does not erase the entry.
    out.apps[app] = value;
  }
  return out;
}

// Unset members are left out instead of being written as null. This plain json sorts its keys,
// which suits the report; the file needs its own order and is built separately in
// desired_state_file_text.
json desired_state_json(const DesiredState& desired) {
  json j = json::object();
  if (desired.windows) j["windows"] = *desired.windows;
  if (desired.memory_gib) j["memory_gib"] = *desired.memory_gib;
  if (desired.cpus) j["cpus"] = *desired.cpus;
  j["apps"] = desired.apps;
  return j;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the
// members in the file.
std::string desired_state_file_text(const DesiredState& desired) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (desired.windows) j["windows"] = *desired.windows;
  if (desired.memory_gib) j["memory_gib"] = *desired.memory_gib;
  if (desired.cpus) j["cpus"] = *desired.cpus;
  j["apps"] = nlohmann::ordered_json::object();
  for (const auto& [app, value] : desired.apps) j["apps"][app] = value;
  // With the replace handler, invalid UTF-8 in a value becomes the replacement character; the
  // default handler would throw from dump. The text ends at the closing brace, without a newline.
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The file name comes from the lock, not from a separate argument, so a caller can write only the
// state of the VM it has locked.
std::expected<void, CommandError> write_desired_state(const VmLock& held, const DesiredState& desired,
                                                      const std::filesystem::path& root) {
  const std::filesystem::path path = desired_state_path(root, held.name());
  auto written = write_state_file(path, desired_state_file_text(desired));
  if (!written) {
    // The writer names the step's own path (the folder or the file); the person is told of the
    // desired state's file, with the system's cause.
    return fail(exit_code::kUnexpected, state_file_write_failure(path, written.error()));
  }
  return {};
}

OfferedVersions offered_from_lines(const LinesByApp& lines) {
  OfferedVersions offered;
  for (const auto& [app, entry] : lines) {
    // Indexing creates the entry even when the application has no builds. The merge relies on this
    // to tell a known application with nothing offered ("it has: none") from an unknown one.
    auto& versions = offered[app];
    for (const LineBuild& build : entry.released) versions.insert(build.version);
    for (const auto& [line, builds] : entry.lines) {
      for (const LineBuild& build : builds) versions.insert(build.version);
    }
  }
  return offered;
}

json desired_state_report(const std::filesystem::path& root, std::string_view name, const DesiredState& desired,
                          const std::optional<VmRecord>& record,
                          const std::variant<OfferedVersions, std::string>& catalog) {
  // Stays null when the VM has no record, so a reader can tell a VM not yet made from one with
  // empty settings.
  json current = nullptr;
  if (record) {
    // Memory is in MiB here but in GiB under "desired": the same size reads 8192 here and 8 there.
    // An empty application list becomes null, not an empty object.
    current = {{"variant", record->variant},
               {"memory_mib", record->memory_mib},
               {"cpus", record->cpus},
               {"apps", record->apps.empty() ? json(nullptr) : json(record->apps)}};
  }
  json cat;
  if (const auto* offered = std::get_if<OfferedVersions>(&catalog)) {
    json by_app = json::object();
    // The versions come out in the set's text order, not by number: "10.0" would stand before
    // "2.0".
    for (const auto& [app, versions] : *offered) by_app[app] = json(std::vector<std::string>(versions.begin(), versions.end()));
    cat = {{"checked", true}, {"offered", by_app}};
  } else {
    cat = {{"checked", false}, {"why", std::get<std::string>(catalog)}};
  }
  return {{"name", name},
          {"desired", desired_state_json(desired)},
          {"current", current},
          {"file", desired_state_path(root, name).string()},
          {"catalog", cat},
          {"next", shown_command({"tavrel", "vm", "plan", name})}};
}

std::string render_desired_state_text(const json& report) {
  const json& desired = report.value("desired", json::object());
  // A missing, null or non-text variant reads "as now", meaning that no choice was made.
  const std::string windows = desired.contains("windows") && desired["windows"].is_string()
                                  ? desired["windows"].get<std::string>()
                                  : std::string("as now");
  std::string text = member_or(report, "name", "") + ": windows " + windows + ", memory " +
                     desired_number_text(desired.value("memory_gib", json(nullptr))) + " GiB, " +
                     desired_number_text(desired.value("cpus", json(nullptr))) + " vCPUs\n";
  const json& apps = desired.value("apps", json::object());
  if (apps.is_object() && !apps.empty()) {
    for (const auto& [app, value] : apps.items()) {
      // Names are padded to 16 columns and one space follows. "quarlen" (7) gets 10 spaces before
      // its value, while a 23-character name is not cut and keeps the single space.
      text += "  " + pad_right(app, 16) + " " + (value.is_string() ? value.get<std::string>() : value.dump()) + "\n";
    }
  } else {
    text += "  applications as the VM runs them\n";
  }
  const json& catalog = report.value("catalog", json::object());
  // The default of true means the warning appears only when the report says outright that the
  // catalogue was not checked.
  if (catalog.is_object() && member_or(catalog, "checked", true) == false) {
    text += "the catalog could not be read, versions unchecked: " + member_or(catalog, "why", "") + "\n";
  }
  text += "next: " + member_or(report, "next", "");
  return text;
}

}  // namespace tavrel
