#pragma once
// What a reviewer agent is told: its brief when it starts (the contract, the target, the
// checklist, its lens, the verdict line it must write and the pinned review protocol), the shorter
// prompt when the author pushes a new head, and the verdict tail both ask it to copy.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cli/src/issues/review/review_verdicts.hpp"

namespace tavrel {

/// The pinned review protocol of the repository the loop works on: the Git blob id of its
/// `portal/cli/prompts/review-protocol.md` and the SHA-256 of that blob.
inline constexpr std::string_view kReviewProtocolBlobId = "d7fc14cd580be5fdb0af5be6da342a2cd0ff935a";
inline constexpr std::string_view kReviewProtocolSha256 =
    "62b796d3d6dd95a33377de7f6f1a27486842dfd8df0d2bc33a0c405ad9708025";

/// What the reviewer brief is filled with.
struct ReviewerPromptInput {
  std::string project;
  std::uint64_t iid = 0;
  std::string title;
  std::string url;
  std::string owner;
  std::vector<std::string> paths;
  std::string kind;
  std::string author_kind;
  std::string reviewer_user;
  std::uint64_t mr_iid = 0;
  std::string mr_url;
  std::string sha;
  std::string body;
  std::string reviewer_model;
  std::vector<std::string> available;
  std::uint32_t round = 1;
  std::uint32_t max_rounds = 1;
  Lens lens = Lens::kGeneral;
  bool local_delivery = false;
};

/// The reviewer template as it is filled (its first line is the contract version).
std::string_view reviewer_template();
/// The text after "contract:" on the template's first line, trimmed; "v?" without that line.
std::string reviewer_contract_version();
/// " model=<id> lens=<lens> available=<vendors joined by ,|none>".
std::string reviewer_verdict_tail(std::string_view model, Lens lens, const std::vector<std::string>& available);
/// The brief: each placeholder replaced in a fixed order, the issue block last, so that
/// placeholder-like text inside the issue reaches the reviewer as written.
std::string compose_reviewer_prompt(const ReviewerPromptInput& input);
/// The one-line prompt for a new head in a running reviewer's tab.
std::string reviewer_reprompt_text(std::string_view head, std::uint32_t round, std::uint32_t max_rounds,
                                   std::string_view tail);

}  // namespace tavrel
