// Help & diagnostic: the doctor's checks with everything personal masked, shown as the exact
// report that would go, and filed through the person's GitLab account or else the portal.

#include <algorithm>

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/core/files.hpp"
#include "desktop/src/core/folders.hpp"
#include "desktop/src/core/log.hpp"
#include "desktop/src/core/mask.hpp"
#include "desktop/src/ops/status.hpp"
#include "desktop/src/panel/panel_ops.hpp"

namespace tavrel::desktop {
namespace {

// The system family of this build: the tracker tells Windows reports from Linux ones by it.
constexpr std::string_view kSystem = kHostIsWindows ? "windows" : "linux";
// Passed as `--environment` on both routes, the person's GitLab account and the portal.
constexpr std::string_view kEnvironment = kHostIsWindows ? "desktop-windows" : "desktop-linux";

// Turns down names under three bytes, because `replace_all` also matches inside words: a user
// called "al" would turn "portal" into "port[user]". The size is in bytes, so two Cyrillic letters
// (four bytes) pass.
std::optional<std::string> long_enough(std::optional<std::string_view> value) {
  if (!value || value->size() < 3 || !is_valid_utf8(*value)) return std::nullopt;
  return std::string(*value);
}

// An empty `what` would match at every position, so it is turned away first.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  // The search goes on after the inserted text. Replacing "user" with "[user]" would otherwise
  // find itself again and never end.
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// `at` must be the first byte of a character, which is what `char_start_before` yields. Letters
// and digits of any script count, not just ASCII ones.
bool in_local_part(std::string_view word, std::size_t at) {
  const auto [cp, length] = decode_utf8(word, at);
  (void)length;
  return is_unicode_letter_or_digit(cp) || cp == '.' || cp == '_' || cp == '%' || cp == '+' || cp == '-';
}

// The first byte of the character that ends at `end` (exclusive).
std::size_t char_start_before(std::string_view text, std::size_t end) {
  // `end` must be at least 1, or this wraps around. The loop then steps back over UTF-8
  // continuation bytes (10xxxxxx) to the byte that leads them.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}


// What preview and send share: both build it anew with `build_report`, and send compares title,
// body and `via` with what was shown.
struct Report {
  DoctorReport doctor;
  std::string title;
  std::string body;
  nlohmann::json checks;
  std::string via;
};

std::expected<Report, std::string> build_report(Panel& panel) {
  auto doctor = run_doctor(panel.cli);
  // Without the doctor's answer there is no report. A missing context is tolerated below, and only
  // makes the CLI version read "unknown".
  if (!doctor) return std::unexpected(doctor.error());
  const MachineNames names = machine_and_user_names(panel.env);
  auto context = current_context(panel);
  const std::string cli = context && context->cli ? *context->cli : std::string("unknown");
  Report report;
  report.doctor = *doctor;
  auto [title, body] = diagnostic_body(*doctor, cli, names);
  report.title = std::move(title);
  report.body = std::move(body);
  // The same checks as in the body's table, as JSON for the panel. `action` is null where a check
  // offers none.
  report.checks = nlohmann::json::array();
  for (const DoctorCheck& check : doctor->checks) {
    report.checks.push_back({{"id", check.id},
                             {"state", check.state},
                             {"summary", mask_personal_paths(check.summary, names)},
                             {"action", check.action ? nlohmann::json(*check.action) : nlohmann::json()}});
  }
  report.via = report_route(*doctor);
  return report;
}

// Gives JSON null when the data is no object or lacks the key, so callers can compare the result
// with a string or pass it on without testing first.
nlohmann::json data_member(const ResultEnvelope& record, const char* key) {
  if (!record.data.is_object()) return nullptr;
  const auto it = record.data.find(key);
  return it == record.data.end() ? nlohmann::json() : *it;
}

nlohmann::json sent_answer(const ResultEnvelope& record, std::string_view via) {
  const auto issue = data_member(record, "issue");
  // A peer's link is opened by "Open the issue": only as the web page it should be.
  nlohmann::json url;
  // The type is tested before `get`, which throws on anything but a string. When either test
  // fails, `url` stays null and the answer still says the report was sent.
  if (const auto& given = member_of(issue, "web_url"); given.is_string() && check_https_address(given.get<std::string>())) {
    url = given;
  }
  return {{"url", url}, {"created", data_member(record, "created")}, {"via", via}};
}

nlohmann::json preview_answer(const Panel& panel, const Report& report) {
  return nlohmann::json{{"title", report.title},       {"body", report.body},
                        {"repo", report_repository(panel.env)}, {"overall", report.doctor.overall},
                        {"checks", report.checks},     {"via", report.via}};
}

// The report's text in a file only this person may read, for `report --body-file`: a command
// line is seen by every user of the computer. Removed when the object goes.
struct BodyFile {
  // Empty until the write has succeeded, so a failed write leaves the destructor nothing to
  // remove. Copying this object would make two owners, and the first to go would delete the file
  // under the other.
  std::filesystem::path path;
  ~BodyFile() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
  }
};

std::expected<void, std::string> write_body_file(const Env& env, std::string_view finding, std::string_view body,
                                                 BodyFile& file) {
  auto runtime = runtime_dir(env);
  if (!runtime) return std::unexpected("the report cannot be written down: " + runtime.error());
  const auto path = *runtime / (std::string(finding) + ".md");
  if (auto written = write_file_atomically(path, body, Durability::kVolatile); !written) {
    return std::unexpected("the report cannot be written down: " + written.error());
  }
  file.path = path;
  return {};
}

}  // namespace

// Each source is tried only while the name is still unset, and a value that `long_enough` turns
// down counts as unset. A name no source gives stays empty, and its mask is then skipped.
MachineNames machine_and_user_names(const Env& env) {
  MachineNames names;
  names.user = long_enough(env.get("USER"));
  if (!names.user) names.user = long_enough(env.get("USERNAME"));
  names.machine = long_enough(env.get("HOSTNAME"));
  if (!names.machine) names.machine = long_enough(env.get("COMPUTERNAME"));
  if (!names.machine) {
    // The file's text normally ends in a line break, which must go or the name would match nothing
    // in the middle of a line.
    if (const auto text = read_whole_file("/etc/hostname")) names.machine = long_enough(trim_ascii_space(*text));
  }
  return names;
}

std::string mask_email_words(std::string_view word) {
  const std::size_t at = word.find('@');
  if (at == std::string_view::npos || at == 0 || word.find('.', at) == std::string_view::npos) return std::string(word);
  std::size_t local = at;
  while (local > 0) {
    const std::size_t before = char_start_before(word, local);
    if (!in_local_part(word, before)) break;
    local = before;
  }
  // Punctuation after the address is kept by looking for the last letter or digit. If none follows
  // the '@', the rest of the word is masked.
  std::size_t domain_end = word.size();
  for (std::size_t i = word.size(); i > at + 1;) {
    const std::size_t start = char_start_before(word, i);
    const auto [cp, length] = decode_utf8(word, start);
    (void)length;
    if (is_unicode_letter_or_digit(cp)) {
      domain_end = i;
      break;
    }
    i = start;
  }
  return std::string(word.substr(0, local)) + "[email]" + std::string(word.substr(domain_end));
}

std::string mask_personal_paths(std::string_view text, const MachineNames& names) {
  // Secrets are masked first, while the text is still whole and not yet cut into words.
  const std::string secretless = mask_secret_values(text);
  std::string masked;
  std::size_t start = 0;
  for (;;) {
    const std::size_t space = secretless.find(' ', start);
    // Blanks are put back one for one: two in a row give an empty word between them, which passes
    // through unchanged.
    masked += mask_email_words(std::string_view(secretless).substr(start, space == std::string::npos ? std::string::npos : space - start));
    if (space == std::string::npos) break;
    masked += ' ';
    start = space + 1;
  }
  // The Windows forms first: "/Users/" inside "C:/Users/" would leave the drive behind.
  for (const std::string_view prefix : {"C:/Users/", "C:\\Users\\", "c:\\users\\", "/home/", "/Users/"}) {
    // "/home/ann/x" becomes "~/x": the prefix and the name go, up to the next slash, backslash,
    // blank or quote, or to the end of the text. Each round removes a prefix, so starting again
    // from the front does end.
    for (std::size_t at = masked.find(prefix); at != std::string::npos; at = masked.find(prefix)) {
      const std::size_t end = masked.find_first_of("/\\ \"'", at + prefix.size());
      masked.replace(at, (end == std::string::npos ? masked.size() : end) - at, "~");
    }
  }
  // The machine goes before the user, since its name often contains the user's: with "ann"
  // replaced first, "ann-laptop" would become "[user]-laptop" and no longer match.
  if (names.machine) replace_all(masked, *names.machine, "[machine]");
  if (names.user) replace_all(masked, *names.user, "[user]");
  // One table row each: a CR LF, a lone CR or a lone LF is one line break, and one blank.
  std::string row;
  // A '|' would open another column, so it turns into '/'. "a|b", CR LF, "c" comes out as "a/b c".
  row.reserve(masked.size());
  for (std::size_t i = 0; i < masked.size(); ++i) {
    const char c = masked[i];
    if (c == '\r' && i + 1 < masked.size() && masked[i + 1] == '\n') ++i;
    row += c == '|' ? '/' : (c == '\r' || c == '\n') ? ' ' : c;
  }
  return row;
}

// The text depends only on the arguments and the build. Keep it free of times or counters:
// `send_diagnostic` compares a fresh body with the previewed one, and would find every report
// changed.
std::pair<std::string, std::string> diagnostic_body(const DoctorReport& report, std::string_view cli_version,
                                                    const MachineNames& names) {
  std::string body = "Sent from the Tavrel desktop app (Diagnostic).\n\n";
  body += "- App: " + std::string(build_identity().version) + "\n";
  body += "- CLI: " + std::string(cli_version) + "\n";
  body += "- System: " + std::string(kSystem) + "\n";
  // Every text of the program's answer goes through the one cell mask, the words the body
  // quotes in code too (which a backquote would end).
  const auto cell = [&names](std::string_view text) { return mask_personal_paths(text, names); };
  std::string overall = cell(report.overall);
  std::replace(overall.begin(), overall.end(), '`', '\'');
  body += "- Overall: `" + overall + "`\n\n";
  body += "| Check | State | Summary |\n|---|---|---|\n";
  for (const DoctorCheck& check : report.checks) {
    body += "| " + cell(check.id) + " | " + cell(check.state) + " | " + cell(check.summary) + " |\n";
  }
  return {"Desktop diagnostic: " + overall, body};
}

// Any state of the "gitlab" check other than "ok" leads to the portal. If the doctor lists no such
// check, the GitLab route is chosen, and `send_diagnostic` can still fall back.
std::string report_route(const DoctorReport& report) {
  for (const DoctorCheck& check : report.checks) {
    if (check.id == "gitlab" && check.state != "ok") return "portal";
  }
  return "gitlab";
}

std::string report_repository(const Env& env) {
  if (auto repo = env.get_nonempty("TAVREL_DESKTOP_REPORT_REPO")) return std::string(*repo);
  return std::string(kLabRepositoryProject);
}

// The order matters: `record.code` 4 wins over any word in the data, while the words are tested
// before the broader 5 and 7. A "rate_limited" answer with code 5 is thus told as rate limited,
// not as refused. `retry_after` is null when the answer has none.
nlohmann::json send_failure_answer(const ResultEnvelope& record) {
  const auto code = data_member(record, "code");
  std::string failed = "other";
  if (record.code == 4) {
    failed = "signed_out";
  } else if (code == "gitlab_not_configured" || code == "not_configured") {
    failed = "not_configured";
  } else if (code == "rate_limited") {
    failed = "rate_limited";
  } else if (record.code == 5) {
    failed = "refused";
  } else if (record.code == 7) {
    failed = "unreachable";
  }
  return {{"failed", failed}, {"detail", cli_error_text(record)}, {"retry_after", data_member(record, "retry_after")}};
}

// Nothing is kept for the later send: the title, body and `via` shown must come back as its
// arguments.
PanelResult preview_diagnostic(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  auto report = build_report(*panel);
  if (!report) return std::unexpected(report.error());
  return preview_answer(*panel, *report);
}

PanelResult send_diagnostic(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  const std::string finding = "desktop-diagnostic-" + std::to_string(unix_now_secs());
  // A report carries the checks of the moment it is sent, and what is sent is what was shown:
  // when they changed since the preview, the new one is shown to be sent instead.
  auto report = build_report(*panel);
  if (!report) return std::unexpected(report.error());
  // `via` is compared too, so a report does not start on another route than the one shown. This
  // comes before the file is written or a filing command is run.
  if (report->title != args.text("title") || report->body != args.text("body") || report->via != args.text("via")) {
    nlohmann::json changed = preview_answer(*panel, *report);
    changed["changed"] = true;
    return changed;
  }
  // Declared at this level so that the file outlives both commands below, and is removed on every
  // return.
  BodyFile body;
  if (auto written = write_body_file(panel->env, finding, report->body, body); !written) {
    return std::unexpected(written.error());
  }
  const std::string version(build_identity().version);
  // Each command gets this limit for itself, so a fallback can take up to twice as long.
  const auto limit = std::chrono::seconds(120);
  if (report->via == "gitlab") {
    auto run = run_cli(panel->cli,
                       {"report", "file", "--repo", report_repository(panel->env), "--finding", finding, "--title",
                        report->title, "--body-file", body.path.string(), "--environment", std::string(kEnvironment),
                        "--version", version, "--report", "desktop-diagnostic"},
                       std::nullopt, limit, {});
    // A command that gives no answer at all ends the send here. The portal is tried only after an
    // answer with one of the three codes below.
    if (!run) return std::unexpected(describe_cli_error(run.error()));
    if (run->ok) return sent_answer(*run, "gitlab");
    const auto code = data_member(*run, "code");
    // The person's own GitLab account cannot file it: the portal files it instead, once.
    if (code != "gitlab_not_connected" && code != "gitlab_not_configured" && code != "forbidden") {
      return send_failure_answer(*run);
    }
  }
  // Reached directly when `via` is "portal", or after the GitLab attempt was turned down. In the
  // second case the answer says "portal", although the report was shown with "gitlab".
  auto run = run_cli(panel->cli,
                     {"report", "diagnostic", "--title", report->title, "--body-file", body.path.string(),
                      "--environment", std::string(kEnvironment), "--version", version},
                     std::nullopt, limit, {});
  if (!run) return std::unexpected(describe_cli_error(run.error()));
  if (run->ok) return sent_answer(*run, "portal");
  return send_failure_answer(*run);
}

}  // namespace tavrel::desktop
