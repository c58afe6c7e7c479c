#pragma once
// Percent-encoding of names that go into address paths and queries, so that no outside text can
// add a segment, a query or a fragment to an address.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel {

/// Whether `text` holds only what a plain address may hand a browser or the system's opener, as
/// whole UTF-8: the characters of a URI (letters, digits, "-._~", ":/?#[]@!$&'()*+,;=" and "%"),
/// those a browser takes unencoded in one ("{", "}", "|", "^"), and non-ASCII characters that
/// show as themselves (a host or a path in another script). A blank, a control, a format
/// character, '"', '<', '>', '\\' and '`' are none: a quote ends the address inside a handler's
/// command line ("%1" in quotes) and starts words of its own, and a backslash is a '/' to the
/// browser, so the host read is not the host judged.
bool is_uri_text(std::string_view text);

/// Every byte except A-Z, a-z, 0-9, "-", "." and "_" as "%XX" (upper-case hexadecimal).
std::string percent_encode_segment(std::string_view text);

/// Like `percent_encode_segment`, but "~" is kept too (the RFC 3986 unreserved set).
std::string percent_encode_unreserved(std::string_view text);

/// The address-part encoder of the shared helpers: the unreserved set is kept, every other byte
/// becomes "%XX"; the same rule as `percent_encode_unreserved`.
std::string percent_encode(std::string_view text);

/// An `application/x-www-form-urlencoded` body: each name and value as `percent_encode` gives
/// it, joined by "=" and the pairs by "&", in the order given.
std::string form_encode(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

/// An `application/x-www-form-urlencoded` body as the WHATWG URL Standard's form serializer
/// writes it (what a browser's form and Python's urlencode send): space as "+", ASCII letters,
/// digits and "*", "-", ".", "_" kept, every other byte as "%" and two upper-case hexadecimal
/// digits; the pairs in the order given, "" for none.
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);

/// A query value encoded as `percent_encode_segment` encodes a segment ("~" too becomes "%7E"),
/// for the APIs that read their query values by that rule.
std::string percent_encode_strict(std::string_view text);

/// One query parameter: a fixed name chosen by the caller and a value that may be absent.
struct QueryParam {
  std::string name;
  std::optional<std::string> value;
};

/// "name=" and the percent-encoded value; nothing when the value is absent (an empty value
/// gives "name=").
std::optional<std::string> query_pair(const QueryParam& param);

/// Like `query_pair`, but an empty value gives nothing too.
std::optional<std::string> query_pair_nonempty(const QueryParam& param);

/// The parameters of every group, in order, copied; nothing removed or reordered.
std::vector<QueryParam> join_query_params(std::initializer_list<std::vector<QueryParam>> groups);

}  // namespace tavrel
