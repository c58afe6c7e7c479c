#include "cli/src/services/dev_run/dev_output.hpp"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {

std::string DevOutputQueue::queue(const ChildLine& line, const Redactor& masker, std::size_t service) {
  std::string masked = mask_output_line(redact_secret_matches(masker, line.text));
  if (records_.size() >= kDevLogQueued) {
    records_.pop_front();
    ++skipped_;
  }
  records_.push_back(
      Record{std::string(utf8_cut(masked, kDevLogLineBytes)), line.from_stderr ? "stderr" : "stdout", service});
  return masked;
}

void DevOutputQueue::append(Output& out, const std::vector<std::string>& services, bool flush_all,
                            std::chrono::steady_clock::time_point now) {
  if (last_) {
    const double seconds = std::chrono::duration<double>(now - *last_).count();
    if (seconds > 0)
      allowance_ = std::min<double>(kDevLogSavedUp, allowance_ + seconds * static_cast<double>(kDevLogPerSecond));
  }
  last_ = now;
  std::size_t count = records_.size();
  if (!flush_all) count = std::min(count, static_cast<std::size_t>(allowance_));
  for (std::size_t i = 0; i < count; ++i) {
    Record record = std::move(records_.front());
    records_.pop_front();
    nlohmann::json args{{"service", record.service < services.size() ? services[record.service] : std::string()},
                        {"stream", record.stream},
                        {"line", record.line}};
    if (skipped_ > 0) {
      args["skipped"] = skipped_;
      skipped_ = 0;
    }
    out.emit_keyed_step("dev.log", args, record.line);
  }
  if (!flush_all) allowance_ -= static_cast<double>(count);
}

bool key_names_a_secret(std::string_view key) {
  const std::string lowered = ascii_lower(key);
  for (const char* word : {"password", "passwd", "pwd", "secret", "token"})
    if (lowered.find(word) != std::string::npos) return true;
  return false;
}

void remember_recent_lines(std::vector<std::string>& recent, std::string_view line) {
  const std::string_view trimmed = trim_unicode_space(line);
  if (trimmed.empty()) return;
  recent.emplace_back(first_utf8_chars(trimmed, 120));
  if (recent.size() > 3) recent.erase(recent.begin());
}

std::string child_end_text(const std::optional<ChildEnd>& end) {
  if (!end) return "still running";
  // A negative code is a Windows status such as 0xc000013a (ended by Ctrl-C): its 32 bits in hex.
  if (end->exit_code)
    return *end->exit_code >= 0 ? "exit code: " + std::to_string(*end->exit_code)
                                : fmt::format("exit code: 0x{:08x}", static_cast<std::uint32_t>(*end->exit_code));
  return "signal " + std::to_string(end->signal);
}

std::string last_lines_message(std::string message, const std::vector<std::string>& lines) {
  if (lines.empty()) return message;
  return message + "; its last lines: " + join_texts(lines, " | ");
}

}  // namespace tavrel
