#include "cli/src/services/site/dev_route.hpp"

#include <gtest/gtest.h>

#include "testing/guest_words.hpp"

#include "cli/src/base/text/base64.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

using devkit::RoutePath;

TEST(DevRouteNames, OneSlugRuleNamesEveryRouteFile) {
  struct Case {
    const char* name;
    const char* file;
  } cases[] = {
      {"My API", "tavrel-dev-my-api.yml"}, {"!!!", "tavrel-dev-service.yml"},  {"--web--2--", "tavrel-dev-web-2.yml"},
      {"caf\xc3\xa9s", "tavrel-dev-caf-s.yml"}, {"", "tavrel-dev-service.yml"}, {"Api_V2", "tavrel-dev-api-v2.yml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route_file_name(c.name), c.file);
  }
}

TEST(DevRouteFile, TheBodyCarriesRoutersStripsAndTheOneService) {
  const std::vector<RoutePath> one{{"/ng", false, {}}};
  EXPECT_EQ(write_service_route("api", "site.example", "172.31.250.1", 8080, one),
            "# Managed by `tavrel dev --target site` (per-service dynamic route)\n"
            "http:\n"
            "  routers:\n"
            "    tavrel-dev-api:\n"
            "      rule: \"Host(`site.example`) && PathPrefix(`/ng`)\"\n"
            "      priority: 1000\n"
            "      entryPoints:\n"
            "        - websecure\n"
            "      tls: {}\n"
            "      service: tavrel-dev-api\n"
            "  services:\n"
            "    tavrel-dev-api:\n"
            "      loadBalancer:\n"
            "        servers:\n"
            "          - url: \"http://172.31.250.1:8080\"\n");

  const std::vector<RoutePath> three{
      {"/a", true, {"/a/x", "/a/y"}}, {"/b\"q", false, {}}, {"/c", true, {}}};
  const std::string body = write_service_route("Web", "s", "127.0.0.1", 3000, three);
  EXPECT_NE(body.find("    tavrel-dev-web-0:\n      rule: \"Host(`s`) && PathPrefix(`/a`) && !PathPrefix(`/a/x`) && "
                      "!PathPrefix(`/a/y`)\"\n"),
            std::string::npos);
  EXPECT_NE(body.find("    tavrel-dev-web-1:\n      rule: \"Host(`s`) && PathPrefix(`/b\\\"q`)\"\n"), std::string::npos);
  EXPECT_NE(body.find("      tls: {}\n      middlewares:\n        - tavrel-dev-web-2-strip\n      service: tavrel-dev-web\n"),
            std::string::npos);
  EXPECT_NE(body.find("  middlewares:\n    tavrel-dev-web-0-strip:\n      stripPrefix:\n        prefixes:\n"
                      "          - \"/a\"\n    tavrel-dev-web-2-strip:\n"),
            std::string::npos);
  EXPECT_EQ(body.find("tavrel-dev-web-1-strip"), std::string::npos);
}

TEST(DevRouteFile, PathsThatWouldEscapeTheRuleAreRefused) {
  EXPECT_EQ(route_path_refusal("api", {{"/ok/\"quote", false, {"/ok/x"}}}), std::nullopt);
  for (const char* bad : {"/a`b", "/a\\b", "/a\nb", "/a\x7f"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(route_path_refusal("api", {{"/fine", false, {bad}}}),
              "route path " + std::string(bad) + " of api holds a character a site route cannot carry");
  }
}

TEST(DevRouteScripts, TheInstallCarriesTheBodyAndTheReplacedServicesQuoted) {
  const std::string body = "# Managed\nhttp: {}\n";
  const std::string script = install_route_script("My Api", body, {"W3SVC", "it's"});
  EXPECT_NE(script.find("Join-Path $dynamicDir 'tavrel-dev-my-api.yml'"), std::string::npos);
  EXPECT_NE(script.find("$replaced = @('W3SVC', 'it''s')"), std::string::npos);
  EXPECT_NE(script.find("throw 'Traefik in the VM watches no dynamic folder'"), std::string::npos);
  EXPECT_NE(script.find("'" + base64_encode(body) + "'"), std::string::npos);
  // A write cut half-way must not leave a route file without its record line: the file is
  // written beside the target and only then put in its place.
  EXPECT_EQ(script.find("WriteAllText($target"), std::string::npos);
  EXPECT_NE(script.find("[System.IO.File]::Replace($staged, $target, $null)"), std::string::npos);
  EXPECT_NE(script.find("[System.IO.Directory]::Move($staged, $target)"), std::string::npos);
  EXPECT_EQ(powershell_array({}), "@()");
  const std::string release = route_release_script("api");
  EXPECT_NE(release.find("Join-Path $routesDir 'tavrel-dev-api.yml'"), std::string::npos);
  EXPECT_EQ(release.find("throw 'Traefik"), std::string::npos);
}

TEST(DevRouteAnswers, MarkerLinesReadAsTheyCome) {
  auto installed = read_route_installed(GuestAnswer("noise\r\n  dev-site|installed|C:\\t\\tavrel-dev-api.yml|W3SVC, ,X\r\n"));
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(installed->path, "C:\\t\\tavrel-dev-api.yml");
  EXPECT_EQ(installed->stopped, (std::vector<GuestText>{GuestReader::text_of("W3SVC"), GuestReader::text_of("X")}));
  EXPECT_EQ(read_route_installed(GuestAnswer("nothing")).error(), "the VM did not confirm installing the Traefik dynamic route");

  struct Case {
    const char* output;
    bool removed;
    std::vector<GuestText> started;
  } cases[] = {
      {"dev-site|released|TRUE|\n", true, {}},
      {"x\ndev-site|released|true\r\n", true, {}},
      {"dev-site|released|false|\n", false, {}},
      {"dev-site|released|true|W3SVC,,\n", true, {GuestReader::text_of("W3SVC")}},
      {"dev-site|released|truex|A\n", false, {GuestReader::text_of("A")}},
      {"noise\r\n  dev-site|released|true|W3SVC \r\n", true, {GuestReader::text_of("W3SVC")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto r = parse_route_release_output(GuestAnswer(c.output));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->removed, c.removed);
    EXPECT_EQ(r->started, c.started);
  }
  EXPECT_EQ(parse_route_release_output(GuestAnswer("")).error(), "the VM did not confirm releasing the Traefik dynamic route");
  auto traefik = read_traefik_marker(GuestAnswer("dev-site-traefik|ready|C:\\dyn\n"));
  ASSERT_TRUE(traefik);
  EXPECT_EQ(traefik->state, "ready");
  EXPECT_EQ(traefik->detail, "C:\\dyn");
  EXPECT_EQ(read_traefik_marker(GuestAnswer("")).error(), "the VM did not say whether Traefik watches a dynamic folder");
}

TEST(DevSiteProbe, TheAnswerReadsLineByLine) {
  auto probe = parse_site_probe(GuestAnswer(
      "WARNING: noise\r\n"
      "  dev-site|probe|TRUE\r\n"
      "dev-site|traefik-file|yes\n"
      "dev-site|evaluation-expired\n"
      "dev-site|svc|W3SVC|Running\n"
      "dev-site|svc|Valdrix Api|Missing\n"
      "dev-site|stale|tavrel-dev-api.yml\n"
      "dev-site|sql-port|true\n"
      "dev-site|sql-service|Stopped\n"
      "dev-site|sql-service|Running\n"
      "dev-site|unknown|x\n"
      "other|probe|false\n"));
  ASSERT_TRUE(probe) << probe.error();
  DevSiteProbe want;
  want.dynamic_folder = true;
  want.traefik_file = false;  // "yes" is not true, yet the probe answered
  want.evaluation_expired = true;
  using testing::guest_text;
  want.services = {{guest_text("W3SVC"), guest_text("Running")}, {guest_text("Valdrix Api"), guest_text("Missing")}};
  want.stale = testing::guest_texts({"tavrel-dev-api.yml"});
  want.sql_port = true;
  want.sql_service = guest_text("Running");  // the later line wins
  EXPECT_EQ(*probe, want);

  auto plain = parse_site_probe(GuestAnswer("dev-site|probe|false\n"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, DevSiteProbe{});  // no sql-service line leaves it absent; no expiry line, no flag

  for (const char* silent : {"", "dev-site|svc|W3SVC|Running\n", "dev-site|probe\n", "dev-site-traefik|ready|x\n"}) {
    SCOPED_TRACE(silent);
    EXPECT_EQ(parse_site_probe(GuestAnswer(silent)).error(), "the VM did not answer the read-only check");
  }
}

TEST(DevSiteProbe, TheScriptQuotesServiceNamesAndOnlyAnswersWithTheMark) {
  const std::string script = site_probe_script({"W3SVC", "Bob's svc"});
  EXPECT_NE(script.find("$names = @('W3SVC', 'Bob''s svc')"), std::string::npos) << script;
  EXPECT_NE(site_probe_script({}).find("$names = @()"), std::string::npos);
  // Read-only: the prelude without its folder check, nothing made, removed or changed.
  EXPECT_EQ(script.find("throw"), std::string::npos);
  for (const char* verb : {"New-Item", "Remove-Item", "Set-Content", "Start-Service", "Stop-Service", "Restart-Service"}) {
    SCOPED_TRACE(verb);
    EXPECT_EQ(script.find(verb), std::string::npos);
  }
  for (const char* line : {"'probe|'", "'traefik-file|'", "'evaluation-expired'", "'svc|'", "'stale|'", "'sql-port|'",
                           "'sql-service|'"}) {
    SCOPED_TRACE(line);
    EXPECT_NE(script.find("Write-Output ($mark + " + std::string(line)), std::string::npos);
  }
}

TEST(DevRouteBatch, StepLinesTakeTheOutputBeforeThem) {
  const auto results = read_guest_batch_output(GuestAnswer(
      "a\r\nb\nstep|traefik|ok|+12|\nstep|short|ok\nc\n  step|route:0|fail|7|boom | more \nstep|x|ok|99999999999999999999|\ntail\n"));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].name, "traefik");
  EXPECT_TRUE(results[0].ok);
  EXPECT_EQ(results[0].elapsed_ms, 12u);
  EXPECT_EQ(results[0].output, "a\nb\n");
  EXPECT_EQ(results[1].name, "route:0");
  EXPECT_FALSE(results[1].ok);
  EXPECT_EQ(results[1].message, "boom | more");
  EXPECT_EQ(results[1].output, "c\n");
  EXPECT_EQ(results[2].elapsed_ms, 0u);

  GuestBatchStep step{"traefik", "Write-Output 1", {{"ok", "done"}}, std::nullopt, true};
  EXPECT_EQ(batch_input_json({step}).bytes(),
            R"({"steps":[{"body":"param($stdin)\nWrite-Output 1","gate":["ok\tdone"],"halt":true,"input":null,"name":"traefik"}]})");
  // A step's input, a secret in it included, is the one JSON string the step reads as its $stdin.
  GuestBatchStep login{"sql_login", "$in", {}, StandardInput().data("{\"password\":").secret(InputSecret("p\"w\\")).data("}"), false};
  EXPECT_EQ(batch_input_json({login}).bytes(),
            R"({"steps":[{"body":"param($stdin)\n$in","gate":[],"halt":false,"input":"{\"password\":p\"w\\}","name":"sql_login"}]})");
}

TEST(DevRouteTraefik, TheGuestCheckRunsTheOneScript) {
  testing::FakeHypervisor hv;
  hv.on_guest("$apply = $false", std::string("dev-site-traefik|needed|C:\\routes.yaml\n"));
  hv.on_guest("$apply = $true", std::string("dev-site-traefik|configured|C:\\dynamic\n"));
  auto check = guest_traefik_check(hv, "dev1", GuestCredential::none(), 5);
  EXPECT_EQ(check(false)->state, "needed");
  EXPECT_EQ(check(true)->detail, "C:\\dynamic");
  ASSERT_EQ(hv.guest_runs.size(), 2u);
  EXPECT_NE(hv.guest_runs[1].script.find("config.yaml.tavrel-dev-backup"), std::string::npos);
}

}  // namespace
}  // namespace tavrel
