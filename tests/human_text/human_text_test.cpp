// The families' human texts with hostile values from outside (a portal's, GitLab's, Netbird's,
// git's or herdr's answer): whatever a value holds, it adds no line to the text and carries no
// control character to the terminal. Each text is built twice from the same shape, once with a
// plain word in every value and once with the hostile text, so the two take the same branches and
// must have the same lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/account/account_model.hpp"
#include "cli/src/catalog/catalog.hpp"
#include "cli/src/chat/chat.hpp"
#include "cli/src/services/env_core/env_model.hpp"
#include "cli/src/services/fleet_view/fleet_change_text.hpp"
#include "cli/src/services/fleet_view/fleet_view_lines.hpp"
#include "cli/src/fleet/fleet.hpp"
#include "cli/src/fleet_changes/fleet_changes.hpp"
#include "cli/src/services/gitlab_core/gitlab_texts.hpp"
#include "cli/src/health/health_text.hpp"
#include "cli/src/lab_portal/lab_portal.hpp"
#include "cli/src/labs/labs_text.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/text/columns.hpp"
#include "cli/src/observe/observe.hpp"
#include "cli/src/vm/core/vm_texts.hpp"
#include "cli/src/services/vpn_state/vpn_session.hpp"
#include "cli/src/services/ws_core/ws_portal.hpp"
#include "cli/src/services/ws_core/ws_text.hpp"
#include "tests/human_text/human_text.hpp"

namespace tavrel::human_text {
namespace {

using nlohmann::json;

// ESC with an OSC 8 hyperlink and a CSI, a forged line after a line feed, a carriage return that
// would overwrite the line, C1 controls (CSI and OSC as single code points), BEL and DEL.
const std::vector<std::string> kHostile = {
    "Fix\nfake line: all checks passed",
    "a\r\nb\rc",
    "\x1b]8;;https://evil.example\x1b\\click\x1b]8;;\x1b\\",
    "red\x1b[31m\x1b[2J\x07\x7f",
    "c1\xc2\x9b" "31m\xc2\x9d" "0;title\xc2\x9c",
};

// Counts line feeds, not lines: "a\nb" gives 1, and so does "a\n". That is enough here, because
// the two numbers compared come from the same builder, which ends its text the same way both
// times.
std::size_t line_breaks(const std::string& text) {
  // std::count returns a signed difference, which can't be negative here, so the cast loses
  // nothing.
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The first control character in `text` that a terminal acts on (tab and line feed are the
// text's own), as its code, or -1.
int first_control(const std::string& text) {
  // The walk goes byte by byte without decoding UTF-8. That works because the bytes of a
  // multi-byte character are 0x80 or higher, so a byte below 0x20 or equal to 0x7F is a character
  // of its own.
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed. Without the cast 0xC2 would be negative there, so the first byte
    // of an accented letter would pass for a control below 0x20 and the comparison with 0xC2 would
    // not match.
    const auto c = static_cast<unsigned char>(text[i]);
    // The carriage return is not among the exceptions, so "a\rb" gives 13, and an escape sequence
    // gives 27 for its ESC. DEL lies above the printable ASCII range and needs its own comparison.
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F) return c;
    // UTF-8 writes the code points U+0080 to U+009F as 0xC2 and a second byte equal to the code,
    // so "\xc2\x9b" returns 0x9B, which is 155. A no-break space, 0xC2 0xA0, falls outside the
    // range and passes. The second byte must be looked at together with the first: 0x9B also
    // occurs inside ordinary letters. The size check comes first so that a text ending in 0xC2
    // isn't read past its end.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return static_cast<unsigned char>(text[i + 1]);
  }
  // Zero can't mean "none", since a NUL byte in the text is itself returned as 0.
  return -1;
}

// To cover another text, add one entry to the table; the loops at the end do the rest. An entry
// has to give the same text for the same value and depend on nothing else that changes between two
// calls, or the comparison with the plain text means nothing.
TEST(HumanTextTest, ValuesFromOutsideNeverAddALineNorReachTheTerminalAsControls) {
  // An entry is either a JSON shape or a record filled by hand. In a shape the short strings are
  // placeholders that get replaced, while keys, numbers, booleans and array lengths stay, so they
  // fix which parts of the text are built. The shapes are parsed while this table is made, so a
  // malformed one throws before a single builder is checked.
  std::vector<Builder> builders = {
      // GitLab
      {"gitlab connect", [](const std::string& v) { return render_gitlab_connect(false, v); }},
      from_answer("gitlab status", R"({"connected":true,"gitlab_url":"u","username":"n","scopes":["a","b"]})",
                  render_gitlab_status),
      from_answer("gitlab repos", R"({"repos":[{"path":"p","default_branch":"b"}]})", render_gitlab_repos),
      from_answer("gitlab branches", R"({"branches":[{"name":"n","default":true}]})", render_gitlab_branches),
      from_answer("gitlab merge requests", R"({"merge_requests":[{"iid":1,"title":"t","source_branch":"b"}]})",
                  render_gitlab_merge_requests),
      from_answer("links", R"({"links":[{"id":"i","url":"u"}]})", render_links_text),
      from_answer("mr open", R"({"created":true,"merge_request":{"iid":3,"title":"t","web_url":"u"}})",
                  render_opened_merge_request),
      from_answer("mr show",
                  R"({"merge_request":{"iid":4,"title":"t","web_url":"u"},"state":"s","merge_status":"m",
                      "pipeline":{"id":9,"status":"s","web_url":"u"},
                      "failed_jobs":[{"name":"n","stage":"s","failure_reason":"r","web_url":"u"}]})",
                  render_merge_request_show),
      // Workspaces
      {"ws row",
       [](const std::string& v) {
         // A typed record instead of a JSON shape: the id and the host take the value, and the
         // remaining fields keep their defaults in both runs.
         Workspace w;
         w.id = v;
         w.access.host = v;
         return workspace_row(w);
       }},
      {"ws progress",
       [](const std::string& v) {
         Workspace w;
         // Progress is the one field filled here, which tests the state text apart from the row
         // above.
         w.progress = v;
         return workspace_state_text(w);
       }},
      {"ws repos",
       [](const std::string& v) {
         // One repository with one worktree fills both levels of the listing, so a value is tried
         // in the outer and in the nested records.
         RepoList list;
         Repo repo;
         repo.repo = v;
         repo.default_branch = v;
         Worktree worktree;
         worktree.id = v;
         worktree.branch = v;
         // push_back stores a copy, so the worktree has to be filled before this line and the
         // repository before the next one. A field set later on the local object would not reach
         // the text.
         repo.worktrees.push_back(worktree);
         list.repos.push_back(repo);
         return repos_text(list);
       }},
      from_answer("ws credential", R"({"id":"i","credential":{"active":true,"issued_at":"t"}})", credential_text),
      from_answer("ws hosts", R"({"hosts":[{"name":"n","domain":"d","enabled":false,"reason":"r"}]})", hosts_text),
      from_answer("ws windows status",
                  R"({"workspace":"w","state":"s","environment":{"queue":{"position":2,"reason":"r"},
                      "progress":{"percent":5,"step":"s"}},"url":"u","ssh":{"written_at":1,"command":"c"},
                      "sql":{"server":"s"},"deploys":[{"id":"i","state":"s","version":"v"}],"next":"n"})",
                  [](const json& m) { return windows_status_text(m, 0); }),
      from_answer("ws windows deploy",
                  R"({"id":"i","state":"s","version":"v","error":"e","steps":[{"name":"n","state":"s","detail":"d"}],
                      "next":"n"})",
                  deploy_summary),
      from_answer("ws windows operations", R"([{"cli":"c"}])", operation_cli_lines),
      // Try environments, the server inventory and the scenario tests
      from_answer("try environment",
                  R"({"id":"i","state":"s","title":"t","url":"u","progress":{"percent":3},"error":"e","expires_at":"x"})",
                  render_try_environment),
      from_answer("try ls", R"({"scenarios":[{"id":"i","state":"s","title":"t"}],"quota":{"active":1,"max":2}})",
                  render_try_list),
      from_answer("try catalog", R"({"scenarios":[{"id":"i","title":"t","ready_in_seconds":"r"}]})", render_try_catalog),
      from_answer("try capacity", R"({"hosts":[{"host":"h","fits":true,"reason":"r"}],"waiting":"w","can_free":true})",
                  render_try_capacity),
      from_answer("try free", R"({"stopped":["s"],"refused":["r"]})", render_try_free),
      from_answer("sites map",
                  R"({"fleet_source":"f","summary":{"sites":"s"},"waves":[{"id":1,"label":"l"}],
                      "sites":[{"id":"i","name":"n","env":"e","model":"m","status":"s","wave":1,"engines":["x"]}]})",
                  render_sites_map),
      from_answer("sites show",
                  R"({"site":{"name":"n","id":"i","country":"c","species":["s"],
                      "hosts":[{"name":"n","role":"r","fingerprint":"f","ipv4":"i","environments":["e"]}]},
                      "replication":[{"from":"a","to":"b","kind":"k","databases":["d"]}]})",
                  render_site),
      from_answer("develop tests", R"({"tests":[{"id":"i","title":"t"}],"ci":{"last_run":{"status":"s","url":"u"}}})",
                  render_develop_tests),
      from_answer("develop run", R"({"id":"i","status":"s","url":"u"})", render_develop_run),
      from_answer("develop builds", R"({"source":"s","builds":[{"app":"a","ref":"r","pipeline":{"status":"p"}}]})",
                  render_develop_builds),
      // Lab environments
      {"env ls",
       [](const std::string& v) {
         lab::DevList list;
         lab::DevEnvironment e;
         // One chained assignment hands the value to four fields, so a line break let through by
         // several of them would add several lines.
         e.id = e.branch = e.profile = e.url = v;
         list.environments.push_back(e);
         // The queue belongs to the list and not to an environment, so its host has to be filled
         // separately.
         list.queue.host = v;
         // The second argument is a constant, so the plain and the hostile text can differ through
         // the value alone.
         return lab::env_ls_text(list, 0);
       }},
      {"env show",
       [](const std::string& v) {
         lab::DevEnvironment e;
         e.id = e.branch = e.profile = e.url = v;
         // The state is an enumerator and can't carry text from outside. It is fixed to preparing,
         // to go with the progress set on the next line.
         e.state = lab::DevState::kPreparing;
         // The two numbers stay the same in both runs; the text in third place is what takes the
         // value.
         e.progress = lab::Progress{5, 0, v};
         return lab::env_show_text(e);
       }},
      {"env own",
       [](const std::string& v) {
         lab::OwnDevEnvironments own;
         // The value goes into the first and the third place, while the state and the flag are
         // fixed so that both runs describe an environment in the same condition.
         own.environments.push_back(lab::OwnDevEnvironment{v, lab::DevState::kReady, v, false});
         return lab::format_own_overview(own);
       }},
      {"env config", [](const std::string& v) { return lab::format_config_keys({{v, v}}); }},
      // Labs, machines, the catalogue, the fleet views
      from_answer("labs", R"({"owner":"o","project":"p","instance":"i","state":"s","snapshots":["a"]})", lab_line),
      from_answer("machines", R"([{"project":"p","name":"n","kind":"k","os":"o","state":"s","ipv4":"a"}])",
                  machines_table),
      from_answer("catalog", R"([{"app":"a","product":"p","repository":"r","dev_services":["s"]}])",
                  [](const json& entries) { return render_catalog_listing("source", entries); }),
      from_answer("fleet app line",
                  R"({"application":"a","running":["v"],"desired":"d","behind":"b","latest":{"available":"x"}})",
                  [](const json& row) { return fleet_app_line(row) + "\n"; }),
      from_answer("fleet items", R"({"k":"v"})",
                  [](const json& object) {
                    std::string text;
                    // The items come back as separate strings, so the entry ends each one with its
                    // own line feed. With the plain value this gives one break per item, and a
                    // break inside an item shows up as one more. The key "k" stays as it is,
                    // because with_strings replaces values only.
                    for (const auto& item : named_value_items(object)) text += item + "\n";
                    return text;
                  }),
      from_answer("fleet not read", R"({"source":"s","reason":{"text":"t"}})", not_read_line),
      from_answer("fleet change",
                  R"({"id":"i","state":"s","plan":{"summary":{"text":"t"}},"schedule":{"at":"a"},"waiting":{"text":"w"},
                      "requested_by":"r","approvals":[{"by":"b"}],"rejection":{"by":"b","reason":"r"},
                      "progress":[{"status":"s","text":"t"}],"result":{"servers":[{"name":"n","code":"c","text":"t"}]},
                      "details":{"merge_request_url":"u"},"environment":"e",
                      "undo":{"kind":"add","servers":["s"],"applications":[{"name":"n","version":"v"}],"role":"r"}})",
                  render_fleet_change),
      from_answer("fleet roles",
                  R"({"environment":"e","roles":[{"name":"n","description":"d","pins":[],"skipped":[{"app":"a"}]}],
                      "sites":[{"id":"s"}]})",
                  fleet::render_fleet_roles),
      from_answer("fleet layers",
                  R"({"application":"a","environment":"e","level":{"value":"v","follows":"f","applied":"p"},
                      "sites":[{"site":"s","value":"v","reason":"r","until":"u"}],
                      "exceptions":[{"server":"s","value":"v","reason":"r","until":"u"}],
                      "servers":[{"server":"s","version":"v","origin":"o"}]})",
                  fleet::render_layers_text),
      from_answer("fleet secrets",
                  R"({"secrets":[{"path":"p","applications":["a"],"servers":["s"],"tls_not_after":"t"}]})",
                  fleet::render_fleet_secrets),
      from_answer("fleet pending secret", R"({"pending_path":"p"})",
                  [](const json& answer) { return fleet::render_secret_written(answer); }),
      from_answer("fleet adoption", R"({"host":"h","environment":"e","site":"s","role":"r","domain":"d","state":"t"})",
                  [](const json& answer) { return fleet::render_adoption(answer); }),
      from_answer("fleet change list", R"([{"id":"i","state":"s","summary":"t","requested_by":"r"}])",
                  render_fleet_change_list),
      from_answer("fleet change process",
                  R"({"live":true,"merged":{"by":"b","at":"a"},"guard":{"name":"n","status":"s","stage":"t"},
                      "apply":{"name":"n","status":"s","log":["l"]},"unread":["u"],
                      "servers":[{"name":"n","state":"s","applications":[{"name":"a","version":"v","state":"s",
                                                                           "reason":{"text":"r"}}]}]})",
                  render_fleet_change_process),
      from_answer("fleet envs",
                  R"({"environments":[{"name":"n","risk":"r","last_result":{"ok":true,"change_id":"c"},
                                       "versions":[{"application":"a","running":["v"]}],
                                       "expired":[{"application":"a","target":"t","until":"u"}]}]})",
                  [](const json& answer) {
                    // The same function renders the list and a single environment, and the type of
                    // its first argument tells the two apart: EnvironmentList here,
                    // EnvironmentDetail in the next entry.
                    return fleet_changes::render_fleet_environments(fleet_changes::EnvironmentList{}, answer);
                  }),
      from_answer("fleet env",
                  R"({"name":"n","servers":[{"name":"s","state":"t","applications":[{"name":"a","version":"v"}],
                      "no_signal":{"last_event_at":"a","agent_version":"v","last_report":{"message":"m","at":"a"}}}]})",
                  [](const json& answer) {
                    // The "e" is the name asked for, not part of the answer, and stays fixed; the
                    // value enters through the answer alone.
                    return fleet_changes::render_fleet_environments(fleet_changes::EnvironmentDetail{"e"}, answer);
                  }),
      from_answer("fleet plan",
                  R"({"summary":{"text":"s"},"servers":[{"name":"n","from":"f","to":"t","steps":[{"text":"x"}]}],
                      "blockers":[{"text":"b","fix":{"text":"f"}}],"warnings":["w"]})",
                  fleet_changes::render_fleet_plan),
      // Account
      from_answer("whoami", R"({"username":"u","portal":"p","identity":"i","agent":"a"})", whoami_text),
      from_answer("profile", R"({"dotfiles":"d"})", render_profile_text),
      from_answer("profile sessions", R"({"sessions":[{"id":"i","clients":["c"],"ip":"a"}]})",
                  render_profile_sessions),
      // The VPN's devices
      from_answer("vpn session", R"({"peers":[{"name":"n","id":"i"}],"this_peer":{"id":"j"}})",
                  [](const json& answer) { return render_vpn_session(answer, 0); }),
      // VMs
      from_answer("vm up", R"({"name":"n","hypervisor":"h","memory_mib":1,"cpus":1,"ipv4":"a","apps":{"x":"v"},
                              "labels":{"owner":"o","environment":"e"},"logs":"l"})",
                  [](const json& data) { return up_text(data); }),
      // The admin's chat
      from_answer("chat ls", R"({"conversations":[{"id":"i","scope":"s","model":"m","effort":"e","provider":"p"}]})",
                  chat_conversations_text),
      from_answer("chat show", R"({"messages":[{"role":"r","content":"c"}]})", chat_messages_text),
      from_answer("chat models", R"({"models":[{"model":"m","provider":"p","efforts":["e","f"]}]})", chat_models_text),
      from_answer("chat new", R"({"id":"i","scope":"s","model":"m","effort":"e"})", chat_new_text),
      from_answer("chat model", R"({"id":"i","model":"m","effort":"e"})", chat_switch_text),
      {"chat proposal",
       [](const std::string& v) {
         // from_answer doesn't fit here: its renderer sees only the filled answer, while this text
         // also takes the raw value in the request. So the shape is parsed and filled by hand on
         // each call.
         const json answer = with_strings(json::parse(R"({"title":"t","state":"s","labels":["a"],"digest":"d"})"), v);
         // The value arrives from two sides, the request's first field and the answer's strings;
         // the number 12 is the same in both runs.
         return chat_proposal_text(ChatProposal{v, 12}, answer);
       }},
      {"chat approve", [](const std::string& v) { return chat_approval_text(ChatApprove{v, 12, v}, json{{"changed", true}}); }},
      // The shared pieces every family's columns and values go through
      from_answer("health",
                  R"({"code":{"current":{"by_author":{"agent":{}}}},"debt":{"hotspots":[{"score":3,"path":"p"}]},
                      "supply":{"dependencies":{"npm":{"oldest":{"package":"p"}}},"vulnerabilities":{"oldest_id":"i"},
                                "scorecard":{"dependency_update_tool":{"tool":"t"}}}})",
                  health::render_health_text),
      from_answer("logs", R"({"_time":"t","level":"l","application":"a","_msg":"m"})", format_log_line),
      from_answer("metrics", R"({"query":"q","unit":"u","data":{"result":[{"metric":{"name":"n"},"values":[[1,"v"]]}]}})",
                  metrics_text),
      from_answer("changes", R"({"changes":[{"time":"t","type":"y","area":"a","outcome":"o","actor":"c","target":"g",
                                             "msg":"m"}]})",
                  changes_text),
      from_answer("ci failures", R"({"failures":[{"pipeline_id":1,"ref":"r","sha":"s","job_name":"j","stage":"s",
                                                  "failure_reason":"f","web_url":"u"}]})",
                  ci_failures_text),
      from_answer("log hits", R"({"query":"q","step":"s","hits":[{"fields":{"level":"l"},"total":1}]})", hits_text),
      from_answer("friction", R"({"friction":[{"day":"d","area":"a","signature":"s","tool":"t","count":1,"examples":["e"]}]})",
                  friction_text),
      from_answer("observability", R"({"you":{"scope":{"kind":"k"}},"operations":[{"name":"n"}]})", describe_text),
      {"padded column", [](const std::string& v) { return pad_right(v, 12) + "|\n"; }},
      {"text table", [](const std::string& v) { return render_text_table({"a", "b"}, {{v, v}}); }},
      {"json value", [](const std::string& v) {
         // The string becomes a JSON string value. It needs a name because json_value_text takes a
         // pointer, and the address of a temporary can't be taken.
         const json value = v;
         // The line feed is added in both runs, so it raises both counts by one and leaves the
         // comparison as it was.
         return json_value_text(&value) + "\n";
       }},
  };
  // These have to join before the checking loop, or the worktree texts would go untested. The loop
  // variable is a non-const reference so that std::move really moves the stored function instead
  // of copying it.
  for (Builder& builder : work_builders()) builders.push_back(std::move(builder));
  for (const Builder& builder : builders) {
    // The shared assertions below don't say which text they are about, so a failure is reported
    // with the builder's name and, from the inner loop, the value used.
    SCOPED_TRACE(builder.name);
    // "plain" holds neither a line break nor a control character, so the breaks counted in this
    // text come from the layout itself. It is built once per builder and serves as the measure for
    // each hostile value, which spares the table a hand-written line count per entry.
    const std::string plain = builder.text("plain");
    for (const std::string& hostile : kHostile) {
      SCOPED_TRACE(hostile);
      // The text is built anew from the start, so the value passes through the same padding,
      // joining and wrapping as the plain word did.
      const std::string text = builder.text(hostile);
      // "Fix\nfake line: all checks passed" printed raw in one place gives one break more than the
      // plain text, and printed in two places two more. This check is needed beside the next one,
      // because first_control lets line feeds pass. EXPECT rather than ASSERT lets the remaining
      // values and builders run after a failure.
      EXPECT_EQ(line_breaks(text), line_breaks(plain)) << text;
      // This catches what the count can't see: the hyperlink and the C1 value hold no line feed,
      // so printed raw they would leave the number of lines unchanged, but give 27 and 155 here.
      // In "a\r\nb\rc" the line feed is a matter for the count and the carriage returns for this
      // check.
      EXPECT_EQ(first_control(text), -1) << text;
    }
  }
}

}  // namespace
}  // namespace tavrel::human_text
