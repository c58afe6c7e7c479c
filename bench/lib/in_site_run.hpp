#pragma once
// A person's in-site run as a process, for the benches that time it: a checkout of the
// catalogue's Node app (its folder filled with sources), the fake virsh answering the connection
// batch and the release, the VM's SSH side played by a loopback sshd whose powershell and tar are
// the kit's stand-ins, and an `ssh` on PATH that sends the VM's fixed destination there. The
// built `tavrel dev frontend --target site --in-site --run --json` runs in the background until
// its input closes; its records are read as they come.

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/src/base/crypto/crypto.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/git_fixture.hpp"
#include "testing/program_driver.hpp"
#include "testing/ssh_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::bench {

class InSiteLab {
 public:
  /// The app's folder holds `sources` files under src/ (40 folders of 7, as a Node app's tree).
  explicit InSiteLab(int sources) {
    namespace fs = std::filesystem;
    testing::set_git_identity(env_);
    checkout_ = testing::make_project_clone(env_, "frontend", env_.temp().file("frontend"));
    testing::git_in(checkout_, env_.build(),
                    {"remote", "set-url", "origin", "https://gitlab.com/lab/tavrelng/tavrelng.git"});
    local_ = checkout_ / "apps" / "frontend";
    fs::create_directories(local_ / "src");
    std::ofstream(local_ / "package-lock.json") << R"({"lockfileVersion":3})";
    for (int i = 0; i < sources; ++i) {
      const fs::path file = local_ / "src" / ("d" + std::to_string(i % 40)) / ("s" + std::to_string(i % 7)) /
                            ("f" + std::to_string(i) + ".ts");
      fs::create_directories(file.parent_path());
      std::ofstream(file) << "export const n = " << i << ";\n";
    }
    virsh_ = env_.temp().mkdir("virsh");
    std::ofstream(virsh_ / "dev1.domstate") << "running\n";
    const nlohmann::json rules = nlohmann::json::array(
        {{{"marker", "# tavrel dev: a batch of steps"},
          {"answer", "dev-site-traefik|ready|C:\\T\\dynamic\nstep|traefik|ok|5|\n"
                     "dev-site|installed|C:\\T\\dynamic\\tavrel-dev-frontend.yml|W3SVC\nstep|route:0|ok|9|\n"}},
         {{"marker", "dev-site|released|"}, {"answer", "dev-site|released|true|W3SVC\n"}},
         {{"marker", "dev-site-sqlfw|absent|"}, {"answer", "dev-site-sqlfw|absent|\n"}}});
    std::ofstream(virsh_ / "guest-rules.json") << rules.dump();
    const fs::path vms = env_.temp().file("vms");
    fs::create_directories(vms / "vms" / "dev1");
    std::ofstream(vms / "vms" / "dev1" / "vm.json")
        << R"({"name":"dev1","variant":"v","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})";
    // The VM already holds this lockfile's install: the run asks no npm proxy and installs nothing.
    const Sha256Digest lock = sha256(R"({"lockfileVersion":3})");
    fs::create_directories(guest_root_ / "state");
    fs::create_directories(in_vm("node_modules"));
    std::ofstream(guest_root_ / "state" / "frontend.deps")
        << sha256_hex(std::string_view(reinterpret_cast<const char*>(lock.data()), lock.size())) << "+node24.14.1\n";
    const fs::path kit = env_.temp().file("kit-ssh");
    sshd_.write_ssh_wrapper(kit, "vm", "dead");
    ssh_ = (kit / "ssh").string();
    const fs::path bin = env_.temp().mkdir("bin");
    std::ofstream(bin / "ssh") << "#!/bin/sh\n# The VM's fixed destination is the bench's sshd.\nfor a in \"$@\"; do\n"
                                  "  [ \"$a\" = Administrator@172.31.250.10 ] && a=vm\n  set -- \"$@\" \"$a\"\n  shift\n"
                                  "done\nexec '"
                               << ssh_ << "' \"$@\"\n";
    fs::permissions(bin / "ssh", fs::perms::owner_all);
    env_.set("PATH", bin.string() + ":" + testing::source_dir() + "/testing/fake_programs/libvirt:/usr/bin:/bin")
        .set("FAKE_VIRSH_DIR", virsh_.string())
        .set("TAVREL_VM_DIR", vms.string())
        .set("TAVREL_CATALOG", "builtin")
        .set("TAVREL_NO_ERROR_REPORTS", "1")
        .cwd(checkout_);
  }

  /// The app's folder on this PC and where the VM holds a path of it.
  const std::filesystem::path& local_folder() const { return local_; }
  std::filesystem::path in_vm(std::string_view relative) const {
    return guest_root_ / "src" / "tavrelng.git" / "apps" / "frontend" / relative;
  }
  std::filesystem::path guest_root() const { return guest_root_; }
  /// The kit's ssh to the loopback sshd, whose destination "vm" is the VM.
  const std::string& ssh() const { return ssh_; }
  Env env() const { return env_.build(); }

 private:
  testing::EnvBuilder env_;
  std::filesystem::path checkout_;
  std::filesystem::path local_;
  std::filesystem::path virsh_;
  std::string ssh_;
  std::filesystem::path guest_root_ = env_.temp().mkdir("vm");
  testing::LoopbackSshd sshd_{testing::LoopbackSshd::Options{
      true, std::filesystem::path(testing::source_dir()) / "testing/fake_programs/in_site_guest",
      {"GUEST_ROOT=" + guest_root_.string()}}};
};

/// The in-site run in the background, its records gathered by a thread of their own.
class InSiteRun {
 public:
  explicit InSiteRun(const InSiteLab& lab)
      : program_(testing::tavrel_program(), {"dev", "frontend", "--target", "site", "--in-site", "--run", "--json"},
                 lab.env()),
        reader_([this] {
          for (std::string line = program_.read_line(); !line.empty(); line = program_.read_line()) {
            std::lock_guard guard(mutex_);
            lines_.push_back(std::move(line));
          }
        }) {}
  ~InSiteRun() { (void)finish(); }
  InSiteRun(const InSiteRun&) = delete;
  InSiteRun& operator=(const InSiteRun&) = delete;

  pid_t pid() const { return program_.pid(); }

  /// Waits (at most `limit`) until a record holds `text`; false when the run ended first or the
  /// time ran out.
  bool wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (count(text) > 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  /// How many records so far hold `text`.
  std::size_t count(const std::string& text) {
    std::lock_guard guard(mutex_);
    std::size_t n = 0;
    for (const std::string& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }
  /// Every record so far, one a line.
  std::string said() {
    std::lock_guard guard(mutex_);
    std::string text;
    for (const std::string& line : lines_) text += line + "\n";
    return text;
  }

  /// Closes the run's input (the person's stop) and waits for it: whether it ended with exit 0.
  bool finish() {
    if (!status_) {
      program_.close_stdin();
      reader_.join();
      status_ = program_.wait();
    }
    return WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0;
  }

 private:
  testing::BackgroundProgram program_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::thread reader_;
  std::optional<int> status_;
};

/// The processor time (user and system) `pid` itself has used, in seconds; none when it is gone.
inline std::optional<double> own_cpu_seconds(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return std::nullopt;
  char text[1024] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  const char* after = std::strrchr(text, ')');
  unsigned long long user = 0, system = 0;
  if (!after || std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
    return std::nullopt;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace tavrel::bench
