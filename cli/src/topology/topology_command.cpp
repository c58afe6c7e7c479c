// `topology`: the upward search for the file, the subcommands over the parsed file, and the
// command's own failure printing.

#include <algorithm>
#include <system_error>
#include <unordered_set>

#include "cli/src/base/context/usage.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/records/yaml_write.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/base/text/quoted.hpp"
#include "cli/src/base/text/utf8.hpp"
#include "cli/src/services/facts/lab_defaults.hpp"
#include "cli/src/topology/topology.hpp"
#include "cli/src/topology/topology_index.hpp"

namespace tavrel::topology {

using grammar::Arg;
using grammar::Command;
using Json = nlohmann::ordered_json;

namespace {

// Relative on purpose: find_topology_file joins it to each directory on its way up.
constexpr std::string_view kTopologyFile = "lab/topology/sites.yaml";
// Stands in for the whole list when `--slots` is not given. The order matters, because build_plan
// binds the machines to the slots in plan order.
const std::vector<std::string> kDefaultSlots = {"PUB", "DIST", "SUB1", "SUB2"};

// Every failure of the command: its message names what the file says (a machine, a site, a
// role), which stays on the message's one line.
CommandError failure(std::string_view message) { return new_command_error(exit_code::kUnexpected, one_line(message)); }

// Stops at the first name whose insert fails, so a, b, a is true at the third entry. The answer is
// a plain yes or no, which is why check_topology reports shared hosts or IPs once, however many
// machines share them.
bool has_duplicate(const std::vector<std::string>& values) {
  std::unordered_set<std::string> seen;
  for (const auto& v : values)
    if (!seen.insert(v).second) return true;
  return false;
}

// A valid file gives a normal result. Problems take one of two ways: a single error object for
// JSON output, or one line per problem on stderr for a person.
Outcome run_check(Output& out, const Topology& topology) {
  const std::vector<std::string> problems = check_topology(topology);
  if (problems.empty()) {
    const nlohmann::json data = {{"machines", topology.machines.size()},
                                 {"publications", topology.publications.size()},
                                 {"sites", topology.sites.size()},
                                 {"valid", true}};
    return out.emit_result(data, "\u2714 " + std::to_string(topology.machines.size()) + " machines on " +
                                     std::to_string(topology.sites.size()) + " sites, " +
                                     std::to_string(topology.publications.size()) + " publications");
  }
  // A JSON caller gets one error: the message joins the problems with "; " for display, while the
  // `problems` array keeps them apart, so a script need not split the message.
  if (out.is_json()) {
    std::string joined;
    for (const auto& p : problems) joined += (joined.empty() ? "" : "; ") + p;
    return report_failure(out, with_error_data(failure(joined), nlohmann::json{{"problems", problems}}));
  }
  std::string lines;
  // A problem names what the file says (a site, a role, a host): each stays on its own line.
  for (const auto& p : problems) lines += "\u2718 " + one_line(p) + "\n";
  out.write_human(Output::Stream::err, lines);
  // The problems are already written at this point, so the exit code goes back as a plain value
  // and not as an error that would carry a second message.
  return exit_code::kUnexpected;
}

// The text and the array are both built before anything is emitted, so a machine that cannot be
// resolved fails the command without a partial list.
Outcome run_machines(Output& out, const Topology& topology) {
  nlohmann::json machines = nlohmann::json::array();
  std::string text;
  for (const auto& def : topology.machines) {
    // The lookup goes by id and takes the first entry, so an id written twice is listed twice with
    // the values of its first entry.
    auto m = resolve_machine(topology, def.id);
    if (!m) return std::unexpected(failure(m.error()));
    if (!text.empty()) text += "\n";
    text += pad_right(m->id, 10) + " " + pad_right(m->site_name, 18) + " " + one_line(m->role);
    machines.push_back({{"id", m->id}, {"role", m->role}, {"site", m->site}, {"site_name", m->site_name}});
  }
  return out.emit_result(nlohmann::json{{"machines", machines}}, text);
}

// The human text is one line of nested brackets, with the hosts of a wave separated by commas: two
// waves of A, B and then C print as [[A, B], [C]]. The names are not quoted there; the JSON data
// carries them as strings.
Outcome run_waves(Output& out, const Topology& topology, const std::vector<std::string>& ids) {
  auto waves = compute_waves(topology, ids);
  if (!waves) return std::unexpected(failure(waves.error()));
  std::string text = "[";
  for (std::size_t i = 0; i < waves->size(); ++i) {
    if (i > 0) text += ", ";
    text += "[";
    for (std::size_t j = 0; j < (*waves)[i].size(); ++j) text += (j > 0 ? ", " : "") + (*waves)[i][j];
    text += "]";
  }
  text += "]";
  return out.emit_result(nlohmann::json{{"waves", *waves}}, text);
}

// Searches by computer name, not by machine id, in file order, and the first match answers. Each
// machine is resolved before its host is compared, so an entry that cannot be resolved fails the
// command if it stands before the match and goes unnoticed if it stands after it.
Outcome run_lab_ip(Output& out, const Topology& topology, const std::string& host) {
  for (const auto& def : topology.machines) {
    auto m = resolve_machine(topology, def.id);
    if (!m) return std::unexpected(failure(m.error()));
    // A machine without a host text yields an empty optional, which compares unequal to any string
    // and is therefore skipped.
    if (lab_text(m->lab, "host") != host) continue;
    auto ip = lab_text(m->lab, "ip");
    if (!ip) return std::unexpected(failure(m->id + " has no lab IP"));
    return out.emit_result(nlohmann::json{{"host", host}, {"ip", *ip}}, one_line(*ip));
  }
  return std::unexpected(failure("no lab machine " + host));
}

// The hint to list the machines goes with a failed resolution, where the id may be mistyped. A bad
// or missing lab host keeps its message as it is, since the list would not help there.
Outcome run_lab_host(Output& out, const Topology& topology, const std::string& id) {
  auto m = resolve_machine(topology, id);
  if (!m) return std::unexpected(failure(m.error() + " (tavrel topology machines)"));
  // Scripts take the printed name for the VM's computer name: only one it can be is printed.
  auto host = lab_host(*m);
  if (!host) return std::unexpected(failure(host.error()));
  return out.emit_result(nlohmann::json{{"host", *host}, {"machine", id}}, *host);
}

Outcome run_fleet_host(Output& out, const Topology& topology, const std::string& id) {
  auto text = render_fleet_host(topology, id);
  if (!text) return std::unexpected(failure(text.error() + " (tavrel topology machines)"));
  return out.emit_result(nlohmann::json{{"machine", id}, {"yaml", *text}}, *text);
}

// The subcommand is settled first and the file is parsed once, before the branches. A file that
// cannot be read or shaped therefore fails each subcommand in the same way, `check` included, with
// the parser's message and not a list of problems.
Outcome run_topology(Output& out, const std::filesystem::path& path, const grammar::Matches& matches) {
  auto [word, sub] = TAVREL_TRY(matched_subcommand(matches));
  auto topology = read_topology(path);
  if (!topology) return std::unexpected(failure(topology.error()));
  const grammar::Matches& m = *sub;
  if (word == "check") return run_check(out, *topology);
  if (word == "machines") return run_machines(out, *topology);
  if (word == "plan") {
    std::vector<std::string> slots = m.present("slots") ? m.values("slots") : kDefaultSlots;
    return plan_topology(out, *topology, m.values("machine"), slots);
  }
  if (word == "waves") return run_waves(out, *topology, m.values("machine"));
  if (word == "lab-ip") return run_lab_ip(out, *topology, TAVREL_TRY(required_value(m, "host")));
  if (word == "lab-host") return run_lab_host(out, *topology, TAVREL_TRY(required_value(m, "machine")));
  if (word == "fleet-host") return run_fleet_host(out, *topology, TAVREL_TRY(required_value(m, "machine")));
  // Reached when the grammar accepts a word that has no branch above, so a new subcommand needs
  // both its entry in add_topology_grammar and a branch here.
  return fail(unknown_subcommand(word));
}

}  // namespace

Outcome plan_topology(Output& out, const Topology& topology, const std::vector<std::string>& ids,
                      const std::vector<std::string>& slots) {
  // A failed plan already is a CommandError and goes back unchanged, without passing through
  // failure().
  auto plan = TAVREL_TRY(build_plan(topology, ids, slots));
  // The replace handler puts a substitution character where a string holds invalid UTF-8; the
  // default handler would throw. Characters outside ASCII are printed as they are.
  const std::string text = plan.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  // Converting to plain nlohmann::json sorts the object keys, so the data has them in alphabetical
  // order while the text above keeps the plan's own.
  return out.emit_result(nlohmann::json(plan), text);
}

// Gathers problems instead of stopping at the first. It goes over the machines, then their lab
// hosts and IPs, then the publications; the later passes work on `resolved`, which holds just the
// machines that passed resolution, so the order of the passes must stay.
std::vector<std::string> check_topology(const Topology& topology) {
  std::vector<std::string> problems;
  TopologyIndex index(topology);
  // The key function picks the name to compare, which lets one scan serve sites, role pairs and
  // machines.
  auto known = [](const auto& list, const std::string& name, auto key) {
    return std::any_of(list.begin(), list.end(), [&](const auto& e) { return key(e) == name; });
  };
  std::vector<ResolvedMachine> resolved;
  for (const auto& machine : topology.machines) {
    const bool site_known = known(topology.sites, machine.site, [](const Site& s) { return s.id; });
    const bool role_known = known(topology.roles, machine.role, [](const auto& r) { return r.first; });
    // Site and role are tested apart, so a machine with both wrong gets two problems. It is then
    // left out of `resolved`, and its subscriptions and lab values are not looked at.
    if (!site_known || !role_known) {
      if (!site_known) problems.push_back(machine.id + ": unknown site " + machine.site);
      if (!role_known) problems.push_back(machine.id + ": unknown role " + machine.role);
      continue;
    }
    // A machine id written twice resolves to its first entry, which may itself be broken.
    auto m = resolve_machine(topology, machine.id);
    if (!m) {
      problems.push_back(m.error());
      continue;
    }
    // These are the role's names merged with the machine's corrections, so a subscription that
    // comes from the role is reported under each machine that has it.
    for (const auto& name : m->subscribes) {
      const Publication* publication = index.publication(name);
      if (!publication) {
        problems.push_back(m->id + " subscribes to " + name + ", which nobody publishes");
      } else if (publication->publisher == m->id) {
        problems.push_back(m->id + " subscribes to its own publication " + name);
      }
    }
    for (const auto& name : m->local) {
      if (std::find(topology.databases.begin(), topology.databases.end(), name) == topology.databases.end()) {
        problems.push_back(m->id + ": local database " + name + " is not declared under databases");
      }
    }
    resolved.push_back(std::move(*m));
  }
  // `hosts`, `ips` and `hosted` grow together: the same index means the same machine in all three.
  std::vector<std::string> hosts, ips;
  // The pointers lead into `resolved`, which must not grow from here on, or they would dangle.
  std::vector<const ResolvedMachine*> hosted;
  for (const auto& m : resolved) {
    // A machine may go without a lab VM, so an absent or empty `lab` is no problem. Once the
    // mapping holds something, both host and ip are required.
    if (!m.lab.is_object() || m.lab.empty()) continue;
    auto host = lab_text(m.lab, "host");
    auto ip = lab_text(m.lab, "ip");
    if (host && ip) {
      hosts.push_back(*host);
      ips.push_back(*ip);
      hosted.push_back(&m);
    } else {
      problems.push_back(m.id + ": lab needs a host and an ip");
    }
  }
  // A host passes only as a computer name, the one form fleet add, lab-host and fleet-host take
  // (it names the fleet's host file): one holding a space, a slash or a line break is refused
  // here too, not only one that is too long.
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    // Counts characters, not bytes, and comes first so that a host gets one problem at most: a
    // name of 16 letters is reported as too long, while "lab 1" passes the length and is refused
    // by lab_host for its space.
    if (utf8_char_count(hosts[i]) > 15) {
      problems.push_back("lab host " + hosts[i] + " is longer than a Windows computer name (15)");
    } else if (auto named = lab_host(*hosted[i]); !named) {
      problems.push_back(named.error());
    }
  }
  if (has_duplicate(hosts)) problems.push_back("two machines share a lab host name");
  if (has_duplicate(ips)) problems.push_back("two machines share a lab IP");
  for (const auto& publication : topology.publications) {
    // Looks among the machines as written, not among the resolved ones: a publisher that exists
    // but failed above is not called unknown as well. An unknown publisher ends the checks of this
    // publication.
    if (!known(topology.machines, publication.publisher, [](const MachineDef& m) { return m.id; })) {
      problems.push_back(publication.name + ": unknown publisher " + publication.publisher);
      continue;
    }
    // No `continue` here: an unknown type does not hide the problems found below.
    if (publication.type != "merge" && publication.type != "transactional") {
      problems.push_back(publication.name + ": unknown type " + publication.type);
    }
    std::optional<std::string> configured_by;
    // The key is optional; the check below applies when it holds a string.
    if (auto it = publication.further.find("configured_by"); it != publication.further.end() && it->is_string()) {
      configured_by = it->get<std::string>();
    }
    // Finds nothing when the publisher could not be resolved. That has its own problem already,
    // and the two checks that need its lab and local lists are skipped.
    auto publisher = std::find_if(resolved.begin(), resolved.end(),
                                  [&](const ResolvedMachine& m) { return m.id == publication.publisher; });
    if (publisher != resolved.end()) {
      if (is_reference(publisher->lab)) {
        problems.push_back(publication.name + ": " + publication.publisher +
                           " is a lab reference machine, which publishes nothing");
      }
      // The configuring database has to be in the publisher's merged local list: with
      // `configured_by: D` on a publication of machine M, D must be local on M itself, not merely
      // on some other machine.
      if (configured_by &&
          std::find(publisher->local.begin(), publisher->local.end(), *configured_by) == publisher->local.end()) {
        problems.push_back(publication.name + " is configured by " + *configured_by +
                           ", which must be on the same instance (" + publication.publisher + ")");
      }
    }
    // Counts resolved machines alone, so a publication whose one subscriber has an unknown role is
    // reported here too, and that message goes away once the machine is corrected.
    const bool subscribed = std::any_of(resolved.begin(), resolved.end(), [&](const ResolvedMachine& m) {
      return std::find(m.subscribes.begin(), m.subscribes.end(), publication.name) != m.subscribes.end();
    });
    if (!subscribed) problems.push_back(publication.name + " has no subscriber");
  }
  return problems;
}

// The checks run before any text is built: resolution, then the lab host, then the words of the
// comment. A caller gets either the whole file text or an error.
std::expected<std::string, std::string> render_fleet_host(const Topology& topology, std::string_view id) {
  auto m = TAVREL_TRY(resolve_machine(topology, id));
  // The host names the file; the comment's words stay on its lines, and the site and each
  // application read back as their own texts, not as more sites, a mapping or a comment.
  const std::string host = TAVREL_TRY(lab_host(m));
  // These three values are written into the `#` lines unquoted. A line break in one would end the
  // comment, and the rest would be read as YAML.
  for (const auto& [what, value] : {std::pair<std::string_view, const std::string&>{"the machine id", m.id},
                                    {"the site's name", m.site_name},
                                    {"the role", m.role}})
    if (!records::is_yaml_comment_text(value))
      return std::unexpected(m.id + ": " + std::string(what) + " holds a line break or another control character");
  std::string text = "# Lab site machine " + host + " (" + m.site_name + ", " + m.role +
                     "): generated from the lab repository\n# (" + std::string(kLabMonorepoProject) +
                     ": " + shown_command({"tavrel", "topology", "fleet-host", m.id}) + ").\nsites: [" + records::flow_yaml_text(m.site) +
                     "]\napplications:";
  // The suffix is added before the text is written as YAML, so any quoting covers the whole name:
  // `web` becomes the item web.lab. Each item brings its own leading line break, so the text ends
  // without one.
  for (const auto& app : m.applications) text += "\n  - " + records::yaml_text(app + ".lab");
  return text;
}

// Tries `start` itself and then each parent, so the nearest file wins: from /a/b it looks under
// /a/b, then /a, then /.
std::expected<std::filesystem::path, CommandError> find_topology_file(const std::filesystem::path& start) {
  for (std::filesystem::path dir = start;;) {
    const std::filesystem::path candidate = dir / std::filesystem::path(kTopologyFile);
    std::error_code ec;
    // With the error code this overload does not throw; a path that cannot be examined counts as
    // no file and the search goes on upward.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    // Two ends are needed: a relative path runs out of parents, while the root directory is its
    // own parent and would loop forever without the second test.
    if (!dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return std::unexpected(with_next_hint(
      new_command_error(exit_code::kUsage, "no lab/topology/sites.yaml here or above " + start.string()),
      "run it in the Tavrel repository"));
}

// The subcommand words and the argument names `machine`, `host` and `slots` are the strings
// run_topology looks up, so a rename must be made in both places.
void add_topology_grammar(Command& topology) {
  // Serves the subcommands that take exactly one machine; `plan` and `waves` build their own
  // argument because they accept several ids.
  auto machine = [](std::string help) {
    return Arg::positional_arg("machine", "MACHINE", std::move(help)).with_required();
  };
  topology.with_subcommand(Command("check", "Validate the whole topology (also run by CI)"));
  topology.with_subcommand(Command("machines", "Machine ids with their site and role"));
  topology.with_subcommand(
      Command("plan", "JSON plan for these machines, each bound to a lab SQL instance (slot)")
          .with_arg(Arg::option("slots", "slots", "SLOTS", "Lab SQL instances, in the order the machines are rebuilt")
                        .with_greedy())
          .with_arg(Arg::positional_arg("machine", "MACHINE", "Machine ids (tavrel topology machines)")
                        .with_required()
                        .with_append()));
  topology.with_subcommand(
      Command("lab-ip", "Fixed IP of a lab site VM (infra/tavrel-lab-site) by its computer name")
          .with_arg(Arg::positional_arg("host", "HOST", "The lab VM's computer name").with_required()));
  topology.with_subcommand(
      Command("lab-host", "Computer name of a machine's lab site VM").with_arg(machine("A machine id")));
  topology.with_subcommand(
      Command("fleet-host", "hosts/<host>.yaml of the machine in tavrel-fleet (site, applications)")
          .with_arg(machine("A machine id")));
  topology.with_subcommand(
      Command("waves", "ov waves for these machines: publishers before their subscribers, lab reference machines last")
          .with_arg(Arg::positional_arg("machine", "MACHINE", "Machine ids (tavrel topology machines)")
                        .with_required()
                        .with_append()));
}

Outcome run_topology_command(const grammar::Matches& matches, RunContext& ctx) {
  // Only the search goes back to the common failure handling; the rest prints its own.
  auto path = TAVREL_TRY(find_topology_file(std::filesystem::path(ctx.env.cwd())));
  return report_target_outcome(ctx.out, run_topology(ctx.out, path, matches));
}

}  // namespace tavrel::topology
