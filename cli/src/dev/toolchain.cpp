/*
 * Decides whether a service's command goes through mise and checks, before a lab run, that the
 * program it starts with is there. The presence of a mise file is the one test behind the command
 * text, the wrapped command and the prerequisite check, so the three agree on which program is
 * needed. The command stays split into mise words and the service's line until its text is asked
 * for.
 */
#include <system_error>

#include "cli/src/dev/lab.hpp"

namespace tavrel::lab {

namespace fs = std::filesystem;

namespace {

bool regular_file(const fs::path& path) {
  // The error code overload does not throw on a file system error, so a path that cannot be
  // examined counts as having no file.
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool has_db_key(const devkit::Service& service) {
  if (!service.config) return false;
  for (const auto& [name, source] : service.config->keys)
    if (source.kind == devkit::KeySource::Kind::kDb) return true;
  return false;
}

// Gives the program name to look for: "  npm run dev" starts at 2, ends at 5 and yields "npm". A
// blank command yields an empty string.
std::string first_word(std::string_view run) {
  std::size_t i = 0;
  while (i < run.size() && (run[i] == ' ' || run[i] == '\t' || run[i] == '\n' || run[i] == '\r')) ++i;
  std::size_t j = i;
  while (j < run.size() && run[j] != ' ' && run[j] != '\t' && run[j] != '\n' && run[j] != '\r') ++j;
  return std::string(run.substr(i, j - i));
}

}  // namespace

fs::path service_folder(const fs::path& root, const devkit::Service& service) {
  return service.dir ? root / *service.dir : root;
}

bool find_toolchain_files(const fs::path& root, const fs::path& folder) {
  // Only these two folders are looked at: with root "r" and folder "r/apps/web", a file in
  // "r/apps" is not found.
  for (const fs::path& base : {root, folder})
    // Not "mise.local.toml": that is where a site run writes the pins it then passes to mise
    // itself; counting it would wrap a service that has no pins.
    for (const char* name : {"mise.toml", ".mise.toml"})
      if (regular_file(base / name)) return true;
  return false;
}

std::string ServiceCommand::text() const {
  // An empty word list means the bare command. With {"exec"} and "npm run dev" the text is "mise
  // exec -- npm run dev"; the "--" keeps mise from reading the command's options as its own.
  if (mise.empty()) return line;
  std::string shown = "mise";
  for (const std::string& word : mise) shown += " " + word;
  return shown + " -- " + line;
}

ServiceCommand toolchain_service_command(const fs::path& root, const fs::path& folder, const devkit::Service& service) {
  if (find_toolchain_files(root, folder)) return ServiceCommand{{"exec"}, service.run};
  return ServiceCommand{{}, service.run};
}

std::string toolchain_command(const fs::path& root, const fs::path& folder, const devkit::Service& service) {
  return toolchain_service_command(root, folder, service).text();
}

WrappedCommand wrap_in_mise_exec(const fs::path& root, const devkit::Service& service,
                                 const std::vector<devkit::EnvPair>& pairs) {
  const fs::path folder = service_folder(root, service);
  return WrappedCommand{folder, devkit::env_command_line(pairs, toolchain_command(root, folder, service))};
}

CommandError lab_database_settings_error() {
  return new_command_error(exit_code::kIncomplete, "database settings require --target site");
}

std::expected<void, CommandError> check_lab_run_prerequisites(CommandRunner& runner, const DevArgs& args,
                                                              const fs::path& root, const devkit::Service& service) {
  if (args.release) return {};
  if (!args.check) {
    // Refused even when the command would only be shown and not run; with --check this test is
    // passed over and only the tool check below applies.
    if (has_db_key(service)) return fail(lab_database_settings_error());
    if (!args.run) return {};
  }
  const fs::path folder = service_folder(root, service);
  // With a mise file only mise itself is looked for, since the service's own program may come from
  // mise and be absent from PATH.
  if (find_toolchain_files(root, folder)) {
    if (runner.has_program("mise") || runner.has_program("mise.exe")) return {};
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "mise is not installed on this machine"),
                               "install mise, then run the same command again (Windows: `winget install "
                               "jdx.mise`; Linux: `curl https://mise.run | sh`)"));
  }
  const std::string word = first_word(service.run);
  // An empty command has no program to look for and passes here.
  if (word.empty() || runner.has_program(word) || runner.has_program(word + ".exe")) return {};
  return fail(with_next_hint(new_command_error(exit_code::kUsage, word + " is not installed on this machine"),
                             "install " + word + " so that it is on PATH, then run the same command again"));
}

std::optional<std::string> check_process_env_rules(const std::vector<std::pair<std::string, std::string>>& values) {
  // Values are judged in order and the first refusal is returned, so later ones are not reported.
  for (const auto& [name, value] : values)
    if (auto refusal = devkit::check_service_env_rules(name, value)) return refusal;
  return std::nullopt;
}

}  // namespace tavrel::lab
