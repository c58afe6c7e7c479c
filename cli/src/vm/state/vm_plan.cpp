// The plan of one local VM and everything made from it.

#include "cli/src/vm/state/vm_plan.hpp"

#include <algorithm>
#include <set>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/vm/images/vm_images_command.hpp"
#include "cli/src/vm/images/image_pull.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/time.hpp"
#include "cli/src/base/text/versions.hpp"
#include "cli/src/vm/state/desired_state.hpp"

namespace tavrel {

namespace {

using nlohmann::json;

// The argument is built before the call, so a caller must still guard its own read of a record
// that may not be there; plan_to_json does so with json() as the stand-by value.
json from_or_null(bool made, const json& value) { return made ? value : json(nullptr); }

// The command of `words` and an "--app" for each chosen application, as the person would type it.
std::string with_app_choices(std::vector<std::string> words, const std::vector<std::string>& app_choices) {
  for (const std::string& app : app_choices) words.insert(words.end(), {"--app", app});
  return shown_command(words);
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += sep;
    out += item;
  }
  return out;
}

// Both a failed question and one never asked come out as "unchecked", as does a plan with no set.
// A reader who needs to tell them apart looks at "why" in the set object, which plan_to_json fills
// only for kFailed.
std::string registry_word(const std::optional<AppSetCheck>& set) {
  if (!set) return "unchecked";
  switch (set->status) {
    case RegistryStatus::kFound: return "found";
    case RegistryStatus::kMissing: return "missing";
    default: return "unchecked";
  }
}

bool set_found(const VmPlan& plan) { return plan.set && plan.set->status == RegistryStatus::kFound; }

// The freshness part of the image object, null unless a newer image is published.
json newer_image_json(const std::optional<ImageFreshness>& freshness) {
  // An unknown or older published image gives null too, so plan_next_hint can use is_null() on
  // this result as its test for "nothing newer to offer".
  if (!freshness || freshness->state != ImageFreshness::State::kNewer) return nullptr;
  return {{"digest", freshness->digest ? json(*freshness->digest) : json(nullptr)},
          {"pushed_at", freshness->pushed_at ? json(*freshness->pushed_at) : json(nullptr)}};
}

std::string_view freshness_word(ImageFreshness::State state) {
  switch (state) {
    case ImageFreshness::State::kSame: return "same";
    case ImageFreshness::State::kNewer: return "newer";
    case ImageFreshness::State::kPulledNewer: return "pulled_newer";
    default: return "unknown";
  }
}

// The applications the VM itself is known to run, or null. evaluate_vm_plan may also fill
// plan.running from the pulled image as a starting point for the wanted set; running_from_record
// tells the two apart, so an image's versions are not shown as the VM's. The pointer aims into the
// plan and is good only while that plan lives.
const std::map<std::string, std::string>* known_running(const VmPlan& plan) {
  return plan.running && plan.running_from_record ? &*plan.running : nullptr;
}

// One application's row, built from what the VM runs (from) and what is wanted (to). Either side
// can be null: from is null for an added application or when the VM's applications are not known,
// and to is null for one that is switched off.
json app_entry_json(const std::string& app, const VmPlan& plan) {
  const auto* running = known_running(plan);
  std::optional<std::string> from;
  if (running) {
    if (auto it = running->find(app); it != running->end()) from = it->second;
  }
  std::optional<std::string> to;
  if (auto it = plan.wanted.find(app); it != plan.wanted.end()) to = it->second;
  // Two missing sides or two equal versions count as no change. From "1.4" to "1.5" is a change,
  // and so is "1.4" to null, a removal.
  const bool changes = !((!from && !to) || (from && to && *from == *to));
  json choice = nullptr;
  // The chosen word is shown only where it says more than the version: a choice of "next" resolved
  // to some other text is kept here, while a choice equal to the final value is dropped as a
  // repeat.
  if (auto it = plan.choices.find(app); it != plan.choices.end() && (!to || it->second != *to)) choice = it->second;
  json line = nullptr;
  if (to) {
    if (auto l = parse_line_version(*to)) line = *l;
  }
  json kind = nullptr;
  // The kind needs both versions, so added and removed applications keep null. "1.10" wanted over
  // "1.9" compares part by part as greater and is an "update"; two different texts that compare
  // equal are a "replace"; whatever is neither greater nor equal falls to "downgrade".
  if (from && to && *from != *to) {
    const auto order = compare_dotted_versions(*to, *from);
    kind = order == std::strong_ordering::greater ? "update" : order == std::strong_ordering::equal ? "replace" : "downgrade";
  }
  return {{"app", app},
          {"from", from ? json(*from) : json(nullptr)},
          {"to", to ? json(*to) : json(nullptr)},
          {"changes", changes},
          {"choice", choice},
          {"line", line},
          {"kind", kind}};
}

// The same bytes, else the same components; ".." is never folded away, as it may climb out of a
// link to another folder.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() == b.native() || a == b; }

constexpr const char* kAsk =
    "ask corvexa to build it: the CI job devvm-set-build with this plan's needs_image as DEVVM_REQUEST "
    "(docs/runbooks/dev-vm.md)";

// A text of the plan's record as a value on one line of the plan's text: the registry's or
// oras's words in it (a failure's reason) cannot start a line that reads as the program's own.
std::string line_text(const json& value, std::string_view fallback) {
  return value.is_string() ? one_line(value.get_ref<const std::string&>()) : std::string(fallback);
}
std::string text_or_empty(const json& value) { return line_text(value, ""); }
std::string text_or_dash(const json& value) { return line_text(value, "-"); }
// The version the record holds, worded as the guest's text it was.
std::string recorded_or_dash(const json& value) {
  return value.is_string() ? recorded_version_line(value.get<std::string>()) : std::string("-");
}
std::string scalar_text(const json& value) {
  // Strings take the one-line path because dump() would put JSON quotes around them. Numbers have
  // no such trouble: 8192 prints as 8192.
  if (value.is_string()) return text_or_empty(value);
  if (value.is_null()) return "";
  return value.dump();
}

std::string list_text(const json& value) {
  std::vector<std::string> items;
  if (value.is_array()) {
    for (const json& item : value) items.push_back(scalar_text(item));
  }
  return joined(items, "; ");
}

// Every refusal of gate_vm_apply goes through here, so each one carries an exit code, a next step
// and the whole plan as JSON data. A program that gets the error need not ask for the plan again.
CommandError gate_error(int code, std::string message, std::string next, const VmPlan& plan) {
  return with_error_data(with_next_hint(new_command_error(code, std::move(message)), std::move(next)), plan_to_json(plan));
}

}  // namespace

// These words become the "action" value of the plan's JSON, so changing one changes what readers
// of that JSON see. The switch has no default, which lets a compiler with switch warnings point at
// an enumerator added later and not handled.
std::string_view plan_action_word(PlanAction action) {
  switch (action) {
    case PlanAction::kNothing: return "nothing";
    case PlanAction::kCreate: return "create";
    case PlanAction::kRecreate: return "recreate";
    case PlanAction::kUpdateInPlace: return "update_in_place";
    case PlanAction::kNeedsPull: return "needs_pull";
    case PlanAction::kNeedsImage: return "needs_image";
    case PlanAction::kRefused: return "refused";
  }
  return "nothing";
}

// The VM's own record is believed first. Without one, the pulled image can answer only if the VM's
// disk is based on that very image file; the result is nullopt when the base is another path,
// since the manifest would then describe some other disk.
std::optional<std::map<std::string, std::string>> vm_running_apps(const std::filesystem::path& root,
                                                                  const VmRecord& record, Hypervisor& hypervisor) {
  if (!record.apps.empty()) return record.apps;
  auto image = read_pulled_image(root, record.variant, hypervisor);
  if (image && same_path(record.base, image->disk)) return image->manifest.apps;
  return std::nullopt;
}

// Works out the action from the record, the pulled image and the desired state, without asking the
// registry. Steps build on each other: the variant picks the image, the image and record give the
// running set, the running set plus the choices gives the wanted set, and the differences decide
// the action. Choices of a line must already be resolved to versions, as build_vm_plan does.
VmPlan evaluate_vm_plan(const std::filesystem::path& root, std::string_view name, const DesiredState& desired,
                        Hypervisor& hypervisor) {
  VmPlan plan;
  plan.name = std::string(name);
  plan.desired = desired;
  plan.record = read_vm_record(root, name);
  const VmRecord* record = plan.record ? &*plan.record : nullptr;
  // The same order of preference holds for variant, memory and vCPUs: the person's choice, then
  // what the VM already has, then a fallback. An existing VM therefore keeps its size when nothing
  // is chosen, even if the image asks for another.
  plan.variant = desired.windows ? *desired.windows : record ? record->variant : std::string(kDefaultVariant);
  plan.image = read_pulled_image(root, plan.variant, hypervisor);

  if (record) {
    plan.running = vm_running_apps(root, *record, hypervisor);
    plan.running_from_record = plan.running.has_value();
  }
  // With nothing known about the VM, or no VM at all, the image's applications serve as the base
  // for the wanted set. running_from_record stays false, which keeps them from being reported as
  // running.
  if (!plan.running && plan.image) plan.running = plan.image->manifest.apps;

  // Null when no image is pulled. The later reads through req without a check sit in a branch
  // reached only after plan.image was found to be set.
  const auto* req = plan.image ? &plan.image->manifest.requirements : nullptr;
  // Choices and image minimums are in GiB while the record is already in MiB, so only the first
  // two are multiplied: a choice of 16 becomes 16384. With no choice, record or image the result
  // is 0.
  plan.memory_mib = desired.memory_gib ? *desired.memory_gib * 1024
                    : record           ? record->memory_mib
                    : req              ? req->min_memory_gib * 1024
                                       : 0;
  plan.vcpus = desired.cpus ? *desired.cpus : record ? record->cpus : req ? req->min_vcpus : 0;

  // The choices are laid over the base, so an application not mentioned keeps its version. Running
  // {a: 1, b: 2} with choices b = off and c = 3 gives {a: 1, c: 3}. Turning off one that is not
  // there changes nothing.
  plan.wanted = plan.running.value_or(std::map<std::string, std::string>{});
  for (const auto& [app, value] : desired.apps) {
    if (value == "off") {
      plan.wanted.erase(app);
    } else {
      plan.wanted[app] = value;
    }
  }

  // Changes are collected only against an existing VM; for a new one the list stays empty. Each
  // text is shown to the person as a reason, and an empty list for an existing VM is what makes
  // the action kNothing.
  if (record) {
    if (record->variant != plan.variant) plan.changes.push_back("windows " + record->variant + " -> " + plan.variant);
    if (record->memory_mib != plan.memory_mib) {
      plan.changes.push_back("memory " + std::to_string(record->memory_mib) + " -> " + std::to_string(plan.memory_mib) + " MiB");
    }
    if (record->cpus != plan.vcpus) {
      plan.changes.push_back("vCPUs " + std::to_string(record->cpus) + " -> " + std::to_string(plan.vcpus));
    }
    if (plan.running_from_record) {
      // The maps are compared whole, so an added or removed application counts as well as a
      // changed version. If the VM's applications are not known, no comparison is possible, and
      // any choice at all is taken as a change.
      if (*plan.running != plan.wanted) plan.changes.push_back("applications");
    } else if (!desired.apps.empty()) {
      plan.changes.push_back("applications chosen, and what the VM runs is not recorded");
    }
  }

  const bool enrolled = vm_is_enrolled(root, name);
  if (record && !plan.changes.empty()) {
    // The reasons are told apart by their wording: each application reason pushed above begins
    // with "applications", and anything else is a matter of the machine. Rewording those texts, or
    // adding a reason that begins the same way, changes which plans may be done in place.
    auto other = std::find_if(plan.changes.begin(), plan.changes.end(),
                              [](const std::string& c) { return !c.starts_with("applications"); });
    if (other != plan.changes.end()) {
      plan.in_place_why = "windows, memory or vCPUs change: that needs a new VM";
    } else if (!enrolled) {
      plan.in_place_why =
          "the VM is not enrolled in the ov fleet (tavrel vm up enrols it when the portal does): its applications "
          "change only with a new VM";
    } else if (plan.running_from_record) {
      // Only the names must match. Both are std::map and so sorted by key, which makes a walk in
      // pairs enough: {a: 1, b: 2} against {a: 1, b: 3} passes, {a: 1, b: 2} against {a: 1, c: 2}
      // does not. The size test comes first because std::equal reads as many wanted entries as
      // there are running ones.
      const bool same_names = plan.running->size() == plan.wanted.size() &&
                              std::equal(plan.running->begin(), plan.running->end(), plan.wanted.begin(),
                                         [](const auto& a, const auto& b) { return a.first == b.first; });
      if (!same_names) plan.in_place_why = "an application is added or removed: only versions change in place";
    } else {
      plan.in_place_why = "what the VM runs is not recorded";
    }
  }

  // The order of these branches matters. An update in place is settled before the image is looked
  // at, because it needs no new disk; the remaining branches are all about making a VM, so they
  // first need an image, then the right applications on it, then enough memory and vCPUs.
  if (record && plan.changes.empty()) {
    plan.action = PlanAction::kNothing;
  } else if (record && enrolled && !plan.in_place_why) {
    plan.action = PlanAction::kUpdateInPlace;
  } else if (!plan.image) {
    plan.action = PlanAction::kNeedsPull;
  } else if (plan.image->manifest.apps == plan.wanted) {
    const std::uint64_t min_mib = req->min_memory_gib * 1024;
    // Only a size below the minimum is refused, and equal is enough. With a minimum of 8 GiB the
    // limit is 8192 MiB, so a choice of 8 passes and a choice of 6, which is 6144 MiB, does not.
    if (plan.memory_mib < min_mib || plan.vcpus < req->min_vcpus) {
      plan.action = PlanAction::kRefused;
      plan.refusal = std::to_string(plan.memory_mib) + " MiB and " + std::to_string(plan.vcpus) +
                     " vCPUs are below the image's minimum of " + std::to_string(min_mib) + " MiB and " +
                     std::to_string(req->min_vcpus) + " vCPUs";
    } else {
      plan.action = record ? PlanAction::kRecreate : PlanAction::kCreate;
    }
  } else {
    plan.action = PlanAction::kNeedsImage;
  }
  return plan;
}

// Looks for the image of one application set under its own tag. It reports trouble in the check's
// status and why instead of returning an error, so a plan can still be shown when the registry is
// out of reach.
AppSetCheck find_set_image(CommandRunner& runner, const std::vector<std::pair<std::string, std::string>>& env,
                           std::string_view reference, std::string_view variant, std::string_view hash) {
  AppSetCheck check;
  check.hash = std::string(hash);
  check.tag = app_set_tag(variant, hash);
  if (!runner.has_program("oras")) {
    check.status = RegistryStatus::kFailed;
    check.why = "oras is not installed (tavrel setup --vm)";
    return check;
  }
  RegistryTools tools{runner, env, false};
  auto digest = resolve_image_digest(tools, std::string(reference) + ":" + check.tag);
  if (digest) {
    check.status = RegistryStatus::kFound;
    // The text "not found" is what separates an image nobody has built from a question that
    // failed. The first leads to advice to have it built, the second to advice to log in, so the
    // comparison must keep matching what resolve_image_digest returns.
    check.digest = *digest;
  } else if (digest.error().first == "not found") {
    check.status = RegistryStatus::kMissing;
  } else {
    check.status = RegistryStatus::kFailed;
    check.why = digest.error().first + ": " + digest.error().second;
  }
  return check;
}

// Adds the registry's answer to a plan and may change its action. With a runner it asks; with only
// a failure it records that as the reason; with neither it leaves the status as AppSetCheck starts
// out, and just names the hash and tag.
void attach_app_set(VmPlan& plan, const RegistryAsk& ask, std::string_view reference) {
  // A plan that needs a pull but has an empty wanted set is left alone: there is no set to look
  // for, and the plain image of the variant is what it is waiting for.
  const bool acts = plan.action == PlanAction::kNeedsImage || (plan.action == PlanAction::kNeedsPull && !plan.wanted.empty());
  if (!acts) return;
  const std::string hash = compute_app_set_hash(plan.wanted);
  AppSetCheck check;
  if (ask.runner) {
    check = find_set_image(*ask.runner, ask.env, reference, plan.variant, hash);
  } else {
    check.hash = hash;
    check.tag = app_set_tag(plan.variant, hash);
    if (ask.failure) {
      check.status = RegistryStatus::kFailed;
      check.why = *ask.failure;
    }
  }
  // An image that exists for the set turns "must be built" into "can be pulled". This is why later
  // code that meets kNeedsImage with a set attached normally sees it as missing, failed or not
  // asked.
  if (check.status == RegistryStatus::kFound) plan.action = PlanAction::kNeedsPull;
  plan.set = std::move(check);
}

// Gathers the inputs from disk and the outside sources, then hands them to evaluate_vm_plan and
// attach_app_set. Desired state that cannot be read or merged, and lines that cannot be resolved,
// end in an error; trouble with the registry does not, and is kept in the plan.
std::expected<VmPlan, CommandError> build_vm_plan(const std::filesystem::path& root, std::string_view name,
                                                  const std::vector<std::string>& app_choices, bool check_registry,
                                                  Hypervisor& hypervisor, const PlanSources& sources) {
  DesiredState desired = TAVREL_TRY(read_desired_state(root, name)).value_or(DesiredState{});
  // Choices given for this run are merged into the local copy only and are not written back here.
  // That is why plan_result_json later puts them into the suggested command again.
  if (!app_choices.empty()) {
    DesiredChoices choices;
    choices.apps = app_choices;
    desired = TAVREL_TRY(merge_desired_choices(desired, choices, nullptr));
  }
  // Has to stay ahead of evaluate_vm_plan, which reads the record from disk.
  record_vm_apps_from_image(root, name, hypervisor);
  std::map<std::string, std::string> lines_chosen;
  // The source of lines is asked only when a choice names one, so a plan with plain versions does
  // not depend on it. The words are saved first because resolving replaces them with versions, and
  // app_entry_json still wants to show what was typed.
  if (names_a_line(desired)) {
    for (const auto& [app, value] : desired.apps) {
      if (value == "next" || value == "release") lines_chosen[app] = value;
    }
    const LinesByApp lines = TAVREL_TRY(sources.lines());
    desired = TAVREL_TRY(resolve_line_choices(desired, lines));
  }
  VmPlan plan = evaluate_vm_plan(root, name, desired, hypervisor);
  plan.choices = std::move(lines_chosen);

  RegistryAsk ask;
  std::string reference;
  // The same test as in attach_app_set. If the two drift apart, either the credential is fetched
  // for an answer that is thrown away, or the set is reported as not asked although a check was
  // wanted.
  const bool wants_set = plan.action == PlanAction::kNeedsImage ||
                         (plan.action == PlanAction::kNeedsPull && !plan.wanted.empty());
  if (check_registry && wants_set) {
    auto ref = sources.reference();
    if (!ref) {
      ask.failure = ref.error().message;
    } else {
      reference = *ref;
      auto folder = sources.credential(reference);
      if (!folder) {
        ask.failure = folder.error().message;
      } else {
        plan.credential = *folder;
        // The runner is set only once both reference and credential are there, since its presence
        // is what makes attach_app_set ask. DOCKER_CONFIG names the folder in which oras looks for
        // its login.
        ask.runner = sources.runner;
        ask.env = {{"DOCKER_CONFIG", folder->string()}};
      }
    }
  }
  attach_app_set(plan, ask, reference);
  return plan;
}

ImageFreshness compare_with_published_image(const PulledImage& pulled, const std::optional<std::string>& pulled_digest,
                                            const DevvmImage& published) {
  ImageFreshness out;
  const std::string& variant = published.variant;
  if (!published.found) {
    out.why = "the registry has no tag " + variant + " to compare with";
    return out;
  }
  // Equal digests settle the matter without looking at times. Different or missing digests do not
  // prove which image is newer, so the times decide next.
  if (published.digest && pulled_digest && *published.digest == *pulled_digest) {
    out.state = ImageFreshness::State::kSame;
    return out;
  }
  const auto pushed = published.pushed_at ? parse_rfc3339_signed(*published.pushed_at) : std::nullopt;
  const auto created = parse_rfc3339_signed(pulled.manifest.created_at);
  // The registry's push time is set against the build time in the pulled manifest. Pushed at 10:00
  // and created at 09:00 gives kNewer; equal times count as kPulledNewer. If either time is
  // missing or cannot be parsed, only the reason is filled in.
  if (pushed && created) {
    if (*pushed > *created) {
      out.state = ImageFreshness::State::kNewer;
      out.digest = published.digest;
      out.pushed_at = published.pushed_at;
    } else {
      out.state = ImageFreshness::State::kPulledNewer;
    }
    return out;
  }
  out.why = "the registry's " + variant + " and the pulled image carry no comparable build time";
  return out;
}

// The one form of the plan that both people's text and programs are served from. It also calls
// plan_next_hint, so the hint functions must not call back into this one, or into gate_error,
// which does.
json plan_to_json(const VmPlan& plan) {
  const bool made = plan.record.has_value();
  json apps = json::array();
  // Names come from both sides so that an application about to be removed, present only in the
  // running set, still gets a row. The set also puts them in sorted order and drops duplicates.
  std::set<std::string> names;
  if (const auto* running = known_running(plan)) {
    for (const auto& [app, version] : *running) names.insert(app);
  }
  for (const auto& [app, version] : plan.wanted) names.insert(app);
  for (const std::string& app : names) apps.push_back(app_entry_json(app, plan));

  json image = nullptr;
  if (plan.image) {
    image = {{"variant", plan.image->manifest.variant},
             {"apps", plan.image->manifest.apps},
             {"created_at", plan.image->manifest.created_at}};
    if (plan.freshness) {
      image["registry"] = freshness_word(plan.freshness->state);
      image["newer"] = newer_image_json(plan.freshness);
      image["registry_why"] =
          plan.freshness->state == ImageFreshness::State::kUnknown ? json(plan.freshness->why) : json(nullptr);
    }
  }

  // A checked set already holds its hash; otherwise it is computed from the wanted applications,
  // so that needs_image can name the tag to build even when the registry was not consulted.
  const std::string hash = plan.set ? plan.set->hash : compute_app_set_hash(plan.wanted);
  json needs_image = nullptr;
  if (plan.action == PlanAction::kNeedsImage) {
    json applications = json::object();
    for (const auto& [app, version] : plan.wanted) applications[app] = {{"version", version}};
    needs_image = {{"variant", plan.variant},
                   {"applications", applications},
                   {"set", hash},
                   {"tag", app_set_tag(plan.variant, hash)},
                   {"registry", registry_word(plan.set)}};
  }
  json set = nullptr;
  if (plan.set) {
    set = {{"hash", plan.set->hash},
           {"tag", plan.set->tag},
           {"registry", registry_word(plan.set)},
           {"digest", plan.set->status == RegistryStatus::kFound && plan.set->digest ? json(*plan.set->digest) : json(nullptr)},
           {"why", plan.set->status == RegistryStatus::kFailed && plan.set->why ? json(*plan.set->why) : json(nullptr)}};
  }
  json in_place = nullptr;
  // Stays null for a new VM and for one with nothing to change, where the question does not arise.
  // Otherwise it says either that an update in place is possible, or why it is not.
  if (made && (plan.action == PlanAction::kUpdateInPlace || plan.in_place_why)) {
    in_place = {{"possible", plan.action == PlanAction::kUpdateInPlace},
                {"why", plan.in_place_why ? json(*plan.in_place_why) : json(nullptr)}};
  }
  json keeps = json::array();
  json loses = json::array();
  if (plan.action == PlanAction::kRecreate) {
    keeps = {"the VM's name and desired state", "the site users and their passwords (tavrel vm users)", "the pulled images"};
    loses = {"what was written inside the VM since it was made (it gets a new overlay on the image)",
             "its Administrator password (a new one is made at its first boot)"};
  } else if (plan.action == PlanAction::kUpdateInPlace) {
    keeps = {"the VM, its data and its site users", "the applications' configuration", "the Administrator password"};
  }
  return {{"name", plan.name},
          {"action", plan_action_word(plan.action)},
          {"windows", {{"from", from_or_null(made, made ? json(plan.record->variant) : json())}, {"to", plan.variant}}},
          {"memory_mib", {{"from", from_or_null(made, made ? json(plan.record->memory_mib) : json())}, {"to", plan.memory_mib}}},
          {"cpus", {{"from", from_or_null(made, made ? json(plan.record->cpus) : json())}, {"to", plan.vcpus}}},
          {"apps", apps},
          {"apps_known", plan.running_from_record || !made},
          {"reasons", plan.changes},
          {"image", image},
          {"needs_image", needs_image},
          {"set", set},
          {"in_place", in_place},
          {"keeps", keeps},
          {"loses", loses},
          {"why", plan.action == PlanAction::kRefused ? json(plan.refusal) : json(nullptr)},
          {"changes", plan.action == PlanAction::kCreate || plan.action == PlanAction::kRecreate ||
                          plan.action == PlanAction::kUpdateInPlace},
          {"next", plan_next_hint(plan)}};
}

// Names only the applications whose version differs, without the version: running {a: 1, b: 2} and
// wanting {a: 1, b: 3} gives "--app b". If the VM's applications are not known, the loop stops at
// once and the command has no "--app" at all.
std::string update_command_hint(const VmPlan& plan, bool with_yes) {
  std::vector<std::string> words = {"tavrel", "vm", "update", plan.name};
  const auto* running = known_running(plan);
  for (const auto& [app, version] : plan.wanted) {
    if (!running) break;
    auto it = running->find(app);
    if (it == running->end() || it->second == version) continue;
    // A name that fails is_app_name is not put into a command to be typed; the hint sends the
    // person to the VM's config instead.
    if (!is_app_name(app)) return shown_command({"tavrel", "vm", "config", "show", plan.name});
    words.insert(words.end(), {"--app", app});
  }
  if (with_yes) words.emplace_back("--yes");
  return shown_command(words);
}

std::string needs_image_hint(const VmPlan& plan, const std::vector<std::string>& app_choices) {
  const std::string tag = plan.set ? plan.set->tag : app_set_tag(plan.variant, compute_app_set_hash(plan.wanted));
  // With choices made for this run only, the retry command must repeat them, or the next plan
  // would be made without them.
  if (!app_choices.empty() && plan.set) {
    const std::string again = with_app_choices({"tavrel", "vm", "plan", plan.name, "--check-registry"}, app_choices);
    if (plan.set->status == RegistryStatus::kMissing) {
      return "the registry has no image " + tag + " yet: " + kAsk + ", then retry: " + again;
    }
    if (plan.set->status == RegistryStatus::kFailed) {
      return "the registry could not be asked for " + tag + " (" + plan.set->why.value_or("") + "): tavrel login, then " + again;
    }
    return again;
  }
  const std::string out = std::string(kAsk) + ", then tavrel vm apply";
  // The fallback for a plan on which no registry check was attached: it offers the variant's
  // ordinary image first, as a newer one may already carry the applications.
  if (!plan.set || plan.set->status == RegistryStatus::kFound) {
    return shown_command({"tavrel", "vm", "pull", "--windows", plan.variant}) +
           " in case a newer image carries them; otherwise ask corvexa for a developers' VM image of " + plan.variant +
           " with these applications (needs_image), then pull it";
  }
  if (plan.set->status == RegistryStatus::kMissing) return "the registry has no image " + tag + " yet: " + out;
  if (plan.set->status == RegistryStatus::kNotAsked) {
    return shown_command({"tavrel", "vm", "plan", plan.name, "--check-registry"}) + " asks the registry for " + tag +
           "; " + shown_command({"tavrel", "vm", "apply", plan.name, "--yes"}) +
           " asks it too and pulls it when it is there; otherwise " + out;
  }
  return "the registry could not be asked for " + tag + " (" + plan.set->why.value_or("") +
         "): tavrel login, then tavrel vm plan --check-registry again; otherwise " + out;
}

// The single next step for each action, in words that can be typed. gate_vm_apply reuses it for
// most of its refusals, so a change here also shows up in error messages.
std::string plan_next_hint(const VmPlan& plan) {
  switch (plan.action) {
    case PlanAction::kNothing:
      if (newer_image_json(plan.freshness).is_null()) {
        return "nothing to do; choose with " + shown_command({"tavrel", "vm", "config", "set", plan.name}) +
               " --app APP=VERSION";
      }
      return "a newer image of " + plan.variant + " is published: " +
             shown_command({"tavrel", "vm", "recreate", plan.name, "--yes"}) + " pulls it and makes " + plan.name +
             " again from it (what was written inside the VM is lost; its name, config and site users' passwords are kept)";
    case PlanAction::kCreate:
    case PlanAction::kRecreate: return shown_command({"tavrel", "vm", "apply", plan.name, "--yes"});
    case PlanAction::kUpdateInPlace: return update_command_hint(plan, false);
    case PlanAction::kNeedsPull:
      // A found set can be pulled by its hash or left to apply. Without one, the variant's image
      // is pulled first and the plan made again, because only then can its applications be
      // compared.
      if (set_found(plan)) {
        return shown_command({"tavrel", "vm", "apply", plan.name, "--yes"}) + " (it pulls " + plan.set->tag + " first), or " +
               shown_command({"tavrel", "vm", "pull", "--windows", plan.variant, "--set", plan.set->hash});
      }
      return shown_command({"tavrel", "vm", "pull", "--windows", plan.variant}) + ", then " +
             shown_command({"tavrel", "vm", "plan", plan.name});
    case PlanAction::kNeedsImage: return needs_image_hint(plan, {});
    case PlanAction::kRefused: return shown_command({"tavrel", "vm", "config", "set", plan.name}) + " --memory GIB --cpus N";
  }
  return "";
}

json plan_result_json(const VmPlan& plan, const std::vector<std::string>& app_choices) {
  json data = plan_to_json(plan);
  if (app_choices.empty()) return data;
  // These are the actions the person could go on with right away. The hint becomes a "config set"
  // carrying the choices, as they exist only in this plan; a pull counts only if the set's image
  // was found.
  const bool pin = plan.action == PlanAction::kCreate || plan.action == PlanAction::kRecreate ||
                   plan.action == PlanAction::kUpdateInPlace || (plan.action == PlanAction::kNeedsPull && set_found(plan));
  if (pin) {
    data["next"] = with_app_choices({"tavrel", "vm", "config", "set", plan.name}, app_choices);
  } else if (plan.action == PlanAction::kNeedsImage) {
    data["next"] = needs_image_hint(plan, app_choices);
  }
  return data;
}

// Works from the JSON alone, not from a VmPlan, so it can print any object of that shape. A
// missing key reads as null through the helper, even several levels deep, and its line is left out
// or shown as a dash.
std::string render_plan_text(const json& plan) {
  auto at = [&](const json& object, const char* key) -> json {
    return object.is_object() && object.contains(key) ? object[key] : json(nullptr);
  };
  std::string text = text_or_empty(at(plan, "name")) + ": " + text_or_empty(at(plan, "action")) + "\n";
  struct Row {
    const char* key;
    const char* label;
    const char* unit;
  };
  for (const Row& row : {Row{"windows", "windows", ""}, Row{"memory_mib", "memory", " MiB"}, Row{"cpus", "cpus", " vCPUs"}}) {
    const json value = at(plan, row.key);
    if (!value.is_object()) continue;
    const json from = at(value, "from");
    const json to = at(value, "to");
    std::string shown = scalar_text(to) + row.unit;
    // The arrow appears only for a real change. Memory from 8192 to 16384 prints "8192 -> 16384
    // MiB"; the same value on both sides, or a new VM with null, prints the target alone.
    if (!from.is_null() && from != to) shown = scalar_text(from) + " -> " + shown;
    text += "  " + pad_right(row.label, 16) + " " + shown + "\n";
  }
  const json apps = at(plan, "apps");
  if (apps.is_array()) {
    for (const json& app : apps) {
      const json name = at(app, "app");
      std::string value;
      if (at(app, "downgrade") == json(true)) {
        value = recorded_or_dash(at(app, "from")) + " -> " + text_or_dash(at(app, "to")) +
                " (an older release: a downgrade, not an update)";
      } else if (at(app, "changes") == json(true)) {
        value = recorded_or_dash(at(app, "from")) + " -> " + text_or_dash(at(app, "to"));
      } else {
        value = text_or_dash(at(app, "to"));
      }
      text += "  " + pad_right(name.is_string() ? name.get<std::string>() : "-", 16) + " " + value + "\n";
    }
  }
  for (const char* key : {"keeps", "loses"}) {
    const std::string items = list_text(at(plan, key));
    if (!items.empty()) text += std::string(key) + ": " + items + "\n";
  }
  if (at(plan, "why").is_string()) text += "refused: " + text_or_empty(at(plan, "why")) + "\n";
  if (const json why = at(at(plan, "in_place"), "why"); why.is_string()) text += "not in place: " + text_or_empty(why) + "\n";
  if (at(plan, "needs_image").is_object()) text += "needs an image built for these applications and versions\n";
  if (const json pushed = at(at(at(plan, "image"), "newer"), "pushed_at"); pushed.is_string()) {
    text += "a newer image of its variant is published (" + text_or_empty(pushed) + ")\n";
  }
  const json set = at(plan, "set");
  if (const json registry = at(set, "registry"); registry.is_string()) {
    const std::string tag = text_or_empty(at(set, "tag"));
    const std::string word = text_or_empty(registry);
    if (word == "missing") {
      text += "the registry has no image of this set (" + tag + ")\n";
    } else if (word == "found") {
      text += "the registry has the image of this set: " + tag + "\n";
    } else if (at(set, "why").is_string()) {
      text += "the registry could not be asked for " + tag + ": " + text_or_empty(at(set, "why")) + "\n";
    } else {
      text += "the registry was not asked for " + tag + " (tavrel vm plan --check-registry asks it)\n";
    }
  }
  if (at(plan, "next").is_string()) text += "next: " + text_or_empty(at(plan, "next")) + "\n";
  return text;
}

// Decides whether apply may go on: true to do the work, false when there is nothing to do, and an
// error carrying the plan for the rest. Creating or recreating needs only "yes"; the other actions
// are stopped whatever was answered.
std::expected<bool, CommandError> gate_vm_apply(const VmPlan& plan, bool yes) {
  const std::string& name = plan.name;
  const std::string again =
      shown_command({"tavrel", "vm", "plan", name}) + ", then " + shown_command({"tavrel", "vm", "apply", name, "--yes"});
  switch (plan.action) {
    case PlanAction::kNothing: return false;
    case PlanAction::kCreate:
      if (yes) return true;
      return fail(gate_error(exit_code::kRefused, name + " would be created: not done without --yes", again, plan));
    case PlanAction::kRecreate:
      if (yes) return true;
      return fail(gate_error(exit_code::kRefused, name + " would be recreated: not done without --yes", again, plan));
    // "yes" does not help here on purpose of the message below: apply makes the VM anew, so the
    // person is sent to the update command, which the plan's hint spells out.
    case PlanAction::kUpdateInPlace:
      return fail(gate_error(exit_code::kRefused,
                             name + " changes only application versions and is enrolled in the ov fleet: apply would make "
                                    "it again and lose its data",
                             plan_next_hint(plan), plan));
    case PlanAction::kNeedsPull:
      // With --yes the set's image was pulled before the gate and the plan made again over it: a
      // plan that still needs a pull has no image here to make the VM from.
      if (set_found(plan) && !yes) {
        return fail(gate_error(exit_code::kRefused,
                               name + " would be made from " + plan.set->tag + ", pulled first: not done without --yes",
                               again, plan));
      }
      return fail(gate_error(exit_code::kIncomplete,
                             "the image " + plan.variant + " is not pulled here: its applications cannot be told",
                             plan_next_hint(plan), plan));
    // The wanted applications are listed in the message itself, such as "a 1.2, b 3.0", so the
    // person can see what to ask for without opening the attached plan.
    case PlanAction::kNeedsImage: {
      std::vector<std::string> list;
      for (const auto& [app, version] : plan.wanted) list.push_back(app + " " + version);
      return fail(gate_error(exit_code::kIncomplete,
                             "no image here carries the applications wanted for " + name + " (the pulled " + plan.variant +
                                 " has others): it needs an image built for " + joined(list, ", "),
                             plan_next_hint(plan), plan));
    }
    case PlanAction::kRefused:
      return fail(gate_error(exit_code::kUsage, plan.refusal, plan_next_hint(plan), plan));
  }
  return false;
}

}  // namespace tavrel
