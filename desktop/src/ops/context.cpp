/*
 * Works out what the desktop app may offer with the tavrel program it found, and who is using it.
 * build_context asks for the version first and compares it with the app's own; unless the program
 * is missing or outdated, it then fetches the command catalogue and the whoami answer side by
 * side. The catalogue is flattened to command paths, from which the capability flags are read.
 * context_to_json and context_from_json carry the result as JSON, and must agree with each other
 * and with caps_from_paths on the set of flags.
 */
#include "desktop/src/ops/context.hpp"

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/files.hpp"

namespace tavrel::desktop {
namespace {

// Searches inside each path, so an option is found wherever it stands in a usage text.
bool contains_text(const std::vector<std::string>& paths, std::string_view text) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& p) { return p.find(text) != std::string::npos; });
}

bool vm_users_no_check(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (!path.starts_with("vm users ")) continue;
    // Skips the nine characters of "vm users ", leaving the words of the usage text.
    std::istringstream words(path.substr(9));
    std::string word;
    while (words >> word) {
      // Brackets mark optional words, so they are stripped before comparing: [--no-check] has its
      // first other character at 1 and its last at 10, which leaves the ten characters of
      // --no-check. A word of brackets alone finds npos and is passed over. Comparing whole words
      // keeps a longer option with the same beginning from matching.
      const auto first = word.find_first_not_of("[]");
      const auto last = word.find_last_not_of("[]");
      if (first != std::string::npos && word.substr(first, last - first + 1) == "--no-check") return true;
    }
  }
  return false;
}

std::string trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of nothing but white space has no first character to keep; returning here avoids
  // computing with npos below.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string version_display_text(const CliVersion& version) {
  if (!version.build) return version.version;
  // Version 1.4.0 with build 5504 reads "1.4.0 (build 5504)".
  return version.version + " (build " + std::to_string(*version.build) + ")";
}

// Build numbers decide when both sides have one: program 5504 against app 5510 is outdated, while
// an equal or higher number is fine. If the app has none there is nothing to measure against, so
// the result is unchecked. If just the app has one, a program whose version did not come from JSON
// counts as outdated, and one whose version did is unchecked.
Skew decide_skew(const CliVersion& cli, const CliVersion& app) {
  if (cli.build && app.build) return *cli.build < *app.build ? Skew::kOutdated : Skew::kOk;
  if (cli.build) return Skew::kUnchecked;
  if (app.build) return cli.from_json ? Skew::kUnchecked : Skew::kOutdated;
  return Skew::kUnchecked;
}

// Flattens the catalogue to plain paths: "tavrel vm list" is stored as "vm list", with the
// program's name removed from the front. The texts under covers are added as they stand. A
// catalogue whose commands cannot be read gives an empty list, which switches off the flags built
// from it.
std::vector<std::string> command_paths(const nlohmann::json& data) {
  std::vector<std::string> paths;
  // Each entry stands alone: one of a shape this build does not know offers nothing of its own.
  const auto commands = read_list(records::member_or_null(data, "commands"), Members::values());
  if (!commands) return paths;
  for (const nlohmann::json& entry : *commands) {
    if (!entry.is_object()) continue;
    if (const auto command = entry.find("command"); command != entry.end() && command->is_string()) {
      std::string path = command->get<std::string>();
      while (path.starts_with("tavrel ")) path.erase(0, 7);
      paths.push_back(std::move(path));
    }
    // Read apart from the command above, so an entry without a usable command text still
    // contributes what it covers.
    if (const auto covers = read_list(records::member_or_null(entry, "covers"), Members::values())) {
      for (const nlohmann::json& cover : *covers) {
        if (cover.is_string()) paths.push_back(cover.get<std::string>());
      }
    }
  }
  return paths;
}

// A path covers a probe when it equals it or continues with a space, so "vm rm NAME" covers "vm
// rm" but "vm rmdir" does not. The size test comes first because path[probe.size()] must be a real
// character. A shorter path such as "vm" does not cover "vm list".
bool covers_command(const std::vector<std::string>& paths, std::string_view probe) {
  return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
    return path == probe || (path.size() > probe.size() && path.starts_with(probe) && path[probe.size()] == ' ');
  });
}

// Turns paths into flags. A feature that needs several commands is on when all of them are
// covered, so that it is not offered with a step missing. A new flag also belongs in
// context_to_json and in the table of context_from_json.
Caps caps_from_paths(const std::vector<std::string>& paths) {
  auto covers = [&](std::string_view probe) { return covers_command(paths, probe); };
  Caps caps;
  caps.vpn = covers("vpn status");
  caps.components = covers("components");
  caps.vm = covers("vm list");
  caps.vm_config = covers("vm config show") && covers("vm plan");
  caps.ws = covers("ws list");
  caps.report = covers("report file");
  caps.netbird_renew = covers("netbird renew");
  caps.gitlab = covers("gitlab status");
  caps.labs = covers("labs mine");
  caps.logout = covers("logout");
  caps.sessions = covers("profile sessions");
  caps.whats_new = covers("components notes");
  caps.links = covers("links");
  caps.setup_plan = covers("setup plan");
  // Either command is enough here, unlike the combined flags around it.
  caps.support = covers("support open") || covers("support status");
  caps.sites = covers("sites map");
  // Covering the command is not enough, since a program may know vm restore without the undo
  // option; the option's text has to appear among the paths too.
  caps.vm_restore = covers("vm restore") && contains_text(paths, "--undo");
  caps.vm_db = covers("vm db ls") && covers("vm db connect");
  caps.dev_site = covers("dev") && contains_text(paths, "--target site");
  caps.vm_users_no_check = vm_users_no_check(paths);
  caps.vm_prune = covers("vm prune");
  caps.vm_rm = covers("vm rm");
  caps.fleet_connect = covers("fleet enroll-command") && covers("fleet roles") && covers("fleet adopt");
  caps.fleet_changes = covers("fleet envs") && covers("fleet plan") && covers("fleet change request");
  caps.fleet_schedule = covers("fleet change move") && covers("fleet calendar") && covers("fleet freeze add");
  return caps;
}

// Takes what it can read and leaves the rest of the Person at its defaults; a whoami answer that
// is no object gives a default Person.
Person person_from_whoami(const nlohmann::json& data) {
  Person person;
  if (!data.is_object()) return person;
  if (const auto it = data.find("username"); it != data.end() && it->is_string()) person.username = it->get<std::string>();
  if (const auto it = data.find("portal"); it != data.end() && it->is_string()) person.portal = it->get<std::string>();
  // Roles it cannot read grant none.
  if (const auto roles = read_list(records::member_or_null(data, "roles"), Members::texts())) {
    auto has = [&](std::string_view role) {
      return std::any_of(roles->begin(), roles->end(),
                         [&](const nlohmann::json& r) { return r.is_string() && r.get<std::string>() == role; });
    };
    person.admin = has("admin");
    // An admin counts as developer and operator as well, even when the roles do not list them, so
    // admin has to be settled first.
    person.developer = has("developer") || person.admin;
    person.operator_ = has("operator") || person.admin;
  }
  return person;
}

std::optional<std::string> read_preview_vm(const Env& env) {
  // USERPROFILE is what Windows sets; HOME serves where it is unset or empty.
  auto home = env.get_nonempty("USERPROFILE");
  if (!home) home = env.get_nonempty("HOME");
  if (!home) return std::nullopt;
  const auto text = read_whole_file(std::filesystem::path(*home) / ".config" / "tavrel" / "preview" / "desktop.env");
  if (!text) return std::nullopt;
  const std::string trimmed = trim(*text);
  constexpr std::string_view kPrefix = "TAVREL_PREVIEW_VM=";
  // After trimming, the file must begin with the assignment and have something behind it:
  // TAVREL_PREVIEW_VM=dev1 and a line break give dev1, while an empty value means no preview VM.
  if (!trimmed.starts_with(kPrefix) || trimmed.size() == kPrefix.size()) return std::nullopt;
  return trimmed.substr(kPrefix.size());
}

// Returns a Context in every case, filled as far as the program's answers allow. When no version
// can be had, why holds the reason and skew, caps and person keep their defaults.
Context build_context(const Cli& cli, const Env& env) {
  const CliVersion app = desktop_version();
  Context context;
  context.app = version_display_text(app);
  const auto answer = get_cli_version(cli);
  if (!answer) {
    context.why = answer.error();
    return context;
  }
  const auto version = parse_cli_version(*answer);
  if (!version) {
    context.why = "tavrel did not say its version";
    return context;
  }
  context.skew = decide_skew(*version, app);
  context.cli = version_display_text(*version);
  if (context.skew != Skew::kOk) context.app_in_skew = context.app;
  // Of the results decide_skew can give, this stops at outdated: such a program is not asked for
  // its catalogue or user, and the context keeps default caps and person.
  if (context.skew != Skew::kOk && context.skew != Skew::kUnchecked) return context;
  // The catalogue is fetched on another task while whoami runs here, so the two waits overlap. The
  // lambda holds cli by reference, which the get() below keeps valid by waiting before this
  // function returns.
  auto describe = start_async_task([&] { return ask_cli_catalogue(true, cli); });
  const auto whoami = run_cli(cli, {"whoami"}, std::nullopt, std::chrono::seconds(120), {});
  const auto catalogue = describe.get();
  // A program that gave no catalogue offers nothing, not even the share of a preview VM.
  if (catalogue) {
    context.caps = caps_from_paths(command_paths(catalogue->data));
    context.caps.preview_vm = read_preview_vm(env);
  }
  // A failed whoami leaves the person at its defaults but does not take away the capabilities
  // found above.
  if (whoami && whoami->ok) context.person = person_from_whoami(whoami->data);
  return context;
}

// Writes the form context_from_json reads back. Ordered JSON keeps the members in the order
// written here, and absent texts become null.
nlohmann::ordered_json context_to_json(const Context& context) {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json();
  };
  nlohmann::ordered_json skew;
  // Each state has its own members: ok carries cli, unchecked and outdated carry cli and app, and
  // missing carries the reason. The reader demands these same sets.
  switch (context.skew) {
    case Skew::kOk:
      skew = {{"state", "ok"}, {"cli", context.cli.value_or("")}};
      break;
    case Skew::kUnchecked:
    case Skew::kOutdated:
      skew = {{"state", context.skew == Skew::kOutdated ? "outdated" : "unchecked"},
              {"cli", context.cli.value_or("")},
              {"app", context.app_in_skew.value_or(context.app)}};
      break;
    case Skew::kMissing:
      skew = {{"state", "missing"}, {"why", context.why}};
      break;
  }
  const Caps& c = context.caps;
  // All members are booleans except preview_vm, which is a text or null and is therefore read
  // apart from the flags on the way back.
  const nlohmann::ordered_json caps = {
      {"vpn", c.vpn}, {"components", c.components}, {"vm", c.vm}, {"vm_config", c.vm_config}, {"ws", c.ws},
      {"report", c.report}, {"netbird_renew", c.netbird_renew}, {"gitlab", c.gitlab}, {"labs", c.labs},
      {"logout", c.logout}, {"sessions", c.sessions}, {"whats_new", c.whats_new}, {"links", c.links},
      {"setup_plan", c.setup_plan}, {"support", c.support}, {"sites", c.sites}, {"vm_restore", c.vm_restore},
      {"vm_db", c.vm_db}, {"dev_site", c.dev_site}, {"preview_vm", text(c.preview_vm)},
      {"vm_users_no_check", c.vm_users_no_check}, {"vm_prune", c.vm_prune}, {"vm_rm", c.vm_rm},
      {"fleet_connect", c.fleet_connect}, {"fleet_changes", c.fleet_changes}, {"fleet_schedule", c.fleet_schedule}};
  const Person& p = context.person;
  const nlohmann::ordered_json person = {{"username", text(p.username)}, {"portal", text(p.portal)}, {"admin", p.admin},
                                 {"developer", p.developer}, {"operator", p.operator_}};
  return {{"app", context.app},
          {"version", context.version},
          {"skew", skew},
          {"caps", caps},
          {"person", person}};
}

namespace {

// An absent member takes `fallback` unless it is required; a present one must be a boolean.
bool read_flag(const nlohmann::json& object, const char* key, bool required, bool& out) {
  const auto it = object.find(key);
  if (it == object.end()) {
    // An absent member reads as false whether or not it is required; the return value tells the
    // two cases apart.
    out = false;
    return !required;
  }
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Absent or null is none; otherwise it must be a text.
bool read_optional_text(const nlohmann::json& object, const char* key, std::optional<std::string>& out) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) {
    out.reset();
    return true;
  }
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The strictest of the three readers: absent, null and non-text all fail, and out is then left
// untouched.
bool read_text(const nlohmann::json& object, const char* key, std::string& out) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// Accepts the whole value or nothing: the first required member that is absent, or known member of
// the wrong kind, ends in nullopt, and the partly filled context is dropped. Members it does not
// know are ignored.
std::optional<Context> context_from_json(const nlohmann::json& value) {
  if (!value.is_object() || !value.contains("version")) return std::nullopt;
  Context context;
  // Taken over as it is, whatever its type; the check above asks just that it is present, so a
  // null passes.
  context.version = value.at("version");
  if (!read_text(value, "app", context.app)) return std::nullopt;
  const auto skew = value.find("skew");
  const auto caps = value.find("caps");
  const auto person = value.find("person");
  if (skew == value.end() || caps == value.end() || person == value.end()) return std::nullopt;
  if (!skew->is_object() || !caps->is_object() || !person->is_object()) return std::nullopt;

  std::string state;
  if (!read_text(*skew, "state", state)) return std::nullopt;
  std::string cli;
  std::string app;
  // An app member beside "ok" is not read, and app_in_skew keeps its default.
  if (state == "ok") {
    if (!read_text(*skew, "cli", cli)) return std::nullopt;
    context.skew = Skew::kOk;
    context.cli = cli;
  } else if (state == "unchecked" || state == "outdated") {
    if (!read_text(*skew, "cli", cli) || !read_text(*skew, "app", app)) return std::nullopt;
    context.skew = state == "outdated" ? Skew::kOutdated : Skew::kUnchecked;
    context.cli = cli;
    context.app_in_skew = app;
  } else if (state == "missing") {
    if (!read_text(*skew, "why", context.why)) return std::nullopt;
    context.skew = Skew::kMissing;
  } else {
    // An unknown state is refused rather than mapped to one of the four known ones.
    return std::nullopt;
  }

  Caps& c = context.caps;
  // Pairs each JSON key with the field it fills in context. Where required is false, JSON written
  // without that flag still loads and the feature reads as off; a required flag that is absent
  // refuses the whole value.
  const struct {
    const char* key;
    bool required;
    bool* flag;
  } flags[] = {
      {"vpn", true, &c.vpn}, {"components", true, &c.components}, {"vm", true, &c.vm},
      {"vm_config", true, &c.vm_config}, {"ws", true, &c.ws}, {"report", true, &c.report},
      {"netbird_renew", true, &c.netbird_renew}, {"gitlab", true, &c.gitlab}, {"labs", true, &c.labs},
      {"logout", true, &c.logout}, {"sessions", true, &c.sessions}, {"whats_new", false, &c.whats_new},
      {"links", true, &c.links}, {"setup_plan", true, &c.setup_plan}, {"support", false, &c.support},
      {"sites", false, &c.sites}, {"vm_restore", false, &c.vm_restore}, {"vm_db", false, &c.vm_db},
      {"dev_site", false, &c.dev_site}, {"vm_users_no_check", false, &c.vm_users_no_check},
      {"vm_prune", false, &c.vm_prune}, {"vm_rm", false, &c.vm_rm}, {"fleet_connect", false, &c.fleet_connect},
      {"fleet_changes", false, &c.fleet_changes}, {"fleet_schedule", false, &c.fleet_schedule},
  };
  for (const auto& f : flags) {
    if (!read_flag(*caps, f.key, f.required, *f.flag)) return std::nullopt;
  }
  if (!read_optional_text(*caps, "preview_vm", c.preview_vm)) return std::nullopt;

  Person& p = context.person;
  // Roles are taken as written: admin must be present, while developer and operator are false when
  // absent. The rule that an admin holds both is applied in person_from_whoami, not here, so
  // {"admin": true} alone gives neither.
  if (!read_flag(*person, "admin", true, p.admin) || !read_flag(*person, "developer", false, p.developer) ||
      !read_flag(*person, "operator", false, p.operator_) || !read_optional_text(*person, "username", p.username) ||
      !read_optional_text(*person, "portal", p.portal)) {
    return std::nullopt;
  }
  return context;
}

}  // namespace tavrel::desktop
