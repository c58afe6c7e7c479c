/*
 * Installs the herdr binary that matches a workspace's version under the user's home, and only
 * once its SHA-256 agrees with the release manifest. run_herdr_command picks the workspace, reads
 * its version from a fresh portal record and passes it to install_workspace_herdr. That function
 * reads the manifest, downloads and checks the file in memory, then writes it under the folder's
 * lock. The order matters: the refusals that need no network come first, and the disk is not
 * touched until the digest matched. An installed file ends the work early, so repeating the
 * command is cheap.
 */
#include "cli/src/connect/herdr_install.hpp"

#include <system_error>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/services/connect_ssh/ssh_files.hpp"
#include "cli/src/services/connect_ssh/workspace_ready.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/store/held_folder.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/services/ws_core/ws_portal.hpp"

namespace tavrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Worded to stand alone as a hint or to follow "or" in a longer one, hence the small first letter.
constexpr std::string_view kNoLocalHerdr = "connect without a local herdr: tavrel connect";
// The binary is held whole in memory before anything touches the disk; a herdr release is a few
// megabytes, so this cap only stops a runaway answer.
constexpr std::size_t kMaxDownloadBytes = 512u << 20;
// Another install holds the folder's lock only while it writes a checked file.
constexpr std::chrono::milliseconds kInstallWait = std::chrono::minutes(1);

// The version comes from the portal and ends up in a file name. Letters, digits, dots and hyphens
// leave no way to write a path separator, so the name stays one part of the path; 0.5.2 passes,
// 0.5.2+build does not.
bool valid_version(std::string_view version) {
  if (version.empty() || version.size() > 32) return false;
  for (char c : version)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-'))
      return false;
  return true;
}

// Gives both kinds of failure one wording: an answer with an error status is turned into a
// transport error that names the status, while a real transport error passes through unchanged.
// Call it only after failed_status said yes.
CommandError unreachable(std::string_view what, const std::string& url, const std::expected<HttpResponse, TransportError>& got) {
  TransportError error = got ? TransportError{"the server answered " + std::to_string(got->status), {}} : got.error();
  return portal_unreachable_error(what, url, error);
}

// Statuses outside 400 to 599 count as answered; what came with them is then judged by the JSON
// reading or the digest.
bool failed_status(const std::expected<HttpResponse, TransportError>& got) {
  return !got || (got->status >= 400 && got->status <= 599);
}

}  // namespace

// Picks the address and digest for one version and platform and fetches nothing itself. A release
// needs both: an address without a digest is refused, since the file could not be checked.
std::expected<HerdrDownload, CommandError> read_herdr_release(std::string_view body, std::string_view version,
                                                              std::string_view platform, bool https_only) {
  auto manifest = records::parse_json_value(body);
  if (!manifest) return fail(exit_code::kUnexpected, "herdr's release manifest is not JSON: " + manifest.error().placed());
  const std::string v(version);
  const std::string on(platform);
  // Points into `manifest`, so it is good only as long as that value lives; the strings are copied
  // into the download before returning.
  const json* release = nullptr;
  if (manifest->is_object()) {
    // The release under `releases` by its version, read member by member: the version is a
    // name, never a path into the document.
    auto releases = manifest->find("releases");
    if (releases != manifest->end() && releases->is_object()) {
      auto found = releases->find(v);
      if (found != releases->end()) release = &*found;
    }
    auto own = manifest->find("version");
    // Falls back to the document itself when `releases` lacks the version: a manifest whose
    // top-level version is 0.6.0 can serve 0.6.0 from its own assets and sha256.
    if (!release && own != manifest->end() && *own == v) release = &*manifest;
  }
  if (!release)
    return fail(with_next_hint(new_command_error(exit_code::kUnexpected, "herdr's manifest has no release " + v),
                               std::string(kNoLocalHerdr)));
  // One token each: the platform is a name, never a path into the document.
  const auto asset = records::string_at(*release, json::json_pointer("/assets") / on);
  const auto digest = records::string_at(*release, json::json_pointer("/sha256") / on);
  if (!asset || !digest)
    return fail(with_next_hint(new_command_error(exit_code::kSetupInTerminal,
                                                 "no herdr " + v + " download with a checksum for " + on +
                                                     ": refusing to install an unchecked binary"),
                               "install herdr " + v + " yourself, or " + std::string(kNoLocalHerdr)));
  HerdrDownload download{*asset, *digest};
  if (https_only && !download.url.starts_with("https://"))
    return fail(exit_code::kUnexpected, "the manifest's download " + download.url + " is not https");
  return download;
}

// The version is part of the name, as in herdr-0.5.2, so workspaces on different versions can each
// have theirs side by side.
fs::path herdr_install_path(const fs::path& home, std::string_view version) {
  return home / ".local" / "bin" / ("herdr-" + std::string(version));
}

// An empty variable counts as unset. Without it the answer is the platform this program was built
// for, not one found out at run time.
std::string herdr_platform(const Env& env) {
  if (auto v = env.get_nonempty("TAVREL_HERDR_PLATFORM")) return std::string(*v);
#if defined(_WIN32)
  return "windows-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-x86_64";
#endif
}

std::expected<HerdrInstall, CommandError> install_workspace_herdr(std::string_view version, const Env& env,
                                                                  HttpClientFactory& http) {
  if (!valid_version(version))
    return fail(exit_code::kUnexpected, "the workspace reports a strange herdr version " + std::string(version));
  // The folder returned here serves as the home: the install path is built directly under it.
  const fs::path home = TAVREL_TRY(user_ssh_dir(env));
  const fs::path path = herdr_install_path(home, version);
  std::error_code ec;
  // A file with this name is taken as it is, without a request or a new digest, because an install
  // gives the name only to a whole file that matched. If the look itself fails, ec keeps it from
  // throwing and the file counts as absent.
  if (fs::is_regular_file(path, ec)) return HerdrInstall{path, false};

  const std::string platform = herdr_platform(env);
  auto overridden = env.get_nonempty("TAVREL_HERDR_MANIFEST");
  const std::string manifest_url = overridden ? std::string(*overridden) : std::string(kHerdrManifest);
  const std::string v(version);
  // Decided before a client exists, so a platform that cannot be installed costs no request.
  if (platform.starts_with("windows"))
    return fail(with_next_hint(
        new_command_error(exit_code::kSetupInTerminal, "herdr " + v + " for Windows is a zip: tavrel does not unpack it yet"),
        "install herdr " + v + " from " + std::string(kHerdrSite) + ", or " + std::string(kNoLocalHerdr)));

  HttpClientSettings settings;
  settings.user_agent = tavrel_user_agent();
  settings.timeout = std::chrono::seconds(30);
  auto client = http.make(settings);
  if (!client) return fail(exit_code::kUnexpected, client.error().text());

  auto got = (*client)->send(HttpRequest{"GET", manifest_url, {}, std::nullopt, std::nullopt, std::nullopt});
  if (failed_status(got)) return fail(unreachable("herdr's release manifest", manifest_url, got));
  // The status was fine but the body did not arrive properly, so there is nothing worth parsing.
  if (got->body_error) return fail(exit_code::kUnexpected, "herdr's release manifest is not JSON: " + *got->body_error);
  // The https demand holds for the built-in manifest address; someone who names another manifest
  // may also point it at plain http.
  const HerdrDownload release = TAVREL_TRY(read_herdr_release(got->body, v, platform, !overridden));
  const std::string& download = release.url;

  HttpRequest request{"GET", download, {}, std::nullopt, std::chrono::milliseconds(600'000), kMaxDownloadBytes};
  // The client's own 30 seconds would cut a download short: this request gets a client of its own.
  settings.timeout = std::chrono::seconds(600);
  settings.max_body_bytes = kMaxDownloadBytes;
  auto download_client = http.make(settings);
  if (!download_client) return fail(exit_code::kUnexpected, download_client.error().text());
  auto body = (*download_client)->send(request);
  if (failed_status(body)) return fail(unreachable("the herdr download", download, body));
  // Checked before the digest: a download cut short would otherwise be reported as a checksum
  // mismatch.
  if (body->body_error) return fail(exit_code::kUnexpected, "the herdr download broke: " + *body->body_error);

  // Taken over the very bytes in memory that are written further down, so nothing is read back
  // from disk between the check and the install.
  const std::string computed = sha256_hex(body->body);
  const std::string& expected = release.sha256;
  // Letter case and surrounding space in the manifest's digest do not matter, but the message
  // quotes it just as the manifest has it.
  if (!ascii_iequal(computed, trim_ascii_space(expected)))
    return fail(with_next_hint(new_command_error(exit_code::kUnexpected, "sha256 of herdr " + v + " (" + platform + ") is " +
                                                                             computed + ", the manifest says " + expected +
                                                                             ": nothing installed"),
                               std::string(kNoLocalHerdr)));

  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // Comes after the digest check on purpose: a refused download leaves no new folder behind.
  fs::create_directories(folder, ec);
  if (ec) return fail(exit_code::kUnexpected, folder.string() + ": " + ec.message());
  auto held = hold_folder(folder);
  if (!held) return fail(exit_code::kUnexpected, folder.string() + ": " + held.error().message());
  // The look and the write under the folder's lock: runs at once install the file once, and one
  // that finds another's file there takes it.
  std::string why;
  // Tries for up to kInstallWait, one minute. Running out of time means another run is at work and
  // trying again helps; kNoLock means the lock cannot be had at all, and `why` says what the
  // system reported.
  const LockTake took =
      wait_for_lock([&](std::string& error) { return held->try_lock(error); }, kInstallWait, {}, why);
  if (took == LockTake::kBusy)
    return fail(with_next_hint(new_command_error(exit_code::kUnavailable, "another tavrel is still installing herdr " +
                                                                              v + " in " + folder.string()),
                               "run it again once that run is done"));
  if (took == LockTake::kNoLock) return fail(exit_code::kUnexpected, "cannot lock " + folder.string() + ": " + why);
  if (fs::is_regular_file(path, ec)) return HerdrInstall{path, false};
  // Written whole, executable, under a temporary name of this write's own, and only then renamed:
  // nobody runs a half-made or unchecked herdr, and no short file ever gets the installed name.
  if (const std::error_code written = held->replace_file(path.filename().string(), body->body, HeldMode::exactly(0755)))
    return fail(exit_code::kUnexpected, path.string() + ": " + written.message());
  return HerdrInstall{path, true};
}

void add_herdr_grammar(grammar::Command& herdr) {
  herdr.with_arg(grammar::Arg::option("workspace", "workspace", "WORKSPACE",
                                      "The workspace whose herdr version to match; default as `tavrel connect`"));
}

// Installs the matching herdr without connecting. It chooses the workspace with the same
// select_workspace call as other callers, so the argument, variable and setting mean the same
// here.
Outcome run_herdr_command(const grammar::Matches& matches, RunContext& ctx) {
  auto client = TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http}));
  const json listed = TAVREL_TRY(request_workspace_listing(client, ctx.out));
  auto chosen = select_workspace(ctx.env, ctx.config_dir, matches.value("workspace"), listed);
  // No clear choice: the step's message and hint become a usage error, since this command has no
  // list of steps to report.
  if (auto* step = std::get_if<ConnectStep>(&chosen)) {
    CommandError error = new_command_error(exit_code::kUsage, step->message);
    error.next = step->next;
    return fail(std::move(error));
  }
  const auto& selected = std::get<SelectedWorkspace>(chosen);
  const json& record = *selected.workspace;
  // A missing or non-text id becomes empty here, so reading it cannot throw; whether it is usable
  // is left to workspace_path, whose error ends the command.
  const std::string id = record.contains("id") && record["id"].is_string() ? record["id"].get<std::string>() : "";
  const std::string path = TAVREL_TRY(workspace_path(id));
  // Asks for the single workspace again instead of relying on the listing, so the running state
  // and the version come from the same, newest record.
  auto fresh = TAVREL_TRY(call_portal(client, path));
  // A stopped workspace is not started from here; the hint names the connect command with the
  // chosen workspace filled in.
  if (!workspace_is_running(fresh.body))
    return fail(with_next_hint(new_command_error(exit_code::kPending, id + " is not running: its herdr version is read from it"),
                               shown_command({"tavrel", "connect", "--workspace", selected.name})));
  if (!fresh.body.contains("herdr_version") || !fresh.body["herdr_version"].is_string())
    return fail(with_next_hint(new_command_error(exit_code::kUnavailable, "the portal did not say which herdr " + id + " runs"),
                               "update the portal, or connect with ssh: tavrel connect"));
  const std::string version = fresh.body["herdr_version"].get<std::string>();
  auto installed = TAVREL_TRY(install_workspace_herdr(version, ctx.env, ctx.services.http));
  // One result in two forms, fields for JSON and a sentence for people. A file that was already
  // there is a success too, told apart by downloaded being false and by "is there:" in the text.
  return ctx.out.emit_result(
      json{{"downloaded", installed.downloaded}, {"path", installed.path.string()}, {"version", version}, {"workspace", id}},
      "herdr " + version + " " + (installed.downloaded ? "installed:" : "is there:") + " " + installed.path.string() +
          "\ntavrel connect --herdr uses it\n");
}

}  // namespace tavrel
