#include <memory>
#include <variant>

#include <fmt/format.h>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/dev/lab/lab.hpp"
#include "cli/src/services/dev_run/run_files.hpp"
#include "cli/src/services/env_core/checkout.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/base/store/inside_folder.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/services/dev_run/dev_output.hpp"
#include "cli/src/services/dev_run/written_files.hpp"
#include "cli/src/services/vault/vault_client.hpp"
#include "devkit/src/devfile/service_settings.hpp"

namespace tavrel::lab {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The Vault session of one configuration step. Its token is given back on every road out of
// the step, a failure after the login included.
class VaultScope {
 public:
  explicit VaultScope(VaultSession session) : session_(std::move(session)) {}
  ~VaultScope() { close_vault_session(std::move(session_)); }
  VaultScope(const VaultScope&) = delete;
  VaultScope& operator=(const VaultScope&) = delete;
  const VaultSession& session() const { return session_; }

 private:
  VaultSession session_;
};

// A value that fills a Vault path must stay one segment of it, or an environment's host or a
// user name could point the read at another secret.
bool single_segment(std::string_view value) {
  if (value.empty() || value == "." || value == "..") return false;
  for (unsigned char c : value)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::expected<void, CommandError> check_vault_placeholders(const devkit::Config& config,
                                                           const devkit::TargetVars& vars) {
  const std::pair<std::string_view, std::string_view> filled[] = {
      {"host", vars.host}, {"id", vars.id}, {"user", vars.user}};
  for (const auto& [key, source] : config.keys) {
    if (source.kind != devkit::KeySource::Kind::kVault) continue;
    for (const auto& [name, value] : filled) {
      if (source.text.find("{" + std::string(name) + "}") == std::string::npos) continue;
      if (!single_segment(value))
        return fail(exit_code::kIncomplete,
                    fmt::format("{}: the {} \"{}\" cannot name a Vault path segment, so {} is not read", key, name,
                                value, source.text));
    }
  }
  return {};
}

bool any_of_kind(const std::map<std::string, devkit::PreparedSource>& entries, std::size_t index) {
  for (const auto& [key, source] : entries)
    if (source.index() == index) return true;
  return false;
}

}  // namespace

std::expected<WrittenLabConfig, CommandError> write_lab_config(Output& out, CommandRunner& runner, PortalClient& client,
                                                   const ConfigInputs& in) {
  const devkit::Config& config = *in.service.config;
  if (auto done = ensure_secret_file_untracked(runner, in.root, config.file); !done) return fail(std::move(done.error()));
  // Refused before any secret is read: the path must stay inside the checkout.
  if (auto inside = resolve_inside(in.root, config.file); !inside) return fail(std::move(inside.error()));

  const devkit::TargetVars vars{in.environment.id, in.environment.host, std::string(in.user), in.environment.branch};
  if (auto done = check_vault_placeholders(config, vars); !done) return fail(std::move(done.error()));
  const auto entries = devkit::config_key_values(in.service, vars);

  std::map<std::string, std::string, std::less<>> rendered;
  if (any_of_kind(entries, 0)) {
    const std::string app = config.render.value_or("");
    const std::string path = TAVREL_TRY(request_path("/api/dev/environments/{}/config/{}",
                                                     {{in.environment.id, "environment id"}, {app, "rendered application"}}));
    auto answer = get_portal_json(client, path, read_rendered_config);
    if (!answer) {
      CommandError error = std::move(answer.error());
      if (error.code == exit_code::kUnavailable) error.code = exit_code::kIncomplete;
      return fail(std::move(error));
    }
    rendered = std::move(answer->keys);
  }

  std::unique_ptr<VaultScope> vault;
  if (any_of_kind(entries, 1) && in.config.vault) {
    auto token = client.workspace ? std::optional<std::string>() : TAVREL_TRY(refresh_session(client, false));
    if (!token)
      return fail(exit_code::kIncomplete, "secrets need a Keycloak login, and this portal has a development identity");
    auto session =
        TAVREL_TRY(login_vault_with_jwt(*token, client.http, std::make_shared<VaultConfig>(*in.config.vault)));
    session.scope = std::string(in.user);
    vault = std::make_unique<VaultScope>(std::move(session));
  }

  std::vector<std::pair<std::string, std::string>> values;
  std::vector<std::string> missing, secrets;
  VaultSecretCache cache;
  for (const auto& [key, source] : entries) {
    if (const auto* render = std::get_if<devkit::RenderRef>(&source)) {
      auto filled = devkit::render_value(render->template_text, rendered);
      if (filled) {
        values.emplace_back(key, *filled);
      } else {
        missing.push_back(fmt::format("{} (rendered {})", key, join_texts(filled.error(), ", ")));
      }
    } else if (const auto* ref = std::get_if<devkit::VaultRef>(&source)) {
      if (!vault) {
        missing.push_back(fmt::format("{} (Vault {}#{})", key, ref->path, ref->key));
        continue;
      }
      auto secret = TAVREL_TRY(read_vault_secret_scoped(vault->session(), cache, ref->path, ref->key));
      secrets.push_back(secret);
      values.emplace_back(key, std::move(secret));
    } else if (const auto* url = std::get_if<devkit::UrlValue>(&source)) {
      values.emplace_back(key, url->text);
    } else if (const auto* host = std::get_if<devkit::HostValue>(&source)) {
      values.emplace_back(key, host->host);
    } else if (const auto* fixed = std::get_if<devkit::FixedValue>(&source)) {
      values.emplace_back(key, fixed->text);
    } else {
      return fail(lab_database_settings_error());
    }
  }
  vault.reset();

  if (auto refusal = check_process_env_rules(values))
    return fail(with_next_hint(new_command_error(exit_code::kIncomplete, *refusal),
                               "nothing was written: tell the environment definition's owners (miltrane)"));
  if (!missing.empty()) {
    const std::string text = "not available: " + join_texts(missing, ", ");
    if (!in.environment.simulated)
      return fail(with_next_hint(
          new_command_error(exit_code::kIncomplete, text),
          "the portal names no Vault (PORTAL_DEV_VAULT_ADDR) or the render lacks keys: tell the portal's admins"));
    out.emit_warning(text + "; left out (simulated environment)");
  }

  // The environment's id and address come from the portal's answer: a line break there would be
  // a line of the file (Python code, a key of the portal's choosing), so such a header is refused.
  const auto header = devkit::config_header(
      {fmt::format("Written by `{}` for {} ({}).", shown_dev_command(in.service_name, {"--target", "lab"}),
                   in.environment.id, in.environment.url),
       "Secrets from Vault, under your identity: never commit this file."});
  if (!header)
    return fail(with_next_hint(
        new_command_error(exit_code::kIncomplete,
                          config.file + " is not written: the portal's environment record puts a line break or another "
                                        "control character into its header (the environment's id or url)"),
        "tell the portal's admins"));
  const auto text = devkit::render_config_file(config.format, *header, values);
  if (!text)
    return fail(with_next_hint(new_command_error(exit_code::kIncomplete, config.file + " is not written: " + text.error()),
                               "tell the portal's admins, or change the secret in Vault"));
  TAVREL_TRY_VOID(write_secret_config_file(out, in.config_dir, in.root, config.file, *text, values));
  exclude_secret_file(out, runner, in.root, config.file);

  json keys = json::array();
  for (const auto& [key, value] : values) {
    keys.push_back(key);
    if (key_names_a_secret(key)) secrets.push_back(value);
  }
  return WrittenLabConfig{json{{"file", config.file}, {"keys", std::move(keys)}}, std::move(secrets)};
}

}  // namespace tavrel::lab
