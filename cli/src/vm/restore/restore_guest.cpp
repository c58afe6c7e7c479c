// The guest half of `vm restore`: copy, read, job, logins, checks and undo.

#include "cli/src/vm/restore/restore_guest.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

#include "cli/src/base/context/confirmation.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/services/hypervisor/site_probes.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/local_site.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/vm/restore/sql_login.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "devkit/src/app_manifest/catalog_lookup.hpp"

namespace tavrel::vm_restore {

using nlohmann::json;
using namespace std::chrono_literals;

namespace {


// Carries a restore through one running VM. copy_backups_into_vm copies the backups in, has the
// guest's SQL Server read them and builds a proposal; run_vm_restore then turns that proposal into
// a job in the guest, follows it by polling, grants the SQL logins and checks the site.
// undo_vm_restore ends with the same job, logins and checks, but starts from the restore record
// read out of the guest instead of a proposal. Guest answers come back as text with marked lines,
// and a parser gives nothing when such a line does not read: the callers make that an error,
// except the job's polling, which asks again.
json plain_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A member the guest's record holds as a text or null; anything else leaves the record unread.
std::optional<GuestText> json_text(const GuestJson& obj, const char* key) {
  // An absent key and an explicit null both come back as no value, so a caller cannot tell them
  // apart. The throw below never leaves this document's parsers: read_job_state and
  // parse_restored_answer catch it and give up the whole record.
  const auto value = obj.member(key);
  if (!value || value->is_null()) return std::nullopt;
  auto text = value->text();
  if (!text) throw std::runtime_error("type");
  return text;
}

// A member the guest's record holds as a flag or null (false); anything else leaves it unread.
bool json_flag(const GuestJson& obj, const char* key) {
  const auto value = obj.member(key);
  if (!value || value->is_null()) return false;
  const auto flag = value->boolean();
  if (!flag) throw std::runtime_error("type");
  return *flag;
}

// A database's name within a line of the program's own.
std::string shown_name(const std::optional<GuestText>& name) { return name ? quote_guest_line(*name) : std::string(); }

// The job's share done as a whole number: a fraction is cut, below zero is 0. A number past what
// 64 bits hold is no share the job wrote, and the state is not read (as a percent that is no
// number).
std::uint64_t job_percent(const GuestJson& value) {
  // The whole-number forms are tried before the floating one, because a large 64-bit value would
  // lose digits as a double. Thus 42 is taken as it is, -3 becomes 0, and 41.9 falls through to
  // the last step and becomes 41.
  if (const auto whole = value.unsigned_integer()) return *whole;
  if (const auto whole = value.integer()) return *whole < 0 ? 0 : static_cast<std::uint64_t>(*whole);
  const auto number = value.number();
  if (!number) throw std::runtime_error("type");
  const double p = *number;
  // The bound is 2 to the 64th, the first value that no longer fits. The test is written negated
  // so that NaN, which compares false with everything, is refused too; converting either to an
  // integer would be undefined behaviour.
  if (!(p < 18446744073709551616.0)) throw std::runtime_error("range");
  return p > 0 ? static_cast<std::uint64_t>(p) : 0;
}

}  // namespace

// ---- the guest job --------------------------------------------------------------------------

std::optional<std::pair<bool, JobState>> read_job_state(const GuestAnswer& output) {
  // The first marked line decides; the later ones are not read.
  for (const GuestText& line : GuestReader::marked_lines(output, "tavrel-job|")) {
    // The marked line holds two parts around a bar: whether the job's process is alive, then its
    // state as JSON. For example, "true|{...}" gives alive = true, and any word that does not
    // match "true" gives false.
    const auto parts = GuestReader::split(line, '|');
    if (!parts) return std::nullopt;
    const bool alive = GuestReader::same_word(parts->first, "true");
    try {
      const auto v = GuestReader::json(parts->second);
      if (!v || !v->is_object()) return std::nullopt;
      JobState s;
      // A missing phase becomes an empty text, which matches no entry of restore_step or
      // undo_step: the state still counts, but no progress line comes of it.
      s.phase = json_text(*v, "phase").value_or(GuestText());
      s.database = json_text(*v, "database");
      // Absent or null leaves the percent at 0, which run_restore_job never reports, since it
      // wants a value above the last one.
      if (auto percent = v->member("percent"); percent && !percent->is_null()) s.percent = job_percent(*percent);
      if (auto warnings = v->member("warnings"); warnings && !warnings->is_null()) {
        if (!warnings->is_array()) return std::nullopt;
        for (const auto& w : warnings->items()) {
          auto text = w.text();
          // One warning that is no text discards the whole state instead of being left out, so
          // that no warning is lost without a sign.
          if (!text) return std::nullopt;
          s.warnings.push_back(std::move(*text));
        }
      }
      s.error = json_text(*v, "error");
      if (v->has("finished")) s.finished = json_flag(*v, "finished");
      return std::pair{alive, std::move(s)};
    } catch (...) {
      // Whatever threw, the half-filled state is dropped. run_restore_job then polls again rather
      // than act on a part of it.
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Maps a phase to its place among the six steps of a restore: 1 and 2 are the copy and the read, 3
// to 5 are the job's and come from here, 6 is the site check. A phase without an entry gives
// nothing, and the caller then prints no progress for that state.
std::optional<JobStep> restore_step(const JobState& s) {
  const std::string db = shown_name(s.database);
  if (s.phase == "point") return JobStep{"vm.restore_point", 3, "keeping " + db + "'s current data as a restore point"};
  // While the services stop the job names no database: the line reads "restoring " alone.
  if (s.phase == "stop" || s.phase == "restore") return JobStep{"vm.restore_sql", 4, "restoring " + db};
  // Two phases share one key, so going from one to the other prints no second line as long as the
  // database stays the same.
  if (s.phase == "reanchor" || s.phase == "services")
    return JobStep{"vm.restore_reanchor", 5, "repairing users and starting the services again"};
  return std::nullopt;
}

// The undo counts three steps: 1 and 2 from here, 3 for the site check that undo_vm_restore runs
// afterwards. It tells no restore point step, as an undo goes back to what is already kept.
std::optional<JobStep> undo_step(const JobState& s) {
  // While the services stop the job names no database: the line reads "putting back 's own data".
  if (s.phase == "stop" || s.phase == "undo")
    return JobStep{"vm.restore_undo", 1, "putting back " + shown_name(s.database) + "'s own data"};
  if (s.phase == "services") return JobStep{"vm.restore_reanchor", 2, "starting the services again"};
  return std::nullopt;
}

// Starts the job with one guest command, then asks for its state with a new command each round
// until the state says finished or the process is gone. `total` is the step count of the whole
// command, not of the job, so it must fit the numbers that `steps` gives: 6 with restore_step, 3
// with undo_step.
std::expected<std::vector<GuestText>, CommandError> run_restore_job(Output& out, GuestAccess& guest, const json& input,
                                                                      std::uint64_t total, const StepTable& steps) {
  // The job's script travels as data on standard input beside its input, while the command itself
  // is the short start script. The prelude has to come first in the joined text, since the job's
  // script builds on it.
  const StandardInput stdin_text =
      StandardInput().data(json{{"input", input}, {"script", sql_prelude() + job_script()}}.dump());
  const GuestAnswer started =
      TAVREL_TRY(guest.hypervisor.run_in_guest(guest.name, job_start_script(), guest.credential, guest.minutes, stdin_text));
  // Stays false when the answer has no marked line at all, so silence from the guest counts as a
  // job that did not start.
  bool running = false;
  for (const GuestText& line : GuestReader::marked_lines(started, "tavrel-job|")) {
    if (line == "busy") return fail(exit_code::kRefused, guest.name + " is already restoring databases: wait until it ends");
    const auto parts = GuestReader::split(line, '|');
    // Both a bare "started" and "started|" with more behind it are accepted. The break makes the
    // first marked line decide; later ones are not looked at.
    running = line == "started" || (parts && parts->first == "started");
    break;
  }
  if (!running) return fail(exit_code::kUnexpected, "the restore did not start in " + guest.name);

  // The step last printed, told apart by its key and its database together: two databases restored
  // one after the other share a key, and the second still needs its own line.
  std::optional<std::pair<std::string, std::optional<GuestText>>> last_step;
  std::uint64_t last_percent = 0;
  while (true) {
    guest.hypervisor.sleep(3s);
    const GuestAnswer text =
        TAVREL_TRY(guest.hypervisor.run_in_guest(guest.name, job_state_script(), guest.credential, guest.minutes, std::nullopt));
    auto read = read_job_state(text);
    // A state that does not read is passed over and asked for again after the next sleep; neither
    // the finished nor the alive test below sees it. A guest command that fails is different: it
    // leaves the loop at once with its error.
    if (!read) continue;
    const auto& [alive, state] = *read;
    if (auto step = steps(state)) {
      GuestRecord args;
      args.set("database", state.database);
      if (!last_step || last_step->first != step->key || last_step->second != state.database) {
        out.emit_progress(guest.name, step->key, step->done, total, std::nullopt, args, step->message);
        last_step = std::pair{step->key, state.database};
        // The percent starts anew with each step and database. If one database ended at 80 and
        // this were kept, the next one would show nothing until it had passed 80.
        last_percent = 0;
      }
      // Only a rising percent is printed, so polls that find no change stay silent. These lines
      // count to 100 and not to `total`, while the key remains the step's.
      if (state.percent > last_percent) {
        out.emit_progress(guest.name, step->key, state.percent, 100, std::nullopt, args,
                          step->message + ": " + std::to_string(state.percent) + " %");
        last_percent = state.percent;
      }
    }
    // Finished has to be tested before alive: a job that ended in good order has no process any
    // more either, and would otherwise be reported as stopped before its end.
    if (state.finished) {
      if (state.error) return fail(exit_code::kUnexpected, with_guest_text("the restore failed in " + guest.name, *state.error));
      return state.warnings;
    }
    if (!alive) return fail(exit_code::kUnexpected, "the restore stopped in " + guest.name + " before its end");
  }
}

// ---- the copy and the read ------------------------------------------------------------------

std::optional<std::pair<std::int64_t, std::uint64_t>> parse_stage_answer(const GuestAnswer& output) {
  // One optional sign, then digits of any count (leading zeros included) whose value fits.
  // The digits after the sign (a "-" only where `sign` allows one), and whether it was "-".
  const auto number = [](const GuestText& t, bool sign) -> std::optional<std::pair<std::uint64_t, bool>> {
    // A leading "+" is taken off for either number. A "-" is taken off only for the size; for the
    // free bytes it stays in the text, which then goes to unsigned_number as it is.
    GuestText digits = GuestReader::trimmed(t);
    bool negative = false;
    if (auto plus = GuestReader::after(digits, "+")) {
      digits = std::move(*plus);
    } else if (auto minus = GuestReader::after(digits, "-"); sign && minus) {
      digits = std::move(*minus);
      negative = true;
    }
    const auto value = GuestReader::unsigned_number(digits);
    if (!value) return std::nullopt;
    return std::pair{*value, negative};
  };
  const auto line = GuestReader::first_marked_line(output, "tavrel-stage|");
  if (!line) return std::nullopt;
  const auto parts = GuestReader::split(*line, '|');
  if (!parts) return std::nullopt;
  const auto size = number(parts->first, true);
  const auto free = number(parts->second, false);
  // The size's digits must fit a signed 64-bit number before the sign is put back, so the negation
  // below cannot overflow. For example, "-1|5000" gives a size of -1, meaning no copy is there,
  // and 5000 free bytes. The free bytes may use the full unsigned range.
  if (!size || !free || size->first > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto value = static_cast<std::int64_t>(size->first);
  return std::pair{size->second ? -value : value, free->first};
}

// Seconds up to 99, then minutes rounded up, then hours with the minutes cut. 99 gives "99 s" and
// 100 gives "2 min". The change at 6000 makes no jump: 5999 gives "100 min" and 6000 gives "1 h
// 40".
std::string format_time_left(std::uint64_t s) {
  if (s <= 99) return std::to_string(s) + " s";
  if (s < 6000) return std::to_string((s + 59) / 60) + " min";
  // What is left after the whole hours, in minutes: 7500 leaves 300 seconds, so 5, and the added
  // zero makes it "2 h 05".
  const std::uint64_t minutes = s % 3600 / 60;
  return std::to_string(s / 3600) + " h " + (minutes < 10 ? "0" : "") + std::to_string(minutes);
}

void restore_copy_progress(Output& out, std::string_view vm, std::string_view file, std::uint64_t done,
                           std::uint64_t total, std::optional<double> rate) {
  // An empty file counts as done, which also avoids a division by zero.
  const std::uint64_t percent = total == 0 ? 100 : done * 100 / total;
  std::optional<std::uint64_t> seconds_left;
  std::string message = "copying " + std::string(file) + ": " + std::to_string(percent) + " %";
  // Without a rate, or with a rate of 0, there is nothing to divide by: the message ends after the
  // percent and seconds_left goes out as null. With 1,000,000,000 of 3,000,000,000 bytes done at
  // 50,000,000 a second, it reads 33 %, 50 MB/s and 40 s left.
  if (rate && *rate > 0) {
    seconds_left = static_cast<std::uint64_t>(std::llround(std::max(0.0, static_cast<double>(total - done) / *rate)));
    message += " (" + std::to_string(std::llround(*rate / 1e6)) + " MB/s, " + format_time_left(*seconds_left) + " left)";
  }
  out.emit_progress(vm, "vm.restore_copy", done, total, rate,
                    json{{"file", file}, {"seconds_left", seconds_left ? json(*seconds_left) : json(nullptr)}}, message);
}

// Gives one record per source, in the sources' order, which read_backups_in_guest relies on when
// it pairs them by index. A failure part way returns at once and removes nothing here, so a later
// run can go on from the bytes the guest already holds.
std::expected<std::vector<StagedRecord>, CommandError> copy_backup_files(Output& out, GuestAccess& guest,
                                                                         const std::vector<BackupSource>& sources) {
  std::vector<StagedRecord> records;
  // The distinct copy paths of the whole run. They are collected before the first guest command
  // because the stage script is given the full list each time, along with the one copy it is asked
  // about.
  std::vector<std::string> copies;
  for (const auto& s : sources) {
    records.push_back(staged_copy_paths(s));
    if (std::find(copies.begin(), copies.end(), records.back().copy) == copies.end()) copies.push_back(records.back().copy);
  }
  std::map<std::string, bool> handled;  // copy path -> was complete
  auto now = [&] { return guest.now ? guest.now() : std::chrono::steady_clock::now(); };
  for (std::size_t i = 0; i < sources.size(); ++i) {
    const BackupSource& src = sources[i];
    StagedRecord& rec = records[i];
    // Several sources can share one copy path. The first of them does the work, and the others
    // take over its result without asking the guest or copying again.
    if (auto it = handled.find(rec.copy); it != handled.end()) {
      rec.complete = it->second;
      continue;
    }
    const GuestAnswer answer = TAVREL_TRY(
        guest.hypervisor.run_in_guest(guest.name, stage_script(copies, rec.copy), guest.credential, guest.minutes, std::nullopt));
    const auto stage = parse_stage_answer(answer);
    if (!stage) return fail(exit_code::kUnexpected, guest.name + " did not say what it has");
    const auto [have, free] = *stage;
    // The sign is tested before the cast, as -1 would turn into a huge unsigned number. The size
    // alone decides that a copy is complete; the contents are not compared here.
    if (have >= 0 && static_cast<std::uint64_t>(have) == src.size_bytes) {
      rec.complete = true;
      handled[rec.copy] = true;
      continue;
    }
    // Copying resumes only from a copy that is really shorter than the source. With a source of 10
    // GB, a copy of 4 GB resumes at 4 GB, while one of 12 GB cannot be its beginning and is
    // written again from 0.
    std::uint64_t offset = have > 0 && static_cast<std::uint64_t>(have) < src.size_bytes ? static_cast<std::uint64_t>(have) : 0;
    const std::uint64_t remaining = src.size_bytes - offset;
    // The guest must keep 2 GiB beyond the bytes still to come. With 10,000,000,000 bytes
    // remaining it needs 12,147,483,648 free, so 12,000,000,000 is refused. Bytes already staged
    // are not asked for again. In the message the free space is rounded down and the need rounded
    // up, so neither looks better than it is.
    if (free < remaining + 2147483648ULL) {
      const std::uint64_t need = remaining;
      return fail(exit_code::kRefused, guest.name + " has " + std::to_string(free / 1000000000) + " GB free: " + src.file +
                                           " needs " + std::to_string((need + 999999999) / 1000000000) +
                                           " GB more (and the restored database as much again)");
    }
    const std::string& shown = src.file;
    const auto start = now();
    // Where this run began, kept apart from chunk_start, which moves on: the rate counts only the
    // bytes copied since then.
    const std::uint64_t first = offset;
    auto last_report = start;
    restore_copy_progress(out, guest.name, shown, offset, src.size_bytes, std::nullopt);
    // The rest of the file chunk by chunk, each at most what the host takes in one copy; a copy
    // cut short is taken up again from what the guest then holds. One chunk even of an empty
    // file, so that its copy exists in the guest.
    const std::uint64_t total = src.size_bytes;
    // At least one byte per chunk, since with a size of 0 the loop would never move forward.
    const std::uint64_t chunk = std::max<std::uint64_t>(1, guest.hypervisor.copy_chunk_bytes());
    std::uint64_t chunk_start = first;
    do {
      // The last chunk is cut to what is left: 10 bytes in chunks of 4 go as 4, 4 and 2. For an
      // empty file the length is 0 and the loop ends after that one pass.
      const std::uint64_t length = std::min(chunk, total - chunk_start);
      TAVREL_TRY_VOID(guest.hypervisor.copy_file_into_guest(
          guest.name, guest.credential, src.path, rec.copy, chunk_start, length, [&](std::uint64_t copied) {
            // The callback's count begins at 0 with each chunk, so the chunk's start is added to
            // get the position in the file.
            const std::uint64_t at = chunk_start + copied;
            const auto t = now();
            const double secs = std::chrono::duration<double>(t - start).count();
            // Taken over the whole run rather than since the last line, which evens out short
            // stalls. A copy resumed at 4 GB that stands at 5 GB after 10 seconds shows 100 MB/s,
            // not 500. Before any time or bytes have passed there is no rate.
            const std::optional<double> rate =
                secs > 0 && at > first ? std::optional<double>(static_cast<double>(at - first) / secs) : std::nullopt;
            // Unfinished, a line goes out 2 s after the last one at the soonest; a clock that went
            // back waits until it has caught up.
            if (at == total || (t >= last_report && t - last_report >= 2s)) {
              restore_copy_progress(out, guest.name, shown, at, total, rate);
              last_report = t;
            }
          }));
      chunk_start += length;
    } while (chunk_start < total);
    // False means that this run had to copy the file, not that the copy is unfinished: a source
    // sharing the path then gets the same answer as this one.
    handled[rec.copy] = false;
  }
  return records;
}

// `staged` must hold a record for each backup of the mapping, in the same order, as the two are
// joined by index without a check. copy_backups_into_vm sees to that by building its sources from
// the same list.
std::expected<Inspected, CommandError> read_backups_in_guest(GuestAccess& guest, const RestoreMapping& mapping,
                                                             const std::vector<StagedRecord>& staged) {
  json items = json::array();
  for (std::size_t i = 0; i < mapping.backups.size(); ++i) {
    const auto& b = mapping.backups[i];
    items.push_back({{"file", b.file}, {"copy", staged[i].copy}, {"bak", staged[i].bak}, {"entry", plain_or_null(b.entry)}});
  }
  // The items go in on standard input as JSON, so file names and paths are never pasted into the
  // script's text.
  const GuestAnswer output = TAVREL_TRY(guest.hypervisor.run_in_guest(guest.name, sql_prelude() + inspect_script(), guest.credential,
                                                                      guest.minutes, StandardInput().data(json{{"items", items}}.dump())));
  auto answer = read_guest_answer(output, "tavrel-restore|");
  if (!answer) return fail(exit_code::kUnexpected, guest.name + "'s SQL Server did not read the backups");
  return *answer;
}

// The copy has to end before the read, because the guest's SQL Server reads the staged copies. No
// database is changed here; what comes back is the proposal that run_vm_restore later takes.
std::expected<RestoreProposal, CommandError> copy_backups_into_vm(Output& out, GuestAccess& guest,
                                                                  const RestoreMapping& mapping, Catalogue catalogue) {
  json files = json::array();
  for (const auto& b : mapping.backups) files.push_back(b.file);
  const json args{{"files", files}};
  out.emit_progress(guest.name, "vm.restore_copy", 1, 6, std::nullopt, args, "copying the backups into the VM");
  std::vector<BackupSource> sources;
  for (const auto& b : mapping.backups) sources.push_back(backup_source_of(b));
  const auto staged = TAVREL_TRY(copy_backup_files(out, guest, sources));
  out.emit_progress(guest.name, "vm.restore_read", 2, 6, std::nullopt, args, "reading the backups");
  const Inspected inspected = TAVREL_TRY(read_backups_in_guest(guest, mapping, staged));
  return build_restore_proposal(mapping, staged, inspected, catalogue);
}

// ---- the site checks ------------------------------------------------------------------------

json service_check_rows(const std::vector<std::string>& names, const std::map<std::string, std::string>& reported) {
  // One row for each name asked for, in that order, whatever the guest reported. A service the
  // guest did not mention gets "Unknown" and counts as not running, so a missing line cannot pass
  // for a good one.
  json rows = json::array();
  for (const auto& n : names) {
    auto it = reported.find(n);
    const std::string status = it == reported.end() ? "Unknown" : it->second;
    rows.push_back({{"name", n}, {"status", status}, {"ok", ascii_iequal(status, "running")}});
  }
  return rows;
}

// Ok means that the app answers, not that the page is right: 401 or 404 still shows a living app
// and passes. 500 and above fails, and so does 0, which run_site_checks uses for no answer.
json url_check_json(std::string_view path, int status) {
  return json{{"url", "https://" + std::string(kLocalSiteHost) + std::string(path)},
              {"path", path},
              {"status", status},
              {"ok", status >= 200 && status < 500}};
}

// Asks the guest once for the service states, then requests the health paths from this PC and
// repeats those that may still be starting. An app that does not answer is a result with ok =
// false; an error comes back only when the guest command itself fails.
std::expected<SiteChecks, CommandError> run_site_checks(Output& out, GuestAccess& guest, std::uint64_t phase,
                                                        std::uint64_t total, const std::vector<std::string>& services,
                                                        const std::vector<std::string>& health_urls) {
  out.emit_progress(guest.name, "vm.restore_check", phase, total, std::nullopt, json::object(),
                    "checking the services and the apps that use the databases");
  std::map<std::string, std::string> reported;
  // With no services to ask about, the guest is not called at all.
  if (!services.empty()) {
    const GuestAnswer text =
        TAVREL_TRY(guest.hypervisor.run_in_guest(guest.name, service_status_script(services), guest.credential, guest.minutes, std::nullopt));
    // By the service's own name; its state is a word of the script's (Running, Stopped...).
    for (const GuestText& line : GuestReader::lines(text)) {
      const auto fields = GuestReader::fields(line, '|');
      // A line such as "service|Name|Running" is taken; others are passed over. A name that is not
      // plain is left out, so its service shows as "Unknown", and a state that is not a single
      // word becomes "?", which does not count as running.
      if (fields.size() >= 3 && fields[0] == "service" && !fields[2].empty())
        if (auto name = fields[1].checked(GuestWord::kPlainName))
          reported[*name] = fields[2].checked(GuestWord::kToken).value_or("?");
    }
  }
  const bool windows = guest.hypervisor.kind() == "hyperv";
  const std::string curl = windows ? "curl.exe" : "curl";
  const std::string null_device = windows ? "NUL" : "/dev/null";
  // 0 stands for having no status at all: no runner, a curl that did not run, or output without a
  // readable status. It is one of the values tried again below.
  auto request = [&](const std::string& path) {
    if (!guest.runner) return 0;
    auto run = guest.runner->run(curl, curl_probe_arguments(path, null_device), std::nullopt);
    if (!run) return 0;
    return static_cast<int>(read_http_status(run->stdout_text).value_or(0));
  };
  // Runs parallel to health_urls, index for index; the retries overwrite entries in place and the
  // rows at the end rely on it.
  std::vector<int> statuses;
  for (const auto& p : health_urls) statuses.push_back(request(p));
  // No answer and the gateway errors 502, 503 and 504 are what an app gives while it is still
  // starting. Any other status, a 500 included, is taken as final and not asked again.
  auto retry = [](int s) { return s == 0 || s == 502 || s == 503 || s == 504; };
  auto clock = [&] { return guest.runner ? guest.runner->steady_now() : std::chrono::steady_clock::now(); };
  // The clock starts after the first round of requests, so that round does not use up the waiting
  // time.
  const auto deadline = clock() + 24s;
  // At most six passes with 3 seconds of sleep, 18 in all, which leaves the rest of the 24 seconds
  // to the requests themselves. The deadline is looked at before each request, not during one, so
  // the last may end a little after it.
  for (int pass = 0; pass < 6; ++pass) {
    if (std::none_of(statuses.begin(), statuses.end(), retry) || clock() >= deadline) break;
    guest.hypervisor.sleep(3s);
    for (std::size_t i = 0; i < statuses.size(); ++i)
      if (retry(statuses[i]) && clock() < deadline) statuses[i] = request(health_urls[i]);
  }
  SiteChecks result;
  json urls = json::array();
  for (std::size_t i = 0; i < health_urls.size(); ++i) urls.push_back(url_check_json(health_urls[i], statuses[i]));
  json rows = service_check_rows(services, reported);
  // The result starts as ok and each row can only take that away, so with no services and no
  // health paths the checks pass.
  for (const auto& r : rows) result.ok = result.ok && r["ok"] == true;
  for (const auto& r : urls) result.ok = result.ok && r["ok"] == true;
  // The rows are moved away here, so this has to stay after the loops that read them.
  result.checks = json{{"services", std::move(rows)}, {"urls", std::move(urls)}};
  return result;
}

// ---- the SQL logins after a restore ---------------------------------------------------------

json grant_sql_logins_after_restore(Output& out, GuestAccess& guest, const std::vector<GuestText>& databases) {
  // Null stays for a login that is not kept on this PC as well as for one whose grant failed; the
  // warning tells the two apart. No failure in this method becomes an error, because the databases
  // are already back by now and the caller still has its checks to run.
  json person = nullptr, dev = nullptr;
  // The restore's own hold of the VM, shared on this thread: each kept login is read, given to
  // the guest and kept again within it.
  auto held_vm = lock_vm(guest.root, guest.name);
  if (!held_vm) {
    out.emit_warning("the SQL logins were not given the restored databases (" + held_vm.error().message +
                     "): " + shown_command({"tavrel", "vm", "db", "connect", guest.name}) + " gives them");
    return json{{"person", person}, {"dev", dev}};
  }
  const VmLock& held = *held_vm;
  // Given to the kept person login without looking at `databases`: the empty list names none in
  // particular. If no login is kept, nothing is created and the guest is not touched.
  auto person_step = [&]() -> std::expected<json, CommandError> {
    auto kept = TAVREL_TRY(read_kept_sql_login(guest.hypervisor, guest.root, guest.name, person_login_kind()));
    if (!kept) return json(nullptr);
    auto plan = TAVREL_TRY(prepare_sql_login(held, guest.hypervisor, guest.root, person_login_kind(), {}));
    auto outcome = TAVREL_TRY(run_sql_login(guest.hypervisor, guest.credential, 2, plan));
    return json(GuestRecord::list(outcome.granted));
  };
  if (auto granted = person_step()) {
    person = *granted;
  } else {
    out.emit_warning("your SQL login was not given the restored databases (" + granted.error().message +
                     "): " + shown_command({"tavrel", "vm", "db", "connect", guest.name}) + " gives them");
  }
  auto dev_step = [&]() -> std::expected<json, CommandError> {
    auto kept = TAVREL_TRY(read_kept_sql_login(guest.hypervisor, guest.root, guest.name, dev_login_kind()));
    if (!kept) return json(nullptr);
    // Only databases that the dev login already had and that were just put back. With Shop and
    // Stock kept, and Stock and Web restored, the list is Stock alone, so the restore never widens
    // what this login reaches. The names are taken in the kept login's spelling.
    std::vector<std::string> names;
    for (const auto& db : kept->databases)
      if (std::any_of(databases.begin(), databases.end(), [&](const GuestText& r) { return GuestReader::same_word(r, db); }))
        names.push_back(db);
    // Stops before a plan is made when the two lists have nothing in common.
    if (names.empty()) return json(nullptr);
    auto plan = TAVREL_TRY(prepare_sql_login(held, guest.hypervisor, guest.root, dev_login_kind(), names));
    auto outcome = TAVREL_TRY(run_sql_login(guest.hypervisor, guest.credential, 5, plan));
    return json(GuestRecord::list(outcome.granted));
  };
  // Runs even when the person's step failed: the two logins do not depend on each other.
  if (auto granted = dev_step()) {
    dev = *granted;
  } else {
    out.emit_warning("the dev configuration's SQL login was not given the restored databases (" + granted.error().message +
                     "): tavrel dev <service> --target site gives them");
  }
  return json{{"person", person}, {"dev", dev}};
}

// ---- the confirmed restore ------------------------------------------------------------------

std::expected<json, CommandError> run_vm_restore(Output& out, GuestAccess& guest, const RestoreProposal& proposal) {
  // One refused item stops the whole restore before the guest is asked for anything, so a proposal
  // is never carried out in part.
  if (std::any_of(proposal.items.begin(), proposal.items.end(), [](const ProposalItem& i) { return i.refused.has_value(); }))
    return fail(refuse_blocked_restore(proposal));
  // Three lists filled in one pass and in the same order: what the job gets, what the result
  // shows, and the names for the logins.
  json targets = json::array(), restored = json::array();
  std::vector<GuestText> databases;
  for (const auto& item : proposal.items) {
    targets.push_back(job_target_json(item));
    restored.push_back(restored_entry_json(item));
    databases.push_back(GuestReader::text_of(item.database));
  }
  const json input{{"mode", "restore"},
                   {"services", proposal.services},
                   {"targets", targets},
                   {"points_dir", kPointsDir},
                   {"record", kRecordPath},
                   {"compress", proposal.server.engine != 4}};
  // A failed job returns here, without logins or checks.
  const auto warnings = TAVREL_TRY(run_restore_job(out, guest, input, 6, restore_step));
  for (const auto& w : warnings) out.emit_warning(quote_guest_line(w));
  const json logins = grant_sql_logins_after_restore(out, guest, databases);
  const SiteChecks checks = TAVREL_TRY(run_site_checks(out, guest, 6, 6, proposal.services, proposal.health_urls));
  const std::string undo = shown_command({"tavrel", "vm", "restore", guest.name, "--undo", "--yes"});
  json result{{"name", guest.name},
              {"restored", restored},
              {"services", proposal.services},
              {"checks", checks.checks},
              {"ok", checks.ok},
              {"warnings", GuestRecord::list(warnings)},
              {"login_granted", logins.is_object() && logins.contains("person") ? logins["person"] : json(nullptr)},
              {"logins", logins},
              {"undo", undo},
              {"next", undo}};
  if (checks.ok) return result;
  // The restore itself worked, so the error carries the full result as its data and names the undo
  // as the next command. A caller can still see what was restored and which check failed.
  CommandError error = new_command_error(8, "databases restored on " + guest.name + ", but one or more apps do not answer");
  error.next = undo;
  error.data = std::move(result);
  return std::unexpected(std::move(error));
}

// ---- the undo -------------------------------------------------------------------------------

std::optional<RestoredRecord> parse_restored_answer(const GuestAnswer& output) {
  // The first marked line decides. An empty object gives an empty record, which means that nothing
  // was restored; no value means that the answer did not read. undo_vm_restore refuses the first
  // case, and read_restored_record makes an error of the second.
  for (const GuestText& line : GuestReader::marked_lines(output, "tavrel-restored|")) {
    try {
      const auto v = GuestReader::json(line);
      if (!v || !v->is_object()) return std::nullopt;
      RestoredRecord record;
      for (const auto& [name, e] : v->members()) {
        // One entry of the wrong shape gives up the whole record: an undo over the readable rest
        // would silently leave a database out.
        if (!e.is_object()) return std::nullopt;
        Restored r;
        r.file = json_text(e, "file");
        r.at = json_text(e, "at");
        r.point = json_text(e, "point");
        r.header_database = json_text(e, "header_database");
        r.done = json_flag(e, "done");
        r.created = json_flag(e, "created");
        record[name] = r;
      }
      return record;
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::expected<RestoredRecord, CommandError> read_restored_record(GuestAccess& guest) {
  const GuestAnswer out =
      TAVREL_TRY(guest.hypervisor.run_in_guest(guest.name, restored_record_script(), guest.credential, guest.minutes, std::nullopt));
  auto record = parse_restored_answer(out);
  if (!record) return fail(exit_code::kUnexpected, guest.name + " did not say what was restored");
  return *record;
}

// Reads the record, settles which databases are meant, and describes what would become of each.
// Without `yes` it stops there with that description. With it, the guest job runs in undo mode,
// followed by the logins and the checks. Up to the job, the guest is only asked for its record.
std::expected<json, CommandError> undo_vm_restore(Output& out, GuestAccess& guest, Catalogue catalogue,
                                                  const std::vector<std::string>& databases, bool yes) {
  const RestoredRecord record = TAVREL_TRY(read_restored_record(guest));
  if (record.empty())
    return fail(exit_code::kRefused, "no database of " + guest.name + " was restored from a backup: nothing to undo");
  std::vector<GuestText> chosen;
  // No names given means every database in the record. Given names must all be found: a single
  // unknown one refuses the whole undo before anything has changed.
  if (databases.empty()) {
    for (const auto& [name, _] : record) chosen.push_back(name);
  } else {
    for (const auto& want : databases) {
      auto it = std::find_if(record.begin(), record.end(), [&](const auto& e) { return GuestReader::same_word(e.first, want); });
      if (it == record.end())
        return fail(with_next_hint(new_command_error(exit_code::kRefused, want + " of " + guest.name +
                                                                              " was not restored from a backup: nothing to undo"),
                                   shown_command({"tavrel", "vm", "db", "ls", guest.name})));
      // The record's own key is taken, not the name as typed. The comparison above may accept a
      // different spelling, while the later record.at(name) needs the exact key and would throw
      // without it.
      chosen.push_back(it->first);
    }
  }
  json how = json::array();
  for (const auto& name : chosen) {
    const Restored& r = record.at(name);
    GuestRecord undo;
    undo.set("database", name);
    undo.set("file", r.file);
    undo.set("at", r.at);
    // A restore point wins over the created flag: a database with a point goes back to it, one
    // without a point that a restore created is dropped, and one with neither has nothing to be
    // done.
    undo.set_own("how", r.point ? "restore_point" : r.created ? "drop" : "nothing");
    how.push_back(undo);
  }
  std::string names;
  for (const auto& name : chosen) names += (names.empty() ? "" : ", ") + quote_guest_line(name);
  // Tested only now so that the refusal can carry the full plan, which is built the same way for
  // both cases.
  if (!yes) {
    // The command that confirms this refusal is the one given, its --db names kept: without them
    // it would put back every restored database, and lose what was restored into the others.
    CommandError error = with_confirmation_hint(
        new_command_error(exit_code::kRefused, guest.name + " would put back " + names + ": not done without --yes"));
    error.data = json{{"name", guest.name},
                      {"undo", how},
                      {"hint", names + " goes back to the data the site had before it was restored (a database a restore "
                                       "created is removed); what was restored into it is lost. Confirm to proceed."}};
    return std::unexpected(std::move(error));
  }
  std::vector<MappedBackup> targets;
  for (const auto& name : chosen) {
    MappedBackup b;
    // The catalogue's databases have plain names: another name maps to no app.
    set_backup_target(b, app_mapping(catalogue, name.checked(GuestWord::kPlainName).value_or("")), "map");
    targets.push_back(std::move(b));
  }
  const AffectedServices affected = affected_services(targets, catalogue);
  // The job is given just the names; where each database goes back to is not passed along.
  json job_targets = json::array();
  for (const auto& name : chosen) {
    GuestRecord target;
    target.set("database", name);
    job_targets.push_back(target);
  }
  const json input{{"mode", "undo"},
                   {"services", affected.services},
                   {"targets", job_targets},
                   {"points_dir", kPointsDir},
                   {"record", kRecordPath}};
  const auto warnings = TAVREL_TRY(run_restore_job(out, guest, input, 3, undo_step));
  for (const auto& w : warnings) out.emit_warning(quote_guest_line(w));
  std::vector<GuestText> back;
  // Only databases that had a restore point are handed to the logins, because a dropped one no
  // longer exists. The find keeps out a second entry when the same name was given twice.
  for (const auto& name : chosen)
    if (record.at(name).point && std::find(back.begin(), back.end(), name) == back.end()) back.push_back(name);
  const json logins = grant_sql_logins_after_restore(out, guest, back);
  const SiteChecks checks = TAVREL_TRY(run_site_checks(out, guest, 3, 3, affected.services, affected.health_urls));
  json result{{"name", guest.name},
              {"undone", GuestRecord::list(chosen)},
              {"how", how},
              {"services", affected.services},
              {"checks", checks.checks},
              {"ok", checks.ok},
              {"warnings", GuestRecord::list(warnings)},
              {"logins", logins}};
  // As in run_vm_restore, an app that does not answer gives an error with the whole result as its
  // data, since the databases themselves are back.
  if (checks.ok) return result;
  return fail(with_error_data(new_command_error(8, guest.name + "'s data is back, but one or more apps do not answer"),
                              std::move(result)));
}

}  // namespace tavrel::vm_restore
