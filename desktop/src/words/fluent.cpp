/*
 * Turns a catalogue's text into a sorted index of message ids and value texts, and turns one
 * message into words on request. The constructor joins the lines of each entry, parses the value
 * once as a check and keeps only its text. Formatting finds the id by binary search, parses the
 * value again and walks the resulting tree. Patterns and expressions call each other in the parser
 * and in the formatter alike, because the variants of a select hold whole patterns. Ids and values
 * are offsets into one shared string, and lookup depends on the index staying sorted by id.
 */
#include "desktop/src/words/fluent.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

namespace tavrel::desktop {

// Declared ahead because the two types refer to each other: a pattern element points to an
// expression, and an expression's variants hold patterns. The shared_ptr accepts the still
// incomplete type.
struct FluentExpression;

// A pattern: text pieces and placeables in order.
struct FluentPattern {
  // The parser fills one of the two and leaves the other empty. Formatting looks at `expr` alone
  // to tell them apart.
  struct Element {
    std::string text;                             // when `expr` is empty
    std::shared_ptr<FluentExpression> expr;
  };
  std::vector<Element> elements;
};

// The key stays as written, so `[0]` and `[one]` are both plain strings until a select is
// formatted.
struct FluentVariant {
  std::string key;
  bool is_default = false;
  FluentPattern pattern;
};

// One struct serves all kinds, and fields a kind does not use keep their defaults. A plain
// variable therefore has `min_fraction` 0, which lets it share the formatting branch of NUMBER
// calls.
struct FluentExpression {
  enum class Kind { kVariable, kString, kNumber, kNumberCall, kSelect };
  Kind kind = Kind::kVariable;
  std::string name;       // the variable, or the string literal's text
  double number = 0;      // a number literal
  int min_fraction = 0;   // NUMBER(..., minimumFractionDigits: n)
  std::shared_ptr<FluentExpression> selector;
  std::vector<FluentVariant> variants;
};

namespace {

bool is_id_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_id_char(char c) { return is_id_start(c) || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// A recursive reader over one message's value text.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  // A pattern up to the end, a closing brace (`in_braces`) or a line end (`one_line`).
  std::optional<FluentPattern> pattern(bool one_line) {
    FluentPattern p;
    std::string text;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      // The brace is left unread. Inside a select it closes the enclosing placeable; at the top
      // level it leaves `at_end()` false, and the bundle then drops the entry.
      if (c == '}') break;
      if (one_line && c == '\n') break;
      if (c == '{') {
        ++i_;
        // This may read a whole select, whose variants call pattern() again. The closing brace is
        // checked here for simple placeables and selects alike.
        auto e = expression();
        if (!e) return std::nullopt;
        skip_space(true);
        if (!eat('}')) return std::nullopt;
        // The text gathered so far goes in before the placeable to keep the order: `Hi { $name }!`
        // gives "Hi ", the variable, then "!".
        if (!text.empty()) p.elements.push_back({std::move(text), nullptr});
        // A moved-from string has an unspecified value, so it is emptied before more text is
        // gathered.
        text.clear();
        p.elements.push_back({{}, std::make_shared<FluentExpression>(std::move(*e))});
        continue;
      }
      text.push_back(c);
      ++i_;
    }
    if (!text.empty()) p.elements.push_back({std::move(text), nullptr});
    return p;
  }

  // pattern() also succeeds when it stops at an unmatched `}`, so the caller needs this to know
  // that the whole value was read.
  bool at_end() const { return i_ >= s_.size(); }

 private:
  // With `lines` false a line break stops the skipping, which keeps a variant's key and the start
  // of its text on one line.
  void skip_space(bool lines) {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || (lines && (s_[i_] == '\n' || s_[i_] == '\r')))) ++i_;
  }
  bool eat(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Gives an empty string and does not move when the next character is not an ASCII letter.
  std::string identifier() {
    std::string out;
    if (i_ < s_.size() && is_id_start(s_[i_])) {
      while (i_ < s_.size() && is_id_char(s_[i_])) out.push_back(s_[i_++]);
    }
    return out;
  }
  std::optional<double> number_literal() {
    const std::size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    while (i_ < s_.size() && ((s_[i_] >= '0' && s_[i_] <= '9') || s_[i_] == '.')) ++i_;
    double v = 0;
    auto [ptr, ec] = std::from_chars(s_.data() + start, s_.data() + i_, v);
    // The scan above accepts any run of digits and dots, so the number must also use up that whole
    // run: for `1.2.3` from_chars stops after `1.2` and the literal is refused. A lone `-` fails
    // through `ec`.
    if (ec != std::errc() || ptr != s_.data() + i_) return std::nullopt;
    return v;
  }

  std::optional<FluentExpression> inline_expression() {
    skip_space(true);
    FluentExpression e;
    if (eat('$')) {
      e.kind = FluentExpression::Kind::kVariable;
      e.name = identifier();
      if (e.name.empty()) return std::nullopt;
      return e;
    }
    // Characters are taken as they stand up to the next quote. This is how a text gets a brace, as
    // in `{ "{" }`, since a bare `{` in a pattern opens a placeable.
    if (eat('"')) {
      e.kind = FluentExpression::Kind::kString;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\n') e.name.push_back(s_[i_++]);
      if (!eat('"')) return std::nullopt;
      return e;
    }
    if (i_ < s_.size() && (s_[i_] == '-' || (s_[i_] >= '0' && s_[i_] <= '9'))) {
      auto n = number_literal();
      if (!n) return std::nullopt;
      e.kind = FluentExpression::Kind::kNumber;
      e.number = *n;
      return e;
    }
    const std::string fn = identifier();
    // NUMBER is the one function name accepted; another bare word makes the whole value fail.
    if (fn != "NUMBER" || !eat('(')) return std::nullopt;
    skip_space(true);
    if (!eat('$')) return std::nullopt;
    e.kind = FluentExpression::Kind::kNumberCall;
    e.name = identifier();
    skip_space(true);
    while (eat(',')) {
      skip_space(true);
      const std::string option = identifier();
      skip_space(true);
      if (!eat(':')) return std::nullopt;
      skip_space(true);
      auto value = number_literal();
      if (!value) return std::nullopt;
      // Options with other names must still have a number after the colon, but their value is
      // dropped.
      if (option == "minimumFractionDigits") e.min_fraction = static_cast<int>(*value);
      skip_space(true);
    }
    if (!eat(')')) return std::nullopt;
    return e;
  }

  std::optional<FluentExpression> expression() {
    auto e = inline_expression();
    if (!e) return std::nullopt;
    skip_space(true);
    // Both characters of the arrow are checked before either is consumed. Without an arrow the
    // inline expression is the result; with one it becomes the selector.
    if (!(i_ + 1 < s_.size() && s_[i_] == '-' && s_[i_ + 1] == '>')) return e;
    i_ += 2;
    FluentExpression select;
    select.kind = FluentExpression::Kind::kSelect;
    select.selector = std::make_shared<FluentExpression>(std::move(*e));
    bool has_default = false;
    for (;;) {
      skip_space(true);
      // The closing brace stays for pattern() to consume. If the text ends here instead, pattern()
      // finds no brace and fails.
      if (i_ >= s_.size() || s_[i_] == '}') break;
      FluentVariant v;
      v.is_default = eat('*');
      if (!eat('[')) return std::nullopt;
      skip_space(false);
      while (i_ < s_.size() && s_[i_] != ']' && s_[i_] != ' ' && s_[i_] != '\n') v.key.push_back(s_[i_++]);
      skip_space(false);
      if (!eat(']') || v.key.empty()) return std::nullopt;
      skip_space(false);
      // The variant's own text ends at the line break, but a placeable inside it may span lines,
      // because expression() skips breaks itself.
      auto p = pattern(true);
      if (!p) return std::nullopt;
      // Trailing blanks of a variant's line are not part of it.
      if (!p->elements.empty() && !p->elements.back().expr) {
        auto& t = p->elements.back().text;
        while (!t.empty() && (t.back() == ' ' || t.back() == '\r')) t.pop_back();
      }
      v.pattern = std::move(*p);
      has_default = has_default || v.is_default;
      select.variants.push_back(std::move(v));
    }
    // format_expression relies on this check, as it uses the default variant without testing that
    // there is one. `{ $n -> [one] no default }` is refused here.
    if (!has_default || select.variants.empty()) return std::nullopt;
    return select;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Plain digits without grouping; the fraction after the language's decimal mark (a comma in
// French and Spanish), as the pages' formatter writes it.
std::string format_number(double n, int min_fraction, char decimal_mark) {
  char buf[64];
  // to_chars on a double picks the exponent form when that is shorter, so 1000000 would come out
  // as 1e+06; whole numbers go through an integer instead. The bound keeps the cast within long
  // long, which ends near 9.2e18.
  if (min_fraction == 0 && std::floor(n) == n && std::fabs(n) < 1e18) {
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(n));
    return std::string(buf, p);
  }
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, n);
  std::string out(buf, p);
  const auto dot = out.find('.');
  // Digits are only added, not cut: with a minimum of 1, 2.25 already has two and stays, while 4
  // has none and becomes 4.0.
  const int have = dot == std::string::npos ? 0 : static_cast<int>(out.size() - dot - 1);
  if (have < min_fraction) {
    if (dot == std::string::npos) out.push_back('.');
    out.append(static_cast<std::size_t>(min_fraction - have), '0');
  }
  // The mark is replaced last because the steps above look for a '.'.
  if (const auto mark = out.find('.'); mark != std::string::npos) out[mark] = decimal_mark;
  return out;
}

// The message's value text: the rest of its first line and its indented lines, each line's
// indentation removed for plain text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// French goes by the whole part of the absolute value, so 0, 1.5 and -1 are all "one". English and
// Spanish want exactly 1, so 0 and 1.5 are "other".
std::string_view plural_category(PluralRules rules, double n) {
  const double i = std::trunc(std::fabs(n));
  const bool whole = std::floor(n) == n;
  switch (rules) {
    case PluralRules::kFrench: return i == 0 || i == 1 ? "one" : "other";
    case PluralRules::kEnglish:
    case PluralRules::kSpanish: return whole && n == 1 ? "one" : "other";
  }
  return "other";
}

// `lines` holds views into `text`, which need only last until the constructor returns, because ids
// and values are copied into `texts_`.
FluentBundle::FluentBundle(PluralRules rules, std::string_view text) : rules_(rules) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Needed to end the loop: npos + 1 wraps to 0, so remove_prefix would remove nothing and the
    // last line would repeat forever.
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  for (std::size_t n = 0; n < lines.size(); ++n) {
    const std::string_view line = lines[n];
    // An entry starts with a letter in the first column. Comments, blank lines and indented lines
    // that no entry has claimed are passed over here.
    if (line.empty() || !is_id_start(line.front())) continue;
    std::size_t k = 0;
    while (k < line.size() && is_id_char(line[k])) ++k;
    const std::string id(line.substr(0, k));
    std::size_t eq = k;
    while (eq < line.size() && line[eq] == ' ') ++eq;
    if (eq >= line.size() || line[eq] != '=') continue;
    std::string value(trim(line.substr(eq + 1)));
    // Indented lines continue the value, and so does a closing brace at the start of a line.
    while (n + 1 < lines.size() && !lines[n + 1].empty() &&
           (lines[n + 1].front() == ' ' || lines[n + 1].front() == '\t' || lines[n + 1].front() == '}')) {
      const std::string_view more = trim(lines[++n]);
      // The breaks are kept because the parser ends each variant at one; the indentation is
      // already trimmed away.
      if (!value.empty()) value.push_back('\n');
      value.append(more);
    }
    if (value.empty()) continue;
    // A value that does not parse is left out here, so that a later definition of its id stays.
    Parser parser(value);
    auto pattern = parser.pattern(false);
    if (!pattern || !parser.at_end()) continue;
    const auto at = [this] { return static_cast<std::uint32_t>(texts_.size()); };
    // `value_at` can only be filled once the id has been appended. For a first entry `plain =
    // Hello` the four fields end as 0, 5, 5, 5.
    Message m{at(), static_cast<std::uint32_t>(id.size()), 0, static_cast<std::uint32_t>(value.size())};
    texts_ += id;
    m.value_at = at();
    texts_ += value;
    messages_.push_back(m);
  }
  // Of an id given twice the first definition stays.
  const auto by_id = [this](const Message& a, const Message& b) { return id_of(a) < id_of(b); };
  // The sort must be stable: equal ids keep their order in the text, and std::unique then keeps
  // the first of each run.
  std::stable_sort(messages_.begin(), messages_.end(), by_id);
  messages_.erase(std::unique(messages_.begin(), messages_.end(),
                              [this](const Message& a, const Message& b) { return id_of(a) == id_of(b); }),
                  messages_.end());
  messages_.shrink_to_fit();
  texts_.shrink_to_fit();
}

FluentBundle::~FluentBundle() = default;
// Messages hold offsets rather than views, so the index still fits `texts_` after a move.
FluentBundle::FluentBundle(FluentBundle&&) noexcept = default;
FluentBundle& FluentBundle::operator=(FluentBundle&&) noexcept = default;

// lower_bound gives the first id not less than the wanted one, which may be a different id, hence
// the equality test.
const FluentBundle::Message* FluentBundle::find(std::string_view id) const {
  const auto it = std::lower_bound(messages_.begin(), messages_.end(), id,
                                   [this](const Message& m, std::string_view key) { return id_of(m) < key; });
  return it != messages_.end() && id_of(*it) == id ? &*it : nullptr;
}

bool FluentBundle::has_message(std::string_view id) const { return find(id) != nullptr; }

namespace {

void format_pattern(const FluentPattern& p, const FluentArgs& args, PluralRules rules, std::string& out);

char decimal_mark(PluralRules rules) { return rules == PluralRules::kEnglish ? '.' : ','; }

void format_expression(const FluentExpression& e, const FluentArgs& args, PluralRules rules, std::string& out) {
  switch (e.kind) {
    case FluentExpression::Kind::kString: out += e.name; return;
    case FluentExpression::Kind::kNumber: out += format_number(e.number, 0, decimal_mark(rules)); return;
    case FluentExpression::Kind::kVariable:
    case FluentExpression::Kind::kNumberCall: {
      auto it = args.find(e.name);
      if (it == args.end()) {
        out += "{$" + e.name + "}";
        return;
      }
      // A text is inserted unchanged even in a NUMBER call; the minimum of fraction digits applies
      // to numbers only.
      if (auto* s = std::get_if<std::string>(&it->second)) {
        out += *s;
      } else {
        out += format_number(std::get<double>(it->second), e.min_fraction, decimal_mark(rules));
      }
      return;
    }
    case FluentExpression::Kind::kSelect: {
      const FluentVariant* chosen = nullptr;
      const FluentVariant* fallback = nullptr;
      for (const auto& v : e.variants) {
        if (v.is_default) fallback = &v;
      }
      // With no such argument nothing is chosen and the default variant is used, whose own text
      // may then show `{$n}`.
      auto it = args.find(e.selector->name);
      if (it != args.end()) {
        if (auto* s = std::get_if<std::string>(&it->second)) {
          // The loop runs to the end, but the null test keeps the first match.
          for (const auto& v : e.variants) chosen = chosen == nullptr && v.key == *s ? &v : chosen;
        } else {
          const double n = std::get<double>(it->second);
          // Numeric keys go before plural categories, so for 0 `[0]` wins over `[other]` wherever
          // it stands. The pointer test refuses a key that is a number only in its first part.
          for (const auto& v : e.variants) {
            double key = 0;
            auto [ptr, ec] = std::from_chars(v.key.data(), v.key.data() + v.key.size(), key);
            if (chosen == nullptr && ec == std::errc() && ptr == v.key.data() + v.key.size() && key == n) chosen = &v;
          }
          const std::string_view category = plural_category(rules, n);
          for (const auto& v : e.variants) chosen = chosen == nullptr && v.key == category ? &v : chosen;
        }
      }
      format_pattern((chosen != nullptr ? chosen : fallback)->pattern, args, rules, out);
      return;
    }
  }
}

void format_pattern(const FluentPattern& p, const FluentArgs& args, PluralRules rules, std::string& out) {
  for (const auto& element : p.elements) {
    if (element.expr) {
      format_expression(*element.expr, args, rules, out);
    } else {
      out += element.text;
    }
  }
}

}  // namespace

std::optional<std::string> FluentBundle::format(std::string_view id, const FluentArgs& args) const {
  const Message* m = find(id);
  if (m == nullptr) return std::nullopt;
  // The value parsed when it was kept, so it parses again.
  Parser parser(std::string_view(texts_).substr(m->value_at, m->value_size));
  auto pattern = parser.pattern(false);
  if (!pattern) return std::nullopt;
  std::string out;
  format_pattern(*pattern, args, rules_, out);
  return out;
}

}  // namespace tavrel::desktop
