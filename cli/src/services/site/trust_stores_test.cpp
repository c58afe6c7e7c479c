// Trust of the site authority: NSS databases with the real `certutil` on temporary sql:
// databases, the Windows store and Firefox's user.js through the scripted runner.

#include "cli/src/services/site/trust_stores.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/services/site/site_material.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/vm_fake.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::EnvBuilder;
using testing::FakeAnswer;
using testing::FakeRunner;
using testing::TempDir;

// One fixed time goes into both authorities, so making them does not depend on the clock of the
// machine that runs the tests.
constexpr std::int64_t kNow = 1797465599;

// Both certificates are made once, on the first call, and shared by the tests in this program.
// They have the same VM name, host name and time, so tests can swap one for the other under one
// nickname. Any `which` other than 0 gives the second.
const Kept& authority(int which) {
  static const Kept a = *make_site_certificate("dev1", {"site.tavrel.internal"}, kNow);
  static const Kept b = *make_site_certificate("dev1", {"site.tavrel.internal"}, kNow);
  return which == 0 ? a : b;
}

// The states keep the order of the record's stores, so comparing the result with a list also
// checks the order in which stores were handled.
std::vector<std::string> states(const json& trust) {
  std::vector<std::string> out;
  for (const auto& s : trust["stores"]) out.push_back(s["state"]);
  return out;
}

// Catches what the code prints and warns about. The two writers stand before `out` because members
// are initialised in declaration order and `out` is built from them.
struct Sink {
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
};

// A home with two real NSS databases: Chrome's and one Firefox profile's.
struct NssHome {
  TempDir home;
  EnvBuilder env;
  LocalRunner runner;
  TrustTarget target;
  // Set by each call of `trust`, so it is empty until the first one. Later steps pass it on to
  // calls they make themselves.
  fs::path ca_file;

  // The comma expression takes over the real PATH before the environment is built, so that the
  // runner can find the installed certutil. `env` has to be declared before `runner` for this to
  // work.
  NssHome() : runner((env.inherit("PATH"), env.build())) {
    make_db(".pki/nssdb");
    make_db(".mozilla/firefox/abc.default");
    target.kind = TrustTarget::Kind::kNss;
    target.folder = home.path().string();
    target.folder_set = true;
    target.runner = &runner;
  }
  // Returns void because gtest's ASSERT_ macros need that. A failed assertion leaves only this
  // function, so the constructor still goes on with the next database.
  void make_db(std::string_view relative) {
    const auto dir = home.mkdir(relative);
    // `-N` creates a new database, and `--empty-password` keeps certutil from asking for a
    // password, which would stall an unattended run.
    auto r = runner.run_program("certutil", {"-N", "-d", "sql:" + dir.string(), "--empty-password"});
    ASSERT_TRUE(r && r->success) << (r ? r->stderr_text : "certutil did not start");
  }
  // Writes the certificate to a file first, so that the PEM text and the file handed to
  // `trust_site_ca` hold the same authority.
  json trust(const Kept& kept) {
    ca_file = home.write("ca.crt", kept.ca_cert);
    Sink sink;
    return trust_site_ca(target, "dev1", kept.ca_cert, ca_file, sink.out);
  }
  // The certificate stored under the VM's nickname in one database, as PEM.
  std::string stored(std::string_view relative) {
    // `-a` prints the certificate as PEM. A run that fails, as it does when the nickname is not in
    // the database, gives an empty string, and the removal check below relies on that.
    auto r = runner.run_program("certutil", nss_certutil_args(home.file(relative), {"-L", "-n", "Tavrel VM dev1 site CA", "-a"}));
    return r && r->success ? r->stdout_text : std::string();
  }
};

// The steps share one home and build on each other: add, find present, replace, remove, find
// absent. Moving one changes what the next one starts from.
TEST(NssTrust, AddPresentReplaceAndRemoveWithRealCertutil) {
  NssHome h;
  json first = h.trust(authority(0));
  EXPECT_EQ(first["state"], "added") << first.dump();
  EXPECT_EQ(first["store"], "nss");
  EXPECT_EQ(states(first), (std::vector<std::string>{"added", "added"}));
  EXPECT_EQ(first["restart"], json({"Chrome / Chromium", "Firefox (abc.default)"}));
  // The record carries a command only for stores that are not fine, and here both were added.
  EXPECT_FALSE(first.contains("command"));
  EXPECT_NE(h.stored(".pki/nssdb").find("BEGIN CERTIFICATE"), std::string::npos);

  json again = h.trust(authority(0));
  EXPECT_EQ(again["state"], "present") << again.dump();
  // Only browsers whose store changed need a restart, so a second run with the same authority
  // lists none.
  EXPECT_EQ(again["restart"], json::array());

  // A new authority of a VM with the same name replaces the old one under the nickname.
  json replaced = h.trust(authority(1));
  EXPECT_EQ(replaced["state"], "added") << replaced.dump();
  // Asks about one database directly. "present" here shows that the second authority itself is
  // stored, not just some certificate under the nickname. The label "x" plays no part in the
  // lookup.
  EXPECT_EQ(trust_nss_database(h.runner, {"x", h.home.file(".pki/nssdb")}, "dev1", authority(1).ca_cert, h.ca_file)["state"],
            "present");

  json removed = untrust_site_ca(h.target, "dev1", authority(1).ca_cert);
  EXPECT_EQ(removed["state"], "removed") << removed.dump();
  EXPECT_EQ(states(removed), (std::vector<std::string>{"removed", "removed"}));
  EXPECT_EQ(h.stored(".pki/nssdb"), "");
  // Removing what is already gone is no failure, so a removal can be repeated.
  json gone = untrust_site_ca(h.target, "dev1", authority(1).ca_cert);
  EXPECT_EQ(gone["state"], "absent") << gone.dump();
}

TEST(NssTrust, FindsEveryBrowsersDatabaseOnce) {
  TempDir home;
  home.mkdir(".pki/nssdb");
  home.mkdir(".var/app/org.chromium.Chromium/.pki/nssdb");
  home.mkdir(".var/app/io.example.Browser/data/pki/nssdb");
  // The cert9.db files are empty: a profile is found by the file's name and type, not by its
  // content.
  home.write(".var/app/org.mozilla.firefox/.mozilla/firefox/p1/cert9.db", "");
  home.mkdir("snap/firefox/current/.pki/nssdb");
  home.write("snap/firefox/common/.mozilla/firefox/s1/cert9.db", "");
  home.write(".mozilla/firefox/b.second/cert9.db", "");
  home.write(".mozilla/firefox/a.first/cert9.db", "");
  home.mkdir(".mozilla/firefox/c.folder/cert9.db");  // a folder of that name: no database
  home.mkdir(".mozilla/firefox/d.empty");
  // The link is made under a spare name and then moved into place, because a symlink cannot be
  // created where a folder already stands. `fs::remove` works on that folder because it is empty.
  fs::create_directory_symlink(home.file(".pki/nssdb"), home.file("snap/firefox/current/.pki/linked"));
  fs::remove(home.file("snap/firefox/current/.pki/nssdb"));
  fs::rename(home.file("snap/firefox/current/.pki/linked"), home.file("snap/firefox/current/.pki/nssdb"));

  std::vector<std::pair<std::string, std::string>> got;
  // `fs::relative` resolves links, so a second listing through the snap link would show up here as
  // another `.pki/nssdb` entry and break the comparison.
  for (const auto& db : find_nss_databases(home.path()))
    got.emplace_back(db.label, fs::relative(db.folder, home.path()).string());
  // Sorting shows in the order: io.example comes before org.chromium, and a.first before b.second,
  // although both pairs were created the other way round. c.folder and d.empty must not appear.
  const std::vector<std::pair<std::string, std::string>> want{
      {"Chrome / Chromium", ".pki/nssdb"},
      {"io.example.Browser (flatpak)", ".var/app/io.example.Browser/data/pki/nssdb"},
      {"Chromium (flatpak)", ".var/app/org.chromium.Chromium/.pki/nssdb"},
      {"Firefox (flatpak) (p1)", ".var/app/org.mozilla.firefox/.mozilla/firefox/p1"},
      // snap/firefox/current/.pki/nssdb links to ~/.pki/nssdb: listed once, first label wins.
      {"Firefox (snap) (s1)", "snap/firefox/common/.mozilla/firefox/s1"},
      {"Firefox (a.first)", ".mozilla/firefox/a.first"},
      {"Firefox (b.second)", ".mozilla/firefox/b.second"},
  };
  EXPECT_EQ(got, want);
}

TEST(NssTrust, WithoutCertutilOrDatabasesThePersonIsToldWhatToRun) {
  TempDir home;
  home.mkdir(".pki/nssdb");
  home.write(".mozilla/firefox/p/cert9.db", "");
  FakeRunner runner;  // no certutil on PATH
  TrustTarget target{TrustTarget::Kind::kNss, home.path().string(), true, &runner};
  Sink sink;
  // This file need not exist: with no certutil to run, its path only ends up in the text of the
  // commands.
  const fs::path ca = "/vms/site-cert/dev1.crt";
  json trust = trust_site_ca(target, "dev1", authority(0).ca_cert, ca, sink.out);
  EXPECT_EQ(trust["state"], "manual");
  EXPECT_EQ(states(trust), (std::vector<std::string>{"manual", "manual"}));
  // One command per store, joined by a line feed in the order the databases were found, ready to
  // be pasted into a shell.
  EXPECT_EQ(trust["command"], "certutil -d sql:" + home.file(".pki/nssdb").string() +
                                  " -A -t C,, -n 'Tavrel VM dev1 site CA' -i '/vms/site-cert/dev1.crt'\n"
                                  "certutil -d sql:" + home.file(".mozilla/firefox/p").string() +
                                  " -A -t C,, -n 'Tavrel VM dev1 site CA' -i '/vms/site-cert/dev1.crt'");
  // Both stores give the same reason, and the summary takes only the first one.
  EXPECT_EQ(trust["reason"], "no certutil (nss-tools): tavrel setup --vm installs it, or trust it by hand");
  // Having to trust by hand is told through the record alone. The warning belongs to the Windows
  // store's failure.
  EXPECT_TRUE(sink.out.warnings().empty());
  // Without certutil the removal reports "absent" and not "failed", so it does not hold up whoever
  // waits for the removal.
  EXPECT_EQ(untrust_site_ca(target, "dev1", authority(0).ca_cert)["state"], "absent");

  TempDir empty;
  target.folder = empty.path().string();
  // With no database at all the state is "manual", although summing up an empty list on its own
  // gives "present" (see the first case of StoreSummary). The command then names `~/.pki/nssdb`
  // under the home, which does not exist here.
  json none = trust_site_ca(target, "dev1", authority(0).ca_cert, ca, sink.out);
  EXPECT_EQ(none, json({{"state", "manual"},
                        {"store", "nss"},
                        {"restart", json::array()},
                        {"stores", json::array()},
                        {"command", "certutil -d sql:" + empty.path().string() +
                                        "/.pki/nssdb -A -t C,, -n 'Tavrel VM dev1 site CA' -i '/vms/site-cert/dev1.crt'"},
                        {"reason", "no browser's NSS database found here: trust it by hand"}}));
}

TEST(NssTrust, AFailedAddIsManualWithCertutilsReason) {
  FakeRunner runner;
  runner.add_program("certutil", "/usr/bin/certutil");
  // `args[2]` is the operation, because `nss_certutil_args` puts "-d" and "sql:<folder>" in front
  // of it. The failing `-L` reads as "not stored yet", so the add is tried next.
  runner.on_match("certutil", [](const testing::FakeCall& c) { return c.args[2] == "-L"; }, FakeAnswer::exit(255));
  runner.on_match("certutil", [](const testing::FakeCall& c) { return c.args[2] == "-A"; },
                  FakeAnswer::exit(255, "", "certutil: could not authenticate to token"));
  json r = trust_nss_database(runner, {"Chrome / Chromium", "/h/.pki/nssdb"}, "dev1", authority(0).ca_cert, "/c.crt");
  EXPECT_EQ(r["state"], "manual");
  // What certutil wrote to its error output becomes the reason word for word.
  EXPECT_EQ(r["reason"], "certutil: could not authenticate to token");
  // The failed list run deletes nothing.
  EXPECT_EQ(runner.calls_to("certutil").size(), 2u);
}

TEST(StoreSummary, FoldsTrustAndRemovalRecords) {
  // `command` and `reason` are left out when not given, as in the records of stores that are fine.
  auto rec = [](const char* state, const char* browser, const char* command = nullptr, const char* reason = nullptr) {
    json r{{"state", state}, {"store", "nss"}, {"browser", browser}};
    if (command) r["command"] = command;
    if (reason) r["reason"] = reason;
    return r;
  };
  struct Case {
    std::vector<json> records;
    // Chooses the three state words passed in: "removed", "absent", "failed" for a removal, else
    // "added", "present", "manual".
    bool removing;
    json want;
  } cases[] = {
      {{}, false, {{"state", "present"}, {"restart", json::array()}}},
      {{rec("added", "A"), rec("present", "B")}, false, {{"state", "added"}, {"restart", {"A"}}}},
      {{rec("added", "A"), rec("manual", "B", "cmd-b", "why-b")},
       false,
       {{"state", "partial"}, {"restart", {"A"}}, {"command", "cmd-b"}, {"reason", "why-b"}}},
      {{rec("manual", "A", "cmd-a", "why-a"), rec("manual", "B", "cmd-b", "why-b")},
       false,
       {{"state", "manual"}, {"restart", json::array()}, {"command", "cmd-a\ncmd-b"}, {"reason", "why-a"}}},
      {{rec("removed", "A"), rec("absent", "B")}, true, {{"state", "removed"}, {"restart", {"A"}}}},
      {{rec("absent", "A")}, true, {{"state", "absent"}, {"restart", json::array()}}},
  };
  for (const auto& c : cases) {
    json got = c.removing ? summarize_store_results("nss", c.records, "removed", "absent", "failed")
                          : summarize_store_results("nss", c.records, "added", "present", "manual");
    // `store` and `stores` follow from the input in each case, so they are filled in here and the
    // table lists only what differs. The records must come back unchanged and in order.
    json want = c.want;
    want["store"] = "nss";
    want["stores"] = c.records;
    EXPECT_EQ(got, want);
  }
  // B has neither command nor reason, which the summary must cope with. The two lookups below then
  // split the same stores by state.
  json partial = summarize_store_results("nss", {rec("added", "A"), rec("manual", "B"), rec("present", "C")},
                                         "added", "present", "manual");
  EXPECT_EQ(browsers_in_states(partial, {"added", "present"}), "A, C");
  EXPECT_EQ(browsers_in_states(partial, {"manual", "failed"}), "B");
}

// The Windows store through the scripted runner; APPDATA is a temporary folder with profiles.
struct WindowsStore {
  TempDir appdata;
  FakeRunner runner;
  TrustTarget target{TrustTarget::Kind::kWindowsUser, "", true, &runner};
  Sink sink;
  // Computed with the function under test, so the scripted commands and the expected records agree
  // on the same digits.
  std::string thumbprint = *site_ca_thumbprint(authority(0).ca_cert);
  WindowsStore() { target.folder = appdata.path().string(); }

  // The arguments of a lookup by thumbprint in the Root store: with `-user` in this user's store,
  // without it in the machine's.
  std::vector<std::string> verify(bool user) {
    std::vector<std::string> a;
    if (user) a.push_back("-user");
    a.insert(a.end(), {"-verifystore", "Root", thumbprint});
    return a;
  }
  // Nothing opens this Windows path. It is only passed on to the scripted certutil.
  json trust() { return trust_site_ca(target, "dev1", authority(0).ca_cert, "C:\\vms\\site-cert\\dev1.crt", sink.out); }
  // The argument lists in call order, so a test can check both how many calls were made and which
  // came last.
  std::vector<std::vector<std::string>> certutil_calls() {
    std::vector<std::vector<std::string>> out;
    for (const auto& c : runner.calls_to("certutil")) out.push_back(c.args);
    return out;
  }
};

TEST(WindowsTrust, VerifyAddAndVerifyAgain) {
  {
    WindowsStore w;  // already in the user store
    w.runner.on("certutil", w.verify(true), FakeAnswer::ok());
    EXPECT_EQ(w.trust(), json({{"state", "present"}, {"store", "windows-user"}, {"thumbprint", w.thumbprint},
                              {"restart", json::array()}}));
    // Finding it in the user's store ends the search: the machine's store is not asked and nothing
    // is added.
    EXPECT_EQ(w.certutil_calls().size(), 1u);
  }
  {
    WindowsStore w;  // only in the machine's store
    w.runner.on("certutil", w.verify(true), FakeAnswer::exit(1));
    w.runner.on("certutil", w.verify(false), FakeAnswer::ok());
    EXPECT_EQ(w.trust()["state"], "present");
    // The user's store is asked first, then the machine's. A hit in either one makes an add
    // needless.
    EXPECT_EQ(w.certutil_calls().size(), 2u);
  }
  {
    WindowsStore w;  // added after the person's Yes
    // The trailing 1 limits this answer to one use, so the same lookup after the add gets the
    // later, successful answer. Without the limit the certificate would look missing after the add
    // too.
    w.runner.on("certutil", w.verify(true), FakeAnswer::exit(1), 1);
    w.runner.on("certutil", w.verify(false), FakeAnswer::exit(1));
    w.runner.on("certutil", {"-user", "-addstore", "Root", "C:\\vms\\site-cert\\dev1.crt"}, FakeAnswer::ok());
    w.runner.on("certutil", w.verify(true), FakeAnswer::ok());
    EXPECT_EQ(w.trust()["state"], "added");
    // "added" rests on this last lookup and not only on the exit code of `-addstore`.
    EXPECT_EQ(w.certutil_calls().back(), w.verify(true));
    EXPECT_TRUE(w.sink.out.warnings().empty());
  }
}

TEST(WindowsTrust, FailuresAreRecordsWithTheWarning) {
  struct Case {
    const char* what;
    std::function<void(WindowsStore&)> script;
    std::string reason;
  } cases[] = {
      {"no certutil", [](WindowsStore& w) { w.runner.on_any("certutil", FakeAnswer::not_started()); },
       "certutil did not start"},
      {"answered No",
       [](WindowsStore& w) {
         // The lookups are scripted with exact arguments, so `on_any` is left to answer the
         // `-addstore` call.
         w.runner.on("certutil", w.verify(true), FakeAnswer::exit(1));
         w.runner.on("certutil", w.verify(false), FakeAnswer::exit(1));
         w.runner.on_any("certutil", FakeAnswer::exit(2, "", "CertUtil: The operation was canceled by the user."));
       },
       "not trusted (CertUtil: The operation was canceled by the user.): Windows asked to add it and was not answered Yes"},
      {"not found after the add",
       [](WindowsStore& w) {
         w.runner.on("certutil", w.verify(true), FakeAnswer::exit(1));
         w.runner.on("certutil", w.verify(false), FakeAnswer::exit(1));
         // The add reports success, yet the lookups still exit with 1. The record must then be
         // "failed", with the missing certificate as the reason.
         w.runner.on_any("certutil", FakeAnswer::ok());
       },
       "not trusted (the certificate is not in the store): Windows asked to add it and was not answered Yes"},
  };
  for (auto& c : cases) {
    WindowsStore w;
    // A real profile is there, so that the missing user.js checked below shows the failure stopped
    // the Firefox step and not that there was nothing to do.
    w.appdata.write("Mozilla/Firefox/Profiles/p1/prefs.js", "");
    c.script(w);
    json got = w.trust();
    EXPECT_EQ(got, json({{"state", "failed"}, {"store", "windows-user"}, {"thumbprint", w.thumbprint},
                         {"reason", c.reason}, {"restart", json::array()}}))
        << c.what;
    // Exactly one warning is given, and it carries the same reason as the record.
    ASSERT_EQ(w.sink.out.warnings().size(), 1u) << c.what;
    EXPECT_EQ(w.sink.out.warnings()[0], "site certificate CA was not trusted on this PC (" + c.reason +
                                            "): the browser will warn until you run `tavrel vm up` and accept the certificate");
    EXPECT_FALSE(w.appdata.exists("Mozilla/Firefox/Profiles/p1/user.js")) << c.what;
  }
  WindowsStore w;
  // Text without a certificate has no thumbprint, so the record leaves that field out and certutil
  // is not run at all.
  json not_cert = trust_site_ca(w.target, "dev1", "no certificate here", "C:\\x.crt", w.sink.out);
  EXPECT_EQ(not_cert, json({{"state", "failed"}, {"store", "windows-user"}, {"reason", "the CA is not a certificate"},
                            {"restart", json::array()}}));
  EXPECT_TRUE(w.runner.calls().empty());
}

TEST(WindowsTrust, FirefoxProfilesFollowTheWindowsStore) {
  WindowsStore w;
  w.runner.on("certutil", w.verify(true), FakeAnswer::ok());
  w.appdata.write("Mozilla/Firefox/Profiles/a.set/prefs.js", "");
  w.appdata.write("Mozilla/Firefox/Profiles/a.set/user.js", "user_pref(\"security.enterprise_roots.enabled\", true);\n");
  // There is no prefs.js here. The cert9.db alone makes it a profile, and having no user.js yet,
  // it gets a new one.
  w.appdata.write("Mozilla/Firefox/Profiles/b.new/cert9.db", "");
  w.appdata.mkdir("Mozilla/Firefox/Profiles/c.none/prefs.js");  // a folder: not a profile
  json got = w.trust();
  // The Windows store itself was "present". One changed profile is enough to make the whole record
  // "added".
  EXPECT_EQ(got["state"], "added") << got.dump();
  EXPECT_EQ(got["thumbprint"], w.thumbprint);
  // The Windows store comes first, then the profiles sorted by path: a.set already had the
  // setting, b.new got it.
  EXPECT_EQ(states(got), (std::vector<std::string>{"present", "present", "added"}));
  EXPECT_EQ(got["stores"][0]["store"], "windows-user");
  EXPECT_EQ(got["restart"], json({"Firefox (b.new)"}));
  EXPECT_EQ(w.appdata.read("Mozilla/Firefox/Profiles/b.new/user.js"),
            "user_pref(\"security.enterprise_roots.enabled\", true);\n");
  EXPECT_FALSE(w.appdata.exists("Mozilla/Firefox/Profiles/c.none/user.js"));

  // A user.js that cannot be written makes the trust partial with that profile's reason.
  WindowsStore p;
  p.runner.on("certutil", p.verify(true), FakeAnswer::ok());
  p.appdata.write("Mozilla/Firefox/Profiles/x/prefs.js", "");
  // The link leads into a folder that does not exist. Reading finds no file, which is the normal
  // case of a profile without user.js, so the failure comes only with the write.
  fs::create_symlink("nowhere/user.js", p.appdata.file("Mozilla/Firefox/Profiles/x/user.js"));
  json partial = p.trust();
  EXPECT_EQ(partial["state"], "partial") << partial.dump();
  const std::string user_js = p.appdata.file("Mozilla/Firefox/Profiles/x/user.js").string();
  // Only the start is compared, because the rest is the system's own error text.
  EXPECT_TRUE(partial["reason"].get<std::string>().starts_with("cannot write " + user_js + ": ")) << partial.dump();
}

TEST(FirefoxUserJs, TheSettingLineIsAddedOrReplacedOnce) {
  const std::string line = "user_pref(\"security.enterprise_roots.enabled\", true);";
  // `before` without a value means there is no user.js at all, unlike an empty one. The cases fix
  // these rules: an active line is replaced where it stands and keeps its CRLF, an indented one
  // that is already true stays untouched, a commented one does not count, and text without a final
  // line feed gets one before the setting is appended.
  struct Case {
    const char* what;
    std::optional<std::string> before;
    const char* state;
    std::string after;
  } cases[] = {
      {"missing", std::nullopt, "added", line + "\n"},
      {"empty", std::string(), "added", line + "\n"},
      {"false with CRLF", "a\r\nuser_pref(\"security.enterprise_roots.enabled\", false);\r\nb\n", "added",
       "a\r\n" + line + "\r\nb\n"},
      {"true, indented", "  \tuser_pref(\"security.enterprise_roots.enabled\", true);\n", "present",
       "  \tuser_pref(\"security.enterprise_roots.enabled\", true);\n"},
      {"commented out", "// user_pref(\"security.enterprise_roots.enabled\", false);\n", "added",
       "// user_pref(\"security.enterprise_roots.enabled\", false);\n" + line + "\n"},
      {"no final line feed", "user_pref(\"other\", 1);", "added", "user_pref(\"other\", 1);\n" + line + "\n"},
  };
  for (const auto& c : cases) {
    TempDir profile;
    if (c.before) profile.write("user.js", *c.before);
    json got = enable_firefox_enterprise_roots(profile.path());
    EXPECT_EQ(got["state"], c.state) << c.what;
    EXPECT_EQ(got["store"], "firefox-user-js");
    EXPECT_EQ(got["browser"], "Firefox (" + profile.path().filename().string() + ")");
    EXPECT_EQ(profile.read("user.js"), c.after) << c.what;
    // No file of this name may stay in the profile, whether or not user.js was changed.
    EXPECT_FALSE(profile.exists("user.js.tavrel")) << c.what;
  }
  TempDir bad;
  // These bytes cannot occur in UTF-8 text. Such a file is reported as unreadable and left to the
  // person.
  bad.write("user.js", "\xff\xfe");
  json r = enable_firefox_enterprise_roots(bad.path());
  EXPECT_EQ(r["state"], "manual");
  EXPECT_TRUE(r["reason"].get<std::string>().starts_with("cannot read " + bad.file("user.js").string() + ": "));
}

// user.js is the person's own file: one kept in their dotfiles behind a link stays that link and
// gets the setting where it lies, and keeps its mode.
TEST(FirefoxUserJs, ALinkedUserJsIsChangedWhereItLies) {
  TempDir home;
  home.write("dotfiles/user.js", "user_pref(\"other\", 1);\n");
  // With the usual umask a newly created file would be readable by others too, so a file written
  // anew without carrying the mode over would show in the check below.
  fs::permissions(home.file("dotfiles/user.js"), fs::perms::owner_read | fs::perms::owner_write);
  home.mkdir("profile");
  fs::create_symlink("../dotfiles/user.js", home.file("profile/user.js"));
  json got = enable_firefox_enterprise_roots(home.file("profile"));
  EXPECT_EQ(got["state"], "added") << got.dump();
  // `is_symlink` looks at the link itself, so this fails if the link was replaced by a plain file
  // with the right content.
  EXPECT_TRUE(fs::is_symlink(home.file("profile/user.js")));
  EXPECT_EQ(home.read("dotfiles/user.js"),
            "user_pref(\"other\", 1);\nuser_pref(\"security.enterprise_roots.enabled\", true);\n");
  EXPECT_EQ(fs::status(home.file("dotfiles/user.js")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  for (const auto& entry : fs::directory_iterator(home.file("profile")))
    EXPECT_EQ(entry.path().filename(), "user.js") << "no temporary left beside it";
}

// A user.js that is no plain file (a folder, a FIFO) cannot be read: the profile is left to the
// person with the system's reason, and what is there stays. A FIFO is never waited on for a writer.
TEST(FirefoxUserJs, OneThatIsNoPlainFileIsManualAndKept) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    // The errno value whose system message has to end the reason.
    int error;
  } cases[] = {
      {"a folder", [](const fs::path& at) { fs::create_directory(at); }, EISDIR},
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir profile;
    const fs::path user_js = profile.file("user.js");
    c.make(user_js);
    // Taken without following links and compared again afterwards, to show that the folder or FIFO
    // was not replaced by a file.
    const auto type = fs::symlink_status(user_js).type();
    json got;
    // The outcome has to be a record even here: an exception would break the promise that these
    // functions do not fail their caller.
    ASSERT_NO_THROW(got = enable_firefox_enterprise_roots(profile.path()));
    EXPECT_EQ(got["state"], "manual") << got.dump();
    EXPECT_EQ(got["reason"], "cannot read " + user_js.string() + ": " + std::generic_category().message(c.error));
    EXPECT_EQ(fs::symlink_status(user_js).type(), type);
    EXPECT_FALSE(profile.exists("user.js.tavrel"));
  }
}

TEST(WindowsUntrust, RemovesOnlyWhatTheUserStoreHolds) {
  WindowsStore w;
  // No thumbprint can be had from this text, so nothing can be looked up: the record is "absent"
  // and has no thumbprint field.
  EXPECT_EQ(untrust_site_ca(w.target, "dev1", "no certificate"), json({{"state", "absent"}, {"store", "windows-user"}}));
  // One failing lookup is enough for "absent". No `-delstore` is scripted yet, as none is
  // expected.
  w.runner.on("certutil", w.verify(true), FakeAnswer::exit(1), 1);
  EXPECT_EQ(untrust_site_ca(w.target, "dev1", authority(0).ca_cert),
            json({{"state", "absent"}, {"store", "windows-user"}, {"thumbprint", w.thumbprint}}));
  // This answer holds for both removals below, while the successful delete serves only the first.
  // The lookup would still find the certificate after that delete, so "removed" rests on the exit
  // code of `-delstore`.
  w.runner.on("certutil", w.verify(true), FakeAnswer::ok());
  w.runner.on("certutil", {"-user", "-delstore", "Root", w.thumbprint}, FakeAnswer::ok(), 1);
  EXPECT_EQ(untrust_site_ca(w.target, "dev1", authority(0).ca_cert)["state"], "removed");
  w.runner.on("certutil", {"-user", "-delstore", "Root", w.thumbprint}, FakeAnswer::exit(5, "", "Access is denied."));
  EXPECT_EQ(untrust_site_ca(w.target, "dev1", authority(0).ca_cert),
            json({{"state", "failed"}, {"store", "windows-user"}, {"thumbprint", w.thumbprint}, {"reason", "Access is denied."}}));
}

TEST(ForgetSiteCertificate, RemovesTheFilesUnlessTheStoresRefused) {
  testing::VmFake fake;
  EnvBuilder env;
  auto hv = select_hypervisor(true, env.build(), fake.vm);
  TempDir root;
  WindowsStore w;
  // With no certificate file there is nothing to look up, so the answer comes before any certutil
  // call.
  EXPECT_EQ(forget_site_certificate(w.target, root.path(), *hv, "dev1"), json({{"state", "none"}}));
  EXPECT_TRUE(w.runner.calls().empty());

  root.write("site-cert/dev1.crt", authority(0).ca_cert);
  root.write("site-cert/dev1.keys.dpapi", "secret");
  // When the store cannot be asked, both files must stay: the thumbprint is computed from the
  // certificate, so a later attempt needs it.
  w.runner.on("certutil", w.verify(true), FakeAnswer::not_started(), 1);
  EXPECT_EQ(forget_site_certificate(w.target, root.path(), *hv, "dev1")["state"], "failed");
  EXPECT_TRUE(root.exists("site-cert/dev1.crt"));
  EXPECT_TRUE(root.exists("site-cert/dev1.keys.dpapi"));

  // "absent" is as good as "removed" for deleting the files, since the store no longer holds the
  // authority.
  w.runner.on("certutil", w.verify(true), FakeAnswer::exit(1));
  EXPECT_EQ(forget_site_certificate(w.target, root.path(), *hv, "dev1")["state"], "absent");
  EXPECT_FALSE(root.exists("site-cert/dev1.crt"));
  EXPECT_FALSE(root.exists("site-cert/dev1.keys.dpapi"));
}

TEST(ForgetSiteCertificate, AFifoInThePlaceOfTheCertificateIsNeverOpened) {
  // The removal runs on a thread of its own; this thread opens the FIFO for writing, which
  // returns once anyone opened it for reading: the removal itself if it opened it (it would wait
  // there for ever), else the thread once the removal returned.
  testing::VmFake fake;
  EnvBuilder env;
  auto hv = select_hypervisor(false, env.build(), fake.vm);
  TempDir root;
  std::filesystem::create_directories(root.file("site-cert"));
  const std::filesystem::path fifo = root.file("site-cert/dev1.crt");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  WindowsStore w;
  // Written by the removal's thread and read by this one, hence atomic. It is set before that
  // thread opens the FIFO, and the check below depends on this order.
  std::atomic<bool> returned = false;
  std::promise<void> written;
  json answer;
  std::thread removal([&, done = written.get_future()] {
    answer = forget_site_certificate(w.target, root.path(), *hv, "dev1");
    returned = true;
    // Held open until the writer's open returned, so that it cannot miss this reader.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    done.wait();
    if (reader >= 0) ::close(reader);
  });
  // Blocks until a reader exists. If the removal left the FIFO alone, that reader comes after
  // `returned` was set, so the next line gives false. If the removal opened it, `returned` is
  // still false and the next line gives true.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  const bool opened_by_the_removal = !returned;
  // Closing the writing end also gives a removal that is reading the FIFO its end of file, so that
  // the join below can return and the test fails instead of hanging.
  if (writer >= 0) ::close(writer);
  // Has to come before the join, because the thread waits for it before closing its reader.
  written.set_value();
  removal.join();
  EXPECT_FALSE(opened_by_the_removal);
  // Safe to read only after the join. A FIFO does not count as a certificate, so the VM is treated
  // as one that never had an authority, and the FIFO stays.
  EXPECT_EQ(answer, json({{"state", "none"}}));
  EXPECT_TRUE(w.runner.calls().empty());
  EXPECT_TRUE(root.exists("site-cert/dev1.crt"));
}

// With no home (unset or empty), no browser store is looked for: an empty home must not turn
// into the working directory's databases.
TEST(TrustTargetChoice, WithoutAHomeNoBrowserStoreIsTouched) {
  TempDir cwd;
  cwd.mkdir(".pki/nssdb");
  cwd.mkdir("Mozilla/Firefox/Profiles/p.default");
  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so the old one is put back at the end for
  // the tests that follow. The folders made in this one are what a lookup with an empty home would
  // find by mistake.
  fs::current_path(cwd.path());
  for (const char* kind : {"libvirt", "hyperv"}) {
    SCOPED_TRACE(kind);
    FakeRunner runner;
    runner.add_program("certutil", "/usr/bin/certutil");
    EnvBuilder env;
    // Set but empty, which must count the same as unset. The unset case is checked in the next
    // test.
    env.set("HOME", "").set("APPDATA", "");
    const TrustTarget target = site_ca_trust_target(kind, env.build(), runner);
    EXPECT_FALSE(target.folder_set);
    if (target.kind == TrustTarget::Kind::kNss) {
      Sink sink;
      json trust = trust_site_ca(target, "dev1", authority(0).ca_cert, "/vms/site-cert/dev1.crt", sink.out);
      EXPECT_EQ(trust["stores"], json::array());
      EXPECT_EQ(untrust_site_ca(target, "dev1", authority(0).ca_cert)["state"], "absent");
      EXPECT_TRUE(runner.calls_to("certutil").empty());
    }
  }
  fs::current_path(before);
}

TEST(TrustTargetChoice, FollowsTheHypervisor) {
  FakeRunner runner;
  EnvBuilder env{{"APPDATA", "C:\\Users\\p\\AppData\\Roaming"}};
  auto windows = site_ca_trust_target("hyperv", env.build(), runner);
  EXPECT_EQ(windows.kind, TrustTarget::Kind::kWindowsUser);
  EXPECT_EQ(windows.folder, "C:\\Users\\p\\AppData\\Roaming");
  // APPDATA is still set here, yet the kind alone decides: any store but the Windows one uses the
  // home folder.
  auto linux_target = site_ca_trust_target("libvirt", env.build(), runner);
  EXPECT_EQ(linux_target.kind, TrustTarget::Kind::kNss);
  EXPECT_EQ(linux_target.folder, env.home().string());
  env.unset("APPDATA");
  auto unset = site_ca_trust_target("hyperv", env.build(), runner);
  EXPECT_FALSE(unset.folder_set);
  EXPECT_EQ(unset.folder, "");
}

}  // namespace
}  // namespace tavrel
