/*
 * Checks the two outputs of a devfile service: the variables of its process with their shell
 * prefixes, and its configuration keys prepared for a target. The helpers build key sources by
 * hand, so the devfile checks are not involved and kinds those checks would refuse can be passed
 * in. Expected values are compared as whole vectors, maps or strings, which pins order and quoting
 * as well as content.
 */
#include "devkit/src/devfile/service_env.hpp"

#include <gtest/gtest.h>

namespace tavrel::devkit {
namespace {

KeySource value_source(Scalar v) {
  KeySource s;
  s.kind = KeySource::Kind::kValue;
  s.value = std::move(v);
  return s;
}

// Sets only the fields a text-based source uses; the scalar value keeps its default.
KeySource text_source(KeySource::Kind kind, std::string text, bool optional = false) {
  KeySource s;
  s.kind = kind;
  s.text = std::move(text);
  s.optional = optional;
  return s;
}

TEST(ServiceEnv, ProcessEnvHoldsLiteralValuesAndTheAuthorityLast) {
  Service service;
  service.process_env = {{"PORT", value_source(std::int64_t{8080})},
                         {"DEBUG", value_source(true)},
                         {"NAME", value_source(std::string("it's"))},
                         {"SECRET", text_source(KeySource::Kind::kVault, "shared#x")},
                         {"NODE_EXTRA_CA_CERTS", value_source(std::string("/own.pem"))}};
  // The expected pairs are in name order, not in the order given above, and SECRET is missing
  // because a Vault source is not a literal value.
  const std::vector<EnvPair> literal = {
      {"DEBUG", "true"}, {"NAME", "it's"}, {"NODE_EXTRA_CA_CERTS", "/own.pem"}, {"PORT", "8080"}};
  EXPECT_EQ(service_process_env(service, std::nullopt), literal);
  std::vector<EnvPair> with_ca = literal;
  // The service's own entry stays and the given file follows it, so the name appears twice.
  with_ca.push_back({"NODE_EXTRA_CA_CERTS", "/cfg/ca.crt"});
  EXPECT_EQ(service_process_env(service, "/cfg/ca.crt"), with_ca);

  // The values cover a plain word, an ASCII quote beside a non-ASCII letter, and curly quotes.
  // PowerShell also accepts curly single quotes as string delimiters, so they are doubled there,
  // while the POSIX form leaves them alone.
  const std::vector<EnvPair> pairs = {{"A", "x"}, {"B", "it's é"}, {"C", "‘q’"}};
  EXPECT_EQ(env_command_line(pairs, "npm start"),
            (EnvCommandLines{"A=x B='it'\\''s é' C='‘q’' npm start",
                             "$env:A='x'; $env:B='it''s é'; $env:C='‘‘q’’'; npm start"}));
  EXPECT_EQ(env_command_line({}, "run"), (EnvCommandLines{"run", "run"}));
  // An empty value still gets its quotes in both shells.
  EXPECT_EQ(posix_env_assignment({"E", ""}), "E='' ");
  EXPECT_EQ(powershell_env_assignment({"E", ""}), "$env:E=''; ");
}

TEST(ServiceEnv, ConfigKeysResolvedForTheTarget) {
  Service service;
  // Without a config block the result is empty, whatever the target holds.
  EXPECT_TRUE(config_key_values(service, {}).empty());

  KeySource db;
  db.kind = KeySource::Kind::kDb;
  db.text = "TavrelMain";
  db.as = "sqlalchemy";
  service.config = Config{.file = ".env"};
  service.config->keys = {
      {"RENDERED", text_source(KeySource::Kind::kRender, "https://{domain_name}")},
      {"SECRET", text_source(KeySource::Kind::kVault, "{user}/{id}/app#client_secret", true)},
      {"URL", text_source(KeySource::Kind::kUrl, "https://{host}{path}/{branch}?u={user}&i={id}")},
      {"HOST", text_source(KeySource::Kind::kHost, "")},
      {"COUNT", value_source(std::int64_t{-3})},
      {"DB", db},
  };
  const TargetVars target{"env-1", "lab.example", "ann", "main"};

  // No route is set yet, so {path} fills with nothing and the URL runs straight from the host to
  // /main. The render source keeps its {domain_name}, since rendering comes later.
  const std::map<std::string, PreparedSource> no_route = {
      {"COUNT", FixedValue{"-3"}},
      {"DB", DbRef{"TavrelMain", "sqlalchemy"}},
      {"HOST", HostValue{"lab.example"}},
      {"RENDERED", RenderRef{"https://{domain_name}"}},
      {"SECRET", VaultRef{"ann/env-1/app", "client_secret", true}},
      {"URL", UrlValue{"https://lab.example/main?u=ann&i=env-1"}},
  };
  EXPECT_EQ(config_key_values(service, target), no_route);

  // Two routes show that only the first path, /ng, reaches the URL.
  service.routes = {RoutePath{.path = "/ng"}, RoutePath{.path = "/other"}};
  EXPECT_EQ(std::get<UrlValue>(config_key_values(service, target).at("URL")).text,
            "https://lab.example/ng/main?u=ann&i=env-1");

  // A reference the checks would have refused is the program's fault, not the person's.
  const PlaceholderTable table = {{"host", "h"}, {"id", "i"}, {"user", "u"}, {"branch", "b"}};
  // The reference has no "#" part naming a key, so it does not parse; prepare_key_sources is
  // called directly to reach the throw.
  const std::map<std::string, KeySource> bad = {{"K", text_source(KeySource::Kind::kVault, "no-key")}};
  EXPECT_THROW(prepare_key_sources(bad, table), std::logic_error);
}

}  // namespace
}  // namespace tavrel::devkit
