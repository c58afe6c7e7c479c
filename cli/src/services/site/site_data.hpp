#pragma once
// The site's data in a local VM: rows of the security database that an older image still
// carries are brought up to date by a small built-in table of fixups (T-SQL run in the guest),
// a probe names the rows still stale for doctor, and the site steps that end `vm up` and its
// kin (site data, certificate, Traefik's dev-route folder) run in order without failing it.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/services/hypervisor/hypervisor.hpp"
#include "cli/src/services/site/site_check.hpp"

namespace tavrel {

class Output;
struct SiteCertContext;

/// The pack's row of an instance to put back when the VM lacks it.
struct RestoreRow {
  std::string database;
  std::uint32_t display_order = 0;
  std::uint32_t application_id = 0;
  std::uint32_t server_id = 0;
  bool operator==(const RestoreRow&) const = default;
};

/// One fixup: the instance, the name and old path it must still have, its new path (none: the
/// instance goes) and the row to restore.
struct FixupRow {
  std::uint32_t id = 0;
  std::string name;
  std::string old_path;
  std::optional<std::string> new_path;
  std::optional<RestoreRow> restore;
  bool operator==(const FixupRow&) const = default;
};

/// The site's database in the guest.
inline constexpr std::string_view kSiteDatabase = "LAB_VALDRIX";

/// The built-in fixup table (tab-separated, "#" comments).
std::string_view site_data_fixup_table();

/// The rows of a table in order; the first bad row's error.
std::expected<std::vector<FixupRow>, std::string> parse_site_data_fixup_rows(std::string_view table);

std::string fixup_row_condition(const FixupRow& row);
std::string fixup_print(const FixupRow& row, std::string_view outcome);
std::vector<std::string> grant_rows_select(std::uint32_t instance_id, std::uint32_t application_id);
std::string missing_row_check(const FixupRow& row);
/// The fixup T-SQL of the rows.
std::string fix_site_data(const std::vector<FixupRow>& rows);
/// The query that prints "data|stale|<id>|<name>" per stale row.
std::string stale_rows_query(const std::vector<FixupRow>& rows);

/// The guest scripts over the built-in table (a table that does not read counts as empty).
std::string site_data_fixup_script();
std::string site_data_stale_probe();

/// {"change", "id", "name", "to"} of one "fixup|id|name|outcome|path" line; none otherwise.
std::optional<nlohmann::json> read_fixup_line(const GuestText& line);

/// The names of the "data|stale|<id>|<name>" lines, in order.
std::vector<GuestText> stale_instance_names(const GuestAnswer& output);

/// One human text per change report ("X removed", "X at /p", "X restored at /p", "X deactivated ...").
std::vector<std::string> site_data_change_lines(const nlohmann::json& changes);

/// A passing check turned into the stale-data warning when names are given.
SiteCheck mark_site_data_stale(SiteCheck check, const std::vector<GuestText>& names);

/// The fleet agent's busy text, or none when it is idle or its activity cannot be read.
std::optional<std::string> agent_busy_reason(Hypervisor& hypervisor, std::string_view name,
                                             const GuestCredential& credential, std::uint32_t minutes);

/// The site data step: `site_data` into the result.
void ensure_site_data(Output& out, Hypervisor& hypervisor, std::string_view name, const GuestCredential& credential,
                      std::uint32_t minutes, nlohmann::json& result);

/// What the dev-route check of Traefik in the guest answers: a state ("ready", "synced",
/// "configured", "needed", "absent"...) and a detail, or a failure text.
struct TraefikAnswer {
  std::string state;
  GuestText detail;  // a folder or a reason, in the guest's words
  TraefikAnswer() = default;
  TraefikAnswer(std::string state_word, std::string detail_text)
      : state(std::move(state_word)), detail(GuestReader::text_of(std::move(detail_text))) {}
  TraefikAnswer(std::string state_word, GuestText detail_text)
      : state(std::move(state_word)), detail(std::move(detail_text)) {}
};
using DevRouteTraefikCheck = std::function<std::expected<TraefikAnswer, std::string>(bool set_up)>;

/// {state, changed, dir, reason}.
nlohmann::json dev_route_traefik_record(std::string_view state, const GuestText& dir, std::string_view reason);
/// The same, with the guest's reason (why Traefik is not there).
nlohmann::json dev_route_traefik_record(std::string_view state, const GuestText& dir, const GuestText& reason);

/// The Traefik step: `traefik` into the result. Without a check (dev routes are not in this
/// build) the record is "absent".
void ensure_dev_route_traefik(Output& out, Hypervisor& hypervisor, std::string_view name,
                              const GuestCredential& credential, const DevRouteTraefikCheck& check,
                              nlohmann::json& result);

/// The three site steps in order, each whatever the others gave; the guest's answer wait is
/// `TAVREL_VM_BOOT_MINUTES` (default 20).
void ensure_vm_site(SiteCertContext& ctx, nlohmann::json& result, const DevRouteTraefikCheck& traefik = {});

}  // namespace tavrel
