#include "cli/src/base/records/json_line.hpp"

namespace tavrel::records {
namespace {

using nlohmann::json;

// Keeps the text of the last number with a fraction or an exponent that stands at the top-level
// member `key`; builds nothing else.
class FloatMemberText {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit FloatMemberText(std::string_view key) : key_(key) {}

  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(number_integer_t) { return true; }
  bool number_unsigned(number_unsigned_t) { return true; }
  bool number_float(number_float_t, const string_t& text) {
    if (depth_ == 1 && at_key_) text_ = text;
    return true;
  }
  bool string(string_t&) { return true; }
  bool binary(binary_t&) { return true; }
  bool start_object(std::size_t) { return ++depth_, true; }
  bool end_object() { return --depth_, true; }
  bool start_array(std::size_t) { return ++depth_, true; }
  bool end_array() { return --depth_, true; }
  bool key(string_t& key) {
    if (depth_ == 1) at_key_ = key == key_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::optional<std::string> take() { return std::move(text_); }

 private:
  std::string_view key_;
  std::size_t depth_ = 0;
  bool at_key_ = false;
  std::optional<std::string> text_;
};

}  // namespace

std::optional<std::string> written_float_member(const JsonLine& line, std::string_view key) {
  FloatMemberText reader(key);
  // json-read-ok: its events only, walked without building a value
  if (!json::sax_parse(line.text_, &reader)) return std::nullopt;
  return reader.take();
}

}  // namespace tavrel::records
