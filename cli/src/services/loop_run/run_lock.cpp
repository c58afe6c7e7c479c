/*
 * Takes, describes and reports the per-job lock files in the user's runtime folder, and reads the
 * kill switch. A live run enters through `take_dispatch_lock`, which locks the file and leaves a
 * holder line in it; a second run finds the lock busy, reads that line back and reports a skip
 * with the holder's pid and age. The writer and the parser of the line must change together, since
 * the parser refuses any other shape. Where no lock can be had, the run is refused rather than let
 * through.
 */
#include "cli/src/services/loop_run/run_lock.hpp"

#include <charconv>
#include <limits>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/folders.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {
namespace fs = std::filesystem;

namespace {

// "dispatch.lock" gives "dispatch", and a name without the suffix stays as it is.
// `parse_lock_holder` accepts only "gate" and "dispatch", so a lock file with a new name needs its
// label added there.
std::string_view label_of(std::string_view name) {
  if (name.ends_with(".lock")) name.remove_suffix(5);
  return name;
}

// A decimal number with one optional leading "+", within `limit`.
std::optional<std::uint64_t> parse_count(std::string_view text, std::uint64_t limit) {
  // `from_chars` takes no plus sign, so one is removed first: "+5" reads as 5, while "++5" and
  // "-5" fail.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text left after the digits ("12x"), a number too big for 64 bits and one above `limit` all
  // count as no number.
  if (error != std::errc() || end != text.data() + text.size() || value > limit) return std::nullopt;
  return value;
}

// The tokens are views into `text`, valid only as long as its characters are. Runs of blanks count
// as one separator: "pid=1  since=2\n" gives two tokens.
std::vector<std::string_view> split_blanks(std::string_view text) {
  std::vector<std::string_view> tokens;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // Blanks at the end leave `i` equal to `start`, and no empty token is added.
    if (i > start) tokens.push_back(text.substr(start, i - start));
  }
  return tokens;
}

// "off" in any letter case, exactly three characters.
bool says_off(const Env& env, std::string_view name) {
  auto value = env.get(name);
  if (!value || value->size() != 3) return false;
  return ascii_iequal(*value, "off");
}

}  // namespace

std::optional<fs::path> loop_runtime_dir(const Env& env) {
  auto runtime = env.get_nonempty("XDG_RUNTIME_DIR");
  if (!runtime) return std::nullopt;
  return fs::path(std::string(*runtime)) / "tavrel";
}

RuntimeLock try_lock_runtime_file(const Env& env, Clock& clock, std::string_view name) {
  // `take` starts as `kNoLock`, so the early returns below need only say what is missing.
  RuntimeLock outcome;
  auto folder = loop_runtime_dir(env);
  if (!folder) {
    outcome.missing = "XDG_RUNTIME_DIR is not set";
    return outcome;
  }
  std::error_code ec;
  fs::create_directories(*folder, ec);
  if (ec) {
    outcome.missing = fmt::format("the runtime folder {} cannot be made: {}", folder->string(), ec.message());
    return outcome;
  }
  // The holder line is written over the lock file and cut at release: a link planted for the
  // folder or the file would have that done to whatever file it names.
  if (is_link(link_status(*folder, ec))) {
    outcome.missing = fmt::format("the runtime folder {} is a link", folder->string());
    return outcome;
  }
  // A file that does not exist yet passes, as the first run has to create it; a folder, a link or
  // a device at that name is refused.
  if (const auto status = link_status(*folder / name, ec); fs::exists(status) && !fs::is_regular_file(status)) {
    outcome.missing = fmt::format("the lock file {} is not a plain file", (*folder / name).string());
    return outcome;
  }
  auto attempt = try_lock_file(*folder / name);
  outcome.take = attempt.take;
  if (attempt.take == LockTake::kNoLock)
    outcome.missing = fmt::format("the lock file {} cannot be opened or locked: {}", (*folder / name).string(),
                                  attempt.error);
  if (attempt.lock) {
    // The line is written before the move, because `attempt.lock` no longer has the file
    // afterwards.
    write_lock_holder(*attempt.lock, clock, name);
    outcome.file.emplace(std::move(*attempt.lock));
  }
  return outcome;
}

void write_lock_holder(const LockFile& file, Clock& clock, std::string_view name) {
  replace_lock_content(file, fmt::format("pid={} since={} label={}\n", current_process_id(), clock.unix_seconds(),
                                         label_of(name)));
}

std::optional<LockHolder> parse_lock_holder(std::string_view text) {
  const auto tokens = split_blanks(text);
  // Exactly three tokens in the written order are accepted, so an empty or half-written line gives
  // no holder instead of a wrong one.
  if (tokens.size() != 3) return std::nullopt;
  if (!tokens[0].starts_with("pid=") || !tokens[1].starts_with("since=") || !tokens[2].starts_with("label="))
    return std::nullopt;
  // The limit is the largest 32-bit value, which keeps the narrowing cast below from losing
  // digits.
  auto pid = parse_count(tokens[0].substr(4), std::numeric_limits<std::uint32_t>::max());
  auto since = parse_count(tokens[1].substr(6), std::numeric_limits<std::uint64_t>::max());
  const std::string_view label = tokens[2].substr(6);
  if (!pid || !since || (label != "gate" && label != "dispatch")) return std::nullopt;
  return LockHolder{static_cast<std::uint32_t>(*pid), *since, std::string(label)};
}

std::optional<LockHolder> read_lock_holder(const Env& env, std::string_view name) {
  auto folder = loop_runtime_dir(env);
  if (!folder) return std::nullopt;
  auto text = read_held_lock_file(*folder / name);
  if (!text) return std::nullopt;
  return parse_lock_holder(*text);
}

int report_lock_busy(Output& out, const Env& env, Clock& clock, std::string_view name, nlohmann::json data,
                     std::string_view message) {
  data["skipped"] = message;
  std::string text = "skipped: " + std::string(message);
  if (auto holder = read_lock_holder(env, name)) {
    const std::uint64_t now = clock.unix_seconds();
    // With `since` 100 and `now` 160 the age is 60. If the clock was set back and `since` lies
    // ahead, the age is 0, where a plain unsigned subtraction would wrap to a huge number.
    const std::uint64_t age = now > holder->since ? now - holder->since : 0;
    data["holder"] = {{"pid", holder->pid}, {"age_s", age}, {"label", holder->label}};
    text += fmt::format(" (pid {}, held {} s)", holder->pid, age);
  }
  text += "\n";
  return out.emit_result(data, text);
}

CommandError no_run_lock_error(const RuntimeLock& lock, std::string_view dry_run) {
  return with_next_hint(
      new_command_error(exit_code::kUsage,
                        "no run lock: " + lock.missing + "; a live run never goes on without one, so nothing was done"),
      "run it in a login session (XDG_RUNTIME_DIR set to a folder of this user), or " + std::string(dry_run));
}

// A caller has to look at `exit_code` as well as at the error: a busy lock comes back as a value,
// with the skip already reported. `kNoLock` comes back as a value only for a dry run, and
// otherwise becomes the refusal.
std::expected<RuntimeLock, CommandError> take_dispatch_lock(Output& out, const Env& env, Clock& clock, bool take,
                                                            std::string_view project, std::string_view message,
                                                            std::string_view dry_run) {
  if (!take) return RuntimeLock{};
  RuntimeLock lock = try_lock_runtime_file(env, clock, kDispatchLockName);
  if (lock.take == LockTake::kNoLock) return std::unexpected(no_run_lock_error(lock, dry_run));
  if (lock.take == LockTake::kBusy)
    lock.exit_code = report_lock_busy(out, env, clock, kDispatchLockName,
                                      {{"dry_run", false}, {"project", project}}, message);
  return lock;
}

// The file is looked at before the variables, and a file named in the environment replaces the one
// in the configuration folder. With neither to be found, only the variables decide.
std::optional<std::string> check_kill_switch(const Env& env) {
  std::optional<fs::path> off_file;
  if (auto named = env.get_nonempty("TAVREL_DISPATCH_OFF_FILE")) off_file = fs::path(std::string(*named));
  else if (auto config = config_dir(env)) off_file = *config / "dispatch.off";
  if (off_file) {
    // The switch is off only where nothing stands at its name: anything there (a link too, even
    // one to nowhere) turns it on, and so does a name whose presence cannot be read.
    std::error_code ec;
    const auto status = link_status(*off_file, ec);
    if (fs::exists(status)) return fmt::format("the kill switch file {} exists", off_file->string());
    if (status.type() != fs::file_type::not_found)
      return fmt::format("the kill switch file {} cannot be looked at: {}", off_file->string(),
                         ec ? ec.message() : std::string("unknown"));
  }
  // The first variable that says off is the one reported; an unset one or any other value, "0" or
  // "false" included, does not stop dispatching.
  for (std::string_view name : {"TAVREL_DISPATCH", "AGENT_AUTOMERGE"})
    if (says_off(env, name)) return std::string(name) + "=off";
  return std::nullopt;
}

}  // namespace tavrel
