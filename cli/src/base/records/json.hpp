#pragma once
// The JSON types of the records (`nlohmann::json`, and `ordered_json` for files whose key order is
// fixed), their members and the reader of `json::parse` compiled once for every program
// (cmake/json_library.cpp): a file still inlines what it calls, but no longer generates and
// optimises its own copy of the rest, a tenth of a heavy file's compile and a fifth of its object.
// Include this rather than <nlohmann/json.hpp>.

#include <string>

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace nlohmann::detail {
extern template class serializer<json>;
extern template class serializer<ordered_json>;
// `json::parse` of a text (std::string, std::string_view, const char*).
extern template class lexer<json, iterator_input_adapter<const char*>>;
extern template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<json, iterator_input_adapter<const char*>>;
extern template class parser<json, iterator_input_adapter<std::string::const_iterator>>;
extern template class json_sax_dom_parser<json>;
extern template class json_sax_dom_callback_parser<json>;
}  // namespace nlohmann::detail
