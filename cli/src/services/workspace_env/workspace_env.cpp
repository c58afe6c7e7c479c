/*
 * Answers where the program runs and which workspace a command means, by looking at environment
 * variables first and files after them. An id that resolve_workspace_id hands out has gone through
 * checked, so callers receive either a well-formed id or a usage error. The other two functions
 * stand apart from that search: one rewrites a portal failure from the JSON attached to it, the
 * other walks the binary body of a certificate line field by field. Nothing is cached between
 * calls.
 */
#include "cli/src/services/workspace_env/workspace_env.hpp"

#include <filesystem>

#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {
namespace {

// Compared with the whole first word of the line, so a plain "ssh-ed25519" key is turned away
// before any base64 is decoded.
constexpr std::string_view kEd25519CertType = "ssh-ed25519-cert-v01@openssh.com";

std::filesystem::path workspace_folder(const Env& env) {
  if (auto dir = env.get_nonempty("TAVREL_WORKSPACE_DIR")) return std::string(*dir);
  return "/etc/tavrel";
}

CommandError not_an_id(std::string_view candidate) {
  return new_command_error(exit_code::kUsage, tavrel::quoted(candidate) + " is not a workspace id");
}

// A badly formed candidate ends the search with an error; it is not skipped in favour of the next
// source.
std::expected<std::string, CommandError> checked(std::string_view candidate) {
  if (!is_workspace_id(candidate)) return std::unexpected(not_an_id(candidate));
  return std::string(candidate);
}

// Reads the big-endian fields of an OpenSSH certificate, refusing to run past its end.
class CertReader {
 public:
  explicit CertReader(std::string_view data) : data_(data) {}
  // A read that comes up short consumes nothing. The value holds 64 bits, so bytes may be at most
  // 8; the bytes 00 00 01 02 give 258.
  std::optional<std::uint64_t> uint(std::size_t bytes) {
    if (data_.size() < bytes) return std::nullopt;
    std::uint64_t value = 0;
    // Without the cast to unsigned char, a byte such as 0xff could be sign-extended where char is
    // signed and set all the higher bits of the value.
    for (std::size_t i = 0; i < bytes; ++i) value = (value << 8) | static_cast<unsigned char>(data_[i]);
    data_.remove_prefix(bytes);
    return value;
  }
  // The length is compared with what is left before the cut, because remove_prefix past the end is
  // undefined. When the body is too short, the four length bytes are already gone, so the reader
  // must not be used further after false.
  bool skip_string() {
    auto length = uint(4);
    if (!length || data_.size() < *length) return false;
    data_.remove_prefix(*length);
    return true;
  }

 private:
  std::string_view data_;
};

}  // namespace

bool workspace_environment(const Env& env) {
  const std::filesystem::path folder = workspace_folder(env);
  // The error_code overloads keep a missing or unreadable folder from throwing.
  std::error_code ec;
  if (std::filesystem::is_regular_file(folder / "workspace.env", ec)) return true;
  return std::filesystem::exists(folder / "portal-credential", ec);
}

bool is_workspace_id(std::string_view text) {
  if (text.empty() || text.size() > 80) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

std::expected<std::string, CommandError> resolve_workspace_id(const Env& env,
                                                              const std::optional<std::string>& given) {
  // Presence decides, not content: an empty id that was given is refused and does not fall through
  // to the environment.
  if (given) return checked(*given);
  if (auto named = env.get_nonempty("TAVREL_WORKSPACE")) return checked(*named);
  std::optional<std::string> host;
  // A non-empty HOSTNAME settles the host name even when it lacks the "ws-" prefix; /etc/hostname
  // is then not read.
  if (auto name = env.get_nonempty("HOSTNAME")) {
    host = std::string(*name);
  } else if (auto text = read_file_text("/etc/hostname", 4096)) {
    std::string_view trimmed = trim_ascii_space(*text);
    if (!trimmed.empty()) host = std::string(trimmed);
  }
  // The prefix is tested before the form, so "ws-User1" is reported as a bad id, while
  // "user1-laptop" leads to the question below.
  if (host && host->size() >= 3 && host->starts_with("ws-")) return checked(*host);
  return std::unexpected(with_next_hint(
      new_command_error(exit_code::kUsage,
                        "which workspace? not inside one: give --workspace ws-<user>-<name>"),
      "--workspace ws-<user>-<name> (/workspaces lists them)"));
}

CommandError refine_workspace_error(CommandError error) {
  if (!error.data || !error.data->is_object()) return error;
  const nlohmann::json& data = *error.data;
  // The pointers returned point into error.data, which stays untouched here; only message, next
  // and code are assigned.
  auto text = [&](std::string_view key) -> const std::string* {
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
  };
  // A reason counts only next to an error text: "no room" with "capacity" becomes "no room
  // (reason: capacity)", while a reason alone leaves the message as it was.
  if (const std::string* message = text("error")) {
    error.message = one_line(*message);
    if (const std::string* reason = text("reason")) error.message += " (reason: " + one_line(*reason) + ")";
  }
  if (const std::string* next = text("next")) error.next = one_line(*next);
  // Any other code keeps the exit code the error came in with.
  if (const std::string* code = text("code")) {
    if (*code == "not_ready") error.code = exit_code::kPending;
    if (*code == "not_implemented" || *code == "not_configured") error.code = exit_code::kUnavailable;
  }
  return error;
}

std::optional<std::uint64_t> certificate_valid_before(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  std::string_view rest = *text;
  // Takes the next blank-separated word off the front of rest. At the last word find_first_of
  // gives npos, and substr then takes everything left; an empty result means no words remain.
  auto word = [&]() -> std::string_view {
    auto start = rest.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return {};
    rest.remove_prefix(start);
    auto end = rest.find_first_of(kBlanks);
    std::string_view w = rest.substr(0, end);
    rest.remove_prefix(w.size());
    return w;
  };
  if (word() != kEd25519CertType) return std::nullopt;
  std::string_view encoded = word();
  if (encoded.empty()) return std::nullopt;
  auto decoded = base64_decode(encoded);
  if (!decoded) return std::nullopt;
  // The reader only views the decoded bytes, so decoded has to outlive it.
  CertReader reader(*decoded);
  // key type, nonce, public key; serial, certificate type; key id, principals; valid after.
  if (!reader.skip_string() || !reader.skip_string() || !reader.skip_string()) return std::nullopt;
  // These test whether a number could be read, not its value, so a serial of 0 passes.
  if (!reader.uint(8) || !reader.uint(4)) return std::nullopt;
  if (!reader.skip_string() || !reader.skip_string()) return std::nullopt;
  if (!reader.uint(8)) return std::nullopt;
  // A cut inside this last field gives none as well; whatever follows it is not looked at.
  return reader.uint(8);
}

}  // namespace tavrel
