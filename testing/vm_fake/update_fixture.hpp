/*
 * A test lays down files under root with write_vm, enrol and desire, sets outcomes in the public
 * fields of the fakes, and hands update_world or rollback_world to the command. A fake that logs a
 * call does so before it decides whether to fail, so a refused call still has its line in the
 * journal. Afterwards the test reads the journal through seen, the output through records and
 * progress, and the VM's state through running.
 */
#pragma once
// The world of the update, checkpoint and rollback tests: a VM folder in a temporary root, the
// kit's state-held hypervisor, and stand-ins for the fleet, the agent and the site, all writing
// into the hypervisor's log so that one list shows the order of what the command did.

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/vm/update/update.hpp"
#include "testing/temp_dir.hpp"
#include "testing/vm_fake/fake_hypervisor.hpp"

namespace tavrel::testing {

/// The lines of `log` that begin with one of the prefixes, in order.
inline std::vector<std::string> only(const std::vector<std::string>& log, const std::vector<std::string>& prefixes) {
  // The break adds a line once even when two prefixes fit it: "agent" and "agent watch" together
  // give one "agent watch web". No prefixes give an empty list.
  std::vector<std::string> out;
  for (const auto& line : log)
    for (const auto& p : prefixes)
      if (line.starts_with(p)) {
        out.push_back(line);
        break;
      }
  return out;
}

// Compact JSON without spaces after commas or colons, so an expected log line must be written that
// way or built with this function.
inline std::string json_apps(const AppVersions& apps) { return nlohmann::json(apps).dump(); }

class FakeFleet final : public FleetPort {
 public:
  explicit FakeFleet(std::vector<std::string>& journal) : journal_(journal) {}
  // The host, "eph", the domain and 4102444800 equal what enrol writes in dev1.json; change them
  // together, or fleet and enrolment disagree.
  FleetIdentity identity{"registered", "h-dev1", "eph", "try.lab", 4102444800, "host: yaml\n", std::nullopt};
  /// The calls of set_fleet_versions that fail, counted from 1; 0 never.
  int fail_put_number = 0;
  bool unknown = false;
  int puts = 0;

  std::expected<FleetIdentity, CommandError> set_fleet_versions(Output&, const VmUpdateTarget&,
                                                                const AppVersions& versions,
                                                                const std::vector<std::string>& install) override {
    // Counted before the comparison below, so the first call is 1: with fail_put_number 2 the
    // first passes, the second fails and a third passes again.
    ++puts;
    std::string line = "PUT /api/devvm/eph/h-dev1 " + json_apps(versions);
    if (!install.empty()) line += " install=" + nlohmann::json(install).dump();
    journal_.push_back(line);
    if (puts == fail_put_number) return fail(exit_code::kUnavailable, "the portal did not answer");
    return identity;
  }
  std::expected<FleetIdentity, CommandError> fetch_fleet_identity(const VmUpdateTarget&) override {
    journal_.push_back("GET /api/devvm/eph/h-dev1");
    // The data key marks a host the fleet does not know, so a caller can tell this from the plain
    // kUnavailable failure without reading the message.
    if (unknown)
      return fail(with_error_data(new_command_error(1, "the ov fleet does not know h-dev1"), {{kFleetUnknownKey, true}}));
    return identity;
  }

 private:
  std::vector<std::string>& journal_;
};

class FakeAgent final : public AgentPort {
 public:
  explicit FakeAgent(std::vector<std::string>& journal) : journal_(journal) {}
  std::set<std::string> allow_downgrade;
  // Answers busy_reason only; busy_at_grant can still refuse the grant after this one said none.
  std::optional<std::string> busy;
  /// The agent turns busy while a repair sets the application's record aside (its reason).
  std::optional<std::string> busy_at_grant;
  /// The judgement per application; applied with digest "sha256:<app>" when not named.
  std::map<std::string, AppJudgement> judgements;
  std::uint32_t minutes = 20;
  /// Makes the wait itself fail (the run cut off after the fleet was asked).
  bool watch_fails = false;
  bool revoke_fails = false;

  std::expected<AgentFacts, CommandError> read_agent_facts(Output&, const VmUpdateTarget&,
                                                           const std::vector<PlanEntry>&) override {
    journal_.push_back("agent facts");
    return AgentFacts{GuestReader::text_of("C:\\ov\\config\\agent.yaml"), allow_downgrade, {}};
  }
  // Reports false and logs nothing, so this call cannot be seen in the journal.
  std::expected<bool, CommandError> refresh_recorded_versions(const VmUpdateTarget&) override { return false; }
  std::expected<std::optional<std::string>, CommandError> busy_reason(const VmUpdateTarget&, const AgentFacts&,
                                                                      const std::vector<std::string>&) override {
    journal_.push_back("agent busy?");
    return busy;
  }
  std::expected<AgentWatch, CommandError> watch_guest_agent(Output&, const VmUpdateTarget&, const AgentFacts&,
                                                            const std::vector<PlanEntry>& entries) override {
    std::string line = "agent watch";
    for (const auto& e : entries) line += " " + e.app;
    journal_.push_back(line);
    if (watch_fails) return fail(exit_code::kUnexpected, "the guest stopped answering");
    AgentWatch watch{{}, minutes};
    // One judgement per entry, in the order of entries: "web" without a named judgement gives
    // kApplied with "sha256:web".
    for (const auto& e : entries) {
      auto it = judgements.find(e.app);
      watch.judgements.push_back(it != judgements.end() ? it->second
                                                        : AppJudgement{AppJudgement::Kind::kApplied, "sha256:" + e.app});
    }
    return watch;
  }
  std::expected<void, CommandError> grant_local_repair_consent(Output&, const VmUpdateTarget& vm, const AgentFacts&,
                                                               const std::vector<std::string>& apps,
                                                               const std::string&, bool start_agent) override {
    // Names the first application only, and needs apps to hold at least one; the revoke accepts an
    // empty list and logs "agent revoke " with its trailing space.
    journal_.push_back("agent grant " + apps.front() + (start_agent ? "" : " (agent left stopped)"));
    if (busy_at_grant) return fail(agent_busy_refusal(vm.name, apps, *busy_at_grant));
    return {};
  }
  std::expected<void, CommandError> revoke_local_repair_consent(const VmUpdateTarget&, const AgentFacts&,
                                                                const std::vector<std::string>& apps) override {
    journal_.push_back("agent revoke " + (apps.empty() ? std::string() : apps.front()));
    if (revoke_fails) return fail(exit_code::kUnexpected, "the guest did not answer");
    return {};
  }

 private:
  std::vector<std::string>& journal_;
};

class FakeSite final : public SitePort {
 public:
  explicit FakeSite(std::vector<std::string>& journal) : journal_(journal) {}
  SiteCheck probe = answering("ok", "the site answers");
  static SiteCheck answering(std::string state, std::string message) {
    SiteCheck check;
    check.state = std::move(state);
    check.message = std::move(message);
    return check;
  }
  SiteCheck probe_site(const VmUpdateTarget&) override {
    journal_.push_back("site probe");
    return probe;
  }
  // Does not look at probe: "site_cert" becomes ok in the caller's result even when probe reports
  // a failure.
  void ensure_vm_site(Output&, const VmUpdateTarget&, nlohmann::json& result) override {
    journal_.push_back("site steps");
    result["site_cert"] = {{"state", "ok"}};
  }

 private:
  std::vector<std::string>& journal_;
};

/// One VM "dev1" with its folder, record and enrolment, and the fakes around it.
struct UpdateWorldFixture {
  // Members are built in this order and several hold references to earlier ones, journal to hv.log
  // and the three fakes to journal, so hv has to stay ahead of them.
  TempDir temp{"vmupdate"};
  std::filesystem::path root = temp.mkdir("devvm");
  FakeHypervisor hv;
  std::vector<std::string>& journal = hv.log;
  StringWriter out_text, err_text;
  Output out{out_text, err_text, true};
  FakeFleet fleet{journal};
  FakeAgent agent{journal};
  FakeSite site{journal};
  VmUpdateTarget vm{hv, root, "dev1", GuestCredential::none(), 20, 2048};
  LinesByApp lines;
  /// The app catalogue the repairs read (none by default: no application lists its services).
  std::vector<devkit::AppManifest> catalogue;
  // Fixed, so ages computed from it do not move with the real clock; enrol's default created_at
  // repeats this number less 86400 seconds, one day.
  std::int64_t now = 1796000000;  // 2026-11-30T...

  // Starts with a running VM that has an address, and with "live" in place of the "disk" that the
  // libvirt fake reports by default.
  UpdateWorldFixture() {
    hv.vms["dev1"] = FakeHypervisor::Vm{true, "172.31.250.10", true, Tristate::kUnknown};
    hv.checkpoint_kind = "live";
  }
  bool running() { return hv.vms["dev1"].running; }
  std::vector<std::string> seen(const std::vector<std::string>& prefixes) const { return only(hv.log, prefixes); }

  void write_vm(const AppVersions& apps, std::uint64_t memory_mib = 4096) {
    VmRecord record{"dev1", "ws2025-core", "libvirt", "/base.qcow2", "/disk.qcow2", memory_mib, 2, apps};
    // The lock is a temporary of this statement, so write_vm keeps none on return. A lock that
    // cannot be had throws from value(), while a failed write ends write_vm only and the test goes
    // on with the failure recorded.
    ASSERT_TRUE(write_vm_record(lock_vm(root, record.name).value(), root, record));
  }
  void enrol(bool installed = true, std::int64_t created_at = 1796000000 - 86400) {
    std::filesystem::create_directories(root / "eph");
    // The stream is a temporary, closed at the end of the statement, so the whole file is there
    // before the command reads it.
    std::ofstream(root / "eph" / "dev1.json")
        << nlohmann::json{{"host", "h-dev1"},     {"env", "eph"},           {"domain", "try.lab"},
                          {"host_key", "hk-1"},   {"created_at", created_at}, {"expires_at", 4102444800},
                          {"installed", installed}}
               .dump();
  }
  void desire(const AppVersions& apps) {
    std::filesystem::create_directories(root / "desired");
    std::ofstream(root / "desired" / "dev1.json") << nlohmann::json{{"apps", apps}}.dump();
  }
  /// A line build of `app`.
  void line_build(const std::string& app, const std::string& line, const std::string& version,
                  std::optional<std::string> digest = std::nullopt) {
    // Each build goes to the front: adding 1.0 and then 1.1 leaves 1.1 first.
    lines[app].lines[line].insert(lines[app].lines[line].begin(), LineBuild{version, std::nullopt, digest});
  }

  UpdateWorld update_world() {
    // The callables hold this, so the fixture must outlive the world. They read lines when called,
    // so a build added after this point is still seen.
    return UpdateWorld{out,
                       site,
                       agent,
                       [this]() -> std::expected<FleetPort*, CommandError> { return &fleet; },
                       [this]() -> std::expected<LinesByApp, CommandError> { return lines; },
                       catalogue,
                       now};
  }
  RollbackWorld rollback_world() { return RollbackWorld{out, site, agent, now}; }
  FleetMaker fleet_maker() {
    return [this]() -> std::expected<FleetPort*, CommandError> { return &fleet; };
  }
  /// The JSON records written so far.
  std::vector<nlohmann::json> records() const {
    std::vector<nlohmann::json> list;
    std::size_t start = 0;
    const std::string& text = out_text.text();
    // Blank lines are skipped and a last line without a newline is still parsed, so two objects
    // with an empty line between them give two records. Text that is not JSON throws from parse.
    while (start < text.size()) {
      auto end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      if (end > start) list.push_back(nlohmann::json::parse(text.substr(start, end - start)));
      start = end + 1;
    }
    return list;
  }
  /// "key done/total" of every progress record.
  std::vector<std::string> progress() const {
    // Absent numbers read as 0: key "copy" with done 3 and no total gives "copy 3/0".
    std::vector<std::string> list;
    for (const auto& r : records())
      if (r.value("type", "") == "progress")
        list.push_back(r.value("key", std::string()) + " " + std::to_string(r.value("done", 0)) + "/" +
                       std::to_string(r.value("total", 0)));
    return list;
  }
};

}  // namespace tavrel::testing
