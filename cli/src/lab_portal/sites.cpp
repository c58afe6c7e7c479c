// `sites`: the portal's server inventory, every site by rollout wave (`map`) or one site with its
// hosts and replication edges (`show`).

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/db/db.hpp"
#include "cli/src/lab_portal/lab_portal.hpp"
#include "cli/src/lab_portal/lab_portal_text.hpp"
#include "cli/src/services/portal/portal_errors.hpp"
#include "cli/src/services/portal/portal_request.hpp"

namespace tavrel {

using grammar::Arg;
using grammar::Command;
using lab_portal::array_member;
using lab_portal::count_member;
using lab_portal::member;
using lab_portal::text_or;

namespace {

// Renders a member of whatever type, unlike text_or, which falls back for anything but text. A
// missing member reaches json_value_text as a null pointer.
std::string value_of(const nlohmann::json& object, std::string_view key) {
  return one_line(json_value_text(member(object, key)));
}

// The four lifecycle counts, always all four in this order; empty for a value that is no object.
std::string lifecycle_counts(const nlohmann::json* counts) {
  // The pointer is null when the caller's member lookup found nothing, so the result of member can
  // be passed in unchecked.
  if (!counts || !counts->is_object()) return "";
  std::string text;
  for (std::string_view name : {"planned", "pending", "defined", "enrolled"}) {
    if (!text.empty()) text += ", ";
    // A missing, negative or non-integer count shows as 0, so {"planned": 3, "enrolled": -1} gives
    // "planned 3, pending 0, defined 0, enrolled 0".
    text += std::string(name) + " " + std::to_string(count_member(*counts, name).value_or(0));
  }
  return text;
}

std::size_t array_size(const nlohmann::json& object, std::string_view key) {
  const nlohmann::json* found = array_member(object, key);
  return found ? found->size() : 0;
}

}  // namespace

// Joins the text items of an array with ", " and skips the others: ["a", 3, "b"] gives "a, b". A
// null pointer or a value that is no array gives an empty string, which render_site uses to detect
// that there is nothing to show.
std::string join_text_items(const nlohmann::json* value) {
  std::string text;
  if (!value || !value->is_array()) return text;
  // A flag rather than text.empty() marks the first item, so a separator still follows an item
  // that added no characters.
  bool first = true;
  for (const auto& item : *value) {
    if (!item.is_string()) continue;
    if (!first) text += ", ";
    text += one_line(item.get_ref<const std::string&>());
    first = false;
  }
  return text;
}

std::string render_sites_map(const nlohmann::json& answer) {
  static const nlohmann::json kNone = nullptr;
  const nlohmann::json* summary_value = member(answer, "summary");
  // A JSON null stands in for a missing summary. Since member finds nothing in a value that is no
  // object, the reads below need no checks of their own. Both branches are lvalues, so nothing is
  // copied.
  const nlohmann::json& summary = summary_value && summary_value->is_object() ? *summary_value : kNone;
  std::string text = "Sites: " + value_of(summary, "sites") + "  Hosts: " + value_of(summary, "hosts") +
                     "  Waves: " + value_of(summary, "waves") + "  (healthy: " + value_of(summary, "healthy") +
                     ", attention: " + value_of(summary, "attention") + ", planned: " + value_of(summary, "planned") +
                     ")  fleet: " + value_of(answer, "fleet_source") + "\n";
  text += "Hosts by lifecycle: " + lifecycle_counts(member(summary, "lifecycle")) + "\n";
  const nlohmann::json* waves = array_member(answer, "waves");
  const nlohmann::json* sites = array_member(answer, "sites");
  // Without a wave list the two header lines are the whole view; without a site list, further
  // down, the wave labels are still printed.
  if (!waves) return text;
  for (const auto& wave : *waves) {
    const std::uint64_t id = count_member(wave, "id").value_or(0);
    text += "\n" + text_or(wave, "label", "") + "\n";
    if (!sites) continue;
    // Each wave scans the full site list, so sites keep the answer's order within their wave. With
    // waves 1 and 2 and sites A(2), B(1), C(2), B is listed under the first and A then C under the
    // second. A site whose wave matches no listed one does not appear.
    for (const auto& site : *sites) {
      const auto site_wave = count_member(site, "wave");
      // This may be null. The test below dereferences it only after site_wave proved to hold a
      // value, which means the member exists, so the order of those conditions matters.
      const nlohmann::json* wave_value = member(site, "wave");
      // Only a whole number names a wave: the text "2" or the number 2.0 match none.
      if (!site_wave || !wave_value->is_number_integer() || *site_wave != id) continue;
      text += "  " + pad_right(value_of(site, "id"), 14) + " " + pad_right(value_of(site, "name"), 24) + " " +
              pad_right(value_of(site, "env"), 8) + " " + pad_right(value_of(site, "model"), 5) + " " +
              pad_right(value_of(site, "status"), 10) + " " + std::to_string(array_size(site, "hosts")) +
              " host(s)  [" + join_text_items(member(site, "engines")) + "]  " +
              lifecycle_counts(member(site, "lifecycle")) + "\n";
    }
  }
  return text;
}

std::string render_site(const nlohmann::json& answer) {
  static const nlohmann::json kNone = nullptr;
  const nlohmann::json* site_value = member(answer, "site");
  // As in render_sites_map, a null value replaces a site that is missing or no object, and the
  // field reads then all find nothing.
  const nlohmann::json& site = site_value && site_value->is_object() ? *site_value : kNone;
  std::string text = value_of(site, "name") + " (" + value_of(site, "id") + ")  env: " + value_of(site, "env") +
                     "  model: " + value_of(site, "model") + "  wave: " + value_of(site, "wave") +
                     "  status: " + value_of(site, "status") + "\n";
  text += "Location: " + value_of(site, "country") + " (" + value_of(site, "country_code") + ") \u00b7 " +
          value_of(site, "timezone") + "\n";
  // The whole line is left out when no species is given, while the "Hosts:" heading below is
  // printed even with no hosts.
  if (std::string species = join_text_items(member(site, "species")); !species.empty()) {
    text += "Species: " + species + "\n";
  }
  text += "Hosts:\n";
  if (const auto* hosts = array_member(site, "hosts")) {
    for (const auto& host : *hosts) {
      std::string environments = join_text_items(member(host, "environments"));
      // Fingerprint and address use text_or, so a missing or null one shows "-" and keeps its
      // column.
      text += "  " + pad_right(value_of(host, "name"), 16) + " " + pad_right(value_of(host, "role"), 13) + " " +
              pad_right(value_of(host, "status"), 10) + " " + pad_right(value_of(host, "lifecycle"), 9) + " " +
              pad_right(text_or(host, "fingerprint", "-"), 19) + " ip: " + pad_right(text_or(host, "ipv4", "-"), 15) +
              " apps: " + std::to_string(array_size(host, "applications")) + "  env: " +
              (environments.empty() ? std::string("-") : environments) + "\n";
    }
  }
  // The edges sit beside "site" at the top level of the answer, not inside it. An empty list
  // prints no heading.
  const nlohmann::json* edges = array_member(answer, "replication");
  if (edges && !edges->empty()) {
    text += "Replication:\n";
    for (const auto& edge : *edges) {
      text += "  " + value_of(edge, "from") + " -> " + value_of(edge, "to") + " (" + value_of(edge, "kind") +
              "): " + join_text_items(member(edge, "databases")) + "\n";
    }
  }
  return text;
}

// The subcommand words and argument names here must stay the same as those run_sites_command
// compares and reads.
void add_sites_grammar(Command& sites) {
  sites.with_subcommand(
      Command("map", "Show the Tavrel server inventory: sites across waves, merged with every fleet environment")
          .with_arg(Arg::option("env", "env", "ENV",
                                "Filter by environment: all, prod, preprod, or any fleet environment (lab, dev...); "
                                "the portal refuses an unknown one")));
  sites.with_subcommand(
      Command("show", "Show one site's hosts, applications, and SQL replication edges")
          .with_arg(Arg::positional_arg("site", "SITE",
                                        "A site id or a host name (e.g. site-north, site-east, north-sql01, east-app02)")
                        .with_required()));
}

// Chooses a path by subcommand, sends one read and prints it. The client is built first, so a
// failure to get one is reported before a missing or unusable site argument.
Outcome run_sites_command(const grammar::Matches& matches, RunContext& ctx) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  auto client = TAVREL_TRY(lab_portal::client_of(ctx));
  std::string path;
  bool map = false;
  if (word == "map") {
    map = true;
    path = db::path_with_query("/api/topology", {{"env", sub->value("env")}});
  } else if (word == "show") {
    const std::string site = TAVREL_TRY(required_value(*sub, "site"));
    // The site comes from the command line and fills one path segment; if request_path refuses it,
    // the command ends before a request is sent.
    path = TAVREL_TRY(request_path("/api/topology/sites/{}", {{site, "site"}}));
  } else {
    return fail(unknown_subcommand(word));
  }
  auto answer = send_portal_read(client, PortalRead::get(path));
  if (!answer) return fail(refine_portal_failure(std::move(answer.error())));
  // The full answer goes out together with its text view, so fields that the view leaves out still
  // reach emit_result.
  return ctx.out.emit_result(*answer, map ? render_sites_map(*answer) : render_site(*answer));
}

}  // namespace tavrel
