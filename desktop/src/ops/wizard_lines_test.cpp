/*
 * Feeds JSON lines to the two routes that make a wizard event, `read_setup_lines` with
 * `wizard_event_text` and the direct `write_setup_event`, and holds them to the same text byte for
 * byte. The setup, site and sign-in callbacks are driven with fake openers and emitters that
 * record what they get, so no browser starts. A context carries state from one line to the next
 * (kept steps, text room, last outcome), which is why several tests send sequences. The kept steps
 * go on to `setup_outcome`, which must name the right one.
 */
#include "desktop/src/ops/wizard_lines.hpp"

#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "desktop/src/ops/wizard_runs.hpp"

namespace tavrel::desktop {
namespace {

using Json = nlohmann::json;

// The comparison is of whole events, so a missing member and an extra one both fail. What the line
// lacks is expected as null, not left out: the step `spare` has no message and its event still
// carries `message: null`.
TEST(SetupLineEvents, EachLineItsEvent) {
  struct Case {
    std::string name;
    Json line;
    Json event;  // null: none
  };
  const Json none;
  // A step's `name` decides its kind: `netbird` gives a step of group `vpn`, `spare` a step whose
  // group is null, and no name at all a note. Of two sign-in addresses the complete one wins, and
  // an address that is http or no text leaves no event.
  const Case cases[] = {
      {"named step",
       {{"type", "step"}, {"name", "netbird"}, {"state", "done"}, {"key", "netbird.done"}, {"args", Json::object()},
        {"message", "VPN up"}},
       {{"kind", "step"}, {"name", "netbird"}, {"state", "done"}, {"group", "vpn"}, {"key", "netbird.done"},
        {"args", Json::object()}, {"message", "VPN up"}}},
      {"step of no group", {{"type", "step"}, {"name", "spare"}, {"state", "todo"}},
       {{"kind", "step"}, {"name", "spare"}, {"state", "todo"}, {"group", nullptr}, {"key", nullptr}, {"args", nullptr},
        {"message", nullptr}}},
      {"plain step is a note", {{"type", "step"}, {"message", "checking"}},
       {{"kind", "note"}, {"key", nullptr}, {"args", nullptr}, {"message", "checking"}}},
      {"browser action",
       {{"type", "action"}, {"message", "m"},
        {"data", {{"kind", "browser"}, {"key", "netbird.sign_in"}, {"url", "https://idp.example/x"}, {"opened", true}}}},
       {{"kind", "browser"}, {"url", "https://idp.example/x"}, {"key", "netbird.sign_in"}, {"opened", true}, {"message", "m"}}},
      {"device code prefers the complete address",
       {{"type", "action"},
        {"data", {{"kind", "device_code"}, {"verification_uri", "https://idp.example/d"},
                  {"verification_uri_complete", "https://idp.example/d?c=AB"}, {"user_code", "AB-CD"}, {"expires_in", 600}}}},
       {{"kind", "signin"}, {"url", "https://idp.example/d?c=AB"}, {"user_code", "AB-CD"}, {"expires_in", 600},
        {"message", nullptr}}},
      {"http address: no event", {{"type", "action"}, {"data", {{"kind", "browser"}, {"url", "http://idp.example"}}}}, none},
      {"address not a text: no event", {{"type", "action"}, {"data", {{"url", 5}}}}, none},
      {"warning", {{"type", "warning"}, {"message", "slow disk"}}, {{"kind", "warning"}, {"message", "slow disk"}}},
      {"progress",
       {{"type", "progress"}, {"phase", "downloading"}, {"done", 10}, {"total", 100}},
       {{"kind", "progress"}, {"id", nullptr}, {"phase", "downloading"}, {"done", 10}, {"total", 100}, {"rate", nullptr},
        {"key", nullptr}, {"args", nullptr}, {"message", nullptr}}},
      {"admin plan", {{"type", "admin_plan"}, {"admin", {{{"id", "ca"}}}}},
       {{"kind", "admin"}, {"admin", {{{"id", "ca"}}}}, {"message", nullptr}}},
      {"result", {{"type", "result"}, {"ok", true}}, none},
      {"no type", {{"message", "x"}}, none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = read_setup_lines(c.line);
    EXPECT_EQ(event.value_or(Json()), c.event);
  }
}

// Six lines go in and five events come out, as the result line has none. Of the four page lines
// only three reach the opener: the first says `opened: true`, and asking again would open its page
// twice.
TEST(SetupLineEvents, TheSetupRunOpensWhatTheProgramDidNot) {
  std::vector<std::string> opened;
  std::vector<Json> emitted;
  SetupLineContext context;
  context.open = [&](std::string_view url) -> std::expected<void, std::string> {
    opened.emplace_back(url);
    if (url.find("broken") != std::string_view::npos) return std::unexpected(std::string("no browser"));
    return {};
  };
  // Parsed at once, since the view may point into the context's text room, which the next line
  // writes over.
  context.emit = [&](std::string_view e) { emitted.push_back(Json::parse(e)); };
  const auto browser = [](std::string url, bool was_opened) {
    return Json{{"type", "action"}, {"data", {{"kind", "browser"}, {"url", std::move(url)}, {"opened", was_opened}}}};
  };
  on_setup_line(context, browser("https://idp.example/a", true));
  on_setup_line(context, browser("https://idp.example/b", false));
  on_setup_line(context, browser("https://idp.example/broken", false));
  on_setup_line(context, {{"type", "action"}, {"data", {{"kind", "device_code"}, {"verification_uri", "https://idp.example/d"}}}});
  on_setup_line(context, {{"type", "step"}, {"name", "ca"}, {"state", "fail"}});
  on_setup_line(context, {{"type", "result"}});
  EXPECT_EQ(opened, (std::vector<std::string>{"https://idp.example/b", "https://idp.example/broken", "https://idp.example/d"}));
  ASSERT_EQ(emitted.size(), 5u);
  EXPECT_EQ(emitted[0]["opened"], true);
  // The event tells the outcome, not what the line said: /b came with false and was opened,
  // /broken came with false and stays so because the opener failed.
  EXPECT_EQ(emitted[1]["opened"], true);
  EXPECT_EQ(emitted[2]["opened"], false);
  EXPECT_EQ(emitted[3]["opened"], true);
  EXPECT_EQ(context.steps.size(), 1u);
  EXPECT_EQ(context.steps[0]["name"], "ca");
  // The site run opens nothing.
  emitted.clear();
  on_site_line([&](std::string_view e) { emitted.push_back(Json::parse(e)); }, browser("https://idp.example/c", false));
  EXPECT_EQ(emitted.at(0)["opened"], false);
  EXPECT_EQ(opened.size(), 3u);
}

// The event's text is written straight from the line: it must be the event's dump to the byte,
// hostile values too, and nothing of one line may stay in the text of the next.
TEST(SetupLineEvents, TheWrittenTextIsTheEventsDump) {
  const Json deep = {{"a\"\n", {1, 2.5, nullptr, true, {{"", ""}}, Json::array()}}, {"b", Json::object()}};
  // Ordinary events stand beside values of unexpected types, control bytes, broken UTF-8, numbers
  // at the ends of their range and lines that are no object. What `read_setup_lines` makes of each
  // is the measure, so no expected text is spelled out here.
  std::vector<Json> lines = {
      {{"type", "step"}, {"name", "netbird_install"}, {"state", "now"}, {"key", "setup.netbird"},
       {"args", {{"version", "0.30.1"}}}, {"message", "installing the Tavrel VPN"}},
      {{"type", "step"}, {"key", "setup.note"}},
      {{"type", "step"}, {"name", "mystery"}, {"state", "fail"}, {"aaa", 1}, {"zzz", 2}},
      {{"type", "step"}, {"name", "netbird\n\"injected\""}, {"state", "done"}, {"message", "line\nbreak"}},
      {{"type", "step"}, {"name", 7}, {"message", std::string("ctl \x01\x1f\x7f \r\t\b\f \" \\ end")}},
      {{"type", "step"}, {"name", "ca"}, {"message", "bad \xff\xfe, cut \xc3, overlong \xc0\xaf, surrogate \xed\xa0\x80"}},
      {{"type", "step"}, {"message", "T\xc3\xa9l\xc3\xa9" "chargement \xe2\x9c\x93"}, {"args", deep}},
      {{"type", "progress"}, {"id", "netbird"}, {"phase", "downloading"}, {"done", 5}, {"total", 10}, {"rate", 2},
       {"message", "downloading"}},
      {{"type", "progress"}, {"key", "vm.pulling"}, {"args", {{"name", "dev"}}}},
      {{"type", "progress"}, {"done", std::numeric_limits<std::uint64_t>::max()},
       {"total", std::numeric_limits<std::int64_t>::min()}, {"rate", 1e308}, {"id", -0.0}, {"phase", 0.1}},
      {{"type", "warning"}, {"message", 5}},
      {{"type", "admin_plan"}, {"admin", {deep, "\xff"}}, {"message", "needs\nyou"}},
      {{"type", "action"}, {"message", "m\x02"},
       {"data", {{"kind", "browser"}, {"key", "k\x03"}, {"url", "https://idp.example/a\"b?x=<y>"}, {"opened", "yes"}}}},
      {{"type", "action"},
       {"data", {{"kind", "device_code"}, {"verification_uri", "https://idp.example/d"}, {"user_code", "\xc3("},
                 {"expires_in", 1e3}}}},
      {{"type", "action"}, {"data", {{"kind", "browser"}, {"url", "http://idp.example"}}}},
      {{"type", "action"}, {"data", "https://idp.example"}},
      {{"type", "result"}, {"ok", true}},
      {{"type", 5}, {"message", "x"}},
      Json::array({"step"}),
      "step",
      {{"type", "step"}, {"name", "login"}, {"state", "done"}},
  };
  // Each byte that the dump does not keep as it is, at each place of a text of three words.
  for (const char hostile : {'\x01', '\x1f', '\x7f', '\x80', '\xff', '"', '\\', '\n'}) {
    // With words of eight bytes, 17 bytes are two full words and one byte over, so places 0, 7, 8,
    // 15 and 16 try the first and last byte of a word and the tail. Eight hostile bytes at 17
    // places add 136 lines.
    for (std::size_t at = 0; at < 17; ++at) {
      std::string text(17, 'a');
      text[at] = hostile;
      lines.push_back({{"type", "warning"}, {"message", text}});
    }
  }
  std::vector<std::string> expected;
  for (const Json& line : lines) {
    // `dump` throws on bytes that are not UTF-8 unless told to replace them, and several lines
    // hold such bytes.
    SCOPED_TRACE(line.dump(-1, ' ', false, Json::error_handler_t::replace));
    const auto event = read_setup_lines(line);
    // Filled beforehand so that text added to the old content, instead of replacing it, shows up
    // as a difference.
    std::string text = "left over";
    EXPECT_EQ(write_setup_event(text, line), event.has_value());
    if (event) {
      EXPECT_EQ(text, wizard_event_text(*event));
      // Lines without an event add nothing, so the comparison at the end also fails when the
      // callback emits for one of them.
      expected.push_back(wizard_event_text(*event));
    }
  }
  // The same lines through the setup run's callback, its text reused line after line.
  SetupLineContext context;
  std::vector<std::string> emitted;
  // Each view is copied into a string before the next line reuses the room. The opener is left
  // empty, and the page lines must then come out just as `read_setup_lines` gives them.
  context.emit = [&](std::string_view e) { emitted.emplace_back(e); };
  for (const Json& line : lines) on_setup_line(context, line);
  EXPECT_EQ(emitted, expected);
}

// A long run keeps only the steps that tell which one failed: the last failed one, even with
// steps after it, else the last one.
TEST(SetupLineEvents, TheFailedStepOfALongRun) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> steps;  // name, state, in order
    std::string failed;
  };
  // In the second case `ca` fails and `git` and `mise` follow: the callback keeps `ca` and then
  // `mise`, and the outcome must still name `ca`. In the third, the failure of `mise` takes the
  // place of that of `ca`.
  const Case cases[] = {
      {"failed last", {{"login", "done"}, {"ca", "fail"}}, "ca"},
      {"steps after the failed one", {{"login", "now"}, {"ca", "fail"}, {"git", "now"}, {"mise", "done"}}, "ca"},
      {"a later failure wins", {{"ca", "fail"}, {"git", "now"}, {"mise", "fail"}, {"os", "done"}}, "mise"},
      {"none failed", {{"login", "done"}, {"os", "now"}}, "os"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Neither opener nor emitter is set: a step line must get through with both empty, though
    // calling an empty `std::function` throws.
    SetupLineContext context;
    for (const auto& [name, state] : c.steps) on_setup_line(context, {{"type", "step"}, {"name", name}, {"state", state}});
    // Hands over the steps just as the callback kept them, so what one side keeps and what
    // `setup_outcome` reads are checked against each other.
    const Json outcome = setup_outcome(ResultEnvelope{false, 1, Json::object(), "it broke", std::nullopt}, context.steps);
    EXPECT_EQ(outcome["step"], c.failed);
  }
}

// `opened` is the address the opener was called with, `slot` the error left in the context. Both
// are empty for a line with only `url`, while an http address is refused before the opener is
// asked and leaves its error.
TEST(SetupLineEvents, SignInPageSlot) {
  struct Case {
    std::string name;
    Json data;
    std::optional<std::string> opened;
    std::optional<std::string> slot;
  };
  const Case cases[] = {
      {"complete first", {{"verification_uri", "https://a.example/1"}, {"verification_uri_complete", "https://a.example/2"}},
       "https://a.example/2", std::nullopt},
      {"url alone does not count", {{"url", "https://a.example/3"}, {"kind", "device_code"}}, std::nullopt, std::nullopt},
      {"http refused", {{"verification_uri", "http://a.example/4"}}, std::nullopt, "only https addresses are opened"},
      {"the opener's failure", {{"verification_uri", "https://fail.example/5"}}, "https://fail.example/5", "no browser"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string> opened;
    SigninPageContext context;
    context.open = [&](std::string_view url) -> std::expected<void, std::string> {
      opened = std::string(url);
      if (url.starts_with("https://fail")) return std::unexpected(std::string("no browser"));
      return {};
    };
    open_signin_page(context, {{"type", "action"}, {"data", c.data}});
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(context.outcome, c.slot);
  }
  // A later page that opens replaces an earlier failure.
  SigninPageContext context;
  context.open = [](std::string_view) -> std::expected<void, std::string> { return {}; };
  // Set by hand, as a new context has no outcome and the clearing would not show.
  context.outcome = "old failure";
  open_signin_page(context, {{"type", "action"}, {"data", {{"verification_uri", "https://a.example"}}}});
  EXPECT_EQ(context.outcome, std::nullopt);
}

}  // namespace
}  // namespace tavrel::desktop
