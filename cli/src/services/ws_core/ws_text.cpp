/*
 * Writes the texts the workspace commands print, and checks two inputs before they are used: the
 * access command the portal gives and the SSH public key a person gives. Printing works from typed
 * records or from the portal's JSON; the JSON is read through at_pointer and its helpers, so a
 * missing or oddly typed member leaves a gap, a dash or a shorter text instead of an error. The
 * functions share no state.
 */
#include "cli/src/services/ws_core/ws_text.hpp"

#include "cli/src/base/text/ssh_key_text.hpp"

#include <algorithm>
#include <filesystem>

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "devkit/src/kit/small.hpp"

namespace tavrel {

namespace {

// Follows object keys and gives a pointer into value, or null when a key is missing or a step
// meets something other than an object. For "/ssh/written_at" it takes "ssh" from 1, then
// "written_at" from 5; start becomes 16, past the size of 15, and the loop ends. An empty path
// gives value itself. Array positions and the escapes ~0 and ~1 are not understood.
const nlohmann::json* at_pointer(const nlohmann::json& value, std::string_view pointer) {
  const nlohmann::json* here = &value;
  std::size_t start = 1;
  while (start <= pointer.size() && !pointer.empty()) {
    std::size_t end = pointer.find('/', start);
    if (end == std::string_view::npos) end = pointer.size();
    std::string key(pointer.substr(start, end - start));
    if (!here->is_object()) return nullptr;
    auto it = here->find(key);
    if (it == here->end()) return nullptr;
    here = &*it;
    start = end + 1;
  }
  return here;
}

std::optional<std::uint64_t> unsigned_at(const nlohmann::json& value, std::string_view pointer) {
  const nlohmann::json* v = at_pointer(value, pointer);
  if (!v) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // nlohmann stores a number made from a signed C++ integer as signed even when it is positive, so
  // 5 can arrive in either kind.
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

std::string text_or_dash(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return "-";
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? one_line(it->get_ref<const std::string&>()) : "-";
}

}  // namespace

// Quotes and backslashes have no meaning here: a quoted argument with a blank inside becomes two
// words that keep their quote marks. Runs of blanks give no empty words.
std::vector<std::string> split_white_space(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has unspecified content, so it is emptied before the next word is
      // collected.
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

namespace {

// A word that is a value, never an option of its own.
bool is_plain_value(std::string_view word) { return !word.empty() && !word.starts_with('-'); }

// ssh's options that start nothing on this computer: the flags, then those that take a value.
std::optional<std::string> refused_ssh_option(const std::vector<std::string>& words) {
  // Whole words are compared, so joined forms such as -p22 or -tv are refused. So is -o, which
  // could make ssh run a local command through ProxyCommand.
  static constexpr std::string_view kSshFlags[] = {"-t", "-tt", "-T", "-4", "-6", "-C", "-q", "-v"};
  static constexpr std::string_view kSshValued[] = {"-p", "-l", "-J"};
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& word = words[i];
    if (!word.starts_with('-')) continue;
    if (std::ranges::find(kSshFlags, word) != std::end(kSshFlags)) continue;
    // The value must follow as a word without a leading dash; for "-p" at the end, or "-l -v", the
    // option itself is returned as refused. In "ssh -p 22 host" the index steps over 22 and the
    // loop goes on at host.
    if (std::ranges::find(kSshValued, word) != std::end(kSshValued) && i + 1 < words.size() &&
        is_plain_value(words[i + 1])) {
      ++i;
      continue;
    }
    return word;
  }
  return std::nullopt;
}

// herdr's remote form and nothing else: `herdr --remote <target> [--session <name>]`. Its
// subcommands act on this computer (`pane run` types a line into the person's own pane), so
// the grammar names what may pass rather than what is refused.
bool is_herdr_remote_form(const std::vector<std::string>& words) {
  // Reads words[at + 1], so the number of words has to be settled before the call, as the size
  // checks below do.
  const auto valued = [&](std::size_t at, std::string_view option) {
    return words[at] == option && is_plain_value(words[at + 1]);
  };
  if (words.size() == 3) return valued(1, "--remote");
  if (words.size() == 5) return valued(1, "--remote") && valued(3, "--session");
  return false;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> access_command_words(std::string_view command,
                                                                          std::string_view kind) {
  std::vector<std::string> words = split_white_space(command);
  // An empty command stands for plain ssh, which also gives front() a word to look at. For the
  // kind herdr it is refused as starting with ssh.
  if (words.empty()) words.push_back("ssh");
  if (words.front() != kind)
    return std::unexpected("the portal's access command starts " + one_line(words.front()) + ", not " +
                           std::string(kind));
  if (kind == "herdr") {
    if (!is_herdr_remote_form(words))
      return std::unexpected("the portal's access command " + tavrel::quoted(command) +
                             " is not herdr's remote form (herdr --remote <target> [--session <name>])");
    return words;
  }
  // Any kind other than herdr is held to ssh's options, and the first refused word is named.
  if (auto option = refused_ssh_option(words))
    return std::unexpected("the portal's access command gives ssh the option " + one_line(*option) +
                           ", which this program does not pass on");
  return words;
}

// Missing, of another type and empty all give the empty string. The text keeps its line breaks, so
// it suits comparing, while shown_member is for printing.
std::string member_text(const nlohmann::json& object, std::string_view pointer) {
  const nlohmann::json* v = at_pointer(object, pointer);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

namespace {

// A member's text as the human texts show it: on one line.
std::string shown_member(const nlohmann::json& object, std::string_view pointer) {
  return one_line(member_text(object, pointer));
}

}  // namespace

// The widths come from the word tables: "creating" fills its 8 places, and "standard" and
// "operator" leave one of 9 free. The id goes in without one_line because read_workspace_id checks
// its form.
std::string workspace_row(const Workspace& w) {
  return pad_right(w.id, 24) + " " + pad_right(workspace_state_word(w.state), 8) + " " +
         pad_right(template_id_word(w.template_id), 9) + " " + one_line(w.access.host) + "\n";
}

std::expected<std::string, CommandError> resolve_ssh_key(std::string_view value, const Env& env) {
  // Only a public key goes to the portal: the value, or the file it names, must be one key line.
  const auto refused = [&](std::string_view why) {
    return fail(exit_code::kUsage, "--ssh-key " + std::string(value) + ": " + std::string(why));
  };
  // The beginning decides between key and path, so a file called ssh-key.pub in the current
  // directory has to be given as ./ssh-key.pub.
  if (value.starts_with("ssh-") || value.starts_with("ecdsa-") || value.starts_with("sk-")) {
    const auto key = read_ssh_public_key_line(value);
    if (!key) return refused(key.error());
    // The parsed key serves as the check; what is returned is the value as given, less the space
    // around it.
    return std::string(trim_unicode_space(value));
  }
  std::filesystem::path file(std::string{value});
  if (file.is_relative()) file = std::filesystem::path(env.cwd()) / file;
  auto text = read_file_text(file, 1u << 20);
  if (!text || !is_valid_utf8(*text)) {
    std::string why = text ? "not UTF-8 text" : text.error().message;
    // The reader names the path it tried; the value as given is named already.
    if (auto colon = why.rfind(": "); !text && colon != std::string::npos) why = why.substr(colon + 2);
    return refused("not a public key nor a readable file (" + why + ")");
  }
  const auto key = read_ssh_public_key_line(*text);
  if (!key) return refused("the file " + key.error());
  return std::string(trim_unicode_space(*text));
}

std::expected<std::vector<std::string>, CommandError> resolve_ssh_keys(const std::vector<std::string>& values,
                                                                       const Env& env) {
  std::vector<std::string> keys;
  // The first refused value ends the loop with its error, so a caller gets the keys of all values,
  // in their order, or none.
  for (const auto& value : values) keys.push_back(TAVREL_TRY(resolve_ssh_key(value, env)));
  return keys;
}

std::string repos_text(const RepoList& list) {
  std::string out;
  for (const Repo& repo : list.repos) {
    out += one_line(repo.repo) + " (" + one_line(repo.default_branch.value_or("-")) + ")\n";
    for (const Worktree& w : repo.worktrees) out += "  " + pad_right(w.id, 24) + " " + one_line(w.branch) + "\n";
  }
  if (out.empty()) out = "no repositories: tavrel ws repo add <group/project>\n";
  return out;
}

nlohmann::json credential_info_json(const CredentialInfo& info) {
  auto text = [](const std::optional<std::string>& t) { return t ? nlohmann::json(*t) : nlohmann::json(nullptr); };
  return {{"active", info.active}, {"issued_at", text(info.issued_at)}, {"last_used_at", text(info.last_used_at)}};
}

// credential_text reads this shape back, so the names credential and id must agree in both.
nlohmann::json credential_data(const Workspace& workspace) {
  return {{"credential", credential_info_json(workspace.credential)}, {"id", workspace.id}};
}

std::string credential_text(const nlohmann::json& data) {
  const std::string id = text_or_dash(data, "id");
  const nlohmann::json* credential = at_pointer(data, "/credential");
  const nlohmann::json* active = at_pointer(data, "/credential/active");
  if (active && active->is_boolean() && active->get<bool>()) {
    // active was found through an object at /credential, so credential is not null on this path.
    return id + ": credential active (issued " + text_or_dash(*credential, "issued_at") + ")\n";
  }
  return id + ": no active credential\n";
}

std::string host_line(const nlohmann::json& host) {
  // Enabled is the default: an explicit false changes it, a missing member or one that is no
  // boolean does not.
  std::string state = "enabled";
  if (host.is_object()) {
    auto enabled = host.find("enabled");
    if (enabled != host.end() && enabled->is_boolean() && !enabled->get<bool>()) {
      auto reason = host.find("reason");
      state = reason != host.end() && reason->is_string() ? one_line(reason->get_ref<const std::string&>()) : "disabled";
    }
  }
  return pad_right(text_or_dash(host, "name"), 16) + " " + pad_right(text_or_dash(host, "domain"), 28) + " " +
         state + "\n";
}

std::string hosts_text(const nlohmann::json& answer) {
  const nlohmann::json* hosts = at_pointer(answer, "/hosts");
  std::string out;
  if (hosts && hosts->is_array()) {
    for (const auto& host : *hosts) out += host_line(host);
  }
  return out.empty() ? "\n" : out;
}

std::string format_duration_short(std::uint64_t seconds) { return kit::format_time_left(seconds); }

std::string windows_status_text(const nlohmann::json& m, std::uint64_t now) {
  std::string out = shown_member(m, "/workspace") + " Windows machine: " + shown_member(m, "/state");
  if (auto position = unsigned_at(m, "/environment/queue/position")) {
    out += " (position " + std::to_string(*position) + ": " + shown_member(m, "/environment/queue/reason") + ")";
  }
  if (auto percent = unsigned_at(m, "/environment/progress/percent")) {
    out += " (" + std::to_string(*percent) + "%, " + shown_member(m, "/environment/progress/step") + ")";
  }
  out += "\n";
  if (auto url = shown_member(m, "/url"); !url.empty()) out += "  url   " + url + "\n";
  if (auto expires = unsigned_at(m, "/environment/expires_at"); expires && *expires != 0) {
    // The numbers are unsigned: with an end at 100 and now at 160 the subtraction would wrap to a
    // huge value, so the time left is held at 0.
    const std::uint64_t left = *expires > now ? *expires - now : 0;
    const nlohmann::json* expiring = at_pointer(m, "/environment/expiring");
    // Whether the end is near is the portal's word and is not worked out from left.
    const bool near = expiring && expiring->is_boolean() && expiring->get<bool>();
    out += "  expires in " + format_duration_short(left) + (near ? ": tavrel ws windows recreate" : "") + "\n";
  }
  if (const nlohmann::json* written = at_pointer(m, "/ssh/written_at"); written && !written->is_null()) {
    out += "  ssh   " + shown_member(m, "/ssh/command") + "\n";
  }
  if (auto sql = shown_member(m, "/sql/server"); !sql.empty()) out += "  sql   " + sql + "\n";
  // The member serves as a sign that there are logs; the line printed is the command that shows
  // them.
  if (!shown_member(m, "/logs/environment").empty()) out += "  logs  tavrel ws windows logs\n";
  if (const nlohmann::json* deploys = at_pointer(m, "/deploys"); deploys && deploys->is_array()) {
    for (const auto& d : *deploys) {
      out += "  deploy " + shown_member(d, "/id") + " " + shown_member(d, "/state") + " " + shown_member(d, "/version") +
             "\n";
    }
  }
  if (const nlohmann::json* next = at_pointer(m, "/next"); next && next->is_string()) {
    out += "next: " + one_line(next->get_ref<const std::string&>()) + "\n";
  }
  return out;
}

// Gives the label of the first running step, or the deploy's own state when no step is running.
// With mr finished and build running, the answer is the build label.
std::string deploy_phase_label(const nlohmann::json& deploy) {
  if (const nlohmann::json* steps = at_pointer(deploy, "/steps"); steps && steps->is_array()) {
    for (const auto& step : *steps) {
      if (member_text(step, "/state") != "running") continue;
      const nlohmann::json* name = at_pointer(step, "/name");
      // A running step without a usable name ends the search, and the deploy's state is given
      // instead.
      if (!name || !name->is_string()) break;
      const std::string& n = name->get_ref<const std::string&>();
      if (n == "mr") return "mr (reading the merge request)";
      if (n == "plan") return "plan (tavrel-fleet checks the recipe and the commit)";
      if (n == "build") return "build (ov:package:mr on the Windows runner)";
      if (n == "publish") return "publish (the fleet signs and publishes it)";
      // Two steps share a label, so the text stays the same when install hands over to check.
      if (n == "install" || n == "check") return "install (ov host install, then the check)";
      return n;
    }
  }
  return member_text(deploy, "/state");
}

std::string deploy_step_line(const nlohmann::json& step) {
  return "  " + pad_right(shown_member(step, "/name"), 8) + " " + pad_right(shown_member(step, "/state"), 8) + " " +
         shown_member(step, "/detail") + "\n";
}

std::string deploy_summary(const nlohmann::json& deploy) {
  std::string out = shown_member(deploy, "/id") + " " + shown_member(deploy, "/state") + " " +
                    shown_member(deploy, "/version");
  if (const nlohmann::json* error = at_pointer(deploy, "/error"); error && error->is_string()) {
    out += ": " + one_line(error->get_ref<const std::string&>());
  }
  out += "\n";
  if (const nlohmann::json* steps = at_pointer(deploy, "/steps"); steps && steps->is_array()) {
    for (const auto& step : *steps) out += deploy_step_line(step);
  }
  if (const nlohmann::json* next = at_pointer(deploy, "/next"); next && next->is_string()) {
    out += "next: " + one_line(next->get_ref<const std::string&>()) + "\n";
  }
  return out;
}

// A value that is no array gives the empty text. An operation without a cli text still takes up a
// line.
std::string operation_cli_lines(const nlohmann::json& operations) {
  std::string out;
  if (!operations.is_array()) return out;
  for (const auto& op : operations) out += shown_member(op, "/cli") + "\n";
  return out;
}

}  // namespace tavrel
