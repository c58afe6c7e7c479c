// Strict readers and canonical writers of the execution-claim protocol's records.

#include "devkit/src/kit/execution_records.hpp"

#include <algorithm>
#include <span>

#include "cli/src/base/records/json_parse.hpp"
#include "cli/src/base/records/record_reader.hpp"
#include "cli/src/base/text/hex.hpp"
#include "devkit/src/kit/execution_names.hpp"

namespace tavrel::kit {

// The readers' own pieces, apart from the names of the kit's other sources that a batched build
// compiles in the same unit.
namespace claim_records {
namespace {

using json = nlohmann::json;
using records::Node;
using records::ObjectReader;
using Form = ObjectReader::Form;

// Largest number an IEEE double still tells apart from its neighbours: 9007199254740991 passes
// `in_id_range`, 9007199254740992 does not. Only `validate_claim_reserve` applies the bound; the
// readers take the whole unsigned 64-bit range.
constexpr std::uint64_t kMaxId = (std::uint64_t{1} << 53) - 1;

using CS = ExecutionClaimState;
// Serves both ways: `read_claim_state` matches a word against it and `claim_transition_to_json`
// writes the word back. A state added to the enumeration needs its row here, or it can be neither
// read nor written.
constexpr records::Variant<CS> kClaimStates[] = {
    {"reserved", CS::reserved},   {"start_intent", CS::start_intent}, {"running", CS::running},
    {"ambiguous", CS::ambiguous}, {"succeeded", CS::succeeded},       {"failed", CS::failed},
    {"stopped", CS::stopped},     {"cancelled", CS::cancelled}};
using DS = ExecutionDelegationState;
// Shared by the delegation inside a receipt and by a grant, so a word added here becomes
// acceptable in both records.
constexpr records::Variant<DS> kDelegationStates[] = {
    {"active", DS::active}, {"revoking", DS::revoking}, {"revoked", DS::revoked}};

// Used for reading and, through `role_word`, for writing, so a role that was read goes out under
// the same word.
constexpr records::Variant<ExecutionClaimRole> kRoles[] = {{"author", ExecutionClaimRole::author},
                                                        {"reviewer", ExecutionClaimRole::reviewer}};
constexpr records::Variant<AgentKind> kAgents[] = {{"codex", AgentKind::codex}, {"claude", AgentKind::claude}};
constexpr records::Variant<ExecutionReviewVerdict> kVerdicts[] = {{"approve", ExecutionReviewVerdict::approve},
                                                                  {"changes", ExecutionReviewVerdict::changes}};
// The writing side only: `lens_word` looks here, while `read_publication_lens` matches against
// `kPublicationLenses`. The two lists must keep the same spelling, dash included, or a lens read
// from a request file would be sent under another word.
constexpr records::Variant<ExecutionPublicationLens> kLenses[] = {
    {"general", ExecutionPublicationLens::general}, {"security-scope", ExecutionPublicationLens::security_scope}};

// Every reader stops at its first problem; what the problem was is never shown, so a plain mark
// on the node is enough.
void refuse(const Node& node) { node.fail("invalid value"); }

// These small wrappers give the decoders one plain function shape, so they can be handed by name
// to `required`, `optional` and `list_of`. None of them checks content: an empty string is still a
// text.
std::optional<std::string> text(const Node& node) { return records::decode<std::string>(node); }
// Takes whole, non-negative numbers only: 18446744073709551615 reads, while -1, 12.0 and "12" are
// refused rather than converted.
std::optional<std::uint64_t> u64(const Node& node) { return records::decode<std::uint64_t>(node); }
// Used for the millisecond times, which may be negative: -5 reads, but 9223372036854775808 is one
// past the signed range and is refused.
std::optional<std::int64_t> i64(const Node& node) { return records::decode<std::int64_t>(node); }
// Accepts whatever is there. The tagged readers use it to take a tag they have already examined,
// so that the tag counts as a known key of an object and uses up the first place of an array.
std::optional<json> any(const Node& node) { return node.value(); }

// A provider or a lens: its name, or an object whose one key is the name and holds null; the
// name is matched against the enumeration's own list, whose order is the enumeration's.
template <class E>
auto unit_name(const NameTable& table) {
  // The lambda keeps a reference to the table, so the table must outlive it; both callers below
  // use the lambda within the expression that makes it.
  return [&table](const Node& node) -> std::optional<E> {
    const json& v = node.value();
    const json* word = &v;
    json key;
    // `{"anthropic": null}` is reduced to the word `anthropic`. An object with two keys, or with a
    // value other than null, leaves `word` on the object itself and is refused by the string test
    // that follows. The key is copied into a local because `word` needs a JSON value to point at.
    if (v.is_object() && v.size() == 1 && v.begin()->is_null()) {
      key = v.begin().key();
      word = &key;
    }
    if (!word->is_string()) {
      refuse(node);
      return std::nullopt;
    }
    // Unlike `refuse`, this keeps the matcher's own message, which can then reach the caller of a
    // reader that reports its problem.
    auto index = match_name(table, word->get_ref<const std::string&>());
    if (!index) {
      node.fail(std::move(index.error()));
      return std::nullopt;
    }
    // The position in the table becomes the enumerator's value, so entries and enumerators have to
    // be added or moved together; the compiler does not notice a mismatch.
    return static_cast<E>(*index);
  };
}

// The enumerations of the protocol, each read by its exact names.
std::optional<ExecutionClaimState> read_claim_state(const Node& node) { return records::variants(kClaimStates)(node); }
std::optional<ExecutionDelegationState> read_delegation_state(const Node& node) {
  return records::variants(kDelegationStates)(node);
}
std::optional<ExecutionReviewVerdict> read_review_verdict(const Node& node) {
  return records::variants(kVerdicts)(node);
}
std::optional<ExecutionNativeProvider> read_native_provider(const Node& node) {
  return unit_name<ExecutionNativeProvider>(kNativeProviders)(node);
}
std::optional<ExecutionPublicationLens> read_publication_lens(const Node& node) {
  return unit_name<ExecutionPublicationLens>(kPublicationLenses)(node);
}

// Turns a reader of one element into a reader of a JSON array. `T` is the element reader's whole
// return type, the optional included, and it is deduced from a function pointer, so a named
// function must be passed and not a lambda. One refused element refuses the list; an empty list
// reads as empty.
template <class T>
auto list_of(T (*read_one)(const Node&)) {
  return [read_one](const Node& node) {
    return records::decode_sequence(node, [read_one](const Node& element) { return read_one(element); });
  };
}

// The tag of a tagged record: the member `key` of an object, the first element of an array.
const json* tag_of(const json& value, std::string_view key) {
  // The result points into `value` and lives no longer than it does. A missing key gives null
  // here, which callers must tell apart from a tag that is present with the wrong kind.
  if (value.is_object()) {
    const auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
  }
  // The emptiness test comes first because `front()` has no defined result on an empty array.
  if (value.is_array() && !value.empty()) return &value.front();
  return nullptr;
}

// Gives the position of the tag in the caller's list, which the caller then uses as its case
// number, so the order of that list and the branches on it belong together. An absent tag, a tag
// that is no string and an unlisted word all give none.
std::optional<std::size_t> tag_index(const json* tag, std::span<const std::string_view> names) {
  if (tag == nullptr || !tag->is_string()) return std::nullopt;
  const auto it = std::find(names.begin(), names.end(), tag->get_ref<const std::string&>());
  if (it == names.end()) return std::nullopt;
  return static_cast<std::size_t>(it - names.begin());
}

// Works in two passes: the status is looked up first, wherever it stands in the object, because it
// decides which members the record must have; then the object reader takes those members. The
// other tagged records accept words only, while this one also accepts a number, as in
// `[1,"openai","m","c"]`.
std::optional<ExecutionNativeAttestation> read_native_attestation(const Node& node) {
  // The tag is one of the status words, or the case's number.
  const json* tag = tag_of(node.value(), "status");
  // Starts out as the failure, so each path that finds no usable tag reaches the one exit below
  // with a message already set: no tag gives the missing-field text, and `true` or -1 gives
  // "invalid value".
  std::expected<std::size_t, std::string> status =
      std::unexpected(std::string(tag == nullptr ? "missing field `status`" : "invalid value"));
  if (tag != nullptr && tag->is_string()) {
    status = match_name(kAttestationStatuses, tag->get_ref<const std::string&>());
  } else if (tag != nullptr && tag->is_number_integer()) {
    // The library calls signed and unsigned numbers alike integers. The sign is tested before the
    // unsigned conversion, since -1 would otherwise turn into 18446744073709551615 and be looked
    // up as an index.
    const bool negative = !tag->is_number_unsigned() && tag->get<std::int64_t>() < 0;
    if (!negative) status = match_name_index(kAttestationStatuses, tag->get<std::uint64_t>());
  }
  if (!status) {
    node.fail(std::move(status.error()));
    return std::nullopt;
  }
  ObjectReader r(node, "ExecutionNativeAttestation", Form::object_or_array);
  // Makes the status binding: with the word `unknown` and a `model` beside it, nothing below asks
  // for `model`, so it counts as unknown and the record is refused.
  r.deny_unknown();
  r.required("status", any);
  // The default value stands for status 0, which has no members beyond its tag; only statuses 1
  // and 2 replace it.
  ExecutionNativeAttestation attestation;
  if (*status == 1) {
    AttestationPinnedConfig c;
    c.provider = r.required("provider", read_native_provider);
    c.model = r.required("model", text);
    c.config_sha256 = r.required("config_sha256", text);
    attestation = std::move(c);
  } else if (*status == 2) {
    AttestationNativeTelemetry t;
    t.provider = r.required("provider", read_native_provider);
    t.model = r.required("model", text);
    t.telemetry_sha256 = r.required("telemetry_sha256", text);
    attestation = std::move(t);
  }
  // No member is tested where it is read; `finish` is where a failure noted on the way turns the
  // whole record into none.
  return r.finish(std::move(attestation));
}

// The order of these calls is part of the format, because the array form is matched by position.
// Swapping `epoch` and `run_id` would still compile and still read objects correctly, but would
// exchange the two values of an array. The same holds for the other record readers.
std::optional<ExecutionClaimProvenance> read_claim_provenance(const Node& node) {
  ObjectReader r(node, "ExecutionClaimProvenance", Form::object_or_array);
  r.deny_unknown();
  ExecutionClaimProvenance p;
  p.epoch = r.required("epoch", text);
  p.run_id = r.required("run_id", text);
  p.generation = r.required("generation", u64);
  p.nonce = r.required("nonce", text);
  p.host = r.required("host", text);
  p.agent = r.required("agent", records::variants(kAgents));
  p.invocation = r.required("invocation", text);
  p.task_sha256 = r.required("task_sha256", text);
  p.template_sha256 = r.required("template_sha256", text);
  // The attestation may itself be an object or an array, whichever form the surrounding record
  // has.
  p.attestation = r.required("attestation", read_native_attestation);
  return r.finish(std::move(p));
}

// Chooses the member set from the tag before opening the reader. These kinds are not the intent's:
// a context says `fix_author` and `reviewer`, an intent says `fix` and `review`, and neither
// reader takes the other's words.
std::optional<ExecutionClaimContext> read_claim_context(const Node& node) {
  static constexpr std::string_view kKinds[] = {"initial_author", "fix_author", "reviewer"};
  const auto kind = tag_index(tag_of(node.value(), "kind"), kKinds);
  if (!kind) {
    refuse(node);
    return std::nullopt;
  }
  ObjectReader r(node, "ExecutionClaimContext", Form::object_or_array);
  r.deny_unknown();
  r.required("kind", any);
  // The default never gets out: `kind` is 0, 1 or 2 here, and each branch assigns.
  ExecutionClaimContext context;
  if (*kind == 0) {
    context = ContextInitialAuthor{r.required("branch", text)};
  } else if (*kind == 1) {
    ContextFixAuthor f;
    f.branch = r.required("branch", text);
    f.merge_request_iid = r.required("merge_request_iid", u64);
    f.review_publication_id = r.required("review_publication_id", text);
    f.expected_old_head = r.required("expected_old_head", text);
    f.review_snapshot_sha256 = r.required("review_snapshot_sha256", text);
    context = std::move(f);
  } else {
    ContextReviewer v;
    // In the array form the whole provenance comes second, right after the tag and ahead of the
    // branch.
    v.author_provenance = r.required("author_provenance", read_claim_provenance);
    v.branch = r.required("branch", text);
    v.merge_request_iid = r.required("merge_request_iid", u64);
    v.author_publication_id = r.required("author_publication_id", text);
    v.lens = r.required("lens", read_publication_lens);
    context = std::move(v);
  }
  return r.finish(std::move(context));
}

// Built like `read_claim_context`, but with its own words and a looser first case.
// `{"lens":1,"kind":"initial_author"}` reads, while `fix` and `review` refuse each member they do
// not name.
std::optional<ExecutionClaimIntent> read_claim_intent(const Node& node) {
  static constexpr std::string_view kKinds[] = {"initial_author", "fix", "review"};
  const auto kind = tag_index(tag_of(node.value(), "kind"), kKinds);
  if (!kind) {
    refuse(node);
    return std::nullopt;
  }
  ObjectReader r(node, "ExecutionClaimIntent", Form::object_or_array);
  // The first author's intent says nothing more: whatever else its object holds is passed over.
  if (*kind != 0) r.deny_unknown();
  r.required("kind", any);
  // Holds `IntentInitialAuthor`, the variant's first alternative, so kind 0 needs no branch below.
  // Putting another alternative first would change what that kind reads as.
  ExecutionClaimIntent intent;
  if (*kind == 1) {
    intent = IntentFix{r.required("review_publication_id", text)};
  } else if (*kind == 2) {
    IntentReview v;
    v.author_publication_id = r.required("author_publication_id", text);
    v.lens = r.required("lens", read_publication_lens);
    intent = std::move(v);
  }
  return r.finish(std::move(intent));
}

// Checks kinds only, not sense: a revision of 0 or an owner key of `k` reads. The state is the one
// member with a fixed set of values.
std::optional<ExecutionDelegationReceipt> read_delegation_receipt(const Node& node) {
  ObjectReader r(node, "ExecutionDelegationReceipt", Form::object_or_array);
  r.deny_unknown();
  ExecutionDelegationReceipt d;
  d.owner_key = r.required("owner_key", text);
  d.delegation_id = r.required("delegation_id", text);
  d.revision = r.required("revision", u64);
  d.state = r.required("state", read_delegation_state);
  return r.finish(std::move(d));
}

// Sixteen members. The three optional ones may be absent or null in an object, but an array must
// still hold a null in their place, since later values are found by position; 15 or 17 values are
// refused.
std::optional<ExecutionClaimReceipt> read_receipt(const Node& node) {
  ObjectReader r(node, "ExecutionClaimReceipt", Form::object_or_array);
  r.deny_unknown();
  ExecutionClaimReceipt c;
  // Optional covers absence and null, not damage: a context that is present but malformed refuses
  // the receipt instead of reading as none.
  c.context = r.optional("context", read_claim_context);
  c.delegation = r.optional("delegation", read_delegation_receipt);
  c.epoch = r.required("epoch", text);
  c.run_id = r.required("run_id", text);
  c.project_id = r.required("project_id", u64);
  c.issue_iid = r.required("issue_iid", u64);
  c.role = r.required("role", records::variants(kRoles));
  c.head = r.required("head", text);
  c.host = r.required("host", text);
  c.generation = r.required("generation", u64);
  c.nonce = r.required("nonce", text);
  c.revision = r.required("revision", u64);
  c.state = r.required("state", read_claim_state);
  c.invocation = r.optional("invocation", text);
  c.created_ms = r.required("created_ms", i64);
  c.updated_ms = r.required("updated_ms", i64);
  return r.finish(std::move(c));
}

// A named function, because `list_of` cannot deduce its type from the reader that `variants`
// returns.
std::optional<ExecutionClaimRole> read_claim_role(const Node& node) { return records::variants(kRoles)(node); }

std::optional<ExecutionClaimHost> read_claim_host(const Node& node) {
  ObjectReader r(node, "ExecutionClaimHost", Form::object_or_array);
  r.deny_unknown();
  ExecutionClaimHost h;
  h.host = r.required("host", text);
  h.roles = r.required("roles", list_of(read_claim_role));
  // Takes a JSON boolean only; the text "true" is refused, and with it the inventory around the
  // host.
  h.enabled = r.required("enabled", [](const Node& n) { return records::decode<bool>(n); });
  return r.finish(std::move(h));
}

std::optional<Finding> read_review_finding(const Node& node) {
  ObjectReader r(node, "Finding", Form::object_or_array);
  r.deny_unknown();
  Finding f;
  f.id = r.required("id", text);
  f.path = r.required("path", text);
  // The only member a finding may lack.
  f.line = r.optional("line", u64);
  f.description = r.required("description", text);
  f.fix = r.required("fix", text);
  return r.finish(std::move(f));
}

std::optional<ExecutionReviewSnapshot> read_review_snapshot(const Node& node) {
  ObjectReader r(node, "ExecutionReviewSnapshot", Form::object_or_array);
  r.deny_unknown();
  ExecutionReviewSnapshot s;
  s.head = r.required("head", text);
  s.lens = r.required("lens", read_publication_lens);
  s.verdict = r.required("verdict", read_review_verdict);
  s.model = r.required("model", text);
  // Each element must be a string; the list itself is required but may be empty.
  s.available = r.required("available", list_of(text));
  s.note_id = r.required("note_id", u64);
  s.findings = r.required("findings", list_of(read_review_finding));
  return r.finish(std::move(s));
}

// Holds a complete receipt and, where there is one, a review snapshot, each read by its own closed
// reader, so an extra key deep inside either refuses the task. The digest is taken as plain text
// and is not compared with the title or description here.
std::optional<ExecutionClaimTask> read_task(const Node& node) {
  ObjectReader r(node, "ExecutionClaimTask", Form::object_or_array);
  r.deny_unknown();
  ExecutionClaimTask t;
  t.agent = r.required("agent", records::variants(kAgents));
  t.claim = r.required("claim", read_receipt);
  t.title = r.required("title", text);
  t.description = r.required("description", text);
  t.sha256 = r.required("sha256", text);
  t.review = r.optional("review", read_review_snapshot);
  return r.finish(std::move(t));
}

// Its errors are the only ones that leave this source, through `read_execution_grant`. Nine values
// in the array form, `created_ms` last.
std::optional<ExecutionGrant> read_grant(const Node& node) {
  ObjectReader r(node, "ExecutionGrant", Form::object_or_array);
  r.deny_unknown();
  ExecutionGrant g;
  g.id = r.required("id", text);
  g.project_id = r.required("project_id", u64);
  g.issue_iid = r.required("issue_iid", u64);
  g.hosts = r.required("hosts", list_of(text));
  g.roles = r.required("roles", list_of(read_claim_role));
  g.coordinator_id = r.required("coordinator_id", text);
  g.revision = r.required("revision", u64);
  g.state = r.required("state", read_delegation_state);
  g.created_ms = r.required("created_ms", i64);
  return r.finish(std::move(g));
}

// All or nothing: one bad claim or host refuses the inventory, so a caller never works from a
// shortened list.
std::optional<ExecutionClaimInventory> read_inventory(const Node& node) {
  ObjectReader r(node, "ExecutionClaimInventory", Form::object_or_array);
  r.deny_unknown();
  ExecutionClaimInventory inventory;
  inventory.epoch = r.required("epoch", text);
  inventory.claims = r.required("claims", list_of(read_receipt));
  inventory.hosts = r.required("hosts", list_of(read_claim_host));
  return r.finish(std::move(inventory));
}

// Settles only shape and kinds. Whether the identifiers, numbers, host and head are fit to send is
// left to `validate_claim_reserve`, so a record that reads may still be invalid: a project of 0
// reads here and fails there.
std::optional<ExecutionClaimReserve> read_reserve(const Node& node) {
  ObjectReader r(node, "ExecutionClaimReserve", Form::object_or_array);
  r.deny_unknown();
  ExecutionClaimReserve c;
  c.intent = r.required("intent", read_claim_intent);
  c.delegation_id = r.required("delegation_id", text);
  c.target_host = r.required("target_host", text);
  c.expected_epoch = r.required("expected_epoch", text);
  c.request_id = r.required("request_id", text);
  c.project_id = r.required("project_id", u64);
  c.issue_iid = r.required("issue_iid", u64);
  c.role = r.required("role", records::variants(kRoles));
  c.head = r.required("head", text);
  return r.finish(std::move(c));
}

std::optional<ExecutionClaimTransition> read_transition(const Node& node) {
  ObjectReader r(node, "ExecutionClaimTransition", Form::object_or_array);
  r.deny_unknown();
  ExecutionClaimTransition t;
  t.expected_epoch = r.required("expected_epoch", text);
  t.request_id = r.required("request_id", text);
  t.expected_generation = r.required("expected_generation", u64);
  t.expected_revision = r.required("expected_revision", u64);
  t.nonce = r.required("nonce", text);
  t.state = r.required("state", read_claim_state);
  // Last in the order, yet the array form still needs it: six values are refused, and six followed
  // by null read.
  t.invocation = r.optional("invocation", text);
  return r.finish(std::move(t));
}

// The members a person supplies for a grant; `id`, `revision`, `state` and `created_ms`, which
// `read_grant` requires, are unknown keys here.
std::optional<ExecutionGrantCreate> read_create(const Node& node) {
  ObjectReader r(node, "ExecutionGrantCreate", Form::object_or_array);
  r.deny_unknown();
  ExecutionGrantCreate g;
  g.request_id = r.required("request_id", text);
  g.project_id = r.required("project_id", u64);
  g.issue_iid = r.required("issue_iid", u64);
  g.hosts = r.required("hosts", list_of(text));
  g.roles = r.required("roles", list_of(read_claim_role));
  g.coordinator_id = r.required("coordinator_id", text);
  return r.finish(std::move(g));
}

// Runs one reader over a whole value and drops the description of what failed, which suits the
// callers that show fixed words.
template <class T>
std::optional<T> read_value(const json& value, std::optional<T> (*read)(const Node&)) {
  auto result = records::read_record(value, read);
  if (!result) return std::nullopt;
  return std::move(*result);
}

// Parses before reading, so faults of the text itself, such as a repeated key, a byte-order mark
// or a second value after the first, are refused before a record reader sees anything. The parsed
// value is local and is gone when the record is returned.
template <class T>
std::optional<T> read_text(std::string_view text_in, std::optional<T> (*read)(const Node&)) {
  auto value = records::parse_json_strict(text_in);
  if (!value) return std::nullopt;
  return read_value(*value, read);
}

std::string_view role_word(ExecutionClaimRole role) { return records::variant_word(kRoles, role); }
std::string_view lens_word(ExecutionPublicationLens lens) { return records::variant_word(kLenses, lens); }

// The counterpart of `read_claim_intent`: it writes the object form whichever form was read, so
// `["review","p","general"]` goes out with its keys spelled out. Members ignored while reading a
// first author's intent are not kept and so are not sent.
json claim_intent_to_json(const ExecutionClaimIntent& intent) {
  if (const auto* fix = std::get_if<IntentFix>(&intent))
    return json{{"kind", "fix"}, {"review_publication_id", fix->review_publication_id}};
  if (const auto* review = std::get_if<IntentReview>(&intent))
    return json{{"kind", "review"},
                {"author_publication_id", review->author_publication_id},
                {"lens", lens_word(review->lens)}};
  // The inner braces make this an object with one member; without them the library would build an
  // array of two strings.
  return json{{"kind", "initial_author"}};
}

// Both ends are included. Zero is refused, which also catches a record whose number was left at
// its default.
bool in_id_range(std::uint64_t n) { return n >= 1 && n <= kMaxId; }

// Forty digits is the length of a SHA-1 commit name, sixty-four that of a SHA-256 one. Nothing
// between passes, and neither does an abbreviated or upper-case name.
bool is_commit(std::string_view head) { return is_lower_hex(head, 40) || is_lower_hex(head, 64); }

}  // namespace
}  // namespace claim_records

using json = nlohmann::json;

// The public readers differ only in the private reader they name; that argument also fixes the
// type of the result.
std::optional<ExecutionClaimReceipt> read_claim_receipt(const json& value) { return claim_records::read_value(value, claim_records::read_receipt); }
std::optional<ExecutionClaimInventory> read_claim_inventory(const json& value) { return claim_records::read_value(value, claim_records::read_inventory); }
std::optional<ExecutionClaimTask> read_claim_task(const json& value) { return claim_records::read_value(value, claim_records::read_task); }
// Calls the record reader directly instead of `read_value`, which would lose the error this
// function has to return.
std::expected<ExecutionGrant, std::string> read_execution_grant(const json& value) {
  auto grant = records::read_record(value, claim_records::read_grant);
  if (!grant) return std::unexpected(grant.error().placed());
  return std::move(*grant);
}

std::optional<std::vector<ExecutionGrant>> read_execution_grant_list(const json& value) {
  // Needed because the loop would also run over an object, visiting its member values; `{}` would
  // then pass as an empty list of grants.
  if (!value.is_array()) return std::nullopt;
  std::vector<ExecutionGrant> grants;
  for (const json& element : value) {
    auto grant = read_execution_grant(element);
    // The first refused element ends the reading, and the grants gathered so far are dropped with
    // it.
    if (!grant) return std::nullopt;
    grants.push_back(std::move(*grant));
  }
  return grants;
}

std::optional<ExecutionClaimReserve> read_claim_reserve(std::string_view text) { return claim_records::read_text(text, claim_records::read_reserve); }
std::optional<ExecutionClaimTransition> read_claim_transition(std::string_view text) {
  return claim_records::read_text(text, claim_records::read_transition);
}
std::optional<ExecutionGrantCreate> read_grant_create(std::string_view text) { return claim_records::read_text(text, claim_records::read_create); }

// Takes a record that has already been read, or one built in code, and checks the values the
// reader leaves open. The intent is looked at first because only two of its kinds carry a
// publication; a first author's intent adds no condition.
bool validate_claim_reserve(const ExecutionClaimReserve& r) {
  if (const auto* fix = std::get_if<IntentFix>(&r.intent); fix && !is_canonical_uuid(fix->review_publication_id))
    return false;
  if (const auto* review = std::get_if<IntentReview>(&r.intent);
      review && !is_canonical_uuid(review->author_publication_id))
    return false;
  return is_canonical_uuid(r.delegation_id) && is_canonical_uuid(r.expected_epoch) &&
         is_canonical_uuid(r.request_id) && is_dns_like_name(r.target_host) && claim_records::in_id_range(r.project_id) &&
         claim_records::in_id_range(r.issue_iid) && claim_records::is_commit(r.head);
}

// The order written here does not reach the output: the library's default object keeps its keys
// sorted, so equal records give equal bytes, starting with `delegation_id`.
json claim_reserve_to_json(const ExecutionClaimReserve& r) {
  return json{{"intent", claim_records::claim_intent_to_json(r.intent)}, {"delegation_id", r.delegation_id},
              {"target_host", r.target_host},       {"expected_epoch", r.expected_epoch},
              {"request_id", r.request_id},         {"project_id", r.project_id},
              {"issue_iid", r.issue_iid},           {"role", claim_records::role_word(r.role)},
              {"head", r.head}};
}

// Keeps a missing invocation as an explicit null instead of leaving the member out, so a file
// without it and a file with null produce the same body. Both arms of the choice are made `json`
// because they need a common type.
json claim_transition_to_json(const ExecutionClaimTransition& t) {
  return json{{"expected_epoch", t.expected_epoch},
              {"request_id", t.request_id},
              {"expected_generation", t.expected_generation},
              {"expected_revision", t.expected_revision},
              {"nonce", t.nonce},
              {"state", records::variant_word(claim_records::kClaimStates, t.state)},
              {"invocation", t.invocation ? json(*t.invocation) : json(nullptr)}};
}

json grant_create_to_json(const ExecutionGrantCreate& g) {
  json roles = json::array();
  // Roles are turned into words one by one, while the hosts are strings already and convert as a
  // whole. Order and repeats are kept in both lists.
  for (ExecutionClaimRole role : g.roles) roles.push_back(claim_records::role_word(role));
  return json{{"request_id", g.request_id}, {"project_id", g.project_id}, {"issue_iid", g.issue_iid},
              {"hosts", g.hosts},           {"roles", roles},             {"coordinator_id", g.coordinator_id}};
}

}  // namespace tavrel::kit
