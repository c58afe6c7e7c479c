/*
 * Tests the line protocol between the tray and the panel in both directions, over real pipes but
 * without a window or a tray icon. LinesFixture holds a panel whose hooks record what it sends to
 * the page, to the tray and as a request to quit. Its feed plays the tray: it writes text into a
 * pipe and lets read_tray_lines run to the end. For the other direction the tests close the
 * writing end of to_tray, read the lines back and in one case pass them to a real Tray.
 */
#include <unistd.h>

#include <ext/stdio_filebuf.h>

#include <cstdio>
#include <istream>
#include <thread>

#include <gtest/gtest.h>

#include "desktop/src/core/log.hpp"
#include "desktop/src/panel/panel.hpp"
#include "desktop/src/panel/panel_ops.hpp"
#include "desktop/src/tray/tray.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::desktop {
namespace {

// Enough of a platform to build a Tray on: it finds no icon and reports autostart as off.
struct NoIcon : TrayPlatform {
  TrayIcon* find_icon(std::string_view) override { return nullptr; }
  std::expected<bool, std::string> autostart_on() override { return false; }
};

// One direction of the process pair: what one side writes the other reads line by line.
struct Pipe {
  // -1 marks an end that is not open, both after a failed pipe() and after close_writer.
  int read_end = -1;
  int write_end = -1;
  Pipe() {
    int fds[2];
    if (::pipe(fds) == 0) {
      read_end = fds[0];
      write_end = fds[1];
    }
  }
  ~Pipe() {
    close_writer();
    if (read_end >= 0) ::close(read_end);
  }
  void write(const std::string& text) const {
    // write() may take just part of the text, so the loop goes on from where it stopped. An error
    // ends it quietly, and the test then fails on the lines it misses.
    std::size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(write_end, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void close_writer() {
    if (write_end >= 0) ::close(write_end);
    // Marking it closed lets the destructor call this again without closing a number the system
    // may have given out anew.
    write_end = -1;
  }
  // Every line until the writer closes.
  std::vector<std::string> lines() const {
    // The buffer closes its descriptor when it goes, so it gets a duplicate and read_end stays for
    // the destructor. Reading waits for the end of the input: a test on a single thread has to
    // call close_writer first, or it hangs here.
    __gnu_cxx::stdio_filebuf<char> buffer(::dup(read_end), std::ios::in);
    std::istream in(&buffer);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

struct LinesFixture {
  testing::TempDir home{"panel-lines"};
  NoIcon platform;
  std::shared_ptr<Panel> panel;
  Pipe to_tray;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  bool quit = false;

  explicit LinesFixture(bool by_tray) {
    // Home and settings lie in the temporary folder, so a test does not touch those of the person
    // running it.
    Env::Vars vars = {{"HOME", home.path().string()}, {"TAVREL_DESKTOP_CONFIG_DIR", home.file("settings").string()}};
    panel = std::make_shared<Panel>(Cli{}, Env(vars, home.path().string()));
    panel->tray_child = by_tray;
    // The hooks hold this, so the fixture must stay where it was built and outlive the panel's use
    // of them.
    panel->hooks.write_line = [this](const std::string& line) { to_tray.write(line + "\n"); };
    panel->hooks.emit = [this](std::string_view event, const nlohmann::json& payload) {
      events.emplace_back(std::string(event), payload);
    };
    panel->hooks.quit = [this] { quit = true; };
  }

  // The tray's lines, as its panel feed writes them, read by the panel's reader to their end.
  void feed(const std::string& text) {
    Pipe from_tray;
    // Written from a second thread because a pipe holds a limited amount: a long text would block
    // the writer before the reader had started.
    std::thread writer([&] {
      from_tray.write(text);
      from_tray.close_writer();
    });
    __gnu_cxx::stdio_filebuf<char> buffer(::dup(from_tray.read_end), std::ios::in);
    std::istream in(&buffer);
    read_tray_lines(*panel, in);
    // Joined before from_tray is destroyed, since the thread still uses the pipe.
    writer.join();
  }
};

Context sample_context() {
  Context c;
  c.app = "0.9.0";
  c.skew = Skew::kOk;
  c.cli = "0.9.1";
  c.caps.vm = c.caps.setup_plan = true;
  c.caps.preview_vm = "dev1";
  c.person = {"ana", "https://portal.example", false, true, false};
  return c;
}

TEST(PanelLines, TheTraysSeedAndLinesFillThePanel) {
  LinesFixture f(true);
  Tray tray(f.platform, {});
  // Becomes the "at" of the seed line, so the status is expected at 100000 ms below.
  tray.state.view.reference_time = 100;  // the loop's last pass
  {
    std::lock_guard lock(tray.seed_mutex);
    tray.seed.context = context_to_json(sample_context());
    tray.seed.status = {{"vpn", "on"}};
    tray.seed.components = {{"data", {{"rows", nlohmann::json::array()}}}, {"at", 90}};
  }
  // The tray keeps this site answer and sends it on in its seed, which is how the panel comes to
  // have a stale site dated 80 seconds.
  tray.handle_tray_line(R"(site {"data":{"vms":[]},"at":80})");
  const nlohmann::json record = {{"id", "tray-1-0"}, {"kind", "vpn_on"}, {"started", 5}};
  // Mixes both line ends with lines that must do nothing: an unknown word, a tab that does not
  // exist and a "task" without a rest. Three lines are left that tell the page something.
  f.feed(tray.seed_line().value() + "\r\n" + "hello there\n" + "task " + record.dump() + "\r\n" +
         R"(components {"data":{"rows":[1]},"at":95})" + "\n" + "show status\r\n" + "show nowhere\n" + "task\n");

  auto context = current_context(*f.panel);
  ASSERT_TRUE(context);
  EXPECT_EQ(context_to_json(*context), context_to_json(sample_context()));
  {
    std::lock_guard lock(f.panel->answers_mutex);
    const auto& a = f.panel->answers;
    ASSERT_TRUE(a.contains("status") && a.contains("components") && a.contains("site"));
    EXPECT_EQ(a.at("status").data, nlohmann::json({{"vpn", "on"}}));
    EXPECT_EQ(a.at("status").at, 100'000u);
    EXPECT_FALSE(a.at("status").stale);
    // The components line, dated 95, has replaced the empty rows the seed brought with 90.
    EXPECT_EQ(a.at("components").data, nlohmann::json({{"rows", {1}}}));
    EXPECT_EQ(a.at("components").at, 95'000u);
    EXPECT_EQ(a.at("site").at, 80'000u);
    EXPECT_TRUE(a.at("site").stale);
  }
  ASSERT_EQ(f.events.size(), 3u);
  EXPECT_EQ(f.events[0], (std::pair<std::string, nlohmann::json>{"task", record}));
  EXPECT_EQ(f.events[1].first, "components");
  EXPECT_EQ(f.events[2], (std::pair<std::string, nlohmann::json>{"tab", "overview"}));
  EXPECT_TRUE(f.quit);
  EXPECT_EQ(recent_log_lines().back(), "the tray is gone: closing the panel");
}

TEST(PanelLines, SeedPartsAreTakenOneByOne) {
  LinesFixture f(false);
  nlohmann::json broken_context = context_to_json(sample_context());
  // A context without a person is refused as a whole, while the parts after it must still be
  // taken.
  broken_context["person"] = nullptr;
  // The time of -3 and the missing one of the components both read as 0. The site is refused for
  // the "PassWord" key deep inside it, whatever its capitals.
  const nlohmann::json seed = {
      {"context", broken_context},
      {"status", {{"vpn", "off"}}},
      {"at", -3},
      {"components", {{"data", {{"rows", nlohmann::json::array()}}}}},
      {"site", {{"data", {{"vms", {{{"users", {{{"PassWord", "x"}}}}}}}}}, {"at", 1}}},
  };
  f.feed("seed " + seed.dump() + "\n");
  EXPECT_FALSE(current_context(*f.panel));
  std::lock_guard lock(f.panel->answers_mutex);
  EXPECT_EQ(f.panel->answers.at("status").at, 0u);
  EXPECT_EQ(f.panel->answers.at("components").at, 0u);
  EXPECT_FALSE(f.panel->answers.contains("site"));
  // A panel started by hand lives on when its input ends.
  EXPECT_FALSE(f.quit);
}

TEST(PanelLines, ReadingStopsAtALineThatIsNotUtf8) {
  LinesFixture f(true);
  // The third line is good but must not be read, so one tab event arrives and the panel still
  // quits.
  f.feed("show tools\n" "show \xFF\xFE\n" "show site\n");
  ASSERT_EQ(f.events.size(), 1u);
  EXPECT_EQ(f.events[0].second, "tools");
  EXPECT_TRUE(f.quit);
}

TEST(PanelLines, TheFirstContextStays) {
  LinesFixture f(false);
  Context later = sample_context();
  later.app = "1.0.0";
  f.feed("seed " + nlohmann::json{{"context", context_to_json(sample_context())}}.dump() + "\n" + "seed " +
         nlohmann::json{{"context", context_to_json(later)}}.dump() + "\n");
  EXPECT_EQ(current_context(*f.panel)->app, "0.9.0");
}

// Sends the same lines from a panel started by hand and from one started by the tray. The first
// lets through just the "settings" line, which goes to write_panel_line directly.
TEST(PanelLines, PanelLinesReachTheTrayOnlyFromATrayStartedPanel) {
  for (const bool by_tray : {false, true}) {
    SCOPED_TRACE(by_tray);
    LinesFixture f(by_tray);
    tell_tray(*f.panel, "focus true");
    tell_tray(*f.panel, "tab sites");
    keep_answer(*f.panel, "site", {{"vms", {"a"}}});
    // Stays in the panel: answer_handover_line makes no line of an answer with a password in it.
    keep_answer(*f.panel, "site", {{"vms", {{{"password", "x"}}}}});
    // Dropped by tell_tray itself, which finds the key inside a list within args.
    tell_tray(*f.panel, R"(run {"id":"p-1","kind":"sign_in","args":{"deep":[{"Password":"x"}]}})");
    tell_tray(*f.panel, R"(run {"id":"p-2","kind":"x","args":{}})");
    write_panel_line(*f.panel, "settings");
    f.to_tray.close_writer();
    const auto lines = f.to_tray.lines();
    if (!by_tray) {
      EXPECT_EQ(lines, std::vector<std::string>{"settings"});
      continue;
    }
    // Seven lines were tried and the two with passwords are gone: focus, tab, the first site, the
    // second run and settings remain.
    ASSERT_EQ(lines.size(), 5u);
    Tray tray(f.platform, {});
    for (const auto& line : lines) tray.handle_tray_line(line);
    EXPECT_EQ(tray.panel_view().tab, "sites");
    EXPECT_EQ(tray.panel_view().focused, true);
    EXPECT_EQ(tray.site_state().at("data"), nlohmann::json({{"vms", {"a"}}}));
    EXPECT_TRUE(tray.take_settings_changed());
    // The run line with the kind "x" did reach the tray, which knows no such task and says so in
    // the log.
    EXPECT_EQ(recent_log_lines().back(), "a task the panel asked for was refused: no task x");
  }
}

TEST(PanelLines, TheTrayKeepsOnlyAWholeSiteAnswer) {
  NoIcon platform;
  Tray tray(platform, {});
  tray.handle_tray_line(R"(site {"data":{"vms":[1]},"at":7})");
  // A negative time, a fraction, data that is a list, a password key in mixed case and a text that
  // is no JSON must each leave the first answer as it was.
  for (const std::string bad : {R"(site {"data":{"vms":[]},"at":-1})", R"(site {"data":{"vms":[]},"at":1.5})",
                                R"(site {"data":[],"at":1})", R"(site {"data":{"x":{"passWORD":1}},"at":1})",
                                "site nonsense"}) {
    SCOPED_TRACE(bad);
    tray.handle_tray_line(bad);
    EXPECT_EQ(tray.site_state(), nlohmann::json({{"data", {{"vms", {1}}}}, {"at", 7}}));
  }
}

TEST(PanelLines, TheTraysRequestReader) {
  struct Case {
    std::string text;
    std::string error;  // empty: read
  };
  // The id is judged before the kind, so an empty object is refused for its name. Arguments that
  // are a list are no error: the request is read with an empty object in their place.
  const std::vector<Case> cases = {
      {"{}", "\"\" is not a plain name"},
      {R"({"id":"-x","kind":"vpn_on"})", "\"-x\" is not a plain name"},
      {R"({"id":"a","kind":"x"})", "no task x"},
      {R"({"id":"a","kind":"vpn_on","args":[1]})", ""},
      {"[1]", "\"\" is not a plain name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string error;
    auto request = read_task_request(c.text, &error);
    EXPECT_EQ(request.has_value(), c.error.empty());
    EXPECT_EQ(error, c.error);
    if (request) {
      EXPECT_EQ(request->args, nlohmann::json::object());
    }
  }
  EXPECT_EQ(check_section_name("  sites\r\n"), "sites");
  // A name with a space inside is no section, and the Overview takes its place.
  EXPECT_EQ(check_section_name("a b"), "overview");
}

}  // namespace
}  // namespace tavrel::desktop
