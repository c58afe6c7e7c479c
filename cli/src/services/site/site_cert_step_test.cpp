#include "cli/src/services/site/site_cert_step.hpp"

#include <gtest/gtest.h>

#include "testing/guest_words.hpp"

#include "cli/src/base/text/guest_span.hpp"

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel {
namespace {

using nlohmann::json;
using testing::EnvBuilder;
using testing::FakeHypervisor;
using testing::FakeRunner;
using testing::TempDir;

constexpr std::int64_t kNow = 1797465599;  // 2026-12-16T23:59:59Z
constexpr std::int64_t kMargin = 2'592'000;
const std::string kCertIdle = "agent-activity|{\"pending\":null,\"run\":null}";
const std::string kCertBusy = "agent-activity|{\"pending\":{\"application\":\"crm\"},\"run\":null}";
constexpr const char* kInstall = "tls\\site.crt";

// One VM on a libvirt host whose trust goes to an empty home (no NSS database: "manual").
struct Step {
  TempDir root;
  EnvBuilder env;
  FakeRunner runner;
  FakeHypervisor hv;
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
  std::vector<std::pair<std::string, json>> steps;
  json result = json::object();

  Step() {
    out.set_step_observer([this](std::string_view key, const json& args) { steps.emplace_back(key, args); });
    hv.on_guest("agent-activity|", kCertIdle);
  }
  json run(std::int64_t now = kNow) {
    const Env e = env.build();
    SiteCertContext ctx{out, hv, runner, e, root.path(), "dev1", GuestCredential::none(), 20, now};
    ensure_site_certificate(ctx, result);
    return result["site_cert"];
  }
  std::string keys() { return root.read("site-cert/dev1.keys.json"); }
  Kept kept() { return *read_kept(keys()); }
  void keep(const Kept& k) {
    root.write("site-cert/dev1.crt", k.ca_cert);
    root.write("site-cert/dev1.keys.json", write_kept(k));
  }
  int writes() {
    int n = 0;
    for (const auto& l : hv.log) n += l.starts_with("write_secret");
    return n;
  }
  std::vector<std::string> keys_of_steps() {
    std::vector<std::string> out;
    for (const auto& s : steps) out.push_back(s.first);
    return out;
  }
};

TEST(SiteCertStep, MakesKeepsInstallsAndTrustsThenReuses) {
  Step s;
  s.hv.on_guest(kInstall, std::string("noise\n site-cert|installed|traefik svc-a \n"));
  s.result["site"] = json::object();
  json cert = s.run();
  EXPECT_EQ(cert["state"], "installed");
  EXPECT_EQ(testing::whole(cert["restarted"]), "traefik svc-a");
  EXPECT_EQ(cert["names"], json({"site.tavrel.internal"}));
  EXPECT_EQ(cert["ca"], s.root.file("site-cert/dev1.crt").string());
  EXPECT_EQ(cert["expires_at"], "2027-12-16T23:59:59Z");
  EXPECT_EQ(cert["replaced_ca"], nullptr);
  EXPECT_EQ(cert["trust"]["state"], "manual");
  EXPECT_EQ(s.keys_of_steps(), std::vector<std::string>{"vm.site_cert"});
  EXPECT_EQ(s.steps[0].second, json({{"name", "dev1"}, {"host", "site.tavrel.internal"}}));
  const Kept first = s.kept();
  EXPECT_EQ(s.root.read("site-cert/dev1.crt"), first.ca_cert);
  EXPECT_TRUE(s.keys().starts_with("{\"label\":"));
  // The guest got the chain (leaf first) and the leaf's key on standard input.
  const auto installs = s.hv.runs_with(kInstall);
  ASSERT_EQ(installs.size(), 1u);
  EXPECT_EQ(json::parse(*installs[0].input), json({{"cert", first.leaf_cert + first.ca_cert}, {"key", first.leaf_key}}));
  EXPECT_EQ(installs[0].minutes, 20u);
  EXPECT_TRUE(s.result["site"]["certificate"].get<std::string>().starts_with("this VM's own; trust its CA once"));
  EXPECT_EQ(s.result["site"]["trusted"], false);

  // The next run reuses the material and writes nothing.
  s.hv.log.clear();
  s.run(kNow + 86'400);
  EXPECT_EQ(s.writes(), 0);
  EXPECT_EQ(s.kept(), first);
}

TEST(SiteCertStep, DecisionsAtTheRenewalMargin) {
  Step base;
  base.hv.on_guest(kInstall, std::string("site-cert|unchanged|"));
  base.run();
  const Kept made = base.kept();
  struct Case {
    const char* what;
    std::int64_t ca_left, leaf_left;
    std::vector<std::string> names;
    bool new_ca, new_leaf;
  } cases[] = {
      {"both with the margin exactly", kMargin, kMargin + 5, {"site.tavrel.internal"}, false, false},
      {"authority a second short", kMargin - 1, kMargin + 5, {"site.tavrel.internal"}, true, true},
      {"leaf a second short", kMargin + 5, kMargin - 1, {"site.tavrel.internal"}, false, true},
      {"two names", kMargin * 10, kMargin * 5, {"site.tavrel.internal", "other.example"}, true, true},
      {"another name", kMargin * 10, kMargin * 5, {"other.example"}, true, true},
  };
  for (const auto& c : cases) {
    Step s;
    s.hv.on_guest(kInstall, std::string("site-cert|installed|traefik"));
    Kept k = made;
    k.ca_not_after = kNow + c.ca_left;
    k.leaf_not_after = kNow + c.leaf_left;
    k.names = c.names;
    s.keep(k);
    json cert = s.run();
    EXPECT_EQ(cert["state"], "installed") << c.what;
    EXPECT_EQ(s.writes(), c.new_leaf ? 1 : 0) << c.what;
    const Kept now = s.kept();
    EXPECT_EQ(now.ca_cert != made.ca_cert, c.new_ca) << c.what;
    EXPECT_EQ(now.leaf_cert != made.leaf_cert, c.new_leaf) << c.what;
    EXPECT_EQ(s.root.read("site-cert/dev1.crt"), now.ca_cert) << c.what;
    if (c.new_leaf && !c.new_ca) {
      EXPECT_EQ(now.label, made.label) << c.what;
      EXPECT_EQ(now.ca_not_after, k.ca_not_after) << c.what;
    }
    // A replaced authority is taken out of the stores first.
    EXPECT_EQ(cert["replaced_ca"].is_null(), !c.new_ca) << c.what;
  }
}

TEST(SiteCertStep, CorruptKeysFileGivesANewAuthorityWithoutAWarning) {
  Step s;
  s.hv.on_guest(kInstall, std::string("site-cert|installed|traefik"));
  s.root.write("site-cert/dev1.crt", "old authority");
  s.root.write("site-cert/dev1.keys.json", "{not json");
  json cert = s.run();
  EXPECT_EQ(cert["state"], "installed");
  EXPECT_EQ(cert["replaced_ca"]["state"], "absent");
  EXPECT_TRUE(s.out.warnings().empty());
  EXPECT_NE(s.root.read("site-cert/dev1.crt"), "old authority");
}

TEST(SiteCertStep, AFolderThatCannotBeMadeFallsBackWithTheSystemsCause) {
  Step s;
  s.root.write("site-cert", "a file where the folder goes");
  json cert = s.run();
  EXPECT_EQ(cert, json({{"state", "fallback"},
                        {"reason", "cannot keep the site's CA in " + (s.root.path() / "site-cert").string() +
                                       ": Not a directory"}}));
  EXPECT_TRUE(s.hv.runs_with(kInstall).empty());
}

TEST(SiteCertStep, BusyAgentPostponesWithinTheWaitBudget) {
  struct Case {
    const char* minutes;
    int pauses;
    const char* shown;
  } cases[] = {{"3", 12, "3"}, {"0", 40, "10"}, {"x", 40, "10"}};
  for (const auto& c : cases) {
    Step s;
    s.env.set("TAVREL_VM_CERT_WAIT_MINUTES", c.minutes);
    s.hv = FakeHypervisor{};
    s.hv.on_guest("agent-activity|", kCertBusy);
    json cert = s.run();
    EXPECT_EQ(cert["state"], "postponed") << c.minutes;
    EXPECT_EQ(s.hv.slept_ms, c.pauses * 15'000) << c.minutes;
    EXPECT_EQ(s.hv.runs_with("agent-activity|").size(), static_cast<std::size_t>(c.pauses + 1));
    EXPECT_TRUE(s.hv.runs_with(kInstall).empty());
    ASSERT_EQ(s.keys_of_steps(), (std::vector<std::string>{"vm.site_cert", "vm.site_cert_wait"})) << c.minutes;
    EXPECT_EQ(testing::whole(s.steps[1].second), json({{"name", "dev1"}, {"why", "an installer transaction of crm is open"}}));
    const std::string warning =
        "agent busy (an installer transaction of crm is open), site certificate install postponed; next vm "
        "up/apply/update applies it (tavrel doctor says while the site serves another one)";
    EXPECT_EQ(testing::whole(cert), json({{"state", "postponed"}, {"reason", warning}, {"trust", cert["trust"]}}));
    EXPECT_EQ(cert["trust"]["state"], "manual");  // trusted all the same
    EXPECT_EQ(s.out.warnings(), std::vector<std::string>{warning});
    const std::string lines = s.out_text.text() + s.err_text.text();
    EXPECT_NE(lines.find("waiting up to " + std::string(c.shown) + " min"), std::string::npos) << lines;
  }
}

TEST(SiteCertStep, InstallAnswersAndFallbacks) {
  {
    // Idle at the check, busy at the write: announced with the guard's text, then installed.
    Step s;
    s.hv.on_guest(kInstall, std::string("site-cert|postponed|the ov agent started working since it was found idle"), 1);
    s.hv.on_guest(kInstall, std::string("site-cert|installed|traefik"));
    EXPECT_EQ(s.run()["state"], "installed");
    ASSERT_EQ(s.steps.size(), 2u);
    EXPECT_EQ(testing::whole(s.steps[1].second["why"]), "the ov agent started working since it was found idle");
    EXPECT_EQ(s.hv.slept_ms, 15'000);
    // The write is guarded by the activity text the idle check read.
    EXPECT_NE(s.hv.runs_with(kInstall)[0].script.find("-ne '{\"pending\":null,\"run\":null}'"), std::string::npos);
  }
  struct Case {
    const char* what;
    testing::ScriptedAnswer activity, install;
    Tristate serves;
    json want;
  } cases[] = {
      {"absent key file", kCertIdle, std::string("site-cert|absent|no site certificate at C:\\T\\tls\\site.crt"), Tristate::kNo,
       {{"state", "fallback"}, {"reason", "the VM kept its certificate (absent: no site certificate at C:\\T\\tls\\site.crt)"}}},
      {"restart failed, site still serves ours", kCertIdle,
       std::string("site-cert|failed|boom (the previous certificate is back)"), Tristate::kYes,
       {{"state", "serving"}, {"reason", "the VM kept its certificate (failed: boom (the previous certificate is back))"}}},
      {"no answer line", kCertIdle, std::string("nothing"), Tristate::kUnknown,
       {{"state", "fallback"}, {"reason", "the VM did not say whether it took the certificate"}}},
      {"no activity line", std::string("?"), std::string(), Tristate::kYes,
       {{"state", "serving"}, {"reason", "the VM did not say whether its ov agent is busy"}}},
      {"guest unreachable", std::unexpected(testing::guest_error("the VM dev1 does not answer")), std::string(),
       Tristate::kNo, {{"state", "fallback"}, {"reason", "the VM dev1 does not answer"}}},
  };
  for (const auto& c : cases) {
    Step s;
    s.hv = FakeHypervisor{};
    s.hv.on_guest("agent-activity|", c.activity);
    s.hv.on_guest(kInstall, c.install);
    s.hv.serves_ca = c.serves;
    EXPECT_EQ(testing::whole(s.run()), c.want) << c.what;
    EXPECT_FALSE(s.result.contains("site")) << c.what;
  }
}

TEST(SiteCertStep, CertificateFieldsOfTheSiteRecord) {
  auto trust = [](const char* state, json extra = json::object()) {
    json t{{"state", state}, {"store", "nss"}, {"restart", json::array()}};
    t.update(extra);
    return t;
  };
  json partial = trust("partial", {{"command", "certutil -d sql:/h/.mozilla/firefox/p ..."},
                                   {"restart", {"Chrome / Chromium"}},
                                   {"stores", {{{"state", "added"}, {"browser", "Chrome / Chromium"}},
                                               {{"state", "manual"}, {"browser", "Firefox (p)"}}}}});
  struct Case {
    json cert;
    std::string certificate;
    json trusted;
  } cases[] = {
      {{{"state", "installed"}, {"trust", trust("added", {{"restart", {"Firefox", "Chromium"}}})}},
       "this VM's own, from a CA only this PC trusts and only for site.tavrel.internal: no warning (restart Firefox, "
       "Chromium to apply it)",
       true},
      {{{"state", "unchanged"}, {"trust", partial}},
       "this VM's own; trusted in Chrome / Chromium (restart Chrome / Chromium to apply it), not yet in Firefox (p): "
       "certutil -d sql:/h/.mozilla/firefox/p ...",
       true},
      {{{"state", "installed"}, {"trust", trust("manual", {{"command", "C"}, {"reason", "R"}})}},
       "this VM's own; trust its CA once (then restart the browser): C (R)", false},
      {{{"state", "installed"}}, "this VM's own, its CA not trusted here (unknown): the browser warns until tavrel vm up trusts it",
       nullptr},
      {{{"state", "postponed"}, {"reason", "busy"}}, "not checked now (busy); until then, a VM that never had its own warns",
       nullptr},
      {{{"state", "serving"}, {"reason", "why"}}, "this VM's own, kept as it was (why): the browser trusts it as before", nullptr},
      {{{"state", "fallback"}}, "the image's shared self-signed one (not replaced): the browser warns, accept it for this local VM only",
       nullptr},
  };
  for (const auto& c : cases) {
    json site = json::object();
    apply_site_certificate_fields(site, c.cert);
    EXPECT_EQ(site["certificate"], c.certificate);
    EXPECT_EQ(site["trusted"], c.trusted) << c.certificate;
    EXPECT_FALSE(site.contains("warning"));
  }
  // An authority Windows did not take: the site carries the untrusted-CA warning and its fix.
  json site = json::object();
  apply_site_certificate_fields(site, {{"state", "installed"},
                                       {"trust", {{"state", "failed"}, {"store", "windows-user"}, {"reason", "No"}}}});
  EXPECT_EQ(site["fix"], json({"tavrel vm up"}));
  EXPECT_TRUE(site["warning"].get<std::string>().find("does not trust its CA yet") != std::string::npos);
  EXPECT_FALSE(site["hint"].get<std::string>().empty());
}

}  // namespace
}  // namespace tavrel
