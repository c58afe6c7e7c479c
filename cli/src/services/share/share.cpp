/*
 * Talks to the local sharing connector over HTTP to start, stop or query an invitation. send_share
 * makes one exchange with /control and turns it into a ShareAnswer: a status, a mark that nothing
 * could be reached, or an error. run_share_command takes that path for the command line.
 * stop_sharing_before_site_change goes through run_share for a status request and then, if this VM
 * is shared, a stop, both under one deadline. Callers must tell the three answers apart, because
 * an unreachable connector means different things to them.
 */
#include "cli/src/services/share/share.hpp"

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/text/percent.hpp"
#include "cli/src/base/text/short_texts.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"

namespace tavrel {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

constexpr milliseconds kShareTimeout{25'000};
// Covers the status request and the stop together, whereas kShareTimeout applies to each request.
constexpr milliseconds kStopDeadline{5'000};
// Compared whole with the client's error message in send_share; any other wording is handled as an
// unavailable connector.
constexpr std::string_view kConnectFailed = "Couldn't connect to server";

// A refusal is recognised by either its code or its Spanish sentence, and text is what the user
// sees for both.
struct Reason {
  std::string_view code;
  std::string_view spanish;
  std::string_view text;
};
constexpr Reason kReasons[] = {
    {"site", "Abre la VM y comprueba que Tavrel NG está disponible.",
     "Start the paired VM and check that Tavrel NG opens locally."},
    {"starting", "Tavrel NG aún no está disponible.", "Tavrel NG is not ready yet. Check the local site before sharing."},
    {"development", "Inicia una única sesión de desarrollo de Tavrel NG en esta VM antes de compartir.",
     "Start exactly one Tavrel NG development session on the paired VM and wait until it is ready."},
    {"certificate", "Falta el certificado de esta VM.",
     "The paired VM certificate is missing or unreadable. Check tavrel doctor."},
    {"active", "Ya hay un enlace activo.",
     "An invitation is already active. Check tavrel share status before replacing it."},
    {"invitation", "Revisa los correos y confirma que utilizas datos de prueba.",
     "Invite one to eight Lab email addresses and confirm test data only."},
    {"connection", "No se pudo conectar. Comprueba la red y si ya hay otro enlace activo.",
     "Cannot reach the sharing service. Check the network and existing invitations."},
};

// An absent until is written as null rather than left out, so the object has the same keys for
// each status.
json status_json(const ShareStatus& status, std::string_view base) {
  return {{"active", status.active},
          {"control", std::string(base) + "/"},
          {"until", status.until ? json(*status.until) : json(nullptr)},
          {"vm", status.vm}};
}

}  // namespace

CommandError connector_unavailable_error() {
  return new_command_error(exit_code::kUnavailable,
                           "Local NG connector unavailable on 127.0.0.1:39751. Check the connector service and VM "
                           "pairing on this PC. Desktop does not need to be open.");
}

// Unknown members are ignored, but a wrong type in a known one rejects the whole body, so a caller
// gets a complete status or none.
std::optional<ShareStatus> parse_share_status(std::string_view body) {
  auto parsed = records::parse_json_value(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& o = *parsed;
  // contains has to come first: on a const json, operator[] with a missing key is undefined
  // behaviour.
  if (!o.contains("active") || !o["active"].is_boolean()) return std::nullopt;
  // The name comes from outside, so it passes the guest text check before it can reach a message
  // or be compared with a VM. A missing, non-string or refused name ends the parse.
  const auto vm = o.contains("vm") && o["vm"].is_string() ? std::optional(GuestReader::text_of(o["vm"].get<std::string>())) : std::nullopt;
  auto name = vm ? vm->checked(GuestWord::kVmName) : std::nullopt;
  if (!name) return std::nullopt;
  ShareStatus status{std::move(*name), o["active"].get<bool>(), std::nullopt};
  if (o.contains("until")) {
    // A missing until and a null one both mean no end time; a number, for example, makes the body
    // unusable.
    if (o["until"].is_string()) status.until = o["until"].get<std::string>();
    else if (!o["until"].is_null()) return std::nullopt;
  }
  return status;
}

CommandError share_refusal_error(const json& body, std::string_view base) {
  // Stays in place when the body is not an object, has no string reason, or names a reason that
  // the table lacks.
  std::string_view text = "Check the guests, VM and existing invitation.";
  if (body.is_object()) {
    // "reason" wins over "error" when both are present, even if it is not a string. {"error":
    // "active"} selects the text that begins "An invitation is already active."
    const json* reason = body.contains("reason") ? &body["reason"] : body.contains("error") ? &body["error"] : nullptr;
    if (reason && reason->is_string()) {
      const std::string& r = reason->get_ref<const std::string&>();
      for (const Reason& known : kReasons)
        if (r == known.code || r == known.spanish) text = known.text;
    }
  }
  return new_command_error(exit_code::kRefused,
                           "Sharing refused. " + std::string(text) + " Open " + std::string(base) + "/ for details.");
}

namespace {

// The connector's own client: no credentials, 25 s for each request.
std::expected<std::shared_ptr<HttpClient>, CommandError> share_client(HttpClientFactory& http) {
  HttpClientSettings settings;
  settings.timeout = kShareTimeout;
  auto client = http.make(settings);
  if (!client) return std::unexpected(connector_unavailable_error());
  return std::move(*client);
}

// Sends one command and sorts the outcome. Only a refused connection gives ShareUnreachable; a 409
// gives the connector's reason, and a 200 counts only when its body was read in full and parses.
ShareAnswer send_share(HttpClient& client, const ShareCommand& command, std::string_view base,
                       std::optional<milliseconds> time_left) {
  HttpRequest request;
  request.url = std::string(base) + "/control";
  request.headers.push_back({"Origin", std::string(kShareConnector)});
  request.time_left = time_left;
  // A status request matches neither branch, so it keeps the request's default method and has no
  // body.
  if (const auto* start = std::get_if<ShareStart>(&command)) {
    request.method = "POST";
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    const std::string minutes = std::to_string(start->minutes);
    // test=yes is sent with each start and not checked here. The confirmation is asked for in
    // run_share_command, so another caller that passes ShareStart must have obtained it first.
    request.body = plain_form({plain_member("action", "start"), plain_member("test", "yes"), plain_member("emails", start->emails),
                               plain_member("minutes", minutes)});
  } else if (std::holds_alternative<ShareStop>(command)) {
    request.method = "POST";
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.body = plain_form({plain_member("action", "stop")});
  }
  auto answer = client.send(request);
  if (!answer) {
    // Kept apart from the other failures because stop_sharing_for_vm takes it, on the first
    // request, to mean that nothing is being shared.
    if (answer.error().message == kConnectFailed) return ShareUnreachable{};
    return connector_unavailable_error();
  }
  if (answer->status == 200 && !answer->body_error) {
    if (auto status = parse_share_status(answer->body)) return *status;
    return connector_unavailable_error();
  }
  if (answer->status == 409) {
    auto body = records::parse_json_value(answer->body);
    // A 409 whose body is not JSON is still a refusal: null leads share_refusal_error to its
    // general text.
    return share_refusal_error(body ? *body : json(nullptr), base);
  }
  return connector_unavailable_error();
}

}  // namespace

// Makes a new client for each call, so the stop sequence uses two. The local pointer keeps the
// client alive until the exchange is over.
ShareAnswer run_share(HttpClientFactory& http, const ShareCommand& command, std::string_view base,
                      std::optional<milliseconds> time_left) {
  auto client = share_client(http);
  if (!client) return std::move(client.error());
  return send_share(**client, command, base, time_left);
}

namespace {

// Stopped (true) or not (false), or the failure; every exchange within the deadline.
std::expected<bool, CommandError> stop_sharing_for_vm(HttpClientFactory& http, Clock& clock, const ShareTarget& target,
                                                      std::chrono::steady_clock::time_point deadline) {
  if (!target.connector) return false;
  // Reads the clock afresh on each call, so a request gets only what the earlier one left: after a
  // status request of 3 s, the stop has 2 s of the 5 s. None means that the deadline has passed.
  auto left = [&]() -> std::optional<milliseconds> {
    const auto now = clock.steady_now();
    if (now >= deadline) return std::nullopt;
    return std::chrono::duration_cast<milliseconds>(deadline - now);
  };
  auto time = left();
  if (!time) return std::unexpected(connector_unavailable_error());
  ShareAnswer status = run_share(http, ShareStatusRequest{}, *target.connector, time);
  if (std::holds_alternative<ShareUnreachable>(status)) return false;
  if (auto* error = std::get_if<CommandError>(&status)) return std::unexpected(std::move(*error));
  const ShareStatus& now = std::get<ShareStatus>(status);
  // An invitation for another VM is left alone, since the change to this site does not touch it.
  if (!now.active || now.vm != target.vm) return false;
  time = left();
  if (!time) return std::unexpected(connector_unavailable_error());
  ShareAnswer stopped = run_share(http, ShareStop{}, *target.connector, time);
  // Here an unreachable connector is a failure, unlike above: sharing was active a moment ago and
  // nothing confirms that it ended.
  if (std::holds_alternative<ShareUnreachable>(stopped)) return std::unexpected(connector_unavailable_error());
  if (auto* error = std::get_if<CommandError>(&stopped)) return std::unexpected(std::move(*error));
  const ShareStatus& after = std::get<ShareStatus>(stopped);
  // The stop counts only when the reply itself shows sharing off for the same VM.
  if (after.active || after.vm != target.vm) return std::unexpected(connector_unavailable_error());
  return true;
}

}  // namespace

// Must run before the site is changed, and an error means that the caller has no proof that guests
// are gone. The detailed cause is replaced by one refusal that points to the status command.
std::expected<void, CommandError> stop_sharing_before_site_change(Output& out, HttpClientFactory& http, Clock& clock,
                                                                  const ShareTarget& target) {
  const auto deadline = clock.steady_now() + kStopDeadline;
  auto stopped = stop_sharing_for_vm(http, clock, target, deadline);
  // The clock is read once more, so even a confirmed stop is refused when it came back after the
  // deadline.
  if (!stopped || clock.steady_now() > deadline)
    return std::unexpected(
        with_next_hint(new_command_error(exit_code::kRefused,
                                         "Could not confirm that Tavrel NG sharing stopped. Check Share in Desktop."),
                       "tavrel share status"));
  // False means that there was nothing to stop, and then the user hears nothing.
  if (*stopped)
    out.emit_warning(
        "Tavrel NG sharing stopped because the site is changing. Create a new invitation to share again.");
  return {};
}

// For callers that go on regardless: the refusal becomes a warning and no result is returned.
void stop_sharing_or_warn(Output& out, HttpClientFactory& http, Clock& clock, const ShareTarget& target) {
  if (auto done = stop_sharing_before_site_change(out, http, clock, target); !done)
    out.emit_warning(done.error().message);
}

void add_share_grammar(grammar::Command& share) {
  using grammar::Arg;
  using grammar::Command;
  // The confirmation flag is not marked as required here, so leaving it out gets through parsing
  // and meets the specific message in run_share_command.
  share.with_subcommand(
      Command("start", "Start sharing. Copy the private invitation from the local control page")
          .with_arg(Arg::option("emails", "emails", "EMAILS", "Invited Lab accounts, comma separated").with_required())
          .with_arg(Arg::option("minutes", "minutes", "MINUTES", "Lifetime in minutes")
                        .with_bounds(1, 120)
                        .with_default("30"))
          .with_arg(Arg::flag("confirm_test_data", "confirm-test-data", "Confirm that this VM contains test data only")));
  share.with_subcommand(Command("status", "Check whether NG is shared"));
  share.with_subcommand(Command("stop", "Revoke the invitation and disconnect guests"));
}

Outcome run_share_command(const grammar::Matches& matches, RunContext& ctx) {
  // The client comes first: without one the connector is unavailable, confirmed or not.
  auto client = TAVREL_TRY(share_client(ctx.services.http));
  const grammar::Matches* sub = matches.subcommand();
  const std::string word = matches.subcommand_name().value_or("");
  // Status is the fallback, so "status" and a missing subcommand take the same path.
  ShareCommand command = ShareStatusRequest{};
  if (word == "start" && sub) {
    const std::uint64_t minutes = sub->unsigned_value("minutes").value_or(30);
    if (!sub->flag("confirm_test_data"))
      return fail(exit_code::kUsage, "Confirm test data only with --confirm-test-data.");
    // The grammar keeps minutes within 1 to 120, so the narrowing to 32 bits loses nothing.
    command = ShareStart{sub->value("emails").value_or(""), static_cast<std::uint32_t>(minutes)};
  } else if (word == "stop") {
    command = ShareStop{};
  }
  ShareAnswer answer = send_share(*client, command, kShareConnector, std::nullopt);
  // A user who asked for sharing needs to know that the connector is down, so unreachable is an
  // error here for all three commands.
  if (std::holds_alternative<ShareUnreachable>(answer)) return fail(connector_unavailable_error());
  if (auto* error = std::get_if<CommandError>(&answer)) return fail(std::move(*error));
  const ShareStatus& status = std::get<ShareStatus>(answer);
  const std::string text = status.active ? "Sharing Tavrel NG from " + status.vm + ". Copy the invitation at " +
                                               std::string(kShareConnector) + "/"
                                         : "Tavrel NG sharing is off.";
  // The JSON and the sentence come from the same status, the one in the connector's reply, so they
  // show the state after a start or stop.
  return ctx.out.emit_result(status_json(status, kShareConnector), text);
}

}  // namespace tavrel
