// The JSON types' members and reader, instantiated once here for everything that includes
// cli/src/base/records/json.hpp, which declares them extern.

#include "cli/src/base/records/json.hpp"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;

namespace nlohmann::detail {
template class serializer<json>;
template class serializer<ordered_json>;
template class lexer<json, iterator_input_adapter<const char*>>;
template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;
template class parser<json, iterator_input_adapter<const char*>>;
template class parser<json, iterator_input_adapter<std::string::const_iterator>>;
template class json_sax_dom_parser<json>;
template class json_sax_dom_callback_parser<json>;
}  // namespace nlohmann::detail
