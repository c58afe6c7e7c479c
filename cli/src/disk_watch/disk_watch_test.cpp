// The disk watch and its probes against a scripted runner: the df and du readers, the limit,
// the alert's two steps and their failures, the size budget, the probe entries.

#include <gtest/gtest.h>

#include <algorithm>

#include "cli/src/base/text/utf8.hpp"
#include "cli/src/disk_watch/disk_watch.hpp"
#include "testing/fake_runner/fake_runner.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

using testing::FakeAnswer;
using testing::FakeCall;
using testing::FakeRunner;

std::string df_line(int used, std::uint64_t available) {
  return "Filesystem 1-blocks Used Available Capacity Mounted on\n/dev/sda1 1000 900 " + std::to_string(available) +
         " " + std::to_string(used) + "% /\n";
}

bool is_glab(const FakeCall& call, std::string_view verb) { return call.args.size() > 1 && call.args[1] == verb; }

// The value a `glab issue create` or `update` gave an option; none when it gave none.
std::optional<std::string> option_of(const FakeCall& call, std::string_view name) {
  for (std::size_t i = 0; i + 1 < call.args.size(); ++i)
    if (call.args[i] == name) return call.args[i + 1];
  return std::nullopt;
}

std::string description_of(const FakeCall& call) { return option_of(call, "--description").value_or(""); }

TEST(DiskWatchParse, DfAndDuOutputs) {
  struct Case {
    std::string out;
    std::optional<std::int32_t> used;
    std::uint64_t available;
  };
  const Case cases[] = {
      {df_line(93, 5368709120), 93, 5368709120},
      {"header\r\n/dev/x 1 2 +7 +40% /\r\n", 40, 7},
      {"/dev/x 1 2 7 40%", 40, 7},
      {"/dev/x 1 2 7", std::nullopt, 0},     // fewer than five fields
      {"/dev/x 1 2 7 40 /", std::nullopt, 0},  // no "%"
      {"/dev/x 1 2 7 % /", std::nullopt, 0},
      {"/dev/x 1 2 7 -% /", std::nullopt, 0},
      {"/dev/x 1 2 -7 40% /", std::nullopt, 0},
      {"/dev/x 1 2 7 4x% /", std::nullopt, 0},
      {"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    const auto usage = parse_df_output(c.out);
    ASSERT_EQ(usage.has_value(), c.used.has_value());
    if (usage) {
      EXPECT_EQ(usage->used_percent, *c.used);
      EXPECT_EQ(usage->available_bytes, c.available);
    }
  }
  EXPECT_EQ(parse_du_output("4096\t/srv/x"), 4096u);
  EXPECT_EQ(parse_du_output("+12 /x"), 12u);
  EXPECT_FALSE(parse_du_output("du: cannot access"));
}

struct Watch {
  FakeRunner runner;
  Env::Vars vars{{"DISK_WATCH_PATHS", "/a"}, {"DISK_WATCH_NTFY_URL", "https://ntfy.test/t"}};
  WatchResult run(int used, std::int32_t threshold = 92) {
    runner.on_match("df", [](const FakeCall&) { return true; }, FakeAnswer::ok(df_line(used, 2 * 1073741824ull)));
    return run_disk_watch(runner, "host1", Env(vars, "/"), DiskWatchArgs{threshold, "/"});
  }
};

TEST(DiskWatch, LimitAndAlertSteps) {
  struct Case {
    const char* name;
    int used;
    std::string found;       // what `glab issue list` prints
    bool list_fails;         // `glab issue list` fails (every time)
    bool second_fails;       // the second raise fails
    std::string outcome;     // human line, or the failure message
    int notifications;
  };
  const std::string open = R"([{"iid":4,"title":"Disk full soon: / on host1 is over 92%","state":"opened"}])";
  const Case cases[] = {
      {"at the limit", 92, "[]", false, false, "disk-watch: / 92% (limit 92%)\n", 0},
      {"over, created", 93, "[]", false, false, "disk-watch: 93%, issue created\n", 1},
      {"over, updated", 93, open, false, false, "disk-watch: 93%, issue updated\n", 0},
      {"GitLab unreachable", 95, "", true, false, "disk-watch: 95%, GitLab refused the alert", 1},
      {"sizes not written", 95, "[]", false, true, "disk-watch: 95%, issue created but the sizes were not written", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watch w;
    w.runner.on_match("glab", [&](const FakeCall& call) { return is_glab(call, "list"); },
                      c.list_fails ? FakeAnswer::exit(1) : FakeAnswer::ok(c.found), 1);
    w.runner.on_match("glab", [&](const FakeCall& call) { return is_glab(call, "list"); },
                      c.list_fails || c.second_fails ? FakeAnswer::exit(1) : FakeAnswer::ok(c.found));
    w.runner.on_any("glab", FakeAnswer::ok());
    w.runner.on_any("curl", FakeAnswer::ok());
    w.runner.on_any("du", FakeAnswer::ok("1024 /a"));
    const auto result = w.run(c.used);
    EXPECT_EQ(result ? result->human : result.error().message, c.outcome);
    if (!result) {
      EXPECT_EQ(result.error().code, 1);
    }
    const auto curls = w.runner.calls_to("curl");
    ASSERT_EQ(curls.size(), static_cast<std::size_t>(c.notifications));
    if (c.list_fails) {
      EXPECT_NE(curls[0].stdin_bytes->find("(GitLab unreachable: no issue)"), std::string::npos);
    }
    if (c.second_fails) {
      EXPECT_NE(curls[1].stdin_bytes->find("(GitLab unreachable: sizes not written)"), std::string::npos);
    }
    if (result && c.used > 92) {
      EXPECT_EQ(result->data.value("issue", ""), c.found == "[]" ? "created" : "updated");
    }
  }
}

TEST(DiskWatch, SizesSortedExpandedAndBudgeted) {
  FakeRunner runner;
  auto now = std::chrono::steady_clock::time_point{};
  WatchSettings settings;
  settings.size_budget = std::chrono::seconds(100);
  settings.now = [&] { return now; };
  runner.on_any("df", FakeAnswer::ok(df_line(99, 0)));
  runner.on_match("glab", [](const FakeCall& call) { return is_glab(call, "list"); }, FakeAnswer::ok("[]"));
  runner.on_any("glab", FakeAnswer::ok());
  runner.on_respond("du", [](const FakeCall&) { return true; }, [&](const FakeCall& call) {
    now += std::chrono::seconds(30);  // each du takes 30 s of the 100 s budget
    const std::string& path = call.args.back();
    if (path == "/h/b") return FakeAnswer::ok("2048\t/h/b");
    if (path == "~") return FakeAnswer::ok("2048 ~");
    if (path == "/c") return FakeAnswer::ok("10737418240 /c");
    return FakeAnswer::exit(1);
  });
  const Env::Vars vars{{"DISK_WATCH_PATHS", "~/b::~:/c:/late"}, {"HOME", "/h"}};
  const auto result = run_disk_watch(runner, "h", Env(vars, "/"), DiskWatchArgs{92, "/"}, settings);
  ASSERT_TRUE(result) << result.error().message;
  std::vector<std::string> measured;
  for (const auto& call : runner.calls_to("du")) {
    EXPECT_EQ(call.args[2], "--");
    measured.push_back(call.args.back());
  }
  // The fifth entry is past the budget; the empty one is measured and dropped.
  EXPECT_EQ(measured, (std::vector<std::string>{"/h/b", "", "~", "/c"}));
  const auto glabs = runner.calls_to("glab");
  const std::string description = description_of(glabs.back());
  EXPECT_NE(description.find("| `/c` | 10.0 GiB |\n| `~` | 0.0 GiB |\n| `/h/b` | 0.0 GiB |\n"), std::string::npos)
      << description;
  EXPECT_EQ(runner.calls_to("du")[3].limit, std::chrono::seconds(10));
}

TEST(DiskWatch, NothingMeasurableAndProjectCheck) {
  FakeRunner runner;
  runner.on_any("df", FakeAnswer::ok(df_line(99, 0)));
  runner.on_match("glab", [](const FakeCall& call) { return is_glab(call, "list"); }, FakeAnswer::ok("[]"));
  runner.on_any("glab", FakeAnswer::ok());
  runner.on_any("du", FakeAnswer::exit(1));
  ASSERT_TRUE(run_disk_watch(runner, "h", Env({{"DISK_WATCH_PATHS", "/x"}}, "/"), DiskWatchArgs{}));
  EXPECT_NE(description_of(runner.calls_to("glab").back()).find("| (nothing measurable) | |\n"), std::string::npos);

  FakeRunner untouched;
  for (const char* bad : {"../etc", "a b/c", "group//p", "g/p;x"}) {
    SCOPED_TRACE(bad);
    const auto result = run_disk_watch(untouched, "h", Env({{"DISK_WATCH_PROJECT", bad}}, "/"), DiskWatchArgs{});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, 1);
    EXPECT_EQ(result.error().message, "\"" + std::string(bad) + "\" is not a usable GitLab project path");
  }
  EXPECT_TRUE(untouched.calls().empty());
}

TEST(Probes, EntryForms) {
  struct Case {
    std::string entry;
    std::optional<std::vector<std::string>> prefix;  // the words before curl's own
  };
  const std::vector<std::string> none;
  const Case cases[] = {
      {"https://grafana.test/api/health", none},
      {"http://", none},
      {"incus:p/i:http://x/", std::vector<std::string>{"incus", "exec", "--project", "p", "i", "--"}},
      {"incus:p/i/j:https://x/", std::vector<std::string>{"incus", "exec", "--project", "p", "i/j", "--"}},
      {"incus:/i:http://x/", std::nullopt},
      {"incus:p/:http://x/", std::nullopt},
      {"incus:pi:http://x/", std::nullopt},
      {"incus:p/i", std::nullopt},
      {"incus:p/i:ftp://x/", std::nullopt},
      {"ftp://x/", std::nullopt},
      {"https://probe:s3cr%3At@grafana.test/", none},
      {"incus:p/i:https://probe:s3cret@x/", std::vector<std::string>{"incus", "exec", "--project", "p", "i", "--"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    const auto probe = probe_command(c.entry);
    ASSERT_EQ(probe.has_value(), c.prefix.has_value());
    if (!probe) continue;
    const std::vector<std::string>& argv = probe->argv;
    ASSERT_GT(argv.size(), c.prefix->size());
    EXPECT_TRUE(std::equal(c.prefix->begin(), c.prefix->end(), argv.begin()));
    EXPECT_EQ(argv[c.prefix->size()], "curl");
    // The address, and so any password in it, reaches curl on standard input only.
    const std::string url = c.entry.substr(c.entry.find("http"));
    EXPECT_EQ(probe->config, "url = \"" + url + "\"\n");
    EXPECT_EQ((std::vector<std::string>(argv.end() - 2, argv.end())), (std::vector<std::string>{"-K", "-"}));
    for (const std::string& arg : argv) EXPECT_EQ(arg.find("//"), std::string::npos) << arg;
  }
}

TEST(Probes, DownRaisesAllUpCloses) {
  const std::string title = "Observability not answering on h";
  {
    FakeRunner runner;
    runner.on_match("curl", [](const FakeCall& call) { return call.stdin_bytes == curl_url_config("http://b/"); },
                    FakeAnswer::exit(22));
    runner.on_any("curl", FakeAnswer::ok());
    runner.on_match("glab", [](const FakeCall& call) { return is_glab(call, "list"); }, FakeAnswer::ok("[]"));
    runner.on_any("glab", FakeAnswer::ok());
    const Env env({{"DISK_WATCH_PROBES", "http://a/\n\thttp://b/"}, {"DISK_WATCH_NTFY_URL", "https://n/t"}}, "/");
    const auto result = run_probes(runner, "h", env);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->human, "probes: 1 of 2 down (http://b/), issue created\n");
    EXPECT_EQ(result->data, (nlohmann::json{{"total", 2}, {"down", {"http://b/"}}, {"issue", "created"}}));
    EXPECT_EQ(runner.calls_to("curl").back().stdin_bytes,
              "url = \"https://n/t\"\nheader = \"Title: " + title + "\"\ndata = \"down: http://b/\"\n");
  }
  {
    FakeRunner runner;
    runner.on_any("curl", FakeAnswer::ok());
    runner.on_match("glab", [](const FakeCall& call) { return is_glab(call, "list"); },
                    FakeAnswer::ok(R"([{"iid":9,"title":")" + title + R"(","state":"opened"}])"));
    runner.on_any("glab", FakeAnswer::ok());
    const Env env({{"DISK_WATCH_PROBES", "http://a/"}, {"DISK_WATCH_NTFY_URL", "https://n/t"}}, "/");
    const auto result = run_probes(runner, "h", env);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->human, "probes: 1 ok, alert closed\n");
    EXPECT_EQ(runner.calls_to("glab").back().args, (std::vector<std::string>{"issue", "close", "9", "-R", "corvexa/monorepo"}));
    EXPECT_NE(runner.calls_to("curl").back().stdin_bytes->find("Title: Resolved: " + title), std::string::npos);
  }
  {
    // Only the first open alert is closed; a later one, its iid unusable or not, is left alone.
    FakeRunner runner;
    runner.on_any("curl", FakeAnswer::ok());
    runner.on_match("glab", [](const FakeCall& call) { return is_glab(call, "list"); },
                    FakeAnswer::ok(R"([{"iid":9,"title":")" + title + R"(","state":"opened"},{"iid":"x","title":")" +
                                   title + R"(","state":"opened"},{"iid":11,"title":")" + title + R"(","state":"opened"}])"));
    runner.on_any("glab", FakeAnswer::ok());
    const auto result = run_probes(runner, "h", Env({{"DISK_WATCH_PROBES", "http://a/"}}, "/"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->data["closed"], true);
    std::vector<std::string> closed;
    for (const FakeCall& call : runner.calls_to("glab"))
      if (is_glab(call, "close")) closed.push_back(call.args[2]);
    EXPECT_EQ(closed, std::vector<std::string>{"9"});
  }
  {
    FakeRunner runner;
    runner.on_any("curl", FakeAnswer::ok());
    const auto result = run_probes(runner, "h", Env({{"DISK_WATCH_PROBES", "http://a/ gopher://x\"y http://c/"}}, "/"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "disk-watch: DISK_WATCH_PROBES has \"gopher://x\\\"y\", which is neither a URL nor "
              "incus:<project>/<instance>:<url>");
    EXPECT_EQ(runner.calls_to("curl").size(), 1u);
    EXPECT_TRUE(runner.calls_to("glab").empty());
  }
}

// A list of probes that holds only white space probes nothing: nothing answered, so an open
// probe alert stays open and no "Resolved" goes out.
TEST(Probes, NoEntryProbedClosesNothing) {
  const std::string title = "Observability not answering on h";
  FakeRunner runner;
  runner.on_any("curl", FakeAnswer::ok());
  runner.on_match("glab", [](const FakeCall& call) { return is_glab(call, "list"); },
                  FakeAnswer::ok(R"([{"iid":9,"title":")" + title + R"(","state":"opened"}])"));
  runner.on_any("glab", FakeAnswer::ok());
  const auto result = run_probes(runner, "h", Env({{"DISK_WATCH_PROBES", " \n\t"}, {"DISK_WATCH_NTFY_URL", "https://n/t"}}, "/"));
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->human, "probes: 0 ok\n");
  EXPECT_EQ(result->data, (nlohmann::json{{"total", 0}, {"down", nlohmann::json::array()}, {"closed", false}}));
  for (const FakeCall& call : runner.calls_to("glab")) EXPECT_FALSE(is_glab(call, "close"));
  EXPECT_TRUE(runner.calls_to("curl").empty());
}

TEST(Probes, CredentialsInAnAddressNeverLeaveIt) {
  struct Case {
    std::string entry;
    std::string shown;
  };
  const Case cases[] = {
      {"https://probe:s3cret@grafana.test/api/health", "https://grafana.test/api/health"},
      {"incus:obs/o:http://probe:s3cr%40t@127.0.0.1:9/", "incus:obs/o:http://127.0.0.1:9/"},
      {"https://s3cret-token@grafana.test/", "https://grafana.test/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    FakeRunner runner;
    runner.on_match("curl", [](const FakeCall& call) { return call.stdin_bytes->find("Title:") == std::string::npos; },
                    FakeAnswer::exit(22));
    runner.on_any("curl", FakeAnswer::ok());
    runner.on_any("incus", FakeAnswer::exit(1));
    runner.on_match("glab", [](const FakeCall& call) { return is_glab(call, "list"); }, FakeAnswer::ok("[]"));
    runner.on_any("glab", FakeAnswer::ok());
    const auto result =
        run_probes(runner, "h", Env({{"DISK_WATCH_PROBES", c.entry}, {"DISK_WATCH_NTFY_URL", "https://n/t"}}, "/"));
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->human, "probes: 1 of 1 down (" + c.shown + "), issue created\n");
    EXPECT_EQ(result->data["down"], nlohmann::json::array({c.shown}));
    ASSERT_FALSE(runner.calls().empty());
    // A password going in clear to this computer goes around every proxy.
    const bool in_clear = c.entry.find("http://") != std::string::npos;
    EXPECT_EQ(runner.calls().front().stdin_bytes,
              curl_url_config(c.entry.substr(c.entry.find("http"))) + (in_clear ? "noproxy = \"*\"\n" : ""));
    const auto ntfy = runner.calls_to("curl").back().stdin_bytes.value_or("");
    EXPECT_NE(ntfy.find("down: " + c.shown), std::string::npos) << ntfy;
    std::string left = result->data.dump() + ntfy;
    // Everything but the probe's own curl, whose input carries the credentials to the peer.
    for (const FakeCall& call : runner.calls()) {
      for (const std::string& arg : call.args) left += arg + "\n";
      if (&call != &runner.calls().front()) left += call.stdin_bytes.value_or("") + "\n";
    }
    EXPECT_EQ(left.find("s3cr"), std::string::npos) << left;
    EXPECT_NE(left.find("- `" + c.shown + "`"), std::string::npos) << left;  // the issue's list
  }
  FakeRunner runner;
  const auto refused = run_probes(runner, "h", Env({{"DISK_WATCH_PROBES", "ftp://probe:s3cret@x/"}}, "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.find("s3cret"), std::string::npos) << refused.error().message;
}

// A user and password in a probe's or the notification's address go only where the secrets rule
// lets them: in clear off this computer (127.0.0.2 stands for it) a probe ends the probes as a
// malformed entry does, the entry masked, and the notification is not sent but warned about.
TEST(Probes, AnAddressTheSecretsRuleRefusesGetsNoPassword) {
  FakeRunner runner;
  runner.on_any("curl", FakeAnswer::ok());
  runner.on_any("glab", FakeAnswer::ok("[]"));
  const auto refused = run_probes(
      runner, "h", Env({{"DISK_WATCH_PROBES", "http://a/ http://probe:s3cret@127.0.0.2:9/health http://c/"}}, "/"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 1);
  EXPECT_EQ(refused.error().message,
            "disk-watch: DISK_WATCH_PROBES has \"http://127.0.0.2:9/health\", whose http://***@127.0.0.2:9/health carries a "
            "password, and http://127.0.0.2:9/health is not an https:// address: the token is only sent over TLS (or in "
            "clear to 127.0.0.1 or [::1])");
  ASSERT_EQ(runner.calls_to("curl").size(), 1u);
  EXPECT_EQ(runner.calls_to("curl").front().stdin_bytes, curl_url_config("http://a/"));

  FakeRunner notifying;
  notifying.on_any("curl", FakeAnswer::exit(22));
  notifying.on_match("glab", [](const FakeCall& call) { return is_glab(call, "list"); }, FakeAnswer::ok("[]"));
  notifying.on_any("glab", FakeAnswer::ok());
  std::vector<std::string> warnings;
  WatchSettings settings;
  settings.warn = [&](std::string_view warning) { warnings.emplace_back(warning); };
  const auto down = run_probes(
      notifying, "h", Env({{"DISK_WATCH_PROBES", "http://a/"}, {"DISK_WATCH_NTFY_URL", "http://n:s3cret@127.0.0.2:9/t"}}, "/"),
      settings);
  ASSERT_TRUE(down) << down.error().message;
  EXPECT_EQ(notifying.calls_to("curl").size(), 1u) << "the probe's alone";
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with("DISK_WATCH_NTFY_URL: http://***@127.0.0.2:9/t carries a password")) << warnings[0];
  EXPECT_EQ(warnings[0].find("s3cret"), std::string::npos);
}

TEST(Alerts, FindMatchesOpenTitleOrPrefix) {
  struct Case {
    const char* name;
    std::string listed;
    bool by_prefix;
    std::optional<std::string> iid;  // none: an error
    bool found;
  };
  const Case cases[] = {
      {"empty", "[]", false, "", false},
      {"closed and other titles skipped", R"([{"iid":1,"title":"T","state":"closed"},{"iid":2,"title":"T x","state":"opened"}])", false, "", false},
      {"first of two", R"([{"iid":3,"title":"T","state":"opened"},{"iid":4,"title":"T","state":"opened"}])", false, "3", true},
      {"by prefix", R"([{"iid":5,"title":"T x","state":"opened"}])", true, "5", true},
      {"negative iid", R"([{"iid":-1,"title":"T","state":"opened"}])", false, std::nullopt, false},
      {"only the answer's iid is read", R"([{"iid":6,"title":"T","state":"opened"},{"iid":"x","title":"T","state":"opened"}])", false, "6", true},
      {"not an array", R"({"message":"401"})", false, std::nullopt, false},
      {"not JSON", "<html>", false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.on_any("glab", FakeAnswer::ok(c.listed));
    const auto found = find_alert_issue(runner, "g/p", IssueKey{"T", "T", "alert", c.by_prefix});
    ASSERT_EQ(found.has_value(), c.iid.has_value());
    if (!found) continue;
    ASSERT_EQ(found->has_value(), c.found);
    if (c.found) {
      EXPECT_EQ((*found)->iid, *c.iid);
    }
  }
}

TEST(Alerts, CreateOrRewriteThroughGlabsIssueCommands) {
  const IssueKey key{"Main is red:", "Main is red: a, b failed", "alert", true};
  struct Case {
    const char* name;
    std::string listed;
    std::string answer;
    std::vector<std::string> args;  // of the write
  };
  const Case cases[] = {
      {"the found title differs", R"([{"iid":7,"title":"Main is red: a failed","state":"opened"}])", "updated",
       {"issue", "update", "7", "-R", "g/p", "--title", "Main is red: a, b failed", "--description", "d"}},
      {"the same title", R"([{"iid":7,"title":"Main is red: a, b failed","state":"opened"}])", "updated",
       {"issue", "update", "7", "-R", "g/p", "--description", "d"}},
      {"none open", "[]", "created",
       {"issue", "create", "-R", "g/p", "--title", "Main is red: a, b failed", "--label", "alert", "--description", "d",
        "--yes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.on_match("glab", [](const FakeCall& call) { return is_glab(call, "list"); }, FakeAnswer::ok(c.listed));
    runner.on_any("glab", FakeAnswer::ok());
    EXPECT_EQ(open_alert_issue(runner, "g/p", key, "d"), c.answer);
    const auto write = runner.calls_to("glab").back();
    EXPECT_EQ(write.args, c.args);
    EXPECT_FALSE(write.stdin_bytes);
  }
  EXPECT_EQ(ntfy_curl_config("u\"\\", "t\r\n", "b\nc"),
            "url = \"u\\\"\\\\\"\nheader = \"Title: t  \"\ndata = \"b c\"\n");
}

TEST(Alerts, MarkdownOfOutsideValuesStaysInItsCell) {
  struct Case {
    std::string text;
    std::string code;       // markdown_code(text, true)
    std::string plain;      // markdown_text(text)
  };
  const Case cases[] = {
      {"Suite.Case", "`Suite.Case`", "Suite.Case"},
      {"a|b", "`a\\|b`", "a\\|b"},
      {"one\ntwo\r\n", "`one two  `", "one two  "},
      {"x`y``z", "``` x`y``z ```", "x\\`y\\`\\`z"},
      {"`", "`` ` ``", "\\`"},
      {"[a](javascript:x) *b* <img> _c_ ~d~ &amp; $e$ \\", "`[a](javascript:x) *b* <img> _c_ ~d~ &amp; $e$ \\`",
       "\\[a\\](javascript:x) \\*b\\* \\<img\\> \\_c\\_ \\~d\\~ \\&amp; \\$e\\$ \\\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(markdown_code(c.text, true), c.code);
    EXPECT_EQ(markdown_text(c.text), c.plain);
  }
  EXPECT_EQ(markdown_code("a|b"), "`a|b`");  // outside a table a pipe is only a pipe
  EXPECT_EQ(markdown_link("unit", "https://gl/j/1"), "[unit](https://gl/j/1)");
  EXPECT_EQ(markdown_link("unit", "https://gl/j/1) | x\n(y <z>"), "[unit](https://gl/j/1%29%20%7C%20x%0A%28y%20%3Cz%3E)");
  EXPECT_EQ(markdown_link("#3", ""), "#3");
}

TEST(Alerts, TitlesAndDescriptionsFitGitlab) {
  EXPECT_EQ(fit_issue_title("Disk full soon: /\nforged"), "Disk full soon: / forged");
  const std::string long_title(300, 'x');
  EXPECT_EQ(fit_issue_title(long_title), std::string(254, 'x') + "\u2026");
  const std::string wide(300, 'x');
  EXPECT_EQ(utf8_char_count(fit_issue_title("\xC3\xA9" + wide)), kMaxIssueTitleChars);

  const std::string fits(kMaxAlertDescriptionBytes, 'd');
  EXPECT_EQ(fit_alert_description(fits), fits);
  const std::string cut = fit_alert_description(fits + "\xC3\xA9");
  EXPECT_LE(cut.size(), kMaxAlertDescriptionBytes);
  EXPECT_TRUE(cut.ends_with("(cut: 65538 bytes in all, over the 65536 this watch writes)\n")) << cut.substr(cut.size() - 80);
}

TEST(DiskWatch, TheAlertOfAPathTitleAndTextFromOutsideValues) {
  struct Case {
    const char* name;
    std::string path;
    std::string host;
    std::string title;
    std::string first_line;  // of the description
  };
  const std::string deep = "/srv/" + std::string(300, 'p');
  const Case cases[] = {
      {"as the form says", "/", "host1", "Disk full soon: / on host1 is over 92%",
       "The filesystem of `/` on `host1` is 99% used (0.0 GiB free), over the 92% limit."},
      {"a line break and a backtick", "/a\nb`c", "h|1", "Disk full soon: /a b`c on h|1 is over 92%",
       "The filesystem of `` /a b`c `` on `h|1` is 99% used (0.0 GiB free), over the 92% limit."},
      {"a path too long for the title", deep, "h",
       "Disk full soon: " + deep.substr(0, 199) + "\u2026 (106 more characters) on h is over 92%",
       "The filesystem of `" + deep + "` on `h` is 99% used (0.0 GiB free), over the 92% limit."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRunner runner;
    runner.on_any("df", FakeAnswer::ok(df_line(99, 0)));
    runner.on_match("glab", [](const FakeCall& call) { return is_glab(call, "list"); }, FakeAnswer::ok("[]"));
    runner.on_any("glab", FakeAnswer::ok());
    runner.on_any("du", FakeAnswer::exit(1));
    ASSERT_TRUE(run_disk_watch(runner, c.host, Env({{"DISK_WATCH_PATHS", "/x"}}, "/"), DiskWatchArgs{92, c.path}));
    const auto create = runner.calls_to("glab").at(1);
    ASSERT_TRUE(is_glab(create, "create"));
    EXPECT_EQ(option_of(create, "--title"), c.title);
    EXPECT_LE(utf8_char_count(option_of(create, "--title").value_or("")), kMaxIssueTitleChars);
    const std::string description = description_of(create);
    EXPECT_EQ(description.substr(0, description.find('\n')), c.first_line);
  }
}

// A person closes the disk alert once the space is freed: a run back within the limit leaves
// every open alert as it is and asks GitLab nothing.
TEST(DiskWatch, BackWithinTheLimitLeavesTheAlertToAPerson) {
  const std::string title = "Disk full soon: / on host1 is over 92%";
  for (const std::string& listed : {std::string("[]"), R"([{"iid":4,"title":")" + title + R"(","state":"opened"}])"}) {
    SCOPED_TRACE(listed);
    Watch w;
    w.runner.on_match("glab", [](const FakeCall& call) { return is_glab(call, "list"); }, FakeAnswer::ok(listed));
    w.runner.on_any("glab", FakeAnswer::ok());
    const auto result = w.run(50);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->human, "disk-watch: / 50% (limit 92%)\n");
    EXPECT_EQ(result->data, (nlohmann::json{{"path", "/"}, {"used_percent", 50}, {"available_bytes", 2147483648ull},
                                            {"threshold", 92}}));
    EXPECT_TRUE(w.runner.calls_to("glab").empty());
    EXPECT_TRUE(w.runner.calls_to("curl").empty());
  }
}

TEST(HostName, KernelThenVariableThenUnknown) {
  const auto missing = std::filesystem::path("/nonexistent/hostname");
  const testing::TempDir dir("host");
  struct Case {
    const char* what;
    std::filesystem::path file;
    Env::Vars vars;
    const char* name;
  };
  const Case cases[] = {
      {"no file", missing, {{"HOSTNAME", "from-env"}}, "from-env"},
      {"no file, an empty variable", missing, {{"HOSTNAME", ""}}, "unknown"},
      {"a blank file", dir.write("blank", " \n\t"), {{"HOSTNAME", "from-env"}}, "from-env"},
      {"a folder in its place", dir.mkdir("folder"), {{"HOSTNAME", "from-env"}}, "from-env"},
      {"a folder, no variable", dir.file("folder"), {}, "unknown"},
      {"the file", dir.write("named", "lab-01\n"), {}, "lab-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(watch_host_name(Env(c.vars, "/"), c.file), c.name);
  }
}

}  // namespace
}  // namespace tavrel
