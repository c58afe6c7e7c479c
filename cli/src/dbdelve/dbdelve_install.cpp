// DBDelve's layout, pin, record and install from the lab's tools mirror.

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/host/command_runner.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/person_file.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/hex.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/dbdelve/dbdelve.hpp"
#include "cli/src/services/portal/portal_client.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/release/component.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A compile-time constant, so the layout, the archive and the kind of install chosen in
// run_dbdelve_install follow the platform this program was built for. The functions that take a
// `windows` argument can still be asked about either layout.
constexpr bool kWindows = kHostIsWindows;

// The pin: one text the program reads and the mirror's publish script sources with a POSIX
// shell. The digests are those of the archives the mirror holds for this version; they are set
// together with the version when the mirror publishes a new release.
constexpr std::string_view kPinText =
    "# DBDelve, the database browser (github.com/dbdelve/dbdelve, MIT licence).\n"
    "# This one text pins the release for tavrel and for portal/ci/tools-mirror.sh.\n"
    "# A version change takes the new release's asset digests and a run of the mirror's publish\n"
    "# step before it is merged.\n"
    "DBDELVE_VERSION=0.7.3\n"
    "DBDELVE_LINUX_X86_64_SHA256=\n"
    "DBDELVE_WINDOWS_X86_64_SHA256=\n"
    "# The upstream release signer, checked by the mirror's script only.\n"
    "DBDELVE_MINISIGN_SIGNER=\n";

// Gives a view into the caller's text and copies nothing, so the result is valid only as long as
// that text is. A text of white space alone comes back empty.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

// A variable that is set but empty counts as unset, so no path in the layout is built on an empty
// base.
std::optional<fs::path> env_path(const Env& env, std::string_view name) {
  auto value = env.get_nonempty(name);
  if (!value) return std::nullopt;
  return fs::path(std::string(*value));
}

// The error code form never throws: a missing path, or one that cannot be looked at, is simply not
// a file. A link to a regular file counts as one.
bool is_file_here(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Takes errno by value, so callers pass it right after the failed stream operation, before another
// call can change it.
std::string error_text(int error) { return std::strerror(error); }

// A program run to its end with the run's environment and a few variables more.
std::expected<void, CommandError> run_install_step(CommandRunner& runner, const std::string& program,
                                                   std::vector<std::string> args,
                                                   std::vector<std::pair<std::string, std::string>> extra,
                                                   std::string_view label) {
  RunRequest request;
  request.program = program;
  request.args = std::move(args);
  request.env_set = std::move(extra);
  // Unpacking and the upstream script take as long as they need; a slow disk does not end an
  // install halfway.
  request.time_limit = kNoTimeLimit;
  const StartReason why;
  // Two layers of failure: no result means the program could not be run at all, while a result
  // without `success` means it ran and failed. Only the second has the program's own stderr to
  // quote.
  const auto ran = runner.run(request);
  if (!ran) return fail(exit_code::kUnexpected, std::string(label) + ": cannot run " + program + ": " + why.text());
  if (!ran->success)
    return fail(exit_code::kUnexpected, std::string(label) + " failed: " + std::string(trim(utf8_lossy(ran->stderr_text))));
  return {};
}

// Looks exactly one level down, because the tarball unpacks into a top folder whose name is not
// known here. The downloaded archive may lie in the same folder: "<archive>/install.sh" is no
// regular file, so it is passed over. Folder order is unspecified, so with several matches any one
// of them may be taken.
std::optional<fs::path> find_install_script(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (const auto& entry : it) {
    const fs::path script = entry.path() / "install.sh";
    if (is_file_here(script)) return script;
  }
  return std::nullopt;
}

}  // namespace

CommandError install_refused_error(std::string_view reason) {
  // Callers use this only while the current install is still untouched, since the message promises
  // that nothing was installed.
  return new_command_error(exit_code::kPathUnreachable, "DBDelve: " + std::string(reason) + ": nothing installed");
}

CommandError unpack_error(const fs::path& dir, std::string_view error) {
  return new_command_error(exit_code::kUnexpected, "unpacking DBDelve into " + dir.string() + ": " + std::string(error));
}

std::expected<void, CommandError> install_dbdelve_tarball(CommandRunner& runner, const fs::path& tarball,
                                                          const fs::path& unpack, const DbdelvePaths& paths) {
  // The archive's owners and modes are not ours to take: the files become this user's.
  TAVREL_TRY_VOID(run_install_step(runner, "tar",
                                   {"-xzf", tarball.string(), "--no-same-owner", "--no-same-permissions", "-C",
                                    unpack.string()},
                                   {}, "unpacking DBDelve"));
  // The script takes base folders, not final ones, so the layout is walked back up. With dir
  // "/home/u/.local/bin", bin_parent is "/home/u/.local" and home "/home/u"; with settings_dir
  // "/home/u/.local/share/dbdelve", data is "/home/u/.local/share". This depends on the depths
  // dbdelve_install_dir builds, so a change there must be matched here.
  const fs::path bin_parent = paths.dir.parent_path();
  const fs::path home = bin_parent.has_parent_path() ? bin_parent.parent_path() : paths.dir;
  const fs::path data = paths.settings_dir.has_parent_path() ? paths.settings_dir.parent_path() : paths.settings_dir;
  // Searched only after tar has finished, as the script comes out of the archive itself.
  const auto script = find_install_script(unpack);
  if (!script) return std::unexpected(install_refused_error("the tarball holds no install.sh"));
  return run_install_step(runner, "bash", {script->string()},
                          {{"HOME", home.string()}, {"XDG_DATA_HOME", data.string()}}, "DBDelve's install.sh");
}

namespace {

// Downloads the archive into `file` while its digest is computed; refuses more than the cap.
std::expected<std::string, CommandError> download(RunContext& ctx, const std::string& url, const fs::path& file) {
  const auto pem = read_pinned_ca(ctx.config_dir);
  // The view points into `pem`, which therefore has to outlive this call; without a pinned
  // certificate the client is built with none passed.
  auto client = build_stream_http_client(ctx.services.http, pem ? std::optional<std::string_view>(*pem) : std::nullopt);
  if (!client) return fail(exit_code::kUnexpected, client.error().text());
  // Opened before the request is sent, so an unwritable folder is reported without any traffic. A
  // refused answer leaves an empty file behind.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return fail(exit_code::kUnexpected, file.string() + ": " + error_text(errno));
  HttpRequest request;
  request.url = url;
  // Thirty minutes for the whole request, as the archive may be large and the line slow.
  request.time_left = std::chrono::seconds(1800);
  Sha256Stream digest;
  std::uint64_t received = 0;
  bool too_large = false;
  bool write_failed = false;
  std::uint16_t status = 0;
  // The first callback accepts a body only with status 200, so an error page never reaches the
  // file or the digest. The second sees the body piece by piece, which keeps the archive out of
  // memory; it returns false to stop, and the flags record why, for the checks below.
  auto head = (*client)->stream(
      request, [&](const HttpResponseHead& h) { status = h.status; return h.status == 200; },
      [&](std::string_view chunk) {
        // Counted before the piece is hashed or written, so the file never grows past the cap. An
        // archive of exactly 268435456 bytes still passes; one byte more is refused.
        received += chunk.size();
        if (received > kMaxDbdelveArchiveBytes) {
          too_large = true;
          return false;
        }
        digest.update(chunk);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) {
          write_failed = true;
          return false;
        }
        return true;
      });
  if (!head) return std::unexpected(portal_unreachable_error("the DBDelve download", url, head.error()));
  // The status is judged before the stop flags, since a body was taken only with status 200. A 404
  // has its own message because an admin can cure it by publishing the archive.
  if (head->status == 404) {
    return std::unexpected(with_next_hint(
        new_command_error(exit_code::kUnavailable, url + ": the portal has no DBDelve yet"),
        "an admin mirrors it: portal/ci/tools-mirror.sh publish"));
  }
  if (head->status != 200) return fail(exit_code::kUnavailable, url + ": HTTP " + std::to_string(head->status));
  if (too_large) return std::unexpected(install_refused_error(url + " exceeds " + std::to_string(kMaxDbdelveArchiveBytes) + " bytes"));
  if (write_failed) return fail(exit_code::kUnexpected, file.string() + ": " + error_text(errno));
  // The stream buffers, so a full disk may show only when the last bytes are flushed. Closing and
  // checking again catches that before the digest is returned for a file that is incomplete.
  out.close();
  if (!out) return fail(exit_code::kUnexpected, file.string() + ": " + error_text(errno));
  // The digest covers the bytes as received, and its hex text is what the caller compares with the
  // pin.
  const auto bytes = digest.finish();
  return hex_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

std::error_code ZipInstallFiles::rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec;
}

std::error_code ZipInstallFiles::remove_folder(const fs::path& path) {
  std::error_code ec;
  remove_tree(path, ec);
  return ec;
}

std::expected<void, CommandError> install_dbdelve_zip(const fs::path& zip, const fs::path& dir, ZipInstallFiles& files,
                                                      std::uint64_t max_unpacked) {
  // Both helper folders share the parent of `dir`: "Programs/DBDelve" gets "Programs/DBDelve.new"
  // and "Programs/DBDelve.old". The swap is then made of renames between siblings, with no
  // copying.
  fs::path staging = dir;
  staging.replace_extension("new");
  fs::path old = dir;
  old.replace_extension("old");
  // Whatever an earlier, interrupted install left beside the folder goes first.
  files.remove_folder(staging);
  files.remove_folder(old);
  // Opened before the staging folder is made, so an unreadable archive fails with nothing to clean
  // up.
  auto archive = ZipArchive::open(zip, max_unpacked);
  if (!archive) return std::unexpected(unpack_error(dir, archive.error()));
  // The way out for each failure from here on: it clears the staging folder, then wraps the error.
  // A step added below should return through it too, or a half-filled staging folder stays behind.
  auto failed = [&](std::string error) -> std::expected<void, CommandError> {
    files.remove_folder(staging);
    return std::unexpected(unpack_error(dir, error));
  };
  std::error_code ec;
  // Made before any entry, so that an archive without files still gives a folder to move in.
  if (fs::create_directories(staging, ec); ec) return failed(staging.string() + ": " + ec.message());
  for (const ZipEntry& entry : archive->entries()) {
    // No path means the name was judged unsafe. Folder entries are not needed, as the parents of
    // each file are made below; a folder that is empty in the archive is therefore not created.
    if (!entry.path || entry.folder) continue;
    const fs::path target = staging / *entry.path;
    if (fs::create_directories(target.parent_path(), ec); ec) return failed(target.parent_path().string() + ": " + ec.message());
    if (const auto copied = archive->extract(entry, target); !copied) return failed(copied.error());
  }
  // The old folder moves aside as a whole or not at all: a file DBDelve holds open stops the
  // move before anything of it is lost.
  const bool had_old = fs::exists(dir, ec);
  // On a first install there is nothing to set aside, and the staging folder is moved straight in.
  if (had_old) {
    if (const auto moved = files.rename(dir, old)) return failed(moved.message() + " (close DBDelve first)");
  }
  // A returned error code is true when the move failed. So the inner test is true only when moving
  // the old folder back failed as well, and just then the message says where the old release lies.
  if (const auto moved = files.rename(staging, dir)) {
    if (had_old && files.rename(old, dir))
      return failed(moved.message() + " (close DBDelve first; the old release is at " + old.string() + ")");
    return failed(moved.message() + " (close DBDelve first)");
  }
  // Removed only once the new folder is in place, because until then it is the way back. The
  // result is ignored: the install has already succeeded.
  if (had_old) files.remove_folder(old);
  return {};
}

// Uses the real file operations and the default limit on unpacked bytes.
std::expected<void, CommandError> install_dbdelve_zip(const fs::path& zip, const fs::path& dir) {
  ZipInstallFiles files;
  return install_dbdelve_zip(zip, dir, files);
}

std::optional<DbdelvePaths> dbdelve_install_dir(bool windows, const Env& env) {
  if (windows) {
    // USERPROFILE only fills gaps: with both LOCALAPPDATA and APPDATA set it is not needed, and
    // with either of them missing it has to be there.
    const auto profile = env_path(env, "USERPROFILE");
    auto local = env_path(env, "LOCALAPPDATA");
    auto roaming = env_path(env, "APPDATA");
    if (!local && profile) local = *profile / "AppData" / "Local";
    if (!roaming && profile) roaming = *profile / "AppData" / "Roaming";
    if (!local || !roaming) return std::nullopt;
    // This folder belongs to DBDelve alone, which is what lets the zip install replace it as a
    // whole.
    const fs::path dir = *local / "Programs" / "DBDelve";
    return DbdelvePaths{dir / "dbdelve.exe", dir, *roaming / "dbdelve", true};
  }
  const auto home = env_path(env, "HOME");
  if (!home) return std::nullopt;
  // XDG_DATA_HOME moves only the settings; the executable stays under HOME.
  const fs::path data = env_path(env, "XDG_DATA_HOME").value_or(*home / ".local" / "share");
  // A folder shared with the person's other programs, unlike the Windows one. It must never be
  // moved aside or removed as a whole, so the folder swap of the zip install does not fit this
  // layout.
  const fs::path dir = *home / ".local" / "bin";
  return DbdelvePaths{dir / "dbdelve", dir, data / "dbdelve", false};
}

fs::path dbdelve_profiles_path(const DbdelvePaths& paths) { return paths.settings_dir / "profiles.toml"; }

std::string_view dbdelve_pin_text() { return kPinText; }

// Reads line by line and returns the first match. In "DBDELVE_VERSION=0.7.3" the sign is at index
// 15, the part before it equals the key and "0.7.3" is returned. Comment lines without "=" are
// skipped, and the key must touch the sign: "KEY =x" does not match "KEY". Quotes are not removed,
// so the pin's values are written bare.
std::string read_pin_value(std::string_view text, std::string_view key) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    start = end + 1;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(0, eq) != key) continue;
    return std::string(trim(line.substr(eq + 1)));
  }
  return "";
}

DbdelvePin read_dbdelve_pin() {
  // Filled by position, and the fields are all strings: a changed field order in DbdelvePin would
  // swap the digests without a compile error.
  return {read_pin_value(kPinText, "DBDELVE_VERSION"), read_pin_value(kPinText, "DBDELVE_LINUX_X86_64_SHA256"),
          read_pin_value(kPinText, "DBDELVE_WINDOWS_X86_64_SHA256")};
}

// A missing or null key leaves its field unset, but a value of another type voids the whole
// receipt. With no receipt, run_dbdelve_install installs again.
std::optional<DbdelveReceipt> read_dbdelve_receipt(const fs::path& config_dir) {
  const auto text = read_file_text(config_dir / "dbdelve.json");
  if (!text) return std::nullopt;
  auto parsed = records::parse_json_value(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  DbdelveReceipt receipt;
  for (const char* key : {"version", "sha256"}) {
    const auto found = parsed->find(key);
    if (found == parsed->end() || found->is_null()) continue;
    if (!found->is_string()) return std::nullopt;
    (std::string_view(key) == "version" ? receipt.version : receipt.sha256) = found->get<std::string>();
  }
  return receipt;
}

// Written by hand because nlohmann's default object sorts its keys and would put "sha256" before
// "version". dump() still does the quoting and escaping of each value. With both fields set, the
// first line ends in a comma and the second does not; with neither, the text is "{}".
std::string dbdelve_receipt_text(const DbdelveReceipt& receipt) {
  std::vector<std::string> lines;
  if (receipt.version) lines.push_back("  \"version\": " + json(*receipt.version).dump());
  if (receipt.sha256) lines.push_back("  \"sha256\": " + json(*receipt.sha256).dump());
  if (lines.empty()) return "{}";
  std::string text = "{\n";
  for (std::size_t i = 0; i < lines.size(); ++i) text += lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
  return text + "}";
}

DbdelveArchive dbdelve_archive(const DbdelvePin& pin, bool windows) {
  if (windows) return {"dbdelve-windows-x86_64.zip", pin.windows_x86_64_sha256};
  return {"dbdelve-linux-x86_64.tar.gz", pin.linux_x86_64_sha256};
}

// Asks for the base without a channel of its own, then cuts seven characters, the length of
// "/stable", as long as the text ends so: "base/stable/stable" becomes "base", and the result is
// "base/tools".
std::expected<std::string, CommandError> dbdelve_download_base(const fs::path& config_dir, const Env& env) {
  std::string base = TAVREL_TRY(component_update_base(std::nullopt, config_dir, env));
  while (base.ends_with("/stable")) base.resize(base.size() - 7);
  return base + "/tools";
}

std::expected<fs::path, CommandError> prepare_dbdelve_download_dir(const Env& env) {
  // Made anew: whatever an earlier, refused run left in it goes now.
  const fs::path work = TAVREL_TRY(cache_dir(env)) / "dbdelve";
  std::error_code ec;
  remove_tree(work, ec);
  // A failed removal does not end the run by itself. Only a folder that cannot be made does, and
  // create_directories reports no error for one that already exists.
  ec.clear();
  fs::create_directories(work, ec);
  if (ec) return fail(exit_code::kUnexpected, work.string() + ": " + ec.message());
  fs::permissions(work, fs::perms::owner_all, ec);
  return work;
}

// Called only after a successful install, since a receipt with the pinned digest makes later runs
// skip the download.
std::expected<void, CommandError> write_dbdelve_receipt(const DbdelveReceipt& receipt, const fs::path& config_dir) {
  return write_state_file(config_dir / "dbdelve.json", dbdelve_receipt_text(receipt));
}

Outcome run_dbdelve_install(RunContext& ctx, const DbdelvePin& pin) {
  const auto paths = dbdelve_install_dir(kWindows, ctx.env);
  if (!paths) return fail(exit_code::kUnexpected, "no home directory (HOME, USERPROFILE)");
  const DbdelveArchive asset = dbdelve_archive(pin, kWindows);
  // One install at a time, from the record's read to its write: a second run (the desktop's
  // beside a person's) would clear the first one's download folder under it. It waits, then finds
  // the release in place.
  const LockFile installing = TAVREL_TRY(wait_lock_file(
      ctx.config_dir / "dbdelve-install.lock", std::chrono::minutes(30),
      new_command_error(exit_code::kIncomplete, "another tavrel run is installing DBDelve; run it again")));
  // Read with the lock held, so a run that waited sees the receipt the other one has just written.
  // The lock lasts until this function returns, which covers the settings file too.
  auto receipt = read_dbdelve_receipt(ctx.config_dir);
  // The receipt alone is not enough: a deleted executable brings a new install. Releases are told
  // apart by digest, not by version, and a receipt without a digest matches no pin.
  const bool current = is_file_here(paths->exe) && receipt && receipt->sha256 == asset.sha256;
  if (!current) {
    const std::string url = TAVREL_TRY(dbdelve_download_base(ctx.config_dir, ctx.env)) + "/" + asset.name;
    const fs::path work = TAVREL_TRY(prepare_dbdelve_download_dir(ctx.env));
    ctx.out.emit_step("downloading DBDelve " + pin.version + " from " + url);
    const fs::path archive = work / asset.name;
    // A refused download stays in the work folder until the next run clears it.
    const std::string digest = TAVREL_TRY(download(ctx, url, archive));
    // Stands between the download and the first step that unpacks or runs anything from the
    // archive. A pin without a digest is refused as well, so a missing value cannot turn the check
    // off.
    if (asset.sha256.empty() || digest != asset.sha256)
      return std::unexpected(install_refused_error(url + " is not the pinned release (SHA-256 " + digest + ")"));
    ctx.out.emit_step("installing DBDelve " + pin.version + " for this user");
    // The tarball is unpacked into the work folder itself, next to the archive, so removing that
    // one folder clears both.
    const auto installed = kWindows ? install_dbdelve_zip(archive, paths->dir)
                                    : install_dbdelve_tarball(ctx.services.runner, archive, work, *paths);
    // The download and what it unpacked go, whatever the install came to.
    std::error_code ec;
    remove_tree(work, ec);
    if (!installed) return std::unexpected(installed.error());
    // Recorded only after success. If writing the record fails, the run ends here, and the next
    // one finds no match and installs again.
    receipt = DbdelveReceipt{pin.version, asset.sha256};
    TAVREL_TRY_VOID(write_dbdelve_receipt(*receipt, ctx.config_dir));
  }
  // Done on every run, also when the release was already in place, so a self-updater switched on
  // since is turned off again. A settings file that cannot be parsed fails the run, but the
  // install is already recorded and is not repeated.
  const fs::path profiles = dbdelve_profiles_path(*paths);
  const std::string settings = TAVREL_TRY(dbdelve_settings_without_updates(profiles));
  // It holds database addresses with their passwords: its mode and a link to it stay, and a file
  // made here, which DBDelve fills with them, is the owner's alone.
  std::error_code looked;
  if (link_status(profiles, looked).type() == fs::file_type::not_found)
    TAVREL_TRY_VOID(write_state_file(profiles, settings, StateFileMode::kOwnerOnly));
  else
    TAVREL_TRY_VOID(replace_person_file(profiles, settings));
  // A missing runtime is only a warning here, since the files are installed properly and the
  // runtime can be added later. check_dbdelve_can_open is where it becomes a failure.
  const std::vector<std::string> missing = check_vc_runtime(ctx.env, *paths);
  if (!missing.empty()) ctx.out.emit_warning(vc_runtime_missing_line(missing));
  // Taken from the receipt, not the pin, so it names what was recorded at the install. A receipt
  // without a version gives null in the data and "?" in the text.
  const std::optional<std::string> version = receipt ? receipt->version : std::nullopt;
  const json data = {{"bin", paths->exe.string()},
                     {"check_for_updates", false},
                     {"installed", !current},
                     {"missing_runtime", missing},
                     {"profiles", profiles.string()},
                     {"version", version ? json(*version) : json(nullptr)}};
  return ctx.out.emit_result(data, "DBDelve " + version.value_or("?") + " at " + paths->exe.string() +
                                       (current ? "" : " (installed now)") + " (self-updater off)\n");
}

}  // namespace tavrel
