// `dev <service> --migrations`: the output of the service's `history` and `current` tasks read
// into where its migrations stand, and a failed database read turned into one cause.

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/dev/site/site_exec.hpp"
#include "cli/src/services/dev_run/run_files.hpp"

namespace tavrel::dev_site {

using nlohmann::json;

namespace {

// Serves two purposes: the driver to name when the output mentions none, and the one driver whose
// install record gets component set.
constexpr std::string_view kDefaultDriver = "ODBC Driver 18 for SQL Server";
constexpr std::string_view kOdbcDownloadPage = "https://learn.microsoft.com/sql/connect/odbc/download-odbc-driver-for-sql-server";

bool contains(std::string_view line, std::string_view part) { return line.find(part) != std::string_view::npos; }

// The search resumes after the inserted text, so a replacement that contains the searched part is
// not replaced again. `from` must not be empty: an empty part matches at every position and the
// loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Changes ASCII letters only, byte for byte, so an offset found in the result is also valid in the
// original text; odbc_driver_in_line depends on that.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

json rev_json(const MigrationEntry& entry) {
  return json{{"rev", entry.rev}, {"message", entry.message}, {"date", entry.date ? json(*entry.date) : json(nullptr)}};
}

// Follows the parent links with an explicit stack and returns the start revisions together with
// their ancestors. A revision that is missing from entries still lands in the set but leads no
// further.
std::set<std::string> reachable(const std::vector<MigrationEntry>& entries, const std::vector<std::string>& start) {
  std::set<std::string> visited;
  std::vector<std::string> stack(start.rbegin(), start.rend());
  while (!stack.empty()) {
    std::string rev = std::move(stack.back());
    stack.pop_back();
    // Branches that merge share ancestors: with m merging b and c, both built on a, a is pushed
    // twice and the second insert fails here. The same test ends the walk if the links form a
    // loop.
    if (!visited.insert(rev).second) continue;
    auto entry = std::ranges::find(entries, rev, &MigrationEntry::rev);
    if (entry != entries.end()) stack.insert(stack.end(), entry->parents.begin(), entry->parents.end());
  }
  return visited;
}

}  // namespace

// ---- the causes of a failed database read -----------------------------------------------------

std::optional<std::string> odbc_driver_in_line(std::string_view line) {
  // The name may stand in a connection URL, where blanks are written as + or %20.
  // "driver=ODBC+Driver+18+for+SQL+Server&x=1" is turned into plain text first, and the cut at &
  // then leaves "ODBC Driver 18 for SQL Server".
  std::string text = replace_all(replace_all(std::string(line), "+", " "), "%20", " ");
  const std::size_t at = lower(text).find("odbc driver");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(text).substr(at);
  rest = rest.substr(0, rest.find_first_of("\"&'),;}"));
  std::string name(trim_ascii_space(rest));
  if (name.empty()) return std::nullopt;
  return name;
}

// Commands and package stay empty here, so a driver other than the default one gets only the
// download page. The comparison ignores ASCII case.
OdbcInstall odbc_install_instructions(std::string_view driver) {
  return OdbcInstall{{}, std::string(kOdbcDownloadPage), std::nullopt, ascii_iequal(driver, kDefaultDriver)};
}

json odbc_install_json(const OdbcInstall& install) {
  return json{{"commands", install.commands},
              {"url", install.url},
              {"package", install.package ? json(*install.package) : json(nullptr)},
              {"component", install.component}};
}

// Returns a fragment that explain_sql_failure places inside a longer sentence, hence the lower
// case start and the absent full stop. component is tested first and so wins over a package.
std::string odbc_install_sentence(const OdbcInstall& install) {
  if (install.component)
    return fmt::format("install it from the app's Components (SQL Server ODBC driver, it asks for administrator rights) "
                       "or from Microsoft ({}), or with `tavrel setup`",
                       install.url);
  if (!install.package) return fmt::format("install it as Microsoft explains for this system: {}", install.url);
  if (!install.commands.empty())
    return fmt::format("install Microsoft's package {} (it brings unixODBC) with administrator rights: `{}`",
                       *install.package, join_texts(install.commands, " && "));
  return fmt::format("install Microsoft's package {} (it brings unixODBC) as Microsoft explains for this system: {}",
                     *install.package, install.url);
}

// Takes lines whatever their stream, unlike read_stdout_lines. The cause is the last meaningful
// line, while the reason and the next step come from marks found anywhere in the output, so the
// two can rest on different lines.
json explain_sql_failure(const json& output, std::string_view service) {
  std::vector<std::string> lines;
  for (const json& entry : output)
    if (entry.is_object() && entry.contains("line") && entry["line"].is_string()) lines.push_back(entry["line"]);

  json cause = nullptr;
  // Searched from the end because a Python traceback closes with the exception message. Blank
  // lines, SQLAlchemy's pointer to its documentation and the ^ and ~ underlines are passed over;
  // if nothing else remains, the cause stays null.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view trimmed = trim_ascii_space(*it);
    if (trimmed.empty() || trimmed.substr(0, 25) == std::string_view("(Background on this error").substr(0, 25)) continue;
    if (std::ranges::all_of(trimmed, [](char c) { return c == ' ' || c == '^' || c == '~'; })) continue;
    cause = std::string(trimmed);
    break;
  }
  auto any = [&](std::initializer_list<std::string_view> parts) {
    return std::ranges::any_of(lines, [&](const std::string& line) {
      return std::ranges::any_of(parts, [&](std::string_view part) { return contains(line, part); });
    });
  };
  const std::string doctor =
      fmt::format("`{}` checks the site, its database and the driver", shown_dev_command(service, {"--doctor"}));
  // Driver and install are set to null up front, so a reader finds both keys whichever branch
  // runs.
  json record{{"current_cause", cause}, {"current_driver", nullptr}, {"current_install", nullptr}};
  // The first matching branch decides: output that holds both a missing driver mark and a login
  // mark is reported as a missing driver.
  if (any({"Can't open lib", "IM002", "Data source name not found"})) {
    std::optional<std::string> driver;
    for (const std::string& line : lines)
      if (contains(line, "Can't open lib")) {
        driver = odbc_driver_in_line(line);
        break;
      }
    // When no driver name could be read, the advice is written for the default driver while
    // current_driver stays null, so the record still shows that the name was assumed.
    const std::string named = driver.value_or(std::string(kDefaultDriver));
    const OdbcInstall install = odbc_install_instructions(named);
    record["current_reason"] = "odbc_driver_missing";
    record["current_driver"] = driver ? json(*driver) : json(nullptr);
    record["current_install"] = odbc_install_json(install);
    record["current_next"] = fmt::format("{} is not installed on this PC: {}, then read the migrations again", named,
                                         odbc_install_sentence(install));
  } else if (any({"28000", "18456", "Login failed for user"})) {
    record["current_reason"] = "login_failed";
    record["current_next"] = fmt::format(
        "SQL Server refused the developer login: start {} again from the Develop page, or run `{}`, which repairs it",
        service, shown_dev_command(service, {"--target", "site"}));
  } else if (any({"08001", "HYT00", "Login timeout expired", "TCP Provider"})) {
    record["current_reason"] = "database_unreachable";
    record["current_next"] =
        fmt::format("SQL Server in the site did not answer: check that the site's VM is started (My site); {}", doctor);
  } else {
    record["current_reason"] = "unknown";
    record["current_next"] = fmt::format("read the cause above; {}", doctor);
  }
  return record;
}

// ---- the migrations report --------------------------------------------------------------------

std::vector<std::string> read_stdout_lines(const json& output) {
  std::vector<std::string> lines;
  // An entry without a stream is dropped just like one from stderr.
  for (const json& entry : output)
    if (entry.is_object() && member_or(entry, "stream", "") == "stdout" && entry.contains("line") && entry["line"].is_string())
      lines.push_back(entry["line"]);
  return lines;
}

// A Rev line opens an entry, and the lines after it fill that last entry until the next Rev line.
// Lines before the first one are skipped. The order of the output is kept, and migrations_data
// relies on it when it lists what is pending.
std::vector<MigrationEntry> parse_migration_history(const std::vector<std::string>& lines) {
  std::vector<MigrationEntry> entries;
  for (const std::string& line : lines) {
    const std::string_view text(line);
    if (text.starts_with("Rev: ")) {
      const auto words = split_blank_fields(text.substr(5));
      if (words.empty()) continue;
      // "Rev: c3 (head)" gives the revision c3 with head set; parents, message and date wait for
      // the lines below it.
      entries.push_back(MigrationEntry{std::string(words.front()), {}, "", std::nullopt, contains(text.substr(5), "(head)")});
      continue;
    }
    if (entries.empty()) continue;
    MigrationEntry& entry = entries.back();
    // Both prefixes are eight characters long, so one substr(8) serves them. "Merges: a1, b2"
    // gives two parents, and "Parent: <base>" gives none, which is how a first migration looks.
    if (text.starts_with("Parent: ") || text.starts_with("Merges: ")) {
      entry.parents.clear();
      for (std::string_view part : split_at(text.substr(8), ',')) {
        part = trim_ascii_space(part);
        if (!part.empty() && part != "<base>") entry.parents.emplace_back(part);
      }
      continue;
    }
    if (text.size() < 4 || !text.starts_with("    ")) continue;
    const std::string_view trimmed = trim_ascii_space(text);
    // Tested before the message, so that a date line cannot become one. Only the first field is
    // kept: "Create Date: 2024-05-01 10:22:33" gives 2024-05-01.
    if (trimmed.starts_with("Create Date:")) {
      const auto words = split_blank_fields(trimmed.substr(12));
      entry.date = words.empty() ? std::nullopt : std::optional(std::string(words.front()));
    } else if (!trimmed.empty() && entry.message.empty()) {
      entry.message = std::string(trimmed);
    }
  }
  return entries;
}

// Needs the entries from parse_migration_history, because a line counts only if its first word is
// a revision listed there. An empty result means that none was found, which migrations_data keeps
// apart from a nullopt, the state that was not read.
std::vector<std::string> parse_current_revisions(const std::vector<std::string>& lines,
                                                 const std::vector<MigrationEntry>& entries) {
  std::vector<std::string> current;
  for (const std::string& line : lines) {
    const auto words = split_blank_fields(line);
    if (words.empty()) continue;
    // A mark can contain a blank: "(effective head)" splits into "(effective" and "head)", so a
    // bracket at either end is enough. A plain word rejects the line, as in a log sentence, and a
    // revision standing alone passes.
    const bool marks = std::all_of(words.begin() + 1, words.end(), [](std::string_view w) {
      return w.starts_with("(") || w.ends_with(")");
    });
    if (!marks) continue;
    if (std::ranges::find(entries, words.front(), &MigrationEntry::rev) == entries.end()) continue;
    if (std::ranges::find(current, words.front()) == current.end()) current.emplace_back(words.front());
  }
  return current;
}

// Pending is what the heads reach minus what the current revisions reach. Following parent links
// instead of list positions keeps this right when history branches. Without a current state,
// up_to_date and pending are null, not false and empty.
json migrations_data(const std::vector<MigrationEntry>& entries, const std::optional<std::vector<std::string>>& current) {
  json heads = json::array();
  std::vector<std::string> head_revs;
  for (const MigrationEntry& e : entries)
    if (e.head) {
      heads.push_back(e.rev);
      head_revs.push_back(e.rev);
    }
  const std::set<std::string> applied = current ? reachable(entries, *current) : std::set<std::string>();
  const std::set<std::string> wanted = reachable(entries, head_revs);
  json data{{"heads", heads}, {"current_known", current.has_value()}};
  if (current) {
    json pending = json::array();
    // Walked from back to front, so a history with the newest entry first yields the order of
    // applying: c3, b2, a1 with a1 current gives b2, then c3.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
      if (wanted.contains(it->rev) && !applied.contains(it->rev)) pending.push_back(rev_json(*it));
    // Must be read before the next line moves the array away.
    data["up_to_date"] = pending.empty();
    data["pending"] = std::move(pending);
  } else {
    data["up_to_date"] = nullptr;
    data["pending"] = nullptr;
  }
  data["current"] = nullptr;
  if (current && !current->empty()) {
    // Several branches can be current at once. Only the first fills this key; the history below
    // flags each of them.
    auto first = std::ranges::find(entries, current->front(), &MigrationEntry::rev);
    if (first != entries.end()) data["current"] = rev_json(*first);
  }
  json history = json::array();
  for (const MigrationEntry& e : entries) {
    const bool is_current = current && std::ranges::find(*current, e.rev) != current->end();
    history.push_back(json{{"rev", e.rev},
                           {"parent", e.parents.empty() ? json(nullptr) : json(e.parents.front())},
                           {"parents", e.parents},
                           {"message", e.message},
                           {"date", e.date ? json(*e.date) : json(nullptr)},
                           {"head", e.head},
                           {"current", is_current}});
  }
  data["history"] = std::move(history);
  return data;
}

std::string report_migrations(const json& data) {
  std::vector<std::string> lines;
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    if (data.contains(key) && data[key].is_string()) return data[key].get<std::string>();
    return std::nullopt;
  };
  const bool known = member_or(data, "current_known", false);
  if (known && data.contains("current") && data["current"].is_object()) {
    const json& c = data["current"];
    // Indexing a const json requires the key to exist; rev_json writes rev, message and date for
    // every entry, with null for an absent date.
    lines.push_back(fmt::format("current: {} {} ({})", member_or(c, "rev", ""),
                                c["message"].is_string() ? c["message"].get<std::string>() : std::string(),
                                c["date"].is_string() ? c["date"].get<std::string>() : std::string("no date")));
  } else if (known) {
    lines.push_back("no migration applied yet");
  } else {
    lines.push_back("current revision unknown: " + text_of("current_error").value_or("not read"));
    // These keys match the ones explain_sql_failure writes; a missing or null value, such as a
    // cause that was not found, gets no line.
    for (auto [key, label] : {std::pair{"current_reason", "reason"}, {"current_cause", "cause"}, {"current_next", "next"}})
      if (auto value = text_of(key)) lines.push_back(fmt::format("{}: {}", label, *value));
  }
  // An unknown current state leaves pending null, so the report then claims neither "up to date"
  // nor a number to apply.
  if (data.contains("pending") && data["pending"].is_array()) {
    const json& pending = data["pending"];
    if (pending.empty()) {
      lines.push_back("up to date");
    } else {
      lines.push_back(fmt::format("{} to apply:", pending.size()));
      for (const json& p : pending)
        lines.push_back(fmt::format("  {} {}", member_or(p, "rev", ""),
                                    p["message"].is_string() ? p["message"].get<std::string>() : std::string()));
    }
  }
  return join_texts(lines, "\n");
}

}  // namespace tavrel::dev_site
