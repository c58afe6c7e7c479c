/*
 * Carries one Netbird sign-in from a first probe to an outcome. sign_in_netbird probes the client,
 * builds a plan for its state, starts `netbird up` or `netbird login`, then polls the output, the
 * exit state and a new probe until they settle the outcome or the wait runs out. The steps share
 * plan_ and started_: the plan must exist before a failure is worded, and a program must be
 * started before it is watched. When a sign-in stays unfinished, the functions after the class
 * look for a known cause in Netbird's status and log and mask the log words they quote.
 */
#include "cli/src/services/netbird/netbird_sign_in.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/services/vpn_state/netbird_check.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/services/netbird/netbird_commands.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/lines.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/vpn_state/login_record.hpp"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace nsi = netbird_sign_in;

constexpr std::string_view kInstruction = "sign in with your lab account (Keycloak)";
// Counted from the first round that sees the command end well: the probe gets this much longer to
// report Connected before the sign-in counts as unfinished.
constexpr std::chrono::seconds kConnectGrace{10};
// The log search is bounded twice: this many bytes are asked for from the end of the file, and of
// those the last kLogLines lines are searched.
constexpr std::uint64_t kLogTailBytes = 262144;
constexpr std::size_t kLogLines = 200;

// Needles must be lower case, since they are looked for in a lowered line. Unused slots stay empty
// and are skipped. A fix may hold "<url>", which find_login_cause replaces with the management
// address.
struct FailureClass {
  std::array<std::string_view, 7> needles;
  std::string_view cause;
  std::string_view fix;
};

// The order of the rows matters because the first match wins: a line with both "failed to listen"
// and "forbidden by its access permissions" gets the reserved-port cause, not the port-in-use one.
constexpr std::array<FailureClass, 4> kLoginFailureClasses{{
    {{"state mismatch", "invalid state", "login canceled", "login cancelled", "another login", "login in progress",
      "login is already in progress"},
     "another Netbird sign-in (the Netbird app?) replaced this one",
     "quit the Netbird app (its tray icon, Exit) and run tavrel setup again"},
    {{"forbidden by its access permissions", "interdite par ses autorisations",
      "bind: an attempt was made to access a socket", "wsaeacces", "excluded port range", "", ""},
     "Windows reserves this sign-in port for Hyper-V, WSL or Docker",
     "in an administrator PowerShell run net stop winnat, then netbird up --management-url <url>, then net start "
     "winnat (the platform now offers port 47000 first, outside those ranges; if you see this again, the Netbird "
     "server's configuration needs updating)"},
    {{"address already in use", "only one usage of each socket address", "failed to listen", "", "", "", ""},
     "something on this PC uses port 53000, where Netbird receives the sign-in page's answer",
     "close the program that listens on port 53000 (Windows: netstat -ano | findstr :53000; Linux: ss -ltnp 'sport "
     "= :53000'), then run tavrel setup again"},
    {{"not approved", "pending approval", "user is blocked", "user blocked", "invalid token", "token is invalid",
      "token invalid"},
     "the Tavrel VPN did not accept your account", "ask an admin to approve or unblock your account, then run tavrel "
                                                   "setup again"},
}};

// The words are views into text, so the caller must keep that text alive while it uses them.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::string_view(" \t\r\n\f\v").find(text[i]) != std::string_view::npos) ++i;
    std::size_t j = i;
    while (j < text.size() && std::string_view(" \t\r\n\f\v").find(text[j]) == std::string_view::npos) ++j;
    // Trailing white space leaves j equal to i; the test keeps that empty word out, so " a  b "
    // gives just "a" and "b".
    if (j > i) words.push_back(text.substr(i, j - i));
    i = j;
  }
  return words;
}

std::optional<std::string> page_address(std::string_view output) {
  for (std::string_view word : words_of(output))
    if (word.size() >= 9 && word.starts_with("https://")) return std::string(word);
  return std::nullopt;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: it would match at every position and the text would
// grow without end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The limit counts characters, not bytes, and the ellipsis comes on top of it: a limit of 240 can
// give 241 characters.
std::string cut_chars(std::string text, std::size_t limit) {
  if (utf8_char_count(text) <= limit) return text;
  return std::string(first_utf8_chars(text, limit)) + "…";
}

bool netbird_tray_running(SetupHost& host) {
  if (!host.windows) return false;
  auto run = host.runner.run_program("tasklist", {"/FI", "IMAGENAME eq netbird-ui.exe", "/NH", "/FO", "CSV"});
  // tasklist prints a notice even when its filter matches nothing, so the quoted image name is
  // looked for in the output instead of trusting that the program ran. If tasklist cannot be run,
  // the app counts as closed.
  return run && ascii_lower(run->stdout_text).find("\"netbird-ui.exe\"") != std::string::npos;
}

// The plan of one sign-in: the command as the person would type it and the words around it.
struct Plan {
  std::string command;
  std::string subcommand;
  std::string reason;
  std::string action;
  std::string key;
  // Changes only the closing words in finish.
  bool expired = false;
  // False for "Disconnected" alone: the open tray app is then no obstacle, and a connection made
  // without a sign-in page counts as success.
  bool needs_login = true;
};

Plan build_sign_in_plan(std::string_view state, std::string_view url, const SignInOptions& options) {
  Plan plan;
  plan.subcommand = options.extend ? "login" : "up";
  plan.command = options.extend ? netbird_extend_command(url) : netbird_up_command(url);
  plan.expired = state == "SessionExpired";
  plan.needs_login = state != "Disconnected";
  // Tested before the state, so a renewal keeps its own words and key whatever the probe reported.
  if (options.extend) {
    plan.reason = "your Tavrel VPN login is about to expire";
    plan.action = "renewing it now";
    plan.key = "netbird.renewing";
  } else if (state == "Disconnected") {
    plan.reason = "your Tavrel VPN is not connected";
    plan.action = "connecting it";
    plan.key = "netbird.connecting";
  } else if (state == "SessionExpired") {
    plan.reason = "your Tavrel VPN session expired";
    plan.action = "signing in again";
    plan.key = "netbird.signing_in_expired";
  } else {
    plan.reason = "your Tavrel VPN needs a login";
    plan.action = "signing in again";
    plan.key = "netbird.signing_in";
  }
  return plan;
}

// One started Netbird command and what the rounds learnt of it.
struct Started {
  std::unique_ptr<RunningCommand> program;
  std::vector<std::string> args;
  bool no_browser = false;
  bool extend = false;
  // The first sign-in address seen in this program's output. Once set it is not looked for again,
  // which also keeps the page from being announced twice.
  std::optional<std::string> page;
  std::optional<std::chrono::steady_clock::time_point> ended_ok;
};

class SignIn {
 public:
  SignIn(const NetbirdSignInHost& ctx, std::string_view url, const SignInOptions& options)
      : ctx_(ctx), url_(url), options_(options) {}

  NetbirdSignInOutcome run() {
    // The probe decides if there is work: a missing client needs none, a problem is taken as
    // "Disconnected" only with connect_when_down, and a connected client goes on only for a
    // renewal.
    NetbirdProbe probe = probe_netbird(ctx_.host.runner, url_);
    std::string state;
    if (std::holds_alternative<netbird::NotInstalled>(probe)) return nsi::NotNeeded{};
    if (std::holds_alternative<netbird::Problem>(probe)) {
      if (!options_.connect_when_down) return nsi::NotNeeded{};
      state = "Disconnected";
    } else if (auto* login = std::get_if<netbird::NeedsLogin>(&probe)) {
      state = login->status;
    } else {
      if (!options_.extend) return nsi::NotNeeded{};
      state = "Connected";
    }
    plan_ = build_sign_in_plan(state, url_, options_);
    // With JSON output the sign-in goes ahead only if the caller takes the address back or allows
    // signing in; otherwise the outcome carries the command for the person to run.
    if (ctx_.out.is_json() && !options_.hand_back_url && !options_.json_may_sign_in)
      return failed(plan_.reason + ": run the command and sign in on the page it opens", 12);
    bool reset = state == "LoginFailed";
    if (plan_.needs_login && !options_.extend && netbird_tray_running(ctx_.host)) {
      // A caller that wants the address back gets its answer at once here instead of sitting
      // through the wait for the app to close.
      if (options_.hand_back_url)
        return failed(plan_.reason +
                          ": the Netbird app is open on this PC and starts its own sign-in, which one from here would "
                          "replace: sign in from the app (its tray icon, Connect), or quit the app (its tray icon, "
                          "Exit) and run the command again",
                      12);
      // A value is the final outcome; an empty result means the app has closed and the sign-in
      // goes on from here. The call may also turn reset on.
      auto waited = wait_for_tray(reset);
      if (waited) return *waited;
    }
    if (reset) {
      ctx_.out.emit_keyed_step("netbird.reset", json::object(),
                               "Netbird's last sign-in failed: resetting it first (netbird down)");
      // The result is not looked at: the sign-in is started even if this command fails.
      ctx_.host.runner.run_program("netbird", {"down"});
    }
    return start_and_watch();
  }

 private:
  // Code 12 goes with something the person has to do first, code 10 with a sign-in that could not
  // be started or did not finish.
  nsi::Failed failed(std::string message, int code) { return nsi::Failed{std::move(message), {plan_.command}, code}; }

  std::optional<NetbirdSignInOutcome> wait_for_tray(bool& reset) {
    auto [wait, poll] = login_wait(ctx_.env);
    ctx_.out.emit_keyed_step(
        "netbird.tray_open", json::object(),
        "the Netbird app is open on this PC and starts its own sign-in, which would replace one from here: sign in "
        "from the app (its tray icon, Connect: sign in with your lab account (Keycloak)), or quit the app (its tray "
        "icon, Exit) and tavrel signs you in here");
    const auto start = ctx_.clock.steady_now();
    for (;;) {
      // The connection is tested before the app: someone who signs in there and then quits it has
      // finished, and must not be asked to sign in a second time.
      if (std::holds_alternative<netbird::Connected>(probe_netbird(ctx_.host.runner, url_))) return finish();
      if (!netbird_tray_running(ctx_.host)) break;
      if (ctx_.clock.steady_now() - start >= wait) {
        auto cause = find_login_cause(ctx_.host, url_);
        const std::string detail = cause ? format_login_cause(*cause)
                                         : "sign in from the Netbird app (its tray icon, Connect), or quit the app "
                                           "(its tray icon, Exit) and run tavrel setup again";
        return failed(plan_.reason + " and the sign-in did not finish: " + detail, 10);
      }
      sleep(poll);
    }
    ctx_.out.emit_keyed_step("netbird.tray_closed", json::object(), "the Netbird app is closed: signing in from here");
    // The app's own sign-in may have failed during the wait, so the state is read again. This can
    // turn reset on but leaves an earlier true as it is.
    auto again = probe_netbird(ctx_.host.runner, url_);
    if (auto* login = std::get_if<netbird::NeedsLogin>(&again); login && login->status == "LoginFailed") reset = true;
    return std::nullopt;
  }

  bool start(bool no_browser, bool extend) {
    // The address goes in unquoted because it is an argument of its own; quotes meant for a shell
    // would become part of it.
    std::vector<std::string> args{plan_.subcommand, "--management-url", url_};
    if (extend) args.push_back("--extend");
    if (no_browser) args.push_back("--no-browser");
    auto program = ctx_.host.runner.spawn_streaming("netbird", args);
    if (!program) return false;
    // Replacing the whole record forgets the page and end time of an earlier attempt, so a retry
    // is judged by its own output. If the spawn fails, the old record stays, and unfinished can
    // still read what that program said.
    started_ = Started{std::move(program), std::move(args), no_browser, extend, std::nullopt, std::nullopt};
    return true;
  }

  NetbirdSignInOutcome start_and_watch() {
    ctx_.out.emit_keyed_step(plan_.key, json{{"command", plan_.command}},
                             plan_.reason + ": " + plan_.action + " (" + plan_.command + ")");
    // The first attempt passes --no-browser, so the address is printed and this code decides
    // whether to open it, show it or hand it back.
    if (!start(true, options_.extend))
      return failed(plan_.reason + ", and netbird could not be started: run the command", 10);
    auto [wait, poll] = login_wait(ctx_.env);
    // Only the total wait is replaced, by default 15 seconds; the poll interval still comes from
    // the login wait.
    if (options_.hand_back_url) wait = renew_probe_window(ctx_.env);
    // Not set again for a retry, so all attempts share one wait.
    const auto begin = ctx_.clock.steady_now();
    for (;;) {
      const std::string output = started_.program->collected_output();
      announce_sign_in_page(output);
      if (options_.hand_back_url && started_.page) return stopped(nsi::NeedsBrowser{plan_.command, *started_.page});
      if (!started_.page && netbird_needs_profile_claim(output))
        return stopped(nsi::Failed{plan_.reason + ", but " + profile_claim_hint(ctx_.host.windows),
                                   profile_claim_commands(ctx_.host.windows), 12});
      const StreamState state = started_.program->poll();
      if (state == StreamState::kFailed) {
        // Collected anew, because the program may have written its error between the first read of
        // this round and its end.
        const std::string all = started_.program->collected_output();
        if (all.find("unknown flag") != std::string::npos &&
            ((started_.extend && all.find("--extend") != std::string::npos) ||
             (started_.no_browser && all.find("--no-browser") != std::string::npos))) {
          // Each retry drops one option that was really passed, so there can be two retries at
          // most before this branch no longer applies.
          if (!retry_without_option(all)) return unfinished();
          continue;
        }
      }
      // Checked before the failure below: outside a renewal, a client that is connected counts as
      // signed in even if the command itself failed.
      if (auto outcome = check_signed_in(state)) return stopped(std::move(*outcome));
      if (state == StreamState::kFailed) return unfinished();
      const auto now = ctx_.clock.steady_now();
      if (state == StreamState::kSucceeded) {
        if (!started_.ended_ok) started_.ended_ok = now;
        if (now - *started_.ended_ok >= kConnectGrace) return unfinished();
      }
      if (now - begin >= wait) return unfinished();
      sleep(poll);
    }
  }

  bool retry_without_option(std::string_view output) {
    // When the output names both options, --extend goes first and --no-browser is kept for the
    // next attempt.
    const bool drop_extend = started_.extend && output.find("--extend") != std::string_view::npos;
    ctx_.out.emit_keyed_step("netbird.old_client", json::object(),
                             "this Netbird does not support a login option; retrying without it");
    started_.program->stop();
    const bool no_browser = drop_extend ? started_.no_browser : false;
    const bool extend = drop_extend ? false : started_.extend;
    return start(no_browser, extend);
  }

  void announce_sign_in_page(std::string_view output) {
    if (started_.page) return;
    started_.page = page_address(output);
    // With hand_back_url the page is only remembered; start_and_watch returns it to the caller in
    // the same round.
    if (!started_.page || options_.hand_back_url) return;
    const std::string& url = *started_.page;
    std::string message;
    bool opened = false;
    // Without --no-browser, after a retry, Netbird opens the page itself, so opening it here would
    // show it twice.
    if (!started_.no_browser) {
      message = "Netbird opened the sign-in page in your browser: " + std::string(kInstruction) +
                "; if it did not open, open " + url;
      opened = true;
    } else if (options_.no_browser) {
      message = "no browser here: open this URL on any device and " + std::string(kInstruction) + ": " + url;
    } else if (ctx_.open_browser && ctx_.open_browser(url)) {
      message = "your browser opened the sign-in page: " + std::string(kInstruction) + "; if it did not open, open " + url;
      opened = true;
    } else {
      message = "open this URL and " + std::string(kInstruction) + ": " + url;
    }
    if (ctx_.out.is_json()) {
      ctx_.out.emit_action(message, json{{"key", "netbird.sign_in"}, {"kind", "browser"}, {"opened", opened}, {"url", url}});
    } else {
      ctx_.out.emit_step(message);
    }
  }

  std::optional<NetbirdSignInOutcome> check_signed_in(StreamState state) {
    if (!std::holds_alternative<netbird::Connected>(probe_netbird(ctx_.host.runner, url_))) return std::nullopt;
    // A renewal starts from a client that is already connected, so the probe proves nothing until
    // the command has succeeded.
    if (options_.extend && state != StreamState::kSucceeded) return std::nullopt;
    if (!started_.page) {
      // The address may have been printed after this round's first read; one more look decides
      // whether a page was part of this sign-in.
      started_.page = page_address(started_.program->collected_output());
      if (!started_.page) {
        // Without a page nobody signed in, so these two cases skip finish and no login time is
        // recorded.
        if (options_.extend) return nsi::Extended{};
        if (!plan_.needs_login) return nsi::Done{"your Tavrel VPN is connected"};
      }
    }
    return finish();
  }

  // Also reached from wait_for_tray, before a program has been started, so it must not touch
  // started_.program.
  NetbirdSignInOutcome finish() {
    if (ctx_.state_dir) record_netbird_login(*ctx_.state_dir, now_unix(ctx_.env));
    if (options_.extend) return nsi::Done{"your Tavrel VPN login was renewed before it expired"};
    if (plan_.expired) return nsi::Done{"your Tavrel VPN session had expired; signed in again"};
    return nsi::Done{"Netbird needed a login; signed in"};
  }

  // Needs a started program. The outcome is built before the stop and owns its strings.
  NetbirdSignInOutcome stopped(NetbirdSignInOutcome outcome) {
    started_.program->stop();
    return outcome;
  }

  NetbirdSignInOutcome unfinished() {
    const std::string output = started_.program ? started_.program->collected_output() : std::string();
    if (started_.program) started_.program->stop();
    std::string said;
    // Netbird's own words are added only if no page appeared; after that the useful advice is the
    // address itself.
    if (auto summary = summarize_program_output(output); summary && !started_.page) {
      // Netbird's output can hold sign-in addresses with codes: its words pass the log masks.
      std::string masked;
      for (std::string_view word : words_of(*summary)) masked += (masked.empty() ? "" : " ") + mask_log_word(word);
      said = " (Netbird said: " + masked + ")";
    }
    std::string detail;
    // A recognised cause comes first, as it names a remedy; then the command to run, or the page
    // if one was seen.
    if (auto cause = find_login_cause(ctx_.host, url_)) detail = format_login_cause(*cause);
    else if (!started_.page) detail = "run the command and sign in on the page it opens";
    else detail = "sign in at " + *started_.page + ", then run tavrel again (or run the command)";
    return failed(plan_.reason + " and the sign-in did not finish" + said + ": " + detail, 10);
  }

  void sleep(std::chrono::nanoseconds poll) {
    // The cast drops fractions of a millisecond. login_wait keeps the interval at 10 ms or more,
    // so it cannot become 0 and turn the loops into a busy wait.
    ctx_.clock.sleep_for(std::chrono::duration_cast<std::chrono::milliseconds>(poll));
  }

  // A reference, so the caller's host must outlive this object; the address and options are
  // copies.
  const NetbirdSignInHost& ctx_;
  std::string url_;
  SignInOptions options_;
  Plan plan_;
  Started started_;
};

}  // namespace

// An unset, blank or malformed value gives the fallback, without a message.
std::chrono::nanoseconds seconds_setting(const Env& env, std::string_view name, std::chrono::nanoseconds fallback) {
  auto value = env.get(name);
  if (!value) return fallback;
  std::string_view text = trim_ascii_space(*value);
  if (text.empty()) return fallback;
  // Keeps out forms from_chars would accept, such as "1e3", "-5" or "inf".
  for (char c : text)
    if (!((c >= '0' && c <= '9') || c == '.')) return fallback;
  double seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end test catches "1.2.3", where parsing stops after "1.2".
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds) || seconds < 0) return fallback;
  // A wait beyond what the duration holds is bounded to about a century.
  constexpr double kMax = 3.0e9;
  // "1.5" becomes 1,500,000,000 ns. The bound gives 3e18 ns, below the 9.2e18 or so that 64 signed
  // bits hold, so the cast cannot overflow.
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds, kMax) * 1e9));
}

std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds> login_wait(const Env& env) {
  const auto wait = seconds_setting(env, "TAVREL_LOGIN_WAIT_SECS", 300s);
  // The interval is a quarter of the wait, held between 10 ms and 1 s: 300 s gives 1 s, 2 s gives
  // 500 ms, and a wait of 0 still gives 10 ms.
  return {wait, std::clamp<std::chrono::nanoseconds>(wait / 4, 10ms, 1s)};
}

std::chrono::nanoseconds renew_probe_window(const Env& env) {
  return seconds_setting(env, "TAVREL_RENEW_PROBE_SECS", 15s);
}

NetbirdSignInOutcome sign_in_netbird(const NetbirdSignInHost& ctx, std::string_view management_url,
                                     const SignInOptions& options) {
  return SignIn(ctx, management_url, options).run();
}

std::string mask_log_word(std::string_view word) {
  // An address keeps its scheme, host and path and loses everything from the first "?" or "#",
  // where sign-in codes travel.
  if (word.find("://") != std::string_view::npos) return std::string(word.substr(0, word.find_first_of("?#")));
  if (auto eq = word.find('='); eq != std::string_view::npos) {
    const std::string name = ascii_lower(word.substr(0, eq));
    // The name only has to contain one of these, so "access_token=abc" becomes "access_token=…".
    for (std::string_view secret : {"token", "code", "state", "secret", "password", "verifier", "key"})
      if (name.find(secret) != std::string::npos) return std::string(word.substr(0, eq)) + "=…";
  }
  // From 24 characters on, a word made only of these characters is hidden whole. That takes in
  // long paths too: "/var/log/netbird/client.log" has 27 and becomes "…".
  if (word.size() > 23) {
    bool opaque = true;
    for (char c : word)
      opaque = opaque && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("._-+/=").find(c) != std::string_view::npos);
    if (opaque) return "…";
  }
  return std::string(word);
}

// The result has no excerpt, and its fix may still hold "<url>"; find_login_cause fills in both.
std::optional<LoginCause> classify_login_failure(std::string_view line) {
  const std::string lower = ascii_lower(line);
  // An empty needle would be found in every line, so without the skip the reserved-port row would
  // claim whatever the first row let through.
  for (const auto& row : kLoginFailureClasses)
    for (std::string_view needle : row.needles)
      if (!needle.empty() && lower.find(needle) != std::string::npos)
        return LoginCause{std::string(row.cause), std::string(row.fix), std::nullopt};
  return std::nullopt;
}

std::string format_login_cause(const LoginCause& cause) {
  return cause.cause + (cause.excerpt ? " (Netbird's log: " + *cause.excerpt + ")" : "") + ": " + cause.fix;
}

// Searches the current status before the log, so a cause found there wins and carries no excerpt.
// An empty result means neither held a known phrase.
std::optional<LoginCause> find_login_cause(SetupHost& host, std::string_view management_url) {
  std::string status;
  // The line break keeps the last line of one stream from merging with the first of the other.
  if (auto run = host.runner.run_program("netbird", {"status", "-d"})) status = run->stdout_text + "\n" + run->stderr_text;
  auto with_url = [&](LoginCause cause) {
    cause.fix = replace_all(std::move(cause.fix), "<url>", management_url);
    return cause;
  };
  for (std::string_view line : text_lines(status))
    if (auto cause = classify_login_failure(line)) return with_url(std::move(*cause));
  const std::filesystem::path log =
      host.windows ? std::filesystem::path("C:\\ProgramData\\Netbird\\client.log") : "/var/log/netbird/client.log";
  // An unreadable log counts as empty. The lines below are views into this string, so it has to
  // stay a named local.
  const std::string tail = host.runner.read_file_tail(log, kLogTailBytes).value_or("");
  std::vector<std::string_view> lines = text_lines(tail);
  // Keeps the newest lines: of 500, the first 300 go.
  if (lines.size() > kLogLines) lines.erase(lines.begin(), lines.end() - kLogLines);
  // Read backwards, so the most recent failure is reported rather than an older one.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    auto cause = classify_login_failure(*it);
    if (!cause) continue;
    std::string excerpt;
    for (std::string_view word : words_of(*it)) excerpt += (excerpt.empty() ? "" : " ") + mask_log_word(word);
    // Masked before it is cut, so the masks see whole words.
    cause->excerpt = cut_chars(std::move(excerpt), 240);
    return with_url(std::move(*cause));
  }
  return std::nullopt;
}

// Either phrase is enough, in upper or lower case.
bool netbird_needs_profile_claim(std::string_view output) {
  const std::string lower = ascii_lower(output);
  return lower.find("no owner on record") != std::string::npos || lower.find("netbird profile claim") != std::string::npos;
}

// Line breaks collapse to single spaces so the text fits into a one-line message. Nothing is
// masked here: a caller that shows the result has to do that, as unfinished does.
std::optional<std::string> summarize_program_output(std::string_view text) {
  std::string joined;
  for (std::string_view word : words_of(text)) joined += (joined.empty() ? "" : " ") + std::string(word);
  if (joined.empty()) return std::nullopt;
  return cut_chars(std::move(joined), 400);
}

// In the order they are to be run: the claim first, then setup again.
std::vector<std::string> profile_claim_commands(bool windows) {
  return {windows ? "netbird profile claim default" : "sudo netbird profile claim default", "tavrel setup"};
}

// Spells out the same claim commands as profile_claim_commands, so the two must be changed
// together.
std::string profile_claim_hint(bool windows) {
  return std::string("Netbird refuses to change its profile: it has no owner on record (Netbird 0.83 and later, on a "
                     "machine without a console session: SSH, a server, a container). Run ") +
         (windows ? "netbird profile claim default (PowerShell as administrator)" : "sudo netbird profile claim default") +
         ", then tavrel setup again";
}

}  // namespace tavrel
