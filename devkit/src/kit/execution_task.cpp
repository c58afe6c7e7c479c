/*
 * Turns a claim task into one exact byte string and hashes it, so that two parties holding equal
 * tasks reach equal digests. task_seal_text checks the delegation and the size limits first, then
 * passes one CanonicalWriter through the write overloads, which append to its shared buffer.
 * task_digest hashes that text and task_digest_matches compares the result with the stored value;
 * an empty optional from the first step passes through both as "no digest" and "no match". Key
 * order, separators and enum words are all part of the hashed bytes, so changing any of them
 * changes existing digests.
 */
#include "devkit/src/kit/execution_task.hpp"


#include <fmt/format.h>

#include "cli/src/base/text/hex.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/crypto/crypto.hpp"

namespace tavrel::kit {
namespace {

// Exclusive upper bound for revisions and generations: below 2^53 each integer has its own exact
// double, so a JSON reader that stores numbers as doubles loses nothing.
constexpr std::uint64_t kTaskTwoTo53 = 9007199254740992ull;

bool is_lower_hex(std::string_view s, std::size_t length) {
  if (s.size() != length) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Writes the canonical JSON; `ok_` turns false when a text cannot be written (not UTF-8).
class CanonicalWriter {
 public:
  std::string& out() { return out_; }
  bool ok() const { return ok_; }

  // Bad UTF-8 does not stop the writing: ok_ drops to false and stays there, and task_seal_text
  // discards the whole text at the end. Callers can therefore chain calls without checking each
  // one.
  void text(std::string_view s) {
    if (!is_valid_utf8(s)) ok_ = false;
    out_ += '"';
    for (char ch : s) {
      // Where char is signed, bytes from 0x80 up would be negative, fall below 0x20 and be
      // escaped. Unsigned, they reach the buffer unchanged, so "é" stays two raw bytes.
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"': out_ += "\\\""; break;
        case '\\': out_ += "\\\\"; break;
        case '\b': out_ += "\\b"; break;
        case '\t': out_ += "\\t"; break;
        case '\n': out_ += "\\n"; break;
        case '\f': out_ += "\\f"; break;
        case '\r': out_ += "\\r"; break;
        default:
          if (c < 0x20) out_ += fmt::format("\\u{:04x}", c);
          else out_ += ch;
      }
    }
    out_ += '"';
  }
  void number(std::uint64_t n) { out_ += std::to_string(n); }
  void raw(std::string_view s) { out_ += s; }
  void key(std::string_view k) {
    // The last byte tells whether this is the first key of an object. A string value that ends in
    // "{" cannot confuse it, because its closing quote comes after. Array elements get no comma
    // here; their writers add it.
    if (!out_.empty() && out_.back() != '{') out_ += ',';
    text(k);
    out_ += ':';
  }

 private:
  std::string out_;
  bool ok_ = true;
};

// These words are digested, so they must stay as spelled. In the two-way overloads a value other
// than the one tested takes the second word, so a new enumerator needs its own branch.
std::string_view word(AgentKind v) { return v == AgentKind::codex ? "codex" : "claude"; }
std::string_view word(ExecutionClaimRole v) { return v == ExecutionClaimRole::author ? "author" : "reviewer"; }
std::string_view word(ExecutionPublicationLens v) {
  return v == ExecutionPublicationLens::general ? "general" : "security-scope";
}
std::string_view word(ExecutionReviewVerdict v) { return v == ExecutionReviewVerdict::approve ? "approve" : "changes"; }
std::string_view word(ExecutionNativeProvider v) {
  switch (v) {
    case ExecutionNativeProvider::openai: return "openai";
    case ExecutionNativeProvider::anthropic: return "anthropic";
    case ExecutionNativeProvider::google: return "google";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  throw std::logic_error("unknown provider");
}

void write(CanonicalWriter& w, const ExecutionNativeAttestation& a) {
  w.raw("{");
  if (std::holds_alternative<AttestationUnknown>(a)) {
    // The comma operator runs left to right, so the key is in the buffer before its value.
    w.key("status"), w.text("unknown");
  } else if (const auto* p = std::get_if<AttestationPinnedConfig>(&a)) {
    w.key("status"), w.text("pinned_config");
    w.key("provider"), w.text(word(p->provider));
    w.key("model"), w.text(p->model);
    w.key("config_sha256"), w.text(p->config_sha256);
  } else {
    const auto& t = std::get<AttestationNativeTelemetry>(a);
    w.key("status"), w.text("native_telemetry");
    w.key("provider"), w.text(word(t.provider));
    w.key("model"), w.text(t.model);
    w.key("telemetry_sha256"), w.text(t.telemetry_sha256);
  }
  w.raw("}");
}

void write(CanonicalWriter& w, const ExecutionClaimProvenance& p) {
  w.raw("{");
  w.key("epoch"), w.text(p.epoch);
  w.key("run_id"), w.text(p.run_id);
  w.key("generation"), w.number(p.generation);
  w.key("nonce"), w.text(p.nonce);
  w.key("host"), w.text(p.host);
  w.key("agent"), w.text(word(p.agent));
  w.key("invocation"), w.text(p.invocation);
  w.key("task_sha256"), w.text(p.task_sha256);
  w.key("template_sha256"), w.text(p.template_sha256);
  w.key("attestation"), write(w, p.attestation);
  w.raw("}");
}

void write(CanonicalWriter& w, const ExecutionClaimContext& context) {
  w.raw("{");
  if (const auto* c = std::get_if<ContextInitialAuthor>(&context)) {
    w.key("kind"), w.text("initial_author");
    w.key("branch"), w.text(c->branch);
  } else if (const auto* f = std::get_if<ContextFixAuthor>(&context)) {
    w.key("kind"), w.text("fix_author");
    w.key("branch"), w.text(f->branch);
    w.key("merge_request_iid"), w.number(f->merge_request_iid);
    w.key("review_publication_id"), w.text(f->review_publication_id);
    w.key("expected_old_head"), w.text(f->expected_old_head);
    w.key("review_snapshot_sha256"), w.text(f->review_snapshot_sha256);
  } else {
    const auto& r = std::get<ContextReviewer>(context);
    w.key("kind"), w.text("reviewer");
    // Nests the author's provenance, which in turn nests its attestation, so a reviewer's digest
    // also covers who produced the work.
    w.key("author_provenance"), write(w, r.author_provenance);
    w.key("branch"), w.text(r.branch);
    w.key("merge_request_iid"), w.number(r.merge_request_iid);
    w.key("author_publication_id"), w.text(r.author_publication_id);
    w.key("lens"), w.text(word(r.lens));
  }
  w.raw("}");
}

void write(CanonicalWriter& w, const Finding& f) {
  w.raw("{");
  w.key("id"), w.text(f.id);
  w.key("path"), w.text(f.path);
  // The key is written even without a line number; a finding for a whole file gives "line":null
  // instead of dropping the field.
  w.key("line");
  if (f.line) w.number(*f.line);
  else w.raw("null");
  w.key("description"), w.text(f.description);
  w.key("fix"), w.text(f.fix);
  w.raw("}");
}

void write(CanonicalWriter& w, const ExecutionReviewSnapshot& r) {
  w.raw("{");
  w.key("head"), w.text(r.head);
  w.key("lens"), w.text(word(r.lens));
  w.key("verdict"), w.text(word(r.verdict));
  w.key("model"), w.text(r.model);
  // An empty list still gives "available":[]. The index test puts commas between elements: two
  // models give ["m-1","m-2"].
  w.key("available"), w.raw("[");
  for (std::size_t i = 0; i < r.available.size(); ++i) {
    if (i) w.raw(",");
    w.text(r.available[i]);
  }
  w.raw("]");
  w.key("note_id"), w.number(r.note_id);
  w.key("findings"), w.raw("[");
  for (std::size_t i = 0; i < r.findings.size(); ++i) {
    if (i) w.raw(",");
    write(w, r.findings[i]);
  }
  w.raw("]");
  w.raw("}");
}

}  // namespace

bool is_canonical_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Groups of 8, 4, 4, 4 and 12 digits put the dashes at these zero-based positions. The version
    // and variant digits are not examined.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> task_seal_text(const ExecutionClaimTask& task) {
  const ExecutionClaimReceipt& claim = task.claim;
  if (!claim.delegation || !claim.context) return std::nullopt;
  const ExecutionDelegationReceipt& d = *claim.delegation;
  if (!is_lower_hex(d.owner_key, 64) || !is_canonical_uuid(d.delegation_id)) return std::nullopt;
  // The delegation's revision is range-checked but not written below, so two valid revisions give
  // the same text.
  if (d.revision < 1 || d.revision >= kTaskTwoTo53) return std::nullopt;
  // size() counts bytes, not characters: 2048 two-byte letters fill the title limit.
  if (task.title.size() > 4096 || task.description.size() > 262144) return std::nullopt;

  CanonicalWriter w;
  w.raw("[");
  w.text(claim.epoch), w.raw(",");
  w.text(claim.run_id), w.raw(",");
  w.number(claim.project_id), w.raw(",");
  w.number(claim.issue_iid), w.raw(",");
  w.text(word(claim.role)), w.raw(",");
  w.text(claim.head), w.raw(",");
  w.text(claim.host), w.raw(",");
  w.number(claim.generation), w.raw(",");
  w.text(claim.nonce), w.raw(",");
  w.text(d.delegation_id), w.raw(",");
  w.text(d.owner_key), w.raw(",");
  w.text(word(task.agent)), w.raw(",");
  write(w, *claim.context), w.raw(",");
  // An absent review holds its place as null, so title and description keep their positions in the
  // array.
  if (task.review) write(w, *task.review);
  else w.raw("null");
  w.raw(",");
  w.text(task.title), w.raw(",");
  w.text(task.description);
  w.raw("]");
  if (!w.ok()) return std::nullopt;
  // out() returns a reference, so the move hands the buffer over without copying; the writer is
  // not used afterwards.
  return std::move(w.out());
}

std::optional<std::string> task_digest(const ExecutionClaimTask& task) {
  const auto input = task_seal_text(task);
  if (!input) return std::nullopt;
  return sha256_hex(*input);
}

bool task_digest_matches(const ExecutionClaimTask& task) {
  const auto digest = task_digest(task);
  // The first operand guards the dereference. An empty sha256 cannot match, since a digest has 64
  // digits.
  return digest && *digest == task.sha256;
}

bool is_hex_id32(std::string_view text) { return is_lower_hex(text, 32); }

bool validate_claim_transition(const ExecutionClaimTransition& t) {
  // Zero is refused as well as 2^53 and above, so a field left at its default of 0 fails.
  auto in_range = [](std::uint64_t n) { return n >= 1 && n < kTaskTwoTo53; };
  return is_canonical_uuid(t.expected_epoch) && is_canonical_uuid(t.request_id) && is_canonical_uuid(t.nonce) &&
         in_range(t.expected_generation) && in_range(t.expected_revision) &&
         (!t.invocation || is_hex_id32(*t.invocation));
}

}  // namespace tavrel::kit
