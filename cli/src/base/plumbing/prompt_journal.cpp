/*
 * Supplies prepared answers to prompts and records events in a journal. load_prompt_answers reads
 * the answers file once into a queue, and next_answer empties that queue from the front.
 * log_to_journal turns each event into one line and sends it either to a test file or to
 * systemd-cat; a failed write or start is not reported to the caller.
 */
#include "cli/src/base/plumbing/prompt_journal.hpp"


#include "cli/src/base/host/append_file.hpp"
#include "cli/src/base/host/run_input.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/read_file.hpp"

namespace tavrel {

std::optional<std::string> PromptContext::next_answer() {
  // The emptiness check must come first, as `front` on an empty deque is undefined.
  if (!answers || answers->empty()) return std::nullopt;
  std::string answer = std::move(answers->front());
  answers->pop_front();
  return answer;
}

std::deque<std::string> split_answer_lines(std::string_view text) {
  std::deque<std::string> lines;
  std::size_t pos = 0;
  // Stopping at the end of the text means a final line feed adds no empty line: "a\n" gives one
  // line, "a\n\nb" gives three.
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    const bool has_feed = end != std::string_view::npos;
    if (!has_feed) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (has_feed && line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    pos = end + 1;
  }
  return lines;
}

PromptContext load_prompt_answers(const Env& env, bool (*stdin_is_terminal)(),
                                  bool (*stderr_is_terminal)()) {
  PromptContext context;
  if (const auto path = env.get_nonempty("TAVREL_ANSWERS_FILE")) {
    // An unreadable file leaves `answers` unset, while an empty one sets an empty queue.
    if (const auto text = read_named_file_text(std::string(*path))) context.answers = split_answer_lines(*text);
  }
  context.interactive = stdin_is_terminal() && stderr_is_terminal();
  return context;
}

void log_to_journal(const Env& env, CommandRunner& runner, std::string_view tag,
                    const nlohmann::json& event) {
  const std::string line = dump_record(event) + "\n";
  if (env.get("TAVREL_TEST_EVENT_ISOLATION") == std::optional<std::string_view>("1")) {
    const auto path = env.get_nonempty("TAVREL_TEST_JOURNAL_PATH");
    // Returning here keeps an isolated run from falling through to the system journal.
    if (!path) return;
    // A journal that cannot be written loses the event, as systemd-cat would.
    (void)append_to_file(std::string(*path), "ARGS -t " + std::string(tag) + "\n" + line);
    return;
  }
  RunRequest request;
  request.program = "systemd-cat";
  request.args = {"-t", std::string(tag)};
  if (const auto path = env.get_nonempty("PATH")) request.env_set = {{"PATH", std::string(*path)}};
  request.stdin_bytes = line;
  runner.run(request);  // no systemd-cat (as on Windows) or a failed write: nothing to do
}

}  // namespace tavrel
