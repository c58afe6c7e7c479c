/*
 * Carries one agent's sign-in from the portal's start to a settled state. run_workspace_login
 * checks the names, builds the client and the prompts, and hands over to sign_in_agent, which
 * starts the login, shows or opens the address, sends a pasted code if the start asks for one, and
 * then reads the same path until the state settles or time runs out. The start has to come first,
 * because its answer decides whether there is anything to open, paste or wait for. Browser openers
 * that outlive their watch are kept in a list shared by the whole process.
 */
#include "cli/src/agents/workspace_sign_in.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <vector>

#include "cli/src/agents/manifest.hpp"
#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/host/browser.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/process.hpp"
#include "cli/src/base/host/program_search.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/http/sent_secret.hpp"
#include "cli/src/base/store/read_file.hpp"
#include "cli/src/base/text/ascii.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/portal/portal_change.hpp"
#include "cli/src/services/portal/portal_request.hpp"
#include "cli/src/services/workspace_env/workspace_env.hpp"
#include "cli/src/services/ws_core/ws_portal.hpp"

namespace tavrel {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Both feed open_browser's loop, which counts its own sleeps and reads no clock: 2000 / 20 gives
// at most 100 polls.
constexpr std::chrono::milliseconds kBrowserWatch{2000};
constexpr std::chrono::milliseconds kBrowserPoll{20};

// Compares with fixed ASCII characters, so no locale matters and no byte of a multi-byte UTF-8
// character in a path can part a word.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool is_white_space_or_control(char32_t c) {
  // The first range takes the ASCII controls and the space, the second DEL, the C1 controls and
  // the no-break space U+00A0.
  if (c <= 0x20 || (c >= 0x7f && c <= 0xa0)) return true;
  switch (c) {
    case 0x1680: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: return true;
    default: return c >= 0x2000 && c <= 0x200a;
  }
}

// A read of the sign-in's state.
std::expected<json, CommandError> sign_in_read(PortalClient& client, std::string_view path) {
  return send_portal_read(client, PortalRead::get(std::string(path)), refine_workspace_error);
}

// The sign-in's start, its answer read by the start's own rules (already, or a usable address).
std::expected<json, CommandError> start_sign_in(PortalClient& client, std::string_view path) {
  // The reader hands the answer on unchanged; sign_in_agent itself looks at "already" and checks
  // the address.
  return send_portal_change_read_by(client, {ChangeMethod::kPost, path, std::nullopt, refine_workspace_error},
                                    [](json answer) -> std::expected<json, CommandError> { return answer; });
}

// Only the JSON boolean counts: the string "true" or the number 1 gives false. The key is looked
// for first because reading a missing key of a const object is undefined.
bool is_true(const json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key] == json(true);
}

// A missing key, a null and a value of another type all read as "", so callers need one test for
// an unusable value.
std::string text_or_empty(const json& object, const char* key) {
  return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>()
                                                                              : std::string();
}

}  // namespace

bool is_usable_sign_in_url(std::string_view text) {
  if (!is_web_address_to_open(text) || !text.starts_with("https://")) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto [cp, length] = decode_utf8(text, i);
    if (is_white_space_or_control(cp)) return false;
    // A decoded length of 0 still moves on one byte; without that the loop would never end.
    i += length == 0 ? 1 : length;
  }
  return true;
}

// For example, `"C:\Program Files\b.exe" --url=%s` gives two words, the path without its quotes
// and `--url=` followed by the address. Without "%s" the address becomes a third word.
std::optional<std::vector<std::string>> browser_words(std::string_view browser, std::string_view address) {
  // Read as a command line is read: blanks part words, and double or single quotes group what
  // they hold into one word, so that a program under "C:\Program Files" can be named. A
  // backslash stays as it is: it parts a Windows path. A quote left open is no command line.
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < browser.size()) {
    while (i < browser.size() && is_blank(browser[i])) ++i;
    if (i == browser.size()) break;
    std::string word;
    bool quoted = false;
    // Quoted and bare pieces that touch join into one word: `a"b c"d` gives `ab cd`. Inside one
    // kind of quote the other kind is an ordinary character.
    while (i < browser.size() && !is_blank(browser[i])) {
      const char c = browser[i];
      if (c != '"' && c != '\'') {
        word.push_back(c);
        ++i;
        continue;
      }
      const std::size_t close = browser.find(c, i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      word.append(browser.substr(i + 1, close - i - 1));
      quoted = true;
      i = close + 1;
    }
    // An empty pair of quotes is a word of its own, an empty argument; `quoted` tells it from no
    // word at all.
    if (!word.empty() || quoted) words.push_back(std::move(word));
  }
  if (words.empty()) return std::nullopt;
  bool placed = false;
  // The search starts at 1 because word 0 is the program: a "%s" there stays as it is and does not
  // stop the address from being appended.
  for (std::size_t w = 1; w < words.size(); ++w) placed = placed || words[w].find("%s") != std::string::npos;
  if (!placed) {
    words.emplace_back(address);
    return words;
  }
  for (std::size_t w = 1; w < words.size(); ++w) {
    std::string& word = words[w];
    // The search goes on behind the inserted address, so an address that itself holds "%s" is not
    // replaced again without end.
    for (std::size_t at = word.find("%s"); at != std::string::npos; at = word.find("%s", at + address.size()))
      word.replace(at, 2, address);
  }
  return words;
}

// False means that no opener took the address, and sign_in_agent then asks the person to open it.
// The address is checked before BROWSER is read, so a refused one starts no process.
bool open_browser(const Env& env, CommandRunner& runner, Clock& clock, std::string_view address) {
  if (!is_usable_sign_in_url(address)) return false;
  std::vector<std::string> words;
  if (auto browser = env.get("BROWSER")) {
    // A value that names an existing file as a whole is that file, blanks and all: a person
    // rarely quotes the path of a browser installed under a folder with a space.
    const std::string whole(trim_ascii_space(*browser));
    std::error_code whole_ec;
    if (whole.find_first_of(" \t") != std::string::npos && fs::path(whole).is_absolute() &&
        fs::is_regular_file(whole, whole_ec)) {
      // Skips browser_words, which would part `C:\Program Files\b.exe` at its blank and take
      // `C:\Program` for the program.
      words = {whole, std::string(address)};
    } else {
      auto named = browser_words(*browser, address);
      if (!named) return false;
      words = std::move(*named);
    }
    if (auto found = resolve_program(env, words.front())) {
      words.front() = found->string();
    } else {
      std::error_code ec;
      const fs::path given(words.front());
      // A program the search does not find is still accepted when it is the absolute path of an
      // existing file, and is then run as given; a bare or relative name is refused.
      if (!given.is_absolute() || !fs::is_regular_file(given, ec)) return false;
    }
  } else if (kHostIsWindows) {
    auto rundll = resolve_program(env, "rundll32");
    if (!rundll) return false;
    words = {rundll->string(), "url.dll,FileProtocolHandler", std::string(address)};
  } else {
#ifdef __APPLE__
    words = {"open", std::string(address)};
#else
    words = {"xdg-open", std::string(address)};
#endif
  }
  // The program goes to the runner apart from its arguments. `words` holds at least the program
  // here, as every branch above fills it or returns.
  const std::vector<std::string> args(words.begin() + 1, words.end());
  std::unique_ptr<RunningCommand> opener = runner.spawn_quiet(words.front(), args);
  if (!opener) return false;
  for (auto waited = std::chrono::milliseconds(0); waited < kBrowserWatch; waited += kBrowserPoll) {
    const StreamState state = opener->poll();
    if (state == StreamState::kSucceeded) return true;
    if (state == StreamState::kFailed) return false;
    clock.sleep_for(kBrowserPoll);
  }
  // Still running: a browser that stays in the foreground. Its handle is kept, never destroyed
  // (that would stop it), until the program ends; it is not waited for again.
  static std::mutex kept_lock;
  // Allocated with new and never deleted, so that no static destructor destroys the handles at
  // exit. The lock lets several threads add to the list.
  static auto* kept = new std::vector<std::unique_ptr<RunningCommand>>();
  const std::lock_guard guard(kept_lock);
  kept->push_back(std::move(opener));
  return true;
}

// The question goes to stderr, which leaves stdout to the result. No value means no answer could
// be had (answers used up, input ended, or a line that is not UTF-8), while an empty string is a
// blank answer.
std::optional<std::string> prompt_line(PromptContext& prompts, Output& out, std::string_view question) {
  out.stderr_writer().write(question);
  out.stderr_writer().flush();
  if (prompts.answers) {
    auto answer = prompts.next_answer();
    // Nobody presses Enter for a prepared answer, so the line is ended here.
    out.stderr_writer().write("\n");
    out.stderr_writer().flush();
    if (!answer) return std::nullopt;
    return std::string(trim_unicode_space(*answer));
  }
  std::string line;
  if (!std::getline(run_stdin(), line)) return std::nullopt;
  if (!is_valid_utf8(line)) return std::nullopt;
  return std::string(trim_unicode_space(line));
}

bool inside_workspace(const Env& env) {
  std::error_code ec;
  // With the error code, a path that cannot be examined counts as absent and the host name
  // decides.
  if (fs::exists(agents_manifest_path(env), ec)) return true;
  auto hostname = read_file_text("/etc/hostname", 4096);
  return hostname && trim_ascii_space(*hostname).starts_with("ws-");
}

std::expected<std::string, CommandError> agent_login_path(std::string_view workspace, std::string_view kind) {
  // Checked ahead of the path's own parts, so that with both names bad the kind is the one
  // reported.
  TAVREL_TRY_VOID(check_path_segment(kind, "agent kind"));
  return request_path("/api/workspaces/{}/agents/{}/login", {{workspace, "workspace name"}, {kind, "agent kind"}});
}

// Any failure to start, send or read ends the sign-in at once and is returned; only an unsettled
// state is waited on. The results differ in "already": true when the start found the agent signed
// in, false when this run waited for it.
std::expected<json, CommandError> sign_in_agent(const std::string& kind, const std::string& workspace,
                                                RunContext& ctx, PortalClient& client, PromptContext& prompts,
                                                const SignInOptions& options) {
  Output& out = ctx.out;
  const std::string path = TAVREL_TRY(agent_login_path(workspace, kind));
  out.emit_step("signing " + kind + " in on " + workspace);
  const json start = TAVREL_TRY(start_sign_in(client, path));
  if (is_true(start, "already")) {
    out.emit_step(kind + " is already signed in");
    return json{{"kind", kind}, {"state", "signed_in"}, {"already", true}};
  }
  const std::string url = text_or_empty(start, "url");
  // Checked before the address is shown as well as before it is opened, so one that fails the test
  // reaches neither the person nor the browser.
  if (!is_usable_sign_in_url(url))
    return fail(with_next_hint(new_command_error(exit_code::kUnexpected, "the portal sent no usable sign-in URL for " + kind),
                               "run `tavrel agents login " + kind + "` inside the workspace"));
  const std::optional<std::string> code =
      start.contains("code") && start["code"].is_string() ? std::optional(start["code"].get<std::string>()) : std::nullopt;
  const bool opened = !options.no_open && open_browser(ctx.env, ctx.services.runner, ctx.services.clock, url);
  // The address is named in both cases, since an opener that reports success may still have shown
  // no page. In JSON the one-time code travels in this record; the line below prints it for human
  // output only.
  out.emit_action(opened ? "opened " + url + " in your browser; sign in there" : "open " + url + " in your browser and sign in",
                  json{{"kind", kind},
                       {"url", url},
                       {"code", code ? json(*code) : json(nullptr)},
                       {"opened", opened},
                       {"mode", start.contains("mode") ? start["mode"] : json(nullptr)}});
  if (!out.is_json() && code) out.write_human(Output::Stream::err, "\n    One-time code:  " + one_line(*code) + "\n\n");
  if (!is_true(start, "needs_input")) {
    out.emit_step("waiting for you to finish in the browser");
  } else {
    // An empty list of prepared answers counts as none. This is settled before the prompt, so that
    // a run without a terminal fails with a hint instead of waiting on input.
    if (!(prompts.answers && !prompts.answers->empty()) && !prompts.interactive)
      return fail(with_next_hint(
          new_command_error(exit_code::kUsage, kind + " ends on a code to paste back, and there is nobody to ask"),
          "run `tavrel agents login " + kind + " --workspace " + workspace + "` in a terminal"));
    std::optional<std::string> pasted = prompt_line(prompts, out, "Paste the code shown in the browser: ");
    // The answer comes back trimmed, so a line of blanks is refused here too and nothing is sent.
    if (!pasted || pasted->empty()) return fail(exit_code::kUsage, "no code given");
    // A sign-in code, masked in whatever the portal's answer quotes of it.
    json body = {{"text", SentSecret(std::move(*pasted)).sent()}};
    pasted.reset();
    // The code's answer is not shown: the state read after it says how the sign-in went.
    auto sent = send_portal_change_unread(client, {ChangeMethod::kPost, path + "/input", body, refine_workspace_error});
    // Dropped before the outcome is looked at, so neither a failure nor the long wait below keeps
    // the code in this variable.
    body = nullptr;
    if (!sent) return fail(std::move(sent.error()));
    out.emit_step("code sent, waiting for the sign-in to finish");
  }

  Clock& clock = ctx.services.clock;
  // Taken after the prompt, so the time spent fetching and pasting the code does not count against
  // the timeout.
  const auto start_time = clock.steady_now();
  // The cap of 100 years is 3,153,600,000 s, about 3.2e18 ns. A signed 64-bit count of nanoseconds
  // ends near 9.2e18, so a huge timeout cannot overflow the deadline.
  const auto limit = std::chrono::seconds(std::min<std::uint64_t>(options.timeout, 100ull * 365 * 24 * 3600));
  const auto deadline = start_time + limit;
  const auto interval = std::chrono::seconds(poll_interval_secs(ctx.env));
  const std::string again = " --workspace " + workspace;
  for (std::uint64_t polls = 0;;) {
    // The state is read before the deadline is tested, so even a timeout of 0 gets one read. A
    // state not named below, or none, means keep waiting.
    const json answer = TAVREL_TRY(sign_in_read(client, path));
    const std::string state = text_or_empty(answer, "state");
    if (state == "signed_in") {
      out.emit_step(kind + " is signed in");
      return json{{"kind", kind}, {"state", "signed_in"}, {"already", false}};
    }
    if (state == "failed")
      return fail(with_next_hint(new_command_error(exit_code::kRefused, "the " + kind + " sign-in failed"),
                                 "try again: tavrel agents login " + kind + again));
    if (state == "gone")
      return fail(with_next_hint(
          new_command_error(exit_code::kRefused, "the " + kind + " sign-in is no longer running in the workspace"),
          "start it again: tavrel agents login " + kind + again));
    // Tested between a read and a sleep, so the wait can pass the timeout by part of an interval:
    // with 5 s and a timeout of 12, reads fall at about 0, 5, 10 and 15 s, and the last one gives
    // up.
    if (clock.steady_now() >= deadline)
      return fail(with_next_hint(new_command_error(exit_code::kPending, fmt::format("{} is still not signed in after {} s",
                                                                                     kind, options.timeout)),
                                 "run tavrel agents login " + kind + again + " again"));
    // Every twelfth unsettled read says so; at an interval of 5 s that is about once a minute.
    if (++polls % 12 == 0) out.emit_step("still waiting");
    clock.sleep_for(interval);
  }
}

Outcome run_workspace_login(const AgentsLogin& login, RunContext& ctx) {
  // Refused before anything is sent: the kind and the workspace become segments of the portal's path.
  TAVREL_TRY_VOID(check_path_segment(login.kind, "agent kind"));
  // The workspace is optional here; without one, find_own_workspace below settles the name, and
  // its answer is used from there on.
  if (login.workspace) TAVREL_TRY_VOID(check_path_segment(*login.workspace, "workspace name"));
  PortalClient client =
      TAVREL_TRY(portal_client(ctx.config_dir, ctx.env, PortalHost{ctx.services.clock, ctx.services.http}));
  const std::string workspace = TAVREL_TRY(find_own_workspace(client, ctx.out, ctx.env, login.workspace));
  PromptContext prompts = load_prompt_answers(ctx.env, stdin_and_stderr_are_terminals, +[] { return true; });
  const json result =
      TAVREL_TRY(sign_in_agent(login.kind, workspace, ctx, client, prompts, SignInOptions{login.timeout, login.no_open}));
  // The "already" member picks the sentence, so a sign-in that needed no action reads differently
  // from one just finished.
  const std::string text = (member_or(result, "already", false) ? login.kind + " was already signed in on "
                                                           : login.kind + " is signed in on ") +
                           workspace + "\n";
  return ctx.out.emit_result(result, text);
}

}  // namespace tavrel
