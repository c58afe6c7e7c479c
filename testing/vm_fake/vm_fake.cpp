#include "testing/vm_fake/vm_fake.hpp"

#include "cli/src/base/text/base64.hpp"
#include "cli/src/base/text/utf8.hpp"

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
  return [&runner](std::string_view uri, std::string_view name) -> std::expected<std::unique_ptr<GuestAgentLink>, std::string> {
    return std::make_unique<FakeAgentLink>(runner, std::string(uri), std::string(name));
  };
}

std::optional<FakeAnswer> virsh_shell_echo(const FakeCall& call) {
  if (call.op != "line" || !call.stdin_bytes || !call.stdin_bytes->starts_with("echo ")) return std::nullopt;
  return FakeAnswer::ok(call.stdin_bytes->substr(5));
}

std::optional<std::string> decode_encoded_command(const std::vector<std::string>& args) {
  const std::vector<std::string> head{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                      "-EncodedCommand"};
  if (args.size() != 6 || !std::equal(head.begin(), head.end(), args.begin())) return std::nullopt;
  auto bytes = base64_decode(args[5]);
  if (!bytes || bytes->size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes->size(); i += 2) {
    char32_t unit = static_cast<unsigned char>((*bytes)[i]) |
                    (static_cast<char32_t>(static_cast<unsigned char>((*bytes)[i + 1])) << 8);
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes->size()) {
      char32_t low = static_cast<unsigned char>((*bytes)[i + 2]) |
                     (static_cast<char32_t>(static_cast<unsigned char>((*bytes)[i + 3])) << 8);
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, unit);
  }
  return out;
}

std::string outcome_text(const VmDone& done) {
  if (done) return "ok";
  std::string s = "E" + std::to_string(done.error().code) + ": " + done.error().message;
  if (done.error().next) s += " | " + *done.error().next;
  if (done.error().data) s += " " + done.error().data->dump();
  return s;
}

}  // namespace tavrel::testing
