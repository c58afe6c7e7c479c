#pragma once
// Record checks made before something is sent to the portal, and small name checks.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "devkit/src/kit/execution_task.hpp"

namespace tavrel::kit {

/// The program's own build, as a device report carries it.
struct DeviceCli {
  std::string version;
  std::optional<std::string> source_sha;
};

/// The fields of this computer's device report that are checked before it is sent.
struct DeviceReport {
  std::string device_id;
  std::string label;
  DeviceCli cli;
};

/// True when the device id is a lower-case UUID, the label is not blank, at most 64 bytes and
/// free of control characters, the version is 1-96 bytes of [A-Za-z0-9+._-] and the source
/// hash, when given, is 40 hexadecimal digits. The sender refuses with "Invalid device report
/// fields" otherwise.
bool device_report_is_valid(const DeviceReport& report);

/// The names of the applications on the dependency walk's stack from entry `from` to the top.
std::vector<std::string> cycle_path_names(std::span<const std::size_t> stack, std::size_t from,
                                          std::span<const std::string> app_names);

/// 1 to 63 bytes of lower-case ASCII letters, digits, "-" and ".", starting with a letter or digit.
bool is_dns_like_name(std::string_view text);

/// 36 bytes, "-" at offsets 8, 13, 18, 23, hexadecimal digits of either case elsewhere.
bool is_uuid_text(std::string_view text);

/// `is_uuid_text` without upper-case letters.
bool is_lowercase_uuid(std::string_view text);

/// The request that creates an execution grant (the fields the check reads).
struct ExecutionGrantCreate {
  std::string request_id;
  std::uint64_t project_id = 0;
  std::uint64_t issue_iid = 0;
  std::vector<std::string> hosts;
  std::vector<ExecutionClaimRole> roles;
  std::string coordinator_id;
};

/// True when the request may be sent: lower-case UUID request id, project and issue in
/// 1 .. 2^53-1, 1-16 distinct DNS-like hosts, 1-2 distinct roles, a coordinator id of 1-256 bytes
/// without control characters. The caller refuses with "Invalid execution grant request".
bool validate_grant_create(const ExecutionGrantCreate& request);

}  // namespace tavrel::kit
