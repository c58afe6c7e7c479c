#include "desktop/src/platform/panel_feed.hpp"

#include <algorithm>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavrel::desktop {
namespace {

std::string task(const std::string& id, const std::string& state, std::size_t detail) {
  return "task " + nlohmann::json{{"id", id}, {"state", state}, {"detail", std::string(detail, 'x')}}.dump();
}

// A panel that takes nothing until it is let go, then records what it got.
struct HeldPanel {
  std::mutex mutex;
  std::condition_variable changed;
  bool let_go = false;
  bool gone = false;
  std::vector<std::string> got;
  // Lines the writer has been handed, written or still held.
  int taken = 0;

  PanelFeed::Writer writer() {
    return [this](std::string_view text, const std::atomic<bool>& closing) {
      std::unique_lock lock(mutex);
      ++taken;
      changed.notify_all();
      while (!let_go && !closing.load()) changed.wait_for(lock, std::chrono::milliseconds(20));
      if (closing.load() || gone) return false;
      got.emplace_back(text);
      changed.notify_all();
      return true;
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    let_go = true;
    changed.notify_all();
  }
  void wait_until_taken(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return taken >= n; });
  }
  void wait_for(const std::string& last) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !got.empty() && got.back() == last + "\n"; });
  }
};

TEST(PanelFeed, APanelThatDoesNotReadGetsEveryEndAndEachTasksLatestProgressOnceItReads) {
  HeldPanel panel;
  PanelFeed feed(panel.writer(), 64 * 1024);
  // About 4 MiB for a panel that takes nothing: none of it waits for the panel.
  std::map<std::string, std::string> latest;
  for (int round = 0; round < 400; ++round) {
    for (const std::string id : {"a", "b", "c"}) {
      latest[id] = task(id, "running", 3000 + static_cast<std::size_t>(round));
      feed.send(latest[id]);
    }
    feed.send(task("t" + std::to_string(round), "running", 4000));
    feed.send(task("t" + std::to_string(round), round % 2 == 0 ? "done" : "failed", 10));
  }
  feed.send("show overview");
  EXPECT_GT(feed.dropped(), 0u);
  panel.release();
  panel.wait_for("show overview");
  std::map<std::string, std::vector<std::string>> states;
  std::size_t bytes = 0;
  for (const std::string& text : panel.got) {
    bytes += text.size();
    if (!text.starts_with("task ")) continue;
    const auto record = nlohmann::json::parse(text.substr(5));
    states[record["id"].get<std::string>()].push_back(record["state"].get<std::string>());
  }
  // The first line was taken by the held writer before the queue filled; the rest kept the bound.
  EXPECT_LT(bytes, 64 * 1024 + 2 * 4100);
  for (int round = 0; round < 400; ++round) {
    const auto& seen = states["t" + std::to_string(round)];
    ASSERT_FALSE(seen.empty()) << round;
    EXPECT_EQ(seen.back(), round % 2 == 0 ? "done" : "failed") << round;
  }
  // The latest progress of the tasks that were still running reached the panel.
  for (const std::string id : {"a", "b", "c"}) {
    EXPECT_NE(std::find(panel.got.begin(), panel.got.end(), latest[id] + "\n"), panel.got.end()) << id;
  }
}

// Tasks that start and end while the panel is held leave their ends, not their progress: the
// one progress line of a task that still runs is never what the bound takes.
TEST(PanelFeed, TasksThatEndNeverPushOutTheProgressOfOneThatRuns) {
  HeldPanel panel;
  PanelFeed feed(panel.writer(), 16 * 1024);
  feed.send("seed {}");
  panel.wait_until_taken(1);
  const std::string running = task("long", "running", 3000);
  feed.send(running);
  for (int round = 0; round < 40; ++round) {
    feed.send(task("t" + std::to_string(round), "running", 4000));
    feed.send(task("t" + std::to_string(round), "done", 10));
  }
  feed.send("show overview");
  panel.release();
  panel.wait_for("show overview");
  EXPECT_NE(std::find(panel.got.begin(), panel.got.end(), running + "\n"), panel.got.end());
  std::size_t ends = 0;
  for (const std::string& text : panel.got) ends += text.find("\"done\"") != std::string::npos ? 1 : 0;
  EXPECT_EQ(ends, 40u);
}

TEST(PanelFeed, APanelThatIsGoneOrHangsEndsTheFeed) {
  struct Case {
    const char* name;
    bool gone;
  };
  for (const Case c : {Case{"the panel ended", true}, Case{"the panel hangs and the tray quits", false}}) {
    SCOPED_TRACE(c.name);
    HeldPanel panel;
    panel.gone = c.gone;
    auto feed = std::make_unique<PanelFeed>(panel.writer());
    feed->send("seed {}");
    if (c.gone) {
      panel.release();
      while (!feed->ended()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      feed->send("show overview");
      EXPECT_TRUE(feed->ended());
    }
    // A writer stuck on a panel that does not read gives up on close.
    feed->close();
    EXPECT_TRUE(feed->ended());
    EXPECT_TRUE(panel.got.empty());
  }
}

}  // namespace
}  // namespace tavrel::desktop
