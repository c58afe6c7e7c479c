/*
 * Tests the Fluent reader on a small catalogue written for it, and the three real catalogues
 * against each other, the Key names and the pages' JavaScript formatter. A simple line scanner,
 * separate from the parser under test, lists the message ids and their variables, and the
 * catalogue tests draw their expectations and arguments from it. Other tests fix exact tray and
 * wizard texts and check how a setting, a page's languages or environment variables lead to a
 * language. The comparison of formatters runs node and needs the pages' tools installed.
 */
#include "desktop/src/words/words.hpp"

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/build_dirs.hpp"
#include "testing/external_programs.hpp"
#include "testing/program_driver.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

// The message ids of a catalogue in order, each with the variables it uses.
std::vector<std::pair<std::string, std::set<std::string>>> messages_of(std::string_view text) {
  std::vector<std::pair<std::string, std::set<std::string>>> out;
  // Matches an id in small letters at the very start of a line with one space before the `=`, so
  // indented variants and continuation lines do not count as messages.
  const std::regex id_line(R"(^([a-z][a-z0-9_-]*) =)");
  const std::regex variable(R"(\$([a-zA-Z][a-zA-Z0-9_-]*))");
  std::string s(text);
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\n', start);
    if (end == std::string::npos) end = s.size();
    const std::string line = s.substr(start, end - start);
    std::smatch m;
    if (std::regex_search(line, m, id_line)) out.push_back({m[1], {}});
    // Variables on later lines belong to the last id seen. Comment lines are left out, since a
    // `$name` mentioned there is not a use. The set makes order and repetition irrelevant when
    // languages are compared.
    if (!out.empty() && !line.starts_with("#")) {
      for (std::sregex_iterator it(line.begin(), line.end(), variable), stop; it != stop; ++it) out.back().second.insert((*it)[1]);
    }
    start = end + 1;
  }
  return out;
}

TEST(Fluent, TheSubsetTheCataloguesUse) {
  // `broken` has a select without a default and the first `retried` lacks its closing brace, so
  // the parser refuses both entries; `retried` is then saved by its second definition. `plain`
  // parses both times, and there the first must win.
  const std::string text =
      "### file comment\n## section\n# comment\n"
      "plain = Hello\n"
      "var = Hi { $name }, { $missing }!\n"
      "count =\n    { $n ->\n        [one] { $n } item\n       *[other] { $n } items\n    }\n"
      "exact = { $n ->\n    [0] none\n   *[other] some\n}\n"
      "day = { $day ->\n    [fri] Friday at { $time }\n   *[sun] Sunday at { $time }\n  }\n"
      "gb = { NUMBER($gb, minimumFractionDigits: 1) } GB\n"
      "literal = { \"{\" } and { 42 }\n"
      "broken = { $n -> [one] no default }\n"
      "plain = Second definition\n"
      "retried = { $n\n"
      "retried = Kept\n"
      "multi = first line\n    second line\n";
  // Both bundles read the same text, so results that differ between them come from the plural
  // rules and the decimal mark alone.
  const FluentBundle en(PluralRules::kEnglish, text);
  const FluentBundle fr(PluralRules::kFrench, text);
  struct Case {
    const FluentBundle* bundle;
    std::string id;
    FluentArgs args;
    // None stands for a message the bundle does not hold, whether it was refused or never written.
    std::optional<std::string> expect;
  };
  // 0 is "0 items" in English but "0 item" in French, where it belongs to `one`. 1234567 must come
  // out without grouping or an exponent. `count` without its number takes the default variant and
  // shows the variable's name.
  const std::vector<Case> cases = {
      {&en, "plain", {}, "Hello"},
      {&en, "var", {{"name", std::string("Ana")}}, "Hi Ana, {$missing}!"},
      {&en, "count", {{"n", 1.0}}, "1 item"},
      {&en, "count", {{"n", 0.0}}, "0 items"},
      {&fr, "count", {{"n", 0.0}}, "0 item"},
      {&fr, "count", {{"n", 2.0}}, "2 items"},
      {&en, "count", {{"n", 1234567.0}}, "1234567 items"},
      {&en, "count", {}, "{$n} items"},
      {&en, "exact", {{"n", 0.0}}, "none"},
      {&en, "day", {{"day", std::string("fri")}, {"time", std::string("9:00")}}, "Friday at 9:00"},
      {&en, "day", {{"day", std::string("someday")}, {"time", std::string("9:00")}}, "Sunday at 9:00"},
      {&en, "gb", {{"gb", 4.0}}, "4.0 GB"},
      {&en, "gb", {{"gb", 2.25}}, "2.25 GB"},
      {&fr, "gb", {{"gb", 2.25}}, "2,25 GB"},
      {&fr, "gb", {{"gb", 4.0}}, "4,0 GB"},
      {&en, "literal", {}, "{ and 42"},
      {&en, "broken", {}, std::nullopt},
      {&en, "retried", {}, "Kept"},
      {&en, "multi", {}, "first line\nsecond line"},
      {&en, "absent", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(c.bundle->format(c.id, c.args), c.expect);
  }
}

TEST(Words, CataloguesMatchAndEveryKeyHasItsMessage) {
  const auto en = messages_of(catalogue_text(Language::kEnglish));
  // Ids, their order and the variables of each message are compared at once, so a translation that
  // drops or renames a variable fails here.
  EXPECT_EQ(messages_of(catalogue_text(Language::kFrench)), en);
  EXPECT_EQ(messages_of(catalogue_text(Language::kSpanish)), en);
  std::vector<std::string> tray_ids;
  for (const auto& [id, vars] : en) {
    if (id.starts_with("tray-")) tray_ids.push_back(id);
  }
  std::vector<std::string> key_ids;
  for (std::size_t k = 0; k < kKeyCount; ++k) key_ids.push_back(key_message_id(static_cast<Key>(k)));
  // Order counts too: the `tray-` ids as the catalogue lists them must equal the ids made from
  // kKeyNames by position. A name left out, misplaced or misspelled there shows up here.
  EXPECT_EQ(tray_ids, key_ids);
  // Every message formats in every language without a missing value showing, given its values.
  for (Language language : {Language::kEnglish, Language::kFrench, Language::kSpanish}) {
    // A bundle is built directly because format_message would hide a missing translation behind
    // its English fallback. English plural rules do for all three, as the wording is not compared
    // here.
    const FluentBundle bundle(PluralRules::kEnglish, catalogue_text(language));
    // The scanner lists every id line, while the bundle drops entries that do not parse and
    // repeated ids. Equal counts show that neither occurred.
    EXPECT_EQ(bundle.size(), en.size());
    for (const auto& [id, vars] : en) {
      FluentArgs args;
      // The names listed here get a number and the others a text, which even a NUMBER call inserts
      // unchanged.
      for (const auto& v : vars) args[v] = (v == "n" || v == "minutes" || v == "gib") ? FluentValue(3.0) : FluentValue(std::string("x"));
      auto text = bundle.format(id, args);
      ASSERT_TRUE(text.has_value()) << id;
      EXPECT_EQ(text->find("{$"), std::string::npos) << id;
      // U+2068 opens a directional isolate, which Fluent's JavaScript formatter puts around values
      // by default; the texts made here must have none.
      EXPECT_EQ(text->find("\u2068"), std::string::npos) << id;
    }
  }
}

// The pages format the same catalogues with their own Fluent formatter: both give one text
// (with 0 for the counts, which French and English put in different plural categories).
TEST(Words, PagesFormatterGivesTheSameTexts) {
  const auto node = tavrel::testing::require_program("node");
  const std::string tools = tavrel::testing::source_dir() + "/desktop/ui/tools";
  // Stops with advice on what to install, before the script is started without the module it
  // needs.
  ASSERT_TRUE(std::filesystem::exists(tools + "/node_modules/@fluent/bundle"))
      << "the pages' tools are not installed: run npm ci --ignore-scripts in desktop/ui/tools";
  nlohmann::json messages = nlohmann::json::object();
  std::map<std::string, FluentArgs> args_of;
  for (const auto& [id, vars] : messages_of(catalogue_text(Language::kEnglish))) {
    FluentArgs args;
    for (const auto& v : vars) {
      // The same values go into `args` for this formatter and into `messages` for the other. 2.5
      // for `gb` brings the decimal mark into play, a comma in French and Spanish.
      const bool number = v == "n" || v == "minutes" || v == "gb" || v == "gib";
      args[v] = number ? FluentValue(v == "gb" ? 2.5 : 0.0) : FluentValue(std::string("x"));
      messages[id][v] = number ? nlohmann::json(v == "gb" ? 2.5 : 0.0) : nlohmann::json("x");
    }
    // The loop above creates an entry in the request only when there is a variable to set, so a
    // message without any is added here as an empty object.
    if (vars.empty()) messages[id] = nlohmann::json::object();
    args_of[id] = args;
  }
  const std::string src = tavrel::testing::source_dir() + "/desktop/src/words/catalogues/";
  tavrel::testing::TempDir dir("fluent");
  dir.write("request.json", nlohmann::json{{"catalogues", {{"en", src + "en.ftl"}, {"fr", src + "fr.ftl"}, {"es", src + "es.ftl"}}},
                                           {"messages", messages}}.dump());
  auto r = tavrel::testing::ProgramDriver(node).run({tools + "/format_messages.mjs", dir.file("request.json").string()},
                                                    Env({}, tools), {}, std::chrono::seconds(60));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto theirs = nlohmann::json::parse(r.out);
  for (Language language : {Language::kEnglish, Language::kFrench, Language::kSpanish}) {
    const std::string tag(language_tag(language));
    SCOPED_TRACE(tag);
    for (const auto& [id, args] : args_of) {
      // `theirs` is const, and operator[] on a const JSON object requires the key to exist, so
      // this has to be asserted before the lookup below.
      ASSERT_TRUE(theirs[tag].contains(id)) << id;
      EXPECT_EQ(format_message(language, id, args).value_or(""), theirs[tag][id].get<std::string>()) << id;
    }
  }
}

TEST(Words, TrayTexts) {
  EXPECT_EQ(key_message_id(Key::kVpnSignInEnded), "tray-vpn-sign-in-ended");
  EXPECT_EQ(key_message_id(Key::kNoteAppUpdateWaitsTask), "tray-note-app-update-waits-task");
  EXPECT_EQ(tray_text(Key::kChecking, Language::kEnglish), "Checking…");
  EXPECT_EQ(tray_text(Key::kConnectedEnds, Language::kEnglish, {{"when", std::string("in 2 h")}}),
            "Connected · VPN sign-in ends in 2 h");
  EXPECT_EQ(tray_text_with_count(Key::kInDays, Language::kEnglish, 1), "in 1 day");
  EXPECT_EQ(tray_text_with_count(Key::kNoteUpdatesAvailable, Language::kEnglish, 3), "3 updates available");
  EXPECT_EQ(tray_text(Key::kEndsOn, Language::kEnglish, {{"day", std::string("fri")}, {"time", std::string("10:30")}}),
            "on Friday at 10:30");
  // No variant has the key "xyz", so the select falls to its default, Sunday.
  EXPECT_EQ(tray_text(Key::kEndsOn, Language::kEnglish, {{"day", std::string("xyz")}, {"time", std::string("10:30")}}),
            "on Sunday at 10:30");
  // Of two values of one name the later holds, whichever form the caller writes.
  EXPECT_EQ(tray_text_with_args(Key::kConnectedEnds, Language::kEnglish,
                                {{"when", std::string("soon")}, {"when", std::string("in 2 h")}}),
            "Connected · VPN sign-in ends in 2 h");
  EXPECT_EQ(tray_text(Key::kConnectedEnds, Language::kEnglish,
                      {{"when", std::string("soon")}, {"when", std::string("in 2 h")}}),
            "Connected · VPN sign-in ends in 2 h");
  EXPECT_EQ(tray_text(Key::kQuit, Language::kFrench), "Quitter");
  EXPECT_EQ(wizard_note_text(Language::kEnglish, "needs_you"), "Setting up this PC needs you");
  // An unknown note gives back the key as passed in, not the longer message id that was looked up.
  EXPECT_EQ(wizard_note_text(Language::kFrench, "no_such_note"), "no_such_note");
  EXPECT_EQ(tray_text_with_count(Key::kInDays, Language::kEnglish, 0), "in 0 days");
  // French counts 0 as "one", hence "jour" in the singular, while English has "days" for the same
  // number.
  EXPECT_EQ(tray_text_with_count(Key::kInDays, Language::kFrench, 0), "dans 0 jour");
  EXPECT_EQ(message_id_from_key("overview.title"), "overview-title");
  // The last two bytes are one "é" in UTF-8 and must give a single "-". The underscore stays as it
  // is.
  EXPECT_EQ(message_id_from_key("a.b-c_d\xC3\xA9"), "a-b-c_d-");
  EXPECT_EQ(format_message(Language::kSpanish, message_id_from_key("component.cli.name")), "Línea de comandos de Tavrel");
  // The wizard's memory failure writes the missing amount itself, with one fraction digit.
  EXPECT_EQ(format_message(Language::kEnglish, "wizard-cause-memory-body", {{"gb", 3.0}}),
            "About 3.0 GB more memory would be needed.");
  EXPECT_EQ(format_message(Language::kFrench, "wizard-cause-memory-body", {{"gb", 2.5}}),
            "Il faudrait environ 2,5 Go de mémoire en plus.");
  // One word for one thing: the tray's entry says what the page's button says.
  for (const Language language : {Language::kEnglish, Language::kFrench, Language::kSpanish}) {
    // The right side is an optional, and an empty one equals no string, so a catalogue without
    // `site-create` fails as well.
    EXPECT_EQ(tray_text(Key::kCreateVm, language), format_message(language, "site-create"));
  }
}

TEST(Words, LanguageChoice) {
  struct Case {
    std::string setting;
    std::vector<std::string> languages;
    std::string expect;
  };
  // "system" names no language, so the page's list decides and its first known entry wins, in
  // capitals or not. "french" is not the tag "fr", and "-fr" has nothing before its separator, so
  // that setting leaves the choice to the list.
  const std::vector<Case> cases = {
      {"es", {"fr-FR", "en"}, "es"},
      {"es", {"en-US"}, "es"},
      {"system", {"de-DE", "fr-CA", "en-US"}, "fr"},
      {"system", {"de-DE", "pt", "FR-be"}, "fr"},
      {"system", {}, "en"},
      {"system", {"fr_FR.UTF-8"}, "fr"},
      {"system", {"french", "pt-BR"}, "en"},
      {"-fr", {"es"}, "es"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const PageStrings s = load_strings(c.setting, c.languages);
    EXPECT_EQ(s.lang, c.expect);
    EXPECT_EQ(s.fallback, catalogue_text(Language::kEnglish));
    // The dereference needs `expect` to be one of the three tags in every case above.
    EXPECT_EQ(s.ftl, catalogue_text(*language_from_tag(c.expect)));
  }
  // The system tag is left at its empty default, which names no language and so ends in English.
  EXPECT_EQ(choose_language("system"), Language::kEnglish);
  EXPECT_EQ(choose_language("fr", "es_ES.UTF-8"), Language::kFrench);
  struct EnvCase {
    Env::Vars vars;
    std::string tag;
    Language language;
  };
  // An empty LANGUAGE counts as not set, so LC_ALL decides in the second case. In the third the
  // German LC_MESSAGES hides the French LANG and the result is English. Tags come back whole, with
  // country and encoding; choose_language does the cutting.
  const std::vector<EnvCase> env_cases = {
      {{{"LANGUAGE", "es:fr"}, {"LANG", "fr_FR.UTF-8"}}, "es", Language::kSpanish},
      {{{"LANGUAGE", ""}, {"LC_ALL", "fr_CA.UTF-8"}, {"LANG", "es_ES"}}, "fr_CA.UTF-8", Language::kFrench},
      {{{"LC_MESSAGES", "de_DE"}, {"LANG", "fr_FR"}}, "de_DE", Language::kEnglish},
      {{{"LANG", "C.UTF-8"}}, "C.UTF-8", Language::kEnglish},
      {{}, "", Language::kEnglish},
  };
  for (const auto& c : env_cases) {
    SCOPED_TRACE(c.tag);
    const std::string tag = system_language_tag(Env(c.vars, "/"));
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(choose_language("system", tag), c.language);
  }
}

}  // namespace
}  // namespace tavrel::desktop
