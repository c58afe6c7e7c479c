// `push` end to end: real git, real tar on both sides and real ssh to a loopback sshd started by
// the test, with a fake msbuild on the remote PATH. The program runs plain `ssh`; a wrapper first
// on PATH adds the test's client configuration.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "testing/env_builder.hpp"
#include "testing/git_fixture.hpp"
#include "testing/program_driver.hpp"
#include "testing/ssh_server.hpp"

namespace tavrel::testing {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class PushE2eTest : public ::testing::Test {
 protected:
  PushE2eTest() : sshd_(LoopbackSshd::Options{true, env_.temp().file("remote-bin")}) {
    set_git_identity(env_);
    sshd_.write_ssh_wrapper(env_.temp().file("bin"), "win", "gone");
    env_.set("PATH", env_.temp().file("bin").string() + ":/usr/bin:/bin");
    // The fake msbuild answers as the file `mode` beside it says.
    env_.temp().write("remote-bin/msbuild",
                      "#!/bin/sh\nmode=$(cat \"$(dirname \"$0\")/mode\")\n"
                      "case $mode in\n"
                      "  ok) echo \"Building $1\"; echo '  App -> bin/App.dll'; echo 'Build succeeded.' ;;\n"
                      "  fail) i=0; while [ $i -lt 30 ]; do i=$((i+1)); echo \"App.cs($i,1): error CS1002: ; expected\"; done;"
                      " echo 'msbuild: project file not found' >&2; exit 1 ;;\n"
                      "  missing) echo \"'msbuild' is not recognized as an internal or external command\" >&2; exit 1 ;;\n"
                      "  long) yes 'App.cs: compiling, and saying so at length' | head -c 18000000; echo;"
                      " echo 'Build succeeded.' ;;\n"
                      "esac\n",
                      0755);
    env_.temp().write("remote-bin/mode", "ok");
    repo_ = make_project_clone(env_, "app", env_.home() / "src/app");
    env_.temp().write("home/src/app/.gitignore", "*.log\n");
    env_.temp().write("home/src/app/old.txt", "old\n");
    env_.temp().write("home/src/app/gone.cs", "class Gone {}\n");
    git_in(repo_, env_.build(), {"add", "."});
    git_in(repo_, env_.build(), {"commit", "-q", "-m", "more"});
    env_.cwd(repo_);
    dest_ = env_.temp().mkdir("windows/src/app");
  }

  json result(std::vector<std::string> args, int code) {
    args.push_back("--json");
    last_ = run_tavrel(args, env_.build());
    EXPECT_EQ(last_.exit_code, code) << last_.out << last_.err;
    const auto lines = last_.json_lines();
    return lines.empty() ? json() : lines.back();
  }
  std::vector<json> records() const { return last_.json_lines(); }

  EnvBuilder env_;
  LoopbackSshd sshd_;
  fs::path repo_;
  fs::path dest_;
  ProgramResult last_;
};

TEST_F(PushE2eTest, CopiesChangedAndUntrackedFilesAndNeverRemovesGoneOnes) {
  const json nothing = result({"push", "app", "--dest", dest_.string()}, 0);
  EXPECT_EQ(nothing["data"], json({{"application", "app"}, {"build", nullptr}, {"copied", false}, {"deleted_locally", json::array()},
                                   {"dest", dest_.string()}, {"files", json::array()}, {"host", "win"},
                                   {"skipped", json::array()}}));
  EXPECT_EQ(run_tavrel({"push", "app", "--dest", dest_.string()}, env_.build()).out,
            "nothing to push for app (0 file(s) gone locally, not removed on win)\n");

  env_.temp().write("windows/src/app/old.txt", "kept on windows\n");
  env_.temp().write("home/src/app/README", "changed\n");
  env_.temp().write("home/src/app/dir with space/new file.txt", "new\n");
  env_.temp().write("home/src/app/debug.log", "ignored\n");
  git_in(repo_, env_.build(), {"mv", "old.txt", "renamed.txt"});
  const json pushed = result({"push", "app", "--dest", dest_.string() + "///"}, 0);
  const auto lines = records();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0]["message"], "reading the changes");
  EXPECT_EQ(lines[1]["message"], "copying 3 file(s) to win:" + dest_.string());
  EXPECT_EQ(pushed["warnings"], json({"1 file(s) are gone locally and were not removed on win"}));
  EXPECT_EQ(pushed["data"]["files"], json({"README", "renamed.txt", "dir with space/new file.txt"}));
  EXPECT_EQ(pushed["data"]["deleted_locally"], json({"old.txt"}));
  EXPECT_EQ(pushed["data"]["dest"], dest_.string());
  EXPECT_EQ(env_.temp().read("windows/src/app/README"), "changed\n");
  EXPECT_EQ(env_.temp().read("windows/src/app/dir with space/new file.txt"), "new\n");
  EXPECT_EQ(env_.temp().read("windows/src/app/old.txt"), "kept on windows\n");
  EXPECT_FALSE(env_.temp().exists("windows/src/app/debug.log"));

  // Only a deleted build input: still nothing to push, no build.
  git_in(repo_, env_.build(), {"reset", "-q", "--hard"});
  fs::remove_all(repo_ / "dir with space");
  fs::remove(repo_ / "gone.cs");
  const json gone = result({"push", "app", "--dest", dest_.string()}, 0);
  EXPECT_EQ(gone["data"]["copied"], false);
  EXPECT_EQ(gone["data"]["build"], json());
  EXPECT_EQ(gone["warnings"], json::array());
}

// What lands on the Windows machine is the checkout's file as it stands: a script stays
// executable, a read-only file read-only, and each keeps its time of last change, so the build
// there sees what changed when, not every pushed file as new now.
TEST_F(PushE2eTest, PushedFilesKeepTheirModesAndTimes) {
  struct Case {
    const char* path;
    unsigned mode;
  };
  const Case cases[] = {{"build.sh", 0755}, {"tools/read-only.txt", 0444}, {"plain.txt", 0644}};
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  for (const Case& c : cases) {
    env_.temp().write(std::string("home/src/app/") + c.path, "body\n", c.mode);
    fs::last_write_time(repo_ / c.path, old);
  }
  const json pushed = result({"push", "app", "--dest", dest_.string()}, 0);
  EXPECT_EQ(pushed["data"]["files"].size(), std::size(cases)) << pushed;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(env_.temp().mode(std::string("windows/src/app/") + c.path), c.mode);
    // The archive holds whole seconds.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(fs::last_write_time(dest_ / c.path) - old).count(), 0);
  }
}

// A link that cannot be followed or leads to a folder is gone; a link to a regular file is
// skipped (tar would carry the link, not the file). The "nothing to push" outcome warns of nothing.
TEST_F(PushE2eTest, SymbolicLinksAreGoneUnlessTheyLeadToARegularFile) {
  fs::create_symlink("nowhere", repo_ / "dangling");
  const json dead = result({"push", "app", "--dest", dest_.string()}, 0);
  EXPECT_EQ(dead["data"]["deleted_locally"], json({"dangling"}));
  EXPECT_EQ(dead["data"]["copied"], false);
  EXPECT_EQ(dead["warnings"], json::array());
  EXPECT_EQ(run_tavrel({"push", "app", "--dest", dest_.string()}, env_.build()).out,
            "nothing to push for app (1 file(s) gone locally, not removed on win)\n");

  fs::create_symlink("old.txt", repo_ / "to-file");
  const json only_link = result({"push", "app", "--dest", dest_.string()}, 0);
  EXPECT_EQ(only_link["data"]["skipped"], json({"to-file"}));
  EXPECT_EQ(only_link["warnings"], json::array());

  fs::create_directory_symlink(".", repo_ / "to-folder");
  env_.temp().write("home/src/app/new.txt", "new\n");
  const json pushed = result({"push", "app", "--dest", dest_.string()}, 0);
  EXPECT_EQ(pushed["data"]["skipped"], json({"to-file"}));
  EXPECT_EQ(pushed["data"]["deleted_locally"], json({"dangling", "to-folder"}));
  EXPECT_EQ(pushed["data"]["files"], json({"new.txt"}));
  EXPECT_EQ(pushed["warnings"], json({"1 symbolic link(s) skipped: not copied to win",
                                      "2 file(s) are gone locally and were not removed on win"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / "to-file")));
}

// A tracked file whose folder became a link names a file outside the checkout (here one of the
// program's own configuration): tar would carry what the link leads to, so it is skipped as a
// link, and nothing of it reaches the Windows machine.
TEST_F(PushE2eTest, AFileReachedThroughALinkedFolderIsSkipped) {
  env_.temp().write("home/src/app/conf/session.json", "tracked\n");
  git_in(repo_, env_.build(), {"add", "."});
  git_in(repo_, env_.build(), {"commit", "-q", "-m", "conf"});
  env_.temp().write("home/.config/tavrel/session.json", "{\"access\": \"held\"}\n");
  fs::remove_all(repo_ / "conf");
  fs::create_directory_symlink(env_.home() / ".config/tavrel", repo_ / "conf");
  env_.temp().write("home/src/app/new.txt", "new\n");
  const json pushed = result({"push", "app", "--dest", dest_.string()}, 0);
  EXPECT_EQ(pushed["data"]["files"], json({"new.txt"}));
  EXPECT_EQ(pushed["data"]["skipped"], json({"conf/session.json"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest_ / "conf")));
  EXPECT_EQ(env_.temp().read("windows/src/app/new.txt"), "new\n");
}

TEST_F(PushE2eTest, BuildsWhenABuildInputChangedAndKeepsTheTailOfAFailure) {
  env_.temp().write("home/src/app/App.cs", "class App {}\n");
  const json built = result({"push", "app", "--dest", dest_.string(), "--project", "App.sln"}, 0);
  EXPECT_EQ(built["data"]["build"], json({{"exit_code", 0}, {"project", "App.sln"},
                                          {"tail", "Building " + dest_.string() + "/App.sln\n  App -> bin/App.dll\nBuild succeeded."}}));
  EXPECT_EQ(records()[2]["message"], "msbuild App.sln");

  EXPECT_EQ(result({"push", "app", "--dest", dest_.string(), "--no-build"}, 0)["data"]["build"], json());

  env_.temp().write("remote-bin/mode", "fail");
  const json failed = result({"push", "app", "--dest", dest_.string(), "--project", "App.sln"}, 1);
  EXPECT_EQ(failed["error"], "msbuild App.sln failed on win (exit 1)");
  EXPECT_EQ(failed["next"], "fix the errors below and push again");
  const std::string tail = failed["data"]["build"]["tail"];
  EXPECT_TRUE(tail.starts_with("App.cs(12,1): error CS1002")) << tail;
  EXPECT_TRUE(tail.ends_with("msbuild: project file not found"));
  EXPECT_EQ(failed["data"]["files"], json({"App.cs"}));

  env_.temp().write("remote-bin/mode", "missing");
  const json missing = result({"push", "app", "--dest", dest_.string(), "--build"}, 1);
  EXPECT_EQ(missing["error"], "msbuild is not available on win");
  EXPECT_EQ(missing["data"], json());

  // A build that prints more than any capture keeps is judged by how it ended, with its tail.
  env_.temp().write("remote-bin/mode", "long");
  const json long_build = result({"push", "app", "--dest", dest_.string(), "--build"}, 0);
  EXPECT_EQ(long_build["data"]["build"]["exit_code"], 0);
  EXPECT_TRUE(long_build["data"]["build"]["tail"].get<std::string>().ends_with("Build succeeded."));

  // --build with nothing changed builds without a copy.
  git_in(repo_, env_.build(), {"clean", "-q", "-f"});
  env_.temp().write("remote-bin/mode", "ok");
  const json only = result({"push", "app", "--dest", dest_.string(), "--build"}, 0);
  EXPECT_EQ(only["data"]["copied"], true);
  EXPECT_EQ(only["data"]["files"], json::array());
  for (const json& line : records()) EXPECT_NE(line.value("message", ""), "copying 0 file(s) to win:" + dest_.string());
}

TEST_F(PushE2eTest, FailuresOfTheCopyAndTheConnection) {
  env_.temp().write("home/src/app/README", "changed\n");
  const json missing_folder = result({"push", "app", "--dest", dest_.string() + "/nosuch"}, 1);
  EXPECT_TRUE(missing_folder["error"].get<std::string>().starts_with("copy to " + dest_.string() + "/nosuch failed: tar: "))
      << missing_folder["error"];
  EXPECT_EQ(missing_folder["next"], "is the folder there? tavrel ws windows ps -- New-Item -ItemType Directory -Force <folder>");

  const json unreachable = result({"push", "app", "--host", "gone", "--dest", dest_.string()}, 7);
  EXPECT_TRUE(unreachable["error"].get<std::string>().starts_with("cannot reach gone over ssh: ")) << unreachable["error"];
  EXPECT_EQ(unreachable["next"],
            "tavrel ws windows status (attached and ready?), then tavrel ws windows ssh to write `ssh win` again");

  EXPECT_EQ(result({"push", "app", "--since", "-x"}, 2)["error"], "--since must be a revision");
  // The changes are being read when the revision is refused.
  EXPECT_EQ(records().front(), json({{"message", "reading the changes"}, {"type", "step"}}));
  const json norev = result({"push", "app", "--since", "nosuchrev"}, 2);
  EXPECT_TRUE(norev["error"].get<std::string>().starts_with("git diff: ")) << norev["error"];
  EXPECT_EQ(norev["next"], "run it inside a git repository, with --since naming an existing revision");
  env_.cwd(env_.temp().path());
  EXPECT_TRUE(result({"push", "app"}, 2)["error"].get<std::string>().starts_with("git rev-parse: "));
  for (const auto& args : std::vector<std::vector<std::string>>{{"push"}, {"push", "app", "--build", "--no-build"}})
    EXPECT_EQ(run_tavrel(args, env_.build()).exit_code, 2);
}

// A Windows machine that greets and then says nothing more (its network gone mid-run): the copy
// ends within the keep-alive's limit, as a machine out of reach, where ssh alone waits for ever.
// The test's ssh takes the program's keep-alive with a one-second interval.
TEST_F(PushE2eTest, AMachineThatGoesSilentEndsTheCopy) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  std::jthread silent([listener](std::stop_token stop) {
    std::vector<int> held;
    while (!stop.stop_requested()) {
      pollfd wait{listener, POLLIN, 0};
      if (::poll(&wait, 1, 100) != 1) continue;
      const int peer = ::accept(listener, nullptr, nullptr);
      if (peer < 0) continue;
      constexpr char kGreeting[] = "SSH-2.0-OpenSSH_9.2\r\n";
      (void)!::write(peer, kGreeting, sizeof kGreeting - 1);
      held.push_back(peer);
    }
    for (int peer : held) ::close(peer);
    ::close(listener);
  });
  const fs::path bin = env_.temp().mkdir("silent-bin");
  env_.temp().write("silent-bin/config", "Host silent\n  HostName 127.0.0.1\n  Port " +
                                             std::to_string(ntohs(address.sin_port)) +
                                             "\n  UserKnownHostsFile /dev/null\n  StrictHostKeyChecking no\n");
  env_.temp().write("silent-bin/ssh",
                    "#!/bin/sh\nfor a; do shift; case $a in ServerAliveInterval=*) a=ServerAliveInterval=1;; esac;"
                    " set -- \"$@\" \"$a\"; done\nexec /usr/bin/ssh -F '" + (bin / "config").string() + "' \"$@\"\n",
                    0755);
  env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  env_.temp().write("home/src/app/README", "changed\n");
  last_ = run_tavrel({"push", "app", "--host", "silent", "--dest", dest_.string(), "--json"}, env_.build(), {},
                     std::chrono::seconds(40));
  EXPECT_FALSE(last_.timed_out);
  EXPECT_EQ(last_.exit_code, 7) << last_.out << last_.err;
  const auto lines = last_.json_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().value("error", "").starts_with("cannot reach silent over ssh: ")) << lines.back();
}

}  // namespace
}  // namespace tavrel::testing
