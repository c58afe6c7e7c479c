#pragma once
// The command-line program's version as the desktop program reads it: asked once per process,
// read from the JSON version record or a plain "tavrel " line, and shaped into the record the
// pages show. Also the question for the program's command catalogue.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/src/core/runner.hpp"

namespace tavrel::desktop {

/// What the version answer names.
struct CliVersion {
  std::string version;
  std::optional<std::uint64_t> build;
  /// The answer was the JSON version record (else a plain "tavrel " line).
  bool from_json = false;
};

/// The answer of `tavrel --version --json` (whole standard output, invalid UTF-8 replaced),
/// asked once and within a question's limit: later calls, from any copy of the handle, answer
/// from the cache. The error is the run's failure text ("tavrel could not be started: " and the
/// system's reason, "stopped", or "tavrel did not answer in time" once `limit` has passed, the
/// program's group ended then); nothing is cached then, nor the answer of a program that a
/// signal ended.
std::expected<std::string, std::string> get_cli_version(const Cli& cli,
                                                        std::chrono::seconds limit = *RunLimit::question().seconds());

/// Empties the remembered answer of every copy of the handle: the next question runs the
/// program again (after an update, which may have replaced it).
void forget_cli_version(const Cli& cli);

/// Reads the answer: the first JSON line whose `data.version` is a string, with `pipeline_iid`
/// as the build when it is a non-negative integer or a decimal text that fits 64 bits; else the
/// first line beginning "tavrel ".
std::optional<CliVersion> parse_cli_version(std::string_view answer);

/// The text before the first '-' or '+'.
std::string_view version_release_part(std::string_view version);

/// {"key": "build"|"release", "args": {"release", "build"?}, "title": the whole version}.
nlohmann::json split_cli_version_parts(const CliVersion& version);

/// This desktop program's own version in the same shape.
CliVersion desktop_version();

/// The envelope of `describe`, or none when `ask` is false or the run failed.
std::optional<ResultEnvelope> ask_cli_catalogue(bool ask, const Cli& cli);

}  // namespace tavrel::desktop
