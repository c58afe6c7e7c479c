/*
 * Reads GitLab CI job records, prepares job logs for display and tells which paths fall under the
 * critical-path policy. A log passes line by line through `shown_line`, `masked` and `dropped`, in
 * that order: the terminal codes go first so that they cannot split a token or a word the later
 * steps look for. Only the last surviving lines are kept. The policy is a text held in the program
 * and is parsed anew on each `is_critical_path` call.
 */
#include "cli/src/services/loop_gitlab/ci_jobs.hpp"

#include <deque>

#include <fmt/format.h>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/text/escape.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/loop_gitlab/gitlab_api.hpp"

namespace tavrel {

// The closing `/` decides how an entry matches, so a directory written without it would match only
// that exact path.
const std::string_view kCriticalPathsPolicy =
    "# Critical paths: mutation testing must be green before merge (merge gate, verify, MR mutants jobs).\n"
    "# Everything else merges on tests + review; its survivors go to the milestone hardening ledger and must\n"
    "# reach zero before the milestone closes. One entry per line: an exact file, or a directory ending in `/`.\n"
    "portal/cli/src/issues.rs\n"
    "portal/cli/src/issues/gate.rs\n"
    "portal/cli/src/issues/review.rs\n"
    "portal/cli/src/issues/rounds.rs\n"
    "portal/cli/src/issues/revert.rs\n"
    "portal/cli/src/issues/limits.rs\n"
    "portal/cli/src/oidc.rs\n"
    "portal/api/src/auth.rs\n"
    "portal/api/src/auth/machine.rs\n"
    "portal/api/src/credential_gate.rs\n"
    "portal/api/src/service_account.rs\n"
    "portal/api/src/admission.rs\n"
    "portal/api/src/scenarios/capacity.rs\n"
    "portal/api/src/admin/secrets.rs\n"
    "portal/api/src/devenvs/secrets.rs\n"
    "portal/api/src/alerts/secret.rs\n"
    "portal/api/src/data_switch.rs\n"
    "portal/api/src/data_switch/\n"
    "portal/api/migrations/\n"
    "portal/devkit/src/api/execution_reviews.rs\n";

std::string shown_job_names(const std::vector<CiJob>& jobs) {
  std::vector<std::string> names;
  for (const CiJob& job : jobs) names.push_back(job.name);
  return markdown_code_list(names);
}

// Any missing or ill-typed id, name or status rejects the whole record; a bad `allow_failure` does
// not.
std::optional<CiJob> read_ci_job(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto id = value.find("id");
  auto name = value.find("name");
  auto status = value.find("status");
  // A non-negative integer may be stored as signed or unsigned, so the sign is tested only for the
  // signed form.
  if (id == value.end() || !id->is_number_integer() || (!id->is_number_unsigned() && id->get<std::int64_t>() < 0))
    return std::nullopt;
  if (name == value.end() || !name->is_string() || status == value.end() || !status->is_string()) return std::nullopt;
  auto allowed = value.find("allow_failure");
  // Only the JSON value true counts; an absent member, null or the number 1 gives false.
  return CiJob{id->get<std::uint64_t>(), name->get<std::string>(), status->get<std::string>(),
               allowed != value.end() && *allowed == nlohmann::json(true)};
}

bool is_verify_job(const nlohmann::json& job) {
  if (!job.is_object()) return false;
  auto name = job.find("name");
  return name != job.end() && name->is_string() && name->get_ref<const std::string&>() == "verify";
}

namespace {

constexpr std::string_view kTokenPrefix = "glpat-";

// For example "10%\r20%\r" has the pieces "10%", "20%" and "", and gives "20%".
std::string shown_line(std::string_view line) {
  // What the terminal ends up showing after carriage-return overwrites: the last non-empty piece.
  std::string_view kept;
  for (std::size_t start = 0;;) {
    const std::size_t cr = line.find('\r', start);
    const std::string_view piece = line.substr(start, cr == std::string_view::npos ? line.npos : cr - start);
    if (!piece.empty()) kept = piece;
    if (cr == std::string_view::npos) break;
    start = cr + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i] != '\x1b') {
      out += kept[i];
      continue;
    }
    if (i + 1 >= kept.size()) break;
    if (kept[++i] != '[') continue;
    // Skips up to and including the final byte of the sequence, so "\x1b[31mred" gives "red". An
    // unfinished sequence swallows the rest of the line.
    while (++i < kept.size() && !(kept[i] >= 64 && kept[i] <= 126)) {
    }
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\v' || out.back() == '\f'))
    out.pop_back();
  return out;
}

std::string masked(std::string line) {
  for (std::size_t at = line.find(kTokenPrefix); at != std::string::npos; at = line.find(kTokenPrefix, at)) {
    std::size_t end = at + kTokenPrefix.size();
    while (end < line.size()) {
      const char c = line[end];
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) break;
      ++end;
    }
    line.replace(at, end - at, std::string(kTokenPrefix) + "***");
    // Steps over the prefix and the three stars; a search from `at` itself would find the same
    // prefix again without end.
    at += kTokenPrefix.size() + 3;
  }
  // Then what every text the program shows loses: an address's user-info and a signed link's
  // signature among it. The word masks stay off: a commit id is a test run's own word.
  static const Redactor patterns_only;
  return redact_secret_matches(patterns_only, line);
}

// Removes the whole line when it contains a listed word, in any letter case, even if `masked` has
// already changed it.
bool dropped(const std::string& line) {
  if (line.empty()) return true;
  const std::string lower = unicode_lower(line);
  if (lower.starts_with("section_start:") || lower.starts_with("section_end:")) return true;
  for (std::string_view word : {"password", "secret", "token", "authorization"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string redact_job_log(std::string_view trace, std::size_t max_lines) {
  std::deque<std::string> kept;
  // For "a\nb" the starts are 0 and 2, then 4, which is past the size of 3 and ends the loop.
  for (std::size_t start = 0; start <= trace.size();) {
    std::size_t end = trace.find('\n', start);
    if (end == std::string_view::npos) end = trace.size();
    std::string line = masked(shown_line(trace.substr(start, end - start)));
    if (!dropped(line)) {
      kept.push_back(std::move(line));
      // The limit counts lines left after dropping, and the oldest goes first; with a limit of 0
      // nothing is kept.
      if (kept.size() > max_lines) kept.pop_front();
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& line : kept) {
    // Kept lines are never empty, so an empty `out` means the first line.
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// No value means the log was not read; an empty text means that no line of it was kept.
std::optional<std::string> read_job_log(const GitLabApi& api, std::uint64_t job, std::size_t max_lines) {
  auto trace = get_gitlab_project_text(api, fmt::format("/jobs/{}/trace", job));
  if (!trace) return std::nullopt;
  return redact_job_log(*trace, max_lines);
}

bool is_critical_path(std::string_view path) {
  std::string_view policy = kCriticalPathsPolicy;
  while (!policy.empty()) {
    const std::size_t nl = policy.find('\n');
    std::string_view entry = trim_unicode_space(policy.substr(0, nl));
    policy.remove_prefix(nl == std::string_view::npos ? policy.size() : nl + 1);
    if (entry.empty() || entry.starts_with('#')) continue;
    // "portal/api/migrations/" covers every path beneath it, while "portal/api/src/auth.rs" covers
    // just that file.
    if (path == entry || (entry.ends_with('/') && path.starts_with(entry))) return true;
  }
  return false;
}

}  // namespace tavrel
