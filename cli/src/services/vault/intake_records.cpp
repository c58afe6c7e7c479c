/*
 * Turns a list of merge request ids into one status each, by reading one Vault entry per id over a
 * single session. The entry's "record" text goes through strict JSON readers, one for each nested
 * object, and a text they refuse is told apart from an entry that is absent, refused or
 * unreadable. Failures stay inside the results, so the caller gets as many results as it gave ids.
 */
#include "cli/src/services/vault/intake_records.hpp"

#include <algorithm>
#include <variant>

#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/text/ascii.hpp"

namespace tavrel {

namespace {

using records::Node;
using records::ObjectReader;

// The fields are filled without a check of their own; finish decides between the actor and
// nothing, so it must come last. The three readers below work the same way.
std::optional<IntakeActor> read_actor(const Node& node) {
  ObjectReader r(node, "Actor");
  r.deny_unknown();
  IntakeActor actor;
  actor.username = r.required<std::string>("username");
  actor.gitlab_user_id = r.required<std::uint64_t>("gitlab_user_id");
  return r.finish(std::move(actor));
}

std::optional<IntakeAuthor> read_author(const Node& node) {
  ObjectReader r(node, "Author");
  r.deny_unknown();
  IntakeAuthor author;
  author.vendor = r.required<std::string>("vendor");
  author.model = r.required<std::string>("model");
  return r.finish(std::move(author));
}

std::optional<IntakeIncident> read_incident(const Node& node) {
  ObjectReader r(node, "Incident");
  r.deny_unknown();
  IntakeIncident incident;
  incident.ref = r.required<std::string>("ref");
  incident.severity = r.required<std::string>("severity");
  incident.summary = r.required<std::string>("summary");
  return r.finish(std::move(incident));
}

std::optional<IntakeRecord> read_intake_record(const Node& node) {
  ObjectReader r(node, "Record");
  r.deny_unknown();
  IntakeRecord record;
  record.id = r.required<std::string>("id");
  record.version = r.required<std::uint64_t>("version");
  record.project_id = r.required<std::uint64_t>("project_id");
  record.issue_iid = r.required<std::uint64_t>("issue_iid");
  record.mr_iid = r.required<std::uint64_t>("mr_iid");
  record.head_sha = r.required<std::string>("head_sha");
  // The nested readers are handed over as functions, and a fault inside one, such as an extra
  // "email" in the actor, fails the whole record.
  record.actor = r.required("actor", read_actor);
  record.author = r.required("author", read_author);
  record.allowed_paths = r.required<std::vector<std::string>>("allowed_paths");
  // Read as eight bits: 3 passes here and is left to the gate, while 300 does not fit and fails
  // the record.
  record.max_tier = r.required<std::uint8_t>("max_tier");
  record.incident = r.required("incident", read_incident);
  record.issued_at = r.required<std::uint64_t>("issued_at");
  record.expires_at = r.required<std::uint64_t>("expires_at");
  return r.finish(std::move(record));
}

// True for an empty text as well, since all_of holds over no characters; the caller tests for that
// case separately.
bool lower_hex(std::string_view text) { return std::ranges::all_of(text, is_lower_hex_digit); }

}  // namespace

// The dash keeps the two numbers apart: project 4 with 27 gives "4-27", project 42 with 7 gives
// "42-7".
std::string intake_entry_name(std::uint64_t project_id, std::uint64_t iid) {
  return "incident-intake/" + std::to_string(project_id) + "-" + std::to_string(iid);
}

std::optional<IntakeRecord> validate_intake_record(std::string_view text) {
  auto parsed = records::read_json_record(text, read_intake_record);
  if (!parsed) return std::nullopt;
  // An empty id is never found in a marker, so its use could never be told: it is no id.
  if (parsed->id.empty() || !lower_hex(parsed->id)) return std::nullopt;
  return std::move(*parsed);
}

std::vector<IntakeRead> IntakeStore::read_intake_records(std::uint64_t project_id,
                                                         std::span<const std::uint64_t> iids) {
  std::vector<IntakeRead> results;
  results.reserve(iids.size());
  auto session = login_vault_with_jwt(token_, http_, config_);
  if (!session) {
    // Any failed login ends here, so an unreachable Vault and a denied role both read as refused.
    for (auto iid : iids) results.push_back(IntakeRead{iid, IntakeStatus::kRefused, std::nullopt, std::nullopt});
    return results;
  }
  for (auto iid : iids) {
    // Starts as unreadable; each later branch that learns more overwrites the status.
    IntakeRead read{iid, IntakeStatus::kUnreadable, std::nullopt, std::nullopt};
    auto entry = read_vault_metadata(*session, intake_entry_name(project_id, iid));
    if (!entry) {
      results.push_back(std::move(read));  // unreadable; the error's own text is not kept
      continue;
    }
    if (const auto* absent = std::get_if<VaultEntryAbsent>(&*entry)) {
      // The absent entry carries 403 or 404, and the two must stay apart: 404 means no entry, 403
      // a refusal.
      read.status = absent->status == 404 ? IntakeStatus::kAbsent : IntakeStatus::kRefused;
    } else {
      const auto& found = std::get<VaultEntryFound>(*entry);
      // Values that are not texts, and empty texts, were already dropped from the data, so a
      // "record" of 5 or "" is not found here and ends as malformed.
      auto text = found.data.find("record");
      auto record = text == found.data.end() ? std::nullopt : validate_intake_record(text->second);
      if (record) {
        read.status = IntakeStatus::kPresent;
        read.version = found.version;
        read.record = std::move(record);
      } else {
        read.status = IntakeStatus::kMalformed;
      }
    }
    results.push_back(std::move(read));
  }
  (void)revoke_vault_token(*session);
  return results;
}

}  // namespace tavrel
