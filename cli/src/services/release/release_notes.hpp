#pragma once
// The signed release notes of a channel (`release-notes.json`): reading the file bound to the
// release's signed checksums, choosing the merges an installed build lacks or has, and the
// "what changes" text. Notes are an extra: every problem with them just leaves them out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_client.hpp"
#include "cli/src/services/release/release_records.hpp"

namespace tavrel {

/// One merge of the notes.
struct NoteEntry {
  std::string title;
  std::optional<std::uint64_t> mr;
  std::string commit;
  std::optional<std::map<std::string, std::string>> note;
};

/// The notes file: the commit they were written up to and the merges, newest first.
struct ReleaseNotes {
  std::uint32_t format = 1;
  std::string source_sha;
  std::vector<NoteEntry> notes;
};

/// One change as the program shows it; release notes fill `commit`, `mr`, `title`, `note`.
struct ChangeLine {
  std::optional<std::string> commit;
  std::optional<std::uint64_t> mr;
  std::string title;
  /// Only "en", "es" and "fr", none when no line is left.
  std::optional<std::map<std::string, std::string>> note;
  std::optional<std::string> from;
  std::optional<std::string> to;
};

/// The notes of the bytes; none for a malformed file, another format or over 500 entries.
std::optional<ReleaseNotes> parse_release_notes(std::string_view bytes);

/// `<base>/release-notes.json` when the signed `sums` list it and its bytes have that digest
/// (30 s, 1,000,000 bytes); none otherwise, silently.
std::optional<ReleaseNotes> release_notes(HttpClient& client, std::string_view base,
                                          const std::map<std::string, std::string>& sums);

/// The index of the newest ancestor that begins with `commit` (7 to 40 hex digits, any case).
std::optional<std::size_t> find_commit_in_ancestry(const std::vector<std::string>& ancestors,
                                                   const std::optional<std::string>& commit);

/// The merges newer than `commit` on the release's line (all of them when `commit` is not on
/// it); none when the notes were written for another source commit.
std::optional<std::vector<ChangeLine>> notes_since_commit(const ReleaseNotes& notes, const ReleaseManifest& release,
                                                          const std::optional<std::string>& commit);
/// The merges up to and including `commit` (all of them when it is not on the line).
std::optional<std::vector<ChangeLine>> notes_up_to_commit(const ReleaseNotes& notes, const ReleaseManifest& release,
                                                          const std::optional<std::string>& commit);

/// Trimmed, and cut to 300 characters followed by "…" when longer.
std::string shorten_note_text(std::string_view text);

/// {commit (when present), mr, title, note, from and to (when present)}.
nlohmann::json change_line_json(const ChangeLine& line);

/// "" without lines; "\nwhat changes: internal fixes and improvements" for none; else
/// "\nwhat changes:" and one "\n  - <text>[ <from> → <to>][ (!<mr>)]" per line.
std::string what_changes(const std::optional<std::vector<ChangeLine>>& lines);

}  // namespace tavrel
