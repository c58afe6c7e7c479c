// Run files of product runs: their two JSON forms, the strict reader, the folder readers and the
// open handle that follows a run's keyed steps.

#include "cli/src/services/dev_run/run_files.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/file_identity.hpp"
#include "cli/src/base/host/process_stamp.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/json_write.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/store/state_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/local_site.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Far above any real run file; a larger file in the folder is not one.
constexpr std::size_t kRunFileMaxBytes = 1u << 20;

// An unset text becomes an explicit null, so the key is still there. Fields that are to vanish
// when unset are guarded by their own `if` in the forms below.
template <typename J>
J optional_text(const std::optional<std::string>& text) {
  return text ? J(*text) : J(nullptr);
}

template <typename J>
J text_list(const std::vector<std::string>& texts) {
  J list = J::array();
  for (const auto& t : texts) list.push_back(t);
  return list;
}

// The unset optional fields are left out here rather than written as null; parse_service takes a
// missing one and a null one alike.
template <typename J>
J service_form(const RunServiceState& s) {
  J o = J::object();
  o["service"] = s.service;
  o["state"] = s.state;
  o["port"] = s.port;
  o["url"] = s.url;
  o["routes"] = text_list<J>(s.routes);
  if (s.debug) {
    J d = J::object();
    d["address"] = s.debug->address;
    d["listen"] = s.debug->listen;
    d["attach"] = s.debug->attach;
    d["runtime"] = s.debug->runtime;
    o["debug"] = std::move(d);
  }
  if (s.reason) o["reason"] = *s.reason;
  if (s.process_group) o["process_group"] = *s.process_group;
  if (s.process_start) o["process_start"] = *s.process_start;
  return o;
}

// One body serves both forms: ordered_json keeps the order of these assignments, so it is the
// order of the keys in the file, while json sorts them. A new field needs a line here, a read in
// parse_run_file and its name in run_file_knows, or the three disagree about what a run file
// holds.
template <typename J>
J run_form(const RunFile& r) {
  J o = J::object();
  o["product"] = r.product;
  if (r.one_service) o["one_service"] = true;
  o["checkout"] = optional_text<J>(r.checkout);
  if (r.repo_devfile) o["repo_devfile"] = *r.repo_devfile;
  o["vm"] = r.vm;
  o["pid"] = r.pid;
  o["process_start"] = optional_text<J>(r.process_start);
  o["started"] = r.started;
  o["updated"] = r.updated;
  o["phase"] = r.phase;
  o["phase_state"] = r.phase_state;
  J services = J::array();
  for (const auto& s : r.services) services.push_back(service_form<J>(s));
  o["services"] = std::move(services);
  if (!r.replaced.empty()) o["replaced"] = text_list<J>(r.replaced);
  o["test_users"] = text_list<J>(r.test_users);
  o["ended"] = r.ended ? J(*r.ended) : J(nullptr);
  if (r.outcome) {
    J out = J::object();
    out["ok"] = r.outcome->ok;
    out["code"] = r.outcome->code;
    out["message"] = r.outcome->message;
    out["next"] = optional_text<J>(r.outcome->next);
    out["state"] = optional_text<J>(r.outcome->state);
    o["outcome"] = std::move(out);
  } else {
    o["outcome"] = nullptr;
  }
  return o;
}

// A field reader over one object: every failure names the field.
class Fields {
 public:
  // Keeps a reference to the object, not a copy, so the parsed value has to outlive the reader.
  // `where` opens each message, as in "service: `port` must be in range".
  Fields(const json& object, std::string where) : object_(object), where_(std::move(where)) {}

  const json* find(std::string_view key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  // Present and not null.
  const json* given(std::string_view key) const {
    const json* v = find(key);
    return v && !v->is_null() ? v : nullptr;
  }
  // A null counts as present here; it is the type check of the caller that then refuses it.
  std::expected<const json*, std::string> required(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::unexpected(where_ + ": missing field `" + std::string(key) + "`");
    return v;
  }
  std::string bad(std::string_view key, std::string_view expected) const {
    return where_ + ": `" + std::string(key) + "` must be " + std::string(expected);
  }

  std::expected<std::string, std::string> text(std::string_view key) const {
    const json* v = TAVREL_TRY(required(key));
    if (!v->is_string()) return std::unexpected(bad(key, "a string"));
    return v->get<std::string>();
  }
  std::expected<std::optional<std::string>, std::string> optional_text_field(std::string_view key) const {
    const json* v = given(key);
    if (!v) return std::optional<std::string>();
    if (!v->is_string()) return std::unexpected(bad(key, "a string or null"));
    return std::optional<std::string>(v->get<std::string>());
  }
  template <typename T>
  std::expected<T, std::string> number_of(const json& v, std::string_view key) const {
    // A number with a fraction or exponent, such as 8000.0, is held as a float by the parser and
    // is refused, even when its value is whole.
    if (!v.is_number_integer()) return std::unexpected(bad(key, "a whole number"));
    if (v.is_number_unsigned()) {
      const auto n = v.get<std::uint64_t>();
      // Compared in 64 bits before the cast: 70000 read as a 16-bit port is refused instead of
      // becoming 4464.
      if (n > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::unexpected(bad(key, "in range"));
      return static_cast<T>(n);
    }
    const auto n = v.get<std::int64_t>();
    // A negative number ends up here, and -1 is below the minimum of 0 of an unsigned T. The upper
    // bound is compared as unsigned because the maximum of a 64-bit unsigned T would turn into -1
    // as a signed value.
    if (n < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (n > 0 && static_cast<std::uint64_t>(n) > static_cast<std::uint64_t>(std::numeric_limits<T>::max())))
      return std::unexpected(bad(key, "in range"));
    return static_cast<T>(n);
  }
  template <typename T>
  std::expected<T, std::string> number(std::string_view key) const {
    const json* v = TAVREL_TRY(required(key));
    return number_of<T>(*v, key);
  }
  // Apart from `texts` so that a list whose key may be missing, such as "replaced", can be looked
  // up first and then read by the same rules. One element that is not a string fails the whole
  // list.
  std::expected<std::vector<std::string>, std::string> texts_of(const json& v, std::string_view key) const {
    if (!v.is_array()) return std::unexpected(bad(key, "a list of strings"));
    std::vector<std::string> out;
    for (const auto& e : v) {
      if (!e.is_string()) return std::unexpected(bad(key, "a list of strings"));
      out.push_back(e.get<std::string>());
    }
    return out;
  }
  std::expected<std::vector<std::string>, std::string> texts(std::string_view key) const {
    const json* v = TAVREL_TRY(required(key));
    return texts_of(*v, key);
  }

 private:
  const json& object_;
  std::string where_;
};

// The first field that fails ends the read with its message, so no half-filled debugger is
// returned. Both ports have to fit 16 bits.
std::expected<RunDebugger, std::string> parse_debugger(const json& v) {
  if (!v.is_object()) return std::unexpected("`debug` must be an object");
  Fields f(v, "debug");
  RunDebugger d;
  d.address = TAVREL_TRY(f.text("address"));
  d.listen = TAVREL_TRY(f.number<std::uint16_t>("listen"));
  d.attach = TAVREL_TRY(f.number<std::uint16_t>("attach"));
  d.runtime = TAVREL_TRY(f.text("runtime"));
  return d;
}

std::expected<RunServiceState, std::string> parse_service(const json& v) {
  if (!v.is_object()) return std::unexpected("a service must be an object");
  Fields f(v, "service");
  RunServiceState s;
  s.service = TAVREL_TRY(f.text("service"));
  s.state = TAVREL_TRY(f.text("state"));
  s.port = TAVREL_TRY(f.number<std::uint16_t>("port"));
  s.url = TAVREL_TRY(f.text("url"));
  s.routes = TAVREL_TRY(f.texts("routes"));
  // A missing "debug" and a null one both leave the service without a debugger, but an object that
  // is there must be complete.
  if (const json* d = f.given("debug")) s.debug = TAVREL_TRY(parse_debugger(*d));
  s.reason = TAVREL_TRY(f.optional_text_field("reason"));
  if (const json* g = f.given("process_group")) s.process_group = TAVREL_TRY(f.number_of<std::uint32_t>(*g, "process_group"));
  s.process_start = TAVREL_TRY(f.optional_text_field("process_start"));
  return s;
}

std::expected<RunOutcome, std::string> parse_outcome(const json& v) {
  if (!v.is_object()) return std::unexpected("`outcome` must be an object or null");
  Fields f(v, "outcome");
  RunOutcome o;
  const json* ok = TAVREL_TRY(f.required("ok"));
  if (!ok->is_boolean()) return std::unexpected(f.bad("ok", "true or false"));
  o.ok = ok->get<bool>();
  o.code = TAVREL_TRY(f.number<std::int32_t>("code"));
  o.message = TAVREL_TRY(f.text("message"));
  // "next" and "state" may be null or missing, unlike the three fields before them.
  o.next = TAVREL_TRY(f.optional_text_field("next"));
  o.state = TAVREL_TRY(f.optional_text_field("state"));
  return o;
}

// The record an object or list of a run file stands for, by the key that holds it.
enum class RunFilePart { kRun, kServiceList, kService, kDebugger, kOutcome, kOther };

// These lists have to name the keys that the parse functions read. A key read there but not listed
// here could be given twice without failing the read. A service list and any other part know no
// keys.
bool run_file_knows(RunFilePart part, std::string_view key) {
  static constexpr std::string_view kRunKeys[] = {"product", "one_service", "checkout",    "repo_devfile", "vm",
                                                  "pid",     "process_start", "started",   "updated",      "phase",
                                                  "phase_state", "services",  "replaced",  "test_users",   "ended",
                                                  "outcome"};
  static constexpr std::string_view kServiceKeys[] = {"service", "state",  "port",          "url",          "routes",
                                                      "debug",   "reason", "process_group", "process_start"};
  static constexpr std::string_view kDebuggerKeys[] = {"address", "listen", "attach", "runtime"};
  static constexpr std::string_view kOutcomeKeys[] = {"ok", "code", "message", "next", "state"};
  auto in = [&](const auto& keys) { return std::ranges::find(keys, key) != std::ranges::end(keys); };
  switch (part) {
    case RunFilePart::kRun: return in(kRunKeys);
    case RunFilePart::kService: return in(kServiceKeys);
    case RunFilePart::kDebugger: return in(kDebuggerKeys);
    case RunFilePart::kOutcome: return in(kOutcomeKeys);
    default: return false;
  }
}

// The first key that a record knows and that one of its objects gives twice; none when there is
// none. Keys the records do not know may repeat: they are skipped, whatever they hold.
std::optional<std::string> repeated_known_key(std::string_view text) {
  // One object or list that is still open while the text is walked. `keys` holds the names met in
  // it so far, and `last_key` is the name whose value comes next, which decides what a nested
  // object or list stands for.
  struct Level {
    RunFilePart part;
    bool object;
    std::vector<std::string> keys;
    std::string last_key;
  };
  std::vector<Level> levels;
  std::optional<std::string> repeated;
  // The parser calls this at each bracket and key in text order, so `levels` mirrors the brackets
  // that are open. For {"services":[{"port":1,"port":2}]} it holds kRun, kServiceList and kService
  // when the second "port" arrives, and that key is reported.
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    using Event = json::parse_event_t;
    if (event == Event::object_start || event == Event::array_start) {
      const bool object = event == Event::object_start;
      RunFilePart part = RunFilePart::kOther;
      if (levels.empty()) {
        if (object) part = RunFilePart::kRun;
      } else {
        // A part follows from its parent and the key together, so a "debug" object counts only
        // directly inside a service. No branch starts from kOther, so everything below an unknown
        // key stays kOther and may repeat its keys.
        const Level& parent = levels.back();
        if (parent.part == RunFilePart::kRun && !object && parent.last_key == "services") part = RunFilePart::kServiceList;
        else if (parent.part == RunFilePart::kServiceList && object) part = RunFilePart::kService;
        else if (parent.part == RunFilePart::kService && object && parent.last_key == "debug") part = RunFilePart::kDebugger;
        else if (parent.part == RunFilePart::kRun && object && parent.last_key == "outcome") part = RunFilePart::kOutcome;
      }
      levels.push_back({part, object, {}, {}});
    } else if (event == Event::object_end || event == Event::array_end) {
      if (!levels.empty()) levels.pop_back();
    } else if (event == Event::key && !levels.empty() && parsed.is_string()) {
      Level& level = levels.back();
      level.last_key = parsed.get<std::string>();
      if (std::ranges::find(level.keys, level.last_key) != level.keys.end()) {
        // Only the first repeat is kept, so the message names the earliest one in the text.
        if (!repeated && run_file_knows(level.part, level.last_key)) repeated = level.last_key;
      } else {
        level.keys.push_back(level.last_key);
      }
    }
    // Nothing is filtered out, as the walk is made only for what it notes on the way.
    return true;
  };
  // json-read-ok: walks a text the bounded reader has read already, for its repeated keys
  [[maybe_unused]] const json walked = json::parse(text.begin(), text.end(), watch, false);
  return repeated;
}

// Turns a product name into a part of a file name by putting "-" for whatever is not a letter or
// digit: "my app/é" gives "my-app--", the two bytes of "é" adding one "-". Different names can
// give the same part, as "a b" and "a-b" do; the process id and start time in the file name tell
// their runs apart.
std::string product_part(std::string_view product) {
  std::string out;
  for (std::size_t i = 0; i < product.size(); ++i) {
    const auto c = static_cast<unsigned char>(product[i]);
    if (c >= 0x80) {
      // One "-" for a whole UTF-8 character: its continuation bytes add nothing.
      if ((c & 0xC0) != 0x80) out += '-';
      continue;
    }
    out += (std::isalnum(c) != 0) ? static_cast<char>(c) : '-';
  }
  return out;
}

bool is_json_name(const fs::path& path) {
  const std::string name = path.filename().string();
  // More than five characters means that something stands before the ending, so a file named just
  // ".json" is not taken.
  return name.size() > 5 && name.ends_with(".json");
}

// Removes a run's file, but only under the name a run is written to: a file someone else put
// in the folder is never removed, whatever it holds.
void remove_run_file(const fs::path& path, const RunFile& run) {
  if (path.filename() != run_file_name(run.product, run.pid, run.started)) return;
  std::error_code ec;
  // With an error code given, a failed removal throws nothing: the file simply stays and is met
  // again at the next read.
  fs::remove(path, ec);
}

// A write is renamed into place within moments; a temporary file older than this belongs to a
// writer that was killed between its write and its rename.
constexpr std::uint64_t kStaleTemporarySeconds = 60;

void remove_stale_temporaries(const fs::path& dir, Clock& clock) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that does not exist yet has nothing to clear, so the error is not passed on.
  if (ec) return;
  const std::uint64_t now = clock.unix_seconds();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->path().filename().string().ends_with(".tmp-tavrel")) continue;
    std::error_code kind_ec;
    // Links and folders are left alone even when their names end like a temporary file.
    if (is_link(link_status(*it, kind_ec)) || !it->is_regular_file(kind_ec)) continue;
    const auto written = fs::last_write_time(it->path(), kind_ec);
    if (kind_ec) continue;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::file_clock::to_sys(written).time_since_epoch())
                             .count();
    // A file written at second 1000 stays up to 1059 and goes from 1060 on. The age limit is added
    // to the file's time instead of subtracting from `now`, so a time in the future keeps the file
    // and does not wrap. Negative times are passed over before the cast to unsigned.
    if (seconds < 0 || now < static_cast<std::uint64_t>(seconds) + kStaleTemporarySeconds) continue;
    fs::remove(it->path(), kind_ec);
  }
}

// Gives any whole number from 0 up, not only 16-bit ones. A step's port is compared with the
// services' ports at this full width, so 70000 matches none instead of being cut to a port that
// might.
std::optional<std::uint64_t> json_port(const json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  const auto n = v.get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// Narrows to a real port number and gives 0 for one that is missing, not whole, negative or past
// 65535, so a malformed step cannot stop the run file from being kept.
std::uint16_t small_port(const json* v) {
  if (!v) return 0;
  auto n = json_port(*v);
  return n && *n < 65536 ? static_cast<std::uint16_t>(*n) : 0;
}

std::string text_or_empty(const json* v) { return v && v->is_string() ? v->get<std::string>() : std::string(); }

// The change a keyed step makes; false when it changes nothing.
bool apply_to_run(RunFile& run, const Redactor& masker, std::string_view key, const json& args) {
  if (!key.starts_with("dev.")) return false;
  const std::string_view word = key.substr(4);
  const json* state = records::member_at(args, "state");
  // These four steps are phases of the run as a whole: the word after "dev." becomes the phase
  // itself, and a step without a "state" leaves an empty phase state.
  if (word == "toolchain" || word == "dependencies" || word == "route" || word == "start") {
    run.phase = std::string(word);
    run.phase_state = text_or_empty(state);
    return true;
  }
  if (word == "ready") {
    run.phase = "ready";
    run.phase_state = "done";
    // The users of a later "ready" step replace the earlier ones instead of adding to them. An
    // entry that is not a string becomes an empty one, so the count stays that of the step.
    run.test_users.clear();
    if (const json* users = records::member_at(args, "test_users"); users && users->is_array())
      for (const auto& u : *users) run.test_users.push_back(text_or_empty(&u));
    return true;
  }
  if (word == "debug") {
    const json* list = records::member_at(args, "debuggers");
    // Still counts as a change: the caller then refreshes the time of the last update and writes
    // the file.
    if (!list || !list->is_array()) return true;
    for (const auto& d : *list) {
      if (!d.is_object()) continue;
      const json* port = records::member_at(d, "port");
      if (!port) continue;
      auto n = json_port(*port);
      if (!n) continue;
      // The entries carry a port and no service name, so the port is the link: an entry with port
      // 3000 sets the debugger of the service on 3000. The loop does not stop at the first match,
      // so services sharing a port all get it.
      for (auto& s : run.services) {
        if (s.port != *n) continue;
        s.debug = RunDebugger{text_or_empty(records::member_at(d, "address")), small_port(records::member_at(d, "listen")),
                              small_port(records::member_at(d, "attach")), text_or_empty(records::member_at(d, "runtime"))};
      }
    }
    return true;
  }
  if (word == "service") {
    const json* name = records::member_at(args, "service");
    if (!name || !name->is_string()) return false;
    auto it = std::ranges::find(run.services, name->get<std::string>(), &RunServiceState::service);
    // A step about a service the run did not start with changes nothing, and the file is not
    // written for it.
    if (it == run.services.end()) return false;
    std::string next_state = text_or_empty(state);
    // A failed service that is then stopped keeps "failed", so the record still shows which one
    // broke. Any other new state does replace "failed".
    if (!(it->state == "failed" && next_state == "stopped")) it->state = std::move(next_state);
    // A step without a url or reason leaves the one recorded before. The reason goes through the
    // masker because it ends up on disk.
    if (const json* url = records::member_at(args, "url"); url && url->is_string()) it->url = url->get<std::string>();
    if (const json* reason = records::member_at(args, "reason"); reason && reason->is_string())
      it->reason = redact_secret_matches(masker, reason->get<std::string>());
    return true;
  }
  if (word == "replaced") {
    // Names add up over several steps, unlike the test users, and entries that are not strings are
    // passed over.
    if (const json* stopped = records::member_at(args, "stopped"); stopped && stopped->is_array())
      for (const auto& s : *stopped)
        if (s.is_string()) run.replaced.push_back(s.get<std::string>());
    return true;
  }
  // Steps with other words, such as "dev.log", fall through to here, so lines of service output do
  // not cause a rewrite of the file.
  return false;
}

}  // namespace

// The group's number is looked up as a process id. A system can give an id to a new process once
// the old one is gone, so the id alone proves nothing: the start stamp has to be the recorded one
// as well. A record that lacks either counts as not running.
bool service_left_running(const RunServiceState& service) {
  if (!service.process_group || !service.process_start) return false;
  auto stamp = process_start_stamp(*service.process_group);
  return stamp && *stamp == *service.process_start;
}

// Works like service_left_running, but for the process that owns the record. A run whose own stamp
// could not be taken never counts as live.
bool run_record_is_live(const RunFile& record) {
  if (!record.process_start) return false;
  auto stamp = process_start_stamp(record.pid);
  return stamp && *stamp == *record.process_start;
}

std::string run_file_text(const RunFile& run) { return records::write_pretty(run_form<ordered_json>(run)); }

json run_file_value(const RunFile& run) { return run_form<json>(run); }

std::expected<RunFile, std::string> parse_run_file(std::string_view text) {
  // A known key given twice fails the read; an unknown one may repeat, as it is skipped anyway.
  auto parsed = records::parse_json_value(text);
  if (!parsed) return std::unexpected(parsed.error().message);
  // Looked for in the text because the parsed object holds one value per key and no longer shows a
  // repeat. It comes after the parse, so the walk meets only text that has been accepted.
  if (auto key = repeated_known_key(text)) return std::unexpected("duplicate field `" + *key + "`");
  const json& v = *parsed;
  if (!v.is_object()) return std::unexpected("a run file holds one object");
  Fields f(v, "run");
  RunFile r;
  r.product = TAVREL_TRY(f.text("product"));
  if (const json* one = f.given("one_service")) {
    if (!one->is_boolean()) return std::unexpected(f.bad("one_service", "true or false"));
    r.one_service = one->get<bool>();
  }
  // May be missing here, although run_form writes it as null when it is unset.
  r.checkout = TAVREL_TRY(f.optional_text_field("checkout"));
  r.repo_devfile = TAVREL_TRY(f.optional_text_field("repo_devfile"));
  r.vm = TAVREL_TRY(f.text("vm"));
  r.pid = TAVREL_TRY(f.number<std::uint32_t>("pid"));
  r.process_start = TAVREL_TRY(f.optional_text_field("process_start"));
  r.started = TAVREL_TRY(f.number<std::uint64_t>("started"));
  r.updated = TAVREL_TRY(f.number<std::uint64_t>("updated"));
  r.phase = TAVREL_TRY(f.text("phase"));
  r.phase_state = TAVREL_TRY(f.text("phase_state"));
  const json* services = TAVREL_TRY(f.required("services"));
  if (!services->is_array()) return std::unexpected(f.bad("services", "a list"));
  for (const auto& s : *services) r.services.push_back(TAVREL_TRY(parse_service(s)));
  // Looked up with `find`, not `given`: the key may be missing, but a null is refused as not being
  // a list.
  if (const json* replaced = f.find("replaced")) r.replaced = TAVREL_TRY(f.texts_of(*replaced, "replaced"));
  r.test_users = TAVREL_TRY(f.texts("test_users"));
  // A null or missing "ended" or "outcome" is how a run that has not finished reads.
  if (const json* ended = f.given("ended")) r.ended = TAVREL_TRY(f.number_of<std::uint64_t>(*ended, "ended"));
  if (const json* outcome = f.given("outcome")) r.outcome = TAVREL_TRY(parse_outcome(*outcome));
  return r;
}

std::expected<void, CommandError> write_run_file(const RunFile& run, const fs::path& path) {
  return write_state_file(path, run_file_text(run));
}

// Product "my app", process 42, started at 1000 gives "my-app-42-1000.json". remove_run_file
// rebuilds this name from a record before it removes the file, so after a change of the format,
// files with the old names would no longer be removed.
std::string run_file_name(std::string_view product, std::uint32_t pid, std::uint64_t started) {
  return product_part(product) + "-" + std::to_string(pid) + "-" + std::to_string(started) + ".json";
}

fs::path dev_runs_dir(const fs::path& config_dir) { return config_dir / "dev-runs"; }

std::optional<fs::path> recorded_repo_devfile(const fs::path& config_dir, std::string_view name,
                                              const std::optional<std::string>& vm, bool one_service) {
  // Points into `runs`, which therefore has to stay unchanged until the path is copied out.
  const RunFile* latest = nullptr;
  const std::vector<ReadRunFile> runs = read_config_run_files(config_dir);
  for (const ReadRunFile& read : runs) {
    const RunFile& run = read.run;
    if (run.one_service != one_service || !ascii_iequal(run.product, name) || (vm && run.vm != *vm)) continue;
    // With equal start times the one read first stays.
    if (!latest || run.started > latest->started) latest = &run;
  }
  // Only the latest matching run counts: if it recorded no devfile the answer is none, even when
  // an older run has one.
  if (!latest || !latest->repo_devfile) return std::nullopt;
  return fs::path(*latest->repo_devfile);
}

std::string shown_dev_command(std::string_view name, const std::vector<std::string_view>& words) {
  std::vector<std::string> all{"tavrel", "dev"};
  // A name that starts with "-" would be read as an option, so it has to stand behind a "--".
  // Other names go straight after "dev".
  if (!name.starts_with('-')) {
    all.emplace_back(name);
    all.insert(all.end(), words.begin(), words.end());
    return shown_command(all);
  }
  const auto rest = std::ranges::find(words, std::string_view("--"));
  all.insert(all.end(), words.begin(), rest);
  all.insert(all.end(), {"--", std::string(name)});
  // Words the caller already had behind a "--" follow the name, without a second "--". For the
  // name "-x", the words --vm a -- b give: tavrel dev --vm a -- -x b.
  if (rest != words.end()) all.insert(all.end(), std::next(rest), words.end());
  return shown_command(all);
}

std::string site_release_command(std::string_view name, std::string_view vm, bool in_site) {
  if (in_site) return shown_dev_command(name, {"--target", "site", "--vm", vm, "--release", "--in-site"});
  return shown_dev_command(name, {"--target", "site", "--vm", vm, "--release"});
}

// A folder that cannot be opened gives an empty list, and a file that is too large, unreadable or
// not a valid run file is passed over, so one bad file does not hide the others. The order is that
// of the folder and is not fixed; callers that need an order make their own.
std::vector<ReadRunFile> read_dev_run_files(const fs::path& dir) {
  std::vector<ReadRunFile> runs;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return runs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (!is_json_name(path)) continue;
    // Links are not followed and pipes not opened: only a regular file of its own is read.
    std::error_code kind_ec;
    if (!it->is_regular_file(kind_ec) || is_link(link_status(*it, kind_ec))) continue;
    auto text = read_file_text(path, kRunFileMaxBytes);
    if (!text) continue;
    auto run = parse_run_file(*text);
    if (!run) continue;
    runs.push_back({path, std::move(*run)});
  }
  return runs;
}

std::vector<ReadRunFile> read_config_run_files(const fs::path& config_dir) {
  // An empty folder would make the path a relative "dev-runs", and the read would then depend on
  // the current directory.
  if (config_dir.empty()) return {};
  return read_dev_run_files(dev_runs_dir(config_dir));
}

std::vector<std::string> live_run_products(const fs::path& config_dir, const std::optional<std::string>& vm,
                                           bool with_one_service) {
  std::vector<std::string> products;
  for (const auto& [path, run] : read_config_run_files(config_dir)) {
    // The liveness test stands last because it asks the system about a process, while the others
    // only compare fields. Without a `vm` the runs of every VM count.
    if ((run.one_service && !with_one_service) || run.outcome || (vm && run.vm != *vm) || !run_record_is_live(run)) continue;
    products.push_back(run.product);
  }
  // Sorted so that the result does not depend on folder order. A product with two live runs
  // appears twice.
  std::ranges::sort(products);
  return products;
}

std::optional<RunFile> check_dev_runs(const fs::path& config_dir, std::string_view vm,
                                      const std::vector<std::string>& names) {
  // all_of holds for an empty list, so without this line a call with no names would be answered
  // with any live run that is ready.
  if (names.empty()) return std::nullopt;
  for (auto& [path, run] : read_config_run_files(config_dir)) {
    if (run.vm != vm || run.phase != "ready" || run.outcome) continue;
    // Every name has to be among those the run replaced: with a and b replaced, asking for a
    // matches, while asking for a and c does not.
    const bool holds_all =
        std::ranges::all_of(names, [&](const std::string& n) { return std::ranges::find(run.replaced, n) != run.replaced.end(); });
    // The list belongs to this loop alone, so the record can be moved out of it.
    if (holds_all && run_record_is_live(run)) return std::move(run);
  }
  return std::nullopt;
}

std::optional<CommandError> refuse_vm_off_with_runs(std::string_view vm, const std::vector<std::string>& products) {
  if (products.empty()) return std::nullopt;
  // The message and the hint name one product only; taking the smallest makes the choice
  // independent of the order of the list.
  const std::string& first = std::ranges::min(products);
  return with_next_hint(
      new_command_error(exit_code::kRefused,
                        fmt::format("The VM {} is off or unavailable while {} is still running on this PC. Stop "
                                    "development before starting the VM again.",
                                    vm, first)),
      shown_dev_command(first, {"--target", "site", "--vm", vm, "--status"}));
}

std::vector<std::pair<std::string, std::string>> live_dev_services(const std::vector<ReadRunFile>& runs) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const auto& [path, run] : runs) {
    // A run that says it ended has no live services, even while its process is still closing.
    if (run.ended || run.outcome || !run_record_is_live(run)) continue;
    // Each service is paired with the VM of its run, so equal service names on two VMs stay apart.
    for (const auto& s : run.services) pairs.emplace_back(run.vm, s.service);
  }
  return pairs;
}

void remove_released_runs(const fs::path& config_dir, std::string_view product, std::string_view vm,
                          bool one_service) {
  for (const auto& [path, run] : read_config_run_files(config_dir)) {
    if (run.one_service != one_service) continue;
    // The product is matched without regard to letter case, and a record whose own process still
    // runs is never touched.
    if (run.vm != vm || !ascii_iequal(run.product, product) || run_record_is_live(run)) continue;
    // A service that outlived the release's stop keeps its record: the next release ends it.
    if (std::ranges::any_of(run.services, service_left_running)) continue;
    // A run without an outcome was cut off before it could record its end. One that did end keeps
    // its record, unless its state says that the stop was incomplete. An outcome without a state
    // does not equal that text, so it is kept too.
    if (!run.outcome || run.outcome->state == "stop_incomplete") remove_run_file(path, run);
  }
}

std::expected<std::shared_ptr<RunHandle>, CommandError> create_run_file(const fs::path& dir, const RunStart& start,
                                                                        const std::vector<RunServiceEntry>& services,
                                                                        Clock& clock) {
  std::optional<std::string> checkout;
  if (start.checkout) checkout = start.checkout->string();
  // Done before the folder is read and the new file written, so leftovers of killed writers do not
  // pile up.
  remove_stale_temporaries(dir, clock);
  for (const auto& [path, run] : read_dev_run_files(dir)) {
    // Two runs without a checkout match each other here, as two unset values are equal. The
    // product has to match exactly, letter case included.
    if (run.vm != start.vm || run.product != start.product || run.checkout != checkout) continue;
    if (run.one_service != start.one_service) continue;
    // A service a killed run left behind keeps its record, so `--release` can still end it.
    if (!run_record_is_live(run) && std::ranges::none_of(run.services, service_left_running)) remove_run_file(path, run);
  }
  auto handle = std::make_shared<RunHandle>();
  RunFile& run = handle->run;
  run.product = start.product;
  run.one_service = start.one_service;
  run.checkout = checkout;
  if (start.repo_devfile) run.repo_devfile = start.repo_devfile->string();
  run.vm = start.vm;
  // The id and the start stamp are recorded together, as run_record_is_live needs both to tell
  // this process from a later one with the same id.
  run.pid = current_process_id();
  run.process_start = process_start_stamp(run.pid);
  // One reading of the clock serves both, so a new record starts with equal times.
  run.started = run.updated = clock.unix_seconds();
  run.phase = "toolchain";
  run.phase_state = "started";
  for (const auto& s : services) {
    RunServiceState state;
    state.service = s.name;
    state.state = "pending";
    state.port = s.port;
    state.url = s.routes.empty() ? "http://127.0.0.1:" + std::to_string(s.port) : local_site_url(s.routes.front());
    state.routes = s.routes;
    run.services.push_back(std::move(state));
  }
  // The name is made from the record's own fields, so product, pid and start time have to be set
  // before this.
  handle->path = dir / run_file_name(run.product, run.pid, run.started);
  // Only a pointer is kept, so the clock has to outlive the handle.
  handle->clock = &clock;
  // The first write comes before the handle is given out, so a caller never holds one whose file
  // could not be created.
  TAVREL_TRY_VOID(write_run_file(run, handle->path));
  return handle;
}

std::shared_ptr<RunHandle> open_run_file(Output& out, const fs::path& config_dir, const RunStart& start,
                                         const std::vector<RunServiceEntry>& services, Clock& clock) {
  auto handle = create_run_file(dev_runs_dir(config_dir), start, services, clock);
  if (!handle) {
    // A run file that cannot be created is no reason to end the run: the failure becomes a warning
    // and the caller gets null.
    out.emit_warning("`tavrel dev --status` will not see this run: " + handle.error().message);
    return nullptr;
  }
  return *handle;
}

std::shared_ptr<RunHandle> start_run_file(Output& out, const fs::path& config_dir, const RunStart& start,
                                          const std::vector<RunServiceEntry>& services, Clock& clock) {
  auto handle = open_run_file(out, config_dir, start, services, clock);
  if (!handle) return nullptr;
  // The observer stays with the output, which may outlive the handle. A weak pointer does not keep
  // the handle alive, and steps that come after it is gone are ignored.
  std::weak_ptr<RunHandle> weak = handle;
  out.set_step_observer([weak](std::string_view key, const json& args) {
    if (auto h = weak.lock()) apply_run_event(*h, key, args);
  });
  return handle;
}

void apply_run_event(RunHandle& handle, std::string_view key, const json& args) {
  // Held over both the change and the write, so when steps come from several threads each file
  // written is a whole state, and a later state is not overwritten by an earlier one. A failed
  // write is ignored; the next step writes the full record again.
  std::lock_guard guard(handle.lock);
  if (!apply_to_run(handle.run, handle.masker, key, args)) return;
  if (handle.clock) handle.run.updated = handle.clock->unix_seconds();
  (void)write_run_file(handle.run, handle.path);
}

void record_service_process(RunHandle& handle, std::string_view service, std::uint32_t group) {
  std::lock_guard guard(handle.lock);
  auto it = std::ranges::find(handle.run.services, service, &RunServiceState::service);
  // A name the run does not hold is ignored, and nothing is written.
  if (it == handle.run.services.end()) return;
  it->process_group = group;
  // The stamp has to be taken while the process exists, as service_left_running later compares it
  // with the one found then. Without a stamp the service cannot be recognised as left running.
  it->process_start = process_start_stamp(group);
  if (handle.clock) handle.run.updated = handle.clock->unix_seconds();
  (void)write_run_file(handle.run, handle.path);
}

void finish_run_file(Output& out, RunHandle& handle, const std::variant<int, CommandError>& result) {
  // The observer goes first, so that a step reported later cannot change the record once it says
  // the run has ended.
  out.set_step_observer(nullptr);
  end_run_file(handle, result);
}

void end_run_file(RunHandle& handle, const std::variant<int, CommandError>& result) {
  std::lock_guard guard(handle.lock);
  RunFile& run = handle.run;
  RunOutcome outcome;
  if (const int* code = std::get_if<int>(&result)) {
    // A plain exit code counts as an orderly stop whatever its value, so `ok` can be true beside a
    // code that is not 0. Only a CommandError makes the outcome a failure.
    outcome.ok = true;
    outcome.code = *code;
    outcome.message = "stopped";
    run.phase_state = "done";
  } else {
    const auto& error = std::get<CommandError>(result);
    outcome.ok = false;
    outcome.code = error.code;
    // The message and the hint are masked before they are stored, as the record is written to
    // disk.
    outcome.message = redact_secret_matches(handle.masker, error.message);
    if (error.next) outcome.next = redact_secret_matches(handle.masker, *error.next);
    if (error.data && error.data->is_object())
      if (const json* state = records::member_at(*error.data, "state"); state && state->is_string())
        outcome.state = state->get<std::string>();
    run.phase_state = "failed";
  }
  run.outcome = std::move(outcome);
  run.phase = "ended";
  // A service that failed keeps that state, so the ended record still shows which one it was; all
  // others become "stopped", even those that were still pending.
  for (auto& s : run.services)
    if (s.state != "failed") s.state = "stopped";
  // Without a clock the time of the last update stands in, so `ended` is set in either case.
  const std::uint64_t now = handle.clock ? handle.clock->unix_seconds() : run.updated;
  run.ended = now;
  run.updated = now;
  (void)write_run_file(run, handle.path);
}

}  // namespace tavrel
