#pragma once
// What a family's conversion of its matches needs when the grammar alone cannot refuse a
// command line: the usage error every command answers with, and the readers that produce it.

#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/output/command_error.hpp"

namespace tavrel {

/// A usage error (exit 2) with the hint of every usage error, "tavrel --help, or tavrel
/// describe --json".
CommandError usage_error(std::string message);

/// The value of `id`, or the usage error "the following required argument was not provided:
/// <id>".
std::expected<std::string, CommandError> required_value(const grammar::Matches& matches, std::string_view id);

/// The number of `id`, or the same usage error.
std::expected<std::uint64_t, CommandError> required_count(const grammar::Matches& matches, std::string_view id);

/// The matched subcommand's word and matches, or "a subcommand is required but one was not
/// provided".
std::expected<std::pair<std::string, const grammar::Matches*>, CommandError> matched_subcommand(
    const grammar::Matches& matches);

/// "the subcommand '<word>' wasn't recognized".
CommandError unknown_subcommand(std::string_view word);

/// Success when `yes` is set; else the refusal of an unconfirmed change: "<action> needs
/// confirmation: nothing was changed" (exit 2, no data) with the run's own command and " --yes"
/// as next hint (`confirmed_command`). Nothing is printed or sent.
std::expected<void, CommandError> require_confirmation(bool yes, std::string_view action);

/// Whether `value` may stand as one segment of an address path: it is not empty, "." or "..";
/// any other character is encoded. Otherwise the usage error (exit 2) "<quoted value> is not a
/// usable <what>: it is empty, "." or ".."", before anything is sent.
std::expected<void, CommandError> check_path_segment(std::string_view value, std::string_view what);

/// Whether `text`, read from an address already built, holds what cannot stand in one of its
/// segments as it is: "?", "#" or a control character (C0 or DEL) would start a query, a
/// fragment or another line.
bool holds_raw_address_character(std::string_view text);

/// `value` percent-encoded as one path segment once `check_path_segment` accepts it.
std::expected<std::string, CommandError> checked_path_segment(std::string_view value, std::string_view what);

/// One value that becomes part of a request path: one segment, or with `pieces` a path of
/// "/"-separated segments (a file under a folder, empty pieces kept), none of them "." or "..". With
/// `pieces` and `one_segment` the pieces are checked each but the whole goes as one segment, its
/// "/" as "%2F" (a GitLab project's, group's or branch's path). With `keep_tilde` a "~" goes as
/// it is (the RFC 3986 unreserved set, as the applications API's paths are written).
struct PathValue {
  std::string_view value;
  std::string_view what;
  bool pieces = false;
  bool one_segment = false;
  bool keep_tilde = false;
};

/// `check_path_segment` for a `PathValue`; a path of pieces is refused whole, "<quoted value> is
/// not a usable <what>: it is empty, or one of its pieces is "." or ".."".
std::expected<void, CommandError> check_path_value(const PathValue& value);

/// The one way a request path takes outside values: `pattern` with each "{}" replaced, in order,
/// by a value of `values`, checked (`check_path_value`) and percent-encoded (the pieces of a path
/// each, the "/" between them kept). The first refused value's usage error (exit 2) otherwise,
/// before anything is sent. A pattern with another number of "{}" than values throws
/// std::logic_error.
std::expected<std::string, CommandError> request_path(std::string_view pattern,
                                                      std::initializer_list<PathValue> values);

/// Whether `value` holds only ASCII letters, digits, "-" and "_", all that the portal's ids may
/// hold. Otherwise the usage error (exit 2) "<quoted value> is not a usable <what>: only letters,
/// digits, "-" and "_" stand in one, and without the rest it would be <quoted rest>, another
/// <what>", or "<quoted value> holds no letter, digit, "-" or "_": not a usable <what>" when
/// nothing would be left. An empty value passes: `check_path_segment` refuses it.
std::expected<void, CommandError> check_plain_id(std::string_view value, std::string_view what);

}  // namespace tavrel
