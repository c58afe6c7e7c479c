#include "cli/src/services/release/release_records.hpp"

#include "cli/src/base/records/record_reader.hpp"

namespace tavrel {
namespace {

using records::Node;
using records::ObjectReader;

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
  e.reason = r.optional<std::string>("reason");
  e.at_unix_secs = r.required<std::uint64_t>("at_unix_secs");
  return r.finish(std::move(e));
}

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

template <class Fn>
auto read_text(std::string_view text, Fn&& decode)
    -> std::expected<typename std::invoke_result_t<Fn&, const Node&>::value_type, std::string> {
  auto record = records::read_json_record(text, std::forward<Fn>(decode));
  if (!record) return std::unexpected(record.error().placed());
  return std::move(*record);
}

}  // namespace

std::expected<ReleaseManifest, std::string> read_release_manifest(std::string_view text) {
  return read_text(text, decode_manifest);
}

std::expected<PromotionReceipt, std::string> read_promotion_receipt(std::string_view text) {
  return read_text(text, decode_receipt);
}

}  // namespace tavrel
