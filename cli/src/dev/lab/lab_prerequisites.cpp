/*
 * Refuses a lab command early when the recipe or this machine cannot carry it: a database setting
 * on the lab target, or no program to start the service with. A refusal is returned as a command
 * error, so the caller can stop before it turns to the portal. Process environment values are held
 * to the devkit's rules here too.
 */
#include <string>

#include "cli/src/dev/lab/lab.hpp"

namespace tavrel::lab {

namespace fs = std::filesystem;

namespace {

bool has_db_key(const devkit::Service& service) {
  if (!service.config) return false;
  for (const auto& [name, source] : service.config->keys)
    if (source.kind == devkit::KeySource::Kind::kDb) return true;
  return false;
}

// Takes the program name from a run line: "  npm run dev" gives "npm", and a blank line gives an
// empty string. Quotes get no special treatment.
std::string first_word(std::string_view run) {
  std::size_t i = 0;
  while (i < run.size() && (run[i] == ' ' || run[i] == '\t' || run[i] == '\n' || run[i] == '\r')) ++i;
  std::size_t j = i;
  while (j < run.size() && run[j] != ' ' && run[j] != '\t' && run[j] != '\n' && run[j] != '\r') ++j;
  return std::string(run.substr(i, j - i));
}

}  // namespace

CommandError lab_database_settings_error() {
  return new_command_error(exit_code::kIncomplete, "database settings require --target site");
}

std::expected<void, CommandError> check_lab_run_prerequisites(CommandRunner& runner, const DevArgs& args,
                                                              const fs::path& root, const devkit::Service& service) {
  if (args.release) return {};
  // A check skips the database refusal but still goes on to the tool search; a plain command
  // without --run stops after the refusal.
  if (!args.check) {
    if (has_db_key(service)) return fail(lab_database_settings_error());
    if (!args.run) return {};
  }
  const fs::path folder = dev_run::service_folder(root, service);
  if (dev_run::find_toolchain_files(root, folder)) {
    if (runner.has_program("mise") || runner.has_program("mise.exe")) return {};
    return fail(with_next_hint(new_command_error(exit_code::kUsage, "mise is not installed on this machine"),
                               "install mise, then run the same command again (Windows: `winget install "
                               "jdx.mise`; Linux: `curl https://mise.run | sh`)"));
  }
  const std::string word = first_word(service.run);
  // An empty run line names no program, so there is nothing to look for.
  if (word.empty() || runner.has_program(word) || runner.has_program(word + ".exe")) return {};
  return fail(with_next_hint(new_command_error(exit_code::kUsage, word + " is not installed on this machine"),
                             "install " + word + " so that it is on PATH, then run the same command again"));
}

// The first refusal ends the walk, so later pairs go unexamined.
std::optional<std::string> check_process_env_rules(const std::vector<std::pair<std::string, std::string>>& values) {
  for (const auto& [name, value] : values)
    if (auto refusal = devkit::check_service_env_rules(name, value)) return refusal;
  return std::nullopt;
}

}  // namespace tavrel::lab
