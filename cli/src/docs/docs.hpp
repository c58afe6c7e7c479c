#pragma once
// `docs`: a page of the lab's documentation site opened in the browser, its address printed, or
// its main content read as plain text (what the `docs_page` tool returns). No sign-in is needed:
// the site comes from TAVREL_DOCS_URL, the portal's published address, or the portal's domain.

#include <optional>
#include <string>
#include <string_view>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"

namespace tavrel::docs {

/// "en", "fr" or "es": `--lang` when given, else the first two characters of LANG, lower-cased;
/// anything else is "en".
std::string docs_language(const std::optional<std::string>& lang, const std::optional<std::string>& env_lang);

/// The page address: the site (its trailing "/" removed), "/", "fr/" or "es/" for those
/// languages, and the topic's page path; an unknown topic fails with exit 2.
std::expected<std::string, CommandError> docs_page_url(std::string_view site, std::string_view lang,
                                                       const std::optional<std::string>& topic);

/// The site's root: the setting, else the portal's published address (each trimmed of white
/// space and trailing "/"), else "https://docs." and the portal host's parent domain (an IP
/// address has none); none when nothing gives one. A setting that trims to nothing gives none without looking further.
std::optional<std::string> docs_site_address(const std::optional<std::string>& setting,
                                             const std::optional<std::string>& published,
                                             const std::optional<std::string>& portal);

/// The text of an HTML fragment: block tags become line breaks, list items "- " lines, entities
/// decoded, script and style dropped, white space collapsed outside `pre`.
std::string render_docs_page(std::string_view html);

/// A page's title and main text.
struct DocsPage {
  std::string title;
  std::string text;
};

/// The main part is the first `article` (else the whole page); the title its `h1`, else the
/// page's `title`; malformed markup never fails.
DocsPage extract_docs_page(std::string_view html);

/// TOPIC, --lang, --print and --text.
void add_docs_grammar(grammar::Command& docs);

/// The handler.
Outcome run_docs_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel::docs
