// The reader of PowerShell's serialised error output: any bytes, truncated anywhere, give a text
// and never more text than a bounded multiple of the input; output without a block is kept as
// it is.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "devkit/src/powershell/powershell_text.hpp"
#include "fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string read = tavrel::powershell::parse_clixml(text);
  // Escapes only ever shrink (an entity or an _xHHHH_ escape is longer than what it stands for),
  // apart from a replacement character for a broken byte: at most three bytes per input byte.
  tavrel::fuzz::check(read.size() <= 3 * size + 16, "output stays bounded by the input");
  if (text.find("#< CLIXML") == std::string_view::npos && text.find("<Objs") == std::string_view::npos)
    tavrel::fuzz::check_same_text(read, text, "plain output is kept as it is");
  return 0;
}
