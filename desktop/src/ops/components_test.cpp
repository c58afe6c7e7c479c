/*
 * Checks the component listing from both ends. The first tests hand JSON straight to
 * list_components and note_rows and compare the shaped rows, totals and notes. The last two go
 * through run_components_list with a fake program whose answers are set per command line, which
 * covers the choice of arguments and the passing on of errors. Unreadable data must give the
 * unexpected-answer error in both ways of calling.
 */
#include "desktop/src/ops/components.hpp"

#include <gtest/gtest.h>

#include "testing/fake_tavrel.hpp"

namespace tavrel::desktop {
namespace {

// Each case is a single component sent through list_components, so labels, status and action are
// checked together as a page would receive them.
TEST(Components, RowsLabelsStatusAndAction) {
  struct Case {
    std::string name;
    nlohmann::json component;
    std::optional<CliVersion> cli;
    nlohmann::json installed;
    nlohmann::json available;
    nlohmann::json status;
    nlohmann::json action;
  };
  // A default-constructed json is null, which is how a row says that it has no label or no action.
  const nlohmann::json none;
  const auto chip = [](const char* key, const char* tone) { return nlohmann::json{{"key", key}, {"tone", tone}}; };
  // The 16-byte fingerprint keeps AB12 and CDEF around the ellipsis, while the title holds all of
  // it in capitals.
  const nlohmann::json fp = {{"key", "fingerprint"}, {"args", {{"fp", "AB12\u2026CDEF"}}},
                             {"title", "SHA-256 AB12345678ABCDEF"}};
  // The fingerprint cases sit on the edges of the shortening rule. abcdef1234 has 10 bytes, one
  // too few. In ABCÉDEFGHIJ the É fills bytes 3 and 4, so a cut at 4 would split it and the text
  // stays whole. straße followed by U+0587 has 9 bytes, but its capitals have 11: STRASSE plus two
  // letters of two bytes each. It is therefore shortened, and the last four bytes are exactly
  // those two letters.
  const std::vector<Case> cases = {
      {"same fingerprint installed and available",
       {{"id", "ca"}, {"installed", "ab12345678abcdef"}, {"available", "ab12345678abcdef"}, {"state", "ok"}},
       std::nullopt, fp, fp, chip("up_to_date", "ok"), none},
      {"short fingerprint shown whole", {{"id", "ca"}, {"installed", "abcdef1234"}, {"state", "ok"}}, std::nullopt,
       {{"key", "fingerprint"}, {"args", {{"fp", "ABCDEF1234"}}}, {"title", "SHA-256 ABCDEF1234"}}, none,
       chip("not_checked", "idle"), none},
      {"a cut inside a character keeps it whole", {{"id", "ca"}, {"installed", "abc\u00e9defghij"}}, std::nullopt,
       {{"key", "fingerprint"}, {"args", {{"fp", "ABC\u00c9DEFGHIJ"}}}, {"title", "SHA-256 ABC\u00c9DEFGHIJ"}}, none,
       chip("not_checked", "idle"), none},
      {"a letter whose capital is longer", {{"id", "ca"}, {"installed", "stra\u00dfe\u0587"}}, std::nullopt,
       {{"key", "fingerprint"}, {"args", {{"fp", "STRA\u2026\u0535\u0552"}}}, {"title", "SHA-256 STRASSE\u0535\u0552"}},
       none, chip("not_checked", "idle"), none},
      {"the program with its build",
       {{"id", "cli"}, {"installed", "1.4.0-dev+a8"}, {"available", "1.5.0+b2"}, {"state", "outdated"}},
       CliVersion{"1.4.0-dev+a8", 5504, true},
       {{"key", "build"}, {"args", {{"release", "1.4.0"}, {"build", 5504}}}, {"title", "1.4.0-dev+a8 · 1.4.0-dev+a8"}},
       {{"key", "release"}, {"args", {{"release", "1.5.0"}}}, {"title", "1.5.0+b2"}}, chip("update_available", "warn"),
       "update"},
      {"the program without a version answer", {{"id", "cli"}, {"installed", "1.4.0"}, {"state", "broken"}},
       std::nullopt, {{"key", "plain"}, {"args", {{"v", "1.4.0"}}}, {"title", "1.4.0"}}, none, chip("broken", "bad"),
       "repair"},
      {"an outdated image with its VM",
       {{"id", "vm-image:win"}, {"installed", "2026.1"}, {"available", "2026.2"}, {"built", "2026-01-04T10:00:00Z"},
        {"state", "outdated"}, {"vm", "dev1"}},
       std::nullopt, {{"key", "built"}, {"args", {{"date", "2026-01-04"}}}, {"title", "2026.1"}},
       {{"key", "newer_image"}, {"args", nlohmann::json::object()}, {"title", "2026.2"}},
       chip("update_available", "warn"), "update_vm"},
      {"an outdated image without a VM", {{"id", "vm-image:win"}, {"installed", "2026.1"}, {"state", "outdated"}},
       std::nullopt, {{"key", "plain"}, {"args", {{"v", "2026.1"}}}, {"title", "2026.1"}}, none,
       chip("update_available", "warn"), "update"},
      {"the VPN client is followed by setup", {{"id", "netbird"}, {"installed", "0.30"}, {"state", "ok"}}, std::nullopt,
       {{"key", "plain"}, {"args", {{"v", "0.30"}}}, {"title", "0.30"}}, none, chip("installed", "ok"), none},
      {"a missing tool", {{"id", "oras"}, {"state", "missing"}, {"installed", 3}}, std::nullopt, none, none,
       chip("missing", "bad"), "install"},
      {"an unused one", {{"id", "hostonly-network"}, {"state", "unused"}}, std::nullopt, none, none,
       chip("unused", "idle"), none},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as the expectations below are shared by the whole
    // table.
    SCOPED_TRACE(c.name);
    // The braces around c.component make a one-element array. value() throws on an error, so a
    // listing that is refused ends the test at once.
    const nlohmann::json listing = list_components({{"components", {c.component}}}, c.cli, false).value();
    const nlohmann::json& row = listing.at("components").at(0);
    EXPECT_EQ(row.at("installed"), c.installed);
    EXPECT_EQ(row.at("available"), c.available);
    EXPECT_EQ(row.at("status"), c.status);
    EXPECT_EQ(row.at("action"), c.action);
    // The vm member is filled just for an update_vm action; the one case with that action names
    // dev1, and the others must show null.
    EXPECT_EQ(row.at("vm"), c.action == "update_vm" ? nlohmann::json("dev1") : none);
  }
}

TEST(Components, ListingTotalsAndCopies) {
  // The data has a channel of its own and a different one on the cli component, two outdated
  // images with a VM each, and a cli component whose needs_admin is a text instead of a boolean.
  const nlohmann::json data = {
      {"channel", "beta"},
      {"channels", {{"stable", {{"available", false}, {"message", "held back"}}}}},
      {"components",
       {{{"id", "cli"}, {"state", "outdated"}, {"channel", "stable"}, {"needs_admin", "yes"}, {"admin_reason", "x"}},
        {{"id", "vm-image:a"}, {"state", "outdated"}, {"vm", "one"}, {"available", "2"}, {"notes", {{{"title", "t"}}}}},
        {{"id", "vm-image:b"}, {"state", "outdated"}, {"vm", "two"}},
        {{"id", "ca"}, {"state", "missing"}, {"needs_admin", true}, {"admin_reason", "store"}, {"rollback", {{"to", "1"}}},
         {"size_bytes", 12}, {"free_bytes", 34}}}}};
  const nlohmann::json listing = list_components(data, std::nullopt, true).value();
  // The channel of the cli component wins over the "beta" of the data.
  EXPECT_EQ(listing.at("channel"), "stable");
  // Counts cli (update) and ca (install). Both images have the action update_vm, which is not
  // counted.
  EXPECT_EQ(listing.at("pending"), 2);
  EXPECT_EQ(listing.at("checked_images"), true);
  // The first image, vm-image:a, is the one offered. Its notes arrive already shaped, with null
  // for each member the source note lacks.
  EXPECT_EQ(listing.at("vm_update"),
            (nlohmann::json{{"id", "vm-image:a"}, {"vm", "one"},
                            {"available", {{"key", "newer_image"}, {"args", nlohmann::json::object()}, {"title", "2"}}},
                            {"notes", {{{"mr", nullptr}, {"title", "t"}, {"note", nullptr}, {"from", nullptr}, {"to", nullptr}}}}}));
  EXPECT_EQ(listing.at("stable"), (nlohmann::json{{"available", false}, {"message", "held back"}}));
  const nlohmann::json& cli = listing["components"][0];
  // "yes" is not the boolean true, so the row needs no admin, and its reason is dropped with it.
  EXPECT_EQ(cli.at("needs_admin"), false);
  EXPECT_EQ(cli.at("admin_reason"), nullptr);
  EXPECT_EQ(cli.at("notes"), nullptr);
  EXPECT_EQ(cli.at("state"), "outdated");
  const nlohmann::json& ca = listing["components"][3];
  EXPECT_EQ(ca.at("needs_admin"), true);
  EXPECT_EQ(ca.at("admin_reason"), "store");
  EXPECT_EQ(ca.at("can_rollback"), true);
  EXPECT_EQ(ca.at("size_bytes"), 12);
  EXPECT_EQ(ca.at("free_bytes"), 34);

  // A bare array is the component list; the channel then comes from the data only when there
  // is no "cli" row, and data without a list lists nothing it could show as up to date.
  EXPECT_EQ(list_components(nlohmann::json::array({{{"id", "ca"}}}), std::nullopt, false)->at("components").size(), 1u);
  EXPECT_EQ((*list_components({{"channel", "beta"}, {"components", nlohmann::json::array()}}, std::nullopt, false))["channel"],
            "beta");
  // Null data holds no list at all, which differs from the empty list above: that one succeeds
  // with no rows.
  EXPECT_EQ(list_components(nullptr, std::nullopt, false).error(), kUnexpectedAnswer);
}

TEST(Components, NoteRows) {
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 600; ++i) many.push_back({{"title", "t"}, {"mr", i}});
  // 600 readable notes are cut to 500 without an error.
  EXPECT_EQ(note_rows(many)->size(), 500u);
  // A note it cannot read (no text title) makes the notes an unexpected answer, not fewer notes.
  EXPECT_EQ(note_rows({{{"title", 5}}, {{"title", "a"}}}).error(), kUnexpectedAnswer);
  // The first note has a value of the wrong kind or range nearly everywhere: mr is negative, en is
  // a number, de is not a language the rows carry, and from is a number. Each turns into null on
  // its own and the note itself survives. The second is well formed, and loses just its de line.
  const nlohmann::json rows = note_rows({{{"title", "a"}, {"mr", -1}, {"note", {{"de", "x"}, {"en", 3}}}, {"from", 2}},
                                         {{"title", "b"}, {"mr", 7}, {"note", {{"fr", "bonjour"}, {"en", "hi"}, {"de", "x"}}},
                                          {"from", "1.0"}, {"to", "1.1"}}}).value();
  EXPECT_EQ(rows, (nlohmann::json{{{"mr", nullptr}, {"title", "a"}, {"note", nullptr}, {"from", nullptr}, {"to", nullptr}},
                                  {{"mr", 7}, {"title", "b"}, {"note", {{"en", "hi"}, {"fr", "bonjour"}}}, {"from", "1.0"},
                                   {"to", "1.1"}}}));
}

// An answer that holds no list of components is not "Everything is up to date".
TEST(Components, AnAnswerWithoutTheListIsUnexpected) {
  // Nor is one whose components or their notes it cannot read.
  for (const std::string data : {R"("none")", R"({"components":{"cli":{}}})", R"({})", "7", R"({"components":[null,{}]})",
                                 R"({"components":[{"id":"cli"},{"id":5}]})",
                                 R"({"components":[{"id":"cli","notes":[null]}]})"}) {
    SCOPED_TRACE(data);
    testing::FakeTavrel fake;
    Cli cli;
    cli.path = fake.program();
    // The data is spliced in unescaped, so each entry above has to be valid JSON. The answer says
    // ok, which leaves the shape of the data as the reason for the error.
    fake.answer("components", R"({"type":"result","ok":true,"data":)" + data + "}");
    // Compares the wording a user sees, where the tests above compare with the constant.
    EXPECT_EQ(run_components_list(cli, false).error(), "tavrel gave an unexpected answer");
  }
}

TEST(Components, RunAsksTheImagesOnlyWhenChecked) {
  testing::FakeTavrel fake;
  Cli cli;
  cli.path = fake.program();
  // Gives the version answer a pipeline number, so that the parsed version can lead to a build
  // label.
  fake.answer("--version", R"({"type":"result","ok":true,"data":{"version":"2.0.0-rc1","pipeline_iid":77}})");
  fake.answer("components --check-images",
              R"({"type":"result","ok":true,"data":{"components":[{"id":"cli","installed":"2.0.0-rc1"}]}})");
  // The call without the flag is set to fail, so the checked run below can succeed only by passing
  // --check-images.
  fake.answer("components", R"({"type":"result","ok":false,"error":"no catalogue"})");
  const auto checked = run_components_list(cli, true);
  ASSERT_TRUE(checked) << checked.error();
  // Without a parsed version this key would be "plain", so "build" shows that the --version answer
  // reached the row.
  EXPECT_EQ(checked->at("components")[0]["installed"]["key"], "build");
  EXPECT_EQ(checked->at("checked_images"), true);
  // The program's own error text comes back unchanged.
  EXPECT_EQ(run_components_list(cli, false).error(), "no catalogue");
}

}  // namespace
}  // namespace tavrel::desktop
