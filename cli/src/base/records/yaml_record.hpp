#pragma once
// Reading typed records from YAML text: the strict parse of yaml_parse.hpp followed by the
// record readers of record_reader.hpp over the ordered value.

#include <expected>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/records/yaml_parse.hpp"

namespace tavrel::records {

/// Reads a record with `read_fields` (a function of a node giving std::optional<T>), taking a
/// null value as an empty mapping: a record that has required keys then misses the first of
/// them, one without any takes its defaults. Problems are recorded at `node`'s place.
template <class Fn>
auto decode_record_or_null(const OrderedNode& node, Fn&& read_fields)
    -> std::invoke_result_t<Fn&, const OrderedNode&> {
  if (!node.value().is_null()) return read_fields(node);
  static const nlohmann::ordered_json kEmpty = nlohmann::ordered_json::object();
  Problems inner;
  auto value = read_fields(OrderedNode(kEmpty, inner));
  for (RecordError& error : inner.in_order()) node.fail(std::move(error.message));
  return value;
}

/// Parses `text` as one YAML document and reads it with `decode`; the parse error, or the first
/// reading problem in document order (with its dotted place).
template <class Fn>
auto read_yaml_record(std::string_view text, Fn&& decode,
                      YamlScalars scalars = YamlScalars::kCoreSchema)
    -> std::expected<typename std::invoke_result_t<Fn&, const OrderedNode&>::value_type, RecordError> {
  auto value = parse_yaml_strict(text, scalars);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_record(*value, std::forward<Fn>(decode));
}

}  // namespace tavrel::records
