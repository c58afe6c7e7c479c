// The site run's speed checks. Lines: 100k lines of a service until the last one is masked,
// through the run's own supervision (while it waits for the port, and once the port answered),
// masking and bounded log queue, against the same program piped through `sed -u` with one
// substitution into /dev/null (at most 1.3x). First answer: from a service's start to the run
// seeing its port, against the same program and a port tried every millisecond (at most 1.5x).
// Memory: peak RSS of the
// reading with 100k lines, and with one 100 MB line without a line feed, against 1k lines (at
// most 1.1x each). Forward: 1 GiB through 127.0.0.2:P to 127.0.0.1:P against direct loopback
// (at least 0.8x the rate), and 10k one-byte round trips (at most 1.3x the time), each the median
// ratio of rounds that alternate. `--forward` measures the forward alone.

#include <netinet/in.h>
#include <netinet/tcp.h>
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

int listen_on(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) return -1;
  return fd;
}

int connect_to(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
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

double round_trips(const char* address, int port, int listener) {
  std::thread server(serve, listener, true);
  const int c = connect_to(address, port);
  const double s = seconds_of([&] {
    char b = 'x';
    for (int i = 0; i < 10'000; ++i) {
      ::send(c, &b, 1, MSG_NOSIGNAL);
      if (::recv(c, &b, 1, 0) != 1) break;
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

int measure_forward() {
  const int port = 18000 + static_cast<int>(::getpid() % 1000);
  const int listener = listen_on("127.0.0.1", port);
  if (listener < 0) {
    std::fprintf(stderr, "cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  auto forward = tavrel::open_tcp_forward("127.0.0.2", static_cast<std::uint16_t>(port));
  if (!forward) {
    std::fprintf(stderr, "cannot open the forward on 127.0.0.2:%d\n", port);
    return 1;
  }
  // Rounds alternate between the two ways, and the median of each round's ratio is the answer, so
  // a neighbour's burst on a shared machine moves one round, not the result.
  struct Measured {
    double direct = 0;   // mean of the rounds
    double forward = 0;  // mean of the rounds
    double ratio = 0;    // median of the rounds' forward / direct
  };
  constexpr int kRounds = 5;
  const auto alternate = [&](double (*measure)(const char*, int, int)) {
    Measured m;
    std::vector<double> ratios;
    for (int round = 0; round < kRounds; ++round) {
      const double d = measure("127.0.0.1", port, listener);
      const double f = measure("127.0.0.2", port, listener);
      ratios.push_back(f / d);
      m.direct += d / kRounds;
      m.forward += f / kRounds;
    }
    std::sort(ratios.begin(), ratios.end());
    m.ratio = ratios[ratios.size() / 2];
    return m;
  };
  const Measured rate = alternate(bulk);
  std::printf("forward: 1 GiB at %.0f MB/s through the forward, %.0f MB/s direct (means of %d rounds): median ratio "
              "%.2f (at least 0.80)\n",
              rate.forward / 1e6, rate.direct / 1e6, kRounds, rate.ratio);
  const Measured trips = alternate(round_trips);
  std::printf("forward: 10k one-byte round trips %.3f s through the forward, %.3f s direct (means of %d rounds): "
              "median ratio %.2f (at most 1.30)\n",
              trips.forward, trips.direct, kRounds, trips.ratio);
  ::close(listener);
  return 0;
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
