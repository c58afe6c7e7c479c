#include "cli/src/services/connect_shared/agent_lines.hpp"

#include <algorithm>
#include <cstring>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_line.hpp"
#include "cli/src/base/store/read_only_folder.hpp"
#include "cli/src/base/text/quoted.hpp"

namespace tavrel {
namespace {
constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
}  // namespace

AgentFile::AgentFile(std::filesystem::path base, std::vector<std::string> parts, bool follow_folders,
                     std::optional<std::uint64_t> written_at)
    : base_(std::move(base)), parts_(std::move(parts)), follow_folders_(follow_folders), written_at_(written_at) {
  std::filesystem::path path = base_;
  for (const std::string& part : parts_) path /= part;
  path_ = HeldPlace(std::move(path));
}

std::optional<ReadOnlyFile> AgentFile::open() const {
  if (parts_.empty()) return std::nullopt;
  std::optional<ReadOnlyFolder> folder = ReadOnlyFolder::open(base_);
  for (std::size_t i = 0; folder && i + 1 < parts_.size(); ++i) folder = folder->folder(parts_[i], follow_folders_);
  if (!folder) return std::nullopt;
  return folder->file(parts_.back());
}

AgentFileLines::AgentFileLines(const AgentFile& file, AgentLineSkipped skipped, AgentFileSpan span)
    : path_(file.path()), on_skip_(std::move(skipped)), file_(file.open()) {
  if (!file_) return;
  const std::uint64_t size = file_->size();
  switch (span.kind_) {
    case AgentFileSpan::Kind::kHead:
      end_ = std::min(size, span.bytes_);
      break;
    case AgentFileSpan::Kind::kTail: {
      std::uint64_t bytes = span.bytes_;
      if (span.budget_ != nullptr) {
        budget_ = span.budget_;
        bytes = std::min(bytes, budget_->left());
        if (bytes < std::min(size, span.bytes_) && on_skip_)
          on_skip_(tavrel::quoted(path_.string()) + " read from byte " + std::to_string(size - bytes) + " of " +
                   std::to_string(size) + ": the " + std::to_string(budget_->pass_bytes()) +
                   " bytes allowed for these agents' files are spent");
      }
      end_ = size;
      offset_ = size > bytes ? size - bytes : 0;
      tail_ = offset_ > 0;
      if (offset_ > 0) {
        // The tail begins with a whole line only where the byte before it ends one.
        char before = 0;
        if (!file_->read_at(offset_ - 1, 1, &before)) end_ = offset_;
        drop_partial_ = before != '\n';
      }
      break;
    }
    case AgentFileSpan::Kind::kBudget:
      budget_ = span.budget_;
      end_ = std::min(size, budget_->file_bytes());
      break;
  }
  line_begin_ = offset_;
}

void AgentFileLines::say_cut() {
  // Only a reading within a budget ends short of the file unasked: the others read the span they
  // named, and a tail told where it began.
  if (budget_ == nullptr || tail_ || !file_ || end_ >= file_->size() || !on_skip_) return;
  const std::string why = end_ >= budget_->file_bytes()
                              ? "the loop reads at most " + std::to_string(budget_->file_bytes()) + " bytes of one agent's file"
                              : "the pass's " + std::to_string(budget_->pass_bytes()) + " bytes for agents' files are spent";
  on_skip_(tavrel::quoted(path_.string()) + " read to byte " + std::to_string(end_) + " of " +
           std::to_string(file_->size()) + ": " + why);
}

bool AgentFileLines::refill() {
  at_ = got_ = 0;
  if (!file_) return false;
  std::uint64_t room = offset_ < end_ ? end_ - offset_ : 0;
  if (budget_ != nullptr && room > budget_->left()) {
    room = budget_->left();
    if (room == 0) end_ = offset_;
  }
  if (room == 0) {
    say_cut();
    return false;
  }
  if (block_.empty()) block_.resize(kBlockBytes);
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(block_.size(), room));
  // A file cut short while it is read ends where it was cut.
  if (!file_->read_at(offset_, want, block_.data())) {
    end_ = offset_;
    return false;
  }
  if (budget_ != nullptr) budget_->spend(want);
  offset_ += want;
  got_ = want;
  return true;
}

void AgentFileLines::skip_line(std::uint64_t begin) {
  ++skipped_;
  overlong_ = false;
  if (!on_skip_) return;
  // A tail's lines are counted from where it begins: its line is named by its place instead.
  const std::string which = tail_ ? "the line at byte " + std::to_string(begin) : "line " + std::to_string(line_number_);
  on_skip_(which + " of " + tavrel::quoted(path_.string()) + " passed over: longer than " +
           std::to_string(kAgentLineBytes) + " bytes");
}

void AgentFileLines::keep_pending(const char* start, std::size_t length) {
  // A line grows by doubling, but never past the cap of a line: a line of the cap costs the cap,
  // not twice it.
  const std::size_t need = pending_.size() + length;
  if (need > pending_.capacity()) {
    std::size_t room = std::max(need, 2 * pending_.capacity());
    // The last step takes the whole cap at once rather than a few bytes short of it.
    if (room > kAgentLineBytes / 2) room = kAgentLineBytes;
    pending_.reserve(room);
  }
  pending_.append(start, length);
}

std::optional<std::string_view> AgentFileLines::next() {
  pending_.clear();
  while (!ended_) {
    if (at_ == got_ && !refill()) {
      ended_ = true;
      // A tail without a line end holds no whole line.
      if (drop_partial_) break;
      // The last line, without a line end.
      if (overlong_) {
        ++line_number_;
        skip_line(line_begin_);
        break;
      }
      if (pending_.empty()) break;
      ++line_number_;
      return std::string_view(pending_);
    }
    const std::uint64_t block_start = offset_ - got_;
    const char* start = block_.data() + at_;
    const auto* end = static_cast<const char*>(std::memchr(start, '\n', got_ - at_));
    const std::size_t length = end ? static_cast<std::size_t>(end - start) : got_ - at_;
    at_ += length + (end ? 1 : 0);
    if (drop_partial_) {
      if (end) {
        drop_partial_ = false;
        line_begin_ = block_start + at_;
      }
      continue;
    }
    if (!overlong_ && pending_.size() + length > kAgentLineBytes) {
      overlong_ = true;
      std::string().swap(pending_);
    }
    if (!end) {
      if (!overlong_) keep_pending(start, length);
      continue;
    }
    ++line_number_;
    const std::uint64_t begin = line_begin_;
    line_begin_ = block_start + at_;
    if (overlong_) {
      skip_line(begin);
      continue;
    }
    // A line wholly inside the block is handed over where it lies.
    if (pending_.empty()) return std::string_view(start, length);
    keep_pending(start, length);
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
