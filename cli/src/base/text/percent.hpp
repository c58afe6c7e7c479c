#pragma once
// Percent-encoding of names that go into address paths and queries, so that no outside text can
// add a segment, a query or a fragment to an address.

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel {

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

}  // namespace tavrel
