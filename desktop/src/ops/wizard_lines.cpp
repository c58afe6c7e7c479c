#include "desktop/src/ops/wizard_lines.hpp"

#include "cli/src/base/records/json_parse.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/ops/wizard_plan.hpp"

namespace tavrel::desktop {
namespace {

using Json = nlohmann::json;

// The member of an answer, null when it has none.
const Json& field(const Json& v, std::string_view key) { return records::member_or_null(v, key); }

std::optional<std::string> first_string(const Json& data, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (const Json& v = field(data, key); v.is_string()) return v.get<std::string>();
  }
  return std::nullopt;
}

}  // namespace

std::optional<Json> read_setup_lines(const Json& line) {
  const Json& type = field(line, "type");
  if (!type.is_string()) return std::nullopt;
  const std::string t = type.get<std::string>();
  const Json& message = field(line, "message");
  if (t == "step") {
    const Json& name = field(line, "name");
    if (name.is_string()) {
      const auto group = step_group(name.get<std::string>());
      return Json{{"kind", "step"},          {"name", name},
                  {"state", field(line, "state")}, {"group", group ? Json(*group) : Json(nullptr)},
                  {"key", field(line, "key")},     {"args", field(line, "args")},
                  {"message", message}};
    }
    return Json{{"kind", "note"}, {"key", field(line, "key")}, {"args", field(line, "args")}, {"message", message}};
  }
  if (t == "action") {
    const Json& data = field(line, "data");
    auto url = first_string(data, {"verification_uri_complete", "verification_uri", "url"});
    if (!url || !check_https_address(*url)) return std::nullopt;
    if (field(data, "kind") == "device_code") {
      return Json{{"kind", "signin"},
                  {"url", *url},
                  {"user_code", field(data, "user_code")},
                  {"expires_in", field(data, "expires_in")},
                  {"message", message}};
    }
    return Json{{"kind", "browser"}, {"url", *url}, {"key", field(data, "key")}, {"opened", field(data, "opened")},
                {"message", message}};
  }
  if (t == "warning") return Json{{"kind", "warning"}, {"message", message}};
  if (t == "progress") {
    Json event{{"kind", "progress"}, {"message", message}};
    for (std::string_view key : {"id", "phase", "done", "total", "rate", "key", "args"}) event[key] = field(line, key);
    return event;
  }
  if (t == "admin_plan") return Json{{"kind", "admin"}, {"admin", field(line, "admin")}, {"message", message}};
  return std::nullopt;
}

void on_setup_line(SetupLineContext& context, const Json& line) {
  auto event = read_setup_lines(line);
  if (!event) return;
  const Json& kind = (*event)["kind"];
  const bool wants_open = kind == "signin" || (kind == "browser" && (*event)["opened"] != true);
  if (wants_open && (*event)["url"].is_string() && context.open) {
    (*event)["opened"] = context.open((*event)["url"].get<std::string>()).has_value();
  }
  if (kind == "step") {
    std::lock_guard lock(context.mutex);
    context.steps.push_back(*event);
  }
  if (context.emit) context.emit(*event);
}

void on_site_line(const WizardEmit& emit, const Json& line) {
  if (auto event = read_setup_lines(line); event && emit) emit(*event);
}

void open_signin_page(SigninPageContext& context, const Json& line) {
  if (field(line, "type") != "action") return;
  auto url = first_string(field(line, "data"), {"verification_uri_complete", "verification_uri"});
  if (!url) return;
  std::optional<std::string> outcome;
  if (auto checked = check_https_address(*url); !checked) {
    outcome = checked.error();
  } else if (context.open) {
    if (auto opened = context.open(*url); !opened) outcome = opened.error();
  }
  std::lock_guard lock(context.mutex);
  context.outcome = std::move(outcome);
}

}  // namespace tavrel::desktop
