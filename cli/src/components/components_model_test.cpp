/*
 * Checks how component rows are judged, selected and rendered, in two layers. The earlier tests
 * pass plain values to the model functions and compare the resulting state, message and versions.
 * The later ones lay out a temporary home and configuration folder, write the files an
 * installation would leave there, and run the probes against them. Tables of cases hold the
 * variants of one rule, and SCOPED_TRACE names the case that fails. Messages are compared in full,
 * so a change of wording in the model or the probes has to be made here too.
 */
#include "cli/src/components/components_model.hpp"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/components/components_probe.hpp"
#include "cli/src/services/machine_checks/check_context.hpp"
#include "testing/fake_clock.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

// Ancestors run from newest to oldest, and the first one doubles as the release's own commit.
// Without ancestors the manifest gives the judgement nothing but a version to compare.
ReleaseManifest manifest(std::string version, std::vector<std::string> ancestors = {}) {
  ReleaseManifest m;
  m.version = std::move(version);
  m.first_parent_ancestors = std::move(ancestors);
  // front() on an empty vector is undefined, so the commit is set only when there is a list to
  // take it from.
  if (!m.first_parent_ancestors.empty()) m.source_sha = m.first_parent_ancestors.front();
  return m;
}

// The kind stays at its default, a stand-alone copy. Pass none for an application that does not
// say its version. The path matters too, because the expected messages below quote it.
DesktopInstall standalone(std::optional<std::string> version) {
  DesktopInstall install;
  install.path = "/home/a/.local/bin/tavrel-desktop";
  install.version = std::move(version);
  return install;
}

// Each case isolates one step of the judgement, so its other inputs are chosen not to decide the
// result first. The signed bytes case shows the order: a matching digest settles the row as ok
// even though the version is unknown, while the next case, with another digest, is broken for want
// of a version.
TEST(DesktopRow, JudgesTheInstalledAppAgainstItsChannel) {
  // This has to be the name desktop_asset gives for a stand-alone Linux install, since the digest
  // is looked up in the release's sums under it.
  const std::string asset = "tavrel-desktop-linux-x86_64";
  // Longer than twelve characters on purpose: without a manifest the available column shows only
  // the first twelve, here "sha256:0123456789ab".
  const std::string digest = "0123456789abcdef0123";
  struct Case {
    const char* what;
    std::optional<std::string> version;
    ReleaseLookup release;
    std::optional<std::string> local_digest;
    ComponentState state;
    std::string message;
    std::optional<std::string> available;
  };
  // The release's history, newest first: ffff000 is the published commit and abc1234ffff lies one
  // step behind it.
  const std::vector<std::string> line = {"ffff000", "abc1234ffff", "0000111"};
  // The last two cases both install 0.8.0, below the published 0.9.0, yet end differently because
  // the commit after the "+" outranks the numbers. ABC1234 matches abc1234ffff by prefix and
  // without regard to case, an older ancestor, so the row is outdated; ffff000 is the release's
  // own commit, so the row is left alone. The 0.10.0 case shows that parts compare as numbers: as
  // text, "0.10.0" would sort before "0.9.0".
  const Case cases[] = {
      {"fetch failed", "0.8.0", std::string("no answer"), std::nullopt, ComponentState::kOk,
       "the published release was not checked: no answer", std::nullopt},
      {"release refused", "0.8.0", RefusedRelease{"SHA256SUMS does not carry a valid signature of the pinned key"},
       digest, ComponentState::kBroken,
       "the published release does not verify: SHA256SUMS does not carry a valid signature of the pinned key", std::nullopt},
      {"signed stand-alone bytes", std::nullopt, FetchedRelease{{{asset, digest}}, manifest("0.9.0")}, digest,
       ComponentState::kOk, "the signed build of its channel", "0.9.0"},
      {"no version", std::nullopt, FetchedRelease{{{asset, digest}}, manifest("0.9.0")}, "other", ComponentState::kBroken,
       "/home/a/.local/bin/tavrel-desktop does not say its version", "0.9.0"},
      {"no manifest", "0.8.0", FetchedRelease{{{asset, digest}}, std::nullopt}, std::nullopt, ComponentState::kOk,
       "the published release names no version: not compared", "sha256:0123456789ab"},
      {"same version", "0.9.0", FetchedRelease{{}, manifest("0.9.0")}, std::nullopt, ComponentState::kOk,
       "the signed release of its channel", "0.9.0"},
      {"older triple", "0.8.0", FetchedRelease{{}, manifest("0.9.0")}, std::nullopt, ComponentState::kOutdated,
       "0.9.0 is published", "0.9.0"},
      {"newer triple", "0.10.0", FetchedRelease{{}, manifest("0.9.0")}, std::nullopt, ComponentState::kOk,
       "newer than the signed 0.9.0 or a local build: left as it is", "0.9.0"},
      {"commit behind the release", "0.8.0-dev.5+ABC1234", FetchedRelease{{}, manifest("0.9.0", line)}, std::nullopt,
       ComponentState::kOutdated, "0.9.0 is published", "0.9.0"},
      {"commit is the release's own", "0.8.0-dev.5+ffff000", FetchedRelease{{}, manifest("0.9.0", line)},
       std::nullopt, ComponentState::kOk, "newer than the signed 0.9.0 or a local build: left as it is", "0.9.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Component row = judge_installed_desktop(standalone(c.version), c.local_digest, c.release, false, "beta");
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.message, c.message);
    EXPECT_EQ(row.available, c.available);
    // A version that could not be read is shown as "unknown" rather than left empty, so an
    // installed row stays distinct from a missing one.
    EXPECT_EQ(row.installed, c.version.value_or("unknown"));
    EXPECT_EQ(row.channel, "beta");
    // All the cases are stand-alone copies in the user's own folder, which can be replaced without
    // an administrator.
    EXPECT_FALSE(row.needs_admin);
  }
}

// Covers what is laid over the plain judgement: the shadowing hint, the refusal of links, the
// administrator's part in a package update, and the row of an application that is absent.
TEST(DesktopRow, PackageNeedsAnAdministratorAndAShadowSaysHowToMoveItAside) {
  DesktopInstall install = standalone("0.9.0");
  // The stand-alone copy is the one that runs and is judged, at 0.9.0; the package's 0.8.0 appears
  // only in parentheses in the hint.
  install.shadowed = DesktopInstall::Shadowed{PackageKind::kDeb, "/usr/bin/tavrel-desktop", "0.8.0"};
  const ReleaseLookup release = FetchedRelease{{}, manifest("0.9.0")};
  EXPECT_EQ(judge_installed_desktop(install, std::nullopt, release, false, "stable").message,
            "the signed release of its channel; /home/a/.local/bin/tavrel-desktop shadows the tavrel-desktop "
            "package's /usr/bin/tavrel-desktop (0.8.0): move it aside (mv /home/a/.local/bin/tavrel-desktop "
            "/home/a/.local/bin/tavrel-desktop.old) to run the package's");

  // An outdated stand-alone app that is a link: the update would refuse it, and the row says so.
  DesktopInstall linked = standalone("0.8.0");
  // The same age that makes an ordinary copy outdated makes a linked one broken, because the
  // update offered by an outdated row could not be carried out.
  linked.linked = true;
  const Component refused = judge_installed_desktop(linked, std::nullopt, release, false, "stable");
  EXPECT_EQ(refused.state, ComponentState::kBroken);
  EXPECT_EQ(refused.message, "0.9.0 is published; /home/a/.local/bin/tavrel-desktop is a symbolic link, which no update "
                             "replaces: put the file it names in its place");
  // Once the version equals the published one no update is due, so being a link no longer counts
  // against the row.
  linked.version = "0.9.0";
  EXPECT_EQ(judge_installed_desktop(linked, std::nullopt, release, false, "stable").state, ComponentState::kOk);

  // The version is left unset here, and the release below has no manifest either. The row comes
  // out broken, which shows that the missing version is judged before the missing manifest, a case
  // that alone would be ok.
  DesktopInstall package;
  package.kind = DesktopInstall::Kind::kPackage;
  package.package = PackageKind::kRpm;
  package.path = "/usr/bin/tavrel-desktop";
  // The sums are keyed by the RPM's asset name, so the available digest is found only if both the
  // kind and the package manager reach desktop_asset.
  const Component row =
      judge_installed_desktop(package, std::nullopt, FetchedRelease{{{"tavrel-desktop_x86_64.rpm", "9876543210abcdef"}},
                                                                    std::nullopt},
                              false, "stable");
  EXPECT_EQ(row.state, ComponentState::kBroken);
  EXPECT_TRUE(row.needs_admin);
  EXPECT_EQ(row.admin_reason, std::string(kDesktopPackageReason));
  EXPECT_EQ(row.available, "sha256:9876543210ab");

  // A look-up that failed does not change the row of an absent application: it is still missing,
  // and the failure's text "down" stays out of the message.
  const Component absent = absent_desktop_row(DesktopInstall::Kind::kStandalone, std::string("down"), false);
  EXPECT_EQ(absent.state, ComponentState::kMissing);
  EXPECT_EQ(absent.message, "the Tavrel desktop app is not installed here");
  EXPECT_FALSE(absent.installed || absent.channel || absent.available);
}

// Guards the parser that version comparison rests on: a text either yields three whole numbers or
// nothing, with no partial result.
TEST(VersionTriple, ReadsThreeLeadingNumbers) {
  struct Case {
    const char* text;
    std::optional<std::array<std::uint64_t, 3>> triple;
  };
  // The text is cut at the first "-" or "+" before it is split, so "0.8.0-dev.5+abc" is read as
  // "0.8.0", and "1.+.3" as "1.", which has too few numbers. A fourth part is ignored, an empty
  // part gives none, and so does 99999999999999999999, which is larger than 64 bits can hold.
  const Case cases[] = {{"1.2.3", std::array<std::uint64_t, 3>{1, 2, 3}},
                        {"0.8.0-dev.5+abc", std::array<std::uint64_t, 3>{0, 8, 0}},
                        {"1.2.3.9", std::array<std::uint64_t, 3>{1, 2, 3}},
                        {"1.2", std::nullopt},
                        {"1..3", std::nullopt},
                        {"1.+.3", std::nullopt},
                        {"1.2.99999999999999999999", std::nullopt}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(desktop_version_triple(c.text), c.triple);
  }
}

// Selection answers for the whole request: one unknown id fails it, even when the ids before it
// were found.
TEST(ComponentSelection, NamedIdsKeepTheirOrderAndAnUnknownOneListsTheValidIds) {
  const std::vector<Component> rows = {new_component("cli", ComponentState::kOk, "tavrel update"),
                                       new_component("desktop", ComponentState::kMissing, "x"),
                                       new_component("netbird", ComponentState::kOk, "tavrel setup")};
  // Naming netbird twice gives two copies, so a caller must not expect the ids in the result to be
  // unique.
  auto chosen = select_named_components(rows, {"netbird", "cli", "netbird"});
  ASSERT_TRUE(chosen);
  ASSERT_EQ(chosen->size(), 3u);
  EXPECT_EQ((*chosen)[0].id, "netbird");
  EXPECT_EQ((*chosen)[1].id, "cli");

  // "CLI" is unknown because ids are matched with their case. The hint lists the ids in the order
  // of the rows, not of the request.
  auto unknown = select_named_components(rows, {"cli", "CLI"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "no component CLI");
  EXPECT_EQ(unknown.error().next, "components: cli, desktop, netbird");
  EXPECT_EQ(unknown.error().code, 2);
}

// One row for each way a line can vary. The comparison is on the whole text, so column widths,
// padding and line ends count.
TEST(ComponentsTable, ColumnsMessagesAndChangeLines) {
  Component cli = new_component("cli", ComponentState::kOk, "tavrel update");
  cli.installed = "1.4.0";
  // Set to show that it is not printed: the message of an ok row stays out of the table.
  cli.message = "the signed release of its channel";
  Component netbird = new_component("netbird", ComponentState::kMissing, "tavrel setup");
  netbird.needs_admin = true;
  netbird.message = "Netbird is not installed";
  // Outdated but without a message, so the output must go straight to the change lines with no
  // blank line between.
  Component oras = new_component("oras", ComponentState::kOutdated, "tavrel setup");
  oras.installed = "1.1.0";
  oras.available = "1.2.0";
  ChangeLine step;
  step.title = "oras";
  step.from = "1.1.0";
  step.to = "1.2.0";
  oras.notes = std::vector<ChangeLine>{step};
  Component empty = new_component("cosign", ComponentState::kOutdated, "tavrel setup");
  // An empty list is not the same as no list: it says the changes are known and none is worth
  // naming, which prints as internal fixes and improvements.
  empty.notes = std::vector<ChangeLine>{};

  // A value that is not there prints as "-", and needs_admin adds "(administrator)" after the
  // update command.
  EXPECT_EQ(render_components_table({cli, netbird, oras, empty}),
            "COMPONENT                STATE     INSTALLED                AVAILABLE                UPDATE\n"
            "cli                      ok        1.4.0                    -                        tavrel update\n"
            "netbird                  missing   -                        -                        tavrel setup "
            "(administrator)\n"
            "  Netbird is not installed\n"
            "oras                     outdated  1.1.0                    1.2.0                    tavrel setup\n"
            "  what changes:\n"
            "    - oras 1.1.0 → 1.2.0\n"
            "cosign                   outdated  -                        -                        tavrel setup\n"
            "  what changes: internal fixes and improvements\n");
}

TEST(NotesText, TwentyEnglishLinesThenTheCounts) {
  std::vector<ChangeLine> lines(25);
  for (std::size_t i = 0; i < 22; ++i) lines[i].note = std::map<std::string, std::string>{{"en", "line " + std::to_string(i)}};
  // A note in French alone counts as internal, together with the two lines that have no note at
  // all.
  lines[22].note = std::map<std::string, std::string>{{"fr", "seulement"}};
  const std::string text = render_notes_text(lines, lines.size());
  EXPECT_TRUE(text.starts_with("- line 0\n- line 1\n"));
  EXPECT_NE(text.find("- line 19\n… and 2 more\n3 internal changes\n"), std::string::npos);
  EXPECT_EQ(text.find("line 20"), std::string::npos);
  // With no English line there is neither a list nor a "more" line, just the count. No notes at
  // all, below, is a different answer from notes without text.
  EXPECT_EQ(render_notes_text(std::vector<ChangeLine>(4), 4), "4 internal changes\n");
  EXPECT_EQ(render_notes_text(std::nullopt, 0), "this release carries no signed release notes\n");
}

// A tool's change is a single step between two versions, worked out from its own row, while the
// desktop's changes are picked from the release notes.
TEST(ComponentNotes, ToolsGetAVersionStepAndTheDesktopItsMissingMerges) {
  Component oras = new_component("oras", ComponentState::kOutdated, "tavrel setup");
  oras.installed = "1.1.0";
  oras.available = "1.2.0";
  // It has a newer version available but is ok, so it must be left without notes: the state
  // decides, not the difference between versions.
  Component cosign = new_component("cosign", ComponentState::kOk, "tavrel setup");
  cosign.installed = "2.0.0";
  cosign.available = "2.1.0";
  Component desktop = new_component("desktop", ComponentState::kOutdated, std::string(kDesktopUpdateCommand));
  desktop.installed = "0.8.0";

  ReleaseNotes notes;
  notes.source_sha = "c3";
  // Newest first, with the same commits in the same order as the manifest's ancestors below, so
  // that each note can be placed in the release's history.
  notes.notes = {{"third", 3, "c3", std::nullopt}, {"second", 2, "c2", std::nullopt}, {"first", 1, "c1", std::nullopt}};
  const ReleaseLookup release = FetchedRelease{{}, manifest("0.9.0", {"c3", "c2", "c1"})};
  std::vector<Component> rows = {oras, cosign, desktop};
  // This build is 1.0.0 at c2, and for it only c3 would be new. The desktop row is at 0.8.0, so c2
  // must not be taken as its commit, and it gets all three notes.
  attach_component_notes(rows, release, notes, "1.0.0", std::string("c2"));
  ASSERT_TRUE(rows[0].notes);
  ASSERT_EQ(rows[0].notes->size(), 1u);
  EXPECT_EQ((*rows[0].notes)[0].title, "oras");
  EXPECT_EQ((*rows[0].notes)[0].from, "1.1.0");
  EXPECT_EQ((*rows[0].notes)[0].to, "1.2.0");
  EXPECT_FALSE(rows[1].notes);
  // 0.8.0 carries no commit and is not this build's version: every merge is new to it.
  ASSERT_TRUE(rows[2].notes);
  EXPECT_EQ(rows[2].notes->size(), 3u);
}

// The database browser's row from what lies on disk: the installation, the last install's record
// and DBDelve's own settings.
TEST(DbdelveRow, JudgesTheInstallationAgainstThePin) {
  // The digest of "a" is the one expected on Linux and the digest of "b" the one on Windows, which
  // lets each test prove that the right one is used.
  const DbdelvePin pin{"0.7.3", std::string(64, 'a'), std::string(64, 'b')};
  struct Case {
    const char* name;
    bool exe;
    std::optional<std::string> record;  // dbdelve.json
    std::optional<std::string> profiles;
    ComponentState state;
    std::optional<std::string> installed;
    std::string message;
  };
  // The record of an install that agrees with the pin on Linux, used by each case that has to get
  // past the archive check.
  const std::string match = R"({"version":"0.7.3","sha256":")" + std::string(64, 'a') + R"("})";
  // The first case has a good record but no executable, and is missing: the file on disk decides
  // before the record. The updater counts as off only for the boolean false, so the text 'false'
  // and a settings file that does not parse both read as on. The last case puts another table
  // first, to show that the key is looked for under its own heading.
  const Case cases[] = {
      {"nothing installed", false, match, std::nullopt, ComponentState::kMissing, std::nullopt,
       "DBDelve is not installed"},
      {"no record", true, std::nullopt, std::nullopt, ComponentState::kOutdated, "unknown",
       "not the DBDelve 0.7.3 Tavrel distributes"},
      {"another archive", true, R"({"version":"0.7.2","sha256":")" + std::string(64, 'c') + R"("})", std::nullopt,
       ComponentState::kOutdated, "0.7.2", "not the DBDelve 0.7.3 Tavrel distributes"},
      {"updater on", true, match, "[settings]\ncheck_for_updates = true\n", ComponentState::kBroken, "0.7.3",
       "DBDelve's own updater is on: updates must come from tavrel components update"},
      {"updater a text", true, match, "[settings]\ncheck_for_updates = 'false'\n", ComponentState::kBroken, "0.7.3",
       "DBDelve's own updater is on: updates must come from tavrel components update"},
      {"settings not TOML", true, match, "[settings\n", ComponentState::kBroken, "0.7.3",
       "DBDelve's own updater is on: updates must come from tavrel components update"},
      {"current", true, match, "[other]\nx = 1\n[settings]\ncheck_for_updates = false\n", ComponentState::kOk, "0.7.3",
       "DBDelve 0.7.3 is installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto home = dir.mkdir("home");
    const auto config = dir.mkdir("config");
    const Env env({{"HOME", home.string()}}, ".");
    // The fixture asks the code for the paths instead of spelling them out, so it follows along if
    // the layout changes.
    const auto paths = dbdelve_install_dir(false, env);
    ASSERT_TRUE(paths);
    if (c.exe) {
      std::filesystem::create_directories(paths->exe.parent_path());
      std::ofstream(paths->exe) << "#!/bin/sh\n";
    }
    // Written only when the case has a record: an absent file is itself one of the cases.
    if (c.record) dir.write("config/dbdelve.json", *c.record);
    if (c.profiles) {
      std::filesystem::create_directories(paths->settings_dir);
      std::ofstream(dbdelve_profiles_path(*paths)) << *c.profiles;
    }
    const Component row = dbdelve_component(env, config, false, pin);
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.installed, c.installed);
    // Holds in each case, the missing one included, since the available version comes from the pin
    // and not from the disk.
    EXPECT_EQ(row.available, "0.7.3");
    EXPECT_EQ(row.message, c.message);
    EXPECT_EQ(row.update.command, "tavrel db dbdelve");
  }
}

// A folder where a file the probes read belongs is a file that cannot be read: the image row goes
// without its disk's size, DBDelve's row as without the last install's record.
TEST(ComponentRows, AFolderInThePlaceOfAFileTheProbesRead) {
  // collect_components takes the pin from the build itself, so the fixture has to use the same one
  // and cannot invent a version.
  const DbdelvePin pin = read_dbdelve_pin();
  struct Case {
    std::string folder;  // under the fixture's root
    std::string id;
    ComponentState state;
    std::optional<std::string> installed;
  };
  const Case cases[] = {
      {image_manifest_path("vm", "ws2025-core").generic_string(), "vm-image:ws2025-core", ComponentState::kUnused,
       std::nullopt},
      {"config/dbdelve.json", "dbdelve", ComponentState::kOutdated, "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    testing::TempDir dir;
    const auto config = dir.mkdir("config");
    dir.write("home/.local/bin/dbdelve", "#!/bin/sh\n", 0755);
    // The record names the pinned version with a digest that does not match. If it were read, the
    // row would show that version, so "unknown" in the second case proves it was not read.
    dir.write("config/dbdelve.json", R"({"version":")" + pin.version + R"(","sha256":"ab"})");
    dir.mkdir("vm");
    // The record just written has to make way before a folder can take its name. For the image
    // case there is nothing to remove, and the call merely returns false.
    std::filesystem::remove(dir.file(c.folder));
    dir.mkdir(c.folder);
    // Home and VM folder both lie inside the fixture, so the user's own files do not enter the
    // rows. An empty PATH leaves desktop_app_on_path nothing to search.
    const Env env({{"HOME", dir.file("home").string()}, {"TAVREL_VM_DIR", dir.file("vm").string()}, {"PATH", ""}},
                  dir.path().string());
    LocalRunner runner(env);
    SetupHost host{runner, dir.file("tavrel"), false};
    testing::FakeClock clock;
    const ComponentsHost h{env, config, host, PortalHost{clock, curl_client_factory()}, no_setup_probes()};
    CliLookup lookup;
    // Empty but passed by address: with a registry answer at hand vm_components does not ask for
    // the image tags over the network, and the variant simply has no check.
    const ImageChecks registry;
    std::vector<Component> rows;
    // The whole collection runs, not one probe, because an exception from a single unreadable file
    // would cost the user every other row as well.
    EXPECT_NO_THROW(rows = collect_components(h, nullptr, lookup, &registry));
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const Component& r) { return r.id == c.id; });
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->state, c.state);
    EXPECT_EQ(row->installed, c.installed);
    // For the image this is the point of the case: neither a readable manifest nor a registry
    // check can supply a size.
    EXPECT_EQ(row->size_bytes, std::nullopt);
  }
}

// On Windows a current DBDelve without its Visual C++ runtime cannot start: the row says which
// files are missing; a runtime file beside the executable counts as present.
TEST(DbdelveRow, WindowsRowNeedsTheRuntime) {
  const DbdelvePin pin{"0.7.3", std::string(64, 'a'), std::string(64, 'b')};
  struct Case {
    const char* name;
    std::vector<std::string> in_system;
    std::vector<std::string> beside_exe;
    ComponentState state;
    std::string message;
  };
  // The message of the last case lists just the absent files, in a fixed order with
  // VCRUNTIME140.dll before MSVCP140.dll; the one that is present is left out.
  const Case cases[] = {
      {"all in System32", {"VCRUNTIME140.dll", "VCRUNTIME140_1.dll", "MSVCP140.dll"}, {}, ComponentState::kOk,
       "DBDelve 0.7.3 is installed"},
      {"one beside the executable", {"VCRUNTIME140.dll", "VCRUNTIME140_1.dll"}, {"MSVCP140.dll"}, ComponentState::kOk,
       "DBDelve 0.7.3 is installed"},
      {"two missing", {"VCRUNTIME140_1.dll"}, {}, ComponentState::kBroken,
       "DBDelve needs the Microsoft Visual C++ 2015-2022 x64 runtime, which this computer lacks "
       "(VCRUNTIME140.dll, MSVCP140.dll)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    const auto config = dir.mkdir("config");
    // SystemRoot is the parent of System32, so the folder is created in full and then stepped back
    // by one level.
    const Env env({{"LOCALAPPDATA", dir.mkdir("local").string()},
                   {"APPDATA", dir.mkdir("roaming").string()},
                   {"SystemRoot", dir.mkdir("Windows/System32").parent_path().string()}},
                  ".");
    // The Windows layout is chosen by the argument, not by the system the test runs on, so these
    // cases run on Linux too.
    const auto paths = dbdelve_install_dir(true, env);
    ASSERT_TRUE(paths);
    std::filesystem::create_directories(paths->dir);
    std::ofstream(paths->exe) << "MZ";
    for (const auto& name : c.in_system) dir.write("Windows/System32/" + name, "dll");
    for (const auto& name : c.beside_exe) std::ofstream(paths->dir / name) << "dll";
    // The record carries the Windows digest and the settings below turn the updater off. Both are
    // needed, since either earlier check would otherwise decide the row before the runtime is
    // looked at.
    dir.write("config/dbdelve.json", R"({"version":"0.7.3","sha256":")" + std::string(64, 'b') + R"("})");
    std::filesystem::create_directories(paths->settings_dir);
    std::ofstream(dbdelve_profiles_path(*paths)) << "[settings]\ncheck_for_updates = false\n";
    const Component row = dbdelve_component(env, config, true, pin);
    EXPECT_EQ(row.state, c.state);
    EXPECT_EQ(row.message, c.message);
  }
}

}  // namespace
}  // namespace tavrel
