// The eight systemd user units this build carries, byte for byte as `issues units` installs
// them. The lab's addresses in them (the issue links and the Vault address) come from the
// build's lab defaults, so a build for another lab carries its own.

#include "cli/src/units/embedded_units.hpp"

#include <string>

#include "cli/src/services/facts/lab_defaults.hpp"

namespace tavrel {
namespace {

// "@DOC@" stands for the address of the loop project's issues, "@VAULT@" for the Vault address.
constexpr std::pair<std::string_view, std::string_view> kUnitTemplates[] = {
    {"tavrel-dispatch.service",
     R"unit(# tavrel-dispatch.service: one scheduled run of the issue dispatcher (GitLab #76, autonomy stage 5).
#
# What it does: twice per run it calls `tavrel issues dispatch`, once for issues labelled `alert` (made from
# monitoring) and once for `agent::ready`, each with --max 2 (at most two new claims per call, the host's capacity
# read again before each) and --concurrent 4 (at most four issues in agent::working overall; the dispatcher's own
# default is 2, so it is passed here). A claim also waits while the agents' account says its usage limit is reached. Every run also reconciles the issues it started earlier and cleans up the tabs,
# worktrees and run files of finished ones. The leading '-' on ExecStart keeps one failing run from skipping the
# other. Two runs never overlap: a second one exits at once (lock in $XDG_RUNTIME_DIR/tavrel/dispatch.lock).
#
# How to stop it:
#   touch ~/.config/tavrel/dispatch.off                    # the runs still reconcile and clean up, claim nothing
#   systemctl --user disable --now tavrel-dispatch.timer   # no more runs
# (TAVREL_DISPATCH=off or AGENT_AUTOMERGE=off in the environment also switch the dispatch off.)
#
# The review loop runs. Reviewers follow `reviewer_policy` of kv/tavrel/agents/automerge: another vendor, or the same
# vendor on another model while no other vendor has a session (author on claude sonnet, two claude opus reviewers,
# lenses general and security-scope, for a tier >= 1 MR). The merge gate (merge-gate container,
# `tavrel issues gate --merge`) merges what is eligible (stage 4). An issue in agent::review with no review on its
# MR's head goes back to agent::working once per head, so the loop reviews it (stage 3).
#
# Watch mode: tavrel-dispatch-watch.service runs the same passes as this unit, woken by the portal's events (#124).
# The two can both be enabled: they share the run lock above, so a pass of one makes the other's wait (a second run
# exits at once), and this timer is the fallback that works when the portal's stream does not.
#
# Which tavrel: the bare name `tavrel` is resolved by systemd (>= 239) through its fixed search path (/usr/local/bin,
# /usr/local/sbin, /usr/bin, /usr/sbin, /bin, /sbin; never the user's PATH or ~/.local/bin). In the operator workspace
# /usr/local/bin/tavrel is the CLI the root timer of `tavrel update` keeps current, so these units run the current CLI.
#
# Local options: append them with a drop-in, never by editing a copy of this file (`tavrel issues units sync` rewrites
# the copy). ~/.config/systemd/user/tavrel-dispatch.service.d/local.conf:
#   [Service]
#   Environment="TAVREL_DISPATCH_EXTRA=--reviewer claude"
# To let the vendors' quotas choose the author (codex, else claude; see docs/runbooks/autonomy.md, "Vendors and
# quotas"): Environment="TAVREL_DISPATCH_EXTRA=--agent auto"
# The unit's ExecStart ends with $TAVREL_DISPATCH_EXTRA (unbraced: systemd splits it into words; empty by default).
#
# Install and keep in step with main: `tavrel issues units sync --install` (once), `tavrel issues units status`.
# Logs: journalctl --user -u tavrel-dispatch (shipped to VictoriaLogs).

[Unit]
Description=Tavrel issue dispatcher (scheduled run, stage 5)
Documentation=@DOC@76

[Service]
Type=oneshot
@VAULTCOMMENT@
Environment=TAVREL_DISPATCH_VAULT_ADDR=@VAULT@
Environment=TAVREL_DISPATCH_EXTRA=
# The git transfers of one pass share this bound, counted from the pass's start: one that runs past it ends the pass
# with its own words, before TimeoutStartSec below, which both passes share, has systemd kill them.
Environment=TAVREL_GIT_TRANSFER_SECONDS=240
# Default prices for the loop's cost metric (tavrel_loop_agent_cost_usd_total): `input,output,cache_read,cache_write` in
# USD per million tokens, the public API list prices of 2026-11-16. When the agents run on subscriptions the figure is
# an API-equivalent cost, not an invoice. `claude` (no model named) is priced as Sonnet; the codex row is gpt-6.1-terra,
# from third-party listings. A drop-in overrides any of them (Environment="TAVREL_LOOP_PRICE_CLAUDE_OPUS=...").
Environment=TAVREL_LOOP_PRICE_CLAUDE_OPUS=4,20,0.20,5
Environment=TAVREL_LOOP_PRICE_CLAUDE_SONNET=2,10,0.20,2.50
Environment=TAVREL_LOOP_PRICE_CLAUDE_HAIKU=0.10,0.50,0.01,0.125
Environment=TAVREL_LOOP_PRICE_CLAUDE=2,10,0.20,2.50
Environment=TAVREL_LOOP_PRICE_CODEX=1,5,0.05,1.25
ExecStart=-tavrel issues dispatch --label alert --max 2 --concurrent 4 --json $TAVREL_DISPATCH_EXTRA
ExecStart=-tavrel issues dispatch --label agent::ready --max 2 --concurrent 4 --json $TAVREL_DISPATCH_EXTRA
TimeoutStartSec=10min
Nice=10
)unit"},
    {"tavrel-dispatch.timer",
     R"unit(# tavrel-dispatch.timer: runs tavrel-dispatch.service 5 minutes after boot and every 5 minutes after the last run
# (GitLab #76, autonomy stage 5). Persistent: a run missed while the machine was off happens at the next start.
#
# How to stop it:
#   touch ~/.config/tavrel/dispatch.off                    # the runs still reconcile and clean up, claim nothing
#   systemctl --user disable --now tavrel-dispatch.timer   # no more runs
#
# With tavrel-dispatch-watch.service enabled (#124) this timer is the fallback: both take the same run lock, so they
# never overlap, and a run of this timer simply finds nothing new when the watcher has just made one.
#
# Installed and refreshed by `tavrel issues units sync --install` (local options: see tavrel-dispatch.service).
#
# The runs review (see the service); the merge gate (stage 4) merges what is eligible.

[Unit]
Description=Tavrel issue dispatcher, every 5 minutes (stage 5)

[Timer]
OnBootSec=5min
OnUnitActiveSec=5min
RandomizedDelaySec=30
Persistent=true

[Install]
WantedBy=timers.target
)unit"},
    {"tavrel-dispatch-watch.service",
     R"unit(# tavrel-dispatch-watch.service: the issue dispatcher in watch mode (GitLab #124, on top of #76 stage 5).
#
# What it does: stays running. `tavrel issues dispatch --watch` makes the same pass as one run of
# tavrel-dispatch.service (reconcile, review loop, claims, cleanup) at start, a few seconds after the portal's wake-up
# events (GET /api/events/stream: a pipeline finished, a note, an issue opened, agent::ready/alert/agent::review set),
# and every 300 s even if no event came (--fallback-secs). Events that arrive within 5 s of the first make one pass
# (--debounce-secs), at most 6 passes start in a minute (--max-passes-per-min; a delayed pass is logged), and passes
# never overlap. It reads the stream with the dispatcher's machine identity (~/.config/tavrel/dispatcher.json), so it
# needs that file; without it the service stops and the timer below keeps the loop going.
#
# Both label sets of the timer unit are served by one service: `--label` is repeatable with --watch and every pass runs
# once per label, in the order given (alert first, then agent::ready), with the same --max 2 and --concurrent 4 as the
# timer unit's two ExecStart lines.
#
# How it coexists with tavrel-dispatch.timer: keep the timer enabled as the fallback. A pass of either takes the same
# run lock ($XDG_RUNTIME_DIR/tavrel/dispatch.lock) and a second one exits at once, so they never overlap; the watcher
# that finds the lock held asks again after the debounce. If the portal's stream is down this service keeps running
# on its fallback period and retries the stream in the background (1 s to 60 s backoff, Last-Event-ID resumes), so
# nothing is lost but promptness. To use the watcher alone, disable the timer; to go back to the timer alone, disable
# this service.
#
# How to stop it:
#   touch ~/.config/tavrel/dispatch.off                          # the passes still reconcile and clean up, claim nothing
#   systemctl --user disable --now tavrel-dispatch-watch.service # no more passes from this service
# (TAVREL_DISPATCH=off or AGENT_AUTOMERGE=off in the environment also switch the dispatch off.) SIGTERM ends it after
# the pass in progress (TimeoutStopSec allows for it).
#
# The review loop runs as in the timer unit: reviewers follow `reviewer_policy` of kv/tavrel/agents/automerge; the
# merge gate (merge-gate container, `tavrel issues gate --merge`, stage 4) merges what is eligible.
#
# Which tavrel: the bare name `tavrel` is resolved by systemd (>= 239) through its fixed search path (/usr/local/bin,
# /usr/local/sbin, /usr/bin, /usr/sbin, /bin, /sbin; never the user's PATH or ~/.local/bin). In the operator workspace
# /usr/local/bin/tavrel is the CLI the root timer of `tavrel update` keeps current, so these units run the current CLI.
#
# Local options: append them with a drop-in, never by editing a copy of this file (`tavrel issues units sync` rewrites
# the copy). ~/.config/systemd/user/tavrel-dispatch-watch.service.d/local.conf:
#   [Service]
#   Environment="TAVREL_DISPATCH_EXTRA=--reviewer claude"
# To let the vendors' quotas choose the author (codex, else claude; see docs/runbooks/autonomy.md, "Vendors and
# quotas"): Environment="TAVREL_DISPATCH_EXTRA=--agent auto"
# The unit's ExecStart ends with $TAVREL_DISPATCH_EXTRA (unbraced: systemd splits it into words; empty by default).
#
# Install and keep in step with main: `tavrel issues units sync --install` (once), `tavrel issues units status`.
# Logs: journalctl --user -u tavrel-dispatch-watch (one line per pass: what woke it, wake_latency_ms, what it did;
# the journal lines tagged tavrel-dispatch with step "pass" are shipped to VictoriaLogs).

[Unit]
Description=Tavrel issue dispatcher (watch mode, woken by the portal's events, stage 5)
Documentation=@DOC@124

[Service]
Type=simple
@VAULTCOMMENT@
Environment=TAVREL_DISPATCH_VAULT_ADDR=@VAULT@
Environment=TAVREL_DISPATCH_EXTRA=
# Default prices for the loop's cost metric (tavrel_loop_agent_cost_usd_total): `input,output,cache_read,cache_write` in
# USD per million tokens, the public API list prices of 2026-11-16. When the agents run on subscriptions the figure is
# an API-equivalent cost, not an invoice. `claude` (no model named) is priced as Sonnet; the codex row is gpt-6.1-terra,
# from third-party listings. A drop-in overrides any of them (Environment="TAVREL_LOOP_PRICE_CLAUDE_OPUS=...").
Environment=TAVREL_LOOP_PRICE_CLAUDE_OPUS=4,20,0.20,5
Environment=TAVREL_LOOP_PRICE_CLAUDE_SONNET=2,10,0.20,2.50
Environment=TAVREL_LOOP_PRICE_CLAUDE_HAIKU=0.10,0.50,0.01,0.125
Environment=TAVREL_LOOP_PRICE_CLAUDE=2,10,0.20,2.50
Environment=TAVREL_LOOP_PRICE_CODEX=1,5,0.05,1.25
Environment=TAVREL_WATCH_RELOAD_UPDATES=1
Environment=TAVREL_CLI_SIGNING_KEY=/etc/tavrel/cosign.pub
ExecStart=tavrel issues dispatch --watch --label alert --label agent::ready --max 2 --concurrent 4 --json $TAVREL_DISPATCH_EXTRA
Restart=always
RestartSec=10
TimeoutStopSec=10min
Nice=10

[Install]
WantedBy=default.target
)unit"},
    {"tavrel-units-sync.service",
     R"unit(# tavrel-units-sync.service: brings the dispatcher's user units in step with this CLI (one run).
#
# Each CLI version embeds its own copy of the units (portal/cli/systemd/). This runs `tavrel issues units sync`, which
# rewrites the copies in ~/.config/systemd/user/ that differ, moves local options of an old copy into a drop-in, runs
# daemon-reload and restarts the units that were active and changed. It never enables a unit and never touches a
# *.d/ directory. Run by tavrel-units-sync.timer every 10 minutes, so the units follow every `tavrel update`.
#
# Which tavrel: the bare name is resolved by systemd (>= 239) through its fixed search path (/usr/local/bin, /usr/bin,
# ...), so in the operator workspace it is the CLI the root timer of `tavrel update` keeps current.
#
# Install: tavrel issues units sync --install     Check: tavrel issues units status
# Logs: journalctl --user -u tavrel-units-sync

[Unit]
Description=Tavrel dispatcher units, brought in step with the CLI

[Service]
Type=oneshot
ExecStart=-tavrel issues units sync --json
TimeoutStartSec=2min
Nice=10
)unit"},
    {"tavrel-units-sync.timer",
     R"unit(# tavrel-units-sync.timer: runs tavrel-units-sync.service 2 minutes after boot and every 10 minutes after the last run.
# Persistent: a run missed while the machine was off happens at the next start.
#
# Installed and enabled by `tavrel issues units sync --install`. To stop it:
#   systemctl --user disable --now tavrel-units-sync.timer

[Unit]
Description=Tavrel dispatcher units sync, every 10 minutes

[Timer]
OnBootSec=2min
OnUnitActiveSec=10min
RandomizedDelaySec=30
Persistent=true

[Install]
WantedBy=timers.target
)unit"},
    {"tavrel-health.service",
     R"unit(# tavrel-health.service: one reading of the repository's health, pushed to VictoriaMetrics (GitLab #504).
#
# What it does: fetches main in the operator workspace's checkout (~/src/tavrel) and runs `tavrel health --push`, which
# writes the `tavrel_health_*` gauges of the last 7 days to TAVREL_HEALTH_METRICS_PUSH (else TAVREL_LOOP_METRICS_PUSH,
# set in the environment or the CLI's config). Grafana's "Repository health" dashboard draws their history. The leading
# '-' on both commands means a failed fetch or reading only shows in the journal (a warning): it never stops anything
# else, and the next run is 30 minutes later (tavrel-health.timer).
#
# Which tavrel: the bare name is resolved by systemd through its fixed search path (see tavrel-dispatch.service).
#
# Install and keep in step with main: `tavrel issues units sync --install` (also enables tavrel-health.timer).
# Logs: journalctl --user -u tavrel-health.

[Unit]
Description=Tavrel repository health reading, pushed to VictoriaMetrics
Documentation=@DOC@504

[Service]
Type=oneshot
@VAULTCOMMENT@
Environment=TAVREL_DISPATCH_VAULT_ADDR=@VAULT@
WorkingDirectory=%h/src/tavrel
ExecStartPre=-/usr/bin/git fetch --quiet origin main
ExecStart=-tavrel health --push --json
TimeoutStartSec=10min
Nice=10
)unit"},
    {"tavrel-health.timer",
     R"unit(# tavrel-health.timer: runs tavrel-health.service 10 minutes after boot and every 30 minutes after the last run
# (GitLab #504). Persistent: a run missed while the machine was off happens at the next start.
#
# Installed and enabled by `tavrel issues units sync --install`. To stop it:
#   systemctl --user disable --now tavrel-health.timer

[Unit]
Description=Tavrel repository health reading, every 30 minutes

[Timer]
OnBootSec=10min
OnUnitActiveSec=30min
RandomizedDelaySec=60
Persistent=true

[Install]
WantedBy=timers.target
)unit"},
    {"tavrel-sessions.service",
     R"unit(# tavrel-sessions.service: the admin sessions come back by themselves after a restart (GitLab #622).
#
# What it does: once herdr's session `ops` is up, `tavrel sessions up` gives every session listed in
# ~/.config/tavrel/sessions.json its herdr tab and runs `claude --resume <name> "<first prompt>"` in it (the
# coordinator's history and its /loop return with no person). Idempotent: a tab that already exists is left alone, so a
# second run does nothing. A session Claude does not know is reported (exit 5, not retried), never started blank; herdr
# not answering yet (exit 7) is retried every 10 s.
#
# Change the list with one command: `tavrel sessions set <name> --cwd <dir> --prompt <text>` (ls, rm).
#
# Which tavrel: the bare name is resolved by systemd through its fixed search path (see tavrel-dispatch.service).
#
# Install and keep in step with main: `tavrel issues units sync --install` (enables it for the next boot).
# Logs: journalctl --user -u tavrel-sessions.

[Unit]
Description=Bring the admin sessions back (Claude resumed in its herdr tabs)
Documentation=@DOC@622
After=herdr-session@ops.service
Wants=herdr-session@ops.service
StartLimitIntervalSec=0

[Service]
Type=oneshot
Environment=PATH=%h/.local/share/mise/shims:%h/.local/bin:/usr/local/bin:/usr/bin:/bin
WorkingDirectory=%h
ExecStart=tavrel sessions up --json
Restart=on-failure
RestartSec=10
RestartPreventExitStatus=5
TimeoutStartSec=5min

[Install]
WantedBy=default.target
)unit"},
};

// Builds one unit's final text in a single left-to-right pass: at each position it either swaps a
// marker for its lab value or copies one character. The input is only read and a new string is
// returned, so the templates stay as compiled in. Text without markers comes back identical, which
// is the case for the three timers and tavrel-units-sync.service, and an empty text gives an empty
// string. embedded_units() runs this once for each template.
std::string filled(std::string_view text) {
  // Computed once before the loop because a text may hold the marker more than once. The trailing
  // slash matters: the templates write the issue number straight after the marker, so "@DOC@76"
  // ends in "/-/issues/76". The slash between the two constants is added here, so a base address
  // that already ended in one would give a double slash. The constants are wrapped in std::string
  // so that + joins text.
  const std::string issues = std::string(kLabGitLabUrl) + "/" + std::string(kLabMonorepoProject) + "/-/issues/";
  std::string result;
  // The loop header has no step because the branches move by different amounts. Each branch has to
  // advance the position itself, or the loop would never end. For "Documentation=@DOC@76" the
  // first 14 characters are copied one by one, the marker at 14 moves the position to 19, and "7"
  // and "6" bring it to 21, the length of the text, where the loop stops.
  for (std::size_t at = 0; at < text.size();) {
    // The condition of the loop keeps the position below the size, so substr cannot throw here,
    // and on a string_view it makes no copy of the remaining text. Near the end the remainder may
    // be shorter than the marker; starts_with is then simply false. The match is exact and
    // case-sensitive, so a misspelled marker is not reported: it falls through to the last branch
    // and lands in the unit as written.
    if (text.substr(at).starts_with("@DOC@")) {
      // The value goes to the result and never back into the text being scanned, so a marker
      // inside an inserted value would not be expanded in turn.
      result += issues;
      // The step is the length of "@DOC@", both at signs included. It is written by hand, so it
      // has to change together with the marker: too small a step would leave the marker's tail in
      // the unit, too large a one would swallow the characters that follow, here the first digits
      // of the issue number.
      at += 5;
    } else if (text.substr(at).starts_with("@VAULT@")) {
      // In the templates this lands directly after "Environment=TAVREL_DISPATCH_VAULT_ADDR=",
      // without quotes. The address therefore has to be a single word, since systemd splits an
      // unquoted assignment at spaces, and a percent sign in it would be read as the start of a
      // systemd specifier.
      result += kLabVaultAddress;
      // Seven characters, the length of "@VAULT@". This marker cannot match the start of
      // "@VAULTCOMMENT@", because its seventh character is an at sign where the longer one has a
      // "C". The order of these two branches is therefore free, which would not hold if the
      // closing at sign were dropped.
      at += 7;
    } else if (text.substr(at).starts_with("@VAULTCOMMENT@")) {
      // The marker fills a line of its own above the Vault address in the dispatch, dispatch-watch
      // and health services. The replacement has to begin with "#" so that systemd skips it, and
      // has to stay on one line: the template supplies the line break after it, and the text after
      // a further break would be parsed as a setting.
      result += "# Used until the portal names Vault in its CLI configuration (then the portal's address wins).";
      // Fourteen characters: the twelve letters of the name and the two at signs.
      at += 14;
    } else {
      result += text[at++];
    }
  }
  return result;
}

}  // namespace

// Gives callers the finished units in the order of kUnitTemplates. The reference points to one
// list shared by the whole process and valid until its static objects are destroyed, so callers
// may keep references to its elements; being const, the list cannot be changed through it.
const std::vector<EmbeddedUnit>& embedded_units() {
  // The lambda is called on the spot, which lets a const object be filled by several statements.
  // As a function-local static it is built on the first call, not at program start. The language
  // makes concurrent first calls wait for the one that is building, and if building throws, for
  // example for lack of memory, the next call tries again.
  static const std::vector<EmbeddedUnit> units = [] {
    std::vector<EmbeddedUnit> list;
    // The name is copied as it stands and only the text goes through the markers, so a marker in a
    // name would survive. Names matter beyond this table: the timers have no Unit= line, so
    // systemd starts the service with the same stem, and renaming one of a pair means renaming
    // both. Nothing here checks for duplicates; a repeated name would yield two entries. Any
    // changed byte in the filled text, even in a comment, makes an installed copy differ, which is
    // what the sync described in tavrel-units-sync.service acts on.
    for (const auto& [name, text] : kUnitTemplates) list.push_back({std::string(name), filled(text)});
    return list;
  }();
  // Later calls come straight here without filling anything again, so the call is cheap enough to
  // repeat.
  return units;
}

}  // namespace tavrel
