/*
 * Shares out the release notes among the builds this computer ran, by position: both lists are
 * taken as newest first. Each note becomes a row, and each build is matched to the row of its
 * commit. A build other than the last takes the rows from its own up to that of the next build
 * found; the last takes the rest, cut to a limit. Rows without a readable line are counted in the
 * update cards and left out of the last card.
 */
#include "desktop/src/ops/whats_new.hpp"

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel::desktop {
namespace {

constexpr std::size_t kBeforeLines = 10;

nlohmann::json build_json(const Install& build) {
  return {{"commit", build.commit},
          {"version", build.version},
          {"build", build.build ? nlohmann::json(*build.build) : nlohmann::json()},
          {"at", build.at}};
}

// A note with no readable line in the three languages gets a null `note`, which is what is_line
// tests.
nlohmann::json note_row(const nlohmann::json& note) {
  const auto member = [&](const char* key) {
    return note.is_object() && note.contains(key) ? note.at(key) : nlohmann::json();
  };
  nlohmann::json lines = nlohmann::json::object();
  for (const char* language : {"en", "fr", "es"}) {
    if (const auto line = whats_new_note_text(note, language)) lines[language] = *line;
  }
  return {{"commit", member("commit")}, {"mr", member("mr")}, {"note", lines.empty() ? nlohmann::json() : lines}};
}

bool is_line(const nlohmann::json& row) { return !row.at("note").is_null(); }

}  // namespace

std::optional<std::string> whats_new_note_text(const nlohmann::json& note, std::string_view language) {
  if (!note.is_object()) return std::nullopt;
  const auto lines = note.find("note");
  if (lines == note.end() || !lines->is_object()) return std::nullopt;
  const auto line = lines->find(language);
  if (line == lines->end() || !line->is_string()) return std::nullopt;
  const std::string_view trimmed = trim_unicode_space(line->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  // `trimmed` is only a view, so the text is copied to outlast the note.
  return std::string(trimmed);
}

nlohmann::json whats_new_update_entry(const Install& build, const std::vector<nlohmann::json>& notes) {
  nlohmann::json card = build_json(build);
  nlohmann::json lines = nlohmann::json::array();
  for (const nlohmann::json& row : notes) {
    if (is_line(row)) lines.push_back(row);
  }
  // Counted before the move below empties `lines`: five rows with four lines give 1.
  card["internal"] = notes.size() - lines.size();
  card["lines"] = std::move(lines);
  return card;
}

nlohmann::json whats_new_from_data(const nlohmann::json& data, const std::vector<Install>& builds) {
  // Notes it cannot read are notes it does not know.
  const auto notes = read_list(records::member_or_null(data, "notes"), Members::objects());
  if (!notes) return {{"updates", nlohmann::json::array()}, {"before", nullptr}, {"known", false}};
  std::vector<nlohmann::json> rows;
  for (const nlohmann::json& note : *notes) rows.push_back(note_row(note));

  // Runs parallel to `builds`; the first row wins when a commit appears twice.
  std::vector<std::optional<std::size_t>> found;
  for (const Install& build : builds) {
    std::optional<std::size_t> index;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const nlohmann::json& commit = rows[i].at("commit");
      if (commit.is_string() && commit.get_ref<const std::string&>() == build.commit) {
        index = i;
        break;
      }
    }
    found.push_back(index);
  }

  nlohmann::json updates = nlohmann::json::array();
  // Written as `b + 1` because `size() - 1` would wrap round on an empty list.
  for (std::size_t b = 0; b + 1 < builds.size(); ++b) {
    std::vector<nlohmann::json> mine;
    if (found[b]) {
      std::size_t end = rows.size();
      // Builds not found are stepped over: with c0, gone and c4, c0 ends at row 4 and takes rows 0
      // to 3.
      for (std::size_t later = b + 1; later < builds.size(); ++later) {
        if (found[later]) {
          end = *found[later];
          break;
        }
      }
      // A later build placed above this one gives an end below the start, so the card stays empty.
      for (std::size_t i = *found[b]; i < end; ++i) mine.push_back(rows[i]);
    }
    updates.push_back(whats_new_update_entry(builds[b], mine));
  }

  nlohmann::json before;
  if (!builds.empty()) {
    std::size_t start = 0;
    if (found.back()) {
      start = *found.back();
    } else {
      // With the oldest build missing, one other match is enough to leave this card empty, as the
      // rows from there on already belong to an update; with no match at all it starts at row 0.
      for (const auto& index : found) {
        if (index) start = rows.size();
      }
    }
    nlohmann::json lines = nlohmann::json::array();
    std::size_t total = 0;
    for (std::size_t i = start; i < rows.size(); ++i) {
      if (!is_line(rows[i])) continue;
      // Counts every line but keeps the first ten: 17 lines leave `more` at 7.
      if (total++ < kBeforeLines) lines.push_back(rows[i]);
    }
    before = build_json(builds.back());
    before["lines"] = std::move(lines);
    before["more"] = total > kBeforeLines ? total - kBeforeLines : 0;
  }
  return {{"updates", updates}, {"before", before}, {"known", true}};
}

std::expected<nlohmann::json, std::string> load_whats_new(const Cli& cli, const std::vector<Install>& builds) {
  const auto data = run_cli_json(cli, {"components", "notes"});
  if (!data) return std::unexpected(data.error());
  return whats_new_from_data(*data, builds);
}

}  // namespace tavrel::desktop
