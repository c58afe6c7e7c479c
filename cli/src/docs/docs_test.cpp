// `docs`: the language, the page address, the site's root, the page's text, and the handler
// against a loopback site and portal with the browser behind the fake runner.

#include "cli/src/docs/docs.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "testing/portal_family_fixture.hpp"

namespace tavrel::docs {
namespace {

using nlohmann::json;
using testing::Reply;

// Builds page addresses in two steps, language first and then site, language prefix and topic
// path, so a wrong address can be traced to one of them.
TEST(DocsAddress, LanguageTopicAndSiteMakeThePageAddress) {
  struct Case {
    std::optional<std::string> lang, env_lang;
    std::string want;
  };
  // The first two characters decide after lower-casing: "Es_MX" gives "es", while "C.UTF-8" gives
  // "c.", which is no known language, so "en". The last two rows set both sources: a given
  // language wins, even "en" over a French LANG.
  const Case langs[] = {
      {std::nullopt, "fr_FR.UTF-8", "fr"}, {std::nullopt, "FR", "fr"},   {std::nullopt, "Es_MX", "es"},
      {std::nullopt, "de_DE", "en"},       {std::nullopt, "C.UTF-8", "en"},
      {std::nullopt, std::nullopt, "en"},  {"es", "fr_FR", "es"},
      {"en", "fr_FR.UTF-8", "en"},
  };
  for (const Case& c : langs) {
    SCOPED_TRACE(c.env_lang.value_or("-"));
    EXPECT_EQ(docs_language(c.lang, c.env_lang), c.want);
  }
  EXPECT_EQ(*docs_page_url("https://d.lab//", "fr", "install"), "https://d.lab/fr/start/install/");
  EXPECT_EQ(*docs_page_url("https://d.lab", "en", std::nullopt), "https://d.lab/");
  EXPECT_EQ(*docs_page_url("https://d.lab", "es", std::nullopt), "https://d.lab/es/");
  EXPECT_EQ(*docs_page_url("https://d.lab", "en", "autonomy"), "https://d.lab/runbooks/autonomy/");
  // Topics are matched with their case: "Install" is refused although "install" was accepted
  // above. The message lists the topics in a fixed order, so adding or moving one means changing
  // this text too.
  const auto unknown = docs_page_url("", "en", "Install");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, 2);
  EXPECT_EQ(unknown.error().message,
            "unknown topic Install: one of install, connect, workspace, agents, sql, try, help, developer, external, "
            "admin, autonomy");
  EXPECT_EQ(unknown.error().next, "tavrel docs --help, or tavrel describe --json");
}

// Each row gives the three sources in their order of precedence and the root they must lead to.
TEST(DocsAddress, TheSiteComesFromTheSettingThePortalOrItsDomain) {
  struct Case {
    std::optional<std::string> setting, published, portal;
    std::optional<std::string> want;
  };
  // The first rows fix the difference between the sources: a setting of "///" trims to nothing and
  // ends the search, although a published address follows, while a published " / " trims to
  // nothing and the portal's domain is used. From the portal, scheme, port and path are dropped
  // and the first label is replaced: "portal.lab.example:8443/some/path" gives "docs.lab.example".
  // A host of one label has no parent domain and gives none.
  const Case cases[] = {
      {" https://docs.x// ", "https://other", "https://p.a.b", "https://docs.x"},
      {"///", "https://other", "https://p.a.b", std::nullopt},
      {std::nullopt, "https://pub.lab/", "https://p.a.b", "https://pub.lab"},
      {std::nullopt, " / ", "https://portal.lab.example", "https://docs.lab.example"},
      {std::nullopt, std::nullopt, "https://portal.lab.example:8443/some/path", "https://docs.lab.example"},
      // The host follows the first "://": one in the path names no host.
      {std::nullopt, std::nullopt, "https://portal.lab.example/in?next=https://elsewhere.example",
       "https://docs.lab.example"},
      {std::nullopt, std::nullopt, "portal.lab", "https://docs.lab"},
      {std::nullopt, std::nullopt, "https://portal", std::nullopt},
      // An address has no domain to put the site in.
      {std::nullopt, std::nullopt, "https://127.0.0.1:8443", std::nullopt},
      {std::nullopt, std::nullopt, "https://10.2.3.4/portal", std::nullopt},
      {std::nullopt, std::nullopt, "https://[fd00::1]:8443", std::nullopt},
      {std::nullopt, "https://pub.lab", "https://10.2.3.4", "https://pub.lab"},
      {std::nullopt, std::nullopt, "https://portal.lab2.example", "https://docs.lab2.example"},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("-") + " " + c.portal.value_or("-"));
    EXPECT_EQ(docs_site_address(c.setting, c.published, c.portal), c.want);
  }
}

TEST(DocsText, BlocksListsEntitiesAndPreformattedText) {
  struct Case {
    const char* html;
    const char* text;
  };
  // Entities are decoded once, so "&amp;amp;" ends as "&amp;" and not "&". What is unknown, lacks
  // its ";" or names a surrogate such as "&#xD800;" stays as written. Even inside `pre`, spaces at
  // a line's end are dropped and a run of line breaks shrinks to one blank line. An unclosed tag,
  // comment or script swallows the rest of the input. The pilcrow of heading links disappears both
  // as "&para;" and as its UTF-8 bytes.
  const Case cases[] = {
      {"<p>a</p><p>b</p>", "a\n\nb"},
      {"<ul><li>x</li><li>y</li></ul>", "- x\n- y"},
      {"&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#X43;&#+68;a&nbsp;b", "<>&\"'ABCDa b"},
      {"&unknown; &amp &#xD800; &amp;amp;", "&unknown; &amp &#xD800; &amp;"},
      {"&abcdefghijk; x", "&abcdefghijk; x"},
      {"<pre>a   b\nc  \n\n\n\nd</pre>", "a   b\nc\n\nd"},
      {"  a \n\t b  <br/>  c", "a b\nc"},
      {"<SCRIPT>if (a < b) x();</script >after", "after"},
      {"<style>p{}</style><div>kept</div>", "kept"},
      {"before<!-- never closed <p>x</p>", "before"},
      {"a<!-- c -->b", "ab"},
      {"a<b unclosed", "a"},
      {"<script>never closed", ""},
      {"x&para;y\xc2\xb6z", "xyz"},
      {"<H2 class=\"t\">Head</H2>body", "Head\n\nbody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(render_docs_page(c.html), c.text);
  }
}

// A page of a megabyte whose scripts and styles are a few bytes each: the rest of the page was
// once lowered anew for each of them (a minute for this page), now it is one pass. The limit is
// far above one pass's time even on a loaded machine.
TEST(DocsText, ManyScriptsAndStylesAreSkippedInOnePass) {
  // The expected text grows in step with the page: "Big", then a blank line and "w" for each
  // paragraph, so one skipped or doubled piece shows up.
  std::string html = "<article><h1>Big</h1>";
  std::string want = "Big";
  // A pair of pieces is 56 bytes (27 for the style, 29 for the script), so the loop makes about
  // 35,000 of them. The closing tags differ in case from the opening ones, and one has a space
  // before ">", so a search for the exact closing text would miss them.
  for (int i = 0; html.size() < 992000; ++i) {
    html += i % 2 ? "<SCRIPT>a()</Script ><p>w</p>" : "<style>.c{}</STYLE><p>w</p>";
    want += "\n\nw";
  }
  html += "</article>";
  // The steady clock is not moved by changes of the system time, which could otherwise upset the
  // limit.
  const auto start = std::chrono::steady_clock::now();
  const auto page = extract_docs_page(html);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(page.text, want);
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST(DocsText, TheTitleAndTheMainPartOfAPage) {
  // The menu and the footer lie outside `article` and must not reach the text. The heading's three
  // spaces and its "&para;" link vanish, leaving "Install" as the title and as the first line of
  // the text.
  const auto page = extract_docs_page(
      "<html><head><title>Site</title></head><body><nav>menu</nav>"
      "<article class=\"doc\"><h1 id=\"i\">Install   <a href=\"#i\">&para;</a></h1><p>Run it.</p></article>"
      "<footer>f</footer></body></html>");
  EXPECT_EQ(page.title, "Install");
  EXPECT_EQ(page.text, "Install\n\nRun it.");
  // The `article` is never closed, so it runs to the end of the input. Without an `h1` the title
  // comes from `title`, with its two spaces collapsed to one.
  const auto no_heading = extract_docs_page("<title>The  page</title><article><p>t</p>");
  EXPECT_EQ(no_heading.title, "The page");
  EXPECT_EQ(no_heading.text, "t");
  // With neither `article` nor any title the whole page is the text and the title stays empty;
  // this is no failure.
  const auto nothing = extract_docs_page("<p>plain</p>");
  EXPECT_EQ(nothing.title, "");
  EXPECT_EQ(nothing.text, "plain");
}

class DocsCommandTest : public testing::PortalFamilyTest {
 protected:
  // LANG is set to a value that means "en", so the paths in these tests have no language prefix
  // unless a test sets another LANG.
  DocsCommandTest() : PortalFamilyTest({{"docs", add_docs_grammar, run_docs_command}}) {
    env_.set("DISPLAY", ":0").set("LANG", "C.UTF-8");
  }
};

TEST_F(DocsCommandTest, TextReadsThePageOfTheSetSite) {
  sign_in();  // pins the test authority the loopback site is served with
  // The "/ " at the end must be trimmed, or the request would go to "//fr/start/sql/", which has
  // no prepared answer.
  env_.set("TAVREL_DOCS_URL", server_.url() + "/ ").set("LANG", "fr_CA.UTF-8");
  // The byte \xff is not valid UTF-8. It must come out as U+FFFD (ef bf bd), since the JSON
  // library by default refuses to write invalid UTF-8.
  server_.on("GET", "/fr/start/sql/", Reply{200, "<article><h1>SQL</h1><p>Ask \xff.</p></article>", "text/html"});
  // With all three flags the result still carries the title and text: `--print` does not switch
  // off `--text`.
  auto outcome = run({"docs", "sql", "--text", "--print", "--json"}, true);
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(data(), (json{{"lang", "fr"},
                          {"topic", "sql"},
                          {"url", server_.url() + "/fr/start/sql/"},
                          {"title", "SQL"},
                          {"text", "SQL\n\nAsk \xef\xbf\xbd."}}));
  ASSERT_EQ(server_.requests().size(), 1u);  // no question to the portal with the setting given
}

TEST_F(DocsCommandTest, TheSitesRefusalsAndItsSizeLimit) {
  sign_in();
  env_.set("TAVREL_DOCS_URL", server_.url());
  server_.on("GET", "/start/try/", Reply{404, "gone", "text/html"});
  // The limit includes its last byte: 4194304 bytes (4 MiB) pass, 4194305 are refused.
  server_.on("GET", "/start/help/", Reply{200, std::string(4194304, 'a'), "text/html"});
  server_.on("GET", "/start/agents/", Reply{200, std::string(4194305, 'a'), "text/html"});
  auto missing = run({"docs", "try", "--text"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, 7);
  EXPECT_EQ(missing.error().message, server_.url() + "/start/try/: the site answered 404 Not Found");
  EXPECT_TRUE(run({"docs", "help", "--text"}));
  auto large = run({"docs", "agents", "--text"});
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().code, 7);
  EXPECT_EQ(large.error().message, server_.url() + "/start/agents/: the page is larger than 4194304 bytes");
  // An oversized page has no remedy to suggest, so the error carries no next step.
  EXPECT_FALSE(large.error().next);
}

TEST_F(DocsCommandTest, ThePortalPublishesTheSiteOrItsDomainGivesIt) {
  sign_in();
  // Without TAVREL_DOCS_URL the handler asks the portal at this path for the `docs` member.
  server_.on("GET", "/api/dev/cli", Reply{200, R"({"docs":"https://docs.published.example/"})"});
  ASSERT_TRUE(run({"docs", "--print"}, true));
  EXPECT_EQ(data()["url"], "https://docs.published.example/");
  // The question goes out without the session's credential, although the test is signed in.
  EXPECT_EQ(server_.requests().back().header("authorization"), std::nullopt);
  // Only an error status turns the answer down: a 3xx answer that names the site is used.
  server_.on("GET", "/api/dev/cli", Reply{300, R"({"docs":"https://docs.other.example"})"});
  ASSERT_TRUE(run({"docs", "--print"}, true));
  EXPECT_EQ(data()["url"], "https://docs.other.example/");

  // The session's portal is at 127.0.0.1: an address gives no documentation site of its own.
  server_.on("GET", "/api/dev/cli", Reply{200, R"({"docs":"ftp://x"})"});
  // An "ftp" address is not accepted as the published site, so the search goes on to the portal's
  // host and ends with nothing.
  auto none = run({"docs", "--print"}, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code, 1);
  EXPECT_EQ(none.error().message, "cannot tell where the documentation site is");
}

TEST_F(DocsCommandTest, OpensTheBrowserUnlessPrintOrJson) {
  env_.set("TAVREL_DOCS_URL", "https://docs.lab.example");
  runner_.on("xdg-open", {"https://docs.lab.example/start/install/"}, testing::FakeAnswer::ok());
  ASSERT_TRUE(run({"docs", "install"}));
  EXPECT_EQ(runner_.calls_to("xdg-open").size(), 1u);
  EXPECT_EQ(err_.text(), "");
  // The count must still be 1 after these two runs: neither `--json` nor `--print` may open a
  // browser.
  ASSERT_TRUE(run({"docs", "install", "--json"}, true));
  ASSERT_TRUE(run({"docs", "install", "--print"}));
  EXPECT_EQ(runner_.calls_to("xdg-open").size(), 1u);
  EXPECT_EQ(out_.text(), "https://docs.lab.example/start/install/\n");

  env_.set("TAVREL_DOCS_URL", "http://plain.example");  // only https addresses are opened
  // A browser that cannot be opened does not fail the command: the address goes to the output and
  // the advice to the error stream.
  ASSERT_TRUE(run({"docs"}));
  EXPECT_NE(err_.text().find("could not open a browser: open the URL yourself"), std::string::npos);
  EXPECT_EQ(out_.text(), "http://plain.example/\n");
}

TEST_F(DocsCommandTest, FailuresBeforeAnyRequest) {
  auto unknown = run({"docs", "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, 2);
  // A wrong `--lang` is an error with exit 2, unlike a LANG of "de_DE", which falls back to "en".
  auto lang = run({"docs", "--lang", "de"});
  ASSERT_FALSE(lang);
  EXPECT_EQ(lang.error().code, 2);
  auto no_site = run({"docs"});  // no session, no TAVREL_PORTAL
  ASSERT_FALSE(no_site);
  EXPECT_EQ(no_site.error().code, 1);
  EXPECT_EQ(no_site.error().message, "cannot tell where the documentation site is");
  EXPECT_EQ(no_site.error().next, "set TAVREL_DOCS_URL, or run tavrel login --portal <URL> first");
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace tavrel::docs
