#include <fmt/format.h>

#include <cmath>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/db/db.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"

namespace tavrel::db {
namespace {

using nlohmann::json;

std::string text_or(const json& value, std::string_view key, std::string_view fallback) {
  const json& found = records::member_or_null(value, key);
  return found.is_string() ? found.get<std::string>() : std::string(fallback);
}

// A cell of what the SQL Server holds (a database's name, a table's, a cell of a row, a count the
// answer gave as a text): another's words, drawn as a guest's text is, on one line and cut to what
// its terminal row leaves, so that no cell before it can push a word of it to the margin. A number,
// a flag and NULL are written by the program itself. The record keeps every value whole.
std::string outside_cell(const json& value) {
  if (value.is_null() || value.is_number() || value.is_boolean()) return json_cell_text(value);
  return quote_guest_line(GuestReader::text_of(json_cell_text(value)));
}

std::string outside_text_or(const json& value, std::string_view key, std::string_view fallback) {
  const json& found = records::member_or_null(value, key);
  return found.is_string() ? outside_cell(found) : std::string(fallback);
}

std::string count_line(std::size_t n, std::string_view more) {
  return "(" + std::to_string(n) + " row" + (n == 1 ? "" : "s") + std::string(more) + ")\n";
}

}  // namespace

std::string json_cell_text(const json& value) {
  if (value.is_null()) return "NULL";
  if (value.is_string()) return value.get<std::string>();
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string size_mb_cell(const json& size_mb) {
  if (!size_mb.is_number()) return "";
  // Halves go to the even neighbour, as the default floating-point rounding does; the whole
  // number is written from the floating-point value itself, so a size past the range of an
  // integer keeps its digits (and "+ 0.0" writes a negative zero as 0).
  return fmt::format("{:.0f}", std::nearbyint(size_mb.get<double>()) + 0.0) + " MB";
}

std::vector<std::vector<std::string>> database_rows(const json& answer) {
  std::vector<std::vector<std::string>> rows;
  if (!answer.is_object()) return rows;
  auto list = answer.find("databases");
  if (list == answer.end() || !list->is_array()) return rows;
  const json missing;
  for (const auto& element : *list) {
    if (!element.is_object()) {
      rows.push_back({"NULL", "NULL", ""});
      continue;
    }
    auto cell = [&](const char* key) {
      auto it = element.find(key);
      return outside_cell(it == element.end() ? missing : *it);
    };
    rows.push_back({cell("name"), cell("state"), size_mb_cell(records::member_or_null(element, "size_mb"))});
  }
  return rows;
}

std::string render_db_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> cleaned;
  cleaned.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    for (std::size_t i = 0; i < row.size() && i < headers.size(); ++i) cells.push_back(row[i]);
    cleaned.push_back(std::move(cells));
  }
  return render_text_table(headers, cleaned);
}

std::pair<std::string, std::size_t> rows_table(const json& answer) {
  std::vector<std::string> headers;
  const json& columns = records::member_or_null(answer, "columns");
  if (columns.is_array())
    for (const json& column : columns) headers.push_back(outside_text_or(column, "name", "?"));
  const json& rows = records::member_or_null(answer, "rows");
  std::vector<std::vector<std::string>> cells;
  if (rows.is_array()) {
    for (const json& row : rows) {
      std::vector<std::string> line;
      if (row.is_array())
        for (const json& value : row) line.push_back(outside_cell(value));
      cells.push_back(std::move(line));
    }
  }
  return {headers.empty() ? std::string() : render_db_table(headers, cells), cells.size()};
}

std::string render_db_rows(const json& answer) {
  auto [text, n] = rows_table(answer);
  const json& truncated = records::member_or_null(answer, "truncated");
  return text + count_line(n, truncated.is_boolean() && truncated.get<bool>() ? ", more exist: --offset" : "");
}

std::string render_db_tables(const json& tables) {
  if (!tables.is_array() || tables.empty()) return "no tables\n";
  std::vector<std::vector<std::string>> rows;
  for (const json& table : tables) {
    const json& replicated = records::member_or_null(table, "is_replicated");
    const json& merge = records::member_or_null(table, "is_merge_article");
    const std::string replication = replicated == json(true) ? "replicated" : merge == json(true) ? "merge" : "";
    rows.push_back({outside_cell(text_or(table, "schema", "?") + "." + text_or(table, "name", "?")),
                    outside_cell(records::member_or_null(table, "rows")), replication});
  }
  return render_db_table({"table", "rows", "replication"}, rows);
}

std::string render_replication(const json& answer) {
  static constexpr std::pair<std::string_view, std::string_view> kSections[] = {
      {"publications", "publication"}, {"subscriptions", "subscription"}, {"merge_agents", "merge agent"}};
  std::string text;
  for (const auto& [key, label] : kSections) {
    const json& list = records::member_or_null(answer, key);
    const std::size_t n = list.is_array() ? list.size() : 0;
    text += std::to_string(n) + " " + std::string(label) + "(s)\n";
    if (list.is_array())
      for (const json& entry : list) text += "  " + outside_cell(entry.dump(-1, ' ', false, json::error_handler_t::replace)) + "\n";
  }
  return text;
}

std::expected<std::pair<std::string, std::string>, CommandError> parse_table_name(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) {
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kUsage, "`" + std::string(text) + "` is not <schema>.<table>"),
        "tavrel db tables <database> lists them, e.g. dbo.Individual"));
  }
  return std::pair{std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))};
}

json find_by_id(const json& list, std::string_view id) {
  if (!list.is_array()) return nullptr;
  for (const json& element : list) {
    const json& found = records::member_or_null(element, "id");
    if (found.is_string() && found.get<std::string>() == id) return element;
  }
  return nullptr;
}

CommandError db_refusal(CommandError error) {
  const json data = error.data.value_or(json());
  if (records::member_or_null(data, "error").is_string()) {
    error.message = records::member_or_null(data, "error").get<std::string>();
  } else if (error.code == exit_code::kRefused && error.message.find("tavrel-devs") != std::string::npos) {
    error.message = "the portal refused: not yours";
    error.next.reset();
  }
  if (records::member_or_null(data, "next").is_string()) {
    error.next = records::member_or_null(data, "next").get<std::string>();
  } else if (error.next == "tavrel env ls") {
    error.next = "tavrel db ls";
  }
  return error;
}

std::string encode_query(const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs) {
  std::string query;
  for (const auto& [key, value] : pairs) {
    if (auto pair = query_pair_nonempty({key, value})) query += (query.empty() ? "" : "&") + *pair;
  }
  return query;
}

std::string path_with_query(std::string_view path,
                            const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs) {
  const std::string query = encode_query(pairs);
  return query.empty() ? std::string(path) : std::string(path) + "?" + query;
}

std::optional<json> parse_synthetic_user(const json& row) {
  if (!row.is_array() || row.empty() || !row[0].is_string()) return std::nullopt;
  bool may_sign_in = true;
  if (row.size() > 1) {
    const json& flag = row[1];
    if (flag.is_boolean()) may_sign_in = flag.get<bool>();
    else if (flag.is_number_integer()) may_sign_in = flag.get<std::int64_t>() != 0;
    else if (flag.is_number_unsigned()) may_sign_in = flag.get<std::uint64_t>() != 0;
  }
  const std::string roles_text = row.size() > 2 && row[2].is_string() ? row[2].get<std::string>() : "";
  json roles = json::array();
  std::size_t start = 0;
  while (start <= roles_text.size()) {
    auto end = roles_text.find(';', start);
    if (end == std::string::npos) end = roles_text.size();
    const std::string_view piece(roles_text.data() + start, end - start);
    if (const auto eq = piece.find('='); eq != std::string_view::npos)
      roles.push_back({{"instance", std::string(piece.substr(0, eq))}, {"role", std::string(piece.substr(eq + 1))}});
    start = end + 1;
  }
  return json{{"login", row[0]}, {"may_sign_in", may_sign_in}, {"roles", std::move(roles)}};
}

std::vector<std::vector<std::string>> synthetic_user_rows(const json& users) {
  std::vector<std::vector<std::string>> rows;
  if (!users.is_array()) return rows;
  for (const json& user : users) {
    const json& sign_in = records::member_or_null(user, "may_sign_in");
    std::string roles;
    const json& list = records::member_or_null(user, "roles");
    if (list.is_array()) {
      for (const json& role : list)
        roles += (roles.empty() ? "" : "; ") + text_or(role, "instance", "?") + "=" + text_or(role, "role", "?");
    }
    rows.push_back({outside_text_or(user, "login", "?"), sign_in.is_boolean() && !sign_in.get<bool>() ? "no" : "yes",
                    roles.empty() ? roles : outside_cell(roles)});
  }
  return rows;
}

std::string render_synthetic_users(const json& users) {
  const auto rows = synthetic_user_rows(users);
  if (rows.empty()) return "no synthetic users\n";
  return render_db_table({"LOGIN", "SIGN IN", "ROLES"}, rows);
}

}  // namespace tavrel::db
