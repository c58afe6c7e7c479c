// `logs`: one answer oldest line first, or `--follow`: poll, print each new line once, until the
// time runs out or Ctrl-C. What an application logged is masked in the JSON answer and records as
// on the terminal: a token it printed reaches neither.

#include <algorithm>
#include <limits>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/observe/observe.hpp"

namespace tavrel {

namespace {

using nlohmann::json;

// Waits are cut into slices so that Ctrl-C ends a wait soon.
constexpr std::chrono::milliseconds kWaitSlice{200};

const json* lines_of(const json& answer) {
  if (!answer.is_object()) return nullptr;
  auto it = answer.find("lines");
  return it != answer.end() && it->is_array() ? &*it : nullptr;
}

bool truncated(const json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("truncated");
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// Waits one interval; false when Ctrl-C came first.
bool wait_interval(FollowHost& host, std::chrono::milliseconds interval) {
  auto left = interval;
  while (left.count() > 0) {
    if (host.stop_requested && host.stop_requested()) return false;
    const auto slice = std::min(left, kWaitSlice);
    host.clock.sleep_for(slice);
    left -= slice;
  }
  return !(host.stop_requested && host.stop_requested());
}

}  // namespace

std::uint64_t print_new_log_lines(Output& out, const json& answer, FollowMemory& memory) {
  const json* lines = lines_of(answer);
  if (!lines) return 0;
  std::uint64_t printed = 0;
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) {
    if (!memory.seen.insert(it->dump()).second) continue;
    if (out.is_json()) {
      out.emit_data_record("log", masked_texts(*it));
    } else {
      out.write_human(Output::Stream::out, format_log_line(*it));
    }
    ++printed;
    if (it->is_object()) {
      auto time = it->find("_time");
      if (time != it->end() && time->is_string()) memory.cursor = time->get<std::string>();
    }
  }
  out.stdout_writer().flush();
  return printed;
}

Outcome query_logs(const LogsArgs& args, Output& out, const ObserveFetch& fetch, FollowHost& host) {
  auto first = fetch(build_logs_query(args, args.since, std::nullopt));
  if (!first) return std::unexpected(std::move(first.error()));
  if (!args.follow) {
    std::string text;
    if (const json* lines = lines_of(*first))
      for (auto it = lines->rbegin(); it != lines->rend(); ++it) text += format_log_line(*it);
    if (truncated(*first)) {
      text += "(more lines: narrow --since or add filters)\n";
    } else if (text.empty()) {
      text = "no log lines\n";
    }
    return out.emit_result(masked_texts(*first), text);
  }

  FollowMemory memory;
  std::uint64_t lines = print_new_log_lines(out, *first, memory);
  std::uint64_t polls = 1;
  const std::uint64_t interval = std::max<std::uint64_t>(host.interval_secs, 1);
  // A `--for` beyond what the clock can hold means no deadline rather than an overflow.
  const auto start = host.clock.steady_now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::steady_clock::time_point::max() - start);
  const std::optional<std::chrono::steady_clock::time_point> deadline =
      args.follow_for < static_cast<std::uint64_t>(room.count())
          ? std::optional(start + std::chrono::seconds(args.follow_for))
          : std::nullopt;
  const std::string quiet_since = std::to_string(interval + 5) + "s";
  std::string ended;
  while (true) {
    if (!wait_interval(host, std::chrono::seconds(std::min(interval, kLongestWaitSeconds)))) {
      ended = "interrupted";
      break;
    }
    if (deadline && host.clock.steady_now() >= *deadline) {
      ended = "for";
      break;
    }
    auto answer = memory.cursor ? fetch(build_logs_query(args, std::nullopt, memory.cursor))
                                : fetch(build_logs_query(args, quiet_since, std::nullopt));
    if (!answer) return std::unexpected(std::move(answer.error()));
    ++polls;
    if (memory.seen.size() > memory.limit) memory.seen.clear();
    lines += print_new_log_lines(out, *answer, memory);
  }
  const json summary{{"ended", ended}, {"lines", lines}, {"polls", polls}};
  return out.emit_result(summary, "(" + std::to_string(lines) + " lines, " + ended + ")\n");
}

}  // namespace tavrel
