#pragma once
// A development service's route through the local site: the route file Traefik reads from its
// watched folder in the guest (named by the one slug rule), the guest scripts that install and
// release it, the one Traefik script that probes the watched folder or switches Traefik to one
// (vm up and the dev runs share it), the batch of named guest steps that carries a connection
// in one guest call, and the reading of their marker answers.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/command_error.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/site/site_data.hpp"
#include "devkit/src/devfile/devfile.hpp"

namespace tavrel {

/// This PC on the host-only network, as the VM sees it.
inline constexpr std::string_view kDevPcAddress = "172.31.250.1";

/// The service name in file-name form: lower-case ASCII letters and digits, every other run
/// one "-", none leading or trailing; "service" when nothing is left.
std::string service_slug(std::string_view name);

/// "tavrel-dev-<slug>.yml".
std::string route_file_name(std::string_view service);

/// None when every route path can stand inside Traefik's rule and YAML's double quotes; else
/// "route path {path} of {service} holds a character a site route cannot carry".
std::optional<std::string> route_path_refusal(std::string_view service, const std::vector<devkit::RoutePath>& routes);

/// The route file's body (everything after the record line).
std::string write_service_route(std::string_view service, std::string_view site, std::string_view address,
                                std::uint16_t port, const std::vector<devkit::RoutePath>& routes);

/// "@('a', 'b')", "@()" when empty.
std::string powershell_array(const std::vector<std::string>& names);

/// The prelude of every Traefik and route script: `$traefikRoot`, `$staticFile`, `$content`,
/// `$dynamicDir`, `$fileMatch`, `$routeFile` and `$routesDir`; with `required` a missing
/// watched folder throws and a named one that is missing is created.
std::string prepare_traefik_folder(bool required);

/// The read-only probe of the development site: Traefik's watched folder and single-file
/// provider, the status of each named Windows service ("Missing" when absent), leftover route
/// files, the SQL Server port rule, the SQL Server service and whether the Windows evaluation
/// has expired. Every answer line begins with "dev-site|"; no check in it throws.
std::string site_probe_script(const std::vector<std::string>& services);

/// What the read-only probe found; names and states in the guest's words.
struct DevSiteProbe {
  bool dynamic_folder = false;
  bool traefik_file = false;
  std::vector<std::pair<GuestText, GuestText>> services;
  std::vector<GuestText> stale;
  bool sql_port = false;
  std::optional<GuestText> sql_service;
  /// The VM's Windows evaluation period is over (doctor warns of it).
  bool evaluation_expired = false;
  bool operator==(const DevSiteProbe&) const = default;
};

/// The probe's answer, or "the VM did not answer the read-only check" without its probe line.
std::expected<DevSiteProbe, std::string> parse_site_probe(const GuestAnswer& output);

/// The script that installs `body` as the service's route file, stopping the replaced services
/// that run; it answers "dev-site|installed|<target>|<stopped>".
std::string install_route_script(std::string_view service, std::string_view body,
                                 const std::vector<std::string>& replaced);

/// What an install answered.
struct RouteInstalled {
  GuestText path;
  std::vector<GuestText> stopped;
};
std::expected<RouteInstalled, std::string> read_route_installed(const GuestAnswer& output);

/// The script that removes the service's route file and starts the services it recorded; it
/// answers "dev-site|released|<true|false>|<started>".
std::string route_release_script(std::string_view service);

/// What a release answered.
struct RouteReleaseOutcome {
  bool removed = false;
  std::vector<GuestText> started;
};
std::expected<RouteReleaseOutcome, std::string> parse_route_release_output(const GuestAnswer& output);
/// A release's record: {"removed", "started_services"}.
GuestRecord route_release_record(const RouteReleaseOutcome& outcome);

/// The value and detail of the first line (trimmed) that begins with `marker`, in the guest's words.
struct MarkerLine {
  GuestText value;
  GuestText detail;
};
std::optional<MarkerLine> find_marker_line(const GuestAnswer& output, std::string_view marker);

/// Traefik's dev-route script: with `apply` false it probes (ready, synced, needed, absent);
/// with `apply` true it also switches a single-file Traefik to the folder "dynamic"
/// (configured, failed). One "dev-site-traefik|<state>|<detail>" answer.
std::string traefik_change_script(bool apply);

/// The Traefik answer of a script's output, or "the VM did not say whether Traefik watches a
/// dynamic folder".
std::expected<TraefikAnswer, std::string> read_traefik_marker(const GuestAnswer& output);

/// The check vm up hands its site step: the script above run in the guest.
DevRouteTraefikCheck guest_traefik_check(Hypervisor& hypervisor, std::string name, GuestCredential credential,
                                         std::uint32_t minutes);

/// One named step of a guest batch.
struct GuestBatchStep {
  std::string name;
  std::string script;
  /// Alternative sets of line prefixes; a set none of whose prefixes begins an output line
  /// halts the batch.
  std::vector<std::vector<std::string>> gate;
  std::optional<StandardInput> input;
  bool halt = false;
};

/// The batch runner script (it reads its steps from `$stdin`).
std::string guest_batch_script();

/// {"steps": [{"body", "gate", "halt", "input", "name"}...]} as compact text.
/// Each step's input stands in it as a JSON string, a secret it holds included.
StandardInput batch_input_json(const std::vector<GuestBatchStep>& steps);

/// One answered step of a batch: its name (a word of the program's rules, else empty), its
/// failure's message and what it printed, in the guest's words.
struct GuestStepResult {
  std::string name;
  bool ok = false;
  std::uint64_t elapsed_ms = 0;
  GuestText message;
  GuestAnswer output;
};
std::vector<GuestStepResult> read_guest_batch_output(const GuestAnswer& output);

}  // namespace tavrel
