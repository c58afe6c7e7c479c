// The site authority and leaf are checked with the real `openssl` program: the chain verifies,
// a leaf for a name outside the authority's constraints does not, and the fields are the ones
// browsers rely on.

#include "cli/src/services/site/site_material.hpp"

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/text/time.hpp"
#include "testing/env_builder.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/vm_fake.hpp"

namespace tavrel {
namespace {

using testing::EnvBuilder;
using testing::TempDir;

constexpr std::string_view kSite = "site.tavrel.internal";
// 2026-12-16T23:59:59Z
constexpr std::int64_t kMaterialNow = 1797465599;

struct Openssl {
  TempDir dir;
  EnvBuilder env;
  LocalRunner runner;
  Openssl() : runner((env.inherit("PATH"), env.build())) {}

  CapturedOutput run(std::vector<std::string> args) {
    auto r = runner.run_program("openssl", args);
    EXPECT_TRUE(r.has_value()) << "openssl did not start";
    return r.value_or(CapturedOutput{});
  }
  // `openssl verify` of the leaf against the authority, nothing else trusted, at a time an hour
  // after `now` (the material is made for a fixed instant, not for the day the test runs).
  CapturedOutput verify(const std::string& ca, const std::string& leaf, std::int64_t now = kMaterialNow) {
    const auto ca_file = dir.write("ca.pem", ca).string();
    const auto leaf_file = dir.write("leaf.pem", leaf).string();
    return run({"verify", "-no-CApath", "-no-CAstore", "-attime", std::to_string(now + 3600), "-CAfile",
                ca_file, leaf_file});
  }
  std::string text(const std::string& pem) {
    return run({"x509", "-noout", "-text", "-in", dir.write("c.pem", pem).string()}).stdout_text;
  }
  std::string field(const std::string& pem, const std::string& flag) {
    return run({"x509", "-noout", flag, "-nameopt", "RFC2253", "-in", dir.write("c.pem", pem).string()})
        .stdout_text;
  }
};

Kept made(const std::vector<std::string>& names = {std::string(kSite)}, std::int64_t now = kMaterialNow) {
  auto kept = make_site_certificate("dev1", names, now);
  EXPECT_TRUE(kept.has_value()) << kept.error();
  return kept.value_or(Kept{});
}

TEST(SiteCertificate, ChainVerifiesAndCarriesTheAuthorityAndLeafFields) {
  Openssl ssl;
  const Kept kept = made();
  const auto verified = ssl.verify(kept.ca_cert, kept.leaf_cert);
  EXPECT_TRUE(verified.success) << verified.stdout_text << verified.stderr_text;

  EXPECT_TRUE(kept.label.starts_with("Tavrel VM dev1 site CA "));
  EXPECT_EQ(kept.label.size(), std::string("Tavrel VM dev1 site CA ").size() + 8);
  EXPECT_EQ(kept.names, std::vector<std::string>{std::string(kSite)});
  EXPECT_EQ(kept.ca_not_after, kMaterialNow + 63'072'000);
  EXPECT_EQ(kept.leaf_not_after, kMaterialNow + 31'536'000);
  EXPECT_TRUE(kept.ca_key.starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE(kept.leaf_key.starts_with("-----BEGIN PRIVATE KEY-----"));

  const std::string ca = ssl.text(kept.ca_cert);
  for (const char* want : {"ecdsa-with-SHA256", "prime256v1", "CA:TRUE, pathlen:0",
                           "Certificate Sign, CRL Sign", "X509v3 Name Constraints: critical",
                           "Permitted:", "DNS:site.tavrel.internal", "Excluded:",
                           "IP:0.0.0.0/0.0.0.0", "IP:0:0:0:0:0:0:0:0/0:0:0:0:0:0:0:0"})
    EXPECT_NE(ca.find(want), std::string::npos) << want << "\n" << ca;
  EXPECT_EQ(ssl.field(kept.ca_cert, "-subject"), "subject=CN=" + kept.label + ",O=Tavrel local VM");
  EXPECT_EQ(ssl.field(kept.ca_cert, "-issuer"), "issuer=CN=" + kept.label + ",O=Tavrel local VM");

  const std::string leaf = ssl.text(kept.leaf_cert);
  for (const char* want : {"ecdsa-with-SHA256", "prime256v1", "CA:FALSE", "Digital Signature",
                           "TLS Web Server Authentication", "DNS:site.tavrel.internal",
                           "X509v3 Authority Key Identifier"})
    EXPECT_NE(leaf.find(want), std::string::npos) << want << "\n" << leaf;
  EXPECT_EQ(ssl.field(kept.leaf_cert, "-subject"), "subject=CN=site.tavrel.internal,O=Tavrel local VM");
  EXPECT_EQ(ssl.field(kept.leaf_cert, "-issuer"), "issuer=CN=" + kept.label + ",O=Tavrel local VM");
  // Validity in whole UTC days: from the day before now, one year (leaf) and two (authority) on.
  EXPECT_EQ(ssl.field(kept.leaf_cert, "-startdate"), "notBefore=Dec 15 00:00:00 2026 GMT");
  EXPECT_EQ(ssl.field(kept.leaf_cert, "-enddate"), "notAfter=Dec 16 00:00:00 2027 GMT");
  EXPECT_EQ(ssl.field(kept.ca_cert, "-startdate"), "notBefore=Dec 15 00:00:00 2026 GMT");
  // 730 days on, across the 29th of February 2028.
  EXPECT_EQ(ssl.field(kept.ca_cert, "-enddate"), "notAfter=Dec 15 00:00:00 2028 GMT");
}

TEST(SiteCertificate, EverySiteNameIsAPermittedDnsSubtreeAndNoAddressIsPermitted) {
  Openssl ssl;
  const Kept kept = made({std::string(kSite), "172.31.250.10", "::1"});
  const std::string ca = ssl.text(kept.ca_cert);
  const auto permitted = ca.find("Permitted:"), excluded = ca.find("Excluded:");
  ASSERT_NE(permitted, std::string::npos) << ca;
  ASSERT_NE(excluded, std::string::npos) << ca;
  const std::string list = ca.substr(permitted, excluded - permitted);
  for (const char* want : {"DNS:site.tavrel.internal", "DNS:172.31.250.10", "DNS:::1"})
    EXPECT_NE(list.find(want), std::string::npos) << want << "\n" << list;
  EXPECT_EQ(list.find("IP:"), std::string::npos) << list;
  // The leaf names the addresses as addresses, which the authority excludes.
  EXPECT_FALSE(ssl.verify(kept.ca_cert, kept.leaf_cert).success);
}

TEST(SiteCertificate, TwoAuthoritiesForOneVmDifferInLabelAndSerial) {
  Openssl ssl;
  const Kept a = made(), b = made();
  EXPECT_NE(a.label, b.label);
  const auto serial_a = ssl.field(a.ca_cert, "-serial"), serial_b = ssl.field(b.ca_cert, "-serial");
  EXPECT_NE(serial_a, serial_b);
  // 16 bytes with the high bit clear: at most 32 hex digits (leading zeros are not printed), and
  // with all 32 the first is below 8.
  const auto digits = serial_a.size() - std::string("serial=").size();
  EXPECT_LE(digits, 32u) << serial_a;
  EXPECT_GE(digits, 24u) << serial_a;
  if (digits == 32) {
    EXPECT_LT(serial_a[7], '8') << serial_a;
  }
  EXPECT_NE(ssl.field(a.leaf_cert, "-serial"), ssl.field(b.leaf_cert, "-serial"));
}

TEST(SiteCertificate, LeafOutsideTheNameConstraintsFailsToVerify) {
  Openssl ssl;
  const Kept kept = made();
  // The same authority key signs a leaf for names the authority does not permit.
  struct Case {
    std::vector<std::string> names;
  } cases[] = {{{"portal.lab.example"}}, {{std::string(kSite), "172.31.250.10"}}, {{"::1"}}};
  for (const auto& c : cases) {
    Kept other = kept;
    other.names = c.names;
    auto leaf = renew_site_leaf(other, kMaterialNow);
    ASSERT_TRUE(leaf.has_value()) << leaf.error();
    const auto verified = ssl.verify(kept.ca_cert, leaf->leaf_cert);
    EXPECT_FALSE(verified.success) << c.names.back();
    EXPECT_NE((verified.stdout_text + verified.stderr_text).find("subtree violation"), std::string::npos)
        << verified.stdout_text << verified.stderr_text;
  }
}

TEST(SiteCertificate, RenewedLeafKeepsTheAuthorityAndVerifiesAgainstIt) {
  Openssl ssl;
  const Kept kept = made();
  auto renewed = renew_site_leaf(kept, kMaterialNow + 86'400 * 300);
  ASSERT_TRUE(renewed.has_value()) << renewed.error();
  EXPECT_EQ(renewed->label, kept.label);
  EXPECT_EQ(renewed->names, kept.names);
  EXPECT_EQ(renewed->ca_cert, kept.ca_cert);
  EXPECT_EQ(renewed->ca_key, kept.ca_key);
  EXPECT_EQ(renewed->ca_not_after, kept.ca_not_after);
  EXPECT_NE(renewed->leaf_cert, kept.leaf_cert);
  EXPECT_NE(renewed->leaf_key, kept.leaf_key);
  EXPECT_EQ(renewed->leaf_not_after, kMaterialNow + 86'400 * 300 + 31'536'000);
  EXPECT_TRUE(ssl.verify(kept.ca_cert, renewed->leaf_cert, kMaterialNow + 86'400 * 300).success);
  // Issuer byte for byte the authority's subject, and the same authority key identifier.
  auto der = [&](const std::string& pem, const char* flag) { return ssl.field(pem, flag); };
  EXPECT_EQ(der(renewed->leaf_cert, "-issuer").substr(7), der(kept.ca_cert, "-subject").substr(8));
  auto akid = [&](const std::string& pem) {
    const auto t = ssl.text(pem);
    const auto at = t.find("X509v3 Authority Key Identifier");
    return at == std::string::npos ? std::string() : t.substr(at, 120);
  };
  EXPECT_EQ(akid(renewed->leaf_cert), akid(kept.leaf_cert));
  EXPECT_FALSE(akid(kept.leaf_cert).empty());
}

TEST(SiteCertificate, SubjectsHoldTheLongestLabelAndAnEmptyCommonName) {
  Openssl ssl;
  const std::string longest(40, 'v');  // the longest VM name: a label of 67 bytes
  struct Case {
    std::string vm;
    std::vector<std::string> names;
    std::string leaf_subject;
  } cases[] = {
      {longest, {std::string(kSite)}, "subject=CN=site.tavrel.internal,O=Tavrel local VM"},
      {"dev1", {}, "subject=CN=,O=Tavrel local VM"},
  };
  for (const auto& c : cases) {
    auto kept = make_site_certificate(c.vm, c.names, kMaterialNow);
    ASSERT_TRUE(kept.has_value()) << c.vm << ": " << kept.error();
    EXPECT_EQ(ssl.field(kept->ca_cert, "-subject"), "subject=CN=" + kept->label + ",O=Tavrel local VM");
    EXPECT_EQ(ssl.field(kept->leaf_cert, "-subject"), c.leaf_subject);
    EXPECT_EQ(ssl.field(kept->leaf_cert, "-issuer"), "issuer=CN=" + kept->label + ",O=Tavrel local VM");
    auto renewed = renew_site_leaf(*kept, kMaterialNow);
    ASSERT_TRUE(renewed.has_value()) << c.vm << ": " << renewed.error();
    if (!c.names.empty()) {
      EXPECT_TRUE(ssl.verify(kept->ca_cert, renewed->leaf_cert).success) << c.vm;
    }
  }
}

TEST(SiteCertificate, FailuresNameWhatCouldNotBeMade) {
  Kept bad_key = made();
  bad_key.ca_key = "not a key";
  auto renewed = renew_site_leaf(bad_key, kMaterialNow);
  ASSERT_FALSE(renewed.has_value());
  EXPECT_TRUE(renewed.error().starts_with("the site's certificate could not be made: ")) << renewed.error();

  auto bad_name = make_site_certificate("dev1", {"no spaces allowed"}, kMaterialNow);
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(bad_name.error(),
            "the site's certificate could not be made: not a DNS name or an IP address: no spaces allowed");
}

TEST(SiteCertificate, StartOfUtcDay) {
  EXPECT_EQ(start_of_utc_day(kMaterialNow), kMaterialNow + 1 - 86'400);
  EXPECT_EQ(start_of_utc_day(86'400), 86'400);
  EXPECT_EQ(start_of_utc_day(-1), -86'400);
}

TEST(KeptRecord, WrittenInFieldOrderAndReadBackInBothForms) {
  Kept kept{"Tavrel VM dev1 site CA 0a1b2c3d", {"site.tavrel.internal"}, "CA", "CAKEY", 10, "LEAF", "LEAFKEY", 20};
  const std::string text = write_kept(kept);
  EXPECT_EQ(text,
            R"({"label":"Tavrel VM dev1 site CA 0a1b2c3d","names":["site.tavrel.internal"],"ca_cert":"CA",)"
            R"("ca_key":"CAKEY","ca_not_after":10,"leaf_cert":"LEAF","leaf_key":"LEAFKEY","leaf_not_after":20})");
  EXPECT_EQ(read_kept(text), kept);
  EXPECT_EQ(read_kept(R"(["Tavrel VM dev1 site CA 0a1b2c3d",["site.tavrel.internal"],"CA","CAKEY",10,"LEAF","LEAFKEY",20])"),
            kept);

  // A keys file that lacks a key, has too few values, a wrong type or a key twice does not load.
  for (const char* bad : {
           R"({"label":"l","names":[],"ca_cert":"c","ca_key":"k","ca_not_after":1,"leaf_cert":"c","leaf_not_after":2})",
           R"(["l",[],"c","k",1,"c","k"])",
           R"(["l",[],"c","k","1","c","k",2])",
           R"(["l","x","c","k",1,"c","k",2])",
           R"("text")",
       })
    EXPECT_FALSE(read_kept(bad).has_value()) << bad;
  EXPECT_EQ(read_kept(R"({"label":"l","names":[],"ca_cert":"c","ca_key":"k","ca_not_after":1,"leaf_cert":"c","leaf_not_after":2})")
                .error(),
            "missing field `leaf_key`");
  EXPECT_FALSE(read_kept(R"({"label":"a","label":"b"})").has_value());
}

TEST(KeptRecord, PathsFollowTheHypervisorsSecretFiles) {
  testing::VmFake fake;
  EnvBuilder env;
  const auto e = env.build();
  const std::filesystem::path root = "/vms";
  for (bool windows : {true, false}) {
    auto hv = select_hypervisor(windows, e, fake.vm);
    const auto paths = site_cert_paths(root, *hv, "dev1");
    EXPECT_EQ(paths.ca_file, root / "site-cert" / "dev1.crt");
    EXPECT_EQ(paths.keys_file, root / "site-cert" / (windows ? "dev1.keys.dpapi" : "dev1.keys.json"));
  }
  struct Case {
    const char* name;
    const char* ext;
  } cases[] = {{"users.dpapi", "dpapi"}, {"users", "json"}, {".users", "json"}, {"..", "json"}, {"a.b.c", "c"}};
  for (const auto& c : cases) EXPECT_EQ(secret_file_extension(c.name), c.ext) << c.name;
}

}  // namespace
}  // namespace tavrel
