#pragma once
// Writing a service's configuration file: the values of `render` sources filled from what the
// portal rendered, and the file itself in each of the four formats. The templates and keys that
// reach here passed the devfile checks already.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "devkit/src/devfile/devfile.hpp"

namespace tavrel::devkit {

/// The value of a `render` source. A template holding "{" has its placeholders filled from
/// `rendered` (braces that do not pair: the template as it is); one without is a single key
/// name. Fails with the names `rendered` lacks, in order and with repeats.
std::expected<std::string, std::vector<std::string>> render_value(
    std::string_view template_text, const std::map<std::string, std::string, std::less<>>& rendered);

/// `value` as a Python literal: True, False, a whole number that fits 64 bits as it is, else a
/// single-quoted string with \t \n \r \' \\ and \xNN escapes for other control characters.
std::string python_literal(std::string_view value);

/// The whole configuration file: `header` lines as comments (none in JSON), then the entries
/// (key, value) in the format's layout: dotenv lines, a nested pretty JSON object, INI
/// sections, or Python assignments. Never fails.
std::string render_config_file(Format format, const std::vector<std::string>& header,
                               const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace tavrel::devkit
