// fleet.yaml edited as text. Patterns are PCRE2 in multi-line mode with the line feed as the only
// line end (a carriage return is part of a line), a host name inserted escaped, a replacement
// used literally.

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <system_error>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/base/records/yaml_write.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/fleet/fleet_checkout.hpp"
#include "devkit/src/fleet_versions/layers.hpp"
#include "devkit/src/fleet_versions/model.hpp"

namespace tavrel::fleet {

namespace {

using nlohmann::ordered_json;

// The first match of `pattern` in `text`: its start and end, and those of its first group.
struct Match {
  std::size_t start, end;
};

std::optional<Match> first_match(std::string_view pattern, std::string_view text) {
  std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
      pcre2_compile_context_create(nullptr), pcre2_compile_context_free);
  pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
  int error = 0;
  PCRE2_SIZE offset = 0;
  std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), PCRE2_MULTILINE | PCRE2_UTF, &error,
                    &offset, context.get()),
      pcre2_code_free);
  if (!code) return std::nullopt;
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code.get(), nullptr), pcre2_match_data_free);
  if (pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data.get(), nullptr) < 0)
    return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  return Match{ovector[0], ovector[1]};
}

// `text` with `match` replaced by `replacement`, taken literally.
std::string replaced(std::string_view text, const Match& match, std::string_view replacement) {
  return std::string(text.substr(0, match.start)) + std::string(replacement) + std::string(text.substr(match.end));
}

// Each character of `text` matching itself.
std::string escaped(std::string_view text) {
  std::string out = "\\Q";
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find("\\E", at);
    if (end == std::string_view::npos) {
      out += text.substr(at);
      break;
    }
    out += std::string(text.substr(at, end - at)) + "\\E\\\\E\\Q";
    at = end + 2;
  }
  return out + "\\E";
}

std::expected<ordered_json, std::string> parse_fleet_yaml(std::string_view text) {
  auto doc = records::parse_yaml_strict(text, records::YamlScalars::kCoreSchema, records::YamlTags::kKeep,
                                        records::YamlMode::kLenient);
  if (!doc) return std::unexpected("fleet.yaml: " + doc.error().message);
  return std::move(*doc);
}

const ordered_json& untagged(const ordered_json& value) {
  if (auto tagged = records::yaml_tagged(value)) return tagged->value;
  return value;
}

std::optional<std::string> key_text(const std::string& key) {
  auto tagged = records::yaml_tagged_key(key);
  if (!tagged) return key;
  if (tagged->tag.starts_with("tag:yaml.org,2002:") && tagged->tag != "tag:yaml.org,2002:str") return std::nullopt;
  return std::string(tagged->value);
}

const ordered_json* hosts_of(const ordered_json& doc) {
  const ordered_json& top = untagged(doc);
  if (!top.is_object()) return nullptr;
  auto it = top.find("hosts");
  if (it == top.end() || !untagged(*it).is_object()) return nullptr;
  return &untagged(*it);
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto text = read_file_text(path);
  if (!text) return std::unexpected(text.error().message);
  return std::move(*text);
}

// Writes `relative` below the checkout, which others share and change: every folder on the way
// reached from the checkout's root without a link (a missing one made there), the file replaced
// whole with its mode kept by a temporary renamed into place, so that a cut write loses nothing.
// A link at the file's name is refused, never followed or replaced.
std::expected<void, std::string> write_text(const std::filesystem::path& checkout, const std::filesystem::path& relative,
                                            std::string_view text, const BeforeReplace& before_replace) {
  const std::filesystem::path path = checkout / relative;
  const std::string name = relative.filename().string();
  auto folder = make_folder_below(checkout, relative.parent_path(), HeldMode::plain(0777));
  if (!folder) return std::unexpected(path.string() + ": " + held_failure_text(folder.error()));
  const auto there = folder->look(name);
  if (!there) return std::unexpected(path.string() + ": " + held_failure_text(there.error()));
  if (there->kind == HeldKind::kLink)
    return std::unexpected(path.string() + ": " + held_failure_text(std::make_error_code(std::errc::too_many_symbolic_link_levels)));
  if (there->kind != HeldKind::kAbsent && there->kind != HeldKind::kFile)
    return std::unexpected(path.string() + ": " + held_failure_text(std::make_error_code(std::errc::invalid_argument)));
  if (before_replace) before_replace(path);
  if (auto error = folder->replace_file(name, text, HeldMode::of_replaced()))
    return std::unexpected(path.string() + ": " + held_failure_text(error));
  return {};
}

// A value that becomes part of a line of YAML, in a comment: a line break in it would add lines
// of its own, under either YAML version, and a character YAML cannot carry would spoil the file.
std::expected<void, std::string> one_line_value(std::string_view what, std::string_view value) {
  if (!records::is_yaml_comment_text(value))
    return std::unexpected(std::string(what) + " holds a line break or another control character");
  return {};
}

// A site id from the topology that is to name a file of the checkout (a host is read checked,
// through `topology::lab_host`).
std::expected<void, std::string> usable_file_name(const std::string& machine, const std::string& value) {
  if (value.empty() || value == "." || value == ".." || value.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    return std::unexpected(machine + ": " + value + " is not a usable file name");
  return {};
}

// The version the lab's layers give a new server of `site` for each application.
std::expected<std::vector<std::string>, std::string> lab_versions_for_machine(const std::filesystem::path& checkout,
                                                                              const std::string& site,
                                                                              const std::vector<std::string>& apps) {
  auto files = fleet_versions::read_fleet_yaml(checkout);
  if (!files) return std::unexpected(checkout.string() + ": " + files.error());
  const auto model = fleet_versions::fleet_layer_model(*files);
  std::vector<std::string> versions;
  std::string missing;
  for (const auto& app : apps) {
    auto version = fleet_versions::version_for_new_server(model, "lab", app, {site});
    if (version) versions.push_back(*version);
    else missing += (missing.empty() ? "" : ", ") + app;
  }
  if (!missing.empty())
    return std::unexpected("the lab applies no version of " + missing +
                           " yet: put one there with a fleet change first (tavrel fleet plan lab update ...)");
  return versions;
}

// The host file, the site layer file when the site has none, then fleet.yaml, in that order; a
// failure stops there and leaves the earlier ones written.
std::expected<void, std::string> write_fleet_add_files(const std::filesystem::path& checkout, const std::string& host,
                                                       const std::string& host_file,
                                                       const std::filesystem::path& site_layer,
                                                       const std::string& site_name, const std::string& fleet_yaml,
                                                       const BeforeReplace& before_replace) {
  std::error_code error;
  TAVREL_TRY_VOID(write_text(checkout, std::filesystem::path("hosts") / (host + ".yaml"), host_file, before_replace));
  if (!std::filesystem::exists(link_status(checkout / site_layer, error))) {
    TAVREL_TRY_VOID(write_text(checkout, site_layer, "# Site layer of " + site_name +
                                              " (lab/topology/sites.yaml of the lab repository): values shared by\n"
                                              "# its machines, read with ${site.<key>} or `<key>: $SITE`. Empty until "
                                              "a value differs between sites.\nvars: {}\n",
                               before_replace));
  }
  return write_text(checkout, "fleet.yaml", fleet_yaml, before_replace);
}

}  // namespace

std::expected<std::vector<std::string>, std::string> fleet_yaml_hosts(std::string_view fleet_yaml) {
  const ordered_json doc = TAVREL_TRY(parse_fleet_yaml(fleet_yaml));
  std::vector<std::string> hosts;
  if (const ordered_json* map = hosts_of(doc))
    for (const auto& [key, value] : map->items())
      if (auto text = key_text(key)) hosts.push_back(std::move(*text));
  return hosts;
}

bool is_host_key(std::string_view key) {
  constexpr std::string_view kPrefix = "x25519:";
  if (key.size() != kPrefix.size() + 44 || !key.starts_with(kPrefix) || key.back() != '=') return false;
  for (char c : key.substr(kPrefix.size(), 43))
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/')) return false;
  return true;
}

std::expected<std::string, std::string> rewrite_fleet_waves(const topology::Topology& topology,
                                                            std::string_view fleet_yaml) {
  std::vector<std::pair<std::string, std::string>> lab;  // machine id, host
  for (const auto& machine : topology.machines) {
    if (machine.lab.empty()) continue;
    const auto resolved = TAVREL_TRY(topology::resolve_machine(topology, machine.id));
    std::string host = TAVREL_TRY(topology::lab_host(resolved));
    TAVREL_TRY_VOID(one_line_value(machine.id, machine.id));
    lab.emplace_back(machine.id, std::move(host));
  }
  std::vector<std::string> ids;
  for (const auto& host : TAVREL_TRY(fleet_yaml_hosts(fleet_yaml)))
    for (const auto& [id, lab_host] : lab)
      if (lab_host == host) {
        ids.push_back(id);
        break;
      }
  const auto waves = TAVREL_TRY(topology::compute_waves(topology, ids));
  std::string text = "[";
  for (std::size_t i = 0; i < waves.size(); ++i) {
    if (i) text += ", ";
    text += "[";
    for (std::size_t j = 0; j < waves[i].size(); ++j) text += (j ? ", " : "") + waves[i][j];
    text += "]";
  }
  text += "]";
  const std::string line = "    waves: " + text;
  if (auto match = first_match("^    waves: .*$", fleet_yaml)) return replaced(fleet_yaml, *match, line);
  if (auto match = first_match("^    wave_timeout: .*$", fleet_yaml))
    return replaced(fleet_yaml, *match, line + "\n" + std::string(fleet_yaml.substr(match->start, match->end - match->start)));
  return std::unexpected("fleet.yaml: no `waves:` nor `wave_timeout:` line in the lab environment");
}

std::expected<std::string, std::string> record_host_key(std::string_view fleet_yaml, std::string_view host,
                                                        std::string_view host_key, std::string_view fingerprint) {
  if (!is_host_key(host_key)) return std::unexpected("not an x25519 host key: " + std::string(host_key));
  const ordered_json doc = TAVREL_TRY(parse_fleet_yaml(fleet_yaml));
  if (const ordered_json* map = hosts_of(doc)) {
    for (const auto& [key, value] : map->items()) {
      if (key_text(key) != std::string(host)) continue;
      const ordered_json& entry = untagged(value);
      if (entry.is_object() && entry.contains("host_key") && untagged(entry["host_key"]).is_string())
        return std::unexpected(std::string(host) + " already has a host key");
      break;
    }
  }
  auto entry = first_match("^  " + escaped(host) + ":.*\\n", fleet_yaml);
  if (!entry) return std::unexpected(std::string(host) + " is not in fleet.yaml");
  const std::string entry_line(fleet_yaml.substr(entry->start, entry->end - entry->start));
  std::string text = replaced(fleet_yaml, *entry,
                              entry_line + "    host_key: " + std::string(host_key) +
                                  "   # enrollment request, fingerprint " + std::string(fingerprint) + "\n");
  constexpr std::string_view kMarker = "; host_key after enrollment";
  if (auto marked = first_match("^  " + escaped(host) + ":.*; host_key after enrollment$", text))
    text = replaced(text, *marked, text.substr(marked->start, marked->end - marked->start - kMarker.size()));
  return text;
}

std::expected<FleetEditResult, std::string> add_fleet_host(const std::filesystem::path& topology_file,
                                                           const std::filesystem::path& checkout,
                                                           const std::string& machine_id,
                                                           const BeforeReplace& before_replace) {
  const auto topology = TAVREL_TRY(topology::read_topology(topology_file));
  bool known = false;
  for (const auto& machine : topology.machines) known = known || machine.id == machine_id;
  if (!known) return std::unexpected("unknown machine " + machine_id + " (not in lab/topology/sites.yaml)");
  const auto machine = TAVREL_TRY(topology::resolve_machine(topology, machine_id));
  // The host names the host file and is the entry's key and an item of the waves.
  const std::string host = TAVREL_TRY(topology::lab_host(machine));
  TAVREL_TRY_VOID(usable_file_name(machine_id, machine.site));
  for (const auto& [what, value] : std::vector<std::pair<std::string, std::string>>{
           {"the site", machine.site}, {"the site's name", machine.site_name}, {"the role", machine.role}})
    TAVREL_TRY_VOID(one_line_value(machine_id + ": " + what, value));
  for (const auto& application : machine.applications)
    TAVREL_TRY_VOID(one_line_value(machine_id + ": an application", application));
  const std::filesystem::path fleet_yaml = checkout / "fleet.yaml";
  const std::string text = TAVREL_TRY(read_text_file(fleet_yaml));
  for (const auto& listed : TAVREL_TRY(fleet_yaml_hosts(text)))
    if (listed == host) return std::unexpected(host + " is already in fleet.yaml");
  const auto versions = TAVREL_TRY(lab_versions_for_machine(checkout, machine.site, machine.applications));
  for (std::size_t i = 0; i < versions.size(); ++i)
    TAVREL_TRY_VOID(one_line_value(machine_id + ": the version of " + machine.applications[i], versions[i]));
  std::string entry = "  " + host + ":   # " + machine.site_name + ", " + machine.role +
                      " (lab/topology/sites.yaml: " + machine_id + "); host_key after enrollment\n    environments:\n      lab:";
  for (std::size_t i = 0; i < versions.size(); ++i)
    // Plain, a version "1.10" read back as the number 1.1, and one holding ", " ": ", " #" or a
    // bracket as other members, a comment or the mapping's end.
    entry += "\n        " + records::flow_yaml_text(machine.applications[i]) +
             ": {version: " + records::flow_yaml_text(versions[i]) +
             ", allow_install: true}";
  auto at = first_match("\\nenrollment:", text);
  if (!at) return std::unexpected("fleet.yaml: no `enrollment:` section to insert the host before");
  const std::string added = replaced(text, *at, "\n" + entry + "\n\nenrollment:");
  const std::string next = TAVREL_TRY(rewrite_fleet_waves(topology, added));
  const std::string host_file = TAVREL_TRY(topology::render_fleet_host(topology, machine_id)) + "\n";

  TAVREL_TRY_VOID(write_fleet_add_files(checkout, host, host_file, std::filesystem::path("sites") / (machine.site + ".yaml"),
                                        machine.site_name, next, before_replace));
  const std::string count = std::to_string(versions.size());
  return FleetEditResult{{{"host", host}, {"machine", machine_id}, {"applications", versions.size()}},
                         host + ": hosts/" + host + ".yaml and fleet.yaml (" + count +
                             " applications); next: ov fleet validate"};
}

FleetEditOutcome locked_checkout_edit(const std::filesystem::path& checkout, const std::function<FleetEditOutcome()>& edit) {
  // Two edits of one checkout would each read the file before the other's rename, and the later
  // rename would drop the earlier one's change: the second one stops at once instead. The lock is
  // the checkout folder's own, so the edit leaves no file of its own in the checkout.
  FolderLockAttempt lock = try_lock_folder(checkout);
  if (lock.take == LockTake::kBusy) return std::unexpected("another edit of this checkout is running (" + checkout.string() + ")");
  // No lock to take (no such folder, or one this user may not open): the edit goes on and meets
  // the checkout's own files, whose error names the file it could not read or write.
  return edit();
}

FleetEditOutcome edit_fleet_checkout(const std::filesystem::path& topology_file, std::string_view word,
                                     const grammar::Matches& m, const BeforeReplace& before_replace) {
  if (word != "add" && word != "set-key" && word != "waves") return std::unexpected("this command calls the portal, not a checkout");
  const std::filesystem::path fleet_dir = *m.value("fleet_dir");
  auto checked = [&]() -> std::expected<void, std::string> {
    if (word == "set-key") {
      // Each value is checked before anything is read, so a refusal leaves every file as it was.
      for (const auto& [what, value] : {std::pair<const char*, std::string>{"the host", *m.value("host")},
                                        {"the host key", *m.value("host_key")},
                                        {"the fingerprint", *m.value("fingerprint")}})
        TAVREL_TRY_VOID(one_line_value(what, value));
      if (!is_host_key(*m.value("host_key"))) return std::unexpected("not an x25519 host key: " + *m.value("host_key"));
    }
    if (word == "add") TAVREL_TRY_VOID(one_line_value("the machine", *m.value("machine")));
    return {};
  }();
  if (!checked) return std::unexpected(checked.error());
  const std::filesystem::path fleet_yaml = fleet_dir / "fleet.yaml";
  return locked_checkout_edit(fleet_dir, [&]() -> FleetEditOutcome {
    if (word == "add") return add_fleet_host(topology_file, fleet_dir, *m.value("machine"), before_replace);
    if (word == "set-key") {
      const std::string host = *m.value("host");
      const std::string fingerprint = *m.value("fingerprint");
      const std::string text = TAVREL_TRY(read_text_file(fleet_yaml));
      const std::string next = TAVREL_TRY(record_host_key(text, host, *m.value("host_key"), fingerprint));
      TAVREL_TRY_VOID(write_text(fleet_dir, "fleet.yaml", next, before_replace));
      return FleetEditResult{{{"host", host}, {"fingerprint", fingerprint}}, host + ": host key " + fingerprint};
    }
    const std::string text = TAVREL_TRY(read_text_file(fleet_yaml));
    const auto topology = TAVREL_TRY(topology::read_topology(topology_file));
    const std::string next = TAVREL_TRY(rewrite_fleet_waves(topology, text));
    TAVREL_TRY_VOID(write_text(fleet_dir, "fleet.yaml", next, before_replace));
    return FleetEditResult{{{"fleet_yaml", fleet_yaml.string()}}, ""};
  });
}

Outcome run_fleet_checkout_edit(std::string_view word, const grammar::Matches& m, RunContext& ctx,
                                const BeforeReplace& before_replace) {
  // Where the lab's topology is comes first, for every edit: run elsewhere, nothing else is weighed.
  const std::filesystem::path topology_file = TAVREL_TRY(topology::find_topology_file(ctx.env.cwd()));
  return report_checkout_edit(ctx.out, edit_fleet_checkout(topology_file, word, m, before_replace));
}

}  // namespace tavrel::fleet
