#include "cli/src/setup/anchoring.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/release/receipt_checks.hpp"
#include "cli/src/services/release_key/release_key.hpp"
#include "cli/src/base/store/read_file.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kBootstrapSuffix = "; tavrel update may ask for --bootstrap-reason";

// The receipt's bytes (empty when unreadable), none when there is no receipt, or the error of
// a lookup that could not tell.
struct ReceiptBytes {
  std::optional<std::string> bytes;
  std::error_code error;
};

ReceiptBytes receipt_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  const auto status = link_status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return {};
  if (ec) return {std::nullopt, ec};
  auto text = read_file_text(path);
  return {text ? std::move(*text) : std::string(), {}};
}

}  // namespace

void anchor_installed_program(Output& out, const SetupHost& host, const Facts& facts,
                              const std::filesystem::path& config_dir, const UpdateEntry& update) {
  if (!facts.from) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(host.self_path, ec)) return;
  const std::filesystem::path receipt = promotion_receipt_path(host.self_path);
  const ReceiptBytes before = receipt_bytes(receipt);
  if (before.error) {
    out.emit_warning(describe_file_access_failure(receipt, before.error).message + std::string(kBootstrapSuffix));
    return;
  }
  if (auto key = cosign_key_path(config_dir); key && before.bytes) {
    if (inspect_installed_receipt(host.self_path, *key)) return;
  }
  UpdateArgs args;
  args.bin = host.self_path;
  args.from = facts.from;
  args.anchor_only = true;
  DiscardWriter discard;
  Output quiet(discard, discard, true);
  if (auto anchored = update(args, quiet); !anchored) {
    out.emit_warning(anchored.error().message + std::string(kBootstrapSuffix));
    return;
  }
  const ReceiptBytes after = receipt_bytes(receipt);
  if (after.bytes && !after.bytes->empty() && after.bytes != before.bytes)
    out.emit_keyed_step("update.anchored", nlohmann::json::object(),
                        "anchored this tavrel to the signed release it was installed from");
}

}  // namespace tavrel
