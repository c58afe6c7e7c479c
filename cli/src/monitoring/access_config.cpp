// The access check's settings: the small text rules, the matrix and its validation, the probes
// chosen for a run, and the configuration record built from options, variables and defaults.

#include <cstring>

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

std::string form_urlencode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if (c == ' ') {
        out += '+';
      } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
                 c == '.' || c == '_') {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  std::string body;
  for (const auto& [name, value] : pairs) {
    if (!body.empty()) body += '&';
    body += encode(name) + "=" + encode(value);
  }
  return body;
}

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string text = "[";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", '" : "'") + names[i] + "'";
  return text + "]";
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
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
  if (!text) return std::unexpected(std::string(std::strerror(text.error().error)));
  return std::move(*text);
}

// A reading of the matrix that keeps the order of `expect` and refuses a repeated member of the
// matrix itself or of a probe (an expectation named twice keeps its first place, last value).
std::expected<ordered_json, std::string> read_matrix_document(std::string_view text) {
  if (auto checked = records::parse_json_value(text); !checked) return std::unexpected(checked.error().message);
  std::vector<std::set<std::string>> seen;
  std::string top_key;
  std::string duplicate;
  auto callback = [&](int depth, ordered_json::parse_event_t event, ordered_json& parsed) {
    using Event = ordered_json::parse_event_t;
    if (event == Event::object_start) seen.emplace_back();
    if (event == Event::object_end && !seen.empty()) seen.pop_back();
    if (event == Event::key && !seen.empty()) {
      const std::string key = parsed.get<std::string>();
      if (depth == 1) top_key = key;
      const bool strict = depth == 1 || (depth == 3 && top_key == "probes");
      if (strict && !seen.back().insert(key).second && duplicate.empty()) duplicate = key;
    }
    return true;
  };
  ordered_json document = ordered_json::parse(text, callback, false);
  if (!duplicate.empty()) return std::unexpected("duplicate field `" + duplicate + "`");
  return document;
}

std::expected<std::optional<std::string>, std::string> optional_text(const ordered_json& probe, const char* key,
                                                                     std::size_t index) {
  auto it = probe.find(key);
  if (it == probe.end() || it->is_null()) return std::nullopt;
  if (!it->is_string())
    return std::unexpected("probes[" + std::to_string(index) + "]." + key + ": invalid type, expected a string");
  return it->get<std::string>();
}

std::expected<Probe, std::string> read_probe(const ordered_json& value, std::size_t index) {
  const std::string place = "probes[" + std::to_string(index) + "]";
  if (!value.is_object()) return std::unexpected(place + ": invalid type, expected an object");
  Probe probe;
  for (const char* key : {"service", "check", "kind"}) {
    auto it = value.find(key);
    if (it == value.end()) return std::unexpected(place + ": missing field `" + key + "`");
    if (!it->is_string()) return std::unexpected(place + "." + key + ": invalid type, expected a string");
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
                           "`, expected one of `http`, `vault_login`, `vault_caps`, `ruriva_login`, `gitlab_labs`");
  auto expect = value.find("expect");
  if (expect == value.end()) return std::unexpected(place + ": missing field `expect`");
  if (!expect->is_object()) return std::unexpected(place + ".expect: invalid type, expected an object");
  for (auto it = expect->begin(); it != expect->end(); ++it)
    probe.expect.emplace_back(it.key(), json::parse(it.value().dump()));
  auto fill = [&](const char* key, std::optional<std::string>& field) -> std::expected<void, std::string> {
    auto text = optional_text(value, key, index);
    if (!text) return std::unexpected(text.error());
    field = *text;
    return {};
  };
  for (auto [key, field] : {std::pair{"target", &probe.target}, {"path", &probe.path}, {"method", &probe.method},
                            {"via", &probe.via}, {"auth", &probe.auth}, {"mount", &probe.mount}, {"role", &probe.role}})
    if (auto filled = fill(key, *field); !filled) return std::unexpected(filled.error());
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
  auto document = read_matrix_document(text);
  if (!document) return std::unexpected(document.error());
  Matrix matrix;
  if (!document->is_object()) return std::unexpected(std::string("the matrix must be an object with version 1"));
  auto version = document->find("version");
  if (version == document->end() || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    return std::unexpected(std::string("the matrix must be an object with version 1"));
  if (auto identities = document->find("identities"); identities != document->end() && !identities->is_null()) {
    if (!identities->is_array()) return std::unexpected(std::string("identities: invalid type, expected a sequence"));
    for (const auto& name : *identities) {
      if (!name.is_string()) return std::unexpected(std::string("identities: invalid type, expected a string"));
      matrix.identities.push_back(name.get<std::string>());
    }
  }
  if (auto probes = document->find("probes"); probes != document->end() && !probes->is_null()) {
    if (!probes->is_array()) return std::unexpected(std::string("probes: invalid type, expected a sequence"));
    for (std::size_t i = 0; i < probes->size(); ++i) {
      auto probe = read_probe((*probes)[i], i);
      if (!probe) return std::unexpected(probe.error());
      matrix.probes.push_back(std::move(*probe));
    }
  }
  auto targets = document->find("targets");
  if (targets == document->end() || !targets->is_object()) return std::unexpected(std::string("the matrix has no targets"));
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
  if (!token_url_keeps_secrets_off_the_wire(context.token_url))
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

std::expected<std::string, std::string> service_url(const AccessCheckContext& context, std::string_view name) {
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
