// The texts of `vm up` and `vm apply`.

#include "cli/src/vm/core/vm_texts.hpp"

#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/services/hypervisor/guest_text.hpp"
#include "cli/src/vm/core/vm_records.hpp"

namespace tavrel {

using nlohmann::json;

namespace {

// Builds the answers' human texts from JSON without throwing on members that are missing or have
// another type. `member` gives a shared null for whatever is not there, so lookups can be nested,
// and `text_of` turns what is not a string into a fallback. The null is static because a reference
// to it is returned. `up_text` joins its lines in a fixed order and ends with `eph_text`;
// `apply_text` hands over to one of two renderers.
const json& member(const json& j, const char* key) {
  static const json kNull;
  if (!j.is_object()) return kNull;
  auto it = j.find(key);
  return it == j.end() ? kNull : *it;
}

// The fallback replaces a missing or non-string member, not an empty string. Text that is present
// goes through `one_line`.
std::string text_of(const json& j, const char* key, std::string fallback = {}) {
  const json& m = member(j, key);
  return m.is_string() ? one_line(m.get_ref<const std::string&>()) : fallback;
}

}  // namespace

// The numbers are dumped as JSON, so a missing one shows as "null" in the line.
std::string up_text(const json& data, std::string_view site_section) {
  std::string out = text_of(data, "name") + " is up (" + text_of(data, "hypervisor") + ", " +
                    member(data, "memory_mib").dump() + " MiB, " + member(data, "cpus").dump() + " vCPUs), address " +
                    text_of(data, "ipv4", "unknown yet (tavrel vm list)") + "\n";
  if (const json& apps = member(data, "apps"); apps.is_object()) {
    for (const auto& [app, version] : apps.items()) {
      // An app whose version is not a string keeps its row, with nothing after the padded name.
      out += "  " + pad_right(app, 16) + " " + (version.is_string() ? recorded_version_line(version.get_ref<const std::string&>()) : std::string()) + "\n";
    }
  }
  const json& labels = member(data, "labels");
  out += "Logs go to the lab as owner " + text_of(labels, "owner") + " environment " + text_of(labels, "environment") +
         ": " + text_of(data, "logs") + "\n";
  out += site_section;
  // A missing "ov" yields an empty outcome and so no line; any outcome but "updated" is silent
  // too.
  if (const json& ov = member(data, "ov"); text_of(ov, "outcome") == "updated") {
    out += "ov in the VM updated from " + text_of(ov, "from") + " to " + text_of(ov, "to") + "\n";
  }
  out += eph_text(member(data, "eph"));
  return out;
}

std::string eph_text(const json& eph) {
  const std::string state = text_of(eph, "state");
  if (state == "failed") {
    return "ov fleet: not enrolled (" + text_of(eph, "error") + "); " + text_of(eph, "next") + "\n";
  }
  if (state == "enrolled") {
    std::string line = "ov fleet: " + text_of(eph, "host") + " in eph (" + text_of(eph, "action") + ")";
    // The computer's old name is the guest's word.
    if (const auto from = GuestReader::text_member(member(eph, "renamed"), "from")) {
      line += "; the computer " + quote_guest_line(*from) + " renamed after it";
    }
    return line + "\n";
  }
  // Any other state, or a value that is no object, adds nothing, so `up_text` can append the
  // result without a check.
  return {};
}

std::string apply_text(const json& data, const std::function<std::string(const json&)>& plan_text,
                       const std::function<std::string(const json&)>& vm_text) {
  const json& applied = member(data, "applied");
  // The type is tested first because `get<bool>` throws on anything but a boolean. Exactly one
  // renderer is called, with null if its member is missing.
  if (applied.is_boolean() && applied.get<bool>()) return vm_text(member(data, "vm"));
  return plan_text(member(data, "plan"));
}

}  // namespace tavrel
