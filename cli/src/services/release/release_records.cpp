/*
 * Converts release manifests, promotion receipts and pending promotions between JSON text and
 * structs. Reading goes through `read_text`, which runs the record's decoder and turns a failure
 * into a message; the larger decoders call the smaller ones, so a pending promotion contains a
 * receipt, and a receipt two signed releases. Writing builds ordered JSON from the same nesting
 * and prints it in one common layout. Only the shape is checked here: signatures, digests and
 * format numbers are passed on unjudged.
 */
#include "cli/src/services/release/release_records.hpp"

#include <nlohmann/json.hpp>

#include "cli/src/base/records/record_reader.hpp"

namespace tavrel {
namespace {

using records::Node;
using records::ObjectReader;

// Unknown keys are refused, unlike in the release notes, so a new manifest key needs a field here
// before a manifest that carries it can be read.
std::optional<ReleaseManifest> decode_manifest(const Node& node) {
  ObjectReader r(node, "ReleaseManifest");
  r.deny_unknown();
  ReleaseManifest m;
  m.format = r.required<std::uint32_t>("format");
  m.project = r.required<std::string>("project");
  m.channel = r.required<std::string>("channel");
  m.source_ref = r.required<std::string>("source_ref");
  m.source_sha = r.required<std::string>("source_sha");
  m.first_parent_ancestors = r.required<std::vector<std::string>>("first_parent_ancestors");
  m.pipeline_iid = r.required<std::uint64_t>("pipeline_iid");
  m.pipeline_url = r.required<std::string>("pipeline_url");
  m.version = r.required<std::string>("version");
  m.assets = r.required<std::map<std::string, std::string>>("assets");
  return r.finish(std::move(m));
}

// The manifest stays a string and is not decoded in place. The checksums cover its exact bytes,
// which decoding and printing it again could change.
std::optional<SignedRelease> decode_signed_release(const Node& node) {
  ObjectReader r(node, "SignedRelease");
  r.deny_unknown();
  SignedRelease s;
  s.manifest = r.required<std::string>("manifest");
  s.sums = r.required<std::string>("sums");
  s.signature = r.required<std::string>("signature");
  return r.finish(std::move(s));
}

std::optional<PromotionEvent> decode_event(const Node& node) {
  ObjectReader r(node, "PromotionEvent");
  r.deny_unknown();
  PromotionEvent e;
  e.action = r.required<std::string>("action");
  e.source_sha = r.required<std::string>("source_sha");
  e.pipeline_iid = r.required<std::uint64_t>("pipeline_iid");
  // `optional_text` writes a missing reason as null, so this read has to accept null as none.
  e.reason = r.optional<std::string>("reason");
  e.at_unix_secs = r.required<std::uint64_t>("at_unix_secs");
  return r.finish(std::move(e));
}

// Both releases use the same decoder and are equally required, even when they are the same
// release. A fault in either, or in one event of the history, fails the receipt.
std::optional<PromotionReceipt> decode_receipt(const Node& node) {
  ObjectReader r(node, "PromotionReceipt");
  r.deny_unknown();
  PromotionReceipt p;
  p.format = r.required<std::uint32_t>("format");
  p.installed = r.required("installed", decode_signed_release);
  p.high_water = r.required("high_water", decode_signed_release);
  p.action = r.required<std::string>("action");
  p.reason = r.optional<std::string>("reason");
  p.history = r.required("history", [](const Node& n) { return records::decode_sequence(n, decode_event); });
  return r.finish(std::move(p));
}

// The receipt is decoded by the same function as a receipt file, so a change to its keys applies
// to both records at once.
std::optional<PendingPromotion> decode_pending(const Node& node) {
  ObjectReader r(node, "PendingPromotion");
  r.deny_unknown();
  PendingPromotion p;
  p.format = r.required<std::uint32_t>("format");
  p.previous_digest = r.optional<std::string>("previous_digest");
  p.target_digest = r.required<std::string>("target_digest");
  p.receipt = r.required("receipt", decode_receipt);
  return r.finish(std::move(p));
}

// Keeps the key with a null value instead of dropping it, so the records always show the same
// keys.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// These names must match `decode_signed_release`: it refuses unknown keys, so a renamed one would
// make the program's own receipts unreadable.
nlohmann::ordered_json evidence_json(const SignedRelease& release) {
  return {{"manifest", release.manifest}, {"sums", release.sums}, {"signature", release.signature}};
}

// The keys come out in the order written here, as `ordered_json` keeps insertion order. A new
// field has to be added here and in `decode_receipt` together.
nlohmann::ordered_json receipt_json(const PromotionReceipt& receipt) {
  nlohmann::ordered_json history = nlohmann::ordered_json::array();
  for (const PromotionEvent& e : receipt.history)
    history.push_back({{"action", e.action},
                       {"source_sha", e.source_sha},
                       {"pipeline_iid", e.pipeline_iid},
                       {"reason", optional_text(e.reason)},
                       {"at_unix_secs", e.at_unix_secs}});
  return {{"format", receipt.format},
          {"installed", evidence_json(receipt.installed)},
          {"high_water", evidence_json(receipt.high_water)},
          {"action", receipt.action},
          {"reason", optional_text(receipt.reason)},
          {"history", std::move(history)}};
}

// With `replace`, a byte that is not valid UTF-8, say FF in a reason, is written as U+FFFD; the
// default handler would throw and no record would be produced. Other non-ASCII text is written as
// it is, not escaped.
std::string record_text(const nlohmann::ordered_json& value) {
  return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

// `decode` returns an optional, and its `value_type` becomes the success type: with
// `decode_receipt` the result is a `PromotionReceipt` or a message.
template <class Fn>
auto read_text(std::string_view text, Fn&& decode)
    -> std::expected<typename std::invoke_result_t<Fn&, const Node&>::value_type, std::string> {
  auto record = records::read_json_record(text, std::forward<Fn>(decode));
  if (!record) return std::unexpected(record.error().placed());
  return std::move(*record);
}

}  // namespace

// Success says that the keys and types fit, not that the manifest is signed or its format
// supported.
std::expected<ReleaseManifest, std::string> read_release_manifest(std::string_view text) {
  return read_text(text, decode_manifest);
}

std::expected<PromotionReceipt, std::string> read_promotion_receipt(std::string_view text) {
  return read_text(text, decode_receipt);
}

std::expected<PendingPromotion, std::string> read_pending_promotion_text(std::string_view text) {
  return read_text(text, decode_pending);
}

std::string promotion_receipt_text(const PromotionReceipt& receipt) { return record_text(receipt_json(receipt)); }

// Embeds the receipt as an object through the same `receipt_json` as the receipt file, so it can
// be read back with `decode_receipt`.
std::string pending_promotion_text(const PendingPromotion& pending) {
  return record_text({{"format", pending.format},
                      {"previous_digest", optional_text(pending.previous_digest)},
                      {"target_digest", pending.target_digest},
                      {"receipt", receipt_json(pending.receipt)}});
}

}  // namespace tavrel
