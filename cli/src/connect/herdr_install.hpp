#pragma once
// The workspace's herdr version on this computer: `~/.local/bin/herdr-<version>`, kept side by
// side per version, installed from herdr's release manifest only after the download's SHA-256
// matched; and the `tavrel herdr` command.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "cli/src/base/context/run_context.hpp"
#include "cli/src/base/grammar/command.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/http/http_client.hpp"
#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"

namespace tavrel {

/// `<home>/.local/bin/herdr-<version>`.
std::filesystem::path herdr_install_path(const std::filesystem::path& home, std::string_view version);

/// TAVREL_HERDR_PLATFORM when not empty, else this build's "<os>-<arch>".
std::string herdr_platform(const Env& env);

/// One herdr version's download for one platform, as its release manifest names it.
struct HerdrDownload {
  std::string url;
  std::string sha256;
};

/// Reads herdr's release manifest: the release `releases.<version>`, else the document itself
/// when its `version` is that version, and its `assets` and `sha256` texts for the platform.
/// Refuses (exit 1) a document that is not JSON, a missing release and, with `https_only`, a
/// download that is not https; a release without both texts for the platform is exit 12.
std::expected<HerdrDownload, CommandError> read_herdr_release(std::string_view body, std::string_view version,
                                                              std::string_view platform, bool https_only);

/// Where the version is and whether this call downloaded it.
struct HerdrInstall {
  std::filesystem::path path;
  bool downloaded = false;
};

/// Uses the file that is there, else downloads the version's file for this platform from the
/// manifest (TAVREL_HERDR_MANIFEST overrides its address), checks its digest and only then, under
/// the lock of `~/.local/bin`, looks again and writes it, executable, under its final name
/// through a rename of a temporary of its own name (a file another run installed meanwhile is
/// taken as there). Another install that keeps the lock past a minute fails it (exit 7).
std::expected<HerdrInstall, CommandError> install_workspace_herdr(std::string_view version, const Env& env,
                                                                  HttpClientFactory& http);

/// Adds `--workspace` to `herdr`.
void add_herdr_grammar(grammar::Command& herdr);
/// `tavrel herdr`.
Outcome run_herdr_command(const grammar::Matches& matches, RunContext& ctx);

}  // namespace tavrel
