#pragma once
// The catalogue document and its listing as this build made them: the tables and the tool
// catalogue are constants of the build, so the build runs them once and the program keeps the
// finished texts (a run of `describe` only writes them).

#include <string_view>

namespace tavrel::describe {

/// The document of `catalogue_document()` as one compact JSON text, keys in ascending order.
std::string_view snapshot_document_json();

/// `describe_listing()` of that document.
std::string_view snapshot_listing();

}  // namespace tavrel::describe
