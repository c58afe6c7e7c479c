#pragma once
// The reading rules the installers family's texts share; private to the family.

#include <string>

#include <nlohmann/json.hpp>

namespace tavrel::installers {

/// The member `key` of an object; null for an absent member or a value that is no object.
const nlohmann::json& member(const nlohmann::json& value, const char* key);
/// `json_value_text` of a value, and of a member.
std::string vt(const nlohmann::json& value);
std::string vt(const nlohmann::json& value, const char* key);
/// Whether the member is a text; and that text on one line.
bool is_text(const nlohmann::json& value, const char* key);
std::string text(const nlohmann::json& value, const char* key);
/// The text elements of an array joined with ", "; empty for anything else.
std::string join_text_values(const nlohmann::json& values);
/// "FAILED", "BUILDING", "NOT PUBLISHED", else the state's value text.
std::string installer_state_label(const nlohmann::json& state);

}  // namespace tavrel::installers
