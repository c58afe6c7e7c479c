/*
 * Runs the receipt checks on real files: a fixture signs a release whose one asset is the test
 * executable, and table rows then alter the receipt, the executable or the update's arguments
 * before the check is called. The first test covers the inspection and its yes-or-no companion,
 * the second the update's decision with its warnings and changed arguments, the third the pin
 * file. A row gets a fresh fixture with its own directory and key, so rows cannot affect each
 * other. The fixture starts without a receipt, and a row that wants one has to write it.
 */
#include "cli/src/services/release/receipt_checks.hpp"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "testing/release_signer.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using nlohmann::ordered_json;
using testing::ManifestFields;

// An installed executable beside its receipt, with the release it came from signed by `key`.
class Installed {
 public:
  // The asset digest has to be in `fields_` before signing, since the signed release is made from
  // those fields. The executable then gets the same bytes, so it matches its release until
  // `write_exe` changes it. No receipt is written here, which is why a row that arranges nothing
  // counts as missing.
  Installed() {
    fields_.assets = {{std::string(platform_asset()), sha256_hex(kBytes)}};
    files_ = testing::sign_release(key_, fields_);
    exe_ = dir_.write("bin/tavrel", kBytes);
  }
  // Used twice, hashed as the platform's asset and written as the executable; the two uses must
  // stay equal or no row could verify.
  static constexpr std::string_view kBytes = "the signed build";

  const std::filesystem::path& exe() const { return exe_; }
  std::filesystem::path receipt() const { return promotion_receipt_path(exe_); }
  std::string pem() const { return key_.public_pem(); }
  SigningKey key() const { return *parse_signing_key(key_.public_pem()); }
  const testing::TestKey& signer() const { return key_; }
  const ManifestFields& fields() const { return fields_; }
  const testing::ReleaseFiles& files() const { return files_; }

  // Returned as parsed JSON so that a case can change one field and dump it again while the rest
  // stays as signed. `ordered_json` keeps the keys in their order through that round trip.
  ordered_json receipt_json(std::string_view action = "promote", const char* reason = nullptr) const {
    return ordered_json::parse(testing::receipt_text(files_, files_, fields_, action, reason));
  }
  // The literal path must stay what `promotion_receipt_path` gives for `bin/tavrel`, otherwise the
  // checks would find no receipt.
  void write_receipt(const std::string& text) { dir_.write("bin/tavrel.promotion.json", text); }
  // Replaces the executable without signing again, so bytes other than `kBytes` no longer match
  // the signed asset.
  void write_exe(std::string_view bytes) { dir_.write("bin/tavrel", bytes); }
  testing::TempDir& dir() { return dir_; }

 private:
  testing::TempDir dir_;
  testing::TestKey key_;
  ManifestFields fields_;
  // Signed once from `fields_` in the constructor; a later change to the fields would not reach
  // these files, and `receipt_json` passes both.
  testing::ReleaseFiles files_;
  std::filesystem::path exe_;
};

// A missing receipt is a successful inspection with its own state, yet `installed_binary_verifies`
// must say false for it. The table therefore keeps three outcomes apart: a verified state, the
// missing state and a failure.
TEST(InstalledReceipt, InspectsWhatLiesBesideTheExecutable) {
  struct Case {
    std::string name;
    std::function<void(Installed&)> arrange;
    std::optional<InstalledReceiptState> state;  // none: the inspection fails
    std::string error;                           // after "<receipt>: " unless it starts with "/"
  };
  const std::vector<Case> cases = {
      {"missing", [](Installed&) {}, InstalledReceiptState::kMissing, ""},
      {"verified", [](Installed& i) { i.write_receipt(i.receipt_json().dump(2) + "\n"); }, InstalledReceiptState::kVerified, ""},
      {"bootstrap", [](Installed& i) { i.write_receipt(i.receipt_json("bootstrap", "first receipt").dump(2)); },
       InstalledReceiptState::kBootstrap, ""},
      {"trailing white space", [](Installed& i) { i.write_receipt(i.receipt_json().dump() + " \t\r\n"); },
       InstalledReceiptState::kVerified, ""},
      {"trailing garbage", [](Installed& i) { i.write_receipt(i.receipt_json().dump() + "\n}"); }, std::nullopt,
       "invalid promotion receipt: trailing characters"},
      {"tampered receipt",
       [](Installed& i) {
         // Only the manifest text changes; the checksums and signature stay as signed, so the
         // expected error is the disagreement between manifest and checksums. The version must
         // occur in the manifest, because `replace` throws when `find` returns npos.
         auto r = i.receipt_json();
         std::string manifest = r["installed"]["manifest"];
         manifest.replace(manifest.find("1.4.0"), 5, "9.9.9");
         r["installed"]["manifest"] = manifest;
         i.write_receipt(r.dump());
       },
       std::nullopt, "release receipt metadata does not match its signed checksums"},
      {"format 2",
       [](Installed& i) {
         // The signed parts stay intact here, so nothing but the receipt's own format number can
         // cause the failure.
         auto r = i.receipt_json();
         r["format"] = 2;
         i.write_receipt(r.dump());
       },
       std::nullopt, "unsupported promotion receipt format"},
      {"binary mismatch",
       [](Installed& i) {
         // The receipt itself is genuine and only the executable differs, so the message names the
         // executable; the leading "/" in the expected text marks that.
         i.write_receipt(i.receipt_json().dump());
         i.write_exe("a local build");
       },
       std::nullopt, "/: installed binary does not match its verified release receipt"},
      {"link",
       [](Installed& i) {
         // The link leads to a receipt that would verify, so the row fails only because links are
         // not followed.
         auto real = i.dir().write("elsewhere.json", i.receipt_json().dump());
         std::filesystem::create_symlink(real, i.receipt());
       },
       std::nullopt, "promotion receipt is not a regular file"},
      {"directory", [](Installed& i) { std::filesystem::create_directories(i.receipt()); }, std::nullopt,
       "promotion receipt is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed installed;
    c.arrange(installed);
    auto inspection = inspect_installed_receipt(installed.exe(), installed.pem());
    EXPECT_EQ(installed_binary_verifies(installed.exe(), installed.pem()),
              c.state && *c.state != InstalledReceiptState::kMissing);
    if (c.state) {
      ASSERT_TRUE(inspection.has_value()) << inspection.error();
      EXPECT_EQ(inspection->state, *c.state);
      EXPECT_EQ(inspection->verified.has_value(), *c.state != InstalledReceiptState::kMissing);
      if (inspection->verified) {
        // The digest is that of the original bytes, as a verified state is possible only while the
        // executable still holds them.
        EXPECT_EQ(inspection->verified->digest, sha256_hex(Installed::kBytes));
      }
      continue;
    }
    ASSERT_FALSE(inspection.has_value());
    // The "/" is a marker and is dropped: "/: installed binary ..." becomes "<exe>: installed
    // binary ...", while other texts get "<receipt>: " in front.
    const std::string want = c.error.starts_with("/") ? installed.exe().string() + c.error.substr(1)
                                                      : installed.receipt().string() + ": " + c.error;
    // Only the start is compared, so a message may go on with more detail.
    EXPECT_TRUE(inspection.error().starts_with(want)) << inspection.error();
  }
  Installed installed;
  // What the inspection reports as a state is an error to this lower-level call, since it has no
  // receipt to return.
  EXPECT_EQ(read_verified_receipt(installed.exe(), installed.key()).error(),
            installed.receipt().string() + ": promotion receipt is missing");
  // There is no receipt beside this executable either, so getting the key's message shows that the
  // key is parsed before the lookup.
  EXPECT_EQ(inspect_installed_receipt(installed.exe(), "-----BEGIN PUBLIC KEY-----\n").error(), "not a PUBLIC KEY PEM");
  EXPECT_EQ(hash_installed_binary(installed.dir().path() / "none", {}).error(),
            (installed.dir().path() / "none").string() + ": cannot hash installed binary");
}

// Each row sets up a receipt and an executable, then checks four results: failure or not, whether
// a receipt is handed back, what was printed and what became of `bootstrap_reason`.
TEST(InstalledReceipt, TheUpdateDecidesAboutAReceiptThatNoLongerVerifies) {
  // The signed release does not list this digest. An executable with these bytes thus fails its
  // receipt but equals what the channel publishes, which is the case the update repairs.
  const std::string published = sha256_hex("the published build");
  struct Case {
    std::string name;
    bool receipt = true;
    bool tampered = false;
    std::string bytes{Installed::kBytes};
    UpdateArgs args;
    int code = 0;  // the failure's exit code, 0 when it goes on
    // Whether the successful result holds a receipt; going on without one is a success too.
    bool kept = false;
    // Looked for anywhere in the output; an empty text demands that nothing was printed at all.
    std::string warning;
    std::optional<std::string> bootstrap_reason;
  };
  UpdateArgs bootstrap;
  bootstrap.bootstrap_reason = "reset";
  UpdateArgs adopt;
  adopt.adopt_with_app = "Tavrel 2.0";
  // The same adoption with `check` set: it must leave `bootstrap_reason` unset, where the plain
  // adoption fills it in.
  UpdateArgs adopt_check = adopt;
  adopt_check.check = true;
  const std::vector<Case> cases = {
      {"no receipt", false, false, std::string(Installed::kBytes), {}, 0, false, "", std::nullopt},
      {"verified", true, false, std::string(Installed::kBytes), {}, 0, true, "", std::nullopt},
      {"replaced by the published bytes", true, false, "the published build", {}, 0, true,
       ": replaced outside tavrel update, repaired from its signed high-water", std::nullopt},
      {"replaced by other bytes", true, false, "a local build", {}, 8, false, "", std::nullopt},
      {"replaced, the desktop installer adopts it", true, false, "a local build", adopt, 0, true,
       ": replaced outside tavrel update, repaired from its signed high-water", std::nullopt},
      {"tampered receipt", true, true, std::string(Installed::kBytes), {}, 8, false, "", std::nullopt},
      {"tampered receipt, explicit bootstrap", true, true, std::string(Installed::kBytes), bootstrap, 0, false,
       "existing promotion receipt could not be trusted; explicit bootstrap will reset it: ", "reset"},
      {"adopted without a receipt", false, false, "a local build", adopt, 0, false, "",
       "installed by the Tavrel desktop installer (Tavrel 2.0)"},
      {"adopted without a receipt, already the published bytes", false, false, "the published build", adopt, 0, false,
       "", std::nullopt},
      {"adopted without a receipt, only checking", false, false, "a local build", adopt_check, 0, false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Installed installed;
    if (c.receipt) {
      auto r = installed.receipt_json();
      // A well-formed signature by the right key, but over another text, so it is the verification
      // that fails and not the decoding.
      if (c.tampered) r["installed"]["signature"] = installed.signer().sign_base64("something else");
      installed.write_receipt(r.dump(2));
    }
    installed.write_exe(c.bytes);
    // Both streams are captured and joined below, so the row does not fix which of them carries
    // the warning.
    StringWriter out, err;
    Output output(out, err, true);
    // A copy, because the call may write `bootstrap_reason` into its arguments and the table is
    // const.
    UpdateArgs args = c.args;
    auto decided = decide_installed_receipt(output, installed.exe(), installed.key(), published, args);
    if (c.code) {
      ASSERT_FALSE(decided.has_value());
      EXPECT_EQ(decided.error().code, c.code);
      EXPECT_EQ(decided.error().next, "use --bootstrap-reason only after checking why the installed receipt is invalid");
      continue;
    }
    ASSERT_TRUE(decided.has_value()) << decided.error().message;
    EXPECT_EQ(decided->has_value(), c.kept);
    EXPECT_EQ(args.bootstrap_reason, c.bootstrap_reason);
    if (c.warning.empty()) {
      EXPECT_EQ(out.text() + err.text(), "");
    } else {
      EXPECT_NE((out.text() + err.text()).find(c.warning), std::string::npos) << out.text() << err.text();
    }
  }
}

// An empty pin file gives an empty reason, not none: the difference matters because a readable pin
// file stops the updater whatever it says.
TEST(InstalledReceipt, PinReasonIsTheFirstLineTrimmed) {
  testing::TempDir dir;
  const auto exe = dir.write("tavrel", "x");
  EXPECT_EQ(read_pin_reason(exe), std::nullopt);
  dir.write("tavrel.pin", "  keep 1.2 for the demo \nsecond line\n");
  EXPECT_EQ(read_pin_reason(exe), "keep 1.2 for the demo");
  dir.write("tavrel.pin", "");
  EXPECT_EQ(read_pin_reason(exe), "");
  // The bytes FF and FE never occur in UTF-8, so the reason is none even though the line starts
  // with readable text.
  dir.write("tavrel.pin", "keep \xff\xfe\n");
  EXPECT_EQ(read_pin_reason(exe), std::nullopt);
}

}  // namespace
}  // namespace tavrel
