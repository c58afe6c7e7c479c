/*
 * Reads one line and tells line, end and error apart by the stream's state.
 */
#include "cli/src/base/text/lines.hpp"

#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

InputLine read_input_line(std::istream& in) {
  std::string text;
  std::getline(in, text);
  // getline sets eofbit when input ends before a line feed, so a final "a\r" keeps its "\r".
  const bool had_line_feed = !in.eof() && !in.fail();
  if (in.bad()) return {InputLine::Kind::kError, {}};
  if (text.empty() && !had_line_feed) return {InputLine::Kind::kEnd, {}};
  if (!is_valid_utf8(text)) return {InputLine::Kind::kError, {}};
  if (had_line_feed && !text.empty() && text.back() == '\r') text.pop_back();
  return {InputLine::Kind::kLine, std::move(text)};
}

}  // namespace tavrel
