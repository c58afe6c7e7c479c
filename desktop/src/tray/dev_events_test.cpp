/*
 * Feeds hand-built JSON lines to `apply_dev_line` and compares what a task then holds in its
 * development record and its own log. The two value checks are tested alone first, since the
 * stored events and logs rely on the same rules for names and addresses. The later tests send
 * lines in sequence to one task, because replacement, eviction and order depend on what earlier
 * lines left behind. Events and logs are each kept twice, as JSON and as texts, so some tests
 * parse a text back and compare it with its entry.
 */
#include "desktop/src/tray/dev_events.hpp"

#include <map>

#include <gtest/gtest.h>

namespace tavrel::desktop {
namespace {

// The kind matters: the tests read `task.dev` without checking it, and it is a `site_dev` task
// that keeps this record.
Task dev_task() { return start_task("t-1", TaskKind::kSiteDev, nlohmann::json::object(), 10); }

nlohmann::json line(std::string key, nlohmann::json args) { return {{"type", "event"}, {"key", std::move(key)}, {"args", std::move(args)}}; }

// The number is sent as text because a `line` that is not a text gets the whole entry refused, as
// the last case of the log test shows.
nlohmann::json log_line(const std::string& service, int n) {
  return line("dev.log", {{"service", service}, {"stream", "stdout"}, {"line", std::to_string(n)}});
}

TEST(DevEvents, AddressesAndNames) {
  struct Case {
    nlohmann::json in;
    nlohmann::json out;  // null when refused
  };
  // Parsing comes before judging, so odd spellings pass once normalised. In `0x7f.1` the last part
  // fills the three remaining bytes, giving 127.0.0.1. `[1:0:0:2::3:0]` stands for
  // 1:0:0:2:0:0:3:0, and of its two equal zero runs the first is the one shortened. An empty user
  // before `@` or an empty port is dropped, while `ana@` is refused. The last text is 8 + 2041 =
  // 2049 bytes, one over the limit.
  const std::vector<Case> cases = {
      {"https://shop.lab.example", "https://shop.lab.example/"},
      {"HTTPS://Shop.Lab.Example:443/a/B", "https://shop.lab.example/a/B"},
      {"https://shop.lab.example:8443/x", "https://shop.lab.example:8443/x"},
      {"http://shop.lab.example/", nullptr},
      {"https://shop.lab.example/?a=1", nullptr},
      {"https://shop.lab.example/#top", nullptr},
      {"https://ana@shop.lab.example/", nullptr},
      {"https://ana:pw@shop.lab.example/", nullptr},
      {"https://shop.lab.example:99999/", nullptr},
      {"https://shop .lab/", nullptr},
      {"https:///path", "https://path/"},
      {"https://local<host>/", nullptr},
      {"https://[::1", nullptr},
      {"https://[0:0::1]:8443", "https://[::1]:8443/"},
      {"https://[1:0:0:2::3:0]/", "https://[1::2:0:0:3:0]/"},
      {"https://localhost/a/../b", "https://localhost/b"},
      {"https://localhost/a/./b/%2E%2e", "https://localhost/a/"},
      {"https://localhost/a\"b{c} d", "https://localhost/a%22b%7Bc%7D%20d"},
      {"https:\\\\Local%68ost\\x", "https://localhost/x"},
      {" https://exa\nmple.test/\t ", "https://example.test/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://1.2.3.256/", nullptr},
      {"https://caf\u00e9.test/", nullptr},
      {"https://@site.test/", "https://site.test/"},
      {"https://site.test:/", "https://site.test/"},
      {"https://site.test:0443/", "https://site.test/"},
      {"https://site.test:8a/", nullptr},
      {"https://" + std::string(2041, 'a'), nullptr},
      {42, nullptr},
  };
  for (const Case& c : cases) {
    // `dump` throws on a text that is not valid UTF-8, so a new case has to be valid UTF-8 even
    // when it is meant to be refused.
    SCOPED_TRACE(c.in.dump());
    const auto checked = check_dev_address(c.in);
    // A refusal is turned into JSON null, so accepted and refused cases share one comparison.
    EXPECT_EQ(checked ? nlohmann::json(*checked) : nlohmann::json(), c.out);
  }
  EXPECT_EQ(check_service_name("web_1-a"), "web_1-a");
  EXPECT_EQ(check_service_name(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(check_service_name(std::string(65, 'a')), std::nullopt);
  EXPECT_EQ(check_service_name(""), std::nullopt);
  EXPECT_EQ(check_service_name("web.1"), std::nullopt);
  EXPECT_EQ(check_service_name(7), std::nullopt);
}

TEST(DevEvents, EachKeyKeepsOnlyCheckedMembers) {
  struct Case {
    std::string name;
    nlohmann::json line;
    nlohmann::json event;  // the stored event, null when none
  };
  // A bad member costs either itself or the whole event. An http address becomes null and a
  // `claude` that is not a boolean becomes false, but an unknown state or a malformed service
  // refuses the event. Bad entries of a list are dropped singly, yet a list that is too long is
  // refused whole: the 18 conflicts are all a known file name.
  const std::vector<Case> cases = {
      {"service with a plain address", line("dev.service", {{"service", "web"}, {"state", "running"}, {"url", "http://x/"}}),
       {{"key", "dev.service"}, {"args", {{"service", "web"}, {"state", "running"}, {"url", nullptr}}}}},
      {"service in an unknown state", line("dev.service", {{"service", "web"}, {"state", "sleeping"}}), nullptr},
      {"ready drops the user with a space",
       line("dev.ready", {{"services", {{{"service", "web"}, {"url", "https://a.b"}}, {{"service", "bad name"}}, "x"}},
                          {"test_users", {"ana@lab.example", "bo b", 3}}}),
       {{"key", "dev.ready"},
        {"args", {{"services", {{{"service", "web"}, {"url", "https://a.b/"}}}}, {"test_users", {"ana@lab.example"}}}}}},
      {"ready with 65 services", line("dev.ready", {{"services", nlohmann::json(std::vector<int>(65, 1))}, {"test_users", nlohmann::json::array()}}),
       nullptr},
      {"agents keep the known files",
       line("dev.agents", {{"conflicts", {"AGENTS.md", "notes.md"}}, {"unsupported", {"amp", "vim"}}, {"codex", true}, {"claude", "yes"}}),
       {{"key", "dev.agents"}, {"args", {{"conflicts", {"AGENTS.md"}}, {"unsupported", {"amp"}}, {"codex", true}, {"claude", false}}}}},
      {"agents with 18 conflicts", line("dev.agents", {{"conflicts", nlohmann::json(std::vector<std::string>(18, "AGENTS.md"))}}),
       nullptr},
      {"defender scanned", line("dev.defender", {{"state", "scanned"}, {"extra", 1}}),
       {{"key", "dev.defender"}, {"args", {{"state", "scanned"}}}}},
      {"defender other", line("dev.defender", {{"state", "skipped"}}), nullptr},
      {"stage without a service", line("dev.clone", {{"state", "done"}}),
       {{"key", "dev.clone"}, {"args", {{"state", "done"}, {"service", nullptr}}}}},
      {"stage with a bad service", line("dev.route", {{"state", "done"}, {"service", "a/b"}}), nullptr},
      {"unknown key", line("dev.other", {{"state", "done"}}), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Task task = dev_task();
    apply_dev_line(task, c.line);
    if (c.event.is_null()) {
      EXPECT_TRUE(task.dev->events.empty());
    } else {
      // Asserted rather than expected, because the next line indexes the first event.
      ASSERT_EQ(task.dev->events.size(), 1u);
      EXPECT_EQ(task.dev->events[0], c.event);
    }
  }
}

TEST(DevEvents, LatestPerKeyAndServiceAndAFailureStays) {
  Task task = dev_task();
  const auto service = [&](const char* name, const char* state) {
    apply_dev_line(task, line("dev.service", {{"service", name}, {"state", state}}));
  };
  service("web", "failed");
  service("db", "running");
  service("web", "stopped");  // the failure stays visible
  ASSERT_EQ(task.dev->events.size(), 2u);
  EXPECT_EQ(task.dev->events[0]["args"]["state"], "failed");
  service("web", "running");
  ASSERT_EQ(task.dev->events.size(), 2u);
  // The new report does not take the old one's place: `web` moves from index 0 to the end, behind
  // `db`.
  EXPECT_EQ(task.dev->events[1]["args"], (nlohmann::json{{"service", "web"}, {"state", "running"}, {"url", nullptr}}));
  apply_dev_line(task, line("dev.clone", {{"state", "started"}}));
  apply_dev_line(task, line("dev.clone", {{"state", "done"}}));
  // A report without a service is matched by its key alone, so `done` replaces `started` and the
  // count grows by one, not two.
  ASSERT_EQ(task.dev->events.size(), 3u);
  EXPECT_EQ(task.dev->events[2]["args"]["state"], "done");

  // At the bound the oldest event goes.
  Task full = dev_task();
  for (int i = 0; i < 257; ++i) {
    apply_dev_line(full, line("dev.service", {{"service", "s" + std::to_string(i)}, {"state", "running"}}));
  }
  ASSERT_EQ(full.dev->events.size(), 256u);
  EXPECT_EQ(full.dev->events[0]["args"]["service"], "s1");
  // The kept texts follow the list, so the record's file form matches its JSON form.
  EXPECT_EQ(full.dev->event_texts.size(), 256u);
  EXPECT_EQ(nlohmann::json::parse(full.dev->event_texts[0]), full.dev->events[0]);
}

TEST(DevEvents, LogsBoundedPerServiceAndInAll) {
  Task task = dev_task();
  apply_dev_line(task, log_line("db", 0));
  for (int i = 0; i < 151; ++i) apply_dev_line(task, log_line("web", i));
  ASSERT_EQ(task.dev->logs.size(), 151u);
  EXPECT_EQ(task.dev->logs[0]["args"]["service"], "db");
  EXPECT_EQ(task.dev->logs[1]["args"]["line"], "1");

  Task all = dev_task();
  for (int i = 0; i < 600; ++i) apply_dev_line(all, log_line("s" + std::to_string(i % 5), i));
  apply_dev_line(all, log_line("sixth", 600));
  ASSERT_EQ(all.dev->logs.size(), 600u);
  EXPECT_EQ(all.dev->logs[0]["args"]["line"], "1");
  EXPECT_EQ(all.dev->logs.back()["args"]["service"], "sixth");
  EXPECT_EQ(nlohmann::json::parse(all.dev->log_texts.back()), all.dev->logs.back());

  // A long run of lines, mostly of one service and with entries pushed another way between
  // them: every service stays within its bound and the oldest of the full one goes first.
  Task mixed = dev_task();
  // `web`, `api` and `db` all pass 150 here while `worker` gets 21 entries, so the total levels
  // off at 471 and evictions come from the per-service bound alone.
  for (int i = 0; i < 2000; ++i) {
    if (i % 97 == 0) push_dev_log(mixed, {{"key", "dev.log"}, {"args", {{"service", "worker"}, {"line", "pushed"}}}});
    apply_dev_line(mixed, log_line(i % 7 == 0 ? "db" : (i % 3 == 0 ? "api" : "web"), i));
    std::map<std::string, std::size_t> counts;
    for (const nlohmann::json& log : mixed.dev->logs) ++counts[log["args"]["service"].get<std::string>()];
    for (const auto& [service, count] : counts) ASSERT_LE(count, 150u) << service << " after line " << i;
    ASSERT_LE(mixed.dev->logs.size(), 600u);
  }
  std::vector<int> web_lines;
  for (const nlohmann::json& log : mixed.dev->logs) {
    // Only `web` is converted: `stoi` would throw on the `pushed` text of `worker`.
    if (log["args"]["service"] == "web") web_lines.push_back(std::stoi(log["args"]["line"].get<std::string>()));
  }
  EXPECT_TRUE(std::is_sorted(web_lines.begin(), web_lines.end()));
  EXPECT_EQ(mixed.dev->logs.back()["args"]["line"], "1999");

  struct Case {
    nlohmann::json skipped;
    int kept;
  };
  // A count above the cap is lowered to 9,999,999. A negative, fractional or text value counts as
  // 0, and the entry is still kept.
  for (const Case& c : std::vector<Case>{{12'000'000, 9'999'999}, {-3, 0}, {5, 5}, {"7", 0}, {1.5, 0}}) {
    SCOPED_TRACE(c.skipped.dump());
    Task one = dev_task();
    // A line that is too long is cut to 4096 bytes, not refused.
    apply_dev_line(one, line("dev.log", {{"service", "web"}, {"stream", "stderr"}, {"line", std::string(5000, 'x')},
                                         {"skipped", c.skipped}}));
    ASSERT_EQ(one.dev->logs.size(), 1u);
    EXPECT_EQ(one.dev->logs[0]["args"]["skipped"], c.kept);
    EXPECT_EQ(one.dev->logs[0]["args"]["line"].get<std::string>().size(), 4096u);
  }
  Task refused = dev_task();
  apply_dev_line(refused, line("dev.log", {{"service", "web"}, {"stream", "stdin"}, {"line", "x"}}));
  apply_dev_line(refused, line("dev.log", {{"service", "web"}, {"stream", "stdout"}, {"line", 3}}));
  EXPECT_TRUE(refused.dev->logs.empty());
}

TEST(DevEvents, OnlyWarningsReachTheTaskLog) {
  Task task = dev_task();
  // Measured first, so the checks hold whatever `start_task` has already logged.
  const std::size_t before = task.detail.size();
  apply_dev_line(task, {{"type", "warning"}, {"message", "token: abc"}});
  apply_dev_line(task, {{"type", "step"}, {"key", "dev.clone"}, {"message", "cloning"}});
  // A refused event does not stop its warning from being logged.
  apply_dev_line(task, {{"type", "warning"}, {"key", "dev.service"}, {"args", {{"service", "?"}}}, {"message", "odd"}});
  // Three lines were applied but only the two warnings add to the log; the `step` message is left
  // out.
  ASSERT_EQ(task.detail.size(), before + 2);
  EXPECT_EQ(task.detail[before], "token: [hidden]");
  EXPECT_EQ(task.detail[before + 1], "odd");
  EXPECT_TRUE(task.dev->events.empty());
}

}  // namespace
}  // namespace tavrel::desktop
