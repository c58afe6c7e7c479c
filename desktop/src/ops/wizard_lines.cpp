#include "desktop/src/ops/wizard_lines.hpp"

#include <algorithm>
#include <array>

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

namespace {

const Json kNull;

// The members of a line read in the order of their names (the order the line keeps them in),
// so that each is looked at once: every key asked comes after the ones asked before.
class LineMembers {
 public:
  explicit LineMembers(const Json& line) {
    if (!line.is_object()) return;
    members_ = &line.get_ref<const Json::object_t&>();
    at_ = members_->begin();
  }
  const Json& take(const char* key) {
    if (members_ == nullptr) return kNull;
    while (at_ != members_->end() && at_->first < key) ++at_;
    return at_ != members_->end() && at_->first == key ? at_->second : kNull;
  }

 private:
  const Json::object_t* members_ = nullptr;
  Json::object_t::const_iterator at_;
};

// Writes an event's members in place: a member already there with the same value is left as it
// is, so that the event kept from the line before costs nothing where the lines agree (a long
// download's kind, id, phase and total). Set in the order of their names, the members are found
// without a search. Members that this line did not set go at the end.
class EventWriter {
 public:
  explicit EventWriter(Json& event) : event_(event) {
    if (!event_.is_object()) event_ = Json::object();
    members_ = &event_.get_ref<Json::object_t&>();
    next_ = members_->begin();
  }
  void set(const char* key, const Json& value) {
    const auto it = find(key);
    if (it == members_->end()) {
      next_ = std::next(members_->emplace_hint(next_, key, value));
    } else {
      if (it->second != value) it->second = value;
      next_ = std::next(it);
    }
    keys_[count_++] = key;
  }
  void set_text(const char* key, std::string_view text) {
    const auto it = find(key);
    if (it == members_->end()) {
      next_ = std::next(members_->emplace_hint(next_, key, Json(text)));
    } else {
      if (!it->second.is_string() || it->second.get_ref<const std::string&>() != text) it->second = Json(text);
      next_ = std::next(it);
    }
    keys_[count_++] = key;
  }
  void finish() {
    if (members_->size() == count_) return;
    for (auto it = members_->begin(); it != members_->end();) {
      const bool kept = std::any_of(keys_.begin(), keys_.begin() + static_cast<std::ptrdiff_t>(count_),
                                    [&](const char* key) { return it->first == key; });
      it = kept ? std::next(it) : members_->erase(it);
    }
  }

 private:
  Json::object_t::iterator find(const char* key) {
    if (next_ != members_->end() && next_->first == key) return next_;
    return members_->find(key);
  }
  Json& event_;
  Json::object_t* members_;
  Json::object_t::iterator next_;
  std::array<const char*, 12> keys_{};
  std::size_t count_ = 0;
};

}  // namespace

bool fill_setup_event(Json& event, const Json& line) {
  const Json& type = field(line, "type");
  if (!type.is_string()) return false;
  const std::string& t = type.get_ref<const std::string&>();
  if (t == "action") {
    const Json& data = field(line, "data");
    auto url = first_string(data, {"verification_uri_complete", "verification_uri", "url"});
    if (!url || !check_https_address(*url)) return false;
    EventWriter w(event);
    LineMembers from(data);
    if (field(data, "kind") == "device_code") {
      w.set("expires_in", from.take("expires_in"));
      w.set_text("kind", "signin");
      w.set("message", field(line, "message"));
      w.set_text("url", *url);
      w.set("user_code", from.take("user_code"));
    } else {
      w.set("key", from.take("key"));
      w.set_text("kind", "browser");
      w.set("message", field(line, "message"));
      w.set("opened", from.take("opened"));
      w.set_text("url", *url);
    }
    w.finish();
    return true;
  }
  if (t != "step" && t != "warning" && t != "progress" && t != "admin_plan") return false;
  // Each kind's members in the order of their names.
  EventWriter w(event);
  LineMembers from(line);
  if (t == "step") {
    const Json& name = field(line, "name");
    if (name.is_string()) {
      const auto group = step_group(name.get_ref<const std::string&>());
      w.set("args", from.take("args"));
      if (group) {
        w.set_text("group", *group);
      } else {
        w.set("group", kNull);
      }
      w.set("key", from.take("key"));
      w.set_text("kind", "step");
      w.set("message", from.take("message"));
      w.set("name", name);
      w.set("state", from.take("state"));
    } else {
      w.set("args", from.take("args"));
      w.set("key", from.take("key"));
      w.set_text("kind", "note");
      w.set("message", from.take("message"));
    }
  } else if (t == "progress") {
    w.set("args", from.take("args"));
    w.set("done", from.take("done"));
    w.set("id", from.take("id"));
    w.set("key", from.take("key"));
    w.set_text("kind", "progress");
    w.set("message", from.take("message"));
    w.set("phase", from.take("phase"));
    w.set("rate", from.take("rate"));
    w.set("total", from.take("total"));
  } else if (t == "warning") {
    w.set_text("kind", "warning");
    w.set("message", from.take("message"));
  } else {
    w.set("admin", from.take("admin"));
    w.set_text("kind", "admin");
    w.set("message", from.take("message"));
  }
  w.finish();
  return true;
}

std::optional<Json> read_setup_lines(const Json& line) {
  Json event;
  if (!fill_setup_event(event, line)) return std::nullopt;
  return event;
}

void on_setup_line(SetupLineContext& context, const Json& line) {
  // A long run's step and progress lines each refill the event kept from the line of their type
  // before; the rare other lines get their own.
  const Json& type = field(line, "type");
  const std::string_view t = type.is_string() ? std::string_view(type.get_ref<const std::string&>()) : std::string_view();
  Json other;
  Json& event = t == "progress" ? context.progress_event : t == "step" ? context.step_event : other;
  if (!fill_setup_event(event, line)) return;
  const std::string& kind = field(event, "kind").get_ref<const std::string&>();
  const bool wants_open = kind == "signin" || (kind == "browser" && field(event, "opened") != true);
  if (wants_open && field(event, "url").is_string() && context.open) {
    event["opened"] = context.open(field(event, "url").get<std::string>()).has_value();
  }
  if (kind == "step") {
    // The name and state are all the failed step needs: the last failed one is kept, and the
    // last one after it.
    const auto is_fail = [](const Json& s) {
      const Json& state = field(s, "state");
      return state.is_string() && state.get_ref<const std::string&>() == "fail";
    };
    const bool failed = is_fail(event);
    std::lock_guard lock(context.mutex);
    Json& kept = context.steps;
    const std::size_t at = !failed && !kept.empty() && is_fail(kept[0]) ? 1 : 0;
    if (kept.size() > at + 1) kept.erase(at + 1);
    if (kept.size() == at) kept.push_back(Json::object());
    EventWriter slot(kept[at]);
    LineMembers from(event);
    slot.set("name", from.take("name"));
    slot.set("state", from.take("state"));
    slot.finish();
  }
  if (context.emit) context.emit(event);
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
