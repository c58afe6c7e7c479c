/*
 * Asks `df` how full a file system is and parses the answer: the reader runs the program and
 * passes its stdout to the parser, which starts no process and keeps no state, and a failure at
 * either stage comes back as none, never as 0.
 */
#include "cli/src/base/host/disk_usage.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {

std::optional<std::uint64_t> disk_usage_from_df(std::string_view df_output) {
  // Owns the bytes that the views below point into, so it must outlive the parsing.
  const std::string text = utf8_lossy(df_output);
  std::string_view rest = text;
  const size_t header_end = rest.find('\n');
  if (header_end == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(header_end + 1);
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::vector<std::string_view> fields = split_blank_fields(line);
  // For "/dev/sda1 100 40 60 40% /mnt" the fifth field is "40%", which yields 40.
  if (fields.size() < 5) return std::nullopt;
  std::string_view capacity = fields[4];
  while (!capacity.empty() && capacity.back() == '%') capacity.remove_suffix(1);
  // `from_chars` accepts no leading plus, so one is dropped here; a minus still fails, the value
  // being unsigned.
  if (!capacity.empty() && capacity.front() == '+') capacity.remove_prefix(1);
  if (capacity.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(capacity.data(), capacity.data() + capacity.size(), value);
  // The end check refuses a partly read field such as "4x", and `ec` reports overflow; a value
  // above 100 is passed on as it is.
  if (ec != std::errc() || ptr != capacity.data() + capacity.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> read_disk_usage(CommandRunner& runner, std::string_view path) {
  std::string arg(path);
  if (arg.starts_with("-")) arg = "./" + arg;
  auto run = runner.run_program("df", {"-P", "-k", arg});
  if (!run || !run->success) return std::nullopt;
  // The runner's output is already trimmed; the header and data lines are all that matter.
  return disk_usage_from_df(run->stdout_text);
}

}  // namespace tavrel
