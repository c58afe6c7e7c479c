/*
 * Names this device, works out where its SSH key pair lives, and obtains that pair, running
 * ssh-keygen to make it or to restore the public half. find_device_key ties the steps together:
 * device name, home folder, paths, then either make_device_key or a plain look at the files.
 * Whether a key must be made hangs on the private key file alone, because the public one can be
 * derived from it again. The remaining functions check host text and read workspace JSON without
 * touching the disk.
 */
#include "cli/src/services/connect_ssh/ssh_files.hpp"

#include <system_error>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using records::string_at;

// The key type and the Base64 body, the first two words of an OpenSSH public key line.
std::optional<std::string> first_two_words(std::string_view text) {
  // The words are views into `text` and are copied only at the return. The loop stops at two, so
  // "ssh-ed25519 AAAA me@pc" gives "ssh-ed25519 AAAA" and the key's comment is dropped.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size() && words.size() < 2) {
    while (i < text.size() && is_ascii_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_ascii_space(text[i])) ++i;
    // Trailing blanks leave `i` equal to `start`, and without this test they would count as an
    // empty word.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  if (words.size() < 2) return std::nullopt;
  return std::string(words[0]) + " " + std::string(words[1]);
}

// The caller picks the hint through `windows`, so either text can be produced on any system.
CommandError no_keygen_error(bool windows) {
  return with_next_hint(
      new_command_error(exit_code::kSetupInTerminal,
                        "ssh-keygen is not installed: tavrel needs it to make this device's SSH key"),
      windows ? "install the OpenSSH client (Settings > Apps > Optional features > OpenSSH Client), then retry the same command"
              : "install the OpenSSH client (openssh-client), then retry the same command");
}

}  // namespace

std::expected<void, CommandError> make_ssh_folder(const fs::path& folder) {
  std::error_code ec;
  // A folder that already exists is no error here, so every run may call this again.
  fs::create_directories(folder, ec);
  if (ec) return fail(exit_code::kUnexpected, folder.string() + ": " + ec.message());
  return {};
}

bool is_safe_ssh_host(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    // The ranges are spelled out because isalnum depends on the locale and is undefined for
    // negative char values. Blanks, line breaks, quotes and "*" are refused, since they would
    // change how a configuration line reads.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                       c == '_' || c == '-' || c == ':';
    if (!plain) return false;
  }
  return true;
}

bool workspace_is_running(const json& record) {
  // The order matters: `record` is const, and operator[] on a const object must not be given a
  // missing key, so contains comes first.
  return record.is_object() && record.contains("state") && record["state"].is_string() &&
         record["state"].get<std::string>() == "running";
}

std::optional<WorkspaceSshTarget> workspace_ssh_target(const json& record) {
  auto host = string_at(record, json::json_pointer("/access/host"));
  auto user = string_at(record, json::json_pointer("/access/user"));
  auto id = string_at(record, json::json_pointer("/id"));
  auto name = string_at(record, json::json_pointer("/name"));
  // All four strings or no target at all. The state is not required: a record without one still
  // gives a target, with `running` false.
  if (!host || !user || !id || !name) return std::nullopt;
  return WorkspaceSshTarget{*id, *name, *host, *user, workspace_is_running(record)};
}

std::expected<fs::path, CommandError> user_ssh_dir(const Env& env) {
  if (auto home = env.get_nonempty("HOME")) return fs::path(std::string(*home));
  if (auto profile = env.get_nonempty("USERPROFILE")) return fs::path(std::string(*profile));
  return fail(exit_code::kUnexpected, "no home directory: set HOME (or USERPROFILE on Windows)");
}

DeviceSshFiles device_ssh_files(const fs::path& home, std::string_view device) {
  DeviceSshFiles files;
  files.ssh_dir = home / ".ssh";
  files.tavrel_dir = device_ssh_folder(home);
  files.user_config = files.ssh_dir / "config";
  files.config = files.tavrel_dir / "config";
  files.known_hosts = files.tavrel_dir / "known_hosts";
  files.registered = files.tavrel_dir / "registered.json";
  // Only the two key files carry the device name. A changed name therefore leads to a different
  // key pair, while config, known_hosts and registered.json stay the same files.
  files.private_key = files.tavrel_dir / (std::string(device) + "_ed25519");
  files.public_key = files.tavrel_dir / (std::string(device) + "_ed25519.pub");
  return files;
}

std::string sanitize_device_name(std::string_view raw) {
  std::string_view name = trim_ascii_space(raw);
  // Without a dot, find returns npos and the whole name stays. A name that starts with a dot
  // becomes empty here and ends as "device".
  name = name.substr(0, name.find('.'));
  std::string out;
  for (char c : name) {
    char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    bool keep = (lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9');
    // A byte of a multi-byte character stands for one character: only its first byte counts.
    if (!keep && (static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;
    // For example "Zoë's PC" becomes "zo--s-pc": the two bytes of "ë" give one "-", and the
    // apostrophe and the blank give one each.
    out.push_back(keep ? lower : '-');
  }
  std::size_t lead = out.find_first_not_of('-');
  out = lead == std::string::npos ? std::string() : out.substr(lead);
  // The text is plain ASCII by now, so cutting at 30 bytes cannot split a character. Trailing
  // dashes are dropped after the cut because the cut itself can leave one at the end.
  if (out.size() > 30) out.resize(30);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out.empty() ? std::string("device") : out;
}

std::string device_name(const Env& env, CommandRunner& runner) {
  std::string raw;
  // The first source that yields something wins, even if nothing usable is left of it: a HOSTNAME
  // of "---" gives "device" without a look at COMPUTERNAME. If every source fails, `raw` stays
  // empty and the result is "device" too.
  if (auto v = env.get_nonempty("TAVREL_DEVICE_NAME")) {
    raw = *v;
  } else if (auto h = env.get_nonempty("HOSTNAME")) {
    raw = *h;
  } else if (auto c = env.get_nonempty("COMPUTERNAME")) {
    raw = *c;
  } else if (auto text = read_file_text("/etc/hostname", 4096)) {
    raw = *text;
  } else if (auto run = runner.run_program("hostname", {}); run && run->success) {
    raw = run->stdout_text;
  }
  return sanitize_device_name(trim_ascii_space(raw));
}

std::optional<std::string> read_device_public_key(const DeviceSshFiles& files) {
  auto text = read_file_text(files.public_key, 64 * 1024);
  if (!text) return std::nullopt;
  return first_two_words(*text);
}

// How long a run waits for another that makes the device key: its ssh-keygen runs, each bounded.
constexpr std::chrono::milliseconds kDeviceKeyWait = 3 * kRunProgramLimit;

std::expected<DeviceKey, CommandError> make_device_key(CommandRunner& runner, const DeviceSshFiles& files,
                                                       std::string_view device, bool windows) {
  std::error_code ec;
  // This look comes before any folder is made, so a computer without ssh-keygen is left unchanged.
  // With a private key present the program may not be needed at all, so its absence is no error
  // yet.
  if (!fs::exists(files.private_key, ec) && !runner.has_program("ssh-keygen")) return fail(no_keygen_error(windows));
  // Both folders must exist before the lock below, which is taken on tavrel_dir.
  TAVREL_TRY_VOID(make_ssh_folder(files.ssh_dir));
  TAVREL_TRY_VOID(make_ssh_folder(files.tavrel_dir));
  // One maker at a time, from the look to the key made: every other run (ssh-config, connect,
  // vm up, vm connect) waits for it and then finds the key, rather than starting a second
  // ssh-keygen that finds a half-made pair or refuses to overwrite it.
  const FolderLock maker = TAVREL_TRY(wait_lock_folder(
      files.tavrel_dir, kDeviceKeyWait,
      with_next_hint(new_command_error(exit_code::kUnavailable, "another tavrel is still making the device key in " +
                                                                    files.tavrel_dir.string()),
                     "run it again once that run is done")));
  // The look is repeated under the lock, because another run may have made the key since the first
  // one.
  if (fs::exists(files.private_key, ec)) {
    if (auto key = read_device_public_key(files)) return DeviceKey{*key, false};
    // Reached when the public file is unreadable or has fewer than two words. With -y, ssh-keygen
    // prints the public key of the given private key and leaves that file as it is.
    auto derived = runner.run_program("ssh-keygen", {"-y", "-f", files.private_key.string()});
    if (!derived || !derived->success) return fail(no_keygen_error(windows));
    auto key = first_two_words(derived->stdout_text);
    if (!key) return fail(exit_code::kUnexpected, files.private_key.string() + ": ssh-keygen could not read it");
    // The file gets the same comment a new key would carry, while the returned key stays at two
    // words, just as read_device_public_key would give it.
    TAVREL_TRY_VOID(write_state_file(files.public_key, *key + " tavrel-" + std::string(device) + "\n"));
    return DeviceKey{*key, false};
  }
  const std::string comment = "tavrel-" + std::string(device);
  // ssh-keygen writes the public half beside the private one with ".pub" appended, which is the
  // path device_ssh_files gave public_key.
  auto made = runner.run_program("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", comment, "-f",
                                                files.private_key.string()});
  // A successful exit is not enough: the private key must be on disk and its public file readable
  // before the key counts as made now.
  if (made && made->success && fs::exists(files.private_key, ec)) {
    if (auto key = read_device_public_key(files)) return DeviceKey{*key, true};
    return fail(exit_code::kUnexpected, files.public_key.string() + ": not a public key");
  }
  // The hint is the same command without -q, so that a person running it sees what ssh-keygen has
  // to say.
  return fail(with_next_hint(new_command_error(exit_code::kUnexpected, "ssh-keygen did not make the device key"),
                             shown_command({"ssh-keygen", "-t", "ed25519", "-N", "", "-C", comment, "-f",
                                            files.private_key.string()})));
}

std::expected<DeviceKeyAtHand, CommandError> find_device_key(const Env& env, CommandRunner& runner, bool make,
                                                             bool windows) {
  const std::string device = device_name(env, runner);
  const std::filesystem::path home = TAVREL_TRY(user_ssh_dir(env));
  DeviceSshFiles files = device_ssh_files(home, device);
  if (make) {
    const DeviceKey key = TAVREL_TRY(make_device_key(runner, files, device, windows));
    return DeviceKeyAtHand{files.private_key, key.public_key};
  }
  // Both failures of the path that makes nothing share one exit code and one next command.
  const auto missing = [](std::string message) {
    return fail(with_next_hint(new_command_error(exit_code::kIncomplete, std::move(message)), "tavrel vm up"));
  };
  // Given `ec`, exists answers false on a lookup error instead of throwing, so a folder that
  // cannot be examined is reported like a missing key.
  std::error_code ec;
  if (!fs::exists(files.private_key, ec))
    return missing("this PC has no device SSH key (" + files.private_key.string() + ")");
  auto key = read_device_public_key(files);
  if (!key) return missing(files.public_key.string() + ": not a public key");
  return DeviceKeyAtHand{files.private_key, *key};
}

std::optional<DeviceKeyAtHand> ensure_device_key(const Env& env, CommandRunner& runner, bool make, bool windows) {
  auto key = find_device_key(env, runner, make, windows);
  if (!key) return std::nullopt;
  return std::move(*key);
}

}  // namespace tavrel
