#pragma once
// What the autonomy loop's summary and metrics read: the journal and spool files as JSON lines,
// the UTC day asked for, and each model's token prices from the environment.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavrel {

class Env;

/// The JSON value of each line of the file, in file order. No path, or a file that cannot be
/// read to its end, gives nothing; a line that does not parse (empty, cut off, not UTF-8) is
/// skipped.
std::vector<nlohmann::json> read_jsonl_values(const std::optional<std::filesystem::path>& path);

/// Hands the JSON value of each line of the file to `visit`, in file order, reading a piece at a
/// time, so that what the reader holds is one piece and not the file (the journal and the spool
/// only ever grow). A line that does not parse (empty, cut off, not UTF-8) is skipped alone. False,
/// after the values of the lines before it, when the file cannot be read to its end; false at once
/// without a path or a regular file (a link to one counts). A caller that wants nothing from a
/// damaged file drops what it took.
/// With `members`, a long line's object keeps only those of its members, the others checked but
/// never built (a reader that counts a few members need not hold a long note it never looks at);
/// a short line is read whole.
bool for_each_jsonl_value(const std::optional<std::filesystem::path>& path,
                          const std::function<void(nlohmann::json&&)>& visit,
                          std::span<const std::string_view> members = {});

/// A YYYY-MM-DD day: whether it is a real UTC calendar day from 1970-01-01 on, and the Unix
/// seconds of its midnight.
struct UtcDay {
  bool valid = false;
  std::uint64_t start = 0;
};

/// Reads `text` as a UTC day (exactly 10 bytes, a day that exists).
UtcDay parse_utc_day(std::string_view text);

/// A model's prices in US dollars per million tokens.
struct ModelPrice {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
};

/// The price set in TAVREL_LOOP_PRICE_<MODEL> (ASCII letters upper-cased, every other
/// character one "_") as four comma-separated numbers; none when unset or not exactly four.
std::optional<ModelPrice> loop_price(const Env& env, std::string_view model);

}  // namespace tavrel
