/*
 * Judges which agent vendors have room for work, picks one for the author, and says how long
 * claims must wait when none has. The gateway's quota answer is fetched and parsed into provider
 * entries; assess_vendors joins these with the journal's claims_paused lines and the usage limits
 * found in live runs' transcripts. The resulting report feeds both choose_author_vendor, which
 * updates the dispatch setup or returns a pause, and record_vendor_claim_pauses, so it has to be
 * built first. What the latter writes to the journal is what later assessments read back as
 * pauses.
 */
#include "cli/src/issues/dispatch/dispatch_vendor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/words.hpp"
#include "cli/src/issues/core/issues_core.hpp"
#include "cli/src/issues/dispatch/dispatch_pass.hpp"
#include "cli/src/services/agent_transcripts/usage_limit.hpp"
#include "cli/src/services/connect_shared/shared_helpers.hpp"
#include "cli/src/services/dispatch_journal/pass_journal.hpp"

namespace tavrel {
namespace {

using json = nlohmann::json;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Caps a journaled `until` at this many seconds past the line's own `ts`, so that one far-off
// reset time cannot stop claims for good.
constexpr std::uint64_t kWeek = 604800;
// Length of a pause whose end is unknown, counted from `ts` for a journal line and from `now` in
// choose_author_vendor.
constexpr std::uint64_t kHour = 3600;
// A pause lasts at most this long after its time; the pass's reading keeps it so long.
static_assert(kWeek <= kClaimsPausedKeptSeconds && kHour <= kWeek);

// The test comes before the addition because an unsigned sum would wrap to a small number, and a
// far-off end would then look already past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// A missing key or a value that is not a string gives nothing. The type test must come before
// get_ref, which throws on a mismatch.
std::optional<std::uint64_t> time_at(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return parse_rfc3339_seconds(it->get_ref<const std::string&>());
}

std::optional<std::uint64_t> whole_at(const json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !is_whole_count(*it)) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The limit the live runs' transcripts of `vendor` report, among the runs whose gateway is the
// vendor's. Each run's worktree is looked at for this vendor alone: Claude's transcripts lie in
// its own folder and Codex's rollouts name their working folder, so what is found there was
// written by the vendor judged, whichever kind the journal says runs there now.
std::optional<std::uint64_t> find_logged_usage_limit(UsageLimitReading& transcripts, const std::vector<LiveAgentRun>& runs,
                                                     const std::string& vendor,
                                                     const std::optional<std::string>& gateway,
                                                     const Env& env, std::string_view project) {
  std::vector<AgentSession> sessions;
  // The order of the tests matters: a run without an `iid` has no issue to look under, and a
  // reviewer's run carries an `iid` too, so its label is checked before falling back to the
  // author's places.
  for (const LiveAgentRun& run : runs)
    if (run.gateway == gateway)
      sessions.push_back({vendor, run.worktree,
                          !run.iid             ? TranscriptPlaces::of_unnamed_run(env)
                          : run.reviewer_label ? TranscriptPlaces::of_reviewer(env, project, *run.iid, *run.reviewer_label)
                                               : TranscriptPlaces::of_author(env, project, *run.iid)});
  if (sessions.empty()) return std::nullopt;
  const UsageLimit limit = transcripts.latest(sessions);
  if (!limit.in_force) return std::nullopt;
  return limit.reset;
}

// Fields that are missing or of the wrong type stay unset. A window left without `remaining` has
// no effect later, since judge_provider_quota passes over it.
QuotaWindow parse_quota_window(const json& value) {
  QuotaWindow window;
  if (!value.is_object()) return window;
  if (auto it = value.find("name"); it != value.end() && it->is_string()) window.name = *it;
  if (auto it = value.find("remaining"); it != value.end() && it->is_number()) {
    // As a double the upper bound is 2^64, so whatever reaches the cast fits in 64 bits; casting a
    // larger value would be undefined. Writing the first test as a negation sends NaN to 0 as
    // well. 14.9 becomes 14.
    const double r = it->get<double>();
    // Fractions dropped; below 0 is 0 and past the largest count is the largest count.
    if (!(r > 0)) window.remaining = 0;
    else if (r >= 18446744073709551615.0) window.remaining = kMax;
    else window.remaining = static_cast<std::uint64_t>(std::floor(r));
  }
  window.resets_at = time_at(value, "resetsAt");
  return window;
}

// `provider` is the one required field, because assess_vendors matches entries to vendors by it.
// An entry without windows is still kept and is judged by `until` alone.
std::optional<ProviderQuota> parse_provider_quota(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto provider = value.find("provider");
  if (provider == value.end() || !provider->is_string()) return std::nullopt;
  ProviderQuota quota;
  quota.provider = *provider;
  if (auto windows = value.find("windows"); windows != value.end() && windows->is_array())
    for (const json& window : *windows) quota.windows.push_back(parse_quota_window(window));
  quota.until = time_at(value, "until");
  return quota;
}

// Relies on Room being declared from best to worst; reordering the enumerators would change which
// reading better_or_equal prefers.
int severity(Room room) { return static_cast<int>(room); }

// Whether judgement `b` is at least as good as `a`, so a later entry wins a full tie.
bool better_or_equal(const VendorStatus& b, const VendorStatus& a) {
  // Room decides first and `remaining` breaks the tie: low with 4 left beats exhausted, and low
  // with 9 left beats low with 4. A known count beats an unknown one.
  if (severity(b.room) != severity(a.room)) return severity(b.room) < severity(a.room);
  if (b.remaining && a.remaining) return *b.remaining >= *a.remaining;
  if (a.remaining) return false;
  return true;
}

// Holds for the JSON boolean alone; the string "true" or the number 1 does not count.
bool member_true(const json& event, std::string_view key) {
  const auto it = event.find(key);
  return it != event.end() && *it == true;
}

// Finds the latest end among the pauses still in force for one kind and gateway, or nothing.
// Ordinary pauses are settled while reading, but logged ones are held back until the whole journal
// is read, since the line that ends them may stand further down. `kAnyKind` decides whether a line
// without a `kind` counts too.
template <bool kAnyKind>
std::optional<std::uint64_t> pause_end(const std::vector<json>& journal, std::string_view kind,
                                       const std::optional<std::string>& gateway_model, std::uint64_t now,
                                       bool room_read) {
  std::optional<std::uint64_t> latest;
  // A logged pause lasts until the gateway's reading with room after it: this pass's, or one a
  // pass before journaled.
  std::optional<std::uint64_t> room_seen;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> logged;  // (end, ts)
  for (const json& event : journal) {
    if (!event.is_object()) continue;
    // Looked at in place: a pass asks this of every journal line several times.
    const auto name = event.find("event");
    if (name == event.end() || !name->is_string() || name->get_ref<const std::string&>() != "claims_paused") continue;
    auto k = event.find("kind");
    const bool has_kind = k != event.end() && k->is_string();
    if (has_kind) {
      if (k->get_ref<const std::string&>() != kind) continue;
      auto g = event.find("gateway");
      const bool has_gateway = g != event.end() && g->is_string();
      // Both sides must agree: a line naming a gateway matches that model alone, and a line
      // without one matches when no model is given. A pause met through one gateway therefore does
      // not stop claims through another.
      if (has_gateway ? (!gateway_model || *gateway_model != g->get_ref<const std::string&>()) : gateway_model.has_value())
        continue;
    } else if (!kAnyKind) {
      continue;
    }
    const auto until = whole_at(event, "until");
    const auto ts = whole_at(event, "ts");
    // Room lines must be taken out before the test against `now`: record_vendor_claim_pauses
    // writes them with `until` set to the moment of writing, so that test would drop them. One
    // without `ts` cannot be placed in time and is ignored.
    if (has_kind && member_true(event, kClaimsPauseRoomMember)) {
      if (ts && (!room_seen || *ts > *room_seen)) room_seen = ts;
      continue;
    }
    std::uint64_t end = 0;
    // With `ts` 1000 and `until` 2000000 the end is 605800; with `ts` 1000 and no `until` it is
    // 4600. A line with neither has no end and is skipped.
    if (until) end = ts ? std::min(*until, saturating_add(*ts, kWeek)) : *until;
    else if (ts) end = saturating_add(*ts, kHour);
    else continue;
    if (end <= now) continue;
    if (member_true(event, kClaimsPauseLoggedMember)) {
      // A reading with room in this pass ends logged pauses of whatever age, so they are not even
      // collected.
      if (!room_read) logged.emplace_back(end, ts);
      continue;
    }
    if (!latest || end > *latest) latest = end;
  }
  // A logged pause stands if it is newer than the newest room line: with room seen at 500, one
  // from 400 is dropped and one from 600 holds. In the same second the room line wins, and a pause
  // without `ts` yields to it.
  for (const auto& [end, ts] : logged)
    if (!room_seen || (ts && *ts > *room_seen))
      if (!latest || end > *latest) latest = end;
  return latest;
}

}  // namespace

// These words go into the journal through quotas_json. The return after the switch serves a value
// outside the enumerators.
std::string_view room_word(Room room) {
  switch (room) {
    case Room::kOk: return "ok";
    case Room::kLow: return "low";
    case Room::kExhausted: return "exhausted";
  }
  return "ok";
}

// The pointer leads into `vendors`, so it goes stale once that vector changes. Null means the name
// was not assessed, which callers have to handle.
const VendorStatus* VendorReport::find(std::string_view name) const {
  for (const VendorStatus& status : vendors)
    if (status.name == name) return &status;
  return nullptr;
}

std::string read_quotas_url(const Env& env) {
  if (auto url = env.get_nonempty("TAVREL_QUOTAS_URL")) return std::string(*url);
  return "http://127.0.0.1:3425/v1/pellow/quotas";
}

// Takes a bare array or an object holding one under `data`. An empty array gives an empty list,
// which still counts as a reading, unlike nothing. Entries without a usable provider are dropped
// and the rest kept.
std::optional<std::vector<ProviderQuota>> parse_quota_list(const json& value) {
  const json* list = nullptr;
  if (value.is_array()) list = &value;
  else if (value.is_object())
    if (auto data = value.find("data"); data != value.end() && data->is_array()) list = &*data;
  if (!list) return std::nullopt;
  std::vector<ProviderQuota> quotas;
  for (const json& entry : *list)
    if (auto quota = parse_provider_quota(entry)) quotas.push_back(std::move(*quota));
  return quotas;
}

std::expected<std::vector<ProviderQuota>, std::string> read_vendor_quotas(HttpClient& client, const Env& env) {
  const std::string url = read_quotas_url(env);
  HttpRequest request;
  request.url = url;
  // The whole request, not an idle spell, is bounded: a gateway that drips keeps no pass waiting.
  request.time_left = std::chrono::seconds(3);
  auto answer = client.send(request);
  if (!answer) return std::unexpected(url + ": " + answer.error().text());
  // The status is judged before the body, so an error page is reported by its HTTP code and not as
  // broken JSON.
  if (answer->status < 200 || answer->status > 299)
    return std::unexpected(url + ": HTTP " + std::to_string(answer->status));
  if (answer->body_error) return std::unexpected(url + ": " + *answer->body_error);
  auto value = records::parse_json_strict(answer->body);
  if (!value) return std::unexpected(url + ": " + value.error().message);
  auto quotas = parse_quota_list(*value);
  if (!quotas) return std::unexpected(url + ": not a list of quotas");
  return std::move(*quotas);
}

// Gives the count below which a window is low. "+20" gives 20, while an unset value, "20%" and
// "150" give 15. At 3 or less nothing is ever low, since judge_provider_quota takes counts under 3
// as exhausted first.
std::uint64_t quota_threshold(const Env& env) {
  std::string_view text = env.get("TAVREL_QUOTA_LOW").value_or("");
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 15;
  std::uint64_t value = 0;
  for (char c : text) {
    // Checked before multiplying, so a very long number falls back to the default and cannot wrap
    // to a small one that would pass the test against 100.
    if (value > (kMax - static_cast<std::uint64_t>(c - '0')) / 10) return 15;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value > 100 ? 15 : value;
}

// Exhausted outranks low, whatever the order of the windows. With `now` 100 and a threshold of 15,
// windows with 2 left until 500 and 1 left until 900 give exhausted until 900; 5 left until 500
// and 9 left until 900 give low, 5 remaining, until 500.
VendorStatus judge_provider_quota(const ProviderQuota& quota, std::uint64_t now, std::uint64_t threshold) {
  bool exhausted = quota.until && *quota.until > now;
  std::optional<std::uint64_t> exhausted_until = exhausted ? quota.until : std::nullopt;
  bool low = false;
  std::optional<std::uint64_t> low_until, smallest;
  for (const QuotaWindow& window : quota.windows) {
    if (window.name.find("\u00b7") != std::string::npos) continue;  // a window the gateway only shows
    // Once its reset time has come, a window's count describes a period that is over.
    if (window.resets_at && *window.resets_at <= now) continue;
    if (!window.remaining) continue;
    const std::uint64_t r = *window.remaining;
    if (!smallest || r < *smallest) smallest = r;
    if (r < 3) {
      exhausted = true;
      // The latest reset is kept, because there is no room until the last of the exhausted windows
      // has reset. The provider's own `until`, when in force, takes part in this comparison.
      if (window.resets_at && (!exhausted_until || *window.resets_at > *exhausted_until))
        exhausted_until = window.resets_at;
    } else if (r < threshold) {
      low = true;
      // The earliest reset is kept here, as the first moment the judgement may change.
      if (window.resets_at && (!low_until || *window.resets_at < *low_until)) low_until = window.resets_at;
    }
  }
  VendorStatus status;
  status.name = quota.provider;
  if (exhausted) {
    status.room = Room::kExhausted;
    status.remaining = 0;
    status.until = exhausted_until;
  } else if (low) {
    status.room = Room::kLow;
    status.remaining = smallest;
    status.until = low_until;
  } else {
    // The room keeps the default of VendorStatus. `remaining` stays empty when no window counted.
    status.remaining = smallest;
  }
  return status;
}

// Leaves out journal lines without a `kind`, so that such a pause is not laid on each vendor
// assess_vendors asks about.
std::optional<std::uint64_t> vendor_claims_pause_end(const std::vector<json>& journal, std::string_view kind,
                                                     const std::optional<std::string>& gateway_model,
                                                     std::uint64_t now, bool room_read) {
  return pause_end<false>(journal, kind, gateway_model, now, room_read);
}

// Counts journal lines without a `kind` as well; choose_author_vendor uses this when there is no
// other vendor to turn to.
std::optional<std::uint64_t> claims_pause_end(const std::vector<json>& journal, std::string_view kind,
                                              const std::optional<std::string>& gateway_model, std::uint64_t now,
                                              bool room_read) {
  return pause_end<true>(journal, kind, gateway_model, now, room_read);
}

VendorReport assess_vendors(const Env& env, UsageLimitReading& transcripts, const std::vector<json>& journal,
                            std::string_view project,
                            const std::optional<std::vector<ProviderQuota>>& quotas,
                            const std::vector<std::string>& vendors, const std::optional<std::string>& gateway_model,
                            std::uint64_t now) {
  const std::uint64_t threshold = quota_threshold(env);
  VendorReport report;
  report.quotas_read = quotas.has_value();
  std::optional<std::vector<LiveAgentRun>> live;
  for (const std::string& vendor : vendors) {
    // Only claude is looked up by gateway model. record_vendor_claim_pauses writes its lines by
    // the same rule, and the two must change together or journaled pauses would no longer be
    // found.
    const std::optional<std::string> gateway = vendor == "claude" ? gateway_model : std::nullopt;
    VendorStatus judged;
    judged.name = vendor;
    bool matched = false;
    if (quotas)
      for (const ProviderQuota& quota : *quotas) {
        if (quota.provider != vendor) continue;
        VendorStatus one = judge_provider_quota(quota, now, threshold);
        // Of several entries for one vendor the best is kept, so a single entry with room is
        // enough.
        if (!matched || better_or_equal(one, judged)) judged = std::move(one);
        matched = true;
      }
    // A limit an agent's transcript logged is the agent's word: the gateway's reading with room
    // ends it. Without a reading it holds.
    const bool room_read = matched && judged.room != Room::kExhausted;
    const auto paused = vendor_claims_pause_end(journal, vendor, gateway, now, room_read);
    std::optional<std::uint64_t> logged_limit;
    if (!paused && !room_read) {
      // The live runs are worked out from the journal on first need and reused for the vendors
      // that follow.
      if (!live) live = live_agent_runs(journal, project);
      logged_limit = find_logged_usage_limit(transcripts, *live, vendor, gateway, env, project);
    }
    // The two lookups differ only in `room_read`, so unequal answers mean that the gateway's
    // reading has just set aside a logged pause. The flag makes record_vendor_claim_pauses journal
    // that.
    if (room_read && vendor_claims_pause_end(journal, vendor, gateway, now) != paused) judged.logged_pause_lifted = true;
    if (paused || logged_limit) {
      VendorStatus status;
      status.name = vendor;
      status.room = Room::kExhausted;
      status.remaining = 0;
      const std::uint64_t end = paused ? *paused : *logged_limit;
      status.until = end;
      // `until` takes the later of the pause and the gateway's own end, while `usage_limit_end`
      // keeps the pause's: 5000 against a gateway end of 8000 gives 8000 and 5000.
      if (judged.room == Room::kExhausted && judged.until) status.until = std::max(end, *judged.until);
      // Set only for a limit newly found in the transcripts. Once it is journaled, later passes
      // see it as a pause, and it is not recorded again while that lasts.
      status.usage_limit = !paused && logged_limit;
      status.usage_limit_end = end;
      status.room_read = room_read;
      status.logged_pause_lifted = judged.logged_pause_lifted;
      report.vendors.push_back(std::move(status));
    } else {
      judged.room_read = room_read;
      report.vendors.push_back(std::move(judged));
    }
  }
  return report;
}

json quotas_json(const std::vector<VendorStatus>& vendors) {
  json object = json::object();
  for (const VendorStatus& status : vendors) {
    json until = nullptr;
    // An end is written only for a vendor short of room; otherwise `until` is null.
    if (status.room != Room::kOk && status.until) {
      const auto signed_until = static_cast<std::int64_t>(*status.until);
      until = format_unix_time(signed_until > 0 ? *status.until : 0);
    }
    object[status.name] = {{"room", room_word(status.room)},
                           {"until", until},
                           {"remaining", status.remaining ? json(*status.remaining) : json(nullptr)}};
  }
  return object;
}

void carry_vendor_report(const VendorReport& report, ReviewRoundOptions& options) {
  options.quotas_read = report.quotas_read;
  options.quotas = quotas_json(report.vendors);
}

// An empty result means go ahead with `setup`, which may have been switched to another vendor; a
// ClaimsPause means claim nothing until its end.
std::expected<std::optional<ClaimsPause>, CommandError> choose_author_vendor(VendorChoiceRun& run,
                                                                             const VendorReport& report,
                                                                             DispatchSetup& setup) {
  const std::vector<std::string>& order = setup.author_kinds;
  if (order.size() < 2) {
    const std::string& kind = setup.author_kind;
    const VendorStatus* status = report.find(kind);
    // Without a status no reading with room is known, so logged pauses hold. The journal is asked
    // again because the report leaves out pauses without a `kind`.
    if (auto end = claims_pause_end(run.journal, kind, setup.gateway_model, run.now, status && status->room_read))
      return ClaimsPause{*end, "the agents' usage limit was reached earlier"};
    if (status && status->usage_limit) return ClaimsPause{status->usage_limit_end, "the agents' usage limit is reached"};
    if (status && status->room == Room::kExhausted)
      return ClaimsPause{status->until.value_or(saturating_add(run.now, kHour)), kind + " is out of quota (pellow)"};
    return std::nullopt;
  }

  std::optional<std::string> chosen;
  std::string reason;
  std::optional<std::uint64_t> until;
  if (report.vendors.empty()) {
    chosen = order.front();
    reason = "preferred";
  } else {
    for (std::size_t i = 0; i < order.size() && !chosen; ++i) {
      const VendorStatus* status = report.find(order[i]);
      // A vendor the report does not know is taken to have room. With claude exhausted and codex
      // ok, the second is chosen as "next_with_room".
      if (!status || status->room == Room::kOk) {
        chosen = order[i];
        reason = i == 0 ? "preferred" : "next_with_room";
      }
    }
    if (!chosen) {
      std::optional<std::uint64_t> most;
      for (const std::string& kind : order) {
        const VendorStatus* status = report.find(kind);
        // No null check is needed: a kind without a status would have been chosen in the loop
        // above.
        if (status->room == Room::kExhausted) continue;
        const std::uint64_t remaining = status->remaining.value_or(0);
        // The strict comparison leaves a tie with the earlier, more preferred kind. Low with 5
        // against low with 9 picks the second; an unknown count ranks as 0.
        if (!most || remaining > *most) {
          most = remaining;
          chosen = kind;
        }
      }
      reason = "most_room";
    }
    if (!chosen) {
      reason = "no_vendor_with_quota";
      for (const std::string& kind : order) {
        const VendorStatus* status = report.find(kind);
        // The earliest end is taken, since one vendor regaining room is enough to claim again.
        if (status->room != Room::kOk && status->until && (!until || *status->until < *until)) until = status->until;
      }
    }
  }
  run.journal_out.out.emit_step("vendor choice: " + chosen.value_or("none") + " (" + reason + "; preferred " +
                                join_texts(order, ",") + ")");
  // The step is shown in either case, but the journal is written in a live pass alone.
  if (run.live)
    append_dispatch_event(run.journal_out, json{{"event", "vendor_choice"},
                                                {"project", run.project},
                                                {"role", "author"},
                                                {"preferred", order},
                                                {"chosen", chosen ? json(*chosen) : json(nullptr)},
                                                {"reason", reason},
                                                {"until", until ? json(*until) : json(nullptr)},
                                                {"quotas_read", report.quotas_read},
                                                {"quotas", quotas_json(report.vendors)}});
  if (!chosen)
    return ClaimsPause{until.value_or(saturating_add(run.now, kHour)),
                       "no_vendor_with_quota: none of " + join_texts(order, ", ") + " has quota left"};
  // The setup already fits the chosen vendor, so its gateway and models stay as they are.
  if (*chosen == setup.author_kind) return std::nullopt;
  std::optional<std::string> gateway_model;
  auto gateway = TAVREL_TRY(
      gateway_for_agent_run(run.journal_out.env, run.args.gateway, run.args.gateway_model, true, *chosen));
  if (gateway) gateway_model = std::move(gateway->model);
  // Assigned even when empty, so that the former vendor's gateway model does not stay with the new
  // one. The lookup comes first, before `setup` is touched.
  setup.gateway_model = std::move(gateway_model);
  setup.author_model = author_model_for(run.journal_out.env, *chosen);
  setup.author_kind = *chosen;
  return std::nullopt;
}

void record_vendor_claim_pauses(JournalContext& ctx, std::string_view project, const VendorReport& report,
                                const std::optional<std::string>& gateway_model, bool live,
                                const json& reconciled) {
  if (!live) return;
  for (const VendorStatus& status : report.vendors) {
    const bool with_gateway = status.name == "claude" && gateway_model;
    const json gateway = with_gateway ? json(*gateway_model) : json(nullptr);
    // The reading with room is journaled once it ended a logged pause, so that a later pass that
    // cannot read the gateway does not take the agent's word again.
    if (status.logged_pause_lifted)
      append_dispatch_event(ctx, json{{"event", "claims_paused"},
                                      {"project", project},
                                      {"kind", status.name},
                                      {"gateway", gateway},
                                      {"reason", "the gateway reports room: the usage limit an agent logged is over"},
                                      {"until", ctx.clock.unix_seconds()},
                                      {kClaimsPauseRoomMember, true}});
    if (!status.usage_limit) continue;
    const bool requeued = std::any_of(reconciled.begin(), reconciled.end(), [&](const json& record) {
      // The object test must come first, because value() throws on other types. The json()
      // defaults let a missing or oddly typed member simply compare unequal.
      return record.is_object() && record.value("action", json()) == "requeued" &&
             record.value("kind", json()) == status.name;
    });
    // A requeued record of this kind in `reconciled` suppresses the usage limit line, but not the
    // room line above.
    if (requeued) continue;
    // The logged mark lets a later gateway reading with room end this pause early; without it
    // pause_end would hold the pause to its full end.
    append_dispatch_event(ctx, json{{"event", "claims_paused"},
                                    {"project", project},
                                    {"kind", status.name},
                                    {"gateway", gateway},
                                    {"reason", "the agents' usage limit is reached"},
                                    {"until", status.usage_limit_end},
                                    {kClaimsPauseLoggedMember, true}});
  }
}

}  // namespace tavrel
