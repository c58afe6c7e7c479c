#pragma once
// The human texts of the answers of `vm up` and `vm apply`, built from the answer's data alone so
// that they show what the JSON says.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrel {

/// The text of a `vm up` answer: the VM's line, its applications, the logs line, then
/// `site_section` (the site's own lines, which the site steps render), the fleet agent's update
/// and the enrolment line.
std::string up_text(const nlohmann::json& data, std::string_view site_section = {});

/// The enrolment line of an "eph" member, or the empty text.
std::string eph_text(const nlohmann::json& eph);

/// The text of a `vm apply` answer: the made VM's text (`vm_text` of its "vm", the up text with
/// its site's lines) when it was applied, else the plan's text as `plan_text` renders it.
std::string apply_text(const nlohmann::json& data, const std::function<std::string(const nlohmann::json&)>& plan_text,
                       const std::function<std::string(const nlohmann::json&)>& vm_text);

}  // namespace tavrel
