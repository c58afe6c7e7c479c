// The rules a devfile that reads must follow before anything uses it. Every rule that fails adds
// one line naming its dotted place; nothing stops the walk.

#include <set>

#include <fmt/format.h>

#include "devkit/src/devfile/devfile.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "devkit/src/devfile/devfile_tasks.hpp"
#include "devkit/src/devfile/devfile_text.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel::devkit {

namespace {

using Problems = std::vector<std::string>;

// The length test comes first because the subtraction is unsigned: a text shorter than the tail
// would wrap to a huge offset and `substr` would throw.
bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}
bool starts_with(std::string_view s, std::string_view head) { return s.substr(0, head.size()) == head; }

// Upper case, digits and underscore, with no digit first. Dotenv and Python configuration keys are
// held to the same form through key_form_problem.
bool is_env_name(std::string_view name) {
  if (name.empty() || !((name[0] >= 'A' && name[0] <= 'Z') || name[0] == '_')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// ASCII letters and digits plus the characters of `extra`. An empty text fails, which is how
// callers that cut a text at separators refuse empty segments such as the middle of "a//b".
bool is_plain_word(std::string_view s, std::string_view extra) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Walks whole code points, since a space such as U+3000 takes several bytes and a byte-wise test
// would miss it.
bool has_unicode_space_or_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto [cp, len] = decode_utf8(text, i);
    if (is_unicode_white_space(cp) || is_control_code_point(cp)) return true;
    i += len;
  }
  return false;
}

// Gives integers and booleans the text form that the rules compare, so the number 0 and the text
// "0" meet the same TLS rule.
std::string scalar_text(const Scalar& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  return std::get<bool>(value) ? "true" : "false";
}

std::string connection_forms() {
  std::vector<std::string> words(std::begin(kConnectionForms), std::end(kConnectionForms));
  return join_texts(words, ", ");
}

constexpr std::string_view kNodeExtraCa = "NODE_EXTRA_CA_CERTS";
constexpr std::string_view kTlsReject = "NODE_TLS_REJECT_UNAUTHORIZED";
constexpr std::string_view kTlsRejectProblem =
    "NODE_TLS_REJECT_UNAUTHORIZED: only a fixed value, never 0 (TLS checks stay on)";

// These two names are held to an empty value both as process variables and as configuration keys;
// a name added here comes under both rules.
bool is_portal_private_key(std::string_view name) {
  return name == "ACCESSTOKEN_RSA_LEGACY_PRIVATE_KEY" || name == "PORTAL_COOKIE_RSA_PRIVATE_KEY";
}

std::string set_by_dev(std::string_view name) {
  return fmt::format("{} is set by `tavrel dev` itself (the portal's CA it pinned): leave it out", name);
}

// Claims of route paths, ports and configuration files: the later user of one is reported with
// the service that held it just before.
template <class Key>
std::optional<std::string> claim(std::map<Key, std::string>& table, const Key& key, const std::string& service) {
  // try_emplace leaves an existing entry alone, so its old owner can be read before it is
  // replaced. If api, web and worker all ask for port 8080, web is reported against api and worker
  // against web. A service that claims the same key twice is reported against itself.
  auto [it, fresh] = table.try_emplace(key, service);
  if (fresh) return std::nullopt;
  std::string previous = it->second;
  it->second = service;
  return previous;
}

// Accepts the public host's HTTPS prefix, then at least two plain segments, the last ending in
// ".git". "group/repo.git" after the prefix has two segments and passes; "repo.git" has one and
// fails. Credentials before the host break the prefix match, and a query or a port does not fit
// the allowed characters.
void check_clone(const std::string& clone, Problems& out) {
  const std::string prefix = fmt::format("https://{}/", kPublicGitHost);
  bool ok = starts_with(clone, prefix);
  std::string_view rest = ok ? std::string_view(clone).substr(prefix.size()) : std::string_view();
  ok = ok && ends_with(rest, ".git");
  std::size_t segments = 0;
  if (ok) {
    std::size_t start = 0;
    while (ok) {
      const std::size_t end = rest.find('/', start);
      std::string_view seg = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      // "." and ".." are made of allowed characters, so they need their own test.
      ok = !seg.empty() && seg != "." && seg != ".." && is_plain_word(seg, "._-");
      ++segments;
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  if (!ok || segments < 2) {
    out.push_back(fmt::format("clone: expected a credential-free {} repository URL", prefix));
  }
}

// A malformed path ends the check at once, because the exceptions are judged relative to it.
std::vector<std::string> route_problems(const RoutePath& route) {
  std::vector<std::string> out;
  if (!is_route_path(route.path)) {
    out.push_back(fmt::format("{} must look like /ng (lowercase segments, no trailing /)", tavrel::quoted(route.path)));
    return out;
  }
  if (route.except.size() > 16) out.emplace_back("at most 16 exceptions");
  for (const std::string& e : route.except) {
    // The added slash keeps the match on a segment boundary: under /ng, /ng/api is accepted, while
    // /ngx and /ng itself are not.
    if (!is_route_path(e) || !starts_with(e, route.path + "/")) {
      out.push_back(fmt::format("except {} must be a path under {}", tavrel::quoted(e), route.path));
    }
  }
  return out;
}

// Brings both forms of a command to a list of words, so that check_tasks applies one set of rules
// to them. A list is taken as it stands, including any empty words in it.
std::vector<std::string> run_words(const Run& run) {
  if (const auto* line = std::get_if<std::string>(&run)) return split_words(*line);
  return std::get<std::vector<std::string>>(run);
}

bool is_param_name(std::string_view name) {
  if (name.empty() || !(name[0] >= 'a' && name[0] <= 'z')) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Text that is blank by Unicode white space counts as missing, so a label of spaces fails too.
bool is_one_line(std::string_view text) {
  return !trim_unicode_space(text).empty() && text.find('\n') == std::string_view::npos;
}

// Checks each task's command and then matches its placeholders against its declared params in both
// directions. For the words `seed {count}` with params count and size, count matches and size is
// reported as unused.
void check_tasks(const Service& service, const std::string& where, Problems& out) {
  for (const auto& [name, task] : service.tasks) {
    const std::string t = fmt::format("{}.tasks.{}", where, name);
    if (!is_definition_name(name)) out.push_back(fmt::format("{}: not a task name ([a-z][a-z0-9-]*)", t));
    const std::vector<std::string> words = run_words(task.run);
    bool empty_word = false;
    for (const std::string& w : words) empty_word = empty_word || w.empty();
    if (words.empty() || empty_word) out.push_back(fmt::format("{}.run: a command with words", t));
    if (!words.empty()) {
      for (const std::string& w : words) {
        if (has_control_character(w)) {
          out.push_back(fmt::format("{}.run: one line", t));
          // One line per task is enough, however many of its words hold control characters.
          break;
        }
      }
      // A brace anywhere in the first word is refused, so a value the person supplies cannot
      // choose which program runs.
      if (words[0].find('{') != std::string::npos) out.push_back(fmt::format("{}.run: the program cannot be a param", t));
    }
    // Filled while the words are walked and read by the params loop below, so the words must come
    // first.
    std::set<std::string> used;
    for (const std::string& w : words) {
      for (const std::string& placeholder : param_placeholders(w)) {
        used.insert(placeholder);
        bool declared = false;
        for (const Param& p : task.params) declared = declared || p.name == placeholder;
        // In the format string the doubled braces print as single ones around the name, giving
        // "{count}".
        if (!declared) out.push_back(fmt::format("{}.run: {{{}}} is not a declared param", t, placeholder));
      }
    }
    std::set<std::string> seen;
    for (const Param& p : task.params) {
      // Each param gets at most one of these three problems. A malformed name is not entered in
      // `seen`, and a second declaration of a name is reported as a repeat without also being
      // called unused. The label is checked separately in every case.
      if (!is_param_name(p.name)) {
        out.push_back(fmt::format("{}.params: {} is not a param name ([a-z][a-z0-9_]*)", t, tavrel::quoted(p.name)));
      } else if (!seen.insert(p.name).second) {
        out.push_back(fmt::format("{}.params: {} is declared twice", t, p.name));
      } else if (!used.contains(p.name)) {
        out.push_back(fmt::format("{}.params: {} is never used in run", t, p.name));
      }
      if (!is_one_line(p.label)) out.push_back(fmt::format("{}.params.{}: a one-line label", t, p.name));
    }
    if (task.description && !is_one_line(*task.description)) out.push_back(fmt::format("{}.description: one line", t));
  }
}

// Splits at the first dot, so "db.pool.size" is section "db" and key "pool.size". Both parts must
// be nonempty and free of white space and of the brackets, "=" and ":" that have a meaning of
// their own in an INI file.
bool is_set_key(std::string_view key) {
  const std::size_t dot = key.find('.');
  if (dot == std::string_view::npos) return false;
  auto clean = [](std::string_view part) {
    if (part.empty()) return false;
    for (std::size_t i = 0; i < part.size();) {
      auto [cp, len] = decode_utf8(part, i);
      if (is_unicode_white_space(cp) || cp == '[' || cp == ']' || cp == '=' || cp == ':') return false;
      i += len;
    }
    return true;
  };
  return clean(key.substr(0, dot)) && clean(key.substr(dot + 1));
}

void check_task_files(const Service& service, const std::string& where, Problems& out) {
  // Holds the paths of this service's task files alone; it starts afresh for the next service.
  std::set<std::string> paths;
  for (std::size_t i = 0; i < service.task_files.size(); ++i) {
    const TaskFile& file = service.task_files[i];
    const std::string f = fmt::format("{}.task_files[{}]", where, i);
    if (!is_relative_repo_path(file.path)) out.push_back(fmt::format("{}.path: a relative path in the service's folder", f));
    // The copy is resolved with the service's folder in view, so the test is whether the result
    // stays inside the repository and not how the text itself looks.
    if (!resolve_copy_path(file, service.dir)) {
      out.push_back(fmt::format("{}.copy: a relative path that stays inside the repository", f));
    }
    auto generated = [](std::string_view p) {
      return ends_with(p, ".py") || ends_with(p, ".ini") || ends_with(p, ".cfg") || ends_with(p, ".mako");
    };
    if (!generated(file.path)) {
      out.push_back(fmt::format("{}.path: a .py, .ini, .cfg or .mako file (a comment line marks it as generated)", f));
    }
    // Paths are compared as written. Generating a file over its own source, or two files at one
    // path, would lose one of them.
    if (file.path == file.copy || paths.contains(file.path)) {
      out.push_back(fmt::format("{}.path: another file than its copy and the others", f));
    }
    paths.insert(file.path);
    auto settable = [](std::string_view p) { return ends_with(p, ".ini") || ends_with(p, ".cfg"); };
    // Settings are section.key pairs, so both the source and the result must be .ini or .cfg. A
    // .py or .mako file passes as long as `set` is empty.
    if (!file.set.empty() && (!settable(file.path) || !settable(file.copy))) {
      out.push_back(fmt::format("{}.set: only for .ini and .cfg files", f));
    }
    for (const auto& [key, value] : file.set) {
      if (!is_set_key(key)) out.push_back(fmt::format("{}.set: {} is not section.key", f, tavrel::quoted(key)));
      if (trim_unicode_space(value).empty() || has_control_character(value)) out.push_back(fmt::format("{}.set.{}: a one-line value", f, key));
    }
  }
}

// Holds the rules that concern one service by itself. Those that compare services, such as shared
// ports and routes, stay in check_devfile, which owns the tables for them.
void check_service_metadata(const Service& service, const std::string& where, Problems& out) {
  // Blank is Unicode white space: a `run` of U+3000 names no command either.
  if (trim_unicode_space(service.run).empty() || service.run.find('\n') != std::string::npos) {
    out.push_back(fmt::format("{}.run: one command line", where));
  }
  if (service.python && !parse_guarded_python(service.run)) {
    out.push_back(fmt::format("{}.run: guarded Python requires python -m module followed by simple arguments", where));
  }
  check_tasks(service, where, out);
  check_task_files(service, where, out);
  for (std::size_t i = 0; i < service.deps.size(); ++i) {
    const Dependency& dep = service.deps[i];
    bool control = false;
    for (const std::string& a : dep.argv) control = control || has_control_character(a);
    // The three conditions share one message, so a dependency yields a single line here even if it
    // breaks all of them.
    if (!is_relative_repo_path(dep.dir) || dep.argv.empty() || control) {
      out.push_back(fmt::format("{}.deps[{}]: expected a relative directory and nonempty argv without control characters", where, i));
    }
    // The whole argv must match: [npm, ci] passes, and [npm, install] or a further argument does
    // not.
    if (dep.npm_proxy && dep.argv != std::vector<std::string>{"npm", "ci"}) {
      out.push_back(fmt::format("{}.deps[{}].npm_proxy: only for argv [npm, ci]", where, i));
    }
  }
  for (const std::string& user : service.test_users) {
    // The name after "syn." must have at least one character. is_plain_word accepts capitals, so
    // the last test rules them out: "syn.test_1" passes, "syn." and "syn.Test" do not.
    const bool ok = starts_with(user, "syn.") && user.size() > 4 &&
                    is_plain_word(std::string_view(user).substr(4), "_") &&
                    std::string_view(user).substr(4).find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ") == std::string_view::npos;
    if (!ok) out.push_back(fmt::format("{}.test_users: expected a synthetic syn.* account", where));
  }
  // Tests whether `debug` is present, not its value, so `debug: false` on a Python service is
  // reported too.
  if (service.python && service.debug) {
    out.push_back(fmt::format("{}.debug: a python service is debugged with debugpy; remove debug", where));
  }
  // The debug port is the service port plus 10000 and must fit in 65535. Port 55536 would give
  // 65536 and is refused, even with `debug: false`. Port 55535 gives exactly 65535, which is
  // accepted for a Python service but refused when `debug` is true.
  if (service.debug || service.python) {
    const bool debugging = service.debug.value_or(false);
    if (service.port > 55535 || (service.port == 55535 && debugging)) {
      out.push_back(fmt::format("{}.debug: the port is too high for a debug port (port + 10000)", where));
    }
  }
  if (service.observability) {
    const Observability& obs = *service.observability;
    if (obs.telemetry && !is_definition_name(*obs.telemetry)) {
      out.push_back(fmt::format("{}.observability.telemetry: expected an application identifier", where));
    }
    if (!is_definition_name(obs.errors)) {
      out.push_back(fmt::format("{}.observability.errors: expected an application identifier", where));
    }
  }
}

}  // namespace

// Judges a name together with its final text, so it can also be used on values that do not come
// from a devfile. Names are matched exactly. The TLS value is trimmed first, so " 0 " counts as 0,
// while a private key passes only when its value is completely empty.
std::optional<std::string> check_service_env_rules(std::string_view name, std::string_view value) {
  if (name == kTlsReject && trim_ascii_space(value) == "0") {
    return fmt::format("{}=0 turns TLS checks off: never; Node trusts the lab CA through NODE_EXTRA_CA_CERTS", name);
  }
  if (is_portal_private_key(name) && !value.empty()) {
    return fmt::format(
        "{} must be empty: Keycloak's VALDRIX portal adapter signs the legacy cookie and token, a laptop holds no portal private key",
        name);
  }
  return std::nullopt;
}

namespace {

// Each variable yields at most one problem: the tests run from the name to the kind of source to
// the value, and the first that fails moves on to the next variable.
void check_process_env(const Service& service, const std::string& where, Problems& out) {
  for (const auto& [name, source] : service.process_env) {
    const std::string v = fmt::format("{}.process_env.{}", where, name);
    auto add = [&](std::string text) { out.push_back(fmt::format("{}: {}", v, text)); };
    if (!is_env_name(name)) {
      add("not an environment variable name ([A-Z_][A-Z0-9_]*)");
      continue;
    }
    if (name == kNodeExtraCa) {
      add(set_by_dev(name));
      continue;
    }
    // Must come before scalar_text, since `value` carries meaning only for this kind of source.
    if (source.kind != KeySource::Kind::kValue) {
      add("only { value: … }: the process environment is in git, never a secret or a rendered key");
      continue;
    }
    const std::string text = scalar_text(source.value);
    // The explicit length 3 is needed because the set begins with a NUL, at which a plain C string
    // would end and leave nothing to search for. A NUL would also cut the variable short in the
    // process environment.
    if (text.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
      add("one line");
      continue;
    }
    // Handled here so that the message is the one configuration keys get from source_problem.
    if (name == kTlsReject) {
      if (trim_ascii_space(text) == "0") add(std::string(kTlsRejectProblem));
      continue;
    }
    if (auto problem = check_service_env_rules(name, text)) add(*problem);
  }
}

// Tells whether a key can be written in the file's format. It looks at the name alone; where the
// value comes from is source_problem's part.
std::optional<std::string> key_form_problem(Format format, std::string_view key) {
  switch (format) {
    case Format::kDotenv:
      if (!is_env_name(key)) return "not a dotenv ([A-Z_][A-Z0-9_]*) key";
      break;
    case Format::kPy:
      if (!is_env_name(key)) return "not a Python ([A-Z_][A-Z0-9_]*) key";
      break;
    case Format::kJson:
      if (!is_rendered_key_name(key)) return "not a JSON ([A-Za-z0-9_.:-]) key";
      break;
    // A key without a dot is accepted as one plain word. Otherwise the part before the first dot
    // is the section and each dotted piece of the rest must be a nonempty plain word:
    // "app.log.level" passes, "app..level" and "app." fail.
    case Format::kIni: {
      constexpr std::string_view kIniChars = "_-:";
      bool ok;
      const std::size_t dot = key.find('.');
      if (dot == std::string_view::npos) {
        ok = is_plain_word(key, kIniChars);
      } else {
        ok = is_plain_word(key.substr(0, dot), kIniChars);
        std::string_view rest = key.substr(dot + 1);
        std::size_t start = 0;
        while (ok) {
          const std::size_t end = rest.find('.', start);
          ok = is_plain_word(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), kIniChars);
          if (end == std::string_view::npos) break;
          start = end + 1;
        }
      }
      if (!ok) return "not a ini (SECTION.key) key";
      break;
    }
  }
  return std::nullopt;
}

// Returns the first problem of one key's source, or none. The rules tied to particular names come
// before those of the source kinds, because they hold whatever kind is used.
std::optional<std::string> source_problem(const Config& config, const std::string& key, const KeySource& source) {
  if (key == kNodeExtraCa) return set_by_dev(key);
  if (is_portal_private_key(key)) {
    // The value must hold a text and that text must be empty; a number, a boolean or a reference
    // to a secret does not count as empty.
    const bool empty_text = source.kind == KeySource::Kind::kValue && std::holds_alternative<std::string>(source.value) &&
                            std::get<std::string>(source.value).empty();
    if (empty_text) return std::nullopt;
    return fmt::format(
        "{} may only be {{ value: \"\" }}: Keycloak's VALDRIX portal adapter signs the legacy cookie, never the laptop", key);
  }
  if (key == kTlsReject) {
    // Other kinds are refused because their value is not known at this point and could turn out to
    // be 0. An accepted value goes on to the switch, where the one-line rule still applies.
    if (source.kind != KeySource::Kind::kValue || trim_ascii_space(scalar_text(source.value)) == "0") {
      return std::string(kTlsRejectProblem);
    }
  }
  switch (source.kind) {
    case KeySource::Kind::kRender: {
      if (!config.render) return "render needs config.render (the application)";
      const std::string& text = source.text;
      // A text without braces is the name of one rendered key. With a brace of either sort it is a
      // template, and every placeholder in it must name a rendered key.
      if (text.find_first_of("{}") == std::string::npos) {
        if (!is_rendered_key_name(text)) return fmt::format("{} is not a rendered key", tavrel::quoted(text));
        return std::nullopt;
      }
      auto names = parse_placeholders(text);
      if (!names) return names.error();
      for (const std::string& name : *names) {
        if (!is_rendered_key_name(name)) return fmt::format("{{{}}} is not a rendered key", name);
      }
      // The limit counts bytes, so characters outside ASCII use up more than one of the 200.
      if (text.size() > 200 || has_control_character(text)) return "a rendered template is one short line";
      return std::nullopt;
    }
    case KeySource::Kind::kVault: {
      auto ref = parse_vault_reference(source.text);
      if (!ref) return ref.error();
      return std::nullopt;
    }
    case KeySource::Kind::kUrl: {
      const std::string& text = source.text;
      auto names = parse_placeholders(text);
      if (!names) return names.error();
      for (const std::string& name : *names) {
        if (name != "host" && name != "id" && name != "user" && name != "branch" && name != "path") {
          return fmt::format("unknown placeholder {{{}}} (known: {{host}}, {{id}}, {{user}}, {{branch}}, {{path}})", name);
        }
      }
      std::string_view rest;
      if (starts_with(text, "https://{host}")) {
        rest = std::string_view(text).substr(14);
      } else if (starts_with(text, "wss://{host}")) {
        rest = std::string_view(text).substr(12);
      } else {
        return "an environment URL starts with https://{host} or wss://{host}";
      }
      // Without this, text placed straight after {host} could extend the name into another host or
      // add a port. {path} may follow directly, and an empty rest is accepted.
      if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && !starts_with(rest, "{path}")) {
        return "the host ends at {host}: what follows starts with / or ?";
      }
      if (has_unicode_space_or_control(text)) return "no spaces";
      return std::nullopt;
    }
    case KeySource::Kind::kHost: return std::nullopt;
    case KeySource::Kind::kValue: {
      if (const auto* text = std::get_if<std::string>(&source.value)) {
        if (text->find_first_of("\r\n") != std::string::npos) return "one line";
      }
      return std::nullopt;
    }
    case KeySource::Kind::kDb: {
      // The tests run from the database name to its connection form, so a source lacking both is
      // told about the database first.
      if (source.text.empty()) return "a db source needs `db: <database>` (tavrel db ls)";
      if (!is_database_name(source.text)) {
        return fmt::format("db: {} is not a database name ([A-Za-z0-9_$.-], at most 128)", tavrel::quoted(source.text));
      }
      if (!source.as || source.as->empty()) return fmt::format("a db source needs `as` (one of: {})", connection_forms());
      if (!connection_form_index(*source.as)) {
        return fmt::format("unknown `as: {}` (one of: {})", *source.as, connection_forms());
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Reports the structural problems of JSON keys first, then the form and the source of each key.
// The last two are independent, so one key can have a line for each.
void check_config(const Config& config, const std::string& c, Problems& out) {
  if (config.format == Format::kJson) {
    for (const auto& [key, _] : config.keys) {
      std::vector<std::string_view> pieces;
      std::size_t start = 0;
      // Cuts the key at every dot and keeps empty pieces, so "a..b", a trailing dot and an empty
      // key are all noticed. The pieces are views into the key, which stays in the map throughout.
      while (true) {
        const std::size_t end = key.find('.', start);
        pieces.push_back(std::string_view(key).substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      bool empty_piece = false;
      for (std::string_view p : pieces) empty_piece = empty_piece || p.empty();
      if (empty_piece) {
        out.push_back(fmt::format("{}.keys.{}: JSON dotted keys cannot have empty segments", c, key));
        continue;
      }
      std::string prefix;
      // Walks the proper parents of the key: for "a.b.c" these are "a" and "a.b". If "a" is itself
      // a key, it would have to be both a value and an object in the JSON. The walk stops at the
      // first such parent, so a key is reported once.
      for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (i > 0) prefix += ".";
        prefix += pieces[i];
        if (config.keys.contains(prefix)) {
          out.push_back(fmt::format("{}.keys.{}: JSON key collides with parent {}", c, key, tavrel::quoted(prefix)));
          break;
        }
      }
    }
  }
  for (const auto& [key, source] : config.keys) {
    const std::string k = fmt::format("{}.keys.{}", c, key);
    if (auto problem = key_form_problem(config.format, key)) out.push_back(fmt::format("{}: {}", k, *problem));
    if (auto problem = source_problem(config, key, source)) out.push_back(fmt::format("{}: {}", k, *problem));
  }
}

}  // namespace

// Collects problems in a fixed order: the file's own fields, then the services by name, as the map
// sorts them. A failing rule does not end the walk, so later rules must cope with values that
// earlier ones refused.
std::vector<std::string> check_devfile(const DevFile& devfile) {
  Problems out;
  if (devfile.version != 1) out.push_back(fmt::format("version: {} is not supported (only 1)", devfile.version));
  if (!is_definition_name(devfile.environment)) {
    out.push_back(fmt::format("environment: {} is not a definition name ([a-z][a-z0-9-]*)", tavrel::quoted(devfile.environment)));
  }
  if (devfile.profile && !is_definition_name(*devfile.profile)) {
    out.push_back(fmt::format("profile: {} is not a profile name", tavrel::quoted(*devfile.profile)));
  }
  if (devfile.services.empty()) out.emplace_back("services: at least one");
  if (devfile.clone) check_clone(*devfile.clone, out);

  // These tables outlive the loop over the services, which is what lets one service's claim be
  // seen by the next.
  std::map<std::string, std::string> routes;
  std::map<std::uint16_t, std::string> ports;
  std::map<std::string, std::string> files;
  for (const auto& [name, service] : devfile.services) {
    const std::string w = "services." + name;
    if (!is_definition_name(name)) out.push_back(fmt::format("{}: not a service name ([a-z][a-z0-9-]*)", w));
    for (std::size_t i = 0; i < service.routes.size(); ++i) {
      const RoutePath& route = service.routes[i];
      for (const std::string& problem : route_problems(route)) {
        out.push_back(fmt::format("{}.routes[{}]: {}", w, i, problem));
      }
      // The path is claimed even when it is malformed, so a repeated bad path gets both problems.
      if (auto owner = claim(routes, route.path, name)) {
        out.push_back(fmt::format("{}.routes[{}]: {} is already {}'s", w, i, route.path, *owner));
      }
    }
    if (service.routes.empty() && !service.replaces.empty()) {
      out.push_back(fmt::format("{}.replaces: port-only services cannot replace environment services without a route", w));
    }
    // Ports below 1024 are reported and not claimed. The default 0 therefore gives the
    // privileged-port message, and two services without a port are not said to clash. The upper
    // limit 65535 comes from the 16-bit type.
    if (service.port >= 1024) {
      if (auto owner = claim(ports, service.port, name)) {
        out.push_back(fmt::format("{}.port: {} is already {}'s", w, service.port, *owner));
      }
    } else {
      out.push_back(fmt::format("{}.port: {} is privileged (1024-65535)", w, service.port));
    }
    for (const std::string& entry : service.replaces) {
      // Checks the form of the name alone; the environment's real services are not consulted here.
      if (!is_definition_name(entry)) {
        out.push_back(fmt::format("{}.replaces: {} is not a service of the environment", w, tavrel::quoted(entry)));
      }
    }
    check_service_metadata(service, w, out);
    if (service.dir && !is_relative_repo_path(*service.dir)) {
      out.push_back(fmt::format("{}.dir: {} must be a relative directory of the repository (no .., no \\)", w, tavrel::quoted(*service.dir)));
    }
    check_process_env(service, w, out);
    if (service.config) {
      const std::string c = w + ".config";
      // A path that is refused is not claimed, so unlike a route it gives one problem and cannot
      // clash with another service's file.
      if (!is_relative_repo_path(service.config->file)) {
        out.push_back(fmt::format("{}.file: {} must be a relative path in the repository", c, tavrel::quoted(service.config->file)));
      } else if (auto owner = claim(files, service.config->file, name)) {
        out.push_back(fmt::format("{}.file: already {}'s", c, *owner));
      }
      if (service.config->render && !is_definition_name(*service.config->render)) {
        out.push_back(fmt::format("{}.render: {} is not an application name", c, tavrel::quoted(*service.config->render)));
      }
      check_config(*service.config, c, out);
    }
  }
  return out;
}

}  // namespace tavrel::devkit
