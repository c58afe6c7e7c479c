// A person's site run as they start it: the built `tavrel dev api --target site --repo-devfile
// --run --json`, as a process, its service a shell script, against the fake virsh and the site's
// Traefik on loopback. Lines: the run's own processor time to read, mask and queue 1M lines of
// its service (printed before its port answers, and after), over the same run with 1k lines,
// against plain `sed` with one substitution over the same lines (at most 1.3x, the median of five
// rounds; the run's time by its process clock, ended threads included); every line must be
// counted in the run's records and the last one shown masked. Memory: the run's peak RSS with
// 100k lines and with one 100 MB line without a line feed, against 1k lines (at most 1.1x each).
// First answer: from the moment a service listens to the run saying it answers (through the
// site), the service listening at known moments of the run's try period (within one try period
// and 50 ms).
// Forward: the run's own forward (127.0.0.2:P to the service's 127.0.0.1:P) beside socat's TCP
// relay and a do-nothing epoll relay, with direct loopback beside them: 1 GiB and 10k one-byte
// round trips, round trips at most 1.0x socat's time and 1.1x the epoll relay's, each the median
// ratio of rounds that alternate, and each relay's processor time per trip. `--forward` measures
// the forward alone, `--first-answer` the first answer alone, `--lines` the lines alone. A run
// that fails fails the bench.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/dev_lab.hpp"
#include "bench/lib/run_quiet.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "testing/loopback_server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using tavrel::bench::kSecret;
constexpr const char* kAnswers = "answers through dev1";
const std::vector<std::string> kRunArgs = {"dev", "api", "--target", "site", "--repo-devfile", "--run", "--json"};

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The guest's answers to the run's connection batch (Traefik, the secret's value, the route) and
// to its release.
nlohmann::json site_rules() {
  return nlohmann::json::array(
      {{{"marker", "# tavrel dev: a batch of steps"},
        {"answer", "dev-site-traefik|ready|C:\\T\\dynamic\nstep|traefik|ok|5|\n"
                   "dev-site-value|vault:shared#token|c2VjcmV0dmFsdWUxMg==\nstep|guest_values|ok|3|\n"
                   "dev-site|installed|C:\\T\\dynamic\\tavrel-dev-api.yml|W3SVC\nstep|route:0|ok|9|\n"}},
       {{"marker", "dev-site|released|"}, {"answer", "dev-site|released|true|W3SVC\n"}},
       {{"marker", "dev-site-sqlfw|absent|"}, {"answer", "dev-site-sqlfw|absent|\n"}}});
}

// The service api on `port`, run by `script`, routed at /api, its configuration's API_TOKEN the
// lab's secret (so the run masks its value).
std::string devfile(int port, const std::string& script) {
  return "version: 1\nenvironment: lab\nservices:\n  api:\n    port: " + std::to_string(port) +
         "\n    run: " + tavrel::bench::devfile_run(script) + "\n    routes:\n      - path: /api\n    config:\n      file: .env\n      format: dotenv\n      keys:\n"
         "        API_TOKEN: {vault: \"shared#token\"}\n";
}

tavrel::bench::ServiceScripts& scripts() {
  static tavrel::bench::ServiceScripts made;
  return made;
}

// Connections the run's port probes left waiting on the listener, accepted and closed.
void drain_probes(int listener) {
  const int flags = ::fcntl(listener, F_GETFL);
  ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  for (int c; (c = ::accept(listener, nullptr, nullptr)) >= 0;) ::close(c);
  ::fcntl(listener, F_SETFL, flags);
}

// What one run showed: its own processor time and peak RSS a while after it got ready, and
// whether its records account for every line of the service, the last one masked.
struct RunFigures {
  double cpu = 0;
  long rss_kib = 0;
  double to_answer = 0;
};

std::optional<RunFigures> run_service(const std::string& body, long lines, const char* last_line,
                                      std::chrono::seconds settle = std::chrono::seconds(3),
                                      const char* answer_from = ".started") {
  const int port = tavrel::testing::free_tcp_port();
  const std::string script = scripts().write(port, body);
  tavrel::bench::SiteLab lab(devfile(port, script), site_rules());
  tavrel::bench::DevRun run(kRunArgs, lab.env().build());
  const auto ready = run.wait_for(kAnswers);
  if (!ready) {
    std::fprintf(stderr, "the run did not get ready:\n%s", run.said().c_str());
    return std::nullopt;
  }
  // Long enough for the lines printed after the port answered to be read too; a small run waits
  // only until the records hold them all.
  std::this_thread::sleep_for(tavrel::bench::sized(settle, std::chrono::seconds(0)));
  for (const auto until = Clock::now() + std::chrono::minutes(1);
       lines > 0 && tavrel::bench::log_lines(run.records()).first < lines && Clock::now() < until;)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  RunFigures figures;
  figures.cpu = tavrel::bench::own_cpu_seconds(run.pid()).value_or(0);
  figures.rss_kib = tavrel::bench::peak_rss_kib(run.pid()).value_or(0);
  if (const auto from = scripts().noted(script, answer_from))
    figures.to_answer = std::chrono::duration<double>(*ready - *from).count();
  (void)run.say("stop\n");
  if (!run.finish()) {
    std::fprintf(stderr, "the run did not end with exit 0 on its stop:\n%s", run.said().c_str());
    return std::nullopt;
  }
  const auto [counted, last] = tavrel::bench::log_lines(run.records());
  const std::string said = run.said();
  if (said.find(kSecret) != std::string::npos || (lines > 0 && counted != lines) || (last_line && last != last_line)) {
    std::fprintf(stderr, "the run's records hold %ld of %ld lines, the last \"%s\"%s\n", counted, lines, last.c_str(),
                 said.find(kSecret) != std::string::npos ? ", and the secret unmasked" : "");
    return std::nullopt;
  }
  return figures;
}

// The run tries a service's port at once and then every 500 ms, so its first answer can come up
// to one try period after the port listens: a service that starts to listen at a known moment
// (`delay` seconds after its start, its own note of when it listened) shows what the run adds.
// From that moment to the arrival of the run's "... answers through dev1" (which also holds its
// check through the site), over delays that put the listening at each part of the try period.
// Aim: within one try period and 50 ms.
constexpr double kTryPeriod = 0.5;
constexpr double kFirstAnswerSlack = 0.05;

std::string listen_after(double delay) {
  return "exec python3 -c 'import socket, time\ntime.sleep(" + std::to_string(delay) +
         ")\ns = socket.socket()\ns.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
         "s.bind((\"127.0.0.1\", '$PORT'))\ns.listen(64)\n"
         "open(\"'\"$0\"'.listening\", \"w\").write(str(time.time_ns()))\ntime.sleep(600)'\n";
}

int measure_first_answer() {
  const std::vector<double> delays =
      tavrel::bench::sized(std::vector<double>{0.05, 0.2, 0.35, 0.5, 0.65, 0.8, 0.95}, std::vector<double>{0.05, 0.65});
  std::vector<double> late;
  for (const double delay : delays) {
    const auto run = run_service(listen_after(delay), 0, nullptr, std::chrono::seconds(0), ".listening");
    if (!run || run->to_answer <= 0) {
      std::fprintf(stderr, "a first answer was not measured\n");
      return 1;
    }
    std::printf("first answer, listening %.2f s after the service's start: %.3f s after it listened\n", delay,
                run->to_answer);
    late.push_back(run->to_answer);
  }
  std::sort(late.begin(), late.end());
  const double worst = late.back();
  std::printf("first answer after the port listens: min %.3f s, median %.3f s, max %.3f s (aim: at most %.3f s)%s\n",
              late.front(), late[late.size() / 2], worst, kTryPeriod + kFirstAnswerSlack,
              worst > kTryPeriod + kFirstAnswerSlack ? " MISSED" : "");
  return 0;
}

// A run's own start costs some 50 ms of processor time that moves by 10 ms from run to run on a
// machine that others share, while 100k lines cost about as much as that spread: the lines' cost
// is read over 1M lines (beside sed over the same 1M), and the four runs go in rounds whose
// ratios' median is the figure, printed with their spread. Memory is read at 100k lines.
const int kLineRounds = tavrel::bench::sized(5, 1);
const long kManyLines = tavrel::bench::sized(1'000'000L, 10'000L);
const long kMemoryLines = tavrel::bench::sized(100'000L, 5'000L);

int measure_lines() {
  const std::string masked_last = "token ***";
  const std::string listen_then = "(" + std::string(tavrel::bench::kExecListen) + ") &\nsleep 1\n";
  const auto lines_then_listen = [](long lines) {
    return tavrel::bench::lines_body(lines) + tavrel::bench::kExecListen + "\n";
  };
  std::vector<double> before_ratios, after_ratios;
  for (int round = 0; round < kLineRounds; ++round) {
    const auto small = run_service(lines_then_listen(1'000), 1'000, masked_last.c_str());
    const auto before = run_service(lines_then_listen(kManyLines), kManyLines, masked_last.c_str());
    const auto after = run_service(listen_then + tavrel::bench::lines_body(kManyLines) + "wait\n", kManyLines, masked_last.c_str());
    const auto small_after = run_service(listen_then + tavrel::bench::lines_body(1'000) + "wait\n", 1'000, masked_last.c_str());
    if (!small || !before || !after || !small_after) return 1;
    // sed's time for the lines, best of five, 100k less 1k as on the run's side.
    const auto measured = scripts().sed_cpu_over(kManyLines, 1'000, tavrel::bench::sized(5, 1));
    if (!measured) {
      std::fprintf(stderr, "sed failed\n");
      return 1;
    }
    const double sed = *measured;
    // A small run's lines can cost sed less than the clock of its processor time tells apart.
    if (sed <= 0) {
      std::printf("lines round %d: sed's time for %ld lines over 1k too small to time: no ratio\n", round + 1, kManyLines);
      continue;
    }
    const double run_before = before->cpu - small->cpu, run_after = after->cpu - small_after->cpu;
    std::printf("lines round %d: the run's own processor time for %ld lines over 1k: before the port answers %.3f s "
                "(1k: %.3f s), after %.3f s (1k: %.3f s); sed %.3f s\n",
                round + 1, kManyLines, run_before, small->cpu, run_after, small_after->cpu, sed);
    before_ratios.push_back(run_before / sed);
    after_ratios.push_back(run_after / sed);
  }
  const auto small = run_service(lines_then_listen(1'000), 1'000, masked_last.c_str());
  const auto before = run_service(lines_then_listen(kMemoryLines), kMemoryLines, masked_last.c_str());
  const long endless_bytes = tavrel::bench::sized(104857600L, 1048576L);
  const auto endless = run_service("head -c " + std::to_string(endless_bytes) + " /dev/zero | tr '\\0' 'x'\n" +
                                       tavrel::bench::kExecListen + "\n",
                                   0, nullptr);
  if (!small || !before || !endless) return 1;
  for (auto& [when, ratios] : {std::pair<const char*, std::vector<double>&>{"before", before_ratios},
                               std::pair<const char*, std::vector<double>&>{"after", after_ratios}}) {
    if (ratios.empty()) continue;
    std::sort(ratios.begin(), ratios.end());
    const double mid = ratios[ratios.size() / 2];
    std::printf("lines %s the port answers: the run's own processor time for %ld lines over 1k against sed, "
                "%d rounds: ratio min %.2f, median %.2f, max %.2f (median at most 1.30)%s\n",
                when, kManyLines, kLineRounds, ratios.front(), mid, ratios.back(), mid > 1.3 ? " MISSED" : "");
  }
  std::printf("memory: the run's peak RSS with 1k lines %ld KiB, %ld lines %ld KiB (ratio %.2f), one line of %ld bytes %ld "
              "KiB (ratio %.2f); at most 1.10\n",
              small->rss_kib, kMemoryLines, before->rss_kib, static_cast<double>(before->rss_kib) / small->rss_kib, endless_bytes, endless->rss_kib,
              static_cast<double>(endless->rss_kib) / small->rss_kib);
  return 0;
}

// ---- forward ----

sockaddr_in ipv4(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A socket bound to the address and port (SO_REUSEADDR set), or -1.
int bound_socket(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in a = ipv4(address, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int listen_on(const char* address, int port) {
  const int fd = bound_socket(address, port);
  if (fd < 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

int connect_to(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = ipv4(address, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return -1;
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// A sink that reads everything, and an echo of single bytes, on the service's side.
void serve(int listener, bool echo) {
  const int c = ::accept(listener, nullptr, nullptr);
  const int one = 1;
  ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> buffer(echo ? 1 : 1 << 16);
  for (;;) {
    const ssize_t n = ::recv(c, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    if (echo) ::send(c, buffer.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL);
  }
  ::close(c);
}

double bulk(const char* address, int port, int listener) {
  std::thread server(serve, listener, false);
  const int c = connect_to(address, port);
  std::vector<char> data(1 << 16, 'x');
  const std::size_t total = tavrel::bench::sized(std::size_t{1} << 30, std::size_t{4} << 20);
  const double s = seconds_of([&] {
    for (std::size_t sent = 0; sent < total;) {
      const ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    char b;
    while (::recv(c, &b, 1, 0) > 0) {
    }
  });
  ::close(c);
  server.join();
  return static_cast<double>(total) / s;
}

// `count` one-byte round trips, `pause` apart (none: one after another).
const int kTrips = tavrel::bench::sized(10'000, 100);

double round_trips(const char* address, int port, int listener, int count = kTrips,
                   std::chrono::microseconds pause = {}) {
  std::thread server(serve, listener, true);
  const int c = connect_to(address, port);
  const double s = seconds_of([&] {
    char b = 'x';
    for (int i = 0; i < count; ++i) {
      ::send(c, &b, 1, MSG_NOSIGNAL);
      if (::recv(c, &b, 1, 0) != 1) break;
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  });
  ::close(c);
  server.join();
  return s;
}

// A relay of its own for the side-by-side: one epoll loop, blocking in epoll_wait, that copies
// what it reads into the other socket and does nothing else (no spin, no splice, no limits).
[[noreturn]] void epoll_relay(int listener, int port) {
  const int ep = ::epoll_create1(0);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = ~std::uint64_t{0};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  std::vector<int> peer(65536, -1);
  std::vector<char> buffer(1 << 16);
  const int one = 1;
  for (;;) {
    epoll_event events[16];
    const int n = ::epoll_wait(ep, events, 16, -1);
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == ~std::uint64_t{0}) {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        const int u = connect_to("127.0.0.1", port);
        if (u < 0) {
          ::close(c);
          continue;
        }
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        peer[static_cast<std::size_t>(c)] = u;
        peer[static_cast<std::size_t>(u)] = c;
        for (const int fd : {c, u}) {
          epoll_event e{};
          e.events = EPOLLIN;
          e.data.u64 = static_cast<std::uint64_t>(fd);
          ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &e);
        }
        continue;
      }
      const int from = static_cast<int>(events[i].data.u64);
      const int to = peer[static_cast<std::size_t>(from)];
      if (to < 0) continue;
      const ssize_t got = ::recv(from, buffer.data(), buffer.size(), 0);
      if (got <= 0) {
        ::close(from);
        ::close(to);
        peer[static_cast<std::size_t>(from)] = peer[static_cast<std::size_t>(to)] = -1;
        continue;
      }
      // A blocking write: the sink and the echo always take what they are sent.
      for (ssize_t sent = 0; sent < got;) {
        const ssize_t w = ::send(to, buffer.data() + sent, static_cast<std::size_t>(got - sent), MSG_NOSIGNAL);
        if (w <= 0) break;
        sent += w;
      }
    }
  }
}

// The processor time (user and system) of a process and of its children it reaped, in seconds.
double cpu_seconds(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char text[1024] = {};
  const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
  std::fclose(f);
  text[n] = '\0';
  const char* after = std::strrchr(text, ')');
  if (!after) return 0;
  // Fields 14 to 17 (utime, stime, cutime, cstime) count from the state, the third field.
  unsigned long long v[4] = {};
  std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %llu %llu", &v[0], &v[1], &v[2],
              &v[3]);
  return static_cast<double>(v[0] + v[1] + v[2] + v[3]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One way from the client to the service: where the client connects and the process that relays
// (none for direct loopback).
struct Way {
  const char* name;
  const char* address;
  pid_t relay = 0;
};

pid_t start_epoll_relay(int port) {
  const int listener = listen_on("127.0.0.4", port);
  if (listener < 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) epoll_relay(listener, port);
  ::close(listener);
  return pid;
}

pid_t start_socat(int port) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.3,fork,reuseaddr,nodelay";
    const std::string target = "TCP:127.0.0.1:" + std::to_string(port) + ",nodelay";
    ::execlp("socat", "socat", listen.c_str(), target.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  return pid;
}

// Whether something listens on the address and port, asked without connecting (a connection
// would be relayed to the service and taken for a measured one): a bind there fails.
bool wait_for_port(const char* address, int port) {
  for (int i = 0; i < 500; ++i) {
    const int fd = bound_socket(address, port);
    if (fd < 0 && errno == EADDRINUSE) return true;
    if (fd >= 0) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The forward beside what a person would run instead: socat's TCP relay (a process per
// connection, as `fork` makes it) and a relay that does nothing but copy, with direct loopback
// beside them. Rounds run the four ways in turn and each ratio is the median of the rounds', so a
// neighbour's burst on a shared machine moves one round, not the result. The relays' processor
// time per round trip comes from their own processes.
int measure_forward() {
  const int port = tavrel::testing::free_tcp_port();
  // The service's port, held from the start but listening only once the run starts its service:
  // the run refuses a port that answers before it (another program would answer for its service).
  const int listener = bound_socket("127.0.0.1", port);
  if (listener < 0) {
    std::fprintf(stderr, "cannot bind 127.0.0.1:%d\n", port);
    return 1;
  }
  const std::string script = scripts().write(port, "exec sleep 600\n");
  tavrel::bench::SiteLab lab(devfile(port, script), site_rules());
  tavrel::bench::DevRun run(kRunArgs, lab.env().build());
  if (!run.wait_for("\"message\":\"starting: ") || ::listen(listener, 64) != 0 || !run.wait_for(kAnswers)) {
    std::fprintf(stderr, "the run did not get ready:\n%s", run.said().c_str());
    return 1;
  }
  drain_probes(listener);
  std::vector<Way> ways = {{"direct", "127.0.0.1"},
                           {"forward", "127.0.0.2", run.pid()},
                           {"socat", "127.0.0.3", start_socat(port)},
                           {"epoll relay", "127.0.0.4", start_epoll_relay(port)}};
  int failed = 0;
  for (const Way& way : ways) {
    if (way.relay == 0) continue;
    if (way.relay < 0 || !wait_for_port(way.address, port)) {
      std::fprintf(stderr, "%s did not start on %s:%d%s\n", way.name, way.address, port,
                   std::strcmp(way.name, "socat") == 0 ? " (is socat installed? Debian's package socat)" : "");
      ++failed;
    }
  }
  const int kRounds = tavrel::bench::sized(5, 1);
  const std::size_t n = ways.size();
  std::vector<std::vector<double>> rates(n), trips(n), cpu(n);
  if (failed == 0) {
    for (int round = 0; round < kRounds; ++round) {
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t w = (i + static_cast<std::size_t>(round)) % n;
        rates[w].push_back(bulk(ways[w].address, port, listener));
        // The bulk connection's end (socat's child reaped) before the trips are counted.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const double before = ways[w].relay > 0 ? cpu_seconds(ways[w].relay) : 0;
        trips[w].push_back(round_trips(ways[w].address, port, listener));
        // socat's child that served the connection counts once its parent reaped it.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (ways[w].relay > 0) cpu[w].push_back((cpu_seconds(ways[w].relay) - before) / kTrips);
      }
    }
    for (std::size_t w = 0; w < n; ++w) {
      std::printf("forward bench: %-11s %.0f MiB at %5.0f MB/s, %d one-byte round trips in %.3f s", ways[w].name,
                  static_cast<double>(tavrel::bench::sized(1024, 4)), median(rates[w]) / 1e6, kTrips, median(trips[w]));
      if (!cpu[w].empty()) std::printf(", %.1f µs of the relay's processor time per trip", median(cpu[w]) * 1e6);
      std::printf("\n");
    }
    const auto ratio = [&](const std::vector<std::vector<double>>& of, std::size_t a, std::size_t b) {
      std::vector<double> r;
      for (int i = 0; i < kRounds; ++i) r.push_back(of[a][static_cast<std::size_t>(i)] / of[b][static_cast<std::size_t>(i)]);
      return median(r);
    };
    std::printf("forward bench: round trips, time against direct: forward %.2f, socat %.2f, epoll relay %.2f\n",
                ratio(trips, 1, 0), ratio(trips, 2, 0), ratio(trips, 3, 0));
    std::printf("forward bench: round trips: forward / socat %.2f (at most 1.00), forward / epoll relay %.2f (at most "
                "1.10)\n",
                ratio(trips, 1, 2), ratio(trips, 1, 3));
    std::printf("forward bench: bulk rate: forward / socat %.2f, forward / epoll relay %.2f, forward / direct %.2f\n",
                ratio(rates, 1, 2), ratio(rates, 1, 3), ratio(rates, 1, 0));
    // What a relay costs a dev run whose pages ask now and then: a trip every 5 ms, each alone.
    for (std::size_t w = 1; w < n; ++w) {
      const double before = cpu_seconds(ways[w].relay);
      const int lone = tavrel::bench::sized(500, 20);
      (void)round_trips(ways[w].address, port, listener, lone, std::chrono::microseconds(5000));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::printf("forward bench: %-11s a lone trip every 5 ms costs %.1f µs of the relay's processor time each\n",
                  ways[w].name, (cpu_seconds(ways[w].relay) - before) / lone * 1e6);
    }
    // What the forward costs a dev run that moves nothing: one open connection, no bytes, a second.
    const int idle = connect_to("127.0.0.2", port);
    std::thread held(serve, listener, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double before = cpu_seconds(ways[1].relay);
    const double idle_seconds = tavrel::bench::sized(1.0, 0.2);
    std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
    std::printf("forward bench: an idle connection through the forward costs %.1f ms of processor time a second\n",
                (cpu_seconds(ways[1].relay) - before) * 1e3 / idle_seconds);
    ::close(idle);
    held.join();
  }
  for (const Way& way : ways)
    if (way.relay > 0 && way.relay != run.pid()) {
      ::kill(way.relay, SIGKILL);
      ::waitpid(way.relay, nullptr, 0);
    }
  (void)run.say("stop\n");
  if (!run.finish()) {
    std::fprintf(stderr, "the run did not end with exit 0 on its stop:\n%s", run.said().c_str());
    ++failed;
  }
  ::close(listener);
  return failed == 0 ? 0 : 1;
}


}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--records") == 0) {
    const int port = tavrel::testing::free_tcp_port();
    tavrel::bench::SiteLab lab(devfile(port, scripts().write(port, tavrel::bench::lines_body(3) + tavrel::bench::kExecListen + "\n")), site_rules());
    tavrel::bench::DevRun run(kRunArgs, lab.env().build());
    (void)run.wait_for(kAnswers);
    (void)run.say("stop\n");
    std::printf("exit ok: %d\n", run.finish());
    for (const auto& r : run.records()) std::printf("%s\n", r.c_str());
    return 0;
  }
  int failed = 0;
  if (argc == 2 && std::strcmp(argv[1], "--first-answer") == 0) return measure_first_answer();
  if (argc == 2 && std::strcmp(argv[1], "--lines") == 0) return measure_lines();
  if (argc != 2 || std::strcmp(argv[1], "--forward") != 0) {
    failed += measure_lines();
    failed += measure_first_answer();
  }
  failed += measure_forward();
  return failed == 0 ? 0 : 1;
}
