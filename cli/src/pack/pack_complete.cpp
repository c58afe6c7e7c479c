/*
 * Scans a data file for "INSERT INTO dbo." and turns the table name and bracketed column list
 * after each into guarded T-SQL. The first time a table is met, its statements replace a view of
 * that name by a table, create the table if it is absent and add an ID column. Every matching
 * insert then contributes its columns, so later inserts can widen the table. This order matters: a
 * column can only be added once the table exists.
 */
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/pack/pack.hpp"

namespace tavrel::pack {
namespace {

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// The table name after "INSERT INTO dbo.": letters, digits (Unicode) and "_".
std::size_t table_name_length(std::string_view text, std::size_t at) {
  // The count is in bytes, so "é" adds 2. A decoded length of 0 also ends the name; without that
  // test the loop would not advance.
  std::size_t end = at;
  while (end < text.size()) {
    const auto [cp, length] = decode_utf8(text, end);
    if (length == 0 || !(cp == '_' || is_unicode_letter_or_digit(cp))) break;
    end += length;
  }
  return end - at;
}

}  // namespace

std::string write_sql_script(std::string_view data) {
  constexpr std::string_view kInsert = "INSERT INTO dbo.";
  std::string script = "SET NOCOUNT ON;";
  std::vector<std::string> handled;
  std::size_t from = 0;
  while (true) {
    const auto start = data.find(kInsert, from);
    if (start == std::string_view::npos) break;
    // Until a column list is found, the next search starts one byte further on, so every
    // `continue` below still makes progress. After a match it moves past the list.
    from = start + 1;
    const std::size_t name_at = start + kInsert.size();
    const std::size_t name_length = table_name_length(data, name_at);
    if (name_length == 0) continue;
    const std::string table(data.substr(name_at, name_length));
    std::size_t at = name_at + name_length;
    while (at < data.size()) {
      const auto [cp, length] = decode_utf8(data, at);
      if (length == 0 || !is_unicode_white_space(cp)) break;
      at += length;
    }
    // An insert without a column list, such as "INSERT INTO dbo.T VALUES (1)", stops here and adds
    // nothing.
    if (at >= data.size() || data[at] != '(') continue;
    const auto close = data.find(')', at + 1);
    if (close == std::string_view::npos) continue;
    const std::string_view columns = data.substr(at + 1, close - at - 1);
    from = close + 1;
    if (std::find(handled.begin(), handled.end(), table) == handled.end()) {
      handled.push_back(table);
      // Table names are letters, digits and "_" only: they need no escaping.
      script += "\nIF OBJECT_ID(N'dbo." + table + "', N'V') IS NOT NULL BEGIN SELECT * INTO dbo.[" + table +
                "__t] FROM dbo.[" + table + "] WHERE 1 = 0; DROP VIEW dbo.[" + table + "]; EXEC sp_rename N'dbo." +
                table + "__t', N'" + table + "'; END";
      // ID gives the new table the one column it needs to exist; the others are added below.
      script += "\nIF OBJECT_ID(N'dbo." + table + "', N'U') IS NULL CREATE TABLE dbo.[" + table +
                "] (ID INT IDENTITY(1,1) NOT NULL PRIMARY KEY);";
      script += "\nIF COL_LENGTH(N'dbo." + table + "', N'ID') IS NULL ALTER TABLE dbo.[" + table +
                "] ADD ID INT IDENTITY(1,1) NOT NULL;";
    }
    // For "A, B" the first piece is "A" and the second " B", trimmed to "B". A column named by
    // several inserts is written each time, and its COL_LENGTH guard skips the repeats.
    std::size_t piece = 0;
    while (true) {
      const auto comma = columns.find(',', piece);
      const std::string_view column = trimmed(columns.substr(piece, comma == std::string_view::npos ? std::string_view::npos : comma - piece));
      script += "\nIF COL_LENGTH(N'dbo." + table + "', N'" + literal_text(column) + "') IS NULL ALTER TABLE dbo.[" +
                table + "] ADD " + bracketed(column) + " NVARCHAR(255) NULL;";
      if (comma == std::string_view::npos) break;
      piece = comma + 1;
    }
  }
  return script + "\nGO\n";
}

}  // namespace tavrel::pack
