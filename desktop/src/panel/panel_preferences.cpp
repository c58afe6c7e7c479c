// The Settings page's VM defaults and the Tools page's web tools.

#include <algorithm>
#include <array>

#include "cli/src/base/output/command_error.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/panel/panel_ops.hpp"

namespace tavrel::desktop {
namespace {

// Reads a count whether the JSON holds it unsigned, as the parser stores 8, or signed, as a C++
// int literal does. A negative number, a fraction, a text or null gives none, which sends the
// caller on to its next source.
std::optional<std::uint64_t> non_negative(const nlohmann::json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// "vm-image:2025" gives "2025"; "vm-image" alone lacks the colon and gives none.
std::optional<std::string> variant_of_component(const nlohmann::json& component) {
  const auto& id = member_of(component, "id");
  if (!id.is_string()) return std::nullopt;
  constexpr std::string_view kPrefix = "vm-image:";
  const std::string& text = id.get_ref<const std::string&>();
  if (!text.starts_with(kPrefix)) return std::nullopt;
  return text.substr(kPrefix.size());
}

// The order of `tools` is the order the page shows them in. The views point at string literals, so
// they outlive every use.
struct ToolGroup {
  std::string_view id;
  std::vector<std::string_view> tools;
};

// The array's order is the order of the groups in the answer. An index equal to its size stands
// for "other", so code that walks the groups goes one step past the end.
const std::array<ToolGroup, 4>& tool_groups() {
  static const std::array<ToolGroup, 4> groups = {{
      {"portal", {"develop", "operate"}},
      {"code", {"gitlab", "board", "fleet", "ruriva", "errors"}},
      {"operations", {"grafana", "vault", "admin", "people", "sso"}},
      {"account", {"account", "netbird", "docs", "get"}},
  }};
  return groups;
}

}  // namespace

// Each field is chosen on its own, so memory may come from `desired` while the CPUs come from
// `current`. A missing or misshapen half reads as null through member_of and simply falls through.
// Every key is set, with null when neither half has a usable value.
nlohmann::json shape_vm_defaults(const nlohmann::json& data, const std::optional<nlohmann::json>& components) {
  const auto& desired = member_of(data, "desired");
  const auto& current = member_of(data, "current");
  nlohmann::json view = {{"name", member_of(data, "name")}};
  if (auto gib = non_negative(member_of(desired, "memory_gib"))) {
    view["memory_gib"] = *gib;
  } else if (auto mib = non_negative(member_of(current, "memory_mib"))) {
    // Adding 1023 before the division rounds up: 6000 MiB gives 7023 / 1024 = 6 and 1025 gives 2,
    // while an exact 16384 stays 16.
    view["memory_gib"] = (*mib + 1023) / 1024;
  } else {
    view["memory_gib"] = nullptr;
  }
  if (auto cpus = non_negative(member_of(desired, "cpus"))) {
    view["cpus"] = *cpus;
  } else if (auto now = non_negative(member_of(current, "cpus"))) {
    view["cpus"] = *now;
  } else {
    view["cpus"] = nullptr;
  }
  const auto& wanted = member_of(desired, "variant");
  const auto& running = member_of(current, "variant");
  view["variant"] = wanted.is_string() ? wanted : running.is_string() ? running : nlohmann::json();
  std::vector<std::string> variants;
  // Keeps the first place of a repeated variant, so the order of the calls below is the order
  // offered.
  const auto add = [&](const std::string& v) {
    if (std::find(variants.begin(), variants.end(), v) == variants.end()) variants.push_back(v);
  };
  // The VM's own variants go in before the images, so both are offered even when no listing names
  // them. Running "2022" with "2025" wanted gives ["2022", "2025"].
  if (running.is_string()) add(running.get<std::string>());
  if (wanted.is_string()) add(wanted.get<std::string>());
  // A listing it cannot read adds nothing, as a listing that did not answer.
  if (components) {
    if (const auto list = answer_list(*components, "components", "id", true)) {
      for (const auto& component : *list) {
        if (auto v = variant_of_component(component)) add(*v);
      }
    }
  }
  // With nothing added this is an empty array, not null.
  view["variants"] = variants;
  return view;
}

std::optional<std::string> choose_tool_address(const nlohmann::json& link) {
  const auto& url = member_of(link, "url");
  if (!url.is_string() || !check_https_address(url.get<std::string>())) return std::nullopt;
  std::string_view base = url.get_ref<const std::string&>();
  while (base.ends_with('/')) base.remove_suffix(1);
  const auto& sso = member_of(link, "sso_url");
  if (sso.is_string() && check_https_address(sso.get<std::string>())) {
    const std::string& text = sso.get_ref<const std::string&>();
    // Only a sign-in on the tool's own site, below its address.
    if (text.size() > base.size() && text.starts_with(base) && (text[base.size()] == '/' || text[base.size()] == '?')) {
      return text;
    }
  }
  return url.get<std::string>();
}

namespace {

// A kept tool with its group (the table's place, or the table's size for "other") and its rank
// in that group.
struct ShapedTool {
  std::size_t group;
  std::size_t rank;
  nlohmann::json tool;
};

// One link as the page's tool, or nothing: no usable id or address, or not meant for this person.
std::optional<ShapedTool> shape_tool(const nlohmann::json& link, bool admin) {
  const auto& id = member_of(link, "id");
  if (!id.is_string() || id.get_ref<const std::string&>().empty()) return std::nullopt;
  auto address = choose_tool_address(link);
  if (!address) return std::nullopt;
  const std::string& name = id.get_ref<const std::string&>();
  const auto& audience = member_of(link, "audience");
  if (!admin) {
    // A readable audience decides alone: ["admin", "operator"] lets an ordinary person see even
    // "sso". Without one, the three names in the other branch are held back instead.
    if (const auto listed = read_list(audience, Members::texts())) {
      // The emptiness test is needed because all_of is true of an empty list, which would hide a
      // tool that names no audience.
      const bool only_admins = !listed->empty() && std::all_of(listed->begin(), listed->end(),
                                                               [](const nlohmann::json& a) { return a == "admin"; });
      if (only_admins) return std::nullopt;
    } else if (name == "admin" || name == "people" || name == "sso") {
      return std::nullopt;
    }
  }
  const auto& groups = tool_groups();
  // Starts out in "other" with rank 0; the search below overwrites both when the table knows the
  // id. A missing name or description goes to the page as null.
  ShapedTool shaped{groups.size(), 0, {{"id", name}, {"url", *address}, {"name", member_of(link, "name")},
                                       {"description", member_of(link, "description")}, {"audience", audience}}};
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& ids = groups[g].tools;
    if (auto at = std::find(ids.begin(), ids.end(), name); at != ids.end()) {
      shaped.group = g;
      shaped.rank = static_cast<std::size_t>(at - ids.begin());
      break;
    }
  }
  return shaped;
}

// One group's tools, by rank; equal ranks (and every tool of "other") keep the links' order.
nlohmann::json group_tools(const std::vector<ShapedTool>& shaped, std::size_t group) {
  // Pointers into `shaped`, which stays unchanged while they are in use, spare copying the tools
  // before the sort.
  std::vector<const ShapedTool*> in_group;
  for (const auto& s : shaped) {
    if (s.group == group) in_group.push_back(&s);
  }
  std::stable_sort(in_group.begin(), in_group.end(), [](const ShapedTool* a, const ShapedTool* b) { return a->rank < b->rank; });
  nlohmann::json tools = nlohmann::json::array();
  for (const ShapedTool* s : in_group) tools.push_back(s->tool);
  return tools;
}

}  // namespace

std::expected<nlohmann::json, std::string> list_tools(const nlohmann::json& data, bool admin) {
  const auto& groups = tool_groups();
  std::vector<ShapedTool> shaped;
  // Without links the answer has no groups. A link that is no object ends the whole call with a
  // failure.
  for (const auto& link : TAVREL_TRY(read_list_or_none(member_of(data, "links"), Members::objects()))) {
    // An audience it cannot read is no answer: a tool meant for administrators is never shown to others on a guess.
    if (const auto& audience = member_of(link, "audience"); !audience.is_null() && !holds_list(audience, Members::texts())) {
      // This holds for administrators too, although shape_tool would not look at the audience for
      // them.
      return std::unexpected(std::string(kUnexpectedAnswer));
    }
    if (auto tool = shape_tool(link, admin)) shaped.push_back(std::move(*tool));
  }
  nlohmann::json answer = nlohmann::json::array();
  // The last round, with g equal to the table's size, collects "other"; the choice of the id below
  // keeps that round from reading past the table.
  for (std::size_t g = 0; g <= groups.size(); ++g) {
    nlohmann::json tools = group_tools(shaped, g);
    // A group with nothing to show is left out, so the page gets no empty heading.
    if (tools.empty()) continue;
    answer.push_back({{"id", g < groups.size() ? groups[g].id : std::string_view("other")}, {"tools", std::move(tools)}});
  }
  return nlohmann::json{{"groups", std::move(answer)}};
}

PanelResult read_vm_defaults(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  // What the panel knows is taken before the question: the answer is of that moment.
  const auto context = current_context(*panel);
  // Without a context the panel cannot tell whether the program lists components, so it does not
  // ask.
  const bool can_list = context && context->caps.components;
  std::optional<nlohmann::json> components;
  {
    // The lock covers only the copy. Held longer, it would make other users of the answers wait
    // for the command line program.
    std::lock_guard lock(panel->answers_mutex);
    if (auto it = panel->answers.find("components"); it != panel->answers.end()) components = it->second.data;
  }
  auto data = run_cli_json(panel->cli, {"vm", "config", "show"});
  // A failure leaves here, before keep_answer, so it never replaces the kept view.
  if (!data) return data;
  if (!components && can_list) {
    // A failed listing is dropped on purpose: the view still offers the current and desired
    // variants.
    if (auto listed = run_cli_json(panel->cli, {"components"})) components = std::move(*listed);
  }
  const nlohmann::json view = shape_vm_defaults(*data, components);
  keep_answer(*panel, "vm_defaults", view);
  return view;
}

// Builds the command word by word and runs it only once all given values have passed. The checks
// go memory, CPUs, variant, and the first refusal is the one returned.
PanelResult set_vm_defaults(const std::shared_ptr<Panel>& panel, const PanelArgs& args) {
  std::vector<std::string> words = {"vm", "config", "set"};
  const auto memory = args.value("memoryGib");
  const auto cpus = args.value("cpus");
  if (!memory.is_null()) {
    // Counts on the table having checked for a number, since a text would throw here. A negative
    // one would turn into a huge unsigned value and fail the upper bound.
    const auto gib = memory.get<std::uint64_t>();
    if (gib < 1 || gib > 256) return std::unexpected(std::string("memory: 1 to 256 GiB"));
    words.insert(words.end(), {"--memory", std::to_string(gib)});
  }
  if (!cpus.is_null()) {
    const auto count = cpus.get<std::uint64_t>();
    if (count < 1 || count > 64) return std::unexpected(std::string("CPUs: 1 to 64"));
    words.insert(words.end(), {"--cpus", std::to_string(count)});
  }
  if (auto variant = args.maybe_text("variant")) {
    auto checked = check_name_arg(*variant);
    if (!checked) return std::unexpected(checked.error());
    words.insert(words.end(), {"--windows", *checked});
  }
  // Each given value adds two words to the first three, so three words mean that all were absent
  // or null.
  if (words.size() == 3) return std::unexpected(std::string("nothing to change"));
  auto data = run_cli_json(panel->cli, words);
  if (!data) return data;
  // Without a components listing, `variants` holds at most the current and the desired one.
  return shape_vm_defaults(*data, std::nullopt);
}

// Without a context the person counts as no administrator, so the answer errs towards fewer tools.
PanelResult run_tools_list(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  auto context = current_context(*panel);
  auto data = run_cli_json(panel->cli, {"links"});
  if (!data) return data;
  return list_tools(*data, context && context->person.admin);
}

}  // namespace tavrel::desktop
