#include "cli/src/services/dev_run/dev_output.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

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

std::string_view DevOutputQueue::masked_record(std::string_view line) {
  masked_.clear();
  mask_service_line_into(masker_, line, masked_);
  return utf8_cut(masked_, kDevLogLineBytes);
}

void DevOutputQueue::mask_waiting() {
  for (std::size_t i = 0; i < count_; ++i) {
    Record& record = records_[(head_ + i) % kDevLogQueued];
    if (record.masked) continue;
    record.line.assign(masked_record(record.line));
    record.masked = true;
  }
}

void DevOutputQueue::queue(const ChildLines& lines, const Redactor& masker, std::size_t service,
                           std::vector<std::string>& recent) {
  if (records_.empty()) records_.resize(kDevLogQueued);
  if (masker.known_values() != masker_.known_values()) {
    // The lines that wait were printed while the old secrets held: they keep those masks.
    mask_waiting();
    masker_ = masker;
  }
  // Of a batch longer than the queue only its last lines can still be shown: the earlier ones
  // are counted as dropped without a copy.
  const std::size_t first_kept = lines.size() > kDevLogQueued ? lines.size() - kDevLogQueued : 0;
  skipped_ += first_kept;
  for (std::size_t i = first_kept; i < lines.size(); ++i) {
    Record* slot = nullptr;
    if (count_ == kDevLogQueued) {
      slot = &records_[head_];
      head_ = (head_ + 1) % kDevLogQueued;
      ++skipped_;
    } else {
      slot = &records_[(head_ + count_) % kDevLogQueued];
      ++count_;
    }
    const ChildLine line = lines[i];
    // A line longer than a record is masked whole now, so that only its cut is kept; masking
    // may lengthen a line, so a shorter one is kept whole until it is shown.
    slot->masked = line.text.size() > kDevLogLineBytes;
    if (slot->masked) slot->line.assign(masked_record(line.text));
    else slot->line.assign(line.text);
    slot->from_stderr = line.from_stderr;
    slot->service = service;
  }
  // The batch's last three lines that are not blank once masked become recent lines, from the
  // end back: only those are masked for it.
  std::array<std::string, 3> last;
  std::size_t found = 0;
  for (std::size_t i = lines.size(); i > 0 && found < last.size(); --i) {
    masked_.clear();
    mask_service_line_into(masker_, lines[i - 1].text, masked_);
    if (!trim_unicode_space(masked_).empty()) last[found++] = masked_;
  }
  for (std::size_t k = found; k > 0; --k) remember_recent_line(recent, last[k - 1]);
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
    const std::string_view line = record.masked ? std::string_view(record.line) : masked_record(record.line);
    nlohmann::json args{{"service", record.service < services.size() ? services[record.service] : std::string()},
                        {"stream", record.from_stderr ? "stderr" : "stdout"},
                        {"line", line}};
    if (skipped_ > 0) {
      args["skipped"] = skipped_;
      skipped_ = 0;
    }
    out.emit_keyed_step("dev.log", args, line);
  }
  if (!flush_all) allowance_ -= static_cast<double>(count);
}

bool key_names_a_secret(std::string_view key) { return is_secret_key_name(key, {}); }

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
