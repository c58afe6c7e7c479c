// Guest text quoted under the program's messages.

#include "cli/src/services/hypervisor/guest_text.hpp"

#include <vector>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

std::string quote_guest_text(std::string_view text, std::size_t last_lines) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    std::string_view line = trim_unicode_space(text.substr(0, end));
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    // "\r\n" is one break; "\r" or "\n" alone is one too.
    const std::size_t next = text.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
    text.remove_prefix(next);
  }
  const std::size_t first = last_lines > 0 && lines.size() > last_lines ? lines.size() - last_lines : 0;
  std::string quoted;
  for (std::size_t i = first; i < lines.size(); ++i) {
    quoted += "\n    ";
    quoted += mask_output_line(one_line(lines[i]));
  }
  return quoted;
}

std::string with_guest_text(std::string message, std::string_view text, std::size_t last_lines) {
  const std::string quoted = quote_guest_text(text, last_lines);
  if (!quoted.empty()) message += ":" + quoted;
  return message;
}

}  // namespace tavrel
