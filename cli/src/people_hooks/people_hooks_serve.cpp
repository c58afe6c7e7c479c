// `people-hooks serve`: the service's listeners on the HTTP server layer, the reconcile timer
// with the one-person passes GitLab's system hook asks for, the stop on SIGINT or SIGTERM with
// its drain, and the final record.
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/store/setting_file.hpp"
#include "cli/src/people_hooks/people_hooks.hpp"
#include "cli/src/people_hooks/people_hooks_runner.hpp"
#include "cli/src/people_hooks/people_hooks_service.hpp"
#include "cli/src/services/http_server/http_server.hpp"

namespace tavrel::people_hooks {

namespace {

using namespace std::chrono_literals;

constexpr auto kDrainLimit = 10s;
constexpr std::size_t kWorkThreads = 32;
// Each check has a lane of its own, so that a probe never waits behind the other check's reads.
// A probe that joins a read under way gives its thread back at once, so the Labs check, which
// has one read at a time, needs few; the grants check reads each project on its own.
constexpr std::size_t kLabsThreads = 2;
constexpr std::size_t kGrantsThreads = 4;
// GitLab's system hook has a lane of its own: its Vault read may hang, and the hooks must not
// wait behind it.
constexpr std::size_t kEventThreads = 2;
constexpr std::size_t kWorkLane = 0;
constexpr std::size_t kLabsLane = 1;
constexpr std::size_t kGrantsLane = 2;
constexpr std::size_t kEventLane = 3;

// The service's lines on standard output and standard error, one whole line at a time from
// any thread, and none once the final record is out.
class ServiceLines {
 public:
  explicit ServiceLines(Output& out) : out_(out) {}

  void report(const nlohmann::json& record) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    out_.stdout_writer().write(dump_record(record) + "\n");
    out_.stdout_writer().flush();
  }
  void log(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    out_.stderr_writer().write(line);
    out_.stderr_writer().flush();
  }
  int finish() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    return out_.emit_result({{"stopped", true}}, "tavrel-people-hooks stopped");
  }

 private:
  Output& out_;
  std::mutex mutex_;
  bool closed_ = false;
};

// Everything the running service shares; it outlives the command's return, since hooks and
// passes still running then end with the process.
struct Service {
  Service(std::unique_ptr<HooksState> hooks_state, SealedToken sealed, Output& out)
      : state(std::move(hooks_state)),
        token(std::move(sealed)),
        lines(out),
        cache([] { return std::chrono::steady_clock::now(); },
              [this]() -> std::expected<std::string, std::string> {
                auto secrets = state->vault->secrets();
                if (!secrets) return std::unexpected(secrets.error());
                auto found = secrets->gitlab_access.find("system_hook_token");
                return found == secrets->gitlab_access.end() ? std::string() : found->second;
              }),
        checks(state->config.check_window, [] { return std::chrono::steady_clock::now(); }) {}

  std::unique_ptr<HooksState> state;
  SealedToken token;
  ServiceLines lines;
  ServiceHolds holds;
  SystemHookTokenCache cache;
  SharedCheckReads checks;
  SystemHookWork system_work;
  HooksWork work;
  bool events_listener = false;
  // Watched by the timer, set once on the stop.
  Signal shutdown = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<ReconcileRunner> runner;
  std::unique_ptr<http_server::HttpServer> server;
};

HooksRequest hooks_request_of(const http_server::ServerRequest& request) {
  return HooksRequest{request.method, request.target, request.headers, {}, std::nullopt, false};
}

http_server::ServerReply server_reply_of(const HooksReply& reply) { return {reply.status, reply.body, "application/json"}; }

ListenerRole role_of(const Service& service, int listener) {
  if (listener == 1) return ListenerRole::kSystemHookOnly;
  return service.events_listener ? ListenerRole::kNoSystemHook : ListenerRole::kAllRoutes;
}

http_server::RequestHandler request_handler(Service& service) {
  http_server::RequestHandler handler;
  handler.lane = [](const http_server::ServerRequest& request) {
    if (request.target.starts_with("/check/gitlab-grants")) return kGrantsLane;
    if (request.target.starts_with("/check/")) return kLabsLane;
    return request.target.starts_with("/events/") ? kEventLane : kWorkLane;
  };
  handler.bad_head = [&service](const std::string& line) { service.lines.log("refused " + line); };
  handler.screen = [&service](const http_server::ServerRequest& request) -> std::optional<http_server::ServerReply> {
    auto refused = hooks_screen(hooks_request_of(request), role_of(service, request.listener), service.token, service.cache);
    if (!refused) return std::nullopt;
    return server_reply_of(*refused);
  };
  handler.head = [&service](const http_server::ServerRequest& request) -> http_server::HeadStep {
    HooksRequest head = hooks_request_of(request);
    HooksStep step = hooks_head_step(head, role_of(service, request.listener), service.token, service.holds, service.work);
    if (step.later && !step.reply)
      return {std::nullopt, {}, [later = std::move(step.later)](http_server::ReplyLater reply) {
                later([reply = std::move(reply)](HooksReply answer) { reply(server_reply_of(answer)); });
              }};
    if (step.reply || !step.with_body) return {server_reply_of(step.reply.value_or(json_answer(500, {{"error", "no answer"}}))), {}};
    return {std::nullopt, [head = std::move(head), with_body = std::move(step.with_body)](http_server::BodyResult body) mutable {
              head.body = std::move(body.bytes);
              head.body_too_large = body.fault == http_server::BodyResult::Fault::kTooLarge;
              if (body.fault == http_server::BodyResult::Fault::kBroken) head.body_error = "the body could not be read";
              return server_reply_of(with_body(head));
            }};
  };
  return handler;
}

void fill_work(Service& service) {
  HooksState& state = *service.state;
  service.system_work.start_reconcile = [&service](std::string username, ServiceHolds::Hold hold) {
    service.runner->queue_one(std::move(username), std::move(hold));
  };
  service.system_work.log = [&service](const std::string& line) { service.lines.log(line); };
  service.work.labs_check = [&service, &state](CheckDone done) {
    service.checks.answer("labs", [&state] { return check_gitlab_labs(state); }, std::move(done));
  };
  // Probes of one project share a read only when they ask in the same words.
  service.work.grants_check = [&service, &state](std::string_view query, CheckDone done) {
    std::string raw(query);
    service.checks.answer("grants?" + raw, [&state, &raw] { return check_project_grants(state, raw); }, std::move(done));
  };
  service.work.system_hook = [&service](const HooksRequest& head) {
    return system_hook_step(head, service.token, service.holds, service.cache, service.system_work);
  };
  service.work.revoke = [&state](const std::string& hook, const RevocationRequest& person) {
    return revoke_person(state, hook, person);
  };
  service.work.log = [&service](const std::string& line) { service.lines.log(line); };
}

CommandError listen_error(const std::string& address, const std::string& kind) {
  return new_command_error(exit_code::kUnavailable, fmt::format("cannot listen on {}: {}", address, kind));
}

}  // namespace

Outcome run_hooks_service(const Env& env, Output& out, HttpClientFactory& factory) {
  auto config = load_hooks_config(env, serve_required_variables());
  if (!config) return std::unexpected(config.error());
  auto token = read_setting_file("HOOKS_TOKEN_FILE", config->token_file);
  if (!token) return std::unexpected(token.error());
  const std::string addr = config->addr;
  const std::optional<std::string> events_addr = config->events_addr;
  const auto interval = config->reconcile_interval;
  const auto max_connections = config->max_connections;
  auto state = build_hooks_state(std::move(*config), factory);
  if (!state) return std::unexpected(state.error());
  auto sealed = SealedToken::seal(*token);
  if (!sealed) return std::unexpected(sealed.error());

  auto service = std::make_unique<Service>(std::move(*state), std::move(*sealed), out);
  service->events_listener = events_addr.has_value();
  Service& running = *service;
  service->runner = std::make_unique<ReconcileRunner>(
      [&running](const std::optional<std::string>& only, bool timer) {
        auto report = reconcile_people_access(*running.state, only);
        // A pass abandoned at the stop is not printed: its errors are the stop's.
        if ((timer && running.shutdown->load()) || running.runner->abandoned()) return;
        running.lines.report(render_reconcile_report(report, only));
      },
      interval, service->shutdown);
  fill_work(*service);
  http_server::ServerSettings settings;
  settings.max_connections = max_connections;
  settings.lanes = {{"work", kWorkThreads}, {"labs", kLabsThreads}, {"grants", kGrantsThreads}, {"events", kEventThreads}};
  auto server = http_server::start_http_server(std::move(settings), request_handler(*service));
  if (!server) return std::unexpected(listen_error(addr, server.error()));
  service->server = std::move(*server);
  // Both listeners are bound, and none serves, before the service says where it is: a second
  // address that fails drops the first without a request answered.
  if (auto bound = service->server->bind(addr, 0); !bound) return std::unexpected(listen_error(addr, bound.error()));
  if (events_addr)
    if (auto bound = service->server->bind(*events_addr, 1); !bound)
      return std::unexpected(listen_error(*events_addr, bound.error()));

  http_server::StopSignalWatch stop;
  out.emit_step(fmt::format("tavrel-people-hooks on {}{}: gitlab, netbird, vault, ruriva; reconcile every {}s", addr,
                            events_addr ? " and " + *events_addr : std::string(), interval.count()));
  service->runner->start();
  service->server->serve();

  stop.wait();
  const auto stop_began = std::chrono::steady_clock::now();
  service->shutdown->store(true);
  service->runner->stop();
  service->server->stop_accepting();
  service->holds.close();
  // Each listener's drain waits up to its own limit for the last hold.
  for (int listener = 0; listener < (events_addr ? 2 : 1); ++listener)
    if (service->holds.wait_released(kDrainLimit)) break;
  // A hook lets its hold go as its answer is handed over, before the answer is on the wire: the
  // connections end too, within the drain, so that a caller whose work was done hears it.
  while (service->server->open_connections() > 0 && std::chrono::steady_clock::now() - stop_began < kDrainLimit)
    std::this_thread::sleep_for(10ms);
  // No pass changes GitLab or Labs once the service has said it stopped.
  service->runner->end();
  int code = service->lines.finish();
  // Hooks still running past the drain end with the process; their state stays for them.
  (void)service.release();
  return code;
}

}  // namespace tavrel::people_hooks
