/*
 * Exercises the reading of signed checksum lists, the value rules for release metadata, the
 * verification of promotion receipts and the check of a published release over HTTP. The manifest
 * and receipt tables start from valid JSON, apply a case's change and compare the outcome, where
 * an empty error stands for acceptance. The published-release tests serve signed texts from a
 * loopback server under /cli and keep the pinned key in a temporary config directory. Error texts
 * are compared literally or by prefix, so rewording a message or reordering the checks behind it
 * can make cases here fail.
 */
#include "cli/src/services/release/release_verify.hpp"
#include "cli/src/services/release/published_release.hpp"

#include <functional>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "testing/loopback_server.hpp"
#include "testing/release_signer.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::ordered_json;
using testing::ManifestFields;

std::string sha(char c) { return std::string(40, c); }

TEST(ReleaseSums, ReadsTheSignedFileList) {
  const std::string a(64, 'a'), b(64, 'b');
  using Sums = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    std::string text;
    std::variant<Sums, std::string> want;
  };
  // In the second case spaces and tabs separate the fields, the carriage return counts as space
  // and both asterisks go, which leaves two plain entries. A single final line feed is optional,
  // but a second one makes an empty line and an error. The last case fails although its digests
  // agree, because "x" and "*x" are the same name once the marker is removed.
  const std::vector<Case> cases = {
      {"empty", "", Sums{}},
      {"binary markers, CRLF, last line without a line feed",
       a + " **tavrel-linux-x86_64\r\n" + b + "\t  release.json", Sums{{"release.json", b}, {"tavrel-linux-x86_64", a}}},
      {"empty last line", a + " x\n\n", "SHA256SUMS has a blank line"},
      {"one field", a + "\n", "SHA256SUMS has a missing filename"},
      {"three fields", a + " x y\n", "SHA256SUMS has an unexpected extra field"},
      {"upper-case digest", std::string(64, 'A') + " x\n", "SHA256SUMS has an invalid hash or filename"},
      {"short digest", std::string(63, 'a') + " x\n", "SHA256SUMS has an invalid hash or filename"},
      {"long digest", std::string(65, 'a') + " x\n", "SHA256SUMS has an invalid hash or filename"},
      {"name only an asterisk", a + " *\n", "SHA256SUMS has an invalid hash or filename"},
      {"listed twice with the same digest", a + " x\n" + a + " *x\n", "SHA256SUMS lists x more than once"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sums = parse_sha256sums(c.text);
    if (const Sums* want = std::get_if<Sums>(&c.want)) {
      ASSERT_TRUE(sums.has_value()) << sums.error();
      EXPECT_EQ(*sums, *want);
    } else {
      ASSERT_FALSE(sums.has_value());
      EXPECT_EQ(sums.error(), std::get<std::string>(c.want));
    }
  }
}

TEST(ReleaseManifestRules, RefusesWhatBreaksARule) {
  ManifestFields base;
  base.assets = {{std::string(kLinuxAsset), std::string(64, 'c')}};
  const std::string malformed = "release metadata is malformed: ";
  const std::string names = "release metadata has invalid project, channel, source or ancestry";
  const std::string ancestry = "release metadata has invalid or duplicate source ancestry";
  const std::string assets = "release metadata has invalid asset digests";
  struct Case {
    std::string name;
    std::function<void(ordered_json&)> change;
    std::string error;  // empty: valid
  };
  // Makes 9999 distinct hashes: i = 42 gives 38 times b followed by 42, which is again 40
  // lower-case hex digits. With the one ancestor already in the base metadata that is exactly the
  // 10000 allowed. The case of 10001 adds one more distinct hash, so only the count can fail
  // there.
  std::vector<std::string> many;
  for (int i = 1; i < 10000; ++i) {
    std::string digits = std::to_string(i);
    many.push_back(std::string(40 - digits.size(), 'b') + digits);
  }
  const std::vector<Case> cases = {
      {"as published", [](ordered_json&) {}, ""},
      {"slashes in project and ref", [](ordered_json& m) { m["project"] = "a/b.c_d-e"; m["source_ref"] = "refs/heads/x"; }, ""},
      {"plain http pipeline address", [](ordered_json& m) { m["pipeline_url"] = "http://"; }, ""},
      {"10000 ancestors", [&](ordered_json& m) { for (auto& a : many) m["first_parent_ancestors"].push_back(a); }, ""},
      {"an eleventh key", [](ordered_json& m) { m["extra"] = 1; }, malformed},
      {"no version", [](ordered_json& m) { m.erase("version"); }, malformed},
      {"negative pipeline", [](ordered_json& m) { m["pipeline_iid"] = -1; }, malformed},
      {"format 2", [](ordered_json& m) { m["format"] = 2; }, names},
      {"slash in channel", [](ordered_json& m) { m["channel"] = "be/ta"; }, names},
      {"pipeline 0", [](ordered_json& m) { m["pipeline_iid"] = 0; }, names},
      {"space in pipeline address", [](ordered_json& m) { m["pipeline_url"] = "https://x/a b"; }, names},
      {"ftp pipeline address", [](ordered_json& m) { m["pipeline_url"] = "ftp://x"; }, names},
      {"empty version", [](ordered_json& m) { m["version"] = ""; }, names},
      {"10001 ancestors",
       [&](ordered_json& m) {
         for (auto& a : many) m["first_parent_ancestors"].push_back(a);
         m["first_parent_ancestors"].push_back(std::string(40, 'e'));
       },
       ancestry},
      {"no ancestors", [](ordered_json& m) { m["first_parent_ancestors"] = ordered_json::array(); }, ancestry},
      {"first ancestor another commit", [&](ordered_json& m) { m["first_parent_ancestors"][0] = sha('b'); }, ancestry},
      {"repeated ancestor", [&](ordered_json& m) { m["first_parent_ancestors"].push_back(sha('a')); }, ancestry},
      {"no assets", [](ordered_json& m) { m["assets"] = ordered_json::object(); }, assets},
      {"another asset name", [](ordered_json& m) { m["assets"]["tavrel-darwin"] = std::string(64, 'c'); }, assets},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json record = ordered_json::parse(base.text());
    c.change(record);
    auto manifest = parse_release_manifest(record.dump());
    if (c.error.empty()) {
      EXPECT_TRUE(manifest.has_value()) << manifest.error();
    } else {
      ASSERT_FALSE(manifest.has_value());
      // Compares only the beginning because the malformed message goes on with the reader's
      // description. Valid cases need their own branch: every text starts with the empty string,
      // so an empty error would match any refusal here.
      EXPECT_TRUE(manifest.error().starts_with(c.error)) << manifest.error();
    }
  }
  // Trailing text cannot come from changing the JSON value, since dump() writes only the value
  // itself, so this case works on the raw text.
  EXPECT_FALSE(parse_release_manifest(base.text() + "x").has_value());
}

TEST(PromotionReceiptRules, VerifiesEvidenceActionAndHistory) {
  testing::TestKey key;
  auto signing_key = *parse_signing_key(key.public_pem());
  ManifestFields newer;
  newer.assets = {{std::string(kLinuxAsset), std::string(64, 'c')}};
  ManifestFields older = newer;
  older.source_sha = sha('9');
  older.pipeline_iid = 3;
  ManifestFields rebuilt = newer;
  rebuilt.pipeline_iid = 8;
  ManifestFields elsewhere = newer;
  elsewhere.channel = "stable";
  const auto newer_files = testing::sign_release(key, newer);
  struct Case {
    std::string name;
    ManifestFields installed;
    ManifestFields high;
    std::string action;
    const char* reason;
    std::function<void(ordered_json&)> change;
    std::string error;  // empty: verifies
  };
  auto none = [](ordered_json&) {};
  // Rollback is judged by ancestry, not by pipeline number: the first one passes because the
  // installed commit does not have the high water among its ancestors, the second fails because it
  // does. The tab goes into an inserted first event, and padding to 100 or 101 repeats the
  // existing one, so the last event still agrees with the receipt and only the rule under test can
  // fail. The re-indented manifest means the same as JSON, yet its digest changes.
  const std::vector<Case> cases = {
      {"promote", newer, newer, "promote", nullptr, none, ""},
      {"rollback below a high water it does not descend from", older, newer, "rollback", "bad release", none, ""},
      {"rollback whose installed release descends from the high water",
       [&] { auto f = newer; f.source_sha = sha('d'); f.older_ancestors = {sha('a')}; return f; }(), newer, "rollback",
       "why", none, "inconsistent promotion receipt action/high-water"},
      {"promote with another pipeline of the same commit", rebuilt, newer, "promote", nullptr, none,
       "inconsistent promotion receipt action/high-water"},
      {"bootstrap whose reason is only spaces", newer, newer, "bootstrap", "   ", none,
       "inconsistent promotion receipt action/high-water"},
      {"unknown action", newer, newer, "sideload", nullptr, none, "inconsistent promotion receipt action/high-water"},
      {"another channel in the high water", newer, elsewhere, "promote", nullptr, none,
       "receipt project/channel/ref differs from its high-water evidence"},
      {"format 2", newer, newer, "promote", nullptr, [](ordered_json& r) { r["format"] = 2; },
       "unsupported promotion receipt format"},
      {"manifest re-indented", newer, newer, "promote", nullptr,
       [](ordered_json& r) { r["installed"]["manifest"] = r["installed"]["manifest"].get<std::string>() + "\n"; },
       "release receipt metadata does not match its signed checksums"},
      {"sums signed by another key", newer, newer, "promote", nullptr,
       [&](ordered_json& r) { r["high_water"]["signature"] = testing::TestKey().sign_base64(newer_files.sums); },
       "release receipt signature is invalid"},
      {"asset missing from the signed sums", newer, newer, "promote", nullptr,
       [&](ordered_json& r) {
         // Signs a shorter list that still holds the right digest of the manifest. Signature and
         // metadata digest therefore pass, and the check that binds assets to the sums is the one
         // that fails. With the old signature left in place the case would stop at the signature
         // instead.
         const std::string sums = sha256_hex(newer_files.manifest) + "  release.json\n";
         r["installed"]["sums"] = sums;
         r["installed"]["signature"] = key.sign_base64(sums);
       },
       "release receipt does not bind tavrel-linux-x86_64 to its signed checksum"},
      {"last event names another pipeline", newer, newer, "promote", nullptr,
       [](ordered_json& r) { r["history"][0]["pipeline_iid"] = 6; },
       "promotion receipt contains invalid or inconsistent audit history"},
      {"event reason with a tab", newer, newer, "promote", nullptr,
       [](ordered_json& r) { r["history"].insert(r["history"].begin(), r["history"][0]); r["history"][0]["reason"] = "a\tb"; },
       "promotion receipt contains invalid or inconsistent audit history"},
      {"101 events", newer, newer, "promote", nullptr,
       [](ordered_json& r) { while (r["history"].size() < 101) r["history"].push_back(r["history"][0]); },
       "promotion receipt contains invalid or inconsistent audit history"},
      {"100 events", newer, newer, "promote", nullptr,
       [](ordered_json& r) { while (r["history"].size() < 100) r["history"].push_back(r["history"][0]); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json receipt = ordered_json::parse(testing::receipt_text(
        testing::sign_release(key, c.installed), testing::sign_release(key, c.high), c.installed, c.action, c.reason));
    c.change(receipt);
    auto read = read_promotion_receipt(receipt.dump(2));
    // Each case must still be readable, even with format 2 or 101 events: those are value rules,
    // which the reader leaves to verify_promotion_receipt.
    ASSERT_TRUE(read.has_value()) << read.error();
    auto verified = verify_promotion_receipt(*read, signing_key);
    if (c.error.empty()) {
      ASSERT_TRUE(verified.has_value()) << verified.error();
      EXPECT_EQ(verified->installed.source_sha, c.installed.source_sha);
      EXPECT_EQ(verified->high_water.pipeline_iid, c.high.pipeline_iid);
    } else {
      ASSERT_FALSE(verified.has_value());
      EXPECT_EQ(verified.error(), c.error);
    }
  }
}

TEST(PromotionReceiptRules, ReadsStrictly) {
  testing::TestKey key;
  ManifestFields fields;
  fields.assets = {{std::string(kLinuxAsset), std::string(64, 'c')}};
  const auto files = testing::sign_release(key, fields);
  ordered_json receipt = ordered_json::parse(testing::receipt_text(files, files, fields));
  // A missing reason is accepted and reads as none, unlike an unknown key or a fractional pipeline
  // number, which refuse the whole receipt.
  receipt.erase("reason");
  EXPECT_TRUE(read_promotion_receipt(receipt.dump()).has_value());
  receipt["unknown"] = true;
  EXPECT_FALSE(read_promotion_receipt(receipt.dump()).has_value());
  receipt.erase("unknown");
  receipt["history"][0]["pipeline_iid"] = 1.5;
  EXPECT_FALSE(read_promotion_receipt(receipt.dump()).has_value());
}

// Takes one release address through five states: no key pinned, a good release, one signed by
// another key, metadata swapped under the old sums, and metadata that is properly signed but
// breaks a value rule. The order matters because the pinned key stays in place from the second
// state on.
TEST(ReleaseSums, SignedReleaseVersionTrustsOnlyWhatTheSignatureVouchesFor) {
  testing::TestKey key;
  testing::TempDir config;
  testing::LoopbackServer server;
  ManifestFields fields;
  fields.version = "2.4.0";
  fields.assets = {{std::string(platform_asset()), std::string(64, 'c')}};
  auto publish = [&](const testing::ReleaseFiles& files) {
    server.on("GET", "/cli/SHA256SUMS", testing::Reply{200, files.sums, "text/plain"});
    server.on("GET", "/cli/SHA256SUMS.sig", testing::Reply{200, files.signature, "text/plain"});
    server.on("GET", "/cli/release.json", testing::Reply{200, files.manifest, "application/json"});
  };
  auto client = *build_http_client(curl_client_factory(), std::nullopt);
  const std::string base = server.url() + "/cli";
  const auto signed_files = testing::sign_release(key, fields);
  publish(signed_files);
  EXPECT_EQ(signed_release_version(*client, config.path(), base).error(), "no release signing key is pinned");

  ASSERT_TRUE(store_signing_key(config.path(), key.public_pem()).has_value());
  // An expected equals a plain value only when it holds a value, so a failed check cannot pass
  // here.
  EXPECT_EQ(signed_release_version(*client, config.path(), base), "2.4.0");

  testing::TestKey stranger;
  publish(testing::sign_release(stranger, fields));
  EXPECT_EQ(signed_release_version(*client, config.path(), base).error(),
            "SHA256SUMS does not carry a valid signature of the pinned key: nothing replaced");
  ManifestFields other = fields;
  // The signature still fits the sums, but the sums hold the digest of the 2.4.0 metadata. The
  // 9.9.9 text therefore fails at the digest, and its version is not returned.
  other.version = "9.9.9";
  publish({other.text(), signed_files.sums, signed_files.signature});
  EXPECT_EQ(signed_release_version(*client, config.path(), base).error(),
            "release metadata is missing from or differs from signed SHA256SUMS");
  // A valid signature does not replace the value rules: this metadata is signed by the pinned key
  // and listed with its right digest, yet its empty version is refused.
  ManifestFields nameless = fields;
  nameless.version = "";
  publish(testing::sign_release(key, nameless));
  EXPECT_EQ(signed_release_version(*client, config.path(), base).error(),
            "release metadata has invalid project, channel, source or ancestry");
}

// Separates three results. kNotChecked means that something needed for a judgement could not be
// had, such as a key, the sums, their signature or the metadata. kRefused means that what was had
// does not hold up, and kVerified that signature and contents agree.
TEST(ReleaseSums, AListingTellsAReleaseItCouldNotCheckFromOneItRefuses) {
  testing::TestKey key;
  testing::TestKey stranger;
  testing::TempDir config;
  testing::LoopbackServer server;
  ManifestFields fields;
  fields.assets = {{std::string(platform_asset()), std::string(64, 'c')}};
  const testing::ReleaseFiles files = testing::sign_release(key, fields);
  auto client = *build_http_client(curl_client_factory(), std::nullopt);
  const std::string base = server.url() + "/cli";
  using Kind = ChannelRelease::Kind;
  // The line is 64 digest characters, two spaces, a name of 25 characters and a line feed, 92
  // bytes in all, so bytes appended to it start at index 92.
  const std::string other_sums = std::string(64, 'd') + "  tavrel-windows-x86_64.exe\n";
  // The digest's 64 characters, two spaces and "tavrel-" put the broken sequence at index 73. Its
  // lead byte 0xe2 announces three bytes, but the parenthesis is not a continuation byte, so the
  // two bytes before it are reported.
  const std::string bad_utf8 = std::string(64, 'd') + "  tavrel-\xe2\x82(\n";
  struct Case {
    const char* name;
    std::string key;  // the pinned cosign.pub; empty for none
    testing::Reply sums;
    testing::Reply signature;
    testing::Reply manifest;
    Kind kind;
    std::string message;
  };
  const testing::Reply sums{200, files.sums, "text/plain"};
  const testing::Reply signature{200, files.signature, "text/plain"};
  const testing::Reply manifest{200, files.manifest, "application/json"};
  // A key file of blanks counts as no key, while PEM lines that do not parse are refused. The two
  // UTF-8 cases sign their broken sums with the pinned key, so the signature passes and the
  // encoding is what fails. For release.json the status decides: 404 means a release without
  // metadata and still verifies, 500 leaves the release unchecked. A signature of 4097 characters
  // gets the same message as a missing one.
  const Case cases[] = {
      {"no key pinned", " \n\n", sums, signature, manifest, Kind::kNotChecked,
       "no signing key pinned (tavrel login pins it)"},
      {"a key that does not read", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", sums, signature,
       manifest, Kind::kRefused, "the pinned signing key is not usable"},
      {"no checksums", key.public_pem(), {404, "no"}, signature, manifest, Kind::kNotChecked,
       base + ": the signed checksums could not be read"},
      {"a branch build without a signature", key.public_pem(), sums, {404, "no"}, manifest, Kind::kNotChecked,
       base + ": the signed checksums could not be read"},
      {"a signature over its limit", key.public_pem(), sums, {200, std::string(4097, 'A'), "text/plain"}, manifest,
       Kind::kNotChecked, base + ": the signed checksums could not be read"},
      {"another key's signature", key.public_pem(), sums, {200, stranger.sign_base64(files.sums), "text/plain"},
       manifest, Kind::kRefused, base + "/SHA256SUMS does not carry a valid signature of the pinned key"},
      {"checksums that are not UTF-8", key.public_pem(), {200, bad_utf8, "text/plain"},
       {200, key.sign_base64(bad_utf8), "text/plain"}, manifest, Kind::kRefused,
       "invalid utf-8 sequence of 2 bytes from index 73"},
      {"checksums cut inside a character", key.public_pem(), {200, other_sums + "\xf0\x9f", "text/plain"},
       {200, key.sign_base64(other_sums + "\xf0\x9f"), "text/plain"}, manifest, Kind::kRefused,
       "incomplete utf-8 byte sequence from index 92"},
      {"no asset for this platform", key.public_pem(), {200, other_sums, "text/plain"},
       {200, key.sign_base64(other_sums), "text/plain"}, manifest, Kind::kRefused,
       "this platform's asset is not in the signed SHA256SUMS"},
      {"metadata the portal cannot give", key.public_pem(), sums, signature, {500, "down"}, Kind::kNotChecked,
       base + "/release.json: HTTP 500"},
      {"a release without metadata", key.public_pem(), sums, signature, {404, "no"}, Kind::kVerified, ""},
      {"a whole release", key.public_pem(), sums, signature, manifest, Kind::kVerified, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config.write("cosign.pub", c.key);
    server.on("GET", "/cli/SHA256SUMS", c.sums);
    server.on("GET", "/cli/SHA256SUMS.sig", c.signature);
    server.on("GET", "/cli/release.json", c.manifest);
    const ChannelRelease check = check_channel_release(client.get(), base, config.path());
    EXPECT_EQ(check.kind, c.kind);
    EXPECT_EQ(check.message, c.message);
    // A release must come with kVerified and with no other kind, so a caller cannot pick up data
    // that was refused or not checked.
    EXPECT_EQ(check.release.has_value(), c.kind == Kind::kVerified);
  }
  // The last case left a readable key pinned, so this message comes from the null client, which
  // ends in the same text as an unusable key.
  EXPECT_EQ(check_channel_release(nullptr, base, config.path()).message, "the pinned signing key is not usable");

  // The check reads the signed release notes as its last request; they never decide it.
  const std::string notes = R"({"format":1,"source_sha":")" + std::string(40, 'a') + R"(","notes":[]})";
  const testing::ReleaseFiles with_notes = testing::sign_release(key, fields, {{"release-notes.json", sha256_hex(notes)}});
  server.on("GET", "/cli/SHA256SUMS", testing::Reply{200, with_notes.sums, "text/plain"});
  server.on("GET", "/cli/SHA256SUMS.sig", testing::Reply{200, with_notes.signature, "text/plain"});
  server.on("GET", "/cli/release.json", testing::Reply{200, with_notes.manifest, "application/json"});
  server.on("GET", "/cli/release-notes.json", testing::Reply{200, notes, "application/json"});
  const ChannelRelease noted = check_channel_release(client.get(), base, config.path());
  EXPECT_EQ(noted.kind, Kind::kVerified);
  ASSERT_TRUE(noted.notes.has_value());
  EXPECT_EQ(noted.notes->source_sha, std::string(40, 'a'));
  // Only the served notes change, while the signed sums keep the digest of the earlier ones. The
  // notes are dropped and the release stays verified.
  server.on("GET", "/cli/release-notes.json", testing::Reply{200, "not the signed notes", "application/json"});
  const ChannelRelease unnoted = check_channel_release(client.get(), base, config.path());
  EXPECT_EQ(unnoted.kind, Kind::kVerified);
  EXPECT_FALSE(unnoted.notes.has_value());
}

}  // namespace
}  // namespace tavrel
