/*
 * Turns manifest JSON into agent kind records and lets faulty input fall away instead of reporting
 * it. load_agents_manifest reads and parses the file, hands each item of "agents" to
 * parse_agent_kind, and turns to builtin_agent_kinds when no usable kind comes out. Both routes
 * share agent_signed_in_probe: the first gives it the file's entries, the second an entry of the
 * source text carried in the program. A manifest that does not parse therefore gives the same
 * kinds as one that is absent. No result is kept between calls.
 */
#include "cli/src/agents/manifest.hpp"

#include <limits>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kDefaultManifest = "/etc/tavrel/agents.json";

// Items that are not text are skipped, while order and duplicates are kept: ["a", 1, "b"] gives a
// and b. Anything but an array, null included, gives an empty list, so callers can pass the null
// default of a missing key straight in.
std::vector<std::string> string_items(const json& value) {
  std::vector<std::string> items;
  if (!value.is_array()) return items;
  for (const json& item : value)
    if (item.is_string()) items.push_back(item.get<std::string>());
  return items;
}

// A missing key, null and a value of another type all give none, so a caller's value_or default
// covers wrong types too: "name": 5 falls back to the kind. An empty text still counts as present.
std::optional<std::string> string_member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Trailing slashes are the only mark of a folder, and they are stripped before the path is joined:
// ".kimi-code/credentials/" under /home/u becomes /home/u/.kimi-code/credentials with folder set.
// Joining with an absolute text drops the home folder, by the rules of std::filesystem. Without a
// home the text stays as given, so a relative one depends on the working directory.
AuthPath auth_path_from(std::string_view text, const std::optional<fs::path>& home) {
  AuthPath path;
  std::string trimmed(text);
  while (!trimmed.empty() && trimmed.back() == '/') {
    trimmed.pop_back();
    path.folder = true;
  }
  path.path = home ? *home / trimmed : fs::path(trimmed);
  return path;
}

// The views point at string literals and so stay valid after the row is gone; argv is owned, so
// that it can be moved into the kind.
struct BuiltinRow {
  std::string_view kind;
  std::vector<std::string> argv;
  std::string_view hint;
  bool probe;
};

// Each row needs at least one argv item, because the first one becomes the kind's binary. The
// table is built anew per call, which lets the caller move parts out of it.
std::vector<BuiltinRow> builtin_rows() {
  return {
      {"claude", {"claude"}, "Claude Code asks you to sign in when it starts (or type /login); press c to copy its URL", false},
      {"codex", {"codex", "login", "--device-auth"},
       "Codex shows a URL and a one-time code: open the URL on your own machine and type the code there; nothing to "
       "paste back",
       false},
      {"opencode", {"opencode", "auth", "login"}, "pick a provider in the list and follow the link it shows", false},
      {"pi", {"pi"}, "type /login in pi and follow the link it shows", false},
      {"hermes", {"hermes", "model"},
       "pick a provider in the list and sign in with the flow it shows (or `hermes auth add <provider>`)", true},
      {"pellow", {"pellow", "--help"},
       "Pellow agent gateway: runs on 127.0.0.1:3425, manages providers and agent backends", false},
  };
}

}  // namespace

fs::path agents_manifest_path(const Env& env) {
  return fs::path(std::string(env.get_nonempty("TAVREL_AGENTS_MANIFEST").value_or(kDefaultManifest)));
}

std::optional<fs::path> agents_home_dir(const Env& env) {
  if (auto home = env.get_nonempty("HOME")) return fs::path(std::string(*home));
  if (auto profile = env.get_nonempty("USERPROFILE")) return fs::path(std::string(*profile));
  return std::nullopt;
}

std::optional<SignedInProbe> agent_signed_in_probe(const json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("signed_in");
  // The object check must come before the value() calls below, which throw on any other JSON type.
  // A null "signed_in" ends here as "no probe".
  if (it == entry.end() || !it->is_object()) return std::nullopt;
  const json& probe = *it;
  SignedInProbe out;
  out.argv = string_items(probe.value("argv", json()));
  if (out.argv.empty()) return std::nullopt;
  auto ok = probe.find("ok_exit");
  if (ok != probe.end() && ok->is_number_integer()) {
    // The JSON parser stores non-negative integers as unsigned, so an ordinary exit code such as 0
    // or 1 takes this branch. A number above the signed 64-bit maximum, such as
    // 9223372036854775808, becomes 0, the field's default, instead of wrapping to a negative code.
    if (ok->is_number_unsigned()) {
      const auto value = ok->get<std::uint64_t>();
      out.ok_exit = value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                        ? static_cast<std::int64_t>(value)
                        : 0;
    } else {
      out.ok_exit = ok->get<std::int64_t>();
    }
  }
  out.line = string_member(probe, "line");
  out.none = string_items(probe.value("none", json()));
  out.unknown = string_items(probe.value("unknown", json()));
  return out;
}

std::optional<AgentKind> parse_agent_kind(const json& entry, const std::optional<fs::path>& home) {
  if (!entry.is_object()) return std::nullopt;
  auto kind = string_member(entry, "kind");
  if (!kind) return std::nullopt;
  AgentKind out;
  out.kind = *kind;
  out.binary = string_member(entry, "binary").value_or(*kind);
  // A missing "login" becomes null here, and each later use is guarded by is_object() because
  // value() would throw on null.
  const json login = entry.value("login", json());
  if (login.is_object()) out.login_argv = string_items(login.value("argv", json()));
  // Relies on binary being set already: an entry with only "kind": "amp" gets binary amp and the
  // sign-in command amp.
  if (out.login_argv.empty()) out.login_argv = {out.binary};
  out.signed_in = agent_signed_in_probe(entry);
  for (const std::string& text : string_items(entry.value("auth_paths", json())))
    out.auth_paths.push_back(auth_path_from(text, home));
  out.name = string_member(entry, "name").value_or(*kind);
  out.version = string_member(entry, "version");
  if (login.is_object()) {
    out.login_mode = string_member(login, "mode");
    auto port = login.find("port");
    // The sign is checked before the conversion, since a negative number would wrap to a huge
    // unsigned port. 1455 is kept; -1, 1455.5 and "1455" leave the port unset. There is no upper
    // limit here.
    if (port != login.end() && port->is_number_integer() && (port->is_number_unsigned() || port->get<std::int64_t>() >= 0))
      out.login_port = port->get<std::uint64_t>();
  }
  out.account = string_member(entry, "account");
  auto herdr = entry.find("herdr");
  // Only a literal false turns this off; a missing key, null or the text "false" leaves it on.
  out.herdr = !(herdr != entry.end() && herdr->is_boolean() && !herdr->get<bool>());
  return out;
}

std::optional<SignedInProbe> builtin_signed_in_probe(std::string_view kind) {
  // The carried text is parsed again on each call, and a text that does not parse simply means no
  // probe.
  auto source = records::parse_json_value(agents_manifest_source());
  if (!source || !source->is_object()) return std::nullopt;
  const json agents = source->value("agents", json());
  if (!agents.is_array()) return std::nullopt;
  // An entry without a text kind yields an empty optional, which never equals the wanted one. The
  // search stops at the first match even when that entry has no usable probe, so a later duplicate
  // is not tried.
  for (const json& entry : agents)
    if (entry.is_object() && string_member(entry, "kind") == std::optional<std::string>(std::string(kind)))
      return agent_signed_in_probe(entry);
  return std::nullopt;
}

std::optional<fs::path> agent_credential_paths(const Env& env, std::string_view kind) {
  const auto home = agents_home_dir(env);
  if (!home) return std::nullopt;
  // The variable replaces the whole base folder, not just the home part: CODEX_HOME=/data gives
  // /data/auth.json, while without it the path is .codex/auth.json under the home. For opencode
  // the variable stands for the shared data folder, so "opencode" is still appended. These
  // variables affect the built-in kinds only; auth_paths read from a manifest go under the home
  // folder.
  auto folder = [&](std::string_view var, const fs::path& fallback) {
    if (auto value = env.get_nonempty(var)) return fs::path(std::string(*value));
    return *home / fallback;
  };
  if (kind == "claude") return folder("CLAUDE_CONFIG_DIR", ".claude") / ".credentials.json";
  if (kind == "codex") return folder("CODEX_HOME", ".codex") / "auth.json";
  if (kind == "hermes") return folder("HERMES_HOME", ".hermes") / "auth.json";
  if (kind == "pi") return folder("PI_CODING_AGENT_DIR", fs::path(".pi") / "agent") / "auth.json";
  if (kind == "opencode") return folder("XDG_DATA_HOME", fs::path(".local") / "share") / "opencode" / "auth.json";
  return std::nullopt;
}

std::vector<AgentKind> builtin_agent_kinds(const Env& env) {
  std::vector<AgentKind> kinds;
  for (BuiltinRow& row : builtin_rows()) {
    AgentKind kind;
    kind.kind = std::string(row.kind);
    kind.name = kind.kind;
    // Copies the first argument before the next line moves argv away; the order of the two lines
    // matters.
    kind.binary = row.argv.front();
    kind.login_argv = std::move(row.argv);
    kind.login_hint = std::string(row.hint);
    // A kind without a known credential file, such as pellow, or a missing home folder leaves
    // auth_paths empty; the kind is still offered.
    if (auto file = agent_credential_paths(env, row.kind)) kind.auth_paths.push_back({*file, false});
    // The flag decides, not the source text: claude and codex have probes there too, but their
    // rows do not ask for them.
    if (row.probe) kind.signed_in = builtin_signed_in_probe(row.kind);
    kinds.push_back(std::move(kind));
  }
  return kinds;
}

std::vector<AgentKind> load_agents_manifest(const Env& env) {
  auto text = read_file_text(agents_manifest_path(env));
  if (!text) return builtin_agent_kinds(env);
  auto manifest = records::parse_json_value(*text);
  if (!manifest || !manifest->is_object()) return builtin_agent_kinds(env);
  auto agents = manifest->find("agents");
  if (agents == manifest->end() || !agents->is_array()) return builtin_agent_kinds(env);
  const auto home = agents_home_dir(env);
  std::vector<AgentKind> kinds;
  // An unusable entry is dropped without affecting its neighbours, and entries of the same kind
  // are all kept.
  for (const json& entry : *agents)
    if (auto kind = parse_agent_kind(entry, home)) kinds.push_back(std::move(*kind));
  // The fallback is all or nothing: one usable entry is enough to leave the built-in kinds out,
  // while an empty array or one with only unusable entries brings them back.
  if (kinds.empty()) return builtin_agent_kinds(env);
  return kinds;
}

}  // namespace tavrel
