#pragma once
// Typed, strict reading of records from parsed JSON values (sorted `json` or `ordered_json`).
//
// A record is read by a function `std::optional<T> read_x(const Node& node)` that opens an
// `ObjectReader` on the node, asks for its fields in declaration order and ends with `finish`.
// Problems are recorded with their position in the document and the first one in document order
// wins, as a streaming reader would stop at it: errors at an object's keys in the object's key
// order, then its missing fields in declaration order. A caller may instead collect them all.
//
// YAML documents use the same readers: they are turned into `ordered_json` (mappings keep their
// written order, scalars typed by the YAML rules) and read through `OrderedNode`.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli/src/base/records/json.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/record_error.hpp"

namespace tavrel::records {

using ValueKind = nlohmann::json::value_t;

/// The word for what was found, as reading messages name it: "null", "boolean", "integer",
/// "floating point", "string", "sequence", "map".
std::string_view kind_word(ValueKind kind);
/// "invalid type: <found>, expected <expected>".
std::string invalid_type_message(ValueKind found, std::string_view expected);
/// "invalid value: <found>, expected <expected>" (the value itself is never quoted).
std::string invalid_value_message(ValueKind found, std::string_view expected);
/// "invalid length <n>, expected <expected>".
std::string invalid_length_message(std::size_t n, std::string_view expected);
/// "missing field `<key>`".
std::string missing_field_message(std::string_view key);
/// "unknown field `<key>`, expected one of `a`, `b`" ("expected `a`", "expected `a` or `b`",
/// "there are no fields" for shorter lists).
std::string unknown_field_message(std::string_view key, std::span<const std::string> expected);
/// "unknown variant `<word>`, expected ..." with the list worded as for fields.
std::string unknown_variant_message(std::string_view word, std::span<const std::string_view> expected);
/// "invalid type: <found>, expected ..." with the enumeration's words listed as above, for
/// readers that take an enumeration only as one of its words.
std::string invalid_variant_type_message(ValueKind found, std::span<const std::string_view> expected);

/// The problems of one reading, each with its place in document order.
class Problems {
 public:
  /// Where a problem sits in the document: child indexes from the root, compared in order.
  using Order = std::vector<std::size_t>;

  /// Records `error` at `order`.
  void add(Order order, RecordError error);
  /// How many problems were recorded.
  std::size_t size() const { return items_.size(); }
  /// The problem a streaming reader would have met first; requires at least one.
  RecordError first() const;
  /// All problems in document order (equal places keep the order they were recorded in).
  RecordErrors in_order() const;

 private:
  std::vector<std::pair<Order, RecordError>> items_;
};

/// A value under reading: the value, its dotted place and where its problems go.
template <class J>
class BasicNode {
 public:
  /// The root of a document whose problems go to `problems`.
  BasicNode(const J& value, Problems& problems) : value_(&value), problems_(&problems) {}

  /// The value itself.
  const J& value() const { return *value_; }
  /// Its dotted place ("" for the root).
  const std::string& place() const { return place_; }
  /// The problems of this reading.
  Problems& problems() const { return *problems_; }

  /// Records `message` as a problem of this value.
  void fail(std::string message) const { problems_->add(order_, {std::move(message), place_}); }
  /// Records `message` as a problem met after this value's first `children` children.
  void fail_after(std::size_t children, std::string message) const {
    Problems::Order order = order_;
    order.push_back(children);
    problems_->add(std::move(order), {std::move(message), place_});
  }
  /// Records "invalid type: <kind of this value>, expected <expected>".
  void fail_type(std::string_view expected) const {
    fail(invalid_type_message(value_->type(), expected));
  }

  /// The member `key` of this object, which is its `index`-th member in iteration order.
  BasicNode member(const J& child, std::string_view key, std::size_t index) const {
    return BasicNode(child, *problems_, place_.empty() ? std::string(key) : place_ + "." + std::string(key),
                     extend(index));
  }
  /// The `index`-th element of this array.
  BasicNode element(const J& child, std::size_t index) const {
    return BasicNode(child, *problems_, place_ + "[" + std::to_string(index) + "]", extend(index));
  }

 private:
  BasicNode(const J& value, Problems& problems, std::string place, Problems::Order order)
      : value_(&value), problems_(&problems), place_(std::move(place)), order_(std::move(order)) {}
  Problems::Order extend(std::size_t index) const {
    Problems::Order order = order_;
    order.push_back(index);
    return order;
  }

  const J* value_;
  Problems* problems_;
  std::string place_;
  Problems::Order order_;
};

using Node = BasicNode<nlohmann::json>;
using OrderedNode = BasicNode<nlohmann::ordered_json>;

/// How a type is read from a node; specialised below for the plain types. A decoder records its
/// problems on the node and returns nothing when it found one.
template <class T>
struct Decoder;

/// Reads `node` as a `T` with its `Decoder`.
template <class T, class J>
std::optional<T> decode(const BasicNode<J>& node) {
  return Decoder<T>::decode(node);
}

/// An integer of type `T` that fits; `expected` names it in messages ("u16", or "usize").
template <class T, class J>
std::optional<T> decode_integer(const BasicNode<J>& node, std::string_view expected) {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
  const J& v = node.value();
  if (v.is_number_unsigned()) {
    const auto n = v.template get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.template get<std::int64_t>();
    if (std::in_range<T>(n)) return static_cast<T>(n);
  } else {
    node.fail_type(expected);
    return std::nullopt;
  }
  node.fail(invalid_value_message(v.type(), expected));
  return std::nullopt;
}

/// The name of integer type `T` in messages: "u8" ... "u64", "i8" ... "i64".
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Decoder<T> {
  template <class J>
  static std::optional<T> decode(const BasicNode<J>& node) {
    return decode_integer<T>(node, integer_name<T>());
  }
};

/// Decodes an integer of type `T` under another name in messages (`usize` for a count).
template <class T>
struct IntegerAs {
  std::string_view name;
  template <class J>
  std::optional<T> operator()(const BasicNode<J>& node) const {
    return decode_integer<T>(node, name);
  }
};

template <class T>
  requires std::is_floating_point_v<T>
struct Decoder<T> {
  template <class J>
  static std::optional<T> decode(const BasicNode<J>& node) {
    if (!node.value().is_number()) {
      node.fail_type(sizeof(T) == 4 ? "f32" : "f64");
      return std::nullopt;
    }
    return node.value().template get<T>();
  }
};

template <>
struct Decoder<bool> {
  template <class J>
  static std::optional<bool> decode(const BasicNode<J>& node) {
    if (!node.value().is_boolean()) {
      node.fail_type("a boolean");
      return std::nullopt;
    }
    return node.value().template get<bool>();
  }
};

template <>
struct Decoder<std::string> {
  template <class J>
  static std::optional<std::string> decode(const BasicNode<J>& node) {
    if (!node.value().is_string()) {
      node.fail_type("a string");
      return std::nullopt;
    }
    return node.value().template get<std::string>();
  }
};

/// Any JSON value, taken as it is.
template <class J>
  requires std::is_same_v<J, nlohmann::json> || std::is_same_v<J, nlohmann::ordered_json>
struct Decoder<J> {
  static std::optional<J> decode(const BasicNode<J>& node) { return node.value(); }
};

/// null reads as none, anything else as the inner type.
template <class T>
struct Decoder<std::optional<T>> {
  template <class J>
  static std::optional<std::optional<T>> decode(const BasicNode<J>& node) {
    if (node.value().is_null()) return std::optional<T>();
    std::optional<T> inner = Decoder<T>::decode(node);
    if (!inner) return std::nullopt;
    return inner;
  }
};

/// Reads `node` as an array, each element with `decode_element`.
template <class J, class Fn>
auto decode_sequence(const BasicNode<J>& node, Fn&& decode_element)
    -> std::optional<std::vector<typename std::invoke_result_t<Fn&, const BasicNode<J>&>::value_type>> {
  using T = typename std::invoke_result_t<Fn&, const BasicNode<J>&>::value_type;
  if (!node.value().is_array()) {
    node.fail_type("a sequence");
    return std::nullopt;
  }
  std::vector<T> out;
  bool ok = true;
  std::size_t i = 0;
  for (const J& child : node.value()) {
    std::optional<T> element = decode_element(node.element(child, i++));
    if (element && ok) {
      out.push_back(std::move(*element));
    } else {
      ok = false;
    }
  }
  if (!ok) return std::nullopt;
  return out;
}

/// Reads `node` as an object mapping each key to a value read with `decode_value`.
template <class J, class Fn>
auto decode_map(const BasicNode<J>& node, Fn&& decode_value)
    -> std::optional<std::map<std::string, typename std::invoke_result_t<Fn&, const BasicNode<J>&>::value_type>> {
  using T = typename std::invoke_result_t<Fn&, const BasicNode<J>&>::value_type;
  if (!node.value().is_object()) {
    node.fail_type("a map");
    return std::nullopt;
  }
  std::map<std::string, T> out;
  bool ok = true;
  std::size_t i = 0;
  for (auto it = node.value().begin(); it != node.value().end(); ++it) {
    std::optional<T> value = decode_value(node.member(it.value(), it.key(), i++));
    if (value && ok) {
      out.emplace(it.key(), std::move(*value));
    } else {
      ok = false;
    }
  }
  if (!ok) return std::nullopt;
  return out;
}

template <class T>
struct Decoder<std::vector<T>> {
  template <class J>
  static std::optional<std::vector<T>> decode(const BasicNode<J>& node) {
    return decode_sequence(node, [](const BasicNode<J>& n) { return Decoder<T>::decode(n); });
  }
};

template <class T>
struct Decoder<std::map<std::string, T>> {
  template <class J>
  static std::optional<std::map<std::string, T>> decode(const BasicNode<J>& node) {
    return decode_map(node, [](const BasicNode<J>& n) { return Decoder<T>::decode(n); });
  }
};

/// A pair is read from an array of exactly two elements ("a tuple of size 2").
template <class A, class B>
struct Decoder<std::pair<A, B>> {
  template <class J>
  static std::optional<std::pair<A, B>> decode(const BasicNode<J>& node) {
    const J& v = node.value();
    if (!v.is_array()) {
      node.fail_type("a tuple of size 2");
      return std::nullopt;
    }
    std::optional<A> first = v.size() > 0 ? Decoder<A>::decode(node.element(v[0], 0)) : std::nullopt;
    std::optional<B> second = v.size() > 1 ? Decoder<B>::decode(node.element(v[1], 1)) : std::nullopt;
    if (v.size() < 2) {
      node.fail_after(v.size(), invalid_length_message(v.size(), "a tuple of size 2"));
      return std::nullopt;
    }
    if (v.size() > 2) {
      node.fail_after(2, invalid_length_message(v.size(), "fewer elements in array"));
      return std::nullopt;
    }
    if (!first || !second) return std::nullopt;
    return std::pair<A, B>(std::move(*first), std::move(*second));
  }
};

/// One word of an enumeration and its value; words are case-sensitive.
template <class E>
struct Variant {
  std::string_view word;
  E value;
};

/// Decodes an enumeration from its words (a string; anything else is a wrong type).
template <class E>
struct VariantDecoder {
  std::span<const Variant<E>> table;

  template <class J>
  std::optional<E> operator()(const BasicNode<J>& node) const {
    if (!node.value().is_string()) {
      node.fail_type("string or map");
      return std::nullopt;
    }
    const std::string& word = node.value().template get_ref<const std::string&>();
    std::vector<std::string_view> words;
    for (const Variant<E>& v : table) {
      if (v.word == word) return v.value;
      words.push_back(v.word);
    }
    node.fail(unknown_variant_message(word, words));
    return std::nullopt;
  }
};

/// The decoder of the enumeration whose words and values are `table`.
template <class E, std::size_t N>
VariantDecoder<E> variants(const Variant<E> (&table)[N]) {
  return VariantDecoder<E>{std::span<const Variant<E>>(table)};
}

/// The word of `value` in `table`; throws std::out_of_range when the table lacks it (a bug).
template <class E, std::size_t N>
std::string_view variant_word(const Variant<E> (&table)[N], E value) {
  for (const Variant<E>& v : table) {
    if (v.value == value) return v.word;
  }
  throw std::out_of_range("enumeration value without a word");
}

/// Reads the fields of one record from an object (or, when allowed, from an array holding the
/// field values in declaration order). Ask for the fields in declaration order, then `finish`.
template <class J>
class BasicObjectReader {
 public:
  /// Whether the record may also be given as an array of its values in declaration order.
  enum class Form { object, object_or_array };

  /// Opens the record `name` (named "struct <name>" in messages) at `node`; a value of another
  /// kind is a problem and every field then reads as absent.
  BasicObjectReader(const BasicNode<J>& node, std::string name, Form form = Form::object)
      : node_(node), name_(std::move(name)), problems_at_start_(node.problems().size()) {
    const J& v = node_.value();
    if (v.is_object()) {
      kind_ = Kind::object;
      std::size_t i = 0;
      for (auto it = v.begin(); it != v.end(); ++it) index_.emplace(it.key(), Member{i++, &it.value()});
    } else if (v.is_array() && form == Form::object_or_array) {
      kind_ = Kind::array;
    } else {
      node_.fail_type("struct " + name_);
    }
  }

  /// A field that must be present, read with its `Decoder`; T{} when it could not be read.
  template <class T>
  T required(std::string_view key) {
    return required(key, [](const BasicNode<J>& n) { return Decoder<T>::decode(n); });
  }
  /// A field that must be present, read with `decode`.
  template <class Fn>
  auto required(std::string_view key, Fn&& decode) {
    using T = typename std::invoke_result_t<Fn&, const BasicNode<J>&>::value_type;
    std::optional<BasicNode<J>> child = field(key, Presence::required);
    if (!child) return T{};
    std::optional<T> value = decode(*child);
    return value ? std::move(*value) : T{};
  }

  /// A field that may be absent or null (both read as none).
  template <class T>
  std::optional<T> optional(std::string_view key) {
    return optional(key, [](const BasicNode<J>& n) { return Decoder<T>::decode(n); });
  }
  /// A field that may be absent or null, read with `decode` otherwise.
  template <class Fn>
  auto optional(std::string_view key, Fn&& decode)
      -> std::optional<typename std::invoke_result_t<Fn&, const BasicNode<J>&>::value_type> {
    std::optional<BasicNode<J>> child = field(key, Presence::optional);
    if (!child || child->value().is_null()) return std::nullopt;
    return decode(*child);
  }

  /// A field that takes `fallback` when absent (also when left off the end of the array form);
  /// null is a wrong type unless the decoder accepts it.
  template <class T>
  T defaulted(std::string_view key, T fallback) {
    return defaulted(key, std::move(fallback), [](const BasicNode<J>& n) { return Decoder<T>::decode(n); });
  }
  /// `defaulted`, read with `decode` when present.
  template <class T, class Fn>
  T defaulted(std::string_view key, T fallback, Fn&& decode) {
    std::optional<BasicNode<J>> child = field(key, Presence::defaulted);
    if (!child) return fallback;
    std::optional<T> value = decode(*child);
    return value ? std::move(*value) : fallback;
  }

  /// Makes `finish` refuse keys that were not asked for ("unknown field `x`, expected ...").
  void deny_unknown() { deny_unknown_ = true; }

  /// Ends the record: checks unknown keys and the array form's length; `value` when this record
  /// and everything read inside it had no problem, else none.
  template <class T>
  std::optional<T> finish(T value) {
    const J& v = node_.value();
    if (kind_ == Kind::object && deny_unknown_) {
      std::size_t i = 0;
      for (auto it = v.begin(); it != v.end(); ++it, ++i) {
        if (!declared_set_.contains(it.key())) node_.fail_after(i, unknown_field_message(it.key(), declared_));
      }
    } else if (kind_ == Kind::array) {
      if (v.size() > declared_.size()) {
        node_.fail_after(declared_.size(), invalid_length_message(v.size(), "fewer elements in array"));
      } else if (array_short_) {
        node_.fail_after(v.size(), invalid_length_message(
                                       v.size(), "struct " + name_ + " with " +
                                                     std::to_string(declared_.size()) + " elements"));
      }
    }
    if (node_.problems().size() > problems_at_start_) return std::nullopt;
    return value;
  }

 private:
  enum class Kind { other, object, array };
  // Optional fields may be absent from an object but, as in every strict reader, still take
  // their place in the array form; only defaulted ones may be left off its end.
  enum class Presence { required, optional, defaulted };
  struct Member {
    std::size_t index;
    const J* value;
  };

  // The node of field `key`, or none when it is absent (and recorded as missing when it must be
  // there).
  std::optional<BasicNode<J>> field(std::string_view key, Presence presence) {
    const std::size_t declared_index = declared_.size();
    declared_.emplace_back(key);
    declared_set_.emplace(key);
    const J& v = node_.value();
    if (kind_ == Kind::array) {
      if (declared_index < v.size()) return node_.element(v[declared_index], declared_index);
      if (presence != Presence::defaulted) array_short_ = true;
      return std::nullopt;
    }
    if (kind_ != Kind::object) return std::nullopt;
    auto found = index_.find(std::string(key));
    if (found == index_.end()) {
      // Missing fields are noticed at the end of the object, in declaration order.
      if (presence == Presence::required) {
        node_.fail_after(v.size() + declared_index, missing_field_message(key));
      }
      return std::nullopt;
    }
    return node_.member(*found->second.value, key, found->second.index);
  }

  BasicNode<J> node_;
  std::string name_;
  std::size_t problems_at_start_;
  Kind kind_ = Kind::other;
  std::unordered_map<std::string, Member> index_;
  std::vector<std::string> declared_;
  std::unordered_set<std::string> declared_set_;
  bool deny_unknown_ = false;
  bool array_short_ = false;
};

using ObjectReader = BasicObjectReader<nlohmann::json>;
using OrderedObjectReader = BasicObjectReader<nlohmann::ordered_json>;

/// Reads `value` with `decode` (a function of a node giving std::optional<T>); the first problem
/// in document order on failure.
template <class J, class Fn>
auto read_record(const J& value, Fn&& decode)
    -> std::expected<typename std::invoke_result_t<Fn&, const BasicNode<J>&>::value_type, RecordError> {
  Problems problems;
  auto result = decode(BasicNode<J>(value, problems));
  if (problems.size() > 0 || !result) return std::unexpected(problems.size() > 0 ? problems.first() : RecordError{"invalid value", {}});
  return std::move(*result);
}

/// `read_record`, reporting every problem in document order instead of the first.
template <class J, class Fn>
auto read_record_collect(const J& value, Fn&& decode)
    -> std::expected<typename std::invoke_result_t<Fn&, const BasicNode<J>&>::value_type, RecordErrors> {
  Problems problems;
  auto result = decode(BasicNode<J>(value, problems));
  if (problems.size() > 0 || !result) {
    RecordErrors all = problems.in_order();
    if (all.empty()) all.push_back({"invalid value", {}});
    return std::unexpected(std::move(all));
  }
  return std::move(*result);
}

/// Reads `value` as a `T` with its `Decoder`.
template <class T, class J>
std::expected<T, RecordError> read_as(const J& value) {
  return read_record(value, [](const BasicNode<J>& n) { return Decoder<T>::decode(n); });
}

/// Parses `text` strictly (`parse_json_strict`) and reads it with `decode`; either step's error.
template <class Fn>
auto read_json_record(std::string_view text, Fn&& decode)
    -> std::expected<typename std::invoke_result_t<Fn&, const Node&>::value_type, RecordError> {
  auto value = parse_json_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return read_record(*value, std::forward<Fn>(decode));
}

}  // namespace tavrel::records
