/*
 * Sets up SSH access to the listed workspaces, or checks it without repairing. The workspace list
 * is first judged, and only targets that passed reach the later stages: the device key and its
 * registration at the portal, the known-hosts text, the generated configuration, and the include
 * line in the person's own configuration. Each stage adds a step to one list, which the command
 * prints at the end, stopping at the first step that needs the person. Files are rewritten only
 * when their text differs, so a second run with nothing new changes nothing.
 */
#include "cli/src/services/connect_ssh/ssh_config.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/services/connect_ssh/known_hosts.hpp"
#include "cli/src/services/connect_ssh/ssh_files.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/person_file.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/ws_core/ws_portal.hpp"
#include "cli/src/base/records/json_parse.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Letters, digits, ".", "_" and "-" pass; with `address` also "@" and ":". So "dev@corp" passes as
// a user but not as a name. An empty value fails, as it would leave a configuration keyword
// without its argument.
bool safe_chars(std::string_view value, bool address) {
  if (value.empty()) return false;
  for (char c : value) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                 c == '_' || c == '-';
    if (!plain && !(address && (c == '@' || c == ':'))) return false;
  }
  return true;
}

// A file that is missing or cannot be read counts as different, so a repair tries to write it.
bool file_holds(const fs::path& path, std::string_view text) {
  auto old = read_file_text(path);
  return old && *old == text;
}

// The words of the problems that make `step` need the person: every one, or while `connect`
// connects to one workspace only that one's, each other workspace's said as a warning instead
// (once a run: connect's second pass meets it again).
std::vector<std::string> stopping_problems(const SshConfigRun& run, std::string_view step,
                                           const std::vector<WorkspaceProblem>& problems) {
  std::vector<std::string> stopping;
  for (const auto& problem : problems) {
    if (run.connecting_to && problem.id != *run.connecting_to) {
      const std::string warning = std::string(step) + ": " + problem.text;
      if (std::ranges::find(run.out.warnings(), warning) == run.out.warnings().end()) run.out.emit_warning(warning);
    } else {
      stopping.push_back(problem.text);
    }
  }
  return stopping;
}

}  // namespace

// A value of another shape gives no targets, the same result as an empty list. A caller that
// rewrites files from the result must make sure beforehand that it holds a real list, or every
// block would vanish.
std::vector<WorkspaceSshTarget> ssh_targets_of(const json& workspace_list) {
  std::vector<WorkspaceSshTarget> targets;
  if (!workspace_list.is_object() || !workspace_list.contains("workspaces") ||
      !workspace_list["workspaces"].is_array())
    return targets;
  for (const auto& record : workspace_list["workspaces"])
    if (auto target = workspace_ssh_target(record)) targets.push_back(std::move(*target));
  return targets;
}

// These three values are written unquoted into the configuration. A space in the name would add a
// second Host pattern, and a line break in any of them could start a new directive.
bool safe_for_ssh_config(const WorkspaceSshTarget& target) {
  return safe_chars(target.name, false) && is_safe_ssh_host(target.host) && safe_chars(target.user, true);
}

// Counts all names and ids first, then sorts the targets, so that every holder of a shared name is
// refused and not just the later ones. "Dev" and "dev" both count under "name dev", giving 2, and
// both are left out. Targets with unsafe characters are counted too. The "name " and "id "
// prefixes keep one workspace's name from clashing with another's id.
JudgedSshTargets judge_ssh_targets(const json& workspace_list) {
  std::vector<WorkspaceSshTarget> all = ssh_targets_of(workspace_list);
  std::map<std::string, int, std::less<>> held;
  for (const auto& target : all) {
    ++held["name " + ascii_lower(target.name)];
    ++held["id " + ascii_lower(target.id)];
  }
  JudgedSshTargets judged;
  for (auto& target : all) {
    // Worked out before either branch moves the target away, since its strings cannot be relied on
    // afterwards.
    const bool shared = held["name " + ascii_lower(target.name)] > 1 || held["id " + ascii_lower(target.id)] > 1;
    if (!safe_for_ssh_config(target)) {
      judged.refused.emplace_back(std::move(target),
                                  "its name, host or user holds a character that a configuration line cannot carry");
    } else if (shared) {
      judged.refused.emplace_back(std::move(target),
                                  "another listed workspace has the same name or id, so its alias could lead to either");
    } else {
      judged.accepted.push_back(std::move(target));
    }
  }
  return judged;
}

// The text depends only on the arguments and keeps the order of the targets, so comparing it whole
// with the file tells whether anything changed. A list in another order therefore counts as a
// change.
std::string render_ssh_config(const std::vector<WorkspaceSshTarget>& targets, std::string_view device) {
  std::string text =
      "# Written by tavrel (tavrel ssh-config): one block per workspace, regenerated from your workspace list.\n";
  // The device's name is made of letters, digits and "-", so both paths are plain words.
  const auto key = SshPath::in_home(".ssh/tavrel/" + std::string(device) + "_ed25519");
  const auto known = SshPath::in_home(".ssh/tavrel/known_hosts");
  for (const auto& t : targets) {
    text += "\nHost tavrel-" + t.name + "\n";
    text += "  HostName " + t.host + "\n";
    text += "  User " + t.user + "\n";
    // When the key's path cannot be written as a configuration word, "none" tells ssh to use no
    // identity file.
    text += "  IdentityFile " + (key ? key->config_word() : std::string("none")) + "\n";
    text += "  IdentitiesOnly yes\n";
    text += "  UserKnownHostsFile " + known->config_word() + "\n";
    text += "  StrictHostKeyChecking yes\n";
  }
  return text;
}

// Compares line by line, ignoring space around a line and a carriage return at its end. The rest
// must match exactly: a commented-out include does not count, nor does one with further words
// after it.
bool contains_include_line(std::string_view text, std::string_view line) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view one = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!one.empty() && one.back() == '\r') one.remove_suffix(1);
    if (trim_ascii_space(one) == line) return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

// Gives false when the line is already there and true when it was added. Only a missing file is
// taken as empty; any other read error stops here, because writing on would replace the person's
// configuration with the include line alone.
std::expected<bool, CommandError> ensure_include_line(const DeviceSshFiles& files, std::string_view line) {
  TAVREL_TRY_VOID(make_ssh_folder(files.ssh_dir));
  std::string old;
  bool existed = true;
  if (auto text = read_file_text(files.user_config)) {
    old = std::move(*text);
  } else if (text.error().missing()) {
    existed = false;
  } else {
    return fail(exit_code::kUnexpected, text.error().message);
  }
  if (contains_include_line(old, line)) return false;
  std::error_code ec;
  // Checked only once the line is known to be absent, so a linked configuration that already
  // includes ours passes. Otherwise the link is left alone and the person is told what to add.
  if (is_link(link_status(files.user_config, ec)))
    return fail(exit_code::kIncomplete, files.user_config.string() +
                                            " is a symbolic link. Add this line to its target: " + std::string(line));
  // The line goes to the top because an Include placed after a Host line belongs to that block and
  // applies only to its hosts. A file holding "Host a" becomes the include line, an empty line,
  // then "Host a".
  std::string text = std::string(line) + "\n";
  if (existed && !old.empty()) text += "\n" + old;
  // The person's file keeps its mode (a 0600 file stays 0600).
  if (existed) {
    TAVREL_TRY_VOID(replace_person_file(files.user_config, text));
  } else {
    TAVREL_TRY_VOID(write_state_file(files.user_config, text));
  }
  return true;
}

// Maps a workspace id to the SHA-256 of the public key last registered there. A missing or
// unreadable record, or one with any value that is not a string, reads as empty: a repair then
// registers the key again on each running workspace, and a check reports it as unregistered.
std::map<std::string, std::string> read_registered_keys(const DeviceSshFiles& files) {
  std::map<std::string, std::string> record;
  auto text = read_file_text(files.registered);
  if (!text) return record;
  auto value = records::parse_json_strict(*text);
  if (!value || !value->is_object()) return record;
  for (const auto& [id, digest] : value->items()) {
    if (!digest.is_string()) return {};
    record[id] = digest.get<std::string>();
  }
  return record;
}

// Returns the steps without printing them. Only a missing home folder or device key ends the work
// early, as everything after depends on them; later problems become steps and the remaining stages
// still run.
ConnectSteps write_ssh_config(SshConfigRun run, const json& workspace_list, bool repair) {
  // A workspace whose values could change what the configuration says is left out of every file.
  // Its skip step comes first, so that it is shown even when a later step stops the run.
  JudgedSshTargets judged = judge_ssh_targets(workspace_list);
  const std::vector<WorkspaceSshTarget> targets = std::move(judged.accepted);
  ConnectSteps steps;
  for (const auto& [target, why] : judged.refused)
    steps.push_back(ConnectStep::skip("workspace_alias", target.id + ": left out of the SSH configuration: " + why));
  // Moves the list out, so its result must be returned at once; `steps` is not to be used after
  // the call.
  auto stop_at = [&steps](ConnectStep step) {
    steps.push_back(std::move(step));
    return std::move(steps);
  };

  const std::string device = device_name(run.env, run.runner);
  auto home = user_ssh_dir(run.env);
  if (!home) return stop_at(ConnectStep::needs_you("device_key", home.error().message, "tavrel doctor"));
  const DeviceSshFiles files = device_ssh_files(*home, device);

  std::string public_key;
  bool made_now = false;
  if (repair) {
    auto key = make_device_key(run.runner, files, device, run.windows);
    if (!key)
      return stop_at(
          ConnectStep::needs_you("device_key", key.error().message, key.error().next.value_or("tavrel ssh-config")));
    public_key = key->public_key;
    made_now = key->made_now;
    if (made_now) run.out.emit_step(files.private_key.string() + ": device key made");
  } else {
    auto key = read_device_public_key(files);
    if (!key)
      return stop_at(ConnectStep::needs_you("device_key", "no device key (" + files.private_key.string() + ")",
                                            "tavrel ssh-config"));
    public_key = *key;
  }
  // A replaced device key gives another digest, so no recorded entry matches and every running
  // workspace is registered afresh.
  const std::string digest = sha256_hex(public_key);
  std::map<std::string, std::string> record = read_registered_keys(files);

  std::vector<WorkspaceProblem> failures;
  std::vector<std::string> registered_now, later;
  for (const auto& target : targets) {
    auto it = record.find(target.id);
    if (it != record.end() && it->second == digest) continue;
    // A stopped workspace is no failure: its registration is put off to a run that finds it
    // running.
    if (!target.running) {
      later.push_back(target.id);
    } else if (repair && run.client) {
      auto path = workspace_path(target.id, "/keys");
      const json key_body = {{"device", {{"key", public_key}, {"label", device}}}};
      // A path that cannot be built takes the same branch as a failed call. One failure does not
      // keep the other workspaces from being tried.
      auto answer = path ? call_portal_unread(*run.client, WorkspaceChange::post(*path, key_body))
                         : std::expected<void, CommandError>(std::unexpected(path.error()));
      if (answer) {
        // Recorded only on success, so a failed registration is tried again next time.
        record[target.id] = digest;
        registered_now.push_back(target.id);
      } else {
        failures.push_back({target.id, target.id + ": " + answer.error().message});
      }
    } else {
      failures.push_back({target.id, target.id + ": the device key is not registered"});
    }
  }
  // Entries of workspaces no longer accepted are dropped. This alone does not cause a write; the
  // file is saved only along with a new registration.
  std::set<std::string, std::less<>> ids;
  for (const auto& target : targets) ids.insert(target.id);
  std::erase_if(record, [&](const auto& item) { return !ids.contains(item.first); });
  if (repair && !registered_now.empty()) {
    // The registrations stand even when the record cannot be kept; the next run posts again.
    if (make_ssh_folder(files.tavrel_dir)) {
      json value = json::object();
      for (const auto& [id, d] : record) value[id] = d;
      (void)write_state_file(files.registered, value.dump(2));
    }
  }

  // The order of the cases matters: a stopping failure hides what was registered in the same run,
  // and a change made now outranks workspaces still waiting to start.
  if (const auto stopping = stopping_problems(run, "device_key", failures); !stopping.empty()) {
    steps.push_back(ConnectStep::needs_you("device_key", join_texts(stopping, "; "), "tavrel ssh-config"));
  } else if (made_now || !registered_now.empty()) {
    // A new key registered on w1 gives "device key made; registered on w1"; without a new key only
    // the second part remains.
    std::string message = made_now ? "device key made; " : "";
    message += registered_now.empty() ? "no workspace runs yet" : "registered on " + join_texts(registered_now, ", ");
    steps.push_back(ConnectStep::fixed("device_key", message));
  } else if (!later.empty()) {
    steps.push_back(ConnectStep::ok("device_key", device + ": registered where it runs; " + join_texts(later, ", ") +
                                                      " registered when it starts"));
  } else {
    steps.push_back(ConnectStep::ok("device_key", device + ": registered on your workspaces"));
  }

  KnownHostsUpdate hosts = update_known_hosts(files, targets, repair, run.client, run.connecting_to);
  const std::vector<std::string> host_problems = stopping_problems(run, "ssh_config", hosts.problems);
  const std::string config_text = render_ssh_config(targets, device);
  // Compared before anything is written, as the result also decides between "written" and "up to
  // date" below.
  const bool config_differs = !file_holds(files.config, config_text);
  const std::string config_path = files.config.string();

  if (!repair) {
    bool include = false;
    if (auto text = read_file_text(files.user_config)) include = contains_include_line(*text);
    if (!host_problems.empty()) {
      steps.push_back(ConnectStep::needs_you("ssh_config", join_texts(host_problems, "; "), "tavrel ssh-config"));
    } else if (config_differs || !include) {
      steps.push_back(ConnectStep::needs_you("ssh_config", config_path + " is not up to date", "tavrel ssh-config"));
    } else {
      steps.push_back(ConnectStep::ok("ssh_config", "tavrel-<name> aliases in " + config_path));
    }
  } else {
    // The lambda lets a failed write return here as an error, to become a step instead of leaving
    // the function. The include line comes last, so the person's configuration points at our files
    // only once they are written. After a failure halfway, the next run compares again and writes
    // what still differs.
    auto written = [&]() -> std::expected<bool, CommandError> {
      TAVREL_TRY_VOID(make_ssh_folder(files.ssh_dir));
      TAVREL_TRY_VOID(make_ssh_folder(files.tavrel_dir));
      if (config_differs) TAVREL_TRY_VOID(write_state_file(files.config, config_text));
      if (hosts.differs) TAVREL_TRY_VOID(write_state_file(files.known_hosts, hosts.text));
      bool added = TAVREL_TRY(ensure_include_line(files, kSshIncludeLine));
      return config_differs || hosts.differs || added;
    }();
    // Host-key problems are reported only after the writing, so one workspace's bad answer does
    // not hold back the files for the others.
    if (!written) {
      steps.push_back(ConnectStep::needs_you("ssh_config", written.error().message, "tavrel ssh-config"));
    } else if (!host_problems.empty()) {
      steps.push_back(ConnectStep::needs_you("ssh_config", join_texts(host_problems, "; "), "tavrel ssh-config"));
    } else if (*written) {
      steps.push_back(ConnectStep::fixed("ssh_config", config_path + " written"));
    } else {
      steps.push_back(ConnectStep::ok("ssh_config", config_path + " is up to date"));
    }
  }
  return steps;
}

// Runs as a repair with no single workspace being connected to, so a problem of any listed
// workspace needs the person.
Outcome run_ssh_config_command(const grammar::Matches&, RunContext& ctx) {
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http}));
  // The files are rewritten from the list as received: one that is not a list must stop the run,
  // never be read as no workspace at all; an element this build cannot read only gets no block.
  const nlohmann::json listed = TAVREL_TRY(request_workspace_listing(client, ctx.out));
  ConnectSteps found = write_ssh_config(
      SshConfigRun{ctx.out, ctx.env, ctx.services.runner, &client, kHostIsWindows}, listed, true);
  // All the work is done by now; this loop only reports it. The first needs_you step that is not
  // optional ends the command, and later steps go unprinted even though their files may have been
  // written.
  ConnectSteps steps;
  for (auto& step : found)
    if (auto stop = record_connect_step(ctx.out, steps, std::move(step))) return fail(std::move(*stop));
  return ctx.out.emit_result(json{{"steps", connect_step_lines(steps)}}, "ssh access is in place: ssh tavrel-<name>\n");
}

}  // namespace tavrel
