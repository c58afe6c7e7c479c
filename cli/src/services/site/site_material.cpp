#include "cli/src/services/site/site_material.hpp"

#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/text/hex.hpp"

namespace tavrel {
namespace {

constexpr std::int64_t kDay = 86'400;

std::string made_failure(std::string_view why) {
  return "the site's certificate could not be made: " + std::string(why);
}

AuthorityRequest request_for(std::string_view label, const std::vector<std::string>& names,
                             std::int64_t now) {
  AuthorityRequest r;
  r.organisation = std::string(kSiteCertOrganisation);
  r.authority_common_name = std::string(label);
  r.names = names;
  r.authority_not_before = start_of_utc_day(now - kDay);
  r.authority_not_after = start_of_utc_day(now + kSiteCaLifetime);
  r.leaf_not_before = start_of_utc_day(now - kDay);
  r.leaf_not_after = start_of_utc_day(now + kSiteLeafLifetime);
  return r;
}

}  // namespace

std::string write_kept(const Kept& kept) { return kept_certificate_json(kept).dump(); }

StandardInput kept_input(const Kept& kept) {
  JsonWithSecrets body;
  nlohmann::ordered_json value = kept_certificate_json(kept);
  value["ca_key"] = body.slot(InputSecret(kept.ca_key));
  value["leaf_key"] = body.slot(InputSecret(kept.leaf_key));
  return StandardInput().json(body.dumped(value.dump()));
}

std::expected<Kept, std::string> read_kept(std::string_view text) {
  auto kept = records::read_json_record(text, read_kept_certificate);
  if (!kept) return std::unexpected(kept.error().message);
  return *kept;
}

std::string secret_file_extension(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return "json";
  return std::string(file_name.substr(dot + 1));
}

std::filesystem::path site_ca_file(const std::filesystem::path& root, std::string_view vm) {
  return root / "site-cert" / (std::string(vm) + ".crt");
}

SiteCertPaths site_cert_paths(const std::filesystem::path& root, const Hypervisor& hypervisor,
                              std::string_view vm) {
  return {site_ca_file(root, vm),
          root / "site-cert" / (std::string(vm) + ".keys." + secret_file_extension(hypervisor.users_file()))};
}

std::int64_t start_of_utc_day(std::int64_t unix_seconds) {
  std::int64_t days = unix_seconds / kDay;
  if (unix_seconds % kDay < 0) --days;
  return days * kDay;
}

std::expected<Kept, std::string> make_site_certificate(std::string_view vm,
                                                       const std::vector<std::string>& names,
                                                       std::int64_t now) {
  auto suffix = random_bytes(4);
  if (!suffix) return std::unexpected(made_failure(suffix.error()));
  Kept kept;
  kept.label = "Tavrel VM " + std::string(vm) + " site CA " + hex_encode(*suffix);
  kept.names = names;
  auto issued = issue_authority_and_leaf(request_for(kept.label, names, now));
  if (!issued) return std::unexpected(made_failure(issued.error()));
  kept.ca_cert = std::move(issued->authority_cert);
  kept.ca_key = std::move(issued->authority_key);
  kept.ca_not_after = now + kSiteCaLifetime;
  kept.leaf_cert = std::move(issued->leaf_cert);
  kept.leaf_key = std::move(issued->leaf_key);
  kept.leaf_not_after = now + kSiteLeafLifetime;
  return kept;
}

std::expected<Kept, std::string> renew_site_leaf(const Kept& kept, std::int64_t now) {
  auto request = request_for(kept.label, kept.names, now);
  request.authority_key_pem = kept.ca_key;
  auto issued = issue_authority_and_leaf(request);
  if (!issued) return std::unexpected(made_failure(issued.error()));
  Kept renewed = kept;
  renewed.leaf_cert = std::move(issued->leaf_cert);
  renewed.leaf_key = std::move(issued->leaf_key);
  renewed.leaf_not_after = now + kSiteLeafLifetime;
  return renewed;
}

}  // namespace tavrel
