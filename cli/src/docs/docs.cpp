/*
 * Turns a topic and a language into the address of a documentation page, then prints it, opens it
 * in a browser or fetches the page as plain text. run_docs_command validates the topic first,
 * finds the site from a setting, the portal's own answer or the portal's host name, and joins the
 * parts with docs_page_url. For text, read_page downloads under a size and time limit and
 * extract_docs_page picks the article and its title. Both go through render_docs_page, a single
 * forward scan over the tags that writes into a PageText, whose finish must come last because it
 * tidies the blank lines left by the scan.
 */
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/docs/docs.hpp"

#include <array>
#include <cctype>
#include <charconv>

#include "cli/src/base/host/browser.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/portal/session_store.hpp"

namespace tavrel::docs {
namespace {

using grammar::Arg;
using nlohmann::json;

constexpr bool kWindows = kHostIsWindows;

// Both views point at string literals in kTopics. The path has no leading slash and ends with one,
// because docs_page_url supplies the slash before it and nothing after it.
struct Topic {
  std::string_view name;
  std::string_view path;
};

// The size must match the entries: a larger one would add topics with an empty name, which would
// then be accepted and listed. The order here is the order shown in help and in the unknown topic
// error.
constexpr std::array<Topic, 11> kTopics = {{
    {"install", "start/install/"},
    {"connect", "start/connect/"},
    {"workspace", "start/workspace/"},
    {"agents", "start/agents/"},
    {"sql", "start/sql/"},
    {"try", "start/try/"},
    {"help", "start/help/"},
    {"developer", "guides/developer/"},
    {"external", "guides/external/"},
    {"admin", "guides/admin/"},
    {"autonomy", "runbooks/autonomy/"},
}};

// The documentation site sits beside the portal under its parent domain, on this host.
constexpr std::string_view kDocsHostLabel = "docs";
// A page of exactly this many bytes is still accepted; one byte more is refused.
constexpr std::size_t kMaxPageBytes = 4194304;
// Kept short because the answer is optional: without it the site is derived from the portal's host
// name.
constexpr auto kPortalQuestionTime = std::chrono::seconds(5);
constexpr auto kPageTime = std::chrono::seconds(20);
constexpr char32_t kPilcrow = 0xB6;

std::string topic_list() {
  std::string list;
  for (const Topic& topic : kTopics) list += (list.empty() ? "" : ", ") + std::string(topic.name);
  return list;
}

// The result is a view into the argument, so it lives no longer than the text it was given.
std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::optional<std::string> cleaned_address(std::string_view text) {
  const std::string_view cleaned = without_trailing_slashes(trim_unicode_space(text));
  if (cleaned.empty()) return std::nullopt;
  return std::string(cleaned);
}

// The closing marker is searched only after the opening one, so an earlier stray one is ignored.
// An opening marker given without its '>' leaves the tag's attributes at the front of the result:
// "<h1" on `<h1 id="a">Hi</h1>` yields ` id="a">Hi`, which the caller has to cut.
std::optional<std::string_view> between_markers(std::string_view text, std::string_view open, std::string_view close) {
  const auto start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const auto from = start + open.size();
  const auto end = text.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(from, end - from);
}

// The renderer's output as it grows.
class PageText {
 public:
  // Ends the current line only if one is open, so adjacent tags that each ask for a break produce
  // a single one. On empty output it still adds a newline, which finish drops.
  void line_break() {
    if (out_.empty() || out_.back() != '\n') out_ += '\n';
  }
  // Adds an empty line each time it is called, even after another one; finish reduces such runs to
  // one.
  void blank_line() {
    line_break();
    out_ += '\n';
  }
  // Outside pre, a run of white space becomes one space, and none at the start of a line. The test
  // looks at the output rather than the input, so the collapsing also holds across tags and
  // separate calls. Inside pre, white space is kept as it is. The pilcrow is dropped in both
  // modes, also when it was written as &para; or &#182;.
  void push(char32_t cp, bool pre) {
    if (cp == kPilcrow) return;
    if (!pre && is_unicode_white_space(cp)) {
      if (!out_.empty() && out_.back() != '\n' && out_.back() != ' ') out_ += ' ';
      return;
    }
    append_utf8(out_, cp);
  }
  // One run of character data, its entities decoded, appended to the output.
  void decode_html_entities(std::string_view data, bool pre) {
    std::size_t i = 0;
    while (i < data.size()) {
      if (data[i] == '&') {
        if (auto entity = decode_entity(data.substr(i))) {
          push(entity->first, pre);
          i += entity->second;
          continue;
        }
        // An ampersand that starts no entity is ordinary text: it is kept, and the characters
        // after it are read again on their own, so "R&D" stays "R&D".
        push('&', pre);
        ++i;
        continue;
      }
      const auto [cp, length] = decode_utf8(data, i);
      push(cp, pre);
      // A length of zero still moves on by one byte, otherwise the loop would never end on such
      // input.
      i += length == 0 ? 1 : length;
    }
  }
  std::string finish() const;

 private:
  // The character and the bytes consumed ("&name;"), or none when this is no entity.
  static std::optional<std::pair<char32_t, std::size_t>> decode_entity(std::string_view at) {
    // Looking at 11 bytes at most keeps a text full of bare ampersands from being searched to its
    // end for each one. The semicolon must leave at least one character for the name, so "&;" is
    // no entity.
    const auto semi = at.substr(0, 11).find(';');
    if (semi == std::string_view::npos || semi < 2 || semi > 10) return std::nullopt;
    const std::string_view name = at.substr(1, semi - 1);
    static constexpr std::pair<std::string_view, char32_t> kNamed[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", ' '}, {"para", kPilcrow}};
    for (const auto& [entity, cp] : kNamed)
      if (name == entity) return std::pair{cp, semi + 1};
    // Named entities outside the short table are left in the text as written.
    if (!name.starts_with('#')) return std::nullopt;
    std::string_view digits = name.substr(1);
    int base = 10;
    if (digits.starts_with('x') || digits.starts_with('X')) {
      base = 16;
      digits.remove_prefix(1);
    }
    // std::from_chars takes no plus sign, so one is removed before the digits are read.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t code = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), code, base);
    // The whole name has to be digits of the base, so "&#12a;" is refused, and a number too large
    // for 32 bits comes back as an error.
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // Surrogates and values above the last Unicode code point are no characters and cannot be
    // written as UTF-8. For "&#x41;" the code is 65 and the bytes consumed are 6.
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
    return std::pair{static_cast<char32_t>(code), semi + 1};
  }

  std::string out_;
};

// Strips white space from line ends, then keeps an empty line only after a non-empty one.
// "\nA\n\n\nB\n" thus becomes "A\n\nB": the leading blank is dropped, the second inner blank too,
// and the last trim removes what trails.
std::string PageText::finish() const {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // With `<=` the piece after the final newline is visited too, even when it is empty; start then
  // becomes one past the size and the loop ends.
  while (start <= out_.size()) {
    auto end = out_.find('\n', start);
    if (end == std::string::npos) end = out_.size();
    std::string_view line(out_.data() + start, end - start);
    while (!line.empty() && is_ascii_space(line.back())) line.remove_suffix(1);
    if (!line.empty() || (!lines.empty() && !lines.back().empty())) lines.emplace_back(line);
    start = end + 1;
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  return std::string(trim_ascii(joined));
}

enum class TagAction { kNone, kBlock, kPre, kBreak, kItem };

// Expects the name in lower case. Tags that are not listed, such as span or a, give kNone, so the
// text around them runs on without a break.
TagAction tag_action(std::string_view name) {
  static constexpr std::string_view kBlocks[] = {"p",  "h1",    "h2",    "h3",    "h4",    "h5",
                                                 "h6", "ul",    "ol",    "table", "blockquote"};
  static constexpr std::string_view kBreaks[] = {"div", "br",      "hr",      "tr",     "dt",    "dd",
                                                 "section", "details", "summary", "header", "footer"};
  for (std::string_view tag : kBlocks)
    if (name == tag) return TagAction::kBlock;
  for (std::string_view tag : kBreaks)
    if (name == tag) return TagAction::kBreak;
  if (name == "pre") return TagAction::kPre;
  if (name == "li") return TagAction::kItem;
  return TagAction::kNone;
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which
  // bytes above 127 are where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Where the end tag "</name" (any case) starts at or after `from`; npos when there is none. The
// search never looks at a byte twice, so skipping every script and style of a page stays one
// pass over it.
std::size_t find_end_tag(std::string_view html, std::size_t from, std::string_view name) {
  for (auto lt = html.find("</", from); lt != std::string_view::npos; lt = html.find("</", lt + 2))
    if (ascii_istarts_with(html.substr(lt + 2), name)) return lt;
  return std::string_view::npos;
}

}  // namespace

// An explicit language is compared whole, while the environment's is cut to two letters:
// "fr_FR.UTF-8" gives "fr", but the same text passed as `lang` gives "en". Anything other than fr
// or es falls back to English.
std::string docs_language(const std::optional<std::string>& lang, const std::optional<std::string>& env_lang) {
  const std::string code = ascii_lower(lang ? *lang : env_lang ? env_lang->substr(0, 2) : std::string());
  if (code == "fr" || code == "es") return code;
  return "en";
}

std::expected<std::string, CommandError> docs_page_url(std::string_view site, std::string_view lang,
                                                       const std::optional<std::string>& topic) {
  std::string_view path;
  if (topic) {
    const Topic* found = nullptr;
    for (const Topic& t : kTopics)
      if (t.name == *topic) found = &t;
    if (!found) {
      return std::unexpected(with_next_hint(
          new_command_error(exit_code::kUsage, "unknown topic " + *topic + ": one of " + topic_list()),
          "tavrel docs --help, or tavrel describe --json"));
    }
    path = found->path;
  }
  const std::string prefix = lang == "en" ? std::string() : std::string(lang) + "/";
  return std::string(without_trailing_slashes(site)) + "/" + prefix + std::string(path);
}

std::optional<std::string> docs_site_address(const std::optional<std::string>& setting,
                                             const std::optional<std::string>& published,
                                             const std::optional<std::string>& portal) {
  // A setting decides alone: if it is blank the answer is none, with no fallback to the portal. A
  // blank published address does fall through.
  if (setting) return cleaned_address(*setting);
  if (published)
    if (auto address = cleaned_address(*published)) return address;
  if (!portal) return std::nullopt;
  std::string_view host = *portal;
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos) host.remove_prefix(scheme + 3);
  host = host.substr(0, host.find_first_of("/:"));
  const auto dot = host.find('.');
  // A host without a dot, such as "localhost", or with nothing after its first dot has no parent
  // domain to put the label under.
  if (dot == std::string_view::npos || dot + 1 == host.size()) return std::nullopt;
  // A name's last label is never all digits: such a host is an address, with no domain around it.
  const std::string_view last_label = host.substr(host.rfind('.') + 1);
  if (last_label.find_first_not_of("0123456789") == std::string_view::npos) return std::nullopt;
  return "https://" + std::string(kDocsHostLabel) + "." + std::string(host.substr(dot + 1));
}

// Text between tags is decoded as it is met, and tags only contribute breaks. An unfinished
// comment, tag, script or style ends the scan, and what was written before it is kept.
// "<h1>A</h1><p>B</p>" renders as "A\n\nB".
std::string render_docs_page(std::string_view html) {
  PageText text;
  int pre = 0;
  std::size_t at = 0;
  while (at < html.size()) {
    const auto lt = html.find('<', at);
    if (lt == std::string_view::npos) {
      text.decode_html_entities(html.substr(at), pre > 0);
      break;
    }
    text.decode_html_entities(html.substr(at, lt - at), pre > 0);
    // Comments are handled before tags because they may contain '>', which would otherwise end
    // them early.
    if (html.substr(lt).starts_with("<!--")) {
      const auto end = html.find("-->", lt + 4);
      if (end == std::string_view::npos) break;
      at = end + 3;
      continue;
    }
    const auto gt = html.find('>', lt + 1);
    if (gt == std::string_view::npos) break;
    std::string_view inside = html.substr(lt + 1, gt - lt - 1);
    const bool closing = inside.starts_with('/');
    while (inside.starts_with('/')) inside.remove_prefix(1);
    // The name stops at the first character that is neither letter nor digit, so attributes and
    // the slash of "<br/>" are left out.
    std::size_t n = 0;
    while (n < inside.size() && std::isalnum(static_cast<unsigned char>(inside[n]))) ++n;
    const std::string name = ascii_lower(inside.substr(0, n));
    at = gt + 1;
    // The content of a script or style is code in which '<' does not start a tag, so it is skipped
    // as a whole up to its own end tag.
    if (!closing && (name == "script" || name == "style")) {
      const auto end = find_end_tag(html, at, name);
      if (end == std::string_view::npos) break;
      const auto close = html.find('>', end);
      if (close == std::string_view::npos) break;
      at = close + 1;
      continue;
    }
    switch (tag_action(name)) {
      case TagAction::kBlock:
        if (closing) text.blank_line();
        else text.line_break();
        break;
      case TagAction::kPre:
        if (closing) {
          // A depth rather than a flag, so leaving an inner pre keeps the outer one in force; a
          // stray end tag cannot take it below zero.
          pre = pre > 0 ? pre - 1 : 0;
          text.blank_line();
        } else {
          ++pre;
          text.line_break();
        }
        break;
      case TagAction::kBreak:
        text.line_break();
        break;
      case TagAction::kItem:
        if (!closing) {
          text.line_break();
          // The marker ends in a space, so white space at the start of the item is swallowed:
          // "<li> x" gives "- x".
          text.decode_html_entities("- ", true);
        }
        break;
      case TagAction::kNone:
        break;
    }
  }
  return text.finish();
}

// The text comes from the first article element, or from the whole page when there is none. The
// title comes from the first h1 in that part, else from the page's title element, and stays empty
// when both are missing.
DocsPage extract_docs_page(std::string_view html) {
  std::string_view main = html;
  if (const auto article = html.find("<article"); article != std::string_view::npos) {
    if (const auto gt = html.find('>', article); gt != std::string_view::npos) {
      main = html.substr(gt + 1);
      // Without an end tag, find gives npos and substr keeps everything to the end of the page.
      main = main.substr(0, main.find("</article>"));
    }
  }
  auto heading = between_markers(main, "<h1", "</h1>");
  if (!heading) heading = between_markers(html, "<title", "</title>");
  std::string title;
  if (heading) {
    std::string_view inner = *heading;
    if (const auto gt = inner.find('>'); gt != std::string_view::npos) inner.remove_prefix(gt + 1);
    const std::string rendered = render_docs_page(inner);
    // Splitting and joining again puts a heading that spans several lines on one line with single
    // spaces.
    for (std::string_view word : split_unicode_space(rendered)) title += (title.empty() ? "" : " ") + std::string(word);
  }
  return {title, render_docs_page(main)};
}

void add_docs_grammar(grammar::Command& docs) {
  std::string topics = topic_list();
  const auto last = topics.rfind(", ");
  // Needs at least two topics: with one there is no separator, and replace throws on npos. The
  // list then ends in "admin or autonomy".
  topics.replace(last, 2, " or ");
  docs.with_arg(Arg::positional_arg("topic", "TOPIC", topics + "; none: the home page"))
      .with_arg(Arg::option("lang", "lang", "LANG", "en, fr or es; default: the person's LANG (fr, es), else en")
                    .with_values({{"en", ""}, {"fr", ""}, {"es", ""}}))
      .with_arg(Arg::flag("print", "print", "Only print {topic, url, lang}: open nothing (also what --json does)"))
      .with_arg(Arg::flag("text", "text",
                          "Read the page and return {topic, url, lang, title, text}, its main content as plain text "
                          "(the MCP tool docs_page)"));
}

namespace {

// Asks the portal where its documentation is. Every failure on the way, from building the client
// to a missing or odd "docs" value, gives none instead of an error, so find_site can go on with
// the portal's host name.
std::optional<std::string> published_docs_address(RunContext& ctx, const std::string& portal) {
  const auto pem = read_pinned_ca(ctx.config_dir);
  auto client = build_http_client(ctx.services.http, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  if (!client) return std::nullopt;
  auto url = portal_address(portal, "/api/dev/cli");
  if (!url) return std::nullopt;
  HttpRequest request;
  request.url = std::move(*url);
  request.time_left = kPortalQuestionTime;
  auto answer = (*client)->send(request);
  // Only an error status (400 to 599) is refused; the body is judged by what it holds.
  if (!answer || (answer->status >= 400 && answer->status <= 599) || answer->body_error) return std::nullopt;
  auto body = records::parse_json_value(answer->body);
  if (!body || !body->is_object()) return std::nullopt;
  const auto docs = body->find("docs");
  if (docs == body->end() || !docs->is_string()) return std::nullopt;
  const std::string address = docs->get<std::string>();
  // An address without an http or https scheme is ignored, since it is later used as the start of
  // the page URL.
  if (!address.starts_with("https://") && !address.starts_with("http://")) return std::nullopt;
  return address;
}

// A site set in the environment is used without any request. Otherwise the portal of the stored
// session goes before TAVREL_PORTAL, and a session that cannot be loaded is treated like none.
std::optional<std::string> find_site(RunContext& ctx) {
  if (auto setting = ctx.env.get_nonempty("TAVREL_DOCS_URL"))
    return docs_site_address(std::string(*setting), std::nullopt, std::nullopt);
  std::optional<std::string> portal;
  if (auto session = load_session(ctx.config_dir); session && *session) portal = (*session)->portal;
  if (!portal)
    if (auto env_portal = ctx.env.get_nonempty("TAVREL_PORTAL")) portal = std::string(*env_portal);
  std::optional<std::string> published;
  if (portal) published = published_docs_address(ctx, *portal);
  return docs_site_address(std::nullopt, published, portal);
}

std::expected<DocsPage, CommandError> read_page(RunContext& ctx, const std::string& url) {
  const auto pem = read_pinned_ca(ctx.config_dir);
  auto client = build_http_client(ctx.services.http, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  if (!client) return fail(exit_code::kUnexpected, client.error().text());
  HttpRequest request;
  request.url = url;
  request.time_left = kPageTime;
  std::string body;
  bool too_large = false;
  auto head = (*client)->stream(
      request, [](const HttpResponseHead&) { return true; },
      [&](std::string_view chunk) {
        // Checked before appending, so the body held in memory never exceeds the limit. The flag
        // lets the page be reported as too large instead of being rendered cut short.
        if (body.size() + chunk.size() > kMaxPageBytes) {
          too_large = true;
          return false;
        }
        body.append(chunk);
        return true;
      });
  if (!head) return std::unexpected(portal_unreachable_error("the documentation site", url, head.error()));
  if (head->status < 200 || head->status > 299) {
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kUnavailable, url + ": the site answered " + status_text(head->status)),
        "check the topic and the language, or the site's address (TAVREL_DOCS_URL)"));
  }
  if (too_large) {
    return fail(exit_code::kUnavailable,
                url + ": the page is larger than " + std::to_string(kMaxPageBytes) + " bytes");
  }
  return extract_docs_page(utf8_lossy(body));
}

}  // namespace

// With the text flag the page is read and no browser is opened. In the other modes the address is
// always part of the result, so a browser that fails to open leads to a warning and not to a
// failed command.
Outcome run_docs_command(const grammar::Matches& matches, RunContext& ctx) {
  const auto env_lang = ctx.env.get("LANG");
  const std::string lang =
      docs_language(matches.value("lang"), env_lang ? std::optional<std::string>(std::string(*env_lang)) : std::nullopt);
  const auto topic = matches.value("topic");
  // Run with an empty site only to check the topic, so a mistyped one is reported as a usage error
  // before find_site may spend time asking the portal.
  TAVREL_TRY(docs_page_url("", lang, topic));
  const auto site = find_site(ctx);
  if (!site) {
    return std::unexpected(
        with_next_hint(new_command_error(exit_code::kUnexpected, "cannot tell where the documentation site is"),
                       "set TAVREL_DOCS_URL, or run tavrel login --portal <URL> first"));
  }
  const std::string url = TAVREL_TRY(docs_page_url(*site, lang, topic));
  json data = {{"lang", lang}, {"topic", topic ? json(*topic) : json(nullptr)}, {"url", url}};
  if (matches.flag("text")) {
    const DocsPage page = TAVREL_TRY(read_page(ctx, url));
    data["title"] = page.title;
    data["text"] = page.text;
    return ctx.out.emit_result(data, page.title + "\n\n" + page.text + "\n");
  }
  // Only https addresses are handed to the browser: a plain http site is printed, not opened.
  if (!matches.flag("print") && !ctx.out.is_json() &&
      (!url.starts_with("https://") || !open_in_browser(ctx.services.runner, kWindows, ctx.env, url))) {
    // Reached for a plain http address as well, because the scheme test comes first and the
    // browser is then not tried.
    ctx.out.emit_warning("could not open a browser: open the URL yourself");
  }
  return ctx.out.emit_result(data, url + "\n");
}

}  // namespace tavrel::docs
