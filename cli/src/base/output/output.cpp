#include "cli/src/base/output/output.hpp"

#include <cmath>
#include <limits>

#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/output/request_scope.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"

namespace tavrel {

using nlohmann::json;

const ExitCodeText kExitCodeTexts[14] = {
    {0, "done"},
    {1, "unexpected error"},
    {2, "bad arguments or an invalid .tavrel/dev.yaml"},
    {3, "queued or still preparing: run the same command again, it resumes"},
    {4, "not logged in or the session expired: tavrel login"},
    {5, "the portal refused the request"},
    {6, "configuration incomplete (secrets, rendered keys, a tracked file)"},
    {7, "portal, Keycloak or Vault unreachable, or not available yet"},
    {8, "the path does not answer through the environment"},
    {9, "the portal's CA changed since it was pinned, or is not the one setup expects"},
    {10, "Netbird is not up on this machine"},
    {11, "tavrel doctor: some checks failed (see each next)"},
    {12, "tavrel setup: run the command in data.commands in a terminal, then run setup again"},
    {13, "tavrel netbird renew: the login needs a browser page and there is no terminal: open "
         "data.url (instruction in data.instruction)"},
};

CommandError new_command_error(std::int32_t code, std::string message) {
  CommandError e;
  e.code = code;
  e.message = std::move(message);
  return e;
}

CommandError command_error_from_message(std::string message) {
  return new_command_error(exit_code::kUnexpected, std::move(message));
}

CommandError with_next_hint(CommandError error, std::string hint) {
  error.next = std::move(hint);
  return error;
}

CommandError with_error_data(CommandError error, nlohmann::json data) {
  error.data = std::move(data);
  return error;
}

namespace {
// Every text a person or a caller reads loses the secrets this run's HTTP client sent, each in
// every form a peer may echo it in (the exact values, so that a sha or an id stays whole), then
// passes the secret patterns (authorization headers, bearer and basic credentials, key=value
// secrets, secret query parameters, URL passwords). A result's structured data is left as the
// command built it.
std::string masked(std::string_view text) {
  static const Redactor patterns_only;
  return redact_secret_matches(patterns_only, mask_remembered_secrets(text));
}

// A failure's data is often a peer's body, which may echo what it was sent (an authorization
// header among it): each text in it passes the secret patterns as the message does. The word
// masks stay off, since they would take a sha or an id for a secret.
json masked_data(const json& data) {
  if (data.is_string()) return masked(data.get_ref<const std::string&>());
  if (data.is_array()) {
    json out = json::array();
    for (const json& item : data) out.push_back(masked_data(item));
    return out;
  }
  if (data.is_object()) {
    // A member's name may be a sent secret too (a peer keying what it saw by it): names are masked
    // as values are, and a name that masks like one already there takes the next free number
    // after it ("***", "***2"), so that no member is lost.
    json out = json::object();
    for (auto it = data.begin(); it != data.end(); ++it) {
      const std::string name = masked(it.key());
      std::string free = name;
      for (int n = 2; out.contains(free); ++n) free = name + std::to_string(n);
      out[free] = masked_data(it.value());
    }
    return out;
  }
  return data;
}

// What a terminal shows: the masked text with its control characters replaced (`printable`), so
// that text from outside (a portal's or an identity provider's message) cannot move the cursor,
// recolour or retitle the terminal. Records keep the text as it is: JSON escapes it.
std::string shown(std::string_view text) { return printable(masked(text)); }

// The text of a one-line record (a step, a warning, an error, a check line): shown as above and
// kept on its one line, so that a value inside it (a tool's error text, a title, a state) never
// forges a line of its own. Line breaks at its end are dropped; each other one becomes a space.
std::string shown_line(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return one_line(masked(text));
}
}  // namespace

json masked_texts(const json& data) { return masked_data(data); }

std::string dump_record(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string json_value_text(const json* value) {
  if (!value || value->is_null()) return "-";
  if (value->is_string()) return one_line(value->get_ref<const std::string&>());
  return dump_record(*value);
}

void Output::put(Writer& to, std::string_view bytes, bool flush) {
  if (batches_ == 0) {
    if (!bytes.empty()) to.write(bytes);
    if (flush) to.flush();
    return;
  }
  if (held_for_ != &to) release_held();
  held_for_ = &to;
  held_.append(bytes);
}

void Output::release_held() noexcept {
  if (held_for_ == nullptr) return;
  held_for_->write(held_);
  held_for_->flush();
  held_.clear();
  held_for_ = nullptr;
}

void Output::write_record(const json& record) {
  // A record keeps a guest's text whole: the marks around it are for a terminal alone.
  std::string line = without_guest_spans(dump_record(record));
  line.push_back('\n');
  put(out_, line, true);
}

void Output::write_err_line(std::string_view prefix, std::string_view text) {
  std::string line(prefix);
  line.append(shown_line(text));
  line = fitted(line);
  line.push_back('\n');
  put(err_, line, false);
}

void Output::capture_failure(const CommandError& error) const {
  if (!capture_) return;
  CommandError whole = error;
  whole.message = without_guest_spans(error.message);
  if (whole.next) whole.next = without_guest_spans(*whole.next);
  capture_(whole);
}

json Output::take_warnings() {
  json list = json::array();
  for (auto& w : warnings_) list.push_back(std::move(w));
  warnings_.clear();
  return list;
}

int Output::emit_result(const json& data, std::string_view text) {
  if (json_) {
    write_record(json{{"code", 0}, {"data", data}, {"ok", true}, {"type", "result"},
                      {"warnings", take_warnings()}});
  } else {
    std::string body = fitted(shown(text));
    if (body.empty() || body.back() != '\n') body.push_back('\n');
    put(out_, body, true);
  }
  return 0;
}

int Output::emit_unmasked_result(const json& data, std::string_view text) {
  if (json_) return emit_result(data, text);
  std::string body = fitted(printable(text));
  if (body.empty() || body.back() != '\n') body.push_back('\n');
  put(out_, body, true);
  return 0;
}

int Output::emit_failure(const CommandError& error) {
  const auto& request_id = current_request_id();
  if (json_) {
    json record{{"code", error.code},
                {"data", error.data ? masked_data(*error.data) : json(nullptr)},
                {"error", masked(error.message)},
                {"next", error.next ? json(masked(*error.next)) : json(nullptr)},
                {"ok", false},
                {"type", "result"},
                {"warnings", take_warnings()}};
    if (request_id) record["request_id"] = *request_id;
    write_record(record);
  } else {
    // The message may have lines of its own (a usage error's text with the usage under it), so
    // it keeps them; the values from outside inside it come on one line from where they enter.
    // Every other human record is one line.
    std::string line = fitted("error: " + shown(error.message));
    line.push_back('\n');
    put(err_, line, false);
    if (error.next) write_err_line("next: ", *error.next);
    if (request_id) write_err_line("request id: ", *request_id);
    put(err_, {}, true);
  }
  return error.code;
}

void Output::emit_step(std::string_view message) {
  if (json_) {
    write_record(json{{"message", masked(message)}, {"type", "step"}});
  } else {
    write_err_line("\u00b7 ", message);
  }
}

void Output::emit_step_around(std::string_view before, std::string_view value, std::string_view after) {
  const std::string message = std::string(before) + masked(value) + std::string(after);
  if (json_) {
    write_record(json{{"message", message}, {"type", "step"}});
  } else {
    std::string line = "\u00b7 ";
    std::string_view text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    line.append(one_line(text));
    line = fitted(line);
    line.push_back('\n');
    put(err_, line, false);
  }
}

void Output::emit_keyed_step(std::string_view key, const json& args, std::string_view message) {
  if (observer_) observer_(key, args);
  if (json_) {
    write_record(json{{"args", args}, {"key", key}, {"message", masked(message)}, {"type", "step"}});
  } else {
    write_err_line("\u00b7 ", message);
  }
}

std::string_view check_label(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"setup", "setup.json"},
      {"os", "operating system"},
      {"netbird_installed", "Netbird installed"},
      {"netbird_connected", "Netbird connected"},
      {"netbird_range", "Netbird range"},
      {"netbird_routes", "Netbird routes"},
      {"netbird_repair", "Netbird repair"},
      {"netbird_login", "Netbird login"},
      {"netbird_session", "Netbird session"},
      {"netbird_expiry", "Netbird login ends"},
      {"tailscale", "Tailscale"},
      {"lab_network", "lab network free locally"},
      {"ca", "lab CA"},
      {"ca_store", "CA in the system store"},
      {"gitlab", "GitLab"},
      {"git_helper", "git credential helper"},
      {"git_identity", "git identity"},
      {"cli_copies", "tavrel copies"},
      {"cli_pinned", "tavrel pinned"},
      {"site", "site name"},
      {"long_paths", "Windows long paths"},
      {"dev_forward", "site VM to dev runs"},
      {"defender_dev", "Defender skips dev folders"},
      {"netbird", "Netbird"},
      {"device_key", "device SSH key"},
      {"ssh_config", "ssh config"},
  };
  for (const auto& [n, label] : kLabels)
    if (n == name) return label;
  return name;
}


void Output::emit_check_step(std::string_view name, std::string_view status, const json& args,
                             std::string_view message, const std::optional<std::string>& next,
                             CheckStateMember member) {
  std::string key = std::string(name) + "." + std::string(status);
  if (json_) {
    write_record(json{{"args", args},
                      {"key", key},
                      {"message", masked(message)},
                      {"name", name},
                      {"next", next ? json(masked(*next)) : json(nullptr)},
                      {member == CheckStateMember::kState ? "state" : "status", status},
                      {"type", "step"}});
    return;
  }
  std::string label(check_label(name));
  // Width in characters (code points), so a non-ASCII label pads like the terminal shows it.
  size_t width = utf8_char_count(label);
  if (width < 25) label.append(25 - width, ' ');
  std::string line = fitted("[" + std::string(status) + "] " + shown_line(label) + " " + shown_line(message)) + "\n";
  if (next) line += fitted("       next: " + shown_line(*next)) + "\n";
  put(err_, line, false);
}

json new_progress_record(std::string_view id, std::string_view phase, std::uint64_t done,
                         std::uint64_t total, std::optional<double> rate) {
  json record{{"done", done}, {"id", id}, {"phase", phase}, {"total", total}, {"type", "progress"}};
  if (rate) {
    double r = std::round(*rate);  // halves away from zero
    std::uint64_t value = 0;
    if (std::isnan(r) || r <= 0) {
      value = 0;
    } else if (r >= 18446744073709551615.0) {
      value = std::numeric_limits<std::uint64_t>::max();
    } else {
      value = static_cast<std::uint64_t>(r);
    }
    record["rate"] = value;
  }
  return record;
}

void Output::emit_progress(std::string_view id, std::string_view key, std::uint64_t done,
                           std::uint64_t total, std::optional<double> rate, const json& args,
                           std::string_view message) {
  if (observer_) observer_(key, args);
  if (json_) {
    json record = new_progress_record(id, key, done, total, rate);
    record["key"] = key;
    record["args"] = args;
    record["message"] = masked(message);
    write_record(record);
  } else {
    write_err_line("\u00b7 ", message);
  }
}

void Output::emit_warning(std::string_view message) {
  warnings_.push_back(without_guest_spans(masked(message)));
  if (json_) {
    write_record(json{{"message", masked(message)}, {"type", "warning"}});
  } else {
    write_err_line("warning: ", message);
  }
}

void Output::emit_action(std::string_view message, const json& data) {
  if (json_) {
    write_record(json{{"data", data}, {"message", masked(message)}, {"type", "action"}});
  } else {
    write_err_line("\u2192 ", message);
  }
}

void Output::emit_admin_plan(const json& admin) {
  if (!json_) return;
  write_record(json{{"admin", admin},
                    {"message", "the next steps need an administrator's approval, asked once"},
                    {"type", "admin_plan"}});
}

void Output::emit_data_record(std::string_view type, const json& data) {
  if (json_) write_record(json{{"data", data}, {"type", type}});
}

void Output::write_human(Stream stream, std::string_view text) {
  put(stream == Stream::out ? out_ : err_, fitted(shown(text)), true);
}

int report_failure(Output& out, const CommandError& error) {
  out.capture_failure(error);
  return out.emit_failure(error);
}

namespace {
// The human form of the two finishers below: the text alone, as its own line.
void write_bare_error_line(Output& out, std::string_view text) {
  std::string line = out.fitted(shown(text));
  line.push_back('\n');
  out.stderr_writer().write(line);
}
}  // namespace

int report_checkout_edit(Output& out, const FleetEditOutcome& outcome) {
  if (outcome) {
    if (out.is_json() || !outcome->text.empty()) return out.emit_result(outcome->data, outcome->text);
    return exit_code::kDone;
  }
  if (out.is_json()) return report_failure(out, new_command_error(exit_code::kUnexpected, outcome.error()));
  write_bare_error_line(out, outcome.error());
  return exit_code::kUnexpected;
}

int report_target_outcome(Output& out, const Outcome& outcome) {
  if (outcome) return *outcome;
  if (out.is_json()) return report_failure(out, outcome.error());
  write_bare_error_line(out, outcome.error().message);
  return outcome.error().code;
}

void emit_site_cert_wait(Output& out, std::string_view vm, std::string_view why,
                         std::uint64_t wait_secs) {
  const std::uint64_t minutes = wait_secs / 60 + (wait_secs % 60 != 0 ? 1 : 0);
  std::string message = "the ov agent in " + std::string(vm) + " is busy (" + std::string(why) +
                        "): waiting up to " + std::to_string(minutes) +
                        " min for it before giving the site its certificate";
  out.emit_keyed_step("vm.site_cert_wait", json{{"name", vm}, {"why", why}}, message);
}

}  // namespace tavrel
