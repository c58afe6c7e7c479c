/*
 * Decodes raw bytes to UTF-8 first, then trims Unicode white space.
 */
#include "cli/src/base/host/text_decode.hpp"

#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

std::string decode_and_trim(std::string_view bytes) {
  return std::string(trim_unicode_space(utf8_lossy(bytes)));
}

}  // namespace tavrel
