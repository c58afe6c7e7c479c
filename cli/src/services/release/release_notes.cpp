/*
 * Takes a channel's notes from download to display. `release_notes` fetches the file and compares
 * its digest before anything is parsed; the two selecting functions then cut the merges at the
 * installed commit, using its index in the manifest's ancestor list, and turn the kept ones into
 * `ChangeLine` values for the JSON and text output. Problems come back as an empty optional
 * without a message. An empty optional and an empty list differ: the first prints nothing, the
 * second prints that only internal changes were made.
 */
#include "cli/src/services/release/release_notes.hpp"

#include "cli/src/base/text/quoted.hpp"

#include <algorithm>
#include <chrono>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/release_key/release_key.hpp"

namespace tavrel {
namespace {

using records::Node;
using records::ObjectReader;

// Unknown keys are tolerated here, as `deny_unknown` is not called, so a file with additional keys
// still reads. The fields are read without a check after each; `finish` decides whether an entry
// comes out.
std::optional<NoteEntry> decode_entry(const Node& node) {
  ObjectReader r(node, "Entry");
  NoteEntry e;
  e.title = r.required<std::string>("title");
  e.mr = r.optional<std::uint64_t>("mr");
  e.commit = r.required<std::string>("commit");
  e.note = r.optional<std::map<std::string, std::string>>("note");
  return r.finish(std::move(e));
}

// One bad entry makes the whole file unreadable. The format number is only read here;
// `parse_release_notes` judges it.
std::optional<ReleaseNotes> decode_notes(const Node& node) {
  ObjectReader r(node, "ReleaseNotes");
  ReleaseNotes n;
  n.format = r.required<std::uint32_t>("format");
  n.source_sha = r.required<std::string>("source_sha");
  n.notes = r.required("notes", [](const Node& list) { return records::decode_sequence(list, decode_entry); });
  return r.finish(std::move(n));
}

// Keys are compared exactly, so "EN" is dropped, as is a blank text. For {"en": " Faster ", "fr":
// ""} the result is {"en": "Faster"}. None instead of an empty map lets the JSON say null and the
// text fall back to the title.
std::optional<std::map<std::string, std::string>> note_languages(const std::map<std::string, std::string>& note) {
  std::map<std::string, std::string> kept;
  for (const auto& [language, text] : note) {
    if (language != "en" && language != "es" && language != "fr") continue;
    if (trim_unicode_space(text).empty()) continue;
    kept.emplace(language, shorten_note_text(text));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

// `from` and `to` stay unset for a merge, so `what_changes` prints no arrow for it.
ChangeLine change_line_from_entry(const NoteEntry& entry) {
  ChangeLine line;
  line.commit = entry.commit;
  line.mr = entry.mr;
  line.title = shorten_note_text(entry.title);
  if (entry.note) line.note = note_languages(*entry.note);
  return line;
}

// Keeps the order of the notes file and converts only the entries that `keep` accepts.
template <class Keep>
std::vector<ChangeLine> select(const ReleaseNotes& notes, Keep&& keep) {
  std::vector<ChangeLine> lines;
  for (const NoteEntry& entry : notes.notes)
    if (keep(entry)) lines.push_back(change_line_from_entry(entry));
  return lines;
}

// Searches the half-open range [from, to), which needs from <= to <= ancestors.size(). Commits are
// compared whole, so an abbreviated one in the notes is not found.
bool among(const std::vector<std::string>& ancestors, std::size_t from, std::size_t to, const std::string& commit) {
  return std::find(ancestors.begin() + static_cast<std::ptrdiff_t>(from),
                   ancestors.begin() + static_cast<std::ptrdiff_t>(to), commit) !=
         ancestors.begin() + static_cast<std::ptrdiff_t>(to);
}

}  // namespace

std::optional<ReleaseNotes> parse_release_notes(std::string_view bytes) {
  auto notes = records::read_json_record(bytes, decode_notes);
  // A file with 501 entries is refused as a whole, not cut to 500.
  if (!notes || notes->format != 1 || notes->notes.size() > 500) return std::nullopt;
  return std::move(*notes);
}

std::optional<ReleaseNotes> release_notes(HttpClient& client, std::string_view base,
                                          const std::map<std::string, std::string>& sums) {
  auto listed = sums.find("release-notes.json");
  // A file the checksums do not list is not even requested.
  if (listed == sums.end()) return std::nullopt;
  auto file = download_release_file(client, std::string(base) + "/release-notes.json", kReleaseNotesBound);
  // The digest is checked on the raw body before parsing. `sums` is taken as given, so the caller
  // must have verified its signature first.
  if (!file || file->status != 200 || sha256_hex(file->body) != listed->second) return std::nullopt;
  return parse_release_notes(file->body);
}

std::optional<std::size_t> find_commit_in_ancestry(const std::vector<std::string>& ancestors,
                                                   const std::optional<std::string>& commit) {
  if (!commit) return std::nullopt;
  std::string wanted = *commit;
  // The ancestors are compared as they stand, so they have to be lower-case for a match; only the
  // wanted commit is folded.
  std::transform(wanted.begin(), wanted.end(), wanted.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  if (wanted.size() < 7 || wanted.size() > 40) return std::nullopt;
  if (!std::all_of(wanted.begin(), wanted.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  // The first hit wins, so a prefix shared by several ancestors gives the lowest index.
  for (std::size_t i = 0; i < ancestors.size(); ++i)
    if (ancestors[i].starts_with(wanted)) return i;
  return std::nullopt;
}

std::optional<std::vector<ChangeLine>> notes_since_commit(const ReleaseNotes& notes, const ReleaseManifest& release,
                                                          const std::optional<std::string>& commit) {
  // The index below counts from the release's own commit, so it says nothing about notes written
  // for another one.
  if (notes.source_sha != release.source_sha) return std::nullopt;
  const auto& ancestors = release.first_parent_ancestors;
  const auto k = find_commit_in_ancestry(ancestors, commit);
  if (!k) return select(notes, [](const NoteEntry&) { return true; });
  // The installed commit itself is excluded: at index 3 the merges at 0, 1 and 2 are kept, and at
  // index 0 none are.
  return select(notes, [&](const NoteEntry& e) { return among(ancestors, 0, *k, e.commit); });
}

std::optional<std::vector<ChangeLine>> notes_up_to_commit(const ReleaseNotes& notes, const ReleaseManifest& release,
                                                          const std::optional<std::string>& commit) {
  if (notes.source_sha != release.source_sha) return std::nullopt;
  const auto& ancestors = release.first_parent_ancestors;
  // An unknown commit and the release's own commit both become 0 and select everything, including
  // entries whose commit is not among the ancestors. Going through `among` from 0 would lose
  // those.
  const std::size_t k = find_commit_in_ancestry(ancestors, commit).value_or(0);
  if (k == 0) return select(notes, [](const NoteEntry&) { return true; });
  return select(notes, [&](const NoteEntry& e) { return among(ancestors, k, ancestors.size(), e.commit); });
}

std::string shorten_note_text(std::string_view text) {
  const std::string_view trimmed = trim_unicode_space(text);
  std::size_t at = 0;
  for (int count = 0; at < trimmed.size(); ++count) {
    // Tested before the next character is counted in, so a text of exactly 300 ends the loop and
    // stays whole, while one of 301 is cut after its 300th and gets the ellipsis. `at` is a byte
    // offset on a character boundary.
    if (count == 300) return std::string(trimmed.substr(0, at)) + "\u2026";
    // Moves on by at least one byte, so the loop ends even if the length comes back as 0.
    at += std::max<std::size_t>(1, utf8_char_length(trimmed, at));
  }
  return std::string(trimmed);
}

nlohmann::json change_line_json(const ChangeLine& line) {
  // `mr` and `note` are written as null when unset, whereas `commit`, `from` and `to` are left
  // out.
  nlohmann::json record = {{"mr", line.mr ? nlohmann::json(*line.mr) : nlohmann::json(nullptr)},
                           {"title", line.title},
                           {"note", line.note ? nlohmann::json(*line.note) : nlohmann::json(nullptr)}};
  if (line.commit) record["commit"] = *line.commit;
  if (line.from) record["from"] = *line.from;
  if (line.to) record["to"] = *line.to;
  return record;
}

std::string what_changes(const std::optional<std::vector<ChangeLine>>& lines) {
  if (!lines) return "";
  if (lines->empty()) return "\nwhat changes: internal fixes and improvements";
  std::string text = "\nwhat changes:";
  for (const ChangeLine& line : *lines) {
    // Each note is the server's text: one line of its own, whatever it holds.
    text += "\n  - ";
    // Without a note the iterator is only a placeholder; the next line tests `line.note` first, so
    // it is never compared.
    auto en = line.note ? line.note->find("en") : std::map<std::string, std::string>::const_iterator();
    text += one_line(line.note && en != line.note->end() ? en->second : line.title);
    // One known side is enough: with only `to` set to "1.2" this adds " - → 1.2".
    if (line.from || line.to) text += " " + one_line(line.from.value_or("-")) + " \u2192 " + one_line(line.to.value_or("-"));
    if (line.mr) text += " (!" + std::to_string(*line.mr) + ")";
  }
  return text;
}

}  // namespace tavrel
