/*
 * Checks the topology from its YAML text to what the command prints. The first tests parse short
 * texts and pin the reader's values and messages, then the resolved machines, waves, problem list
 * and plan computed from them. Most expectations are exact texts, so wording and order count as
 * behaviour here. The fixture further down writes a file into a temporary tree and runs the real
 * grammar and command from a subfolder, with captured output and a fake clock and runner. Many
 * tests share `kFile`, so a change to it moves expectations in all of them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/base/http/http_build.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/base/records/yaml_parse.hpp"
#include "cli/src/topology/topology.hpp"
#include "cli/src/topology/topology_index.hpp"
#include "testing/env_builder.hpp"
#include "testing/fake_clock.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/file_kinds.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::topology {
namespace {

using nlohmann::json;

// A publishes p_a; B subscribes to it and publishes p_b; C subscribes to p_b; R is a lab
// reference machine; the second "A" entry is a repeat that every lookup ignores.
constexpr std::string_view kFile = R"(publications:
  p_a: {publisher: A, type: merge, configured_by: cfg, note: !x kept}
  p_b: {publisher: B, type: transactional}
  p_r: {publisher: R, type: merge}
databases: {cfg: {}, d1: 1}
roles:
  core: {subscribes: [], local: [cfg], applications: &apps [web, [api, [jobs]]]}
  edge: {subscribes: [p_a], applications: [*apps, extra]}
sites:
  north: {name: North Site, country: NO}
  süd: {name: South}
machines:
  A: {site: north, role: core, lab: {host: LAB-A, ip: 10.0.0.1}}
  B: {site: north, role: edge, extra: {subscribes: [p_b2, x]}, without: {subscribes: [p_b2, x], applications: [extra]}, lab: {host: LAB-B, ip: 10.0.0.2}}
  C: {site: süd, role: edge, without: {subscribes: [p_a]}, extra: {subscribes: [p_b]}, lab: {host: !h LAB-C, ip: 10.0.0.3}}
  R: {site: north, role: edge, lab: {host: LAB-R, ip: 10.0.0.9, reference: true}}
  A: {site: nowhere, role: none}
)";

// A parse failure is recorded but does not stop the calling test, which goes on with an empty
// topology. A test that then indexes into it needs its own size assertion first.
Topology parsed(std::string_view text = kFile) {
  auto t = parse_topology(text);
  EXPECT_TRUE(t) << t.error();
  return t ? *t : Topology{};
}

TEST(TopologyReader, ShapesAndFlatteningAndRepeats) {
  const Topology t = parsed();
  // Four ids but five entries: the repeated A is kept by the reader, and it is the lookups that
  // pass over it.
  ASSERT_EQ(t.machines.size(), 5u);
  EXPECT_EQ(t.machines[4].site, "nowhere");
  EXPECT_EQ(t.databases, (std::vector<std::string>{"cfg", "d1"}));
  // `[web, [api, [jobs]]]` is flattened to any depth. The edge role takes the same list through an
  // alias as one item and adds its own, so it ends with four names.
  EXPECT_EQ(t.roles[0].second.applications, (std::vector<std::string>{"web", "api", "jobs"}));
  EXPECT_EQ(t.roles[1].second.applications, (std::vector<std::string>{"web", "api", "jobs", "extra"}));
  // Only configured_by and note count as further; publisher and type have fields of their own.
  EXPECT_EQ(t.publications[0].further.size(), 2u);

  struct Case {
    std::string text, message;
  };
  // Each message is looked for as a part of the error, so a case can give just the telling words.
  // Where a place such as `roles.r.applications:` is included, the path to the fault is pinned
  // too.
  const Case cases[] = {
      {"publications:\nroles:\nsites:\nmachines:\n", "missing field `databases`"},
      {"publications:\ndatabases:\nroles:\n  r: {applications: [a, 1]}\nsites:\nmachines:\n",
       "roles.r.applications: data did not match any variant of untagged enum Item"},
      {"publications: x\ndatabases:\nroles:\nsites:\nmachines:\n", "publications: invalid type: string, expected a map"},
      {"publications:\ndatabases:\nroles:\nsites:\nmachines:\n  m: {site: s}\n", "machines.m: missing field `role`"},
      {"publications: [\n", "line"},
      // Only a section left empty reads as an empty one; a written null or empty text is refused.
      {"publications: ~\ndatabases:\nroles:\nsites:\nmachines:\n", "publications: invalid type: null, expected a map"},
      {"publications:\ndatabases: null\nroles:\nsites:\nmachines:\n", "databases: invalid type: null, expected a map"},
      {"publications:\ndatabases:\nroles:\nsites:\nmachines: NULL # none\n", "machines: invalid type: null, expected a map"},
      {"publications:\ndatabases:\nroles:\nsites: ''\nmachines:\n", "sites: invalid type: string, expected a map"},
      {"publications:\ndatabases:\nroles:\n  r: {subscribes: ~}\nsites:\nmachines:\n",
       "roles.r.subscribes: invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_topology(c.text);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.message), std::string::npos) << result.error();
  }
  // A document that is no mapping has no place before its message.
  EXPECT_EQ(parse_topology("- a\n").error(), "invalid type: sequence, expected a map");
  // An unknown section is ignored, and five empty sections make a topology without entries, in
  // which the check finds no problem.
  auto empty = parse_topology("publications:\ndatabases:\nroles:\nsites:\nmachines:\nother: 1\n");
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->machines.empty());
  EXPECT_TRUE(check_topology(*empty).empty());
}

// What people write by hand: empty values, repeats, unquoted numbers and unknown keys.
TEST(TopologyReader, HandWrittenShapes) {
  // Four of the five sections, so a case has to add `machines:` itself; left as it is, the text is
  // the case for that missing section.
  const std::string sections = "publications:\ndatabases:\nroles:\nsites:\n";
  struct Refused {
    std::string text, message;
  };
  // Covers records left empty, fields missing or written twice, and values of the wrong type.
  const Refused refused[] = {
      {"", "missing field `publications`"},
      {sections, "missing field `machines`"},
      {sections + "machines:\n  m:\n", "missing field `site`"},
      {sections + "machines:\n  m: {lab: {}}\n", "missing field `site`"},
      {sections + "machines:\n  m: {site: s, role: r, site: t}\n", "duplicate field `site`"},
      // Fields are read as the file writes them: the first fault met is the one named, and a
      // missing field only once its record has been read to the end.
      {"machines:\n  m: {site: s}\n", "machines.m: missing field `role`"},
      {sections + "machines:\n  m: {role: [r]}\n", "machines.m.role: invalid type: sequence, expected a string"},
      {sections + "machines:\n  m: {site: [s], site: t, role: r}\n", "machines.m.site: invalid type"},
      {"publications:\n  p: {publisher: A}\ndatabases:\nroles:\nsites:\nmachines:\n", "missing field `type`"},
      {"publications:\n  p:\ndatabases:\nroles:\nsites:\nmachines:\n", "missing field `publisher`"},
      {sections + "machines:\n  m: {site: s, role: r, lab: {host: a, host: b}}\n", "duplicate entry"},
      {"publications:\ndatabases:\nroles:\n  r: {applications: [12]}\nsites:\nmachines:\n",
       "data did not match any variant of untagged enum Item"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    auto result = parse_topology(c.text);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find(c.message), std::string::npos) << result.error();
  }

  // Everything in this text is accepted: unknown keys at the top and in records are dropped, and a
  // role or a lab without a value reads as empty.
  auto read = parse_topology(R"(publications:
  p: {publisher: A, type: merge, configured_by: cfg}
databases: {map: {a: 1}, list: [1, 2], none: }
roles:
  empty:
  apps: {applications: [a, [b, c], d, '12'], unknown: 1}
sites: {s: {name: S, country: X}, 12: {name: Twelve}}
machines:
  A: {site: 12, role: apps, other: 1}
  A: {site: s, role: empty, lab: }
top: ignored
)");
  ASSERT_TRUE(read) << read.error();
  // Only the names under `databases` are kept, whether the value is a mapping, a list or nothing.
  EXPECT_EQ(read->databases, (std::vector<std::string>{"map", "list", "none"}));
  // Whole-value comparison, so it also shows that publisher and type have not slipped into the
  // further fields.
  EXPECT_EQ(read->publications[0].further, nlohmann::ordered_json::parse(R"({"configured_by":"cfg"})"));
  const Kinds& empty = read->roles[0].second;
  EXPECT_TRUE(empty.subscribes.empty() && empty.local.empty() && empty.applications.empty());
  EXPECT_EQ(read->roles[1].second.applications, (std::vector<std::string>{"a", "b", "c", "d", "12"}));
  ASSERT_EQ(read->machines.size(), 2u);  // a repeated id is kept, in file order
  // An unquoted 12 is text both here and as the key of its site, so the two still match.
  EXPECT_EQ(read->machines[0].site, "12");
  EXPECT_TRUE(read->machines[1].lab.empty());
  // The first A has the role apps. Had the second entry been taken, with the role empty, there
  // would be no applications.
  auto resolved = resolve_machine(*read, "A");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->applications, (std::vector<std::string>{"a", "b", "c", "d", "12"}));

  // A text field is its scalar as written, whatever the core schema would make of it, and a
  // site keyed as written is the one it names.
  const std::pair<std::string_view, std::string_view> as_written[] = {
      {"007", "007"}, {"1.50", "1.50"}, {"0x1F", "0x1F"}, {"+5", "+5"}, {"True", "True"}, {"12", "12"},
      {"null", "null"}, {"~", "~"}, {"Null", "Null"}};
  // The same scalar serves as publisher, site key, site name and the machine's site. If one of
  // them were normalised, 007 to 7 for example, its comparison would fail or the site would go
  // unknown.
  for (const auto& [scalar, want] : as_written) {
    SCOPED_TRACE(scalar);
    const std::string file = "publications:\n  p: {publisher: " + std::string(scalar) +
                             ", type: merge}\ndatabases:\nroles:\n  r:\nsites:\n  " + std::string(scalar) +
                             ": {name: " + std::string(scalar) + "}\nmachines:\n  m: {site: " + std::string(scalar) +
                             ", role: r, lab: {reference: true}}\n";
    auto typed = parse_topology(file);
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_EQ(typed->machines[0].site, want);
    EXPECT_EQ(typed->publications[0].publisher, want);
    EXPECT_EQ(typed->sites[0].name, want);
    EXPECT_TRUE(is_reference(typed->machines[0].lab));  // a boolean field keeps its type
    EXPECT_EQ(typed->sites[0].id, want);
    // Other problems are expected, since no machine bears the publisher's name, so only a
    // complaint about the site counts as a failure.
    for (const std::string& problem : check_topology(*typed)) EXPECT_EQ(problem.find("unknown site"), std::string::npos) << problem;
  }

  // Written in blocks, a value left out is the empty text even where the next entry's key is a
  // null's word, and that key, like a value written so, is the word.
  for (const char* next_key : {"null", "~", "~ "}) {
    SCOPED_TRACE(next_key);
    const std::string file = std::string("publications:\ndatabases:\nroles:\n  r:\nsites:\n  a:\n    name:\n  ") +
                             next_key + ":\n    name:\n      ~\nmachines:\n  m:\n    role: r\n    site:\n  " + next_key +
                             ":\n    site: a\n    role: r\n";
    auto blocks = parse_topology(file);
    ASSERT_TRUE(blocks) << blocks.error();
    ASSERT_EQ(blocks->sites.size(), 2u);
    // The empty name must not swallow the key on the next line: both sites have to be there, the
    // first with an empty name and the second with the written "~".
    EXPECT_EQ(blocks->sites[0].name, "");
    EXPECT_EQ(blocks->sites[1].id, std::string(next_key).substr(0, std::string(next_key).find(' ')));
    EXPECT_EQ(blocks->sites[1].name, "~");
    // The same arrangement among the machines: `site:` without a value is followed by a key that
    // is a null's word, and two records must come out.
    ASSERT_EQ(blocks->machines.size(), 2u);
    EXPECT_EQ(blocks->machines[0].site, "");
  }

  // Nested aliases that would copy in millions of items are refused with a message.
  std::string laughs = "publications:\ndatabases:\nroles:\n  r: {applications: &l0 [a, a, a, a, a, a, a, a, a, a]}\n";
  for (int level = 1; level <= 6; ++level) {
    laughs += "  r" + std::to_string(level) + ": {applications: &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", " : "") + "*l" + std::to_string(level - 1);
    laughs += "]}\n";
  }
  laughs += "sites:\nmachines:\n";
  // The refusal has to come while aliases are being expanded; a limit checked only on the finished
  // lists would first need the memory for them.
  auto bomb = parse_topology(laughs);
  ASSERT_FALSE(bomb);
  EXPECT_NE(bomb.error().find("too many aliases"), std::string::npos) << bomb.error();
}

TEST(TopologyResolution, MergesRoleExtraAndWithoutAndTakesTheFirstEntry) {
  const Topology t = parsed();
  auto b = resolve_machine(t, "B");
  ASSERT_TRUE(b) << b.error();
  // The role gives p_a, the extra names p_b2 and x are both taken out again by `without`. Nobody
  // publishes those two, which resolution would not notice in any case.
  EXPECT_EQ(b->subscribes, (std::vector<std::string>{"p_a"}));
  // The edge role adds `extra` to the aliased list and B leaves it out again, so B ends with the
  // core role's applications.
  EXPECT_EQ(b->applications, (std::vector<std::string>{"web", "api", "jobs"}));
  EXPECT_EQ(b->publishes, (std::vector<std::string>{"p_b"}));
  auto a = resolve_machine(t, "A");
  ASSERT_TRUE(a) << a.error();
  // The published database comes first, then the core role's local one.
  EXPECT_EQ(a->holds, (std::vector<std::string>{"p_a", "cfg"}));
  // The repeated A names the site nowhere, so a resolution that took the last entry would fail
  // here.
  EXPECT_EQ(a->site_name, "North Site");
  auto c = resolve_machine(t, "C");
  ASSERT_TRUE(c);
  // The ü needs Unicode's mapping; raising only ASCII letters would give "SüD".
  EXPECT_EQ(c->host, "SÜD");
  // C leaves out what its role subscribes to and adds p_b, so a name from `extra` survives even
  // when the role's whole list is dropped.
  EXPECT_EQ(c->subscribes, (std::vector<std::string>{"p_b"}));
  EXPECT_EQ(resolve_machine(t, "Z").error(), "unknown machine Z");
}

TEST(TopologyWaves, PublishersFirstReferenceMachinesLast) {
  const Topology t = parsed();
  // The ids come in no useful order on purpose. Depths are C 2, A 0 and B 1. R subscribes to p_a
  // and would share B's wave, but its reference mark sends it to the end.
  auto waves = compute_waves(t, {"C", "R", "A", "B"});
  ASSERT_TRUE(waves) << waves.error();
  EXPECT_EQ(*waves, (std::vector<std::vector<std::string>>{{"LAB-A"}, {"LAB-B"}, {"LAB-C"}, {"LAB-R"}}));
  // C has depth 2 through A and B, which were not asked for; there must be no empty waves in their
  // place.
  EXPECT_EQ(compute_waves(t, {"C"})->size(), 1u);
  EXPECT_TRUE(compute_waves(t, {})->empty());
  EXPECT_EQ(publication_depth(t, "C"), 2u);

  // X subscribes to p2 of Y and Y to p1 of X. N subscribes to nothing and has no lab at all.
  const Topology cycle = parsed(R"(publications: {p1: {publisher: X, type: merge}, p2: {publisher: Y, type: merge}}
databases: {}
roles: {r: {}}
sites: {s: {name: S}}
machines:
  X: {site: s, role: r, extra: {subscribes: [p2]}, lab: {host: HX}}
  Y: {site: s, role: r, extra: {subscribes: [p1]}, lab: {host: HY}}
  N: {site: s, role: r}
)");
  // The walk from X goes to Y and back to X, so the message names X, the machine met a second
  // time.
  EXPECT_EQ(compute_waves(cycle, {"X"}).error(), "publication cycle through X");
  // The wave needs a host name, so a machine without a lab VM is refused even though its depth
  // could be found.
  EXPECT_EQ(compute_waves(cycle, {"N"}).error(), "N has no lab VM");
}

// Thousands of layers: depths and the plan order are found without deep recursion.
TEST(TopologyWaves, ALongChainNeitherRecursesNorRepeatsWork) {
  // Machine m(i) publishes p(i) and subscribes to p(i-1). That is one chain in which m0 has depth
  // 0 and m4999 has depth 4999.
  std::string text = "publications:\n";
  const int n = 5000;
  for (int i = 0; i < n; ++i) text += "  p" + std::to_string(i) + ": {publisher: m" + std::to_string(i) + ", type: merge}\n";
  text += "databases: {}\nroles: {r: {}}\nsites: {s: {name: S}}\nmachines:\n";
  for (int i = 0; i < n; ++i) {
    text += "  m" + std::to_string(i) + ": {site: s, role: r, lab: {host: h" + std::to_string(i) + "}" +
            (i > 0 ? ", extra: {subscribes: [p" + std::to_string(i - 1) + "]}" : std::string()) + "}\n";
  }
  const Topology t = parsed(text);
  EXPECT_EQ(publication_depth(t, "m" + std::to_string(n - 1)), static_cast<std::size_t>(n - 1));
  std::vector<std::string> all;
  // Asks for m4999 down to m4996, the reverse of the order in which they can be rebuilt.
  for (int i = n - 1; i >= n - 4; --i) all.push_back("m" + std::to_string(i));
  auto plan = build_plan(t, all, {"1", "2", "3", "4"});
  ASSERT_TRUE(plan) << plan.error().message;
  // m4996 comes first even though its own publisher m4995 is not in the plan; that subscription
  // lies outside and does not hold it back.
  EXPECT_EQ((*plan)["machines"][0]["id"], "m" + std::to_string(n - 4));
}

TEST(TopologyCheck, ListsEveryProblemInOrder) {
  // One machine or publication for each kind of problem. M3 is faultless taken alone and exists to
  // share M1's host and IP, and the name of M5 has 16 characters, one of them outside ASCII.
  const Topology t = parsed(R"(publications:
  p1: {publisher: M1, type: copy, configured_by: gone}
  p2: {publisher: ghost, type: merge}
  p3: {publisher: REF, type: merge}
databases: {d: 1}
roles: {r: {local: [d]}}
sites: {s: {name: S}}
machines:
  M1: {site: s, role: r, extra: {subscribes: [p1, nope], local: [undeclared]}, lab: {host: SAME, ip: 1.1.1.1}}
  M2: {site: x, role: y}
  M3: {site: s, role: r, lab: {host: SAME, ip: 1.1.1.1}}
  M4: {site: s, role: r, lab: {host: 123, ip: 1.1.1.2}}
  M5: {site: s, role: r, lab: {host: ABCDEFGHIJKLMNÖP, ip: 1.1.1.3}}
  M6: {site: s, role: r, lab: {host: "../x y", ip: 1.1.1.5}}
  M7: {site: s, role: r, lab: {host: "-LAB\nB", ip: 1.1.1.6}}
  REF: {site: s, role: r, lab: {host: R, ip: 1.1.1.4, reference: true}}
)");
  // The whole list is compared, so the order is pinned as well: machines in file order, then what
  // they share, then publications. A shared host or IP gives one line for the topology and not one
  // for each machine. p3 is reported both for its publisher and for having no subscriber, while p2
  // gets only the line about its unknown publisher.
  EXPECT_EQ(check_topology(t), (std::vector<std::string>{
                                   "M1 subscribes to its own publication p1",
                                   "M1 subscribes to nope, which nobody publishes",
                                   "M1: local database undeclared is not declared under databases",
                                   "M2: unknown site x",
                                   "M2: unknown role y",
                                   "M4: lab needs a host and an ip",
                                   "lab host ABCDEFGHIJKLMNÖP is longer than a Windows computer name (15)",
                                   "M6: \"../x y\" cannot be a Windows computer name (1 to 15 letters, digits or hyphens)",
                                   "M7: \"-LAB\\nB\" cannot be a Windows computer name (1 to 15 letters, digits or hyphens)",
                                   "two machines share a lab host name",
                                   "two machines share a lab IP",
                                   "p1: unknown type copy",
                                   "p1 is configured by gone, which must be on the same instance (M1)",
                                   "p2: unknown publisher ghost",
                                   "p3: REF is a lab reference machine, which publishes nothing",
                                   "p3 has no subscriber",
                               }));
}

TEST(TopologyPlan, OrdersBindsAndListsWhatLiesOutside) {
  const Topology t = parsed();
  // Four slots for two machines: the spare ones are accepted and simply not used.
  auto plan = build_plan(t, {"C", "B"}, {"PUB", "DIST", "SUB1", "SUB2"});
  ASSERT_TRUE(plan) << plan.error().message;
  const auto& machines = (*plan)["machines"];
  ASSERT_EQ(machines.size(), 2u);
  // C was asked for first, but B publishes p_b, which C needs, so B leads and takes the first
  // slot.
  EXPECT_EQ(machines[0]["id"], "B");
  EXPECT_EQ(machines[0]["slot"], "PUB");
  // B also subscribes to p_a, but from A, which is not in the plan. That entry is expected under
  // `outside` and not among B's subscriptions.
  EXPECT_EQ(machines[0]["publishes"], json({"p_b"}));
  EXPECT_EQ(machines[1]["subscribes"], json::parse(R"([{"db":"p_b","publisher":"B","type":"transactional"}])"));
  // Converting to `json`, which sorts its keys, makes the comparison independent of field order.
  // Where the order matters, the keys are collected one by one, as for the catalog below.
  EXPECT_EQ(json((*plan)["outside"]), json::parse(R"([{"db":"p_a","machine":"B","publisher":"A"}])"));
  // p_a is missing because its publisher was not asked for, and p_r for the same reason; the
  // catalog still lists both.
  EXPECT_EQ(json((*plan)["publications"]), json::parse(R"([{"db":"p_b","publisher":"B","subscribers":["C"],"type":"transactional"}])"));
  std::vector<std::string> catalog_order;
  for (const auto& [name, entry] : (*plan)["catalog"].items()) catalog_order.push_back(name);
  EXPECT_EQ(catalog_order, (std::vector<std::string>{"p_a", "p_b", "p_r"}));
  std::vector<std::string> further;
  for (const auto& [key, value] : (*plan)["catalog"]["p_a"].items()) further.push_back(key);
  // The fixed fields lead and the further ones follow as the file has them.
  EXPECT_EQ(further, (std::vector<std::string>{"publisher", "type", "configured_by", "note"}));
  // The file writes `!x kept`; the plan carries the bare text.
  EXPECT_EQ((*plan)["catalog"]["p_a"]["note"], "kept");
  // North has the core machine A, although A is not in this plan. Only süd lacks one.
  EXPECT_EQ((*plan)["site_hosts"], json({"SÜD"}));

  struct Case {
    std::vector<std::string> ids, slots;
    std::string message;
  };
  // Each case breaks at a different check. The first breaks all three, having an unknown id, a
  // repeat and too few slots, and shows that the unknown ids are reported first.
  const Case cases[] = {
      {{"X", "A", "X"}, {"PUB"}, "unknown machines: X X (tavrel topology machines)"},
      {{"A", "A"}, {"PUB", "DIST"}, "a machine is listed twice"},
      {{"A", "B", "C"}, {"PUB", "DIST"}, "3 machines but only 2 lab SQL instances (PUB DIST)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto failed = build_plan(t, c.ids, c.slots);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, c.message);
    EXPECT_EQ(failed.error().code, 1);
  }

  // Keys the plan copies: a number or a boolean is written as its text, a null, a list or a
  // mapping as no key at all; the file that holds them still reads, `lab` kept whole.
  auto keyed = [](const std::string& further) {
    // `further` is spliced into the publication's flow mapping, so it must be empty or start with
    // a comma. The four labs differ in the kind of key: A has a number and a boolean, B a null, C
    // a list and D a mapping.
    return parsed("publications:\n  p: {publisher: A, type: merge" + further +
                  "}\ndatabases: {}\nroles: {r: {}}\nsites: {s: {name: S}}\nmachines:\n"
                  "  A: {site: s, role: r, lab: {1: one, true: yes}}\n  B: {site: s, role: r, lab: {~: none}}\n"
                  "  C:\n    site: s\n    role: r\n    lab:\n      host: hc\n      ? [a, b]\n      : pair\n"
                  "  D:\n    site: s\n    role: r\n    lab:\n      ? {k: v}\n      : pair\n");
  };
  // Reading one key by name works although a list stands as another key beside it.
  EXPECT_EQ(lab_text(keyed("").machines[2].lab, "host"), "hc");
  // The host and the entry keyed by the list are both kept, so the reader loses nothing that only
  // the plan refuses.
  EXPECT_EQ(keyed("").machines[2].lab.size(), 2u);
  auto numbered = build_plan(keyed(", 2: two"), {"A"}, {"PUB"});
  ASSERT_TRUE(numbered) << numbered.error().message;
  // The keys 1 and true have become text, and the value `yes` is text as well, not a boolean.
  EXPECT_EQ(json((*numbered)["machines"][0]["lab"]), json({{"1", "one"}, {"true", "yes"}}));
  EXPECT_EQ(json((*numbered)["catalog"]["p"]["2"]), "two");
  // A null key in B's lab, then one among the catalog's further keys.
  for (const auto& [further, ids] : {std::pair<std::string, std::vector<std::string>>{"", {"B"}}, {"", {"C"}}, {"", {"D"}}, {", ~: x", {}}}) {
    SCOPED_TRACE(further);
    auto refused = build_plan(keyed(further), ids, {"PUB"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "key must be a string");
  }
}

// The rebuild order: a listed publisher before its subscribers, otherwise the caller's order.
TEST(TopologyPlan, PrintsThePlanIndentedInItsOwnKeyOrder) {
  // The further keys are z, then a, so an alphabetical sort would show in the output.
  const Topology t = parsed(R"(publications: {p: {publisher: A, type: merge, z: 1, a: 2}}
databases:
roles: {core: {}}
sites: {s: {name: S}}
machines: {A: {site: s, role: core}}
)");
  StringWriter out, err;
  Output human(out, err, false);
  // A plan of no machines succeeds. The catalog is still printed, and the site is not among the
  // site hosts because A is a core machine there.
  ASSERT_EQ(plan_topology(human, t, {}, {"PUB"}), 0);
  EXPECT_EQ(out.text(),
            "{\n  \"machines\": [],\n  \"publications\": [],\n  \"outside\": [],\n  \"catalog\": {\n"
            "    \"p\": {\n      \"publisher\": \"A\",\n      \"type\": \"merge\",\n      \"z\": 1,\n"
            "      \"a\": 2\n    }\n  },\n  \"site_hosts\": []\n}\n");
  StringWriter json_out, json_err;
  Output machine(json_out, json_err, true);
  // In JSON mode a refused plan is returned to the caller as an error, and nothing may have been
  // written by then.
  auto refused = plan_topology(machine, t, {"A", "A"}, {"PUB", "DIST"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "a machine is listed twice");
  EXPECT_TRUE(json_out.text().empty());
}

TEST(TopologyPlan, PublishersComeFirstAndCyclesAreNamed) {
  const Topology t = parsed(R"(publications:
  pa: {publisher: A, type: merge}
  pb: {publisher: B, type: merge}
  pu: {publisher: U, type: merge}
  ps: {publisher: S, type: merge}
databases: {}
roles: {r: {}}
sites: {s: {name: S}}
machines:
  A: {site: s, role: r}
  B: {site: s, role: r, extra: {subscribes: [pa]}}
  C: {site: s, role: r, extra: {subscribes: [pa, pb]}}
  U: {site: s, role: r}
  O: {site: s, role: r, extra: {subscribes: [pu]}}
  N: {site: s, role: r, extra: {subscribes: [nothing]}}
  X: {site: s, role: r, extra: {subscribes: [py]}}
  Y: {site: s, role: r, extra: {subscribes: [px]}}
  S: {site: s, role: r, extra: {subscribes: [ps]}}
)");
  // The parsed text leaves px and py unpublished. Adding them to a copy closes the loop: X needs
  // py from Y, and Y needs px from X.
  Topology cyclic = t;
  cyclic.publications.push_back(Publication{"px", "X", "merge"});
  cyclic.publications.push_back(Publication{"py", "Y", "merge"});
  struct Case {
    std::vector<std::string> ids;
    std::vector<std::string> order;  // empty: refused with `message`
    std::string message;
  };
  // All cases run against the topology with the loop in it. Those that do not ask for X or Y
  // succeed, because only asked machines are walked. S subscribes to its own publication, the
  // shortest loop there is.
  const Case cases[] = {
      {{"B", "A"}, {"A", "B"}, ""},
      {{"C", "B", "A"}, {"A", "B", "C"}, ""},  // A is reached twice and placed once
      {{"O"}, {"O"}, ""},                      // an unlisted publisher is not walked
      {{"N"}, {}, "N subscribes to nothing, which nobody publishes"},
      {{"X", "Y"}, {}, "publication cycle through X"},
      {{"S"}, {}, "publication cycle through S"},
  };
  // Enough for the longest case, so that no case fails for lack of slots.
  const std::vector<std::string> slots{"1", "2", "3"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids.front());
    auto plan = build_plan(cyclic, c.ids, slots);
    // An empty `order` cannot be mistaken for a plan, since each case asks for at least one
    // machine.
    if (c.order.empty()) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(plan.error().message, c.message);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message;
    std::vector<std::string> order;
    // The order is read from the finished plan, so the binding to slots follows the same sequence.
    for (const auto& machine : (*plan)["machines"]) order.push_back(machine["id"].get<std::string>());
    EXPECT_EQ(order, c.order);
  }
}

// The topology file is read only as a regular file (a link to one included): a FIFO, a device or
// a socket that took its name after the search is refused by its kind before anything waits.
TEST(TopologyReader, ReadsOnlyARegularFile) {
  testing::TempDir dir;
  // Lays out files of several kinds with the given text, each with a path and, when it must be
  // refused, the word for its kind.
  const testing::FileKinds kinds(dir.path(), kFile, ".yaml");
  for (const auto& c : kinds.cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_topology(c.path);
    // No kind means the path must be readable as a topology; the cases with one must fail.
    if (!c.kind) {
      EXPECT_TRUE(read) << read.error();
      continue;
    }
    ASSERT_FALSE(read);
    // The message starts with the path, followed by the kind.
    EXPECT_EQ(read.error(), c.path.string() + ": " + *c.kind + ", not a regular file");
  }
}

// Runs the topology command as a user would, in a tree where the file lies two folders above the
// working directory.
class TopologyCommandTest : public ::testing::Test {
 protected:
  TopologyCommandTest() {
    // The search starts in sub/deeper and goes up. In sub it meets a folder with the file's name,
    // which it must pass over, and it finds the real file at the root of the temporary tree.
    dir_.write("lab/topology/sites.yaml", kFile);
    dir_.mkdir("sub/deeper");
    dir_.mkdir("sub/lab/topology/sites.yaml");  // a folder of that name is passed over
    env_.cwd(dir_.file("sub/deeper"));
  }

  // Builds the grammar afresh, puts the word `topology` before the arguments and returns what the
  // command returns. `json_mode` alone decides how the output is written: a "--json" among the
  // arguments only has to parse, so a JSON test gives both.
  Outcome run(std::vector<std::string> args, bool json_mode = false) {
    grammar::Command root("tavrel");
    root.with_arg(grammar::Arg::flag("json", "json", "JSON").with_global());
    grammar::Command topology("topology", "The production replication topology of the lab");
    add_topology_grammar(topology);
    root.with_subcommand(std::move(topology.requiring_subcommand()));
    args.insert(args.begin(), "topology");
    grammar::Parsed parsed;
    // Words the grammar refuses come back as an error with code 2, and the command does not run.
    if (auto error = grammar::parse(root, args, parsed)) return std::unexpected(new_command_error(2, error->message));
    // Both texts are emptied before the command runs, so what a test reads afterwards belongs to
    // its latest run.
    out_.clear();
    err_.clear();
    Output output(out_, err_, json_mode);
    // Built on each run, so a test may move the working directory between two runs.
    const Env env = env_.build();
    Services services{clock_, runner_, curl_client_factory()};
    RunContext ctx{output, env, env_.config_dir(), services};
    return run_topology_command(*parsed.matches.subcommand(), ctx);
  }

  // Must be declared before `env_`, which is built from it; members are initialised in the order
  // of declaration.
  testing::TempDir dir_;
  testing::EnvBuilder env_{dir_};
  testing::FakeClock clock_;
  testing::FakeRunner runner_;
  StringWriter out_;
  StringWriter err_;
};

TEST_F(TopologyCommandTest, SubcommandsAnswerFromASubfolder) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // The outputs are compared to the last character, padding and comment lines included. `waves`
  // prints one flow sequence of host names, and `fleet-host` puts `.lab` after each application.
  const Case cases[] = {
      {{"machines"}, "A          North Site         core\nB          North Site         edge\n"
                     "C          South              edge\nR          North Site         edge\n"
                     "A          North Site         core\n"},
      {{"waves", "C", "A", "B"}, "[[LAB-A], [LAB-B], [LAB-C]]\n"},
      {{"lab-ip", "LAB-C"}, "10.0.0.3\n"},
      {{"lab-host", "B"}, "LAB-B\n"},
      {{"fleet-host", "B"}, "# Lab site machine LAB-B (North Site, edge): generated from the lab repository\n"
                            "# (corvexa/monorepo: tavrel topology fleet-host B).\nsites: [north]\napplications:\n"
                            "  - web.lab\n  - api.lab\n  - jobs.lab\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto outcome = run(c.args);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, 0);
    EXPECT_EQ(out_.text(), c.out);
  }
  // The second entry of A (an unknown site) is never the one resolved, so machines lists the
  // first twice; check judges each entry as written.
  EXPECT_EQ(run({"check"}), 1);
  EXPECT_EQ(err_.text(), "\u2718 A: unknown site nowhere\n\u2718 A: unknown role none\n\u2718 p_r: R is a lab reference machine, which publishes nothing\n\u2718 p_r has no subscriber\n");
  EXPECT_EQ(out_.text(), "");
}

// The host file is YAML the fleet reads: a site or an application of the lab repository that a
// plain scalar there would read as more sites, a mapping or a comment reads back as its own
// text, and a word of the comment that would start a line of its own under either YAML version
// is refused; lab-host
// prints only a name that can be a computer's.
TEST_F(TopologyCommandTest, TheFleetHostFileReadsBackAsTheTopologysTexts) {
  // Each entry carries a text that would change meaning if copied plainly. The site "north, all"
  // would become two sites in a flow sequence, "web #x" would lose its end to a comment, "api: 1"
  // would become a mapping and "[a]" a list. The names with line breaks would start a line `sites:
  // [all]`.
  dir_.write("lab/topology/sites.yaml",
             "publications: {}\ndatabases: {}\nroles:\n"
             "  edge: {subscribes: [], applications: [\"web #x\", \"api: 1\", \"[a]\", \"1\"]}\n"
             "  \"edge\\nsites: [all]\": {subscribes: []}\n"
             "sites:\n  \"north, all\": {name: North}\n  s: {name: \"S\\nsites: [all]\"}\n"
             "  l: {name: \"L\\u2028sites: [all]\"}\n"
             "machines:\n  B: {site: \"north, all\", role: edge, lab: {host: LAB-B, ip: 10.0.0.2}}\n"
             "  N: {site: s, role: edge, lab: {host: LAB-N, ip: 10.0.0.3}}\n"
             "  R: {site: \"north, all\", role: \"edge\\nsites: [all]\", lab: {host: LAB-R, ip: 10.0.0.4}}\n"
             "  H: {site: s, role: edge, lab: {host: \"LAB-H\\nsites: [all]\", ip: 10.0.0.5}}\n"
             "  L: {site: l, role: edge, lab: {host: LAB-L, ip: 10.0.0.6}}\n");
  ASSERT_EQ(run({"fleet-host", "B"}), 0) << err_.text();
  // The output is parsed again and not compared as text, so the way of quoting is left open as
  // long as the values come back the same.
  const auto doc = records::parse_yaml_strict(out_.text());
  ASSERT_TRUE(doc) << out_.text();
  // One site with a comma in its name, not two sites.
  EXPECT_EQ((*doc)["sites"], json::array({"north, all"})) << out_.text();
  // The suffix is part of the quoted text, which also turns the application "1" into "1.lab".
  EXPECT_EQ((*doc)["applications"], json::array({"web #x.lab", "api: 1.lab", "[a].lab", "1.lab"})) << out_.text();
  struct Refused {
    std::string word, id, message;
  };
  // N, L and R have a good host name and fail on the words meant for the comment; H fails on the
  // host name itself, in both commands.
  const Refused refused[] = {
      {"fleet-host", "N", "N: the site's name holds a line break or another control character"},
      // A line break to YAML 1.1's readers (the fleet's own tools among them), though no control.
      {"fleet-host", "L", "L: the site's name holds a line break or another control character"},
      {"fleet-host", "R", "R: the role holds a line break or another control character"},
      {"fleet-host", "H", "H: \"LAB-H\\nsites: [all]\" cannot be a Windows computer name"},
      {"lab-host", "H", "H: \"LAB-H\\nsites: [all]\" cannot be a Windows computer name"},
  };
  for (const auto& [word, id, message] : refused) {
    SCOPED_TRACE(word + " " + id);
    EXPECT_EQ(run({word, id}), 1);
    EXPECT_TRUE(err_.text().starts_with(message)) << err_.text();
    // Nothing may be printed before the refusal, or a half-written host file could be taken for a
    // whole one.
    EXPECT_EQ(out_.text(), "");
  }
}

// What the file says (a role, a site, an IP) is shown on the line it belongs to: a line break in
// it starts no line of its own that reads as the program's word or as another answer.
TEST_F(TopologyCommandTest, TheFilesWordsStayOnTheirLines) {
  // The role and the IP hold a line break followed by text that would pass for a line of the
  // program's own.
  const std::string head =
      "publications: {}\ndatabases: {}\nroles: {\"r\\n\u2714 fake\": {}}\nsites: {s: {name: S}}\nmachines:\n"
      "  M: {site: s, role: \"r\\n\u2714 fake\", lab: {host: LAB-M, ip: \"10.0.0.1\\nrm\"}}\n";
  // Adds a machine whose site does not exist, which brings the site's text into the error
  // messages.
  const std::string lost = head + "  N: {site: \"x\\n\u2714 all well\", role: \"r\\n\u2714 fake\"}\n";
  struct Case {
    std::string file;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  // The line break is expected as a single space. In the third case M could be resolved, yet the
  // output stays empty: `machines` prints no partial list when one machine fails.
  const Case cases[] = {
      {head, {"machines"}, 0, "M          S                  r \u2714 fake\n", ""},
      {head, {"lab-ip", "LAB-M"}, 0, "10.0.0.1 rm\n", ""},
      {lost, {"machines"}, 1, "", "N: unknown site x \u2714 all well\n"},
      {lost, {"check"}, 1, "", "\u2718 N: unknown site x \u2714 all well\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    dir_.write("lab/topology/sites.yaml", c.file);
    EXPECT_EQ(run(c.args), c.code);
    EXPECT_EQ(out_.text(), c.out);
    EXPECT_EQ(err_.text(), c.err);
  }
}

TEST_F(TopologyCommandTest, FailuresPrintThemselvesExceptTheSearch) {
  // Failures of this kind are printed by the command itself and give the outcome 1.
  EXPECT_EQ(run({"lab-host", "Z"}), 1);
  EXPECT_EQ(err_.text(), "unknown machine Z (tavrel topology machines)\n");
  // The host is LAB-C in the file, so this also shows that the lookup minds upper and lower case.
  EXPECT_EQ(run({"lab-ip", "lab-c"}), 1);
  EXPECT_EQ(err_.text(), "no lab machine lab-c\n");
  EXPECT_EQ(run({"--json", "check"}, true), 1);
  const json record = json::parse(out_.text());
  // The same four problems that the plain `check` prints as lines.
  EXPECT_EQ(record["data"]["problems"].size(), 4u);
  EXPECT_EQ(record["next"], nullptr);

  // Asked as C, B, but B is rebuilt first and takes X, so the second machine is C with slot Y.
  ASSERT_EQ(run({"--json", "plan", "C", "B", "--slots", "X", "Y"}, true), 0);
  EXPECT_EQ(json::parse(out_.text())["data"]["machines"][1]["slot"], "Y");
  // Without `--slots` the command brings its own list, which begins with PUB.
  ASSERT_EQ(run({"plan", "B"}), 0);
  EXPECT_TRUE(out_.text().starts_with("{\n  \"machines\": [\n    {\n      \"id\": \"B\",\n      \"site\": \"north\""))
      << out_.text();
  EXPECT_NE(out_.text().find("\"slot\": \"PUB\""), std::string::npos);
  // Here the machine is named after the slots, unlike in the run above, and the command returns an
  // error with code 2 without an outcome.
  EXPECT_EQ(run({"plan", "--slots", "X", "Y", "A"}).error().code, 2);

  // A host that is no text is no lab VM: only fleet-host points at the machine listing.
  dir_.write("lab/topology/sites.yaml", "publications:\ndatabases:\nroles: {r: {}}\nsites: {s: {name: S}}\n"
                                        "machines:\n  N: {site: s, role: r, lab: {host: 7, ip: 10.0.0.7}}\n");
  const std::pair<std::string, std::string> no_vm[] = {{"lab-host", "N has no lab VM\n"},
                                                       {"fleet-host", "N has no lab VM (tavrel topology machines)\n"}};
  for (const auto& [word, message] : no_vm) {
    EXPECT_EQ(run({word, "N"}), 1);
    EXPECT_EQ(err_.text(), message);
  }

  // A file that does not parse is reported with its path in front, so the reader knows which file
  // the search had found.
  dir_.write("lab/topology/sites.yaml", "publications: [\n");
  EXPECT_EQ(run({"machines"}), 1);
  EXPECT_TRUE(err_.text().starts_with(dir_.file("lab/topology/sites.yaml").string() + ": ")) << err_.text();

  // A second temporary tree without a topology file. The test relies on there being none in the
  // folders above it either.
  testing::TempDir elsewhere;
  env_.cwd(elsewhere.path());
  auto outside = run({"machines"});
  // A failed search is returned as an error, unlike the failures above, and carries a hint for the
  // caller to show.
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().code, 2);
  EXPECT_EQ(outside.error().message, "no lab/topology/sites.yaml here or above " + elsewhere.path().string());
  EXPECT_EQ(outside.error().next, "run it in the Tavrel repository");
}

}  // namespace
}  // namespace tavrel::topology
