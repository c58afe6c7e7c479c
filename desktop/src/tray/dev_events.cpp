#include "desktop/src/tray/dev_events.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "cli/src/base/text/utf8.hpp"

namespace tavrel::desktop {
namespace {

constexpr std::size_t kMaxAddressBytes = 2048;
constexpr std::size_t kMaxTestUserBytes = 128;
constexpr std::size_t kMaxListed = 64;
constexpr std::size_t kMaxConflicts = 18;
constexpr std::size_t kMaxLineChars = 4096;
constexpr std::int64_t kMaxSkipped = 9'999'999;

constexpr std::array<std::string_view, 17> kAgentFiles = {
    "AGENTS.md",          "CLAUDE.md",          "GEMINI.md",        "QWEN.md",           ".mcp.json",
    ".codex/config.toml", ".gemini/settings.json", ".cursor/mcp.json", ".omp/mcp.json",  ".pi/mcp.json",
    ".amp/settings.json", ".factory/mcp.json",  ".grok/config.toml", ".kimi-code/mcp.json", ".qwen/settings.json",
    "opencode.json",      "opencode.jsonc"};
constexpr std::array<std::string_view, 10> kUnsupportedAgents = {"agy",  "pi",   "copilot", "amp",    "droid",
                                                                 "grok", "kimi", "qwen",    "hermes", "pellow"};
constexpr std::array<std::string_view, 5> kStageKeys = {"dev.clone", "dev.route", "dev.start", "dev.toolchain",
                                                        "dev.dependencies"};

const nlohmann::json kNull;

const nlohmann::json& member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

template <std::size_t N>
bool one_of(const nlohmann::json& value, const std::array<std::string_view, N>& texts) {
  return value.is_string() && std::find(texts.begin(), texts.end(), value.get_ref<const std::string&>()) != texts.end();
}

bool in(const nlohmann::json& value, std::initializer_list<std::string_view> texts) {
  return value.is_string() && std::find(texts.begin(), texts.end(), value.get_ref<const std::string&>()) != texts.end();
}

bool is_test_user(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const std::string& text = value.get_ref<const std::string&>();
  return text.size() <= kMaxTestUserBytes && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '@' || c == '-';
         });
}

nlohmann::json address_or_null(const nlohmann::json& value) {
  const auto address = check_dev_address(value);
  return address ? nlohmann::json(*address) : nlohmann::json();
}

// The event a line makes, or null.
nlohmann::json dev_event(const std::string& key, const nlohmann::json& args) {
  if (key == "dev.service") {
    const auto service = check_service_name(member(args, "service"));
    const nlohmann::json& state = member(args, "state");
    if (!service || !in(state, {"starting", "running", "stopped", "failed", "site"})) return nullptr;
    return {{"service", *service}, {"state", state}, {"url", address_or_null(member(args, "url"))}};
  }
  if (key == "dev.ready") {
    const nlohmann::json& services = member(args, "services");
    const nlohmann::json& users = member(args, "test_users");
    if (!services.is_array() || !users.is_array() || services.size() > kMaxListed || users.size() > kMaxListed) {
      return nullptr;
    }
    nlohmann::json kept_services = nlohmann::json::array();
    for (const nlohmann::json& entry : services) {
      if (!entry.is_object()) continue;
      if (const auto service = check_service_name(member(entry, "service"))) {
        kept_services.push_back({{"service", *service}, {"url", address_or_null(member(entry, "url"))}});
      }
    }
    nlohmann::json kept_users = nlohmann::json::array();
    for (const nlohmann::json& user : users) {
      if (is_test_user(user)) kept_users.push_back(user);
    }
    return {{"services", kept_services}, {"test_users", kept_users}};
  }
  if (key == "dev.agents") {
    const nlohmann::json& conflicts = member(args, "conflicts");
    if (!conflicts.is_array() || conflicts.size() >= kMaxConflicts) return nullptr;
    nlohmann::json files = nlohmann::json::array();
    for (const nlohmann::json& file : conflicts) {
      if (one_of(file, kAgentFiles)) files.push_back(file);
    }
    nlohmann::json unsupported = nlohmann::json::array();
    if (const nlohmann::json& agents = member(args, "unsupported"); agents.is_array()) {
      for (const nlohmann::json& agent : agents) {
        if (one_of(agent, kUnsupportedAgents)) unsupported.push_back(agent);
      }
    }
    return {{"conflicts", files},
            {"unsupported", unsupported},
            {"codex", member(args, "codex") == true},
            {"claude", member(args, "claude") == true}};
  }
  if (key == "dev.defender") {
    if (member(args, "state") != "scanned") return nullptr;
    return {{"state", "scanned"}};
  }
  if (std::find(kStageKeys.begin(), kStageKeys.end(), key) != kStageKeys.end()) {
    const nlohmann::json& state = member(args, "state");
    const nlohmann::json& service = member(args, "service");
    if (!in(state, {"started", "done", "failed"})) return nullptr;
    if (service.is_null()) return {{"state", state}, {"service", nullptr}};
    const auto name = check_service_name(service);
    if (!name) return nullptr;
    return {{"state", state}, {"service", *name}};
  }
  return nullptr;
}

std::string text_of(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Removes entry `at` from a list and its kept texts.
void erase_at(std::vector<nlohmann::json>& values, std::vector<std::string>& texts, std::size_t at) {
  if (texts.size() == values.size()) texts.erase(texts.begin() + static_cast<std::ptrdiff_t>(at));
  values.erase(values.begin() + static_cast<std::ptrdiff_t>(at));
}

void append(std::vector<nlohmann::json>& values, std::vector<std::string>& texts, nlohmann::json value) {
  if (texts.size() == values.size()) {
    texts.push_back(text_of(value));
  } else {
    texts.clear();
  }
  values.push_back(std::move(value));
}

bool same_service(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.is_string() != b.is_string()) return false;
  return !a.is_string() || a == b;
}

void store_event(DevEvents& dev, const std::string& key, nlohmann::json args) {
  const nlohmann::json service = member(args, "service");
  if (key == "dev.service" && args.at("state") == "stopped") {
    for (const nlohmann::json& event : dev.events) {
      if (event.at("key") == key && member(event.at("args"), "service") == service &&
          member(event.at("args"), "state") == "failed") {
        return;
      }
    }
  }
  for (std::size_t i = dev.events.size(); i-- > 0;) {
    const nlohmann::json& event = dev.events[i];
    if (event.at("key") == key && same_service(member(event.at("args"), "service"), service)) {
      erase_at(dev.events, dev.event_texts, i);
    }
  }
  if (dev.events.size() >= kDevEventLimit) erase_at(dev.events, dev.event_texts, 0);
  append(dev.events, dev.event_texts, {{"key", key}, {"args", std::move(args)}});
}

// The service a log entry names; "" (no service name is empty) when it names none.
std::string log_service(const nlohmann::json& entry) {
  const nlohmann::json& service = member(member(entry, "args"), "service");
  return service.is_string() ? service.get<std::string>() : std::string();
}

void store_log(DevEvents& dev, nlohmann::json entry) {
  std::string service = log_service(entry);
  // Each service's count is kept beside the entries, so that a line does not look into all of
  // them; it is counted again when the list was changed some other way.
  if (dev.log_counted != dev.logs.size()) {
    dev.log_counts.clear();
    for (const nlohmann::json& log : dev.logs) ++dev.log_counts[log_service(log)];
    dev.log_counted = dev.logs.size();
  }
  std::size_t& count = dev.log_counts[service];
  std::optional<std::size_t> drop;
  if (count >= kDevServiceLogLimit) {
    for (std::size_t i = 0; i < dev.logs.size() && !drop; ++i) {
      if (log_service(dev.logs[i]) == service) drop = i;
    }
  } else if (dev.logs.size() >= kDevLogLimit) {
    drop = 0;
  }
  if (drop) {
    const auto dropped = dev.log_counts.find(log_service(dev.logs[*drop]));
    if (--dropped->second == 0 && dropped->first != service) dev.log_counts.erase(dropped);
    erase_at(dev.logs, dev.log_texts, *drop);
    --dev.log_counted;
  }
  ++count;
  ++dev.log_counted;
  append(dev.logs, dev.log_texts, std::move(entry));
}

nlohmann::json log_entry(const nlohmann::json& args) {
  const auto service = check_service_name(member(args, "service"));
  const nlohmann::json& stream = member(args, "stream");
  const nlohmann::json& line = member(args, "line");
  if (!service || !in(stream, {"stdout", "stderr"}) || !line.is_string()) return nullptr;
  const nlohmann::json& skipped = member(args, "skipped");
  std::int64_t kept = 0;
  if (skipped.is_number_unsigned()) {
    kept = static_cast<std::int64_t>(std::min<std::uint64_t>(skipped.get<std::uint64_t>(), kMaxSkipped));
  } else if (skipped.is_number_integer()) {
    kept = std::clamp<std::int64_t>(skipped.get<std::int64_t>(), 0, kMaxSkipped);
  }
  return {{"key", "dev.log"},
          {"args",
           {{"service", *service},
            {"stream", stream},
            {"line", std::string(first_utf8_chars(line.get_ref<const std::string&>(), kMaxLineChars))},
            {"skipped", kept}}}};
}

}  // namespace

std::optional<std::string> check_service_name(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 64) return std::nullopt;
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
  return plain ? std::optional(text) : std::nullopt;
}

std::optional<std::string> check_dev_address(const nlohmann::json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  if (text.size() > kMaxAddressBytes || has_control_character(text)) return std::nullopt;
  if (std::any_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\\'; })) return std::nullopt;
  constexpr std::string_view kScheme = "https://";
  if (text.size() < kScheme.size()) return std::nullopt;
  std::string scheme = text.substr(0, kScheme.size());
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  if (scheme != kScheme) return std::nullopt;
  const std::string rest = text.substr(kScheme.size());
  if (rest.find_first_of("?#") != std::string::npos) return std::nullopt;
  const std::size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  const std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  std::transform(authority.begin(), authority.end(), authority.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  // The port part: digits only, the default one left out.
  const std::size_t colon = authority.rfind(':');
  if (colon != std::string::npos && authority.find(']', colon) == std::string::npos) {
    const std::string port = authority.substr(colon + 1);
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    authority.resize(colon);
    if (!port.empty()) {
      const unsigned long number = std::stoul(port);
      if (number > 65535) return std::nullopt;
      if (number != 443) authority += ":" + std::to_string(number);
    }
  }
  if (authority.empty()) return std::nullopt;
  return "https://" + authority + path;
}

void apply_dev_line(Task& task, const nlohmann::json& line) {
  if (!task.dev || !line.is_object()) return;
  if (const nlohmann::json& key = member(line, "key"); key.is_string()) {
    const std::string& name = key.get_ref<const std::string&>();
    const nlohmann::json& args = member(line, "args");
    if (name == "dev.log") {
      if (nlohmann::json entry = log_entry(args); !entry.is_null()) store_log(*task.dev, std::move(entry));
    } else if (nlohmann::json event = dev_event(name, args); !event.is_null()) {
      store_event(*task.dev, name, std::move(event));
    }
  }
  if (member(line, "type") == "warning" && member(line, "message").is_string()) {
    push_task_log(task, member(line, "message").get_ref<const std::string&>());
  }
}

}  // namespace tavrel::desktop
