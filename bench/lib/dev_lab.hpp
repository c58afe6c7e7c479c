#pragma once
// A person's `tavrel dev` runs against the kit's fakes, for the benches that time the built program
// as a process: the local VM dev1 played by the fake virsh (its guest agent answering the run's
// batches by marker), a checkout with its own devfile, or, for an in-site run, a checkout of the
// catalogue's Node app whose VM side is a loopback sshd with the kit's powershell and tar. A run
// goes on in the background with its records gathered as they come, until its input says stop
// or closes.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/run_quiet.hpp"

#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "testing/build_dirs.hpp"
#include "testing/env_builder.hpp"
#include "testing/git_fixture.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"
#include "testing/ssh_server.hpp"
#include "testing/test_ca.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel::bench {

/// The local VM dev1 (libvirt, running) in `env`: the fake virsh answers its guest agent's scripts
/// by `rules` (marker, answer, times) and logs each; `path` goes ahead of the fake on PATH.
inline void set_up_fake_vm(testing::EnvBuilder& env, const nlohmann::json& rules, const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path virsh = env.temp().mkdir("virsh");
  std::ofstream(virsh / "dev1.domstate") << "running\n";
  std::ofstream(virsh / "guest-rules.json") << rules.dump();
  const fs::path vms = env.temp().file("vms");
  fs::create_directories(vms / "vms" / "dev1");
  std::ofstream(vms / "vms" / "dev1" / "vm.json")
      << R"({"name":"dev1","variant":"v","hypervisor":"libvirt","base":"/b","overlay":"/o","memory_mib":1,"cpus":1})";
  env.set("PATH", path + testing::source_dir() + "/testing/fake_programs/libvirt:/usr/bin:/bin")
      .set("FAKE_VIRSH_DIR", virsh.string())
      .set("TAVREL_VM_DIR", vms.string())
      .set("TAVREL_NO_ERROR_REPORTS", "1");
}

/// A checkout "shop" whose own devfile is `devfile`, beside the VM dev1; the run's forward listens
/// on 127.0.0.2, and the site's Traefik (a loopback HTTPS server on 127.0.0.3 trusted through the
/// VM's site certificate) answers every routed GET with 200.
class SiteLab {
 public:
  SiteLab(const std::string& devfile, const nlohmann::json& rules, const std::string& path = {}) {
    testing::set_git_identity(env_);
    checkout_ = testing::make_project_clone(env_, "shop", env_.temp().file("shop"));
    std::filesystem::create_directories(checkout_ / ".tavrel");
    std::ofstream(checkout_ / ".tavrel" / "dev.yaml") << devfile;
    set_up_fake_vm(env_, rules, path);
    const std::filesystem::path certs = env_.temp().file("vms") / "site-cert";
    std::filesystem::create_directories(certs);
    std::ofstream(certs / "dev1.crt") << ca_.ca_pem();
    site_.on_prefix("GET", "/", testing::Reply{200, "ok", "text/plain"});
    env_.set("TAVREL_DEV_PC_ADDRESS", "127.0.0.2")
        .set("TAVREL_DEV_SITE_CONNECT_TO", "site.tavrel.internal:443:127.0.0.3:" + std::to_string(site_.port()))
        .cwd(checkout_);
  }
  testing::EnvBuilder& env() { return env_; }
  const std::filesystem::path& checkout() const { return checkout_; }

 private:
  testing::EnvBuilder env_;
  std::filesystem::path checkout_;
  testing::TestCa ca_;
  testing::LoopbackServer site_{ca_, "127.0.0.3"};
};

/// A checkout of the catalogue's Node app frontend beside the VM dev1, whose SSH side is a loopback
/// sshd with the kit's powershell and tar (the guest folder under `guest_root()`), reached through
/// an `ssh` on PATH that sends the VM's fixed destination there.
class InSiteLab {
 public:
  /// What a person runs: the in-site run, until its input closes.
  static std::vector<std::string> run_args() {
    return {"dev", "frontend", "--target", "site", "--in-site", "--run", "--json"};
  }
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
    set_up_fake_vm(env_,
                   nlohmann::json::array(
                       {{{"marker", "# tavrel dev: a batch of steps"},
                         {"answer", "dev-site-traefik|ready|C:\\T\\dynamic\nstep|traefik|ok|5|\n"
                                    "dev-site|installed|C:\\T\\dynamic\\tavrel-dev-frontend.yml|W3SVC\nstep|route:0|ok|9|\n"}},
                        {{"marker", "dev-site|released|"}, {"answer", "dev-site|released|true|W3SVC\n"}},
                        {{"marker", "dev-site-sqlfw|absent|"}, {"answer", "dev-site-sqlfw|absent|\n"}}}),
                   env_.temp().mkdir("bin").string() + ":");
    // The VM already holds this lockfile's install: the run asks no npm proxy and installs nothing.
    const Sha256Digest lock = sha256(R"({"lockfileVersion":3})");
    fs::create_directories(guest_root_ / "state");
    fs::create_directories(in_vm("node_modules"));
    std::ofstream(guest_root_ / "state" / "frontend.deps")
        << sha256_hex(std::string_view(reinterpret_cast<const char*>(lock.data()), lock.size())) << "+node24.14.1\n";
    const fs::path kit = env_.temp().file("kit-ssh");
    sshd_.write_ssh_wrapper(kit, "vm", "dead");
    ssh_ = (kit / "ssh").string();
    testing::write_destination_ssh(env_.temp().file("bin"), kit / "ssh", "Administrator@172.31.250.10", "vm");
    env_.set("TAVREL_CATALOG", "builtin").cwd(checkout_);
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
  std::string ssh_;
  std::filesystem::path guest_root_ = env_.temp().mkdir("vm");
  testing::LoopbackSshd sshd_{testing::LoopbackSshd::Options{
      true, std::filesystem::path(testing::source_dir()) / "testing/fake_programs/in_site_guest",
      {"GUEST_ROOT=" + guest_root_.string()}}};
};

/// The secret a service prints, which the run must show masked.
inline constexpr const char* kSecret = "secretvalue12";
/// A line of a chatty service.
inline constexpr const char* kServiceLine = "a line of ordinary service output, long enough to be typical";
/// A service's listener in place of the script's shell: python's socket bound to the script's
/// $PORT, listening until it is stopped.
inline constexpr const char* kExecListen =
    "exec python3 -c 'import socket, time\ns = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind((\"127.0.0.1\", '$PORT'))\ns.listen(64)\ntime.sleep(600)'";

/// Shell lines that print `lines` lines, the last one "token <secret>".
inline std::string lines_body(long lines) {
  return "yes '" + std::string(kServiceLine) + "' | head -n " + std::to_string(lines - 1) + "\necho 'token " + kSecret +
         "'\n";
}

/// The processor time of this program's children it waited for, in seconds.
inline double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

/// How many lines of its services a run's records account for (each "dev.log" record and the
/// lines it says were skipped before it), and the last line shown.
inline std::pair<long, std::string> log_lines(const std::vector<std::string>& records) {
  long counted = 0;
  std::string last;
  for (const std::string& record : records) {
    const auto r = nlohmann::json::parse(record, nullptr, false);
    if (r.is_discarded() || r.value("key", "") != "dev.log") continue;
    const auto& args = r["args"];
    counted += 1 + args.value("skipped", 0L);
    last = args.value("line", "");
  }
  return {counted, last};
}

/// A devfile's `run:` value that runs the shell script `script`, quoted for YAML and for the shell
/// the run starts it with (the kit's folders hold a space).
inline std::string devfile_run(const std::string& script) {
  return nlohmann::json("sh " + shell_quote(script)).dump();
}

/// Services' shell scripts in a folder of their own (gone with it), and the files of lines a
/// plain `sed` reads beside a run.
class ServiceScripts {
 public:
  /// A script that notes when it started (in the file beside it, named after "$0"), sets PORT
  /// and runs `body`: its path.
  std::string write(int port, const std::string& body) {
    const std::filesystem::path script = dir_.file("service-" + std::to_string(++made_) + ".sh");
    std::ofstream(script) << "date +%s%N > \"$0.started\"\nPORT=" << port << "\n" << body;
    return script.string();
  }
  /// When `script` started, by its own note, on the steady clock.
  std::optional<std::chrono::steady_clock::time_point> started(const std::string& script) const {
    return noted(script, ".started");
  }
  /// The moment of a note of `script` (the file `script` + `suffix`, holding the wall clock's
  /// nanoseconds), on the steady clock.
  std::optional<std::chrono::steady_clock::time_point> noted(const std::string& script, const char* suffix) const {
    std::ifstream note(script + suffix);
    long long ns = 0;
    if (!(note >> ns)) return std::nullopt;
    const auto wall = std::chrono::system_clock::time_point(std::chrono::nanoseconds(ns));
    return std::chrono::steady_clock::now() -
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::system_clock::now() - wall);
  }
  /// `sed`'s processor time to mask the secret in the lines `lines_body(lines)` prints; -1 when it failed.
  double sed_cpu(long lines) {
    const std::filesystem::path file = dir_.file("lines-" + std::to_string(lines));
    if (!std::filesystem::exists(file)) {
      std::ofstream text(file);
      for (long i = 1; i < lines; ++i) text << kServiceLine << "\n";
      text << "token " << kSecret << "\n";
    }
    const double before = children_cpu_seconds();
    if (run_quiet({"sed", std::string("s/") + kSecret + "/***/", file.string()}) != 0) return -1;
    return children_cpu_seconds() - before;
  }
  /// sed's least processor time over `rounds` for `many` lines less that for `few`: what the lines
  /// past a small run's cost it. None when sed failed. At a small size it can be nought or less:
  /// the clock of processor time does not tell such runs apart.
  std::optional<double> sed_cpu_over(long many, long few, int rounds) {
    double least = 1e9;
    for (int i = 0; i < rounds; ++i) {
      const double more = sed_cpu(many), fewer = sed_cpu(few);
      if (more < 0 || fewer < 0) return std::nullopt;
      least = std::min(least, more - fewer);
    }
    return least;
  }

 private:
  testing::TempDir dir_{"dev-bench-services"};
  int made_ = 0;
};

/// A run of the built program in the background (its standard error the bench's), its records
/// gathered with the time each arrived by a thread of their own.
class DevRun {
 public:
  using Clock = std::chrono::steady_clock;

  DevRun(const std::vector<std::string>& args, const Env& env) : started_(Clock::now()) {
    int in[2], out[2];
    // Only the run holds its ends: its input ends when the bench closes it, its output when it exits.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = testing::start_tavrel(args, env, env.cwd(), in[0], out[1], 2);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    reader_ = std::thread([this, from = out[0]] {
      std::string pending;
      char buffer[65536];
      for (ssize_t n; (n = ::read(from, buffer, sizeof buffer)) > 0;) {
        pending.append(buffer, static_cast<std::size_t>(n));
        const auto now = Clock::now();
        std::lock_guard guard(mutex_);
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
          records_.push_back({pending.substr(0, end), now});
      }
      ::close(from);
    });
  }
  ~DevRun() { (void)finish(); }
  DevRun(const DevRun&) = delete;
  DevRun& operator=(const DevRun&) = delete;

  pid_t pid() const { return pid_; }
  Clock::time_point started() const { return started_; }

  /// Waits (at most `limit`) until a record holds `text`: when that record arrived; none when the
  /// run ended first or the time ran out.
  std::optional<Clock::time_point> wait_for(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(120)) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (auto at = arrival(text)) return at;
      if (ended()) return arrival(text);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return std::nullopt;
  }
  /// When the first record holding `text` arrived.
  std::optional<Clock::time_point> arrival(const std::string& text) {
    std::lock_guard guard(mutex_);
    for (const Record& r : records_)
      if (r.line.find(text) != std::string::npos) return r.at;
    return std::nullopt;
  }
  /// How many records so far hold `text`.
  std::size_t count(const std::string& text) {
    std::lock_guard guard(mutex_);
    std::size_t n = 0;
    for (const Record& r : records_) n += r.line.find(text) != std::string::npos;
    return n;
  }
  /// Every record so far.
  std::vector<std::string> records() {
    std::lock_guard guard(mutex_);
    std::vector<std::string> lines;
    for (const Record& r : records_) lines.push_back(r.line);
    return lines;
  }
  /// Every record so far, one a line.
  std::string said() {
    std::string text;
    for (const std::string& line : records()) text += line + "\n";
    return text;
  }

  /// Writes `text` to the run's input ("stop\n": the person's stop); false when it no longer reads.
  bool say(std::string_view text) {
    return input_ >= 0 && ::write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  /// Closes the run's input (its end stops a run) and waits for it: whether it ended with exit 0.
  bool finish() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
    if (!status_ && pid_ > 0) {
      int status = 0;
      while (::wait4(pid_, &status, 0, &usage_) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
    // A run that could not start has its reader too: it ends at once, the output's end closed.
    if (reader_.joinable()) reader_.join();
    return status_ && WIFEXITED(*status_) && WEXITSTATUS(*status_) == 0;
  }
  /// Once finished: the processor time of the run and of the services it waited for, in seconds.
  double cpu_seconds() const {
    return static_cast<double>(usage_.ru_utime.tv_sec + usage_.ru_stime.tv_sec) +
           static_cast<double>(usage_.ru_utime.tv_usec + usage_.ru_stime.tv_usec) / 1e6;
  }

 private:
  struct Record {
    std::string line;
    Clock::time_point at;
  };
  bool ended() {
    if (status_ || pid_ <= 0) return true;
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  }

  Clock::time_point started_;
  pid_t pid_ = -1;
  int input_ = -1;
  std::mutex mutex_;
  std::vector<Record> records_;
  std::thread reader_;
  std::optional<int> status_;
  rusage usage_{};
};

/// The highest resident size `pid` reached so far, in KiB (VmHWM); none when it is gone.
inline std::optional<long> peak_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return std::nullopt;
}

/// The processor time `pid` itself has used so far, in seconds: its process clock, which counts
/// every thread it ran, the ones that already ended too, to the nanosecond (the sum over
/// /proc/<pid>/task loses an ended thread's time, and /proc/<pid>/stat counts in clock ticks);
/// none when it is gone.
inline std::optional<double> own_cpu_seconds(pid_t pid) {
  clockid_t clock{};
  timespec used{};
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &used) != 0) return std::nullopt;
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

}  // namespace tavrel::bench
