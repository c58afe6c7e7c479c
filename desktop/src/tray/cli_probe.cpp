/*
 * Answers the tray loop's questions by running the command-line program and turning its JSON into
 * the tray's types. Each question is its own call, and no answer is kept from one to the next
 * except the last site found, which helps the next VM read. A run that gives no usable answer
 * comes back as an empty optional, or as an error text for the doctor, so the caller can tell it
 * from an answer that reports trouble.
 */
#include "desktop/src/tray/cli_probe.hpp"

#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/session.hpp"
#include "desktop/src/ops/context.hpp"
#include "desktop/src/ops/support.hpp"
#include "desktop/src/ops/whats_new.hpp"

namespace tavrel::desktop {
namespace {

// Only the doctor run passes this limit itself; the other questions go through helpers that are
// given no limit here.
constexpr std::chrono::seconds kLimit(120);

std::optional<nlohmann::json> data_of(const Cli& cli, const std::vector<std::string>& args) {
  auto data = run_cli_json(cli, args);
  if (!data) return std::nullopt;
  return *data;
}

std::optional<std::string> text_of(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  const auto it = value.find(key);
  return it != value.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
}

}  // namespace

CliTrayProbe::CliTrayProbe(Cli cli, Env env, std::filesystem::path runtime)
    : cli_(std::move(cli)), env_(std::move(env)), runtime_(std::move(runtime)) {}

// The free function needs its namespace, because this method's name hides it inside the class. An
// unknown program version becomes an empty text.
std::optional<TrayContext> CliTrayProbe::build_context() {
  const Context context = desktop::build_context(cli_, env_);
  TrayContext out;
  out.skew = context.skew;
  out.caps = context.caps;
  out.cli_version = context.cli.value_or("");
  out.signed_in = context.person.username.has_value();
  out.admin = context.person.admin;
  out.json = context_to_json(context);
  return out;
}

std::expected<DoctorAnswer, std::string> CliTrayProbe::run_doctor() {
  const auto run = run_cli(cli_, {"doctor", "--no-workspace"}, std::nullopt, kLimit, {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  // `overall` decides whether there was an answer, not the run's ok flag: a doctor that reports
  // failing checks answers ok false and is still read.
  const auto overall = text_of(run->data, "overall");
  if (!overall) return std::unexpected(cli_error_text(*run));
  DoctorAnswer answer{*overall, {}, read_doctor_result(run->data)};
  // Checks it cannot read are no answer, never a report without them.
  const auto checks = read_list_or_none(records::member_or_null(run->data, "checks"), Members::objects());
  if (!answer.report || !checks) return std::unexpected(std::string(kUnexpectedAnswer));
  for (const nlohmann::json& check : *checks) {
    // The check is copied because the list is read only, and the name is added to the copy.
    nlohmann::json copy = check;
    // The tray reads a check's name where the program calls it its id.
    if (copy.is_object() && !copy.contains("name") && copy.contains("id")) copy["name"] = copy["id"];
    answer.checks.push_back(std::move(copy));
  }
  return answer;
}

std::optional<nlohmann::json> CliTrayProbe::run_links() { return data_of(cli_, {"links"}); }

std::optional<nlohmann::json> CliTrayProbe::run_components() { return data_of(cli_, {"components"}); }

// The outer optional tells whether the program answered, the inner one whether the answer held a
// reason. Merging the two would make a failed run look like a VPN with no reason to give.
std::optional<std::optional<std::string>> CliTrayProbe::vpn_reason() {
  const std::optional<nlohmann::json> state = read_vpn_status(cli_);
  if (!state) return std::nullopt;
  return std::optional<std::optional<std::string>>(std::in_place, text_of(*state, "reason"));
}

std::optional<CliVersion> CliTrayProbe::cli_version() {
  const auto answer = get_cli_version(cli_);
  if (!answer) return std::nullopt;
  return parse_cli_version(*answer);
}

std::optional<std::optional<VmState>> CliTrayProbe::read_vm_state() {
  auto vm = find_site_vm(cli_, last_site_);
  // Only a VM that was found replaces the remembered site, so a failed read or an answer without a
  // VM keeps the earlier one for the next call.
  if (vm && *vm) last_site_ = KnownSite{(*vm)->name, (*vm)->site_address};
  return vm;
}

std::optional<nlohmann::json> CliTrayProbe::support_status() {
  auto status = read_support_status(cli_);
  if (!status) return std::nullopt;
  return std::move(*status);
}

std::optional<nlohmann::json> CliTrayProbe::whats_new(const std::vector<Install>& builds) {
  auto answer = load_whats_new(cli_, builds);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

bool CliTrayProbe::setup_running() {
  // Without a runtime folder there is nowhere to look, which counts as no setup running.
  if (runtime_.empty()) return false;
  return desktop::setup_running(runtime_);
}

}  // namespace tavrel::desktop
