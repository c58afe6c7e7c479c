/*
 * Decides whether this Linux distribution is recent enough for Netbird's installer and turns that
 * verdict into setup's "os" step. The text of an os-release file becomes an OsRelease, which is
 * held against a small table of families and their lowest versions. Doubt never stops setup: an
 * unknown distribution or an unreadable version is only a warning, and a failure needs a known
 * family with a version below its minimum. On Windows, or when the file cannot be read, there is
 * no verdict and the step is left out.
 */
#include "cli/src/setup/os_support.hpp"

#include <array>
#include <charconv>

#include "cli/src/base/output/output.hpp"
#include "cli/src/setup/setup_run.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/services/netbird/netbird_commands.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {
namespace {

struct Family {
  std::string_view id;
  std::string_view display;
  std::uint32_t major;
  std::uint32_t minor;
};

// The two numbers are the lowest accepted version, itself included. 22.04 is held as 22 and 4,
// because parsing drops the leading zero.
constexpr std::array<Family, 3> kFamilies{{{"ubuntu", "Ubuntu", 22, 4}, {"debian", "Debian", 12, 0},
                                           {"fedora", "Fedora", 40, 0}}};

// A derivative numbers its own releases, so its Ubuntu base is looked up by codename. A codename
// absent from this table leaves the version unknown, which gives a warning and not a refusal.
constexpr std::array<std::pair<std::string_view, std::pair<std::uint32_t, std::uint32_t>>, 9> kUbuntuCodenames{{
    {"xenial", {16, 4}}, {"bionic", {18, 4}}, {"focal", {20, 4}}, {"jammy", {22, 4}}, {"noble", {24, 4}},
    {"oracular", {24, 10}}, {"plucky", {25, 4}}, {"questing", {25, 10}}, {"resolute", {26, 4}}}};


// Takes digits with at most one leading plus. A number too large for 32 bits, such as 99999999999,
// gives none instead of wrapping.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Drops every quote at either end, paired or not, and leaves backslash escapes as they stand.
std::string strip_quotes(std::string_view value) {
  while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '"' || value.back() == '\'')) value.remove_suffix(1);
  return std::string(value);
}

// Ubuntu's minor number is a two-digit month, so (22, 4) shows as "22.04" and (24, 10) as "24.10".
// The other families show the major number alone, so (12, 0) is "12".
std::string format_version(std::string_view family, std::pair<std::uint32_t, std::uint32_t> v) {
  if (family != "ubuntu") return std::to_string(v.first);
  return std::to_string(v.first) + "." + (v.second < 10 ? "0" : "") + std::to_string(v.second);
}

const Family* find_family(std::string_view id) {
  for (const auto& family : kFamilies)
    if (family.id == id) return &family;
  return nullptr;
}

}  // namespace

OsRelease parse_os_release(std::string_view text) {
  OsRelease release;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = trim_unicode_space(text.substr(0, end));
    // A last line without a newline must empty the text here: npos + 1 wraps to 0, and the loop
    // would read the same line forever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    std::string value = strip_quotes(trim_unicode_space(line.substr(eq + 1)));
    if (key == "ID") {
      release.id = ascii_lower(value);
    } else if (key == "ID_LIKE") {
      release.id_like.clear();
      std::string_view rest = value;
      while (!rest.empty()) {
        rest = trim_ascii_space(rest);
        auto space = rest.find_first_of(" \t");
        // Trimming can leave nothing when the value ends in blanks, so this check keeps an empty
        // word out of the list.
        if (!rest.empty()) release.id_like.push_back(ascii_lower(rest.substr(0, space)));
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space);
      }
    } else if (key == "VERSION_ID") {
      release.version_id = value;
    } else if (key == "PRETTY_NAME") {
      release.pretty_name = value;
    } else if (key == "UBUNTU_CODENAME") {
      release.ubuntu_codename = ascii_lower(value);
    }
  }
  return release;
}

// Reads the first two parts and ignores the rest, so "24.04.1" gives (24, 4). A dot with nothing
// after it, as in "40.", gives none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version_id(std::string_view text) {
  auto dot = text.find('.');
  auto major = parse_u32(text.substr(0, dot));
  if (!major) return std::nullopt;
  if (dot == std::string_view::npos) return std::pair{*major, 0u};
  std::string_view rest = text.substr(dot + 1);
  auto minor = parse_u32(rest.substr(0, rest.find('.')));
  if (!minor) return std::nullopt;
  return std::pair{*major, *minor};
}

OsVerdict judge_os_support(const OsRelease& release) {
  const std::string name = release.pretty_name.empty() ? release.id : release.pretty_name;
  const Family* family = nullptr;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> version;
  std::string shown = name;
  bool derivative = false;
  // Ubuntu itself is judged by its VERSION_ID, even if its ID_LIKE should name ubuntu too.
  if (release.id != "ubuntu") {
    for (const auto& like : release.id_like) derivative = derivative || like == "ubuntu";
  }
  if (derivative) {
    family = find_family("ubuntu");
    for (const auto& [codename, v] : kUbuntuCodenames)
      if (codename == release.ubuntu_codename) version = v;
    if (version) shown = name + " (Ubuntu " + format_version("ubuntu", *version) + " base)";
  } else {
    version = parse_version_id(release.version_id);
    family = find_family(release.id);
  }
  using State = OsVerdict::State;
  // The family is checked before the version, because the messages below read the family's name.
  if (!family) return {State::kWarn, name + ": tavrel setup does not know whether the Netbird installer supports it; trying anyway"};
  if (!version)
    return {State::kWarn, name + ": its " + std::string(family->display) +
                              " version cannot be read from /etc/os-release; trying anyway"};
  // Pairs compare by major number first: (22, 10) passes against (22, 4), while (20, 4) fails.
  if (*version >= std::pair{family->major, family->minor}) return {State::kOk, shown + " is supported"};
  return {State::kFail, shown + " is older than the minimum tavrel setup supports for installing Netbird (" +
                            std::string(family->display) + " " +
                            format_version(family->id, {family->major, family->minor}) + ")"};
}

std::optional<OsVerdict> read_os_support(const Env& env, SetupHost& host) {
  if (host.windows) return std::nullopt;
  std::filesystem::path file;
  if (auto explicit_file = env.get_nonempty("TAVREL_OS_RELEASE")) {
    file = std::string(*explicit_file);
  } else {
    file = std::filesystem::path(std::string(env.get_nonempty("TAVREL_SYSROOT").value_or("/"))) / "etc/os-release";
  }
  auto text = read_file_text(file);
  // Text that is not UTF-8 counts as unreadable, since its names would end up in the step's
  // message.
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  return judge_os_support(parse_os_release(*text));
}

std::string os_unsupported_next() { return netbird_by_hand_hint(); }

std::expected<void, CommandError> check_os_support(Output& out, SetupRun& run, const Env& env, SetupHost& host,
                                                   bool netbird_installed, bool skip_os_check) {
  if (netbird_installed) return {};
  auto verdict = read_os_support(env, host);
  if (!verdict) return {};
  const auto args = nlohmann::json::object();
  switch (verdict->state) {
    case OsVerdict::State::kOk: record_setup_step(run, out, "os", "ok", args, verdict->message); return {};
    case OsVerdict::State::kWarn: record_setup_step(run, out, "os", "warn", args, verdict->message); return {};
    case OsVerdict::State::kFail: break;
  }
  if (skip_os_check) {
    record_setup_step(run, out, "os", "warn", args, verdict->message + "; going on (--skip-os-check)");
    return {};
  }
  // The failed step goes into run before handoff_error is given that run. The empty list reaches
  // the person as an empty "commands" array.
  record_setup_step(run, out, "os", "fail", args, verdict->message, os_unsupported_next());
  return fail(handoff_error(run, verdict->message, os_unsupported_next(), exit_code::kSetupInTerminal, {}));
}

}  // namespace tavrel
