#include "cli/src/services/connect_shared/agent_lines.hpp"

#include <algorithm>
#include <cstring>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_line.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {
namespace {
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
}  // namespace

AgentFileLines::AgentFileLines(const std::filesystem::path& file, AgentLineSkipped skipped, std::uint64_t allowance)
    : path_(file), on_skip_(std::move(skipped)), file_(ReadOnlyFile::open(file, false)) {
  if (file_) end_ = std::min(file_->size(), allowance);
}

bool AgentFileLines::refill() {
  at_ = got_ = 0;
  if (!file_ || offset_ >= end_) return false;
  if (block_.empty()) block_.resize(kBlockBytes);
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block_.size(), end_ - offset_));
  // A file cut short while it is read ends where it was cut.
  if (!file_->read_at(offset_, want, block_.data())) {
    end_ = offset_;
    return false;
  }
  offset_ += want;
  got_ = want;
  return true;
}

void AgentFileLines::skip_line() {
  ++skipped_;
  overlong_ = false;
  if (on_skip_)
    on_skip_("line " + std::to_string(line_number_) + " of " + tavrel::quoted(path_.string()) + " passed over: longer than " +
             std::to_string(kAgentLineBytes) + " bytes");
}

std::optional<std::string_view> AgentFileLines::next() {
  pending_.clear();
  while (!ended_) {
    if (at_ == got_ && !refill()) {
      ended_ = true;
      // The last line, without a line end.
      if (overlong_) {
        ++line_number_;
        skip_line();
        break;
      }
      if (pending_.empty()) break;
      ++line_number_;
      return std::string_view(pending_);
    }
    const char* start = block_.data() + at_;
    const auto* end = static_cast<const char*>(std::memchr(start, '\n', got_ - at_));
    const std::size_t length = end ? static_cast<std::size_t>(end - start) : got_ - at_;
    at_ += length + (end ? 1 : 0);
    if (!overlong_ && pending_.size() + length > kAgentLineBytes) {
      overlong_ = true;
      std::string().swap(pending_);
    }
    if (!end) {
      if (!overlong_) pending_.append(start, length);
      continue;
    }
    ++line_number_;
    if (overlong_) {
      skip_line();
      continue;
    }
    // A line wholly inside the block is handed over where it lies.
    if (pending_.empty()) return std::string_view(start, length);
    pending_.append(start, length);
    return std::string_view(pending_);
  }
  return std::nullopt;
}

AgentLineSkipped warn_skipped_lines(Output& out) {
  return [&out](std::string warning) { out.emit_warning(std::move(warning)); };
}

std::optional<nlohmann::json> agent_line_json(std::string_view line) {
  auto value = records::read_json_line(records::JsonLine(std::string(line)));
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace tavrel
