#include "desktop/src/core/cli_version.hpp"

#include "cli/src/base/build_info/build_info.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/unicode.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "desktop/src/core/child.hpp"
#include "desktop/src/core/line_reader.hpp"
#include "desktop/src/core/log.hpp"

namespace tavrel::desktop {
namespace {

std::optional<std::uint64_t> build_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  if (v.is_string()) return text_internal::parse_u64(v.get<std::string>());
  return std::nullopt;
}

template <typename Fn>
void each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (fn(line)) return;
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

}  // namespace

void forget_cli_version(const Cli& cli) {
  if (!cli.version_cache) return;
  std::lock_guard lock(cli.version_cache->mutex);
  cli.version_cache->answer.reset();
}

std::expected<std::string, std::string> get_cli_version(const Cli& cli, std::chrono::seconds limit) {
  {
    std::lock_guard lock(cli.version_cache->mutex);
    if (cli.version_cache->answer) return *cli.version_cache->answer;
  }
  if (runs_stopped(cli)) return std::unexpected(describe_cli_error(follow_error(FollowEnd::kStopped)));
  auto started = CountedChild::start(cli, cli.path, {"--version", "--json"});
  if (!started) {
    if (runs_stopped(cli)) return std::unexpected(describe_cli_error(follow_error(FollowEnd::kStopped)));
    return std::unexpected(describe_cli_error(CliRunError{CliRunError::Kind::kSpawn, started.error(), std::nullopt}));
  }
  Child* child = &started->child();
  // A question the tray's rounds, the overview and the components wait on: a program that hangs
  // or drips its answer is ended at the limit as any question is, and nothing is kept.
  LineReader reader(*child, LineReader::Utf8::kLossy);
  const std::optional<std::chrono::steady_clock::time_point> deadline = std::chrono::steady_clock::now() + limit;
  std::string answer;
  bool first = true;
  const FollowEnd end =
      follow_child(*child, reader, cli, deadline, [&](records::JsonLine& line) {
        // Many lines are held to the cap of one.
        if (answer.size() + line.size() > kMaxLineBytes) return false;
        if (!first) answer.push_back('\n');
        // An older program answers in plain words: the lines are kept as words and read again.
        answer += std::move(line).into_words();
        first = false;
        return true;
      });
  if (end != FollowEnd::kEnded) {
    log_line("tavrel --version " + std::string(follow_log_words(end)));
    return std::unexpected(describe_cli_error(follow_error(end)));
  }
  const auto code = child->wait();
  log_line(std::string("tavrel --version exit ") + (code ? "Some(" + std::to_string(*code) + ")" : "None"));
  // A program ended by a signal (a crash, a kill, a file replaced as it started) answers what it
  // printed, but that is not its answer for the process's life: the next question asks again.
  if (!code) return answer;
  std::lock_guard lock(cli.version_cache->mutex);
  cli.version_cache->answer = answer;
  return answer;
}

std::optional<CliVersion> parse_cli_version(std::string_view answer) {
  std::optional<CliVersion> found;
  each_line(answer, [&](std::string_view line) {
    auto parsed = parse_answer_line(records::JsonLine(std::string(line)));
    if (!parsed || !*parsed) return false;
    const std::optional<nlohmann::json>& value = *parsed;
    if (!value->is_object()) return false;
    auto data = value->find("data");
    if (data == value->end() || !data->is_object()) return false;
    auto version = data->find("version");
    if (version == data->end() || !version->is_string()) return false;
    CliVersion v{version->get<std::string>(), std::nullopt, true};
    if (auto iid = data->find("pipeline_iid"); iid != data->end()) v.build = build_of(*iid);
    found = std::move(v);
    return true;
  });
  if (found) return found;
  each_line(answer, [&](std::string_view line) {
    std::string_view t = trim_unicode_space(line);
    if (!t.starts_with("tavrel ")) return false;
    found = CliVersion{std::string(trim_unicode_space(t.substr(7))), std::nullopt, false};
    return true;
  });
  return found;
}

std::string_view version_release_part(std::string_view version) {
  return version.substr(0, version.find_first_of("-+"));
}

nlohmann::json split_cli_version_parts(const CliVersion& version) {
  nlohmann::json args{{"release", std::string(version_release_part(version.version))}};
  if (version.build) args["build"] = *version.build;
  return {{"key", version.build ? "build" : "release"}, {"args", std::move(args)}, {"title", version.version}};
}

CliVersion desktop_version() {
  const auto& id = build_identity();
  return CliVersion{std::string(id.version), id.pipeline_iid, true};
}

std::optional<ResultEnvelope> ask_cli_catalogue(bool ask, const Cli& cli) {
  if (!ask) return std::nullopt;
  auto run = run_cli(cli, {"describe"}, std::nullopt, std::chrono::seconds(120), {});
  if (!run) return std::nullopt;
  return *run;
}

}  // namespace tavrel::desktop
