#include "cli/src/services/toolchain/toolchain.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/src/base/git/git.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/host/start_failure.hpp"
#include "cli/src/services/dev_run/written_files.hpp"
#include "devkit/src/app_manifest/catalog_lookup.hpp"

namespace tavrel::toolchain {

std::optional<std::string> write_new_file(const std::filesystem::path& path, std::string_view text) {
  auto written = write_new_state_file(path, text);
  if (!written) return state_file_write_cause(written.error());
  if (!*written) return std::string("a file is there already");
  return std::nullopt;
}

namespace fs = std::filesystem;

namespace {

CommandError incomplete(std::string message) { return new_command_error(exit_code::kIncomplete, std::move(message)); }

bool managed_tool(std::string_view tool) {
  return tool == "java" || tool == "node" || tool == "npm" || tool == "python";
}

// The platforms an entry may name and still apply to this computer.
bool applies_here(const std::optional<std::string>& platform, bool windows) {
  if (!platform) return true;
  return *platform == "any" || *platform == (windows ? "windows" : "linux");
}

std::string join_parts(const VersionConstraint& constraint) {
  std::string text;
  for (std::uint32_t part : constraint.parts) text += (text.empty() ? "" : ".") + std::to_string(part);
  return text;
}

// A TOML basic string.
std::string toml_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{:04X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The first `limit` characters of UTF-8 text.
std::string cut_characters(std::string text, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (count++ == limit) {
      text.resize(i);
      break;
    }
  }
  return text;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::string_view(" \t\r\n\f\v").find(text.front()) != std::string_view::npos)
    text.remove_prefix(1);
  while (!text.empty() && std::string_view(" \t\r\n\f\v").find(text.back()) != std::string_view::npos)
    text.remove_suffix(1);
  return text;
}

// The line of mise's standard error that says what went wrong.
std::string mise_failure_message(std::string_view stderr_text) {
  std::optional<std::string_view> first;
  while (!stderr_text.empty()) {
    const std::size_t nl = stderr_text.find('\n');
    const std::string_view line = trim(stderr_text.substr(0, nl));
    stderr_text.remove_prefix(nl == std::string_view::npos ? stderr_text.size() : nl + 1);
    if (line.empty()) continue;
    if (!first) first = line;
    std::string_view rest = line;
    while (rest.starts_with("mise")) rest.remove_prefix(4);
    rest = trim(rest);
    if (rest.starts_with("ERROR")) rest.remove_prefix(5);
    rest = trim(rest);
    if (!rest.empty() && line.find("Run with --verbose") == std::string_view::npos &&
        line.find("MISE_VERBOSE=1") == std::string_view::npos)
      return std::string(line);
  }
  return first ? std::string(*first) : "no error output";
}

using RequirementTable = std::map<std::string, std::vector<VersionConstraint>>;

// The requirements of the repository's manifests, by tool; `only` keeps one tool.
std::expected<RequirementTable, CommandError> collect_requirements(std::span<const devkit::AppManifest> catalogue,
                                                                   std::string_view repository, bool windows,
                                                                   std::optional<std::string_view> only) {
  RequirementTable table;
  for (const devkit::AppManifest* manifest : devkit::apps_sharing_repository(catalogue, repository)) {
    if (manifest->dev_mode == devkit::DevMode::kRemoteSsh) continue;
    for (const devkit::ToolchainReq& entry : manifest->toolchain) {
      if (!applies_here(entry.platform, windows)) continue;
      if (only && entry.tool != *only) continue;
      if (entry.tool == "odbc") continue;
      if (!managed_tool(entry.tool)) return fail(incomplete("unsupported managed tool " + entry.tool));
      auto& constraints = table[entry.tool];
      if (entry.version) constraints.push_back(TAVREL_TRY(check_node_constraint(*entry.version)));
    }
  }
  return table;
}

struct Rendered {
  std::string text;
  std::vector<std::string> pins;
};

std::expected<Rendered, CommandError> render_pins(const RequirementTable& table) {
  Rendered rendered{"# Generated by tavrel dev from the app catalog; do not edit.\n[tools]\n", {}};
  for (const auto& [tool, constraints] : table) {
    const std::string version = TAVREL_TRY(resolve_tool_version(constraints, tool));
    rendered.text += tool + " = " + toml_quoted(version) + "\n";
    rendered.pins.push_back(tool + "@" + version);
  }
  return rendered;
}

std::expected<fs::path, CommandError> repository_root(CommandRunner& runner, const fs::path& checkout) {
  auto canonical = canonicalize_path(checkout);
  if (!canonical) return fail(incomplete("cannot resolve repository root"));
  const CommandError not_root = incomplete("toolchain requires a Git repository root");
  auto top = git_command(runner, *canonical, {"rev-parse", "--show-toplevel"});
  if (!top || !top->success || top->stdout_text.empty()) return fail(not_root);
  auto top_canonical = canonicalize_path(top->stdout_text);
  if (!top_canonical || *top_canonical != *canonical) return fail(not_root);
  return *canonical;
}

std::expected<void, CommandError> place_pins(CommandRunner& runner, const fs::path& config_dir, const fs::path& root,
                                             const std::string& text) {
  const std::string name(kMiseFile);
  if (auto tracked = git_command(runner, root, {"ls-files", "--error-unmatch", "--", name}); tracked && tracked->success)
    return fail(incomplete("mise.local.toml is tracked; refusing to modify it"));
  std::error_code ec;
  if (link_status(root / name, ec).type() != fs::file_type::not_found && ec)
    return fail(incomplete("cannot inspect mise.local.toml"));
  // A pins file the program wrote for older pins is replaced; one the person made or changed is
  // never replaced or merged: the person moves it aside.
  const CheckoutFile pins = TAVREL_TRY(look_at_checkout_file(config_dir, root, name, text, ""));
  if (pins.state() == CheckoutFileState::kNotAFile) return fail(incomplete("mise.local.toml is not a regular file"));
  if (pins.state() == CheckoutFileState::kPersons)
    return fail(with_next_hint(incomplete("mise.local.toml already exists and differs; it was not overwritten"),
                               "remove or rename mise.local.toml, then run again"));
  const bool ignored = git_succeeds(runner, root, {"check-ignore", "-q", "--", name});
  if (!ignored) TAVREL_TRY_VOID(ensure_git_excluded(runner, root, name));
  // One that appeared since the look above (another run's, or the person's) is left; the writer
  // makes an absent file as a new one, so one that appears later still fails this run rather
  // than be replaced.
  if (pins.state() == CheckoutFileState::kAbsent && fs::exists(root / name, ec)) return {};
  if (!write_checkout_file(pins)) return fail(incomplete("cannot create mise.local.toml"));
  return {};
}

bool all_installed(const std::optional<fs::path>& data_dir, const std::vector<std::string>& pins) {
  if (!data_dir) return false;
  for (const std::string& pin : pins) {
    const std::size_t at = pin.find('@');
    if (at == std::string::npos) return false;
    if (!is_tool_version_installed(*data_dir, pin.substr(0, at), pin.substr(at + 1))) return false;
  }
  return true;
}

}  // namespace

std::expected<VersionConstraint, CommandError> check_node_constraint(std::string_view text) {
  const auto refused = [&] {
    return fail(incomplete("unsupported toolchain version constraint " + nlohmann::json(std::string(text)).dump()));
  };
  VersionConstraint constraint;
  std::string_view rest = text;
  if (rest.starts_with(">=")) {
    constraint.at_least = true;
    rest.remove_prefix(2);
  }
  while (true) {
    const std::size_t dot = rest.find('.');
    const std::string_view piece = rest.substr(0, dot);
    if (piece.empty() || piece.size() > 10) return refused();
    std::uint64_t value = 0;
    for (const char c : piece) {
      if (c < '0' || c > '9') return refused();
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value > UINT32_MAX || constraint.parts.size() == 3) return refused();
    constraint.parts.push_back(static_cast<std::uint32_t>(value));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return constraint;
}

std::array<std::uint32_t, 3> pad_version(const VersionConstraint& constraint) {
  std::array<std::uint32_t, 3> padded{0, 0, 0};
  for (std::size_t i = 0; i < constraint.parts.size() && i < 3; ++i) padded[i] = constraint.parts[i];
  return padded;
}

const VersionConstraint& newest_requirement(std::span<const VersionConstraint> constraints) {
  const VersionConstraint* best = &constraints.front();
  for (const VersionConstraint& candidate : constraints)
    if (pad_version(candidate) >= pad_version(*best)) best = &candidate;
  return *best;
}

std::expected<std::string, CommandError> resolve_tool_version(std::span<const VersionConstraint> constraints,
                                                              std::string_view tool) {
  if (constraints.empty()) return "latest";
  const VersionConstraint& chosen = newest_requirement(constraints);
  const auto padded = pad_version(chosen);
  for (const VersionConstraint& constraint : constraints) {
    const bool holds = constraint.at_least
                           ? padded >= pad_version(constraint)
                           : std::equal(constraint.parts.begin(), constraint.parts.end(), padded.begin());
    if (!holds) return fail(incomplete("incompatible toolchain requirements for " + std::string(tool)));
  }
  return join_parts(chosen);
}

std::optional<fs::path> mise_data_dir(const Env& env, bool windows) {
  if (!windows) return mise_data_folder(false, env);
  if (auto v = env.get_nonempty("MISE_DATA_DIR")) return fs::path(*v);
  if (auto v = env.get_nonempty("LOCALAPPDATA")) return fs::path(*v) / "mise";
  return std::nullopt;
}

bool is_tool_version_installed(const fs::path& data_dir, std::string_view tool,
                               const std::optional<std::string>& version) {
  std::vector<VersionConstraint> constraints;
  if (version) {
    auto parsed = check_node_constraint(*version);
    if (!parsed) return false;
    constraints.push_back(*parsed);
  }
  auto resolved = resolve_tool_version(constraints, tool);
  if (!resolved) return false;
  std::error_code ec;
  return fs::is_directory(data_dir / "installs" / std::string(tool) / *resolved, ec);
}

MiseInstallOutcome run_mise_install(Output& out, CommandRunner& runner, const fs::path& checkout,
                                    const std::vector<std::string>& pins, bool windows) {
  using Kind = MiseInstallOutcome::Kind;
  if (!runner.has_program("mise")) return {Kind::kCannotStart, ""};
  RunRequest request = outside_code_run();
  request.program = "mise";
  request.args = {"--no-config", "--no-hooks", "install"};
  request.args.insert(request.args.end(), pins.begin(), pins.end());
  request.cwd = checkout;
  request.time_limit = kNoTimeLimit;
  const StartReason why;
  auto run = runner.run(request);
  if (!run) return {Kind::kFailed, why.text()};
  // What mise tells the person goes to standard error: standard output carries only records.
  if (!run->stdout_text.empty()) out.write_human(Output::Stream::err, run->stdout_text + "\n");
  if (run->exit_code == 0) return {Kind::kInstalled, ""};
  if (!run->exit_code && !run->output_over_cap) return {Kind::kCrashed, "ended by a signal"};
  if (run->exit_code && windows && static_cast<std::uint32_t>(*run->exit_code) >= 0xC0000000u)
    return {Kind::kCrashed, fmt::format("exit 0x{:X}", static_cast<std::uint32_t>(*run->exit_code))};
  return {Kind::kFailed, cut_characters(mise_failure_message(run->stderr_text), 200)};
}

std::expected<std::optional<std::vector<std::string>>, CommandError> ensure_mise_toolchain(
    const ToolchainRun& run, const fs::path& checkout, std::span<const devkit::AppManifest> catalogue,
    std::string_view repository) {
  const fs::path root = TAVREL_TRY(repository_root(run.runner, checkout));
  const RequirementTable table = TAVREL_TRY(collect_requirements(catalogue, repository, run.windows, std::nullopt));
  if (table.empty()) return std::nullopt;
  const Rendered rendered = TAVREL_TRY(render_pins(table));
  TAVREL_TRY_VOID(place_pins(run.runner, run.config_dir, root, rendered.text));
  if (all_installed(mise_data_dir(run.env, run.windows), rendered.pins)) return rendered.pins;

  using Kind = MiseInstallOutcome::Kind;
  MiseInstallOutcome outcome = run_mise_install(run.out, run.runner, root, rendered.pins, run.windows);
  if (outcome.kind == Kind::kCrashed) {
    run.clock.sleep_for(std::chrono::seconds(2));
    outcome = run_mise_install(run.out, run.runner, root, rendered.pins, run.windows);
  }
  const std::string update = run.windows ? "update mise (winget upgrade jdx.mise)" : "update mise";
  switch (outcome.kind) {
    case Kind::kInstalled: return rendered.pins;
    case Kind::kCannotStart:
      return fail(with_next_hint(incomplete("mise is not installed on this PC, or this process cannot start it"),
                                 "install mise and retry tavrel dev"));
    case Kind::kCrashed:
      return fail(with_next_hint(incomplete("mise crashed (" + outcome.message + "); retry, or " + update),
                                 "retry tavrel dev, or " + update));
    case Kind::kFailed:
      return fail(with_next_hint(incomplete("mise install failed: " + outcome.message),
                                 "check the toolchain versions in mise.local.toml / the catalog"));
  }
  return rendered.pins;
}

std::expected<std::string, CommandError> node_version_for_vm(std::span<const devkit::AppManifest> catalogue,
                                                             std::string_view repository, bool windows) {
  const RequirementTable table = TAVREL_TRY(collect_requirements(catalogue, repository, windows, "node"));
  const Rendered rendered = TAVREL_TRY(render_pins(table));
  for (const std::string& pin : rendered.pins) {
    if (!pin.starts_with("node@")) continue;
    const std::string version = pin.substr(5);
    if (std::count(version.begin(), version.end(), '.') == 2) return version;
  }
  return fail(incomplete("the catalog gives " + std::string(repository) + " no exact Node version for the VM"));
}

}  // namespace tavrel::toolchain
