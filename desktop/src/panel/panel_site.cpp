// My site: the person's VMs with their state, site address, users and site check, read in
// parallel (every VM and its configuration at once), and the slow site check asked apart.

#include <future>
#include <map>

#include "cli/src/base/host/guarded_thread.hpp"
#include "desktop/src/core/checks.hpp"
#include "desktop/src/panel/panel_ops.hpp"
#include "desktop/src/panel/site_catalogue.hpp"

namespace tavrel::desktop {
namespace {

// A VM's record beside its checked name. The tasks below hold references to these, so the vector
// must stay unchanged until they are joined.
struct NamedVm {
  std::string name;
  nlohmann::json vm;
};

// The VMs with a text name, each name checked: one that could steer a command line fails all.
std::expected<std::vector<NamedVm>, std::string> named_vms(const nlohmann::json& data, bool running_only) {
  std::vector<NamedVm> vms;
  const auto list = answer_list(data, "vms", "name");
  if (!list) return std::unexpected(list.error());
  for (const auto& vm : *list) {
    const auto& name = member_of(vm, "name");
    // The filter comes before the name check, so with running_only a stopped VM with a bad name
    // does not fail the call. A missing "running" counts as stopped.
    if (running_only && member_of(vm, "running") != true) continue;
    auto checked = check_name_arg(name.get<std::string>());
    if (!checked) return std::unexpected(checked.error());
    vms.push_back({*checked, vm});
  }
  return vms;
}

// Waits for every thread in the order they were started; one that ended abnormally fails all.
template <class T>
std::expected<std::vector<T>, std::string> join_site_threads(std::vector<std::future<T>>& threads) {
  std::vector<T> values;
  bool failed = false;
  for (auto& thread : threads) {
    try {
      // get() rethrows what the task threw. The loop still goes on to the rest after a failure,
      // because the tasks refer to the caller's VMs and must have ended before those go. Values
      // keep the order of the tasks, which check_site relies on.
      T value = thread.get();
      if (!failed) values.push_back(std::move(value));
    } catch (...) {
      failed = true;
    }
  }
  if (failed) return std::unexpected(std::string("the site listing failed"));
  return values;
}

// The same four members that site_check_fields gives, with site_checked false to tell "not asked
// yet" from "asked and nothing found".
nlohmann::json unchecked_fields() {
  return {{"site_warning", nullptr}, {"site_fix", nlohmann::json::array()}, {"site_trusted", nullptr}, {"site_checked", false}};
}

// Builds the entry of one VM. The configuration is read on a second thread while this one reads
// the users, so the VM takes as long as the slower of the two.
nlohmann::json list_site_products(const Cli& cli, bool vm_config, bool no_check, const std::string& name,
                                  const nlohmann::json& vm) {
  std::future<std::optional<nlohmann::json>> config;
  if (vm_config) config = start_async_task([&cli, &name] { return read_vm_config(cli, name); });
  const nlohmann::json users = read_site_users(cli, name, !no_check);
  std::optional<nlohmann::json> configuration;
  if (config.valid()) {
    // A configuration that fails here is treated as one that was not read: the VM is still listed,
    // with apps left null.
    try {
      configuration = config.get();
    } catch (...) {
    }
  }
  const bool running = member_of(vm, "running") == true;
  const auto& url = member_of(users, "url");
  // An address is shown only while the VM runs. "enrolled" comes from the VM listing, and from the
  // users' answer only when the listing has none. The four nulls at the end give the entry its
  // shape when there is no configuration.
  nlohmann::json entry = {{"name", name},
                          {"state", member_of(vm, "state")},
                          {"responding", member_of(vm, "responding")},
                          {"memory_mib", member_of(vm, "memory_mib")},
                          {"cpus", member_of(vm, "cpus")},
                          {"variant", member_of(vm, "variant")},
                          {"running", running},
                          {"url", running && url.is_string() ? url : nlohmann::json()},
                          {"users", member_of(users, "users")},
                          {"sign_in", member_of(users, "sign_in")},
                          {"enrolled", member_of(vm, "enrolled").is_null() ? member_of(users, "enrolled") : member_of(vm, "enrolled")},
                          {"config", vm_config},
                          {"apps", nullptr},
                          {"products", nullptr},
                          {"platform", nullptr},
                          {"site_users", nullptr}};
  if (configuration) {
    std::optional<std::string> site;
    if (entry["url"].is_string()) site = entry["url"].get<std::string>();
    const SiteCatalogue& catalogue = read_site_catalogue();
    entry["apps"] = list_site_apps(catalogue, *configuration, site);
    std::vector<std::string> installed;  // nlohmann's objects keep their keys in byte order
    if (const auto& apps = member_of(member_of(*configuration, "current"), "apps"); apps.is_object()) {
      for (const auto& [id, version] : apps.items()) installed.push_back(id);
    }
    entry.update(group_site_products(catalogue, installed, member_of(users, "people"), site));
  }
  // Three outcomes: null when no configuration was read, false when it was read but has no current
  // apps, and true when it has them.
  entry["apps_known"] =
      configuration ? nlohmann::json(!member_of(member_of(*configuration, "current"), "apps").is_null()) : nlohmann::json();
  // Without the separate check, read_site_users has already brought the findings along. For a
  // stopped VM they are blanked, though site_checked is still true.
  entry.update(no_check ? unchecked_fields() : site_check_fields(users, running));
  return entry;
}

}  // namespace

// Every failure gives an empty object, so one VM that cannot be read does not fail the listing.
// Callers read the members through member_of and get nulls.
nlohmann::json read_site_users(const Cli& cli, const std::string& name, bool check) {
  std::vector<std::string> words = {"vm", "users", name};
  if (!check) words.push_back("--no-check");
  auto data = run_cli_json(cli, words);
  if (!data) return nlohmann::json::object();
  // A list it cannot read is an answer it cannot read: the VM's entry is that of a failed read.
  const auto list = read_list_or_none(member_of(*data, "users"), Members::named("login"));
  if (!list || !read_list_or_none(member_of(*data, "fix"), Members::texts())) return nlohmann::json::object();
  nlohmann::json record = nlohmann::json::object();
  // All six are set even when the answer lacks them, as null.
  for (const char* key : {"url", "sign_in", "warning", "fix", "enrolled", "trusted"}) record[key] = member_of(*data, key);
  // Two lists from the same users: the first goes out in the VM's entry without roles, the second
  // keeps them for group_site_products.
  nlohmann::json users = nlohmann::json::array();
  nlohmann::json people = nlohmann::json::array();
  // Every user carries a password: only the named members are ever copied.
  for (const auto& user : *list) {
    users.push_back({{"login", member_of(user, "login")}, {"may_sign_in", member_of(user, "may_sign_in")}});
    people.push_back(
        {{"login", member_of(user, "login")}, {"may_sign_in", member_of(user, "may_sign_in")}, {"roles", member_of(user, "roles")}});
  }
  record["users"] = std::move(users);
  record["people"] = std::move(people);
  return record;
}

std::optional<nlohmann::json> read_vm_config(const Cli& cli, const std::string& name) {
  auto data = run_cli_json(cli, {"vm", "config", "show", name});
  if (!data) return std::nullopt;
  return *data;
}

// Values of the wrong type become null, and an unreadable list of fixes becomes an empty one. With
// check false the findings are dropped, but the site still counts as checked.
nlohmann::json site_check_fields(const nlohmann::json& users, bool check) {
  const auto& warning = member_of(users, "warning");
  const auto fix = read_list(member_of(users, "fix"), Members::texts());
  const auto& trusted = member_of(users, "trusted");
  return {{"site_warning", check && warning.is_string() ? warning : nlohmann::json()},
          {"site_fix", check && fix ? fix->json() : nlohmann::json::array()},
          {"site_trusted", check && trusted.is_boolean() ? trusted : nlohmann::json()},
          {"site_checked", true}};
}

// A failed VM listing or one refused name fails the whole answer, while a failed read of a single
// VM's users or configuration only leaves gaps in its entry.
std::expected<nlohmann::json, std::string> read_site_state(const Cli& cli, bool vm_config, bool no_check) {
  auto listed = run_cli_json(cli, {"vm", "list"});
  if (!listed) return std::unexpected(listed.error());
  auto vms = named_vms(*listed, false);
  if (!vms) return std::unexpected(vms.error());
  // Every VM at once, none capped: the listing takes as long as its slowest VM.
  std::vector<std::future<nlohmann::json>> threads;
  // The loop variable is a reference into the vector, so capturing it by reference gives each task
  // its own VM and not a shared local.
  for (const NamedVm& vm : *vms) {
    threads.push_back(start_async_task([&cli, vm_config, no_check, &vm] {
      return list_site_products(cli, vm_config, no_check, vm.name, vm.vm);
    }));
  }
  auto entries = join_site_threads(threads);
  if (!entries) return std::unexpected(entries.error());
  return nlohmann::json{{"vms", std::move(*entries)},
                        {"reboot_pending", member_of(*listed, "reboot_pending")},
                        {"reboot_reasons", member_of(*listed, "reboot_reasons")}};
}

// no_check says that the program knows --no-check. If it does not, the listing has already made
// the check, so this answers with no VMs and starts nothing.
std::expected<nlohmann::json, std::string> check_site(const Cli& cli, bool no_check) {
  if (!no_check) return nlohmann::json{{"vms", nlohmann::json::object()}};
  auto listed = run_cli_json(cli, {"vm", "list"});
  if (!listed) return std::unexpected(listed.error());
  auto vms = named_vms(*listed, true);
  if (!vms) return std::unexpected(vms.error());
  std::vector<std::future<nlohmann::json>> threads;
  for (const NamedVm& vm : *vms) {
    threads.push_back(start_async_task([&cli, &vm] {
      return site_check_fields(read_site_users(cli, vm.name, true), true);
    }));
  }
  auto fields = join_site_threads(threads);
  if (!fields) return std::unexpected(fields.error());
  nlohmann::json checked = nlohmann::json::object();  // members in byte order of the names
  // The fields at position i belong to the VM at position i because the threads are joined in the
  // order they were started.
  for (std::size_t i = 0; i < vms->size(); ++i) checked[(*vms)[i].name] = std::move((*fields)[i]);
  return nlohmann::json{{"vms", std::move(checked)}};
}

// What the program can do is read from the context. Without one both flags are false: no
// configuration is read, and the site check runs as part of the listing.
PanelResult run_site_state(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  auto context = current_context(*panel);
  const bool vm_config = context && context->caps.vm_config;
  const bool no_check = context && context->caps.vm_users_no_check;
  auto listing = read_site_state(panel->cli, vm_config, no_check);
  // Only a successful listing is kept, so a failed one is returned to the page but not stored.
  if (listing) keep_answer(*panel, "site", *listing);
  return listing;
}

// Takes the same flag from the context as run_site_state, so the check is made either there or
// here.
PanelResult run_site_check(const std::shared_ptr<Panel>& panel, const PanelArgs&) {
  auto context = current_context(*panel);
  auto checked = check_site(panel->cli, context && context->caps.vm_users_no_check);
  if (checked) keep_answer(*panel, "site_check", *checked);
  return checked;
}

}  // namespace tavrel::desktop
