/*
 * Sorts a change's lines into production, tests, docs, moved and deleted, and turns those counts
 * into one review size. count_review_lines classes each file by its path and fills the buckets,
 * which review_lines then weighs; change_totals is a separate raw count that keeps lockfiles in.
 * Sums go through add_sat, so a huge count stays at the 64-bit maximum and can't wrap to a small
 * one.
 */
#include "cli/src/issues/gate_changes.hpp"

#include <algorithm>
#include <limits>

namespace tavrel {
namespace {

std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  // Comparing with max - b can't overflow, whereas a + b could wrap before it was tested.
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_lockfile(std::string_view path) {
  const auto name = file_name(path);
  return name == "package-lock.json" || name == "pnpm-lock.yaml" || name == "Cargo.lock";
}

bool is_review_test_path(std::string_view path) {
  if (path.starts_with("tests/") || path.find("/tests/") != std::string_view::npos) return true;
  if (path.starts_with("testdata/") || path.find("/testdata/") != std::string_view::npos) return true;
  const auto name = file_name(path);
  // Cuts the name at its first dot, so a_test.go and a_test.pb.cc both match while test.py
  // doesn't.
  if (name.substr(0, name.find('.')).ends_with("_test")) return true;
  return name.size() >= 5 && name.starts_with("test_") && name.ends_with(".py");
}

bool is_review_docs_path(std::string_view path) {
  // Tests win over docs: docs/tests/x.md is a test.
  if (is_review_test_path(path)) return false;
  return (path.size() >= 5 && path.starts_with("docs/")) || (path.size() >= 3 && path.ends_with(".md"));
}

ReviewLineCounts count_review_lines(const std::vector<ChangedFile>& changes) {
  ReviewLineCounts counts;
  for (const auto& file : changes) {
    if (is_lockfile(file.path)) continue;
    const std::uint64_t lines = add_sat(file.added, file.removed);
    // A deleted file goes to its own bucket whatever its path, and review_lines leaves that bucket
    // out.
    if (file.deleted_file) {
      counts.deleted = add_sat(counts.deleted, lines);
      continue;
    }
    // The cap keeps lines - moved from wrapping below zero: 80 changed lines with 100 reported as
    // moved give 80 moved and 0 for the bucket.
    const std::uint64_t moved = std::min(lines, file.moved);
    counts.moved = add_sat(counts.moved, moved);
    std::uint64_t& bucket = is_review_test_path(file.path)   ? counts.tests
                            : is_review_docs_path(file.path) ? counts.docs
                                                             : counts.production;
    bucket = add_sat(bucket, lines - moved);
  }
  return counts;
}

std::uint64_t review_lines(const ReviewLineCounts& counts) {
  const std::uint64_t quarter_base = add_sat(counts.tests, counts.docs);
  // Rounds up without adding 3 first, which could overflow: 3 test and 2 docs lines make 5, so 1 +
  // 1 = 2.
  const std::uint64_t quarter = quarter_base / 4 + (quarter_base % 4 != 0 ? 1 : 0);
  return add_sat(counts.production, quarter);
}

ChangeTotals change_totals(const std::vector<ChangedFile>& changes) {
  ChangeTotals totals;
  for (const auto& file : changes) {
    const std::uint64_t lines = add_sat(file.added, file.removed);
    totals.total = add_sat(totals.total, lines);
    if (is_lockfile(file.path)) totals.lockfile = add_sat(totals.lockfile, lines);
  }
  return totals;
}

}  // namespace tavrel
