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

}  // namespace tavrel::installers
