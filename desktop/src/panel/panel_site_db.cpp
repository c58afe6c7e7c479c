// My site's database browser (the databases by product, a database's tables, one page of a
// table's rows, the person's own SQL login with the tools found here) and the builds of each
// application on the lab's lines.

#include <algorithm>

#include "cli/src/base/output/command_error.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/ops/db_tools.hpp"
#include "desktop/src/panel/panel_ops.hpp"
#include "desktop/src/panel/panel_values.hpp"
#include "desktop/src/panel/site_catalogue.hpp"

namespace tavrel::desktop {
namespace {

// Only a whole JSON number of at least 0 pages; any other value is left to the program's default.
std::optional<std::uint64_t> whole_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // A JSON number built from a C++ int is stored as signed even when positive, so 50 can arrive
  // here as well as through the unsigned test above. The sign check must come before the
  // conversion: -1 read as unsigned would become a huge limit. A fraction such as 2.5 and a text
  // such as "50" fail both tests and give nothing.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
  return std::nullopt;
}

// nlohmann compares types as well as values, so the number 1 and the text "true" both count as
// false. The page gets a real boolean whatever the program sent.
bool is_true(const nlohmann::json& value) { return value == true; }

// Anything that is not an object becomes null, so the page can tell "no build on this line" from a
// build with gaps. Within a build the five keys are present each time, and a fact the program left
// out is null, except `downgrade`, which falls back to false.
nlohmann::json build_entry(const nlohmann::json& build) {
  if (!build.is_object()) return nullptr;
  return {{"version", member_of(build, "version")},
          {"age_seconds", member_of(build, "age_seconds")},
          {"newer", member_of(build, "newer")},
          {"kind", member_of(build, "kind")},
          {"downgrade", is_true(member_of(build, "downgrade"))}};
}

// Copies named members instead of passing the application through, so a fact the page does not
// read, such as `pushed_at`, stays behind. Lookups may be chained on a missing parent: an
// application without `lines` still gets both `next` and `release`, each null. A `running` that is
// a bare text such as "2.0" becomes null, because the page expects an object there.
nlohmann::json app_lines_entry(const nlohmann::json& app) {
  const auto& running = member_of(app, "running");
  const auto& lines = member_of(app, "lines");
  const auto& rollback = member_of(app, "rollback");
  return {{"app", member_of(app, "app")},
          {"running", running.is_object() ? nlohmann::json{{"version", member_of(running, "version")},
                                                           {"line", member_of(running, "line")}}
                                          : nlohmann::json()},
          {"wanted", member_of(app, "wanted")},
          {"older_versions", member_of(app, "older_versions")},
          {"lines", {{"next", build_entry(member_of(lines, "next"))}, {"release", build_entry(member_of(lines, "release"))}}},
          {"released", build_entry(member_of(app, "released"))},
          {"rollback", rollback.is_object() ? nlohmann::json{{"possible", is_true(member_of(rollback, "possible"))},
                                                             {"to", member_of(rollback, "to")},
                                                             {"taken_at", member_of(rollback, "taken_at")},
                                                             {"why", member_of(rollback, "why")}}
                                            : nlohmann::json()}};
}

// Has three results: null when there is no rollback object, an error when `apps` holds a member
// that is no object, and otherwise the reshaped rollback. The caller must keep the first two
// apart, as null is a good answer and the error is not.
std::expected<nlohmann::json, std::string> checkpoint_entry(const nlohmann::json& rollback) {
  if (!rollback.is_object()) return nullptr;
  nlohmann::json apps = nlohmann::json::array();
  for (const auto& app : TAVREL_TRY(read_list_or_none(member_of(rollback, "apps"), Members::objects()))) {
    apps.push_back({{"app", member_of(app, "app")}, {"from", member_of(app, "from")}, {"to", member_of(app, "to")}});
  }
  return nlohmann::json{{"possible", is_true(member_of(rollback, "possible"))},
          {"taken_at", member_of(rollback, "taken_at")},
          {"why", member_of(rollback, "why")},
          {"apps", apps},
          {"interrupted", is_true(member_of(rollback, "interrupted"))}};
}

}  // namespace

// Runs `vm db ls` and adds a product group to each database. A refusal whose code is in the shared
// list comes back as an answer with `ok` false; any other failure leaves through TAVREL_TRY as an
// error.
PanelResult list_site_databases(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto vm = TAVREL_TRY(check_name_arg(args.text("vm")));
  auto answer = TAVREL_TRY(map_cli_refusal(panel->cli, {"vm", "db", "ls", vm}, site_db_refusal_codes()));
  // The page reads `databases` from every answer, a refusal's too: null when the program gave none.
  auto& databases = answer["databases"];
  // operator[] has just inserted the key if it was missing, so returning here sends `databases` as
  // null. The list check below must come after this, or a refusal would be reported as an
  // unexpected answer.
  if (databases.is_null()) return answer;
  // A database the page cannot group is no answer the program gives.
  if (!holds_list(databases, Members::objects())) return std::unexpected(std::string(kUnexpectedAnswer));
  const SiteCatalogue& catalogue = read_site_catalogue();
  for (auto& database : databases) {
    const auto& app = member_of(database, "app");
    // Overwrites any `group` the program sent, so the grouping comes from the catalogue alone. An
    // application that is missing or not a text gives null, and so does one for which
    // product_group has no group.
    database["group"] = app.is_string() ? product_group(catalogue, app.get<std::string>()) : nlohmann::json();
  }
  return answer;
}

// The database is checked before the VM, so when both are wrong the message is about the database.
// The tests hold this order.
PanelResult list_database_tables(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto database = TAVREL_TRY(check_value_arg(args.text("database")));
  const auto vm = TAVREL_TRY(check_name_arg(args.text("vm")));
  return map_cli_refusal(panel->cli, {"vm", "db", "tables", database, "--vm", vm}, site_db_refusal_codes());
}

// Turns the page request into options for `vm db rows`. Paging values of the wrong kind are
// dropped without an error, while a bad database, table, VM or order column stops the call before
// the program runs.
PanelResult read_table_rows(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const nlohmann::json page = args.value("page");
  const auto limit = whole_number(member_of(page, "limit"));
  const auto offset = whole_number(member_of(page, "offset"));
  const auto database = TAVREL_TRY(check_value_arg(args.text("database")));
  const auto table = TAVREL_TRY(check_value_arg(args.text("table")));
  const auto vm = TAVREL_TRY(check_name_arg(args.text("vm")));
  std::vector<std::string> words = {"vm", "db", "rows", database, table, "--vm", vm};
  // Each option and its value are separate words. A limit of 50 and an offset of 100 append
  // --limit 50 --offset 100; a value of 0 is still sent, because the test is for presence and not
  // for the number.
  if (limit) words.insert(words.end(), {"--limit", std::to_string(*limit)});
  if (offset) words.insert(words.end(), {"--offset", std::to_string(*offset)});
  if (const auto& order = member_of(page, "order"); order.is_string()) {
    const auto column = TAVREL_TRY(check_value_arg(order.get<std::string>()));
    // Only the exact text "desc" sorts downwards; "DESC" or a missing `dir` gives "asc", so no
    // text from the page reaches --dir. A `dir` without an `order` is ignored.
    words.insert(words.end(), {"--order", column, "--dir", member_of(page, "dir") == "desc" ? "desc" : "asc"});
  }
  return map_cli_refusal(panel->cli, words, site_db_refusal_codes());
}

// Here the VM is checked first, the reverse of the table commands, and the tests expect its
// message when both are wrong.
PanelResult prepare_database_login(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto vm = TAVREL_TRY(check_name_arg(args.text("vm")));
  const auto database = TAVREL_TRY(check_value_arg(args.text("database")));
  // --login-only: the program makes sure of the login without opening the server's port here.
  auto answer = TAVREL_TRY(
      map_cli_refusal(panel->cli, {"vm", "db", "connect", vm, database, "--login-only"}, site_db_refusal_codes()));
  nlohmann::json tools = nlohmann::json::array();
  for (const FoundDbTool& tool : find_db_tools(panel->env)) tools.push_back(tool.id);
  // Added to a refusal as well as to a success: the tools are looked up on this computer and do
  // not depend on whether the server answered.
  answer["tools"] = tools;
  return answer;
}

// Once the name is accepted, every outcome is a value: a failed run or an unreadable list gives
// `available` false with the reason in `why`. Only a bad name is returned as an error.
PanelResult read_site_lines(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const auto name = TAVREL_TRY(check_name_arg(args.text("name")));
  const auto data = run_cli_json(panel->cli, {"vm", "lines", name});
  if (!data) return nlohmann::json{{"available", false}, {"why", data.error()}};
  const auto listed = read_list_or_none(member_of(*data, "applications"), Members::objects());
  auto rollback = checkpoint_entry(member_of(*data, "rollback"));
  // Both parts are read before either is judged, and one bad part discards the whole answer, so
  // the page does not show applications beside a rollback that could not be read. A missing list
  // is not bad: it reads as empty.
  if (!listed || !rollback) return nlohmann::json{{"available", false}, {"why", kUnexpectedAnswer}};
  nlohmann::json apps = nlohmann::json::array();
  for (const auto& app : *listed) apps.push_back(app_lines_entry(app));
  return nlohmann::json{{"available", true},
                        {"apps", apps},
                        {"rollback", std::move(*rollback)},
                        {"enrolled", member_of(*data, "enrolled")},
                        {"not_enrolled", member_of(*data, "not_enrolled")}};
}

}  // namespace tavrel::desktop
