#include "cli/src/services/dev_run/dev_output.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {

namespace {

// Keeps a trimmed, non-blank line (its first 120 characters) among the last 3 of a service.
void remember_recent_line(std::vector<std::string>& recent, std::string_view line) {
  recent.emplace_back(first_utf8_chars(trim_unicode_space(line), 120));
  if (recent.size() > 3) recent.erase(recent.begin());
}

}  // namespace

std::size_t DevOutputQueue::queue_from(SupervisedChild& child, const Redactor& masker, std::size_t service,
                                       std::vector<std::string>& recent) {
  child.take_stream_lines(taken_);
  queue(taken_, masker, service, recent);
  return taken_.size();
}

void DevOutputQueue::queue(const ChildLines& lines, const Redactor& masker, std::size_t service,
                           std::vector<std::string>& recent) {
  if (records_.empty()) records_.resize(kDevLogQueued);
  // Where the batch's last three lines that are not blank are: only those become recent lines.
  std::array<std::size_t, 3> shown_last{};
  std::size_t not_blank = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    masked_.clear();
    mask_service_line_into(masker, lines[i].text, masked_);
    if (!trim_unicode_space(masked_).empty()) shown_last[not_blank++ % shown_last.size()] = i;
    Record* slot = nullptr;
    if (count_ == kDevLogQueued) {
      slot = &records_[head_];
      head_ = (head_ + 1) % kDevLogQueued;
      ++skipped_;
    } else {
      slot = &records_[(head_ + count_) % kDevLogQueued];
      ++count_;
    }
    slot->line.assign(utf8_cut(masked_, kDevLogLineBytes));
    slot->from_stderr = lines[i].from_stderr;
    slot->service = service;
  }
  for (std::size_t k = not_blank > shown_last.size() ? not_blank - shown_last.size() : 0; k < not_blank; ++k) {
    masked_.clear();
    mask_service_line_into(masker, lines[shown_last[k % shown_last.size()]].text, masked_);
    remember_recent_line(recent, masked_);
  }
}

void DevOutputQueue::append(Output& out, const std::vector<std::string>& services, bool flush_all,
                            std::chrono::steady_clock::time_point now) {
  if (last_) {
    const double seconds = std::chrono::duration<double>(now - *last_).count();
    if (seconds > 0)
      allowance_ = std::min<double>(kDevLogSavedUp, allowance_ + seconds * static_cast<double>(kDevLogPerSecond));
  }
  last_ = now;
  std::size_t count = count_;
  if (!flush_all) count = std::min(count, static_cast<std::size_t>(allowance_));
  const Output::Batch batch(out);
  for (std::size_t i = 0; i < count; ++i) {
    const Record& record = records_[head_];
    head_ = (head_ + 1) % kDevLogQueued;
    --count_;
    nlohmann::json args{{"service", record.service < services.size() ? services[record.service] : std::string()},
                        {"stream", record.from_stderr ? "stderr" : "stdout"},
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
