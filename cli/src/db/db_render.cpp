/*
 * Turns the portal's SQL answers into terminal text and holds helpers for the requests around
 * them: splitting table names, building query strings, rewording refusals. Renderers collect rows
 * of string cells, quoting the server's words on the way, and render_db_table fits the rows to the
 * headers before the shared table writer aligns them. A missing or odd member becomes a
 * placeholder such as NULL, `?` or an empty cell, not an error. Synthetic users take two steps:
 * parse_synthetic_user makes a record from a query row, and synthetic_user_rows makes cells from
 * such records.
 */
#include <fmt/format.h>

#include <cmath>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/db/db.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"

namespace tavrel::db {
namespace {

using nlohmann::json;

// A cell of what the SQL Server holds (a database's name, a table's, a cell of a row, a count the
// answer gave as a text): another's words, drawn as a guest's text is, on one line and cut to what
// its terminal row leaves, so that no cell before it can push a word of it to the margin. A number,
// a flag and NULL are written by the program itself. The record keeps every value whole.
std::string outside_cell(const GuestJson& value) {
  if (value.is_null()) return "NULL";
  if (value.is_number() || value.is_boolean()) return value.dump();
  if (const auto text = value.text()) return quote_guest_line(*text);
  // What is left is an array or an object. Its JSON form can hold the server's strings, so it is
  // quoted as well.
  return quote_guest_line(value.written());
}

std::string outside_cell(const std::optional<GuestJson>& value) { return value ? outside_cell(*value) : "NULL"; }

// Unlike outside_cell, a value that is no string gives the fallback, not its written form: a login
// of 7 shows as `?`.
std::string outside_text_or(const GuestJson& value, std::string_view key, std::string_view fallback) {
  const auto found = value.text(key);
  return found ? quote_guest_line(*found) : std::string(fallback);
}

// The string member `key`, or "?" where it is none.
GuestText text_or_mark(const GuestJson& value, std::string_view key) {
  // Returned unquoted, so that callers can join several parts first and quote the whole once.
  return value.text(key).value_or(GuestReader::kept("?"));
}

// The member `key` of an object, or none for a missing one and for anything that is no object.
std::optional<GuestJson> member_of(const GuestJson& value, std::string_view key) { return value.member(key); }

// `more` lands inside the brackets: 2 with ", truncated" gives "(2 rows, truncated)", and 1 alone
// gives "(1 row)".
std::string count_line(std::size_t n, std::string_view more) {
  return "(" + std::to_string(n) + " row" + (n == 1 ? "" : "s") + std::string(more) + ")\n";
}

}  // namespace

std::string json_cell_text(const json& value) {
  if (value.is_null()) return "NULL";
  if (value.is_string()) return value.get<std::string>();  // peer-text-ok: a table's cell, one line by its table
  // The replace handler puts U+FFFD where a string holds invalid UTF-8; the default handler would
  // throw from dump.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string size_mb_cell(const json& size_mb) {
  if (!size_mb.is_number()) return "";
  // Halves go to the even neighbour, as the default floating-point rounding does; the whole
  // number is written from the floating-point value itself, so a size past the range of an
  // integer keeps its digits (and "+ 0.0" writes a negative zero as 0).
  return fmt::format("{:.0f}", std::nearbyint(size_mb.get<double>()) + 0.0) + " MB";
}

// Each element gives exactly three cells, even one that is no object, so the row count matches the
// list. A `databases` that is missing or no array gives no rows.
std::vector<std::vector<std::string>> database_rows(const GuestJson& answer) {
  std::vector<std::vector<std::string>> rows;
  const auto list = member_of(answer, "databases");
  if (!list || !list->is_array()) return rows;
  for (const GuestJson& element : list->items()) {
    if (!element.is_object()) {
      rows.push_back({"NULL", "NULL", ""});
      continue;
    }
    // A size sent as text, such as "12", is no number here and leaves the cell empty.
    const auto size = element.number("size_mb");
    rows.push_back({outside_cell(element.member("name")), outside_cell(element.member("state")),
                    size ? size_mb_cell(json(*size)) : std::string()});
  }
  return rows;
}

std::string render_db_table(const std::vector<std::string>& headers, const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::vector<std::string>> cleaned;
  cleaned.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<std::string> cells;
    // Cells beyond the last header are dropped; a row shorter than the headers stays short.
    for (std::size_t i = 0; i < row.size() && i < headers.size(); ++i) cells.push_back(row[i]);
    cleaned.push_back(std::move(cells));
  }
  return render_text_table(headers, cleaned);
}

// The count is of the rows in the answer and does not depend on the columns, so an answer with
// rows but no columns still reports how many there were.
std::pair<std::string, std::size_t> rows_table(const GuestJson& answer) {
  std::vector<std::string> headers;
  if (const auto columns = member_of(answer, "columns"))
    for (const GuestJson& column : columns->items()) headers.push_back(outside_text_or(column, "name", "?"));
  std::vector<std::vector<std::string>> cells;
  if (const auto rows = member_of(answer, "rows")) {
    for (const GuestJson& row : rows->items()) {
      std::vector<std::string> line;
      for (const GuestJson& value : row.items()) line.push_back(outside_cell(value));
      cells.push_back(std::move(line));
    }
  }
  // Without headers, render_db_table would cut each row down to nothing, so the text is left
  // empty.
  return {headers.empty() ? std::string() : render_db_table(headers, cells), cells.size()};
}

std::string render_db_rows(const GuestJson& answer) {
  auto [text, n] = rows_table(answer);
  // Only a boolean true adds the hint; the text "true" counts as false.
  return text + count_line(n, answer.boolean("truncated").value_or(false) ? ", more exist: --offset" : "");
}

std::string render_db_tables(const GuestJson& tables) {
  if (!tables.is_array() || tables.items().empty()) return "no tables\n";
  std::vector<std::vector<std::string>> rows;
  for (const GuestJson& table : tables.items()) {
    // Replication wins when both flags are true. A flag that is no boolean, such as "yes", reads
    // as false and lets the next one decide.
    const std::string replication = table.boolean("is_replicated").value_or(false)      ? "replicated"
                                    : table.boolean("is_merge_article").value_or(false) ? "merge"
                                                                                        : "";
    // Schema and name are joined before quoting, so the pair is treated as one text in one cell.
    rows.push_back({quote_guest_line(GuestReader::joined({text_or_mark(table, "schema"), text_or_mark(table, "name")}, ".")),
                    outside_cell(table.member("rows")), replication});
  }
  return render_db_table({"table", "rows", "replication"}, rows);
}

// Each section prints its count even when its list is missing, so the output has the same three
// headings in the same order.
std::string render_replication(const GuestJson& answer) {
  static constexpr std::pair<std::string_view, std::string_view> kSections[] = {
      {"publications", "publication"}, {"subscriptions", "subscription"}, {"merge_agents", "merge agent"}};
  std::string text;
  for (const auto& [key, label] : kSections) {
    const auto list = member_of(answer, key);
    const std::vector<GuestJson> entries = list ? list->items() : std::vector<GuestJson>{};
    text += std::to_string(entries.size()) + " " + std::string(label) + "(s)\n";
    for (const GuestJson& entry : entries) text += "  " + quote_guest_line(entry.written()) + "\n";
  }
  return text;
}

// Splits at the first dot, so a table name may contain dots but a schema may not: `a.b.c` gives
// `a` and `b.c`. An empty half is a usage error, as is a name without a dot.
std::expected<std::pair<std::string, std::string>, CommandError> parse_table_name(std::string_view text) {
  const auto dot = text.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == text.size()) {
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kUsage, "`" + std::string(text) + "` is not <schema>.<table>"),
        "tavrel db tables <database> lists them, e.g. dbo.Individual"));
  }
  return std::pair{std::string(text.substr(0, dot)), std::string(text.substr(dot + 1))};
}

// Returns a copy of the first match, or null when there is none or the list is no array. The
// comparison is case-sensitive, and an id that is no string is passed over.
json find_by_id(const json& list, std::string_view id) {
  if (!list.is_array()) return nullptr;
  for (const json& element : list) {
    const json& found = records::member_or_null(element, "id");
    if (found.is_string() && found.get<std::string>() == id) return element;  // peer-text-ok: compared
  }
  return nullptr;
}

// The answer's own `error` and `next` take precedence over any rewording. The hint is settled
// after the message, so a `next` from the answer survives the reset made for a `tavrel-devs`
// refusal.
CommandError db_refusal(CommandError error) {
  const json data = error.data.value_or(json());
  if (records::member_or_null(data, "error").is_string()) {
    error.message = one_line(records::member_or_null(data, "error").get_ref<const std::string&>());
  } else if (error.code == exit_code::kRefused && error.message.find("tavrel-devs") != std::string::npos) {
    error.message = "the portal refused: not yours";
    error.next.reset();
  }
  if (records::member_or_null(data, "next").is_string()) {
    error.next = one_line(records::member_or_null(data, "next").get_ref<const std::string&>());
  } else if (error.next == "tavrel env ls") {
    error.next = "tavrel db ls";
  }
  return error;
}

std::string encode_query(const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs) {
  std::string query;
  for (const auto& [key, value] : pairs) {
    // Pairs with an absent or empty value yield nothing. The separator depends on what is already
    // written, not on the position, so a skipped first pair leaves no leading `&`.
    if (auto pair = query_pair_nonempty({key, value})) query += (query.empty() ? "" : "&") + *pair;
  }
  return query;
}

// Only the pairs are encoded here; the path is used as it is, so its segments must be encoded
// already.
std::string path_with_query(std::string_view path,
                            const std::vector<std::pair<std::string, std::optional<std::string>>>& pairs) {
  const std::string query = encode_query(pairs);
  return query.empty() ? std::string(path) : std::string(path) + "?" + query;
}

// Expects a row of login, sign-in flag and roles text. Only the login is required, and it must be
// a string; without it there is no user.
std::optional<json> parse_synthetic_user(const json& row) {
  if (!row.is_array() || row.empty() || !row[0].is_string()) return std::nullopt;
  // Stays true when the flag is missing or of another type. Only false or an integer 0 turns it
  // off, so 2.5, "1" and null leave it on.
  bool may_sign_in = true;
  if (row.size() > 1) {
    const json& flag = row[1];
    if (flag.is_boolean()) may_sign_in = flag.get<bool>();
    else if (flag.is_number_integer()) may_sign_in = flag.get<std::int64_t>() != 0;
    else if (flag.is_number_unsigned()) may_sign_in = flag.get<std::uint64_t>() != 0;
  }
  // peer-text-ok: split into the record's roles, kept whole
  const std::string roles_text = row.size() > 2 && row[2].is_string() ? row[2].get<std::string>() : "";
  json roles = json::array();
  std::size_t start = 0;
  // For ";;a=b=c;x" the pieces are "", "", "a=b=c" and "x". Only the third has an equals sign, and
  // splitting at its first one gives instance `a` and role `b=c`. The last piece has no semicolon
  // after it, so its end is the text's size and the next start lies past it, which ends the loop.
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

// Takes records, not raw query rows. Here may_sign_in must be a boolean to count, so 0 shows as
// "yes"; parse_synthetic_user has already turned integers into booleans.
std::vector<std::vector<std::string>> synthetic_user_rows(const GuestJson& users) {
  std::vector<std::vector<std::string>> rows;
  for (const GuestJson& user : users.items()) {
    std::vector<GuestText> roles;
    if (const auto list = member_of(user, "roles"))
      for (const GuestJson& role : list->items())
        roles.push_back(GuestReader::joined({text_or_mark(role, "instance"), text_or_mark(role, "role")}, "="));
    rows.push_back({outside_text_or(user, "login", "?"), user.boolean("may_sign_in").value_or(true) ? "yes" : "no",
                    roles.empty() ? std::string() : quote_guest_line(GuestReader::joined(roles, "; "))});
  }
  return rows;
}

std::string render_synthetic_users(const GuestJson& users) {
  const auto rows = synthetic_user_rows(users);
  if (rows.empty()) return "no synthetic users\n";
  return render_db_table({"LOGIN", "SIGN IN", "ROLES"}, rows);
}

}  // namespace tavrel::db
