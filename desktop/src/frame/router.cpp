/*
 * Matches a command's name against a fixed set and answers before returning, with JSON or with an
 * error text. Arguments are checked before they are used, so a badly formed one gives an error
 * naming the key and changes nothing.
 */
#include "desktop/src/frame/router.hpp"

#include <vector>

#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/answer_lists.hpp"
#include "desktop/src/core/error_report_setting.hpp"
#include "desktop/src/core/folders.hpp"
#include "desktop/src/core/settings.hpp"
#include "desktop/src/panel/panel_settings.hpp"
#include "desktop/src/words/words.hpp"

namespace tavrel::desktop {
namespace {

// For example: invalid args `on` for command `error_reports_set`: expected a boolean.
std::string bad_argument(std::string_view command, std::string_view key, std::string_view expected) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: expected " +
         std::string(expected);
}

}  // namespace

std::expected<nlohmann::json, std::string> dispatch_page_command(const RouterContext& context, std::string_view name,
                                                                 const nlohmann::json& args) {
  if (name == "strings" || name == "wizard_strings") {
    const auto listed = read_list(records::member_or_null(args, "languages"), Members::texts());
    if (!listed) return std::unexpected(bad_argument(name, "languages", "a list of texts"));
    std::vector<std::string> languages;
    // `get` throws on a value that is not a text, so the list has to pass the check above first.
    for (const auto& l : *listed) languages.push_back(l.get<std::string>());
    // The settings are parsed again for each request, so the saved language is not held between
    // calls.
    const Settings settings = parse_settings(settings_path(context.env));
    const PageStrings s = load_strings(settings.language, languages);
    return nlohmann::json{{"lang", s.lang}, {"ftl", s.ftl}, {"fallback", s.fallback}};
  }
  if (name == "settings_get") {
    return settings_answer(context.env);
  }
  if (name == "error_reports_get") return read_error_reports_status(context.cli);
  if (name == "error_reports_set") {
    // Arguments that are not an object take the same path as a missing key. Nothing is converted:
    // 1 or "true" is refused.
    auto it = args.is_object() ? args.find("on") : args.end();
    if (it == args.end() || !it->is_boolean()) return std::unexpected(bad_argument(name, "on", "a boolean"));
    return set_error_reports(context.cli, it->get<bool>());
  }
  return std::unexpected("no command " + std::string(name));
}

}  // namespace tavrel::desktop
