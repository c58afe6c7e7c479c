#include "cli/src/services/site/site_check.hpp"

#include <future>

#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/host/guarded_thread.hpp"
#include "cli/src/services/site/site_material.hpp"
#include "cli/src/base/text/local_site.hpp"
#include "cli/src/base/text/words.hpp"

namespace tavrel {
namespace {

constexpr std::string_view kRepairHint =
    "Press Repair: it fixes this PC's network and then the VM's (Windows asks once for permission).";

}  // namespace

nlohmann::json site_check_json(const SiteCheck& check) {
  nlohmann::json out{{"state", check.state},       {"message", check.message},
                     {"fix", check.fix},           {"hint", check.hint},
                     {"services", check.services}, {"reinstall", check.reinstall}};
  if (check.next) out["next"] = *check.next;
  return out;
}

SiteCheck untrusted_site_ca_check() {
  SiteCheck c;
  c.state = "warn";
  c.message = std::string(kLocalSiteHost) +
              " serves this VM's own certificate, but this PC does not trust its CA yet: browsers warn";
  c.next = "tavrel vm up (answer Yes when Windows asks to trust the site's CA)";
  c.fix = {"tavrel vm up"};
  c.hint = "This PC does not trust your site's certificate yet, so the browser warns. Press Repair and "
           "answer Yes when Windows asks to trust it.";
  return c;
}

SiteCheck vm_not_responding_check(std::string_view name) {
  SiteCheck c;
  c.state = "fail";
  c.message = "the VM " + std::string(name) + " runs, but its Windows does not answer (Hyper-V lost its heartbeat)";
  c.next = "restart it: " + shown_command({"tavrel", "vm", "stop", name}) + ", then " +
           shown_command({"tavrel", "vm", "up", "--name", name}) + " (what was not saved in the VM is lost)";
  c.hint = "Your VM is not responding. Restart it from My site: what was not saved inside it is lost.";
  return c;
}

std::optional<std::string> site_warning_line(const SiteCheck& check) {
  if (check.state == "ok") return std::nullopt;
  if (!check.next) return check.message;
  return check.message + ": " + *check.next;
}

bool is_ca_untrusted(const SiteCheck& check) {
  return check.state == "warn" && check.message.find("this PC does not trust its CA yet") != std::string::npos;
}

bool is_vm_not_responding(const SiteCheck& check) {
  return check.state == "fail" && check.message.find("its Windows does not answer") != std::string::npos;
}

SiteCheck diagnose_site(const SiteProbe& probe) {
  const std::string host(kLocalSiteHost);
  const std::string address(kSiteAddress);
  bool resolves = false;
  for (const auto& a : probe.resolved) resolves = resolves || a == address;
  std::vector<std::string> causes;
  if (probe.hosts_block) causes.emplace_back("a line of the old hosts-file mechanism (# tavrel vm begin) may answer for it");
  if (probe.hostonly_adapter == Tristate::kNo) causes.emplace_back("the VM has no host-only adapter");
  SiteCheck c;
  if (!causes.empty()) {
    c.fix = {"tavrel setup --vm", "tavrel vm up"};
    c.next = join_texts(c.fix, ", then ");
  }
  const std::string head = host + " resolves to the VM's " + address;
  if (resolves) {
    if (!causes.empty()) {
      c.state = "warn";
      c.message = head + ", but " + join_texts(causes, "; ");
      c.hint = kRepairHint;
    } else if (probe.https == Tristate::kNo) {
      c.state = "fail";
      c.message = head + ", but nothing answers HTTPS there (the site may still be starting)";
      c.next = "wait a minute and run tavrel doctor again; if it stays so, tavrel vm up";
      c.fix = {"tavrel vm up"};
      c.hint = "Your site is still starting: wait a minute. If it does not answer then, press Start again.";
    } else if (probe.own_certificate == Tristate::kNo) {
      c.state = "warn";
      c.message = host + " answers with a certificate that is not this VM's own (the image's shared one): browsers warn";
      c.next = "tavrel vm up (it installs the VM's own once the ov agent in it is idle)";
      c.fix = {"tavrel vm up"};
      c.hint = "Your site does not use its own certificate yet, so the browser warns. Press Start again: it "
               "installs it (Windows may ask once to trust it).";
    } else if (probe.ca_trusted == Tristate::kNo) {
      c = untrusted_site_ca_check();
    } else {
      c.state = "ok";
      c.message = head;
    }
    return c;
  }
  const std::string lab_dns =
      "the lab's DNS answers it only while this PC is connected to the lab (Netbird): run tavrel doctor, or "
      "connect with tavrel connect";
  c.message = probe.resolved.empty()
                  ? host + " does not resolve here, not to the VM's " + address
                  : host + " resolves to " + join_texts(probe.resolved, ", ") + " here, not to the VM's " + address;
  if (!causes.empty()) c.message += " (" + join_texts(causes, "; ") + ")";
  if (!probe.resolved.empty()) {
    c.state = "fail";
    if (causes.empty()) c.next = "a hosts-file line or another DNS naming it wins over the lab's DNS: remove it; " + lab_dns;
  } else {
    c.state = causes.empty() ? "warn" : "fail";
    if (causes.empty()) c.next = lab_dns;
  }
  c.hint = !c.fix.empty() ? std::string(kRepairHint)
                          : std::string("Check that this PC is connected to the lab (its VPN); the site's name comes from the lab.");
  return c;
}

std::optional<std::uint16_t> probe_with_trailing_slash_retry(std::string_view path, const PathProbe& probe) {
  const std::optional<std::uint16_t> first = probe(path);
  if (first != 404) return first;
  if (path == "/") return first;
  const std::string other =
      path.ends_with('/') ? std::string(path.substr(0, path.size() - 1)) : std::string(path) + "/";
  const std::optional<std::uint16_t> second = probe(other);
  return second && *second != 404 ? second : first;
}

SiteCheck probe_site_https(Hypervisor& hypervisor, const std::filesystem::path& vm_root,
                           std::string_view name, Tristate running) {
  const std::string vm(name);
  struct RunState {
    bool running = false;
    bool responding = true;
  };
  auto hosts = start_async_task([&] { return hypervisor.hosts_block_present(); });
  auto adapter = start_async_task([&] { return hypervisor.has_hostonly_adapter(vm); });
  auto run_state = start_async_task([&] {
    if (running != Tristate::kUnknown) return RunState{running == Tristate::kYes, true};
    auto status = hypervisor.status(vm);
    if (!status || !status->running) return RunState{false, true};
    return RunState{true, status->responding != Tristate::kNo};
  });
  SiteProbe probe;
  probe.resolved = hypervisor.resolve_host(kLocalSiteHost);
  probe.hostonly_adapter = adapter.get();
  const RunState state = run_state.get();
  if (state.running && !state.responding) {
    hosts.get();
    return vm_not_responding_check(name);
  }
  bool at_address = false;
  for (const auto& a : probe.resolved) at_address = at_address || a == kSiteAddress;
  if (probe.hostonly_adapter != Tristate::kNo && state.running && at_address) probe.https = hypervisor.site_responds();
  const auto ca_file = site_cert_paths(vm_root, hypervisor, vm).ca_file;
  std::error_code ec;
  if (probe.https == Tristate::kYes && std::filesystem::is_regular_file(ca_file, ec)) {
    probe.own_certificate = hypervisor.site_trusted_by_ca(ca_file);
    if (probe.own_certificate == Tristate::kYes) probe.ca_trusted = hypervisor.ca_trusted_in_os(ca_file);
  }
  probe.hosts_block = hosts.get();
  return diagnose_site(probe);
}

}  // namespace tavrel
