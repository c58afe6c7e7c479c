// The site run's speed checks. Lines: 100k lines of a service until the last one is masked,
// through the run's own supervision (while it waits for the port, and once the port answered),
// masking and bounded log queue, against the same program piped through `sed -u` with one
// substitution into /dev/null (at most 1.3x). First answer: from a service's start to the run
// seeing its port, against the same program and a port tried every millisecond (at most 1.5x).
// Memory: peak RSS of the
// reading with 100k lines, and with one 100 MB line without a line feed, against 1k lines (at
// most 1.1x each). Forward: 1 GiB and 10k one-byte round trips through 127.0.0.2:P to 127.0.0.1:P
// beside socat's TCP relay and a do-nothing epoll relay, with direct loopback beside them: round
// trips at most 1.0x socat's time and 1.1x the epoll relay's, each the median ratio of rounds that
// alternate, and each relay's processor time per trip. `--forward` measures the forward alone.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cli/src/base/host/clock.hpp"
#include "cli/src/base/host/env.hpp"
#include "cli/src/base/host/supervised.hpp"
#include "cli/src/base/host/tcp_forward.hpp"
#include "cli/src/base/mask/mask.hpp"
#include "cli/src/base/output/output.hpp"
#include "cli/src/base/output/writer.hpp"
#include "cli/src/dev/lab/lab.hpp"
#include "cli/src/services/dev_run/dev_output.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSecret = "secretvalue12";

std::string lines_program(long lines) {
  return "yes 'a line of ordinary service output, long enough to be typical' | head -n " +
         std::to_string(lines - 1) + "; echo 'token " + kSecret + "'";
}

std::string long_line_program() { return "head -c 104857600 /dev/zero | tr '\\0' 'x'"; }

tavrel::ChildSpec shell_child(const std::string& command) {
  tavrel::ChildSpec launch;
  launch.program = "sh";
  launch.args = {"-c", command};
  launch.env = tavrel::Env::from_process().vars();
  return launch;
}

// What the run's supervision of one child holds besides the child.
struct RunSupervision {
  tavrel::SystemClock clock;
  tavrel::StopWatcher stop;
  tavrel::DiscardWriter shown_out, shown_err;
  tavrel::Output output{shown_out, shown_err, true};
  std::vector<std::string> last;
  tavrel::lab::Supervision s;
  explicit RunSupervision(tavrel::SupervisedChild& child) : s{child, stop, clock, output, last, "svc"} {}
};

// The run's own supervision of a child until it ends, with its port not answering yet (the
// wait for the port) or answering (the wait for the end): every line masked and queued, shown
// at the queue's rate; true when the last line arrived.
bool read_like_the_run(const std::string& command, bool listening) {
  std::string error;
  auto child = tavrel::spawn_supervised_child(shell_child(command), error);
  if (!child) {
    std::fprintf(stderr, "cannot start: %s\n", error.c_str());
    return false;
  }
  RunSupervision run(*child);
  tavrel::lab::Supervision& s = run.s;
  const std::vector<std::string>& last = run.last;
  if (listening) {
    (void)tavrel::lab::wait_for_end_or_stop(s);
  } else {
    while (!child->poll()) (void)tavrel::lab::wait_until_listening(s, 1, [](std::uint16_t) { return false; });
  }
  tavrel::lab::drain_service_output(s);
  return !last.empty() && last.back() == std::string("token ") + kSecret;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Peak RSS (KiB) of this program reading `command` in a child process of its own.
long peak_rss_of(const char* self, const std::string& command) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(self, self, "--read", command.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  return usage.ru_maxrss;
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
  const std::size_t total = std::size_t{1} << 30;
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
double round_trips(const char* address, int port, int listener, int count = 10'000,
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

void measure_lines(const char* self) {
  const std::string many = lines_program(100'000);
  const double sed = seconds_of([&] {
    const std::string piped = "(" + many + ") | sed -u 's/" + kSecret + "/***/' > /dev/null";
    if (std::system(piped.c_str()) != 0) std::fprintf(stderr, "sed run failed\n");
  });
  for (const bool listening : {false, true}) {
    bool arrived = false;
    const double run = seconds_of([&] { arrived = read_like_the_run(many, listening); });
    std::printf("lines %s the port answers: 100k lines masked in %.3f s, sed -u %.3f s: ratio %.2f (at most 1.30)%s\n",
                listening ? "after" : "before", run, sed, run / sed, arrived ? "" : " -- the last line did not arrive");
  }

  const long base = peak_rss_of(self, lines_program(1'000));
  const long lots = peak_rss_of(self, many);
  const long endless = peak_rss_of(self, long_line_program());
  std::printf("memory: peak RSS 1k lines %ld KiB, 100k lines %ld KiB (ratio %.2f), one 100 MB line %ld KiB (ratio "
              "%.2f); at most 1.10\n",
              base, lots, static_cast<double>(lots) / base, endless, static_cast<double>(endless) / base);
}

// From the start of a service to the run seeing its port answer, through the run's own wait,
// against the same program started by hand and its port tried every millisecond; the median
// ratio of rounds that alternate (at most 1.5x).
double first_answer_by_hand(const std::string& command, std::uint16_t port) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  while (!tavrel::loopback_port_open(port, std::chrono::milliseconds(100)))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return took;
}

double first_answer_in_the_run(const std::string& command, std::uint16_t port) {
  const auto start = Clock::now();
  std::string error;
  auto child = tavrel::spawn_supervised_child(shell_child(command), error);
  if (!child) return 0;
  RunSupervision run(*child);
  tavrel::lab::Supervision& s = run.s;
  (void)tavrel::lab::wait_until_listening(s, port, tavrel::lab::local_port_open);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void measure_first_answer() {
  const auto port = static_cast<std::uint16_t>(19000 + ::getpid() % 1000);
  const std::string service = "exec python3 -c 'import socket, time\n"
                              "s = socket.socket()\n"
                              "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                              "s.bind((\"127.0.0.1\", " + std::to_string(port) + "))\n"
                              "s.listen()\n"
                              "time.sleep(60)'";
  constexpr int kRounds = 7;
  std::vector<double> ratios;
  double hand = 0, run = 0;
  for (int i = 0; i < kRounds; ++i) {
    const double h = first_answer_by_hand(service, port);
    const double r = first_answer_in_the_run(service, port);
    hand += h;
    run += r;
    ratios.push_back(r / h);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("first answer: the run %.3f s, by hand %.3f s (means of %d rounds): median ratio %.2f (at most 1.50)\n",
              run / kRounds, hand / kRounds, kRounds, ratios[kRounds / 2]);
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

pid_t start_forward_process(int port) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto forward = tavrel::open_tcp_forward("127.0.0.2", static_cast<std::uint16_t>(port));
    if (!forward) std::_Exit(1);
    for (;;) ::pause();
  }
  return pid;
}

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
  const int port = 18000 + static_cast<int>(::getpid() % 1000);
  const int listener = listen_on("127.0.0.1", port);
  if (listener < 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::vector<Way> ways = {{"direct", "127.0.0.1"},
                           {"forward", "127.0.0.2", start_forward_process(port)},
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
  constexpr int kRounds = 5;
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
        if (ways[w].relay > 0) cpu[w].push_back((cpu_seconds(ways[w].relay) - before) / 10'000);
      }
    }
    for (std::size_t w = 0; w < n; ++w) {
      std::printf("forward bench: %-11s 1 GiB at %5.0f MB/s, 10k one-byte round trips in %.3f s", ways[w].name,
                  median(rates[w]) / 1e6, median(trips[w]));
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
      (void)round_trips(ways[w].address, port, listener, 500, std::chrono::microseconds(5000));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::printf("forward bench: %-11s a lone trip every 5 ms costs %.1f µs of the relay's processor time each\n",
                  ways[w].name, (cpu_seconds(ways[w].relay) - before) / 500 * 1e6);
    }
    // What the forward costs a dev run that moves nothing: one open connection, no bytes, a second.
    const int idle = connect_to("127.0.0.2", port);
    std::thread held(serve, listener, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const double before = cpu_seconds(ways[1].relay);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::printf("forward bench: an idle connection through the forward costs %.1f ms of processor time a second\n",
                (cpu_seconds(ways[1].relay) - before) * 1e3);
    ::close(idle);
    held.join();
  }
  for (const Way& way : ways)
    if (way.relay > 0) {
      ::kill(way.relay, SIGKILL);
      ::waitpid(way.relay, nullptr, 0);
    }
  ::close(listener);
  return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return read_like_the_run(argv[2], true) ? 0 : 1;
  if (argc != 2 || std::strcmp(argv[1], "--forward") != 0) {
    measure_lines(argv[0]);
    measure_first_answer();
  }
  return measure_forward();
}
