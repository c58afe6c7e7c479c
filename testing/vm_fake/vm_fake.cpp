/*
 * Routes guest agent messages through the scripted runner and answers virsh echo lines from it, so
 * a test scripts both on one FakeRunner; outcome_text turns a result into one string to compare.
 */
#include "testing/vm_fake/vm_fake.hpp"

#include "cli/src/base/text/guest_span.hpp"


namespace tavrel::testing {

VmFake::VmFake() {
  runner.on_respond("virsh", [](const FakeCall& call) { return virsh_shell_echo(call).has_value(); },
                    [](const FakeCall& call) { return *virsh_shell_echo(call); });
}

namespace {

class FakeAgentLink final : public GuestAgentLink {
 public:
  FakeAgentLink(FakeRunner& runner, std::string uri, std::string name)
      : runner_(runner), uri_(std::move(uri)), name_(std::move(name)) {}

  std::expected<std::string, std::string> command(std::string_view message, std::chrono::seconds timeout) override {
    RunRequest request;
    request.program = std::string(kLibvirtAgentProgram);
    request.args = {uri_, name_, std::to_string(timeout.count())};
    request.stdin_bytes = std::string(message);
    auto run = runner_.run(request);
    // Three failures stay apart: no run at all, a run without an exit code, which stands for an
    // agent that is not connected, and a failed run with a code, whose stderr is passed on.
    if (!run) return std::unexpected("libvirt is not reachable");
    if (run->success) return run->stdout_text;
    if (!run->exit_code) return std::unexpected("Guest agent is not responding: QEMU guest agent is not connected");
    return std::unexpected(run->stderr_text);
  }

 private:
  FakeRunner& runner_;
  std::string uri_;
  std::string name_;
};

}  // namespace

GuestAgentOpener fake_guest_agents(FakeRunner& runner) {
  // Opening always succeeds, so trouble shows at the first command. The runner is held by
  // reference and must outlive the opener and its links.
  return [&runner](std::string_view uri, std::string_view name) -> std::expected<std::unique_ptr<GuestAgentLink>, std::string> {
    return std::make_unique<FakeAgentLink>(runner, std::string(uri), std::string(name));
  };
}

std::optional<FakeAnswer> virsh_shell_echo(const FakeCall& call) {
  if (call.op != "line" || !call.stdin_bytes || !call.stdin_bytes->starts_with("echo ")) return std::nullopt;
  // Drops the five characters of "echo " and keeps the rest, so "echo done" answers "done".
  return FakeAnswer::ok(call.stdin_bytes->substr(5));
}

std::string outcome_text(const VmDone& done) {
  if (done) return "ok";
  // A guest's text as a record keeps it: whole, without the marks a terminal cuts it by.
  std::string s = "E" + std::to_string(done.error().code) + ": " + without_guest_spans(done.error().message);
  // Code 1, message "no" and next "retry" give "E1: no | retry".
  if (done.error().next) s += " | " + *done.error().next;
  if (done.error().data) s += " " + done.error().data->dump();
  return s;
}

}  // namespace tavrel::testing
