// Readers of the marker lines that the in-site guest scripts answer with, and the batch file
// that starts the service in the VM. What they give of a guest's answer is a flag, a number, the
// guest's own file names checked as relative paths of its folder (which go back only into a guest
// script) or `GuestText`.

#include <charconv>

#include <fmt/format.h>

#include "cli/src/base/text/guest_path.hpp"
#include "cli/src/dev/in_site/in_site.hpp"

namespace tavrel::in_site {
namespace {

// Seven characters that open each line meant for these readers. The field after it, up to the next
// bar, names the kind of line; a line without the prefix is skipped as ordinary output.
constexpr std::string_view kMarker = "insite|";
constexpr std::string_view kLogMarker = "insite|log|";
constexpr std::string_view kBlanks = " \t\r\n\f\v";
constexpr std::string_view kTraefikSiteCert = "C:\\Program Files\\Ovantis Labs\\Traefik\\tls\\site.crt";

// The result is a view into `s`, so the text behind it must outlive it. Input that is empty or all
// blanks gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // Both positions are inclusive, hence the + 1: " ab " has first 1 and last 2, which gives a
  // length of 2.
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// Takes off carriage returns and nothing else. Log lines depend on this, since their indentation
// and trailing spaces have to survive; marker readers call `trim` on top.
std::string_view strip_cr(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

// Hands `f` views into `text`, which must stay alive during the walk. A last line without a
// newline is still delivered, and a closing newline adds no empty line: "a\r\nb" gives "a" and
// "b", "a\n" gives "a" alone.
template <typename F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a newline `nl` is npos, and the substr then takes the whole rest.
    f(strip_cr(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// A decimal with an optional leading "+"; nothing for "", "-", a non-digit or an overflow.
std::optional<std::uint64_t> parse_offset(std::string_view s) {
  // `from_chars` accepts no plus sign, so one is removed by hand. A second one still fails the
  // parse.
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The end pointer has to reach the end of the text: "12x" parses as 12 but stops at the x, and
  // is refused.
  if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Tells whether a text can stand inside a `set "NAME=value"` line unchanged. A line break would
// start another command, a quote would end the quoted part, a percent sign would be expanded by
// cmd.exe, and a byte from 0x80 up reads differently by code page. The cast is needed because a
// signed char holds such bytes as negative numbers.
bool batch_safe(std::string_view s) {
  for (const char c : s)
    if (c == '\n' || c == '\r' || c == '"' || c == '%' || static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

}  // namespace

// Goes through the answer once. File lines add up, a later deps line replaces an earlier one, and
// an unknown kind is passed over. A kind that never appears leaves its fields as `PrepareState`
// starts them.
PrepareState parse_prepare_output(const GuestAnswer& answer) {
  const std::string text = GuestReader::for_checked_reader(answer);
  PrepareState out;
  for_each_line(text, [&](std::string_view raw) {
    const auto line = trim(raw);
    if (line.size() <= 6 || !line.starts_with(kMarker)) return;
    const auto rest = line.substr(kMarker.size());
    // For "insite|deps|abc|True" the rest is "deps|abc|True", so the kind is "deps" and the value
    // "abc|True". With no bar the whole rest is the kind and the value is empty.
    const auto bar = rest.find('|');
    const auto kind = rest.substr(0, bar);
    const auto value = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
    if (kind == "node") {
      if (value == "installed") out.node_installed = true;
    } else if (kind == "deps") {
      // The value is the stamp, a bar and the `node_modules` flag. Without that bar neither half
      // is believed: the folder counts as having no `node_modules`, which makes
      // `ensure_guest_deps` install.
      const auto second = value.find('|');
      if (second == std::string_view::npos) {
        out.recorded_stamp = GuestText();
        out.has_node_modules = false;
      } else {
        out.recorded_stamp = GuestReader::text_of(std::string(value.substr(0, second)));
        out.has_node_modules = value.substr(second + 1) == "True";
      }
    } else if (kind == "file") {
      // A name the folder's walk cannot give (outside it, a control character, a name Windows
      // refuses) is no file of it: it is not sent back.
      if (check_guest_relative_path(value)) out.files.emplace_back(value);
    }
  });
  return out;
}

// Gives nothing unless a well-formed poll line was found, and the log lines gathered on the way
// are then dropped with the rest of the report.
std::optional<PollReport> parse_poll_output(const GuestAnswer& answer, const Redactor& mask) {
  const std::string text = GuestReader::for_checked_reader(answer);
  PollReport out;
  bool have_poll = false;
  bool unusable = false;
  for_each_line(text, [&](std::string_view line) {
    // Matched on the untrimmed line so that the log text keeps its spacing. Secrets are masked on
    // the raw text, before it becomes a `GuestText` that can be shown.
    if (line.starts_with(kLogMarker)) {
      out.log_lines.push_back(GuestReader::text_of(redact_secret_matches(mask, line.substr(kLogMarker.size()))));
      return;
    }
    const auto trimmed = trim(line);
    constexpr std::string_view kPoll = "insite|poll|";
    // The first good poll line wins and later ones are not looked at.
    if (have_poll || !trimmed.starts_with(kPoll)) return;
    const auto fields = trimmed.substr(kPoll.size());
    const auto a = fields.find('|');
    // When the first bar is missing, `a + 1` would wrap from npos to 0 and search from the start
    // again, so npos is passed on instead.
    const auto b = a == std::string_view::npos ? a : fields.find('|', a + 1);
    // Exactly three fields are required. For "True|False|1204" the bars are at 4 and 10, so alive
    // is true, listening is the five characters from 5 and the offset is 1204. A line with another
    // number of fields is ignored, while a bad offset below voids the whole answer.
    if (b == std::string_view::npos || fields.find('|', b + 1) != std::string_view::npos) return;
    const auto end = parse_offset(fields.substr(b + 1));
    if (!end) {
      unusable = true;
      return;
    }
    have_poll = true;
    out.alive = fields.substr(0, a) == "True";
    out.listening = fields.substr(a + 1, b - a - 1) == "True";
    out.end_offset = *end;
  });
  if (unusable || !have_poll) return std::nullopt;
  return out;
}

// Returns the value of the first line with this key. An empty value is still a found marker;
// nullopt means that no such line came. The prefix ends in a bar, so the key "start" does not
// match a "started" line.
std::optional<GuestText> find_in_site_marker(const GuestAnswer& answer, std::string_view key) {
  const std::string text = GuestReader::for_checked_reader(answer);
  const std::string prefix = fmt::format("{}{}|", kMarker, key);
  std::optional<GuestText> found;
  for_each_line(text, [&](std::string_view raw) {
    const auto line = trim(raw);
    if (!found && line.starts_with(prefix)) found = GuestReader::text_of(std::string(line.substr(prefix.size())));
  });
  return found;
}

// Keeps the guest's order and the spacing inside each line. A log marker with nothing after it
// gives an empty entry, so blank lines of the log stay in place.
std::vector<GuestText> in_site_log_lines(const GuestAnswer& answer) {
  const std::string text = GuestReader::for_checked_reader(answer);
  std::vector<GuestText> out;
  for_each_line(text, [&](std::string_view line) {
    if (line.starts_with(kLogMarker)) out.push_back(GuestReader::text_of(std::string(line.substr(kLogMarker.size()))));
  });
  return out;
}

// Checks the variables and the run line before writing anything, so a refusal leaves no half-built
// batch. The error gives the variable's name and not its value, which may be a secret.
std::expected<std::string, std::string> in_site_start_batch(std::string_view node_folder, std::string_view guest_folder,
                                                            std::string_view log_path,
                                                            const std::vector<std::pair<std::string, std::string>>& env,
                                                            std::string_view run_line) {
  // An equals sign in a name would move the split: `set "A=B=c"` sets A to "B=c".
  for (const auto& [name, value] : env)
    if (!batch_safe(name) || !batch_safe(value) || name.find('=') != std::string::npos)
      return std::unexpected(fmt::format("{} cannot be given to the VM's start script", name));
  if (!batch_safe(run_line)) return std::unexpected(std::string("the run line cannot be given to the VM's start script"));
  std::string out;
  const auto line = [&](std::string_view l) {
    out.append(l);
    out.append("\r\n");
  };
  line("@echo off");
  // Put in front of the VM's own PATH so that `node` and `npm` are found in this folder first. The
  // percent signs here are meant for cmd.exe to expand.
  line(fmt::format("set \"PATH={};%PATH%\"", node_folder));
  line(fmt::format("set \"npm_config_cache={}\\npm-cache\"", kGuestTools));
  line("set \"NEXT_TELEMETRY_DISABLED=1\"");
  // The test runs in the guest when the batch does, so a VM without the certificate starts the
  // service with the variable untouched.
  line(fmt::format("if exist \"{0}\" set \"NODE_EXTRA_CA_CERTS={0}\"", kTraefikSiteCert));
  // Written after the fixed settings, so a pair with the same name overrides them.
  for (const auto& [name, value] : env) line(fmt::format("set \"{}={}\"", name, value));
  // The /d switch lets cd change the drive as well as the folder.
  line(fmt::format("cd /d \"{}\"", guest_folder));
  // The order matters: output is sent to the file first and errors then follow it. The other way
  // round, errors would go to the batch's own output. A single > empties the log at each start.
  line(fmt::format("{} > \"{}\" 2>&1", run_line, log_path));
  return out;
}

}  // namespace tavrel::in_site
