// The access check's settings: the small text rules, the matrix and its validation, the probes
// chosen for a run, and the configuration record built from options, variables and defaults.

#include <algorithm>
#include <cstring>
#include <map>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/monitoring/access_check.hpp"
#include "cli/src/services/machine/machine_credentials.hpp"
#include "cli/src/services/portal/portal_client.hpp"

namespace tavrel::monitoring {

using nlohmann::json;
using nlohmann::ordered_json;

bool json_truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case json::value_t::number_float: return value.get<double>() != 0.0;
    case json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return !value.empty();
    default: return false;
  }
}

std::string value_text(const json& value) {
  if (value.is_null()) return "None";
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string runtime_error_text(std::string_view message) {
  return "RuntimeError: " + std::string(first_utf8_chars(message, 200));
}

std::string os_error_text(std::string_view message) { return "OSError: " + std::string(first_utf8_chars(message, 200)); }

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", '" : "'") + names[i] + "'";
  return text + "]";
}

std::string redact_remembered_secrets(std::string text, const std::vector<std::string>& secrets) {
  return mask_sent_secrets(text, secrets, "[REDACTED]");
}

void remember_secret(AccessCheckContext& context, std::string_view secret) {
  if (secret.empty()) return;
  for (const std::string& known : context.secrets)
    if (known == secret) return;
  context.secrets.emplace_back(secret);
}

namespace {

std::filesystem::path against_cwd(const Env& env, const std::string& value) {
  if (value.size() >= 2 && value.starts_with("~/")) {
    if (auto home = env.get_nonempty("HOME")) return std::filesystem::path(std::string(*home)) / value.substr(2);
  }
  return std::filesystem::path(env.cwd()) / value;
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto text = read_named_file_text(path);
  if (!text) {
    // The reason without the path, which the caller names: a FIFO or a device is named by kind.
    const std::string prefix = path.string() + ": ";
    const std::string& message = text.error().message;
    return std::unexpected(message.starts_with(prefix) ? message.substr(prefix.size())
                                                       : std::string(std::strerror(text.error().error)));
  }
  return std::move(*text);
}

// Where the parts of the matrix text stand, so that a reading failure names its line and
// column as the JSON reader's own failures do. The text is already known to be JSON.
struct ProbeSpots {
  std::size_t start = 0;                      // the element's first character
  std::size_t end = 0;                        // its closing brace (its last character)
  std::map<std::string, std::size_t> values;  // member name -> where its value begins
};
struct MatrixSpots {
  std::map<std::string, std::size_t> values;
  std::vector<ProbeSpots> probes;
  // The first member named twice in the matrix itself or in a probe, and where its name stands.
  std::optional<std::pair<std::string, std::size_t>> duplicate;
};

class MatrixScanner {
 public:
  explicit MatrixScanner(std::string_view text) : text_(text) {}

  MatrixSpots scan() {
    MatrixSpots spots;
    const std::size_t top = blank(0);
    if (top >= text_.size() || text_[top] != '{') return spots;
    members(top, spots.values, spots.duplicate, [&](const std::string& key, std::size_t at) {
      if (key != "probes" || text_[at] != '[') return;
      spots.probes.clear();
      elements(at, [&](std::size_t element) {
        ProbeSpots probe;
        probe.start = element;
        probe.end = value_end(element) - 1;
        if (text_[element] == '{') members(element, probe.values, spots.duplicate, [](const std::string&, std::size_t) {});
        spots.probes.push_back(std::move(probe));
      });
    });
    return spots;
  }

 private:
  std::size_t blank(std::size_t i) const {
    while (i < text_.size() && (text_[i] == ' ' || text_[i] == '\t' || text_[i] == '\n' || text_[i] == '\r')) ++i;
    return i;
  }
  std::size_t string_end(std::size_t i) const {  // i at the opening quote
    for (++i; i < text_.size(); ++i) {
      if (text_[i] == '\\') ++i;
      else if (text_[i] == '"') return i + 1;
    }
    return text_.size();
  }
  std::size_t value_end(std::size_t i) const {
    if (i >= text_.size()) return i;
    if (text_[i] == '"') return string_end(i);
    if (text_[i] != '{' && text_[i] != '[') {
      while (i < text_.size() && std::string_view(",}] \t\r\n").find(text_[i]) == std::string_view::npos) ++i;
      return i;
    }
    std::size_t depth = 0;
    while (i < text_.size()) {
      const char c = text_[i];
      if (c == '"') {
        i = string_end(i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return i;
  }
  template <class OnMember>
  void members(std::size_t open, std::map<std::string, std::size_t>& values,
               std::optional<std::pair<std::string, std::size_t>>& duplicate, OnMember&& on_member) const {
    std::size_t i = blank(open + 1);
    while (i < text_.size() && text_[i] == '"') {
      const std::size_t key_end = string_end(i);
      // json-read-ok: one quoted key of a document the bounded reader has read already
      const std::string key = json::parse(text_.substr(i, key_end - i)).get<std::string>();
      const std::size_t value = blank(blank(key_end) + 1);  // past the colon
      if (!values.emplace(key, value).second && !duplicate) duplicate.emplace(key, i);
      on_member(key, value);
      i = blank(value_end(value));
      if (i < text_.size() && text_[i] == ',') i = blank(i + 1);
    }
  }
  template <class OnElement>
  void elements(std::size_t open, OnElement&& on_element) const {
    std::size_t i = blank(open + 1);
    while (i < text_.size() && text_[i] != ']') {
      on_element(i);
      i = blank(value_end(i));
      if (i < text_.size() && text_[i] == ',') i = blank(i + 1);
    }
  }

  std::string_view text_;
};

// " at line L column C" of a place in the text: lines from 1, the column in bytes up to and
// including the character there.
std::string place_of(std::string_view text, std::size_t at) {
  at = std::min(at, text.size());
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + at, '\n'));
  const std::size_t line_start = text.substr(0, at).rfind('\n');
  const std::size_t column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// A reading of the matrix that keeps the order of `expect` and refuses a repeated member of the
// matrix itself or of a probe (an expectation named twice keeps its first place, last value).
std::expected<std::pair<ordered_json, MatrixSpots>, std::string> read_matrix_document(std::string_view text) {
  auto checked = records::parse_json_value_ordered(text);
  if (!checked) return std::unexpected(checked.error().message);
  MatrixSpots spots = MatrixScanner(text).scan();
  if (spots.duplicate)
    return std::unexpected("duplicate field `" + spots.duplicate->first + "`" + place_of(text, spots.duplicate->second));
  return std::pair{std::move(*checked), std::move(spots)};
}

std::expected<Probe, std::string> read_probe(const ordered_json& value, std::size_t index, std::string_view text,
                                             const ProbeSpots& spots) {
  const std::string place = "probes[" + std::to_string(index) + "]";
  const auto at_member = [&](const char* key) {
    auto found = spots.values.find(key);
    return place_of(text, found == spots.values.end() ? spots.start : found->second);
  };
  const auto wrong_type = [&](const char* key, const char* expected) {
    return std::unexpected(place + "." + key + ": invalid type, expected " + expected + at_member(key));
  };
  if (!value.is_object())
    return std::unexpected(place + ": invalid type, expected an object" + place_of(text, spots.start));
  Probe probe;
  for (const char* key : {"service", "check", "kind"}) {
    auto it = value.find(key);
    if (it == value.end()) return std::unexpected(place + ": missing field `" + key + "`" + place_of(text, spots.end));
    if (!it->is_string()) return wrong_type(key, "a string");
  }
  probe.service = value["service"].get<std::string>();
  probe.check = value["check"].get<std::string>();
  static constexpr std::pair<std::string_view, ProbeKind> kKinds[] = {
      {"http", ProbeKind::kHttp},
      {"vault_login", ProbeKind::kVaultLogin},
      {"vault_caps", ProbeKind::kVaultCaps},
      {"ruriva_login", ProbeKind::kRurivaLogin},
      {"gitlab_labs", ProbeKind::kGitlabLabs}};
  const std::string kind = value["kind"].get<std::string>();
  bool known = false;
  for (const auto& [name, k] : kKinds)
    if (name == kind) probe.kind = k, known = true;
  if (!known)
    return std::unexpected(place + ".kind: unknown variant `" + kind +
                           "`, expected one of `http`, `vault_login`, `vault_caps`, `ruriva_login`, `gitlab_labs`" +
                           at_member("kind"));
  auto expect = value.find("expect");
  if (expect == value.end()) return std::unexpected(place + ": missing field `expect`" + place_of(text, spots.end));
  if (!expect->is_object()) return wrong_type("expect", "an object");
  for (auto it = expect->begin(); it != expect->end(); ++it)
    // json-read-ok: the program's own writing of a value it holds, to change its kind
    probe.expect.emplace_back(it.key(), json::parse(it.value().dump()));
  for (auto [key, field] : {std::pair{"target", &probe.target}, {"path", &probe.path}, {"method", &probe.method},
                            {"via", &probe.via}, {"auth", &probe.auth}, {"mount", &probe.mount}, {"role", &probe.role}}) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) continue;
    if (!it->is_string()) return wrong_type(key, "a string");
    *field = it->get<std::string>();
  }
  return probe;
}

}  // namespace

std::filesystem::path resolve_path_setting(const Env& env, const std::optional<std::string>& option,
                                           std::string_view variable, std::string_view fallback) {
  std::string value(fallback);
  if (option) {
    value = *option;
  } else if (auto set = env.get_nonempty(variable)) {
    value = std::string(*set);
  }
  return against_cwd(env, value);
}

std::expected<json, std::string> read_json_file(const std::filesystem::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  auto value = records::parse_json_value(*text);
  if (!value) return std::unexpected(value.error().message);
  return *value;
}

std::expected<Matrix, std::string> parse_matrix(std::string_view text) {
  auto read = read_matrix_document(text);
  if (!read) return std::unexpected(read.error());
  const auto& [root, spots] = *read;
  const ordered_json* document = &root;
  Matrix matrix;
  if (!document->is_object()) return std::unexpected(std::string("the matrix must be an object with version 1"));
  const auto at_member = [&](const char* key) {
    auto found = spots.values.find(key);
    return place_of(text, found == spots.values.end() ? 0 : found->second);
  };
  if (auto identities = document->find("identities"); identities != document->end() && !identities->is_null()) {
    if (!identities->is_array()) return std::unexpected("identities: invalid type, expected a sequence" + at_member("identities"));
    for (const auto& name : *identities) {
      if (!name.is_string()) return std::unexpected("identities: invalid type, expected a string" + at_member("identities"));
      matrix.identities.push_back(name.get<std::string>());
    }
  }
  if (auto probes = document->find("probes"); probes != document->end() && !probes->is_null()) {
    if (!probes->is_array()) return std::unexpected("probes: invalid type, expected a sequence" + at_member("probes"));
    for (std::size_t i = 0; i < probes->size(); ++i) {
      auto probe = read_probe((*probes)[i], i, text, i < spots.probes.size() ? spots.probes[i] : ProbeSpots{});
      if (!probe) return std::unexpected(probe.error());
      matrix.probes.push_back(std::move(*probe));
    }
  }
  // What the reading above refuses comes first; the checks of the whole matrix follow it.
  auto version = document->find("version");
  if (version == document->end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    return std::unexpected(std::string("the matrix must be an object with version 1"));
  auto targets = document->find("targets");
  if (targets == document->end() || !targets->is_object()) return std::unexpected(std::string("the matrix has no targets"));
  // json-read-ok: the program's own writing of a value it holds, to change its kind
  matrix.targets = json::parse(targets->dump());
  std::set<std::string> keys;
  const std::set<std::string> identities(matrix.identities.begin(), matrix.identities.end());
  for (const Probe& probe : matrix.probes) {
    const std::string target = probe.target.value_or("None");
    if ((probe.kind == ProbeKind::kHttp || probe.kind == ProbeKind::kGitlabLabs) && !matrix.targets.contains(target))
      return std::unexpected("probe " + probe.service + "/" + probe.check + ": unknown target " + target);
    for (const auto& [identity, expectation] : probe.expect) {
      if (!identities.contains(identity))
        return std::unexpected("probe " + probe.service + "/" + probe.check + ": unknown identity " + identity);
      if (!keys.insert(identity + "/" + probe.service + "/" + probe.check).second)
        return std::unexpected("duplicate probe " + identity + "/" + probe.service + "/" + probe.check);
    }
  }
  return matrix;
}

std::string expected_decision(const Probe& probe, const json& e) {
  if (e.is_object()) {
    auto decision = e.find("decision");
    if (decision != e.end() && decision->is_string() && !decision->get_ref<const std::string&>().empty())
      return decision->get<std::string>();
  }
  if (!e.is_object()) return "deny";
  auto truthy_member = [&](const char* key) { return e.contains(key) && json_truthy(e[key]); };
  switch (probe.kind) {
    case ProbeKind::kHttp: {
      std::optional<std::int64_t> smallest;
      if (auto status = e.find("status"); status != e.end() && status->is_array())
        for (const json& code : *status)
          if (code.is_number_integer() && !(code.is_number_unsigned() && code.get<std::uint64_t>() > INT64_MAX))
            if (!smallest || code.get<std::int64_t>() < *smallest) smallest = code.get<std::int64_t>();
      const bool listing = e.contains("max_items") || e.contains("allowed_names");
      return smallest && *smallest < 300 && !listing ? "allow" : "deny";
    }
    case ProbeKind::kVaultCaps: return truthy_member("read") ? "allow" : "deny";
    case ProbeKind::kGitlabLabs: return truthy_member("match") ? "allow" : "deny";
    case ProbeKind::kVaultLogin:
    case ProbeKind::kRurivaLogin: return truthy_member("login") ? "allow" : "deny";
  }
  return "deny";
}

std::expected<std::vector<SelectedProbe>, std::string> select_probes(const Matrix& matrix,
                                                                     const std::vector<std::string>& only) {
  const std::set<std::string> names(only.begin(), only.end());
  for (const std::string& name : only)
    if (std::find(matrix.identities.begin(), matrix.identities.end(), name) == matrix.identities.end())
      return std::unexpected("--only " + name + ": not an identity of the matrix");
  std::vector<SelectedProbe> selected;
  for (const Probe& probe : matrix.probes)
    for (const auto& [identity, expectation] : probe.expect)
      if (names.empty() || names.contains(identity)) selected.push_back({&probe, identity, expectation});
  if (selected.empty()) return std::unexpected(std::string("the matrix has no probe to run: nothing would be checked"));
  return selected;
}

namespace {

// scheme://host[:port] of an absolute URL, the port kept only when it is not the scheme's own.
std::optional<std::string> url_base(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  std::string scheme(url.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  std::string_view host = rest;
  std::string_view port;
  if (rest.starts_with('[')) {
    const auto close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, close + 1);
    if (close + 1 < rest.size() && rest[close + 1] == ':') port = rest.substr(close + 2);
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  std::string base = scheme + "://";
  for (char c : host) base += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool default_port = port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  if (!default_port) base += ":" + std::string(port);
  return base;
}

bool valid_scheduler(std::string_view name) {
  if (name.empty() || name.size() > 32 || name == "manual") return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

std::expected<AccessCheckContext, std::string> load_access_check_config(const Env& env,
                                                                        const std::filesystem::path& config_dir,
                                                                        const AccessCheckArgs& args) {
  AccessCheckContext context;
  const auto matrix_path = resolve_path_setting(env, args.matrix, "TAVREL_ACCESS_MATRIX", "infra/ops/access-matrix.json");
  auto matrix_failure = [&](const std::string& why) {
    return std::unexpected("cannot use the matrix " + matrix_path.string() + ": " + why);
  };
  auto matrix_text = read_text(matrix_path);
  if (!matrix_text) return matrix_failure(matrix_text.error());
  auto matrix = parse_matrix(*matrix_text);
  if (!matrix) return matrix_failure(matrix.error());
  context.matrix = std::move(*matrix);
  context.matrix_text = std::move(*matrix_text);

  const auto credentials_path = resolve_path_setting(env, args.credentials, "TAVREL_ACCESS_CHECK_CREDENTIALS",
                                                     "~/.config/tavrel/access-check.json");
  auto credentials_failure = [&](const std::string& why) {
    return std::unexpected("no usable credentials in " + credentials_path.string() + ": " + why +
                           " (just infra portal-install)");
  };
  auto credentials = read_json_file(credentials_path);
  if (!credentials) return credentials_failure(credentials.error());
  for (const char* key : {"client_id", "client_secret", "token_url", "identities"})
    if (!credentials->is_object() || !credentials->contains(key) || !json_truthy((*credentials)[key]))
      return credentials_failure(std::string("no ") + key);
  context.credentials = std::move(*credentials);

  const json& token_url = context.credentials["token_url"];
  context.token_url = token_url.is_string() ? token_url.get<std::string>() : "";
  auto base = url_base(context.token_url);
  if (!base) return std::unexpected(std::string("no usable credentials: token_url is not a URL"));
  context.keycloak_base = *base;
  if (!SecretDestination::check(context.token_url))
    return credentials_failure(
        "token_url must be an https:// address: the passwords and the client secret are only sent over TLS");
  if (auto warning = secret_file_mode_warning(credentials_path)) context.warnings.push_back(std::move(*warning));

  if (args.domain) {
    context.domain = *args.domain;
  } else if (auto domain = env.get("TAVREL_DOMAIN")) {
    context.domain = std::string(*domain);
  } else if (context.matrix.targets.dump().find("{domain}") != std::string::npos) {
    return std::unexpected(std::string("the domain is unknown (TAVREL_DOMAIN or the active target)"));
  }

  const std::string ca_setting = env.get("TAVREL_LAB_CA") ? std::string(*env.get("TAVREL_LAB_CA"))
                                                          : std::string("~/.local/state/tavrel/pki/ca.crt");
  if (auto ca = read_text(against_cwd(env, ca_setting))) {
    context.lab_ca = std::move(*ca);
  } else if (auto pinned = read_pinned_ca(config_dir)) {
    context.lab_ca = std::move(*pinned);
  }

  if (const json& secret = context.credentials["client_secret"]; secret.is_string())
    remember_secret(context, secret.get<std::string>());
  if (const json& identities = context.credentials["identities"]; identities.is_object())
    for (const auto& [name, entry] : identities.items())  // sorted by name: the order of json's keys
      if (entry.is_object() && entry.contains("password") && entry["password"].is_string())
        remember_secret(context, entry["password"].get<std::string>());

  if (args.public_ip) {
    context.public_ip = *args.public_ip;
  } else if (auto ip = env.get("TAVREL_PUBLIC_IP")) {
    context.public_ip = std::string(*ip);
  }
  context.incus_cert =
      resolve_path_setting(env, args.incus_cert, "TAVREL_INCUS_CERT", "~/.config/tavrel/portal/incus-server.crt");
  context.synthetic_credentials = resolve_path_setting(env, args.synthetic_credentials, "TAVREL_SYNTHETIC_CREDENTIALS",
                                                       "~/.config/tavrel/synthetic.json");
  if (auto url = env.get_nonempty("TAVREL_PEOPLE_HOOKS_CHECK_URL")) {
    std::string trimmed(*url);
    while (trimmed.ends_with('/')) trimmed.pop_back();
    context.people_hooks_check_url = trimmed;
  }
  if (auto file = env.get_nonempty("TAVREL_PEOPLE_HOOKS_CHECK_TOKEN_FILE"))
    context.people_hooks_check_token_file = against_cwd(env, std::string(*file));

  std::optional<std::string> scheduler = args.scheduler;
  if (!scheduler)
    if (auto set = env.get("TAVREL_ACCESS_CHECK_SCHEDULER")) scheduler = std::string(*set);
  if (scheduler && !valid_scheduler(*scheduler))
    return std::unexpected(std::string(
        "the scheduler name must be 1 to 32 characters of letters, digits, '.', '_' and '-', and not 'manual'"));
  context.scheduler = std::move(scheduler);
  return context;
}

std::expected<std::string, std::string> resolve_target_url(const AccessCheckContext& context, std::string_view name) {
  auto it = context.matrix.targets.find(name);
  if (it == context.matrix.targets.end() || !it->is_string()) return std::unexpected("KeyError: '" + std::string(name) + "'");
  std::string url = it->get<std::string>();
  auto replace_all = [&](std::string_view placeholder, const std::string& value) {
    for (auto at = url.find(placeholder); at != std::string::npos; at = url.find(placeholder, at + value.size()))
      url.replace(at, placeholder.size(), value);
  };
  replace_all("{domain}", context.domain.value_or(""));
  replace_all("{keycloak}", context.keycloak_base);
  return url;
}

}  // namespace tavrel::monitoring
