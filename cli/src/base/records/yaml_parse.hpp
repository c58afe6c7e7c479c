#pragma once
// Strict YAML text reading: one document becomes an `ordered_json` value that the record readers
// of record_reader.hpp read like any JSON document.
//
// Plain scalars are typed by the YAML 1.2 core schema (`21` is an integer, `true` a boolean, `~`
// null, `yes` and `on` stay texts); quoted and block scalars are always texts. Mappings keep their
// written order. A key given twice in one mapping, more than one document, nesting deeper than
// `kMaxYamlDepth` and alias expansions beyond the caps are refused.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/base/records/record_error.hpp"

namespace tavrel::records {

/// Deepest nesting of sequences and mappings a YAML document may have.
inline constexpr std::size_t kMaxYamlDepth = 128;
/// Most aliases (`*name`) one document may use.
inline constexpr std::size_t kMaxYamlAliases = 256;
/// Most values that the aliases of one document may copy in, added up over all aliases.
inline constexpr std::size_t kMaxYamlAliasNodes = 10000;

/// Most values that the aliases of one document read in the lenient mode may copy in.
inline constexpr std::size_t kMaxLenientYamlAliasNodes = 100'000;

/// Which limits and refusals apply.
enum class YamlMode {
  kStrict,   // text from outside (a portal's catalogue, a manifest): the alias caps above
  kLenient,  // the person's own files (a fleet checkout): any number of aliases within
             // `kMaxLenientYamlAliasNodes` copied values, and, with `YamlTags::kKeep`, plain
             // keys that are no text (numbers, booleans, null) kept as keys of their core tag
};

/// How scalars are typed while reading.
enum class YamlScalars {
  kCoreSchema,  // plain scalars typed by the core schema, quoted ones texts
  kText,        // every scalar but null taken as its text (for records made only of texts)
};

/// What becomes of a tag outside the core schema (`!host`, `!<tag:example.com,2000:x>`).
enum class YamlTags {
  kRefuse,  // the document is refused with "unsupported tag"
  kKeep,    // the value is kept as a tagged value (see `yaml_tagged`), told apart from a plain one
};

/// Whether a key may come twice in one mapping.
enum class YamlKeys {
  kUnique,      // a repeated key is refused with "duplicate field"
  kRepeatable,  // every entry is kept in file order; a lookup by key finds the first
};

/// Whether a null written out (`~`, `null`, `Null`, `NULL`) is told apart from nothing at all.
enum class YamlNulls {
  kAlike,         // both read as null
  kWrittenApart,  // with `YamlTags::kKeep`: a written null value is a tagged value whose tag is
                  // "tag:yaml.org,2002:null" (see `yaml_tagged`) and whose value is null, or with
                  // `YamlScalars::kText` the word as written ("~", "Null"); nothing at all stays a
                  // plain null
};

/// Whether a mapping key may be a sequence or a mapping (`? [a, b]`).
enum class YamlComplexKeys {
  kRefuse,  // the document is refused with "a mapping key must be a scalar"
  kKeep,    // with `YamlTags::kKeep`: a tagged key (see `yaml_tagged_key`) whose tag is the core
            // tag of its kind ("tag:yaml.org,2002:seq", "...:map") or its own, and whose text is
            // the key's value as compact JSON, so that a reader that keeps a mapping whole keeps it
};

/// Reads `text` as exactly one YAML document (an empty text is one null document). Errors carry
/// the parser's wording with "at line L column C" and never quote the input: "duplicate field
/// `app` at line 3 column 1", "more than one document ...", "recursion limit exceeded ...", "too
/// many aliases ...", "a mapping key must be a scalar ...", or a syntax error.
///
/// With `YamlTags::kKeep` a tagged value becomes a wrapper that only `yaml_tagged` unwraps (a
/// tagged scalar holds its text as written), and a tagged mapping key a key that only
/// `yaml_tagged_key` reads. Both use a reserved key prefix (a NUL byte); a document that writes
/// a key starting with it is then refused with "a mapping key must not start with a NUL
/// character", so a plain value can never pass for a tagged one.
///
/// Anchored nodes are not copied where they are defined; every copy an alias makes counts
/// against the caps. With `YamlMode::kLenient` and `YamlTags::kKeep` a plain key such as `1.10`
/// or `~` becomes a tagged key with its core tag ("tag:yaml.org,2002:float", "...:null") and
/// its text as written.
std::expected<nlohmann::ordered_json, RecordError> parse_yaml_strict(
    std::string_view text, YamlScalars scalars = YamlScalars::kCoreSchema,
    YamlTags tags = YamlTags::kRefuse, YamlMode mode = YamlMode::kStrict, YamlKeys keys = YamlKeys::kUnique,
    YamlNulls nulls = YamlNulls::kAlike, YamlComplexKeys complex_keys = YamlComplexKeys::kRefuse);

/// A tagged value or key as read with `YamlTags::kKeep`.
template <class T>
struct YamlTagged {
  std::string_view tag;  ///< as the parser resolved it: "!host", "tag:example.com,2000:x"
  T value;               ///< the value under the tag, or the key's text
};

/// The tag and the value under it when `value` is a tagged value read with `YamlTags::kKeep`;
/// none for every plain value (a plain mapping included).
std::optional<YamlTagged<const nlohmann::ordered_json&>> yaml_tagged(
    const nlohmann::ordered_json& value);

/// The tag and the text of a mapping key that was tagged in a document read with
/// `YamlTags::kKeep`; none for a plain key.
std::optional<YamlTagged<std::string_view>> yaml_tagged_key(std::string_view key);

/// The value a plain (unquoted) scalar stands for under the YAML 1.2 core schema: null, a
/// boolean, an integer (decimal, 0o octal, 0x hex; one beyond 64 bits becomes a floating-point
/// number), a floating-point number (.inf and .nan included) or, for anything else, the text.
nlohmann::ordered_json resolve_plain_scalar(std::string_view text);

}  // namespace tavrel::records
