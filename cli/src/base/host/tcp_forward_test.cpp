#include "cli/src/base/host/tcp_forward.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "cli/src/base/host/descriptor_limit.hpp"
#include "cli/src/base/host/local_runner.hpp"
#include "cli/src/base/host/tcp_forward_relay.hpp"
#include "cli/src/base/host/tcp_forward_sockets_posix.hpp"
#include "testing/loopback_server.hpp"
#include "testing/replaced_allocation.hpp"

// While above zero, that many allocations of a relay's buffer size fail: a relay that meets no
// memory, as under an address-space limit, without starving the rest of the test.
static std::atomic<int> failing_relay_buffers{0};

void* tavrel::testing::replaced::allocate(std::size_t size) {
  if (size == tavrel::kForwardBufferBytes) {
    for (int left = failing_relay_buffers.load(); left > 0;)
      if (failing_relay_buffers.compare_exchange_weak(left, left - 1)) throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void tavrel::testing::replaced::release(void* p) noexcept { std::free(p); }

namespace tavrel {
namespace {

// A socket that gives up a read after a while, so a relay that loses bytes fails the test
// instead of hanging it.
int open_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return fd;
}

sockaddr_in address_of(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

int listen_on(const char* address, int port) {
  const int fd = open_socket();
  const sockaddr_in a = address_of(address, port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connect_to(const char* address, int port) {
  const int fd = open_socket();
  const sockaddr_in a = address_of(address, port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int accept_one(int listener) {
  const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Whether the peer closed `fd` (its end, or a reset for bytes it never read) rather than the read
// giving up.
bool closed_by_peer(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The threads of this process.
int thread_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Bytes that differ with their position and with `seed`, so a lost, doubled or reordered chunk shows.
std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(((static_cast<std::uint32_t>(i) + seed) * 2654435761u) >> 13);
  return bytes;
}

// Sends `bytes` in chunks from one byte to a megabyte, so the relay meets small messages and a
// stream by turns.
bool send_in_chunks(int fd, const std::string& bytes) {
  static constexpr std::size_t kSizes[] = {1, 7, 4096, 70'000, 1 << 20, 3, 200'000};
  std::size_t at = 0;
  for (std::size_t turn = 0; at < bytes.size(); ++turn) {
    const std::size_t size = std::min(kSizes[turn % std::size(kSizes)], bytes.size() - at);
    for (std::size_t sent = 0; sent < size;) {
      const ssize_t n = ::send(fd, bytes.data() + at + sent, size - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    at += size;
  }
  return true;
}

// Reads until the peer's end, or `limit` bytes; "(failed after N bytes)" where a read failed or
// gave up first.
std::string read_to_end(int fd, std::size_t limit = std::string::npos) {
  std::string got;
  char buffer[65536];
  while (got.size() < limit) {
    const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, limit - got.size()), 0);
    if (n == 0) break;
    if (n < 0) return "(failed after " + std::to_string(got.size()) + " bytes)";
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Runs the calling test again in a child of this binary under the descriptor limit `ulimit` (a
// shell's ulimit arguments) sets, from its start: true in that child, where the test goes on; here
// false, once the child passed, since a limit a process lowered or raised for itself stays.
bool again_under_ulimit(const std::string& ulimit) {
  if (std::getenv("TAVREL_TEST_UNDER_ULIMIT") != nullptr) return true;
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  LocalRunner runner(Env({{"PATH", "/usr/bin:/bin"}, {"TAVREL_TEST_UNDER_ULIMIT", "1"}}, "/"));
  auto ran = runner.run_with_timeout(
      "sh", {"-c", "ulimit " + ulimit + " && exec \"$0\" --gtest_filter=\"$1\"", std::filesystem::read_symlink("/proc/self/exe"), name},
      std::chrono::seconds(120));
  EXPECT_TRUE(ran && ran->success && ran->stdout_text.find("[  PASSED  ] 1 test") != std::string::npos)
      << (ran ? ran->stdout_text + "\n" + ran->stderr_text : std::string("the test could not run again"));
  return false;
}

// A connection begun without waiting for the handshake: the listener's backlog takes it, or it
// waits for room there.
int connect_without_waiting(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_in a = address_of(address, port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes every connection the service's listener gets, on a thread of its own, until dropped.
class ServiceSide {
 public:
  explicit ServiceSide(int listener) : thread_([this, listener] {
    while (!stop_) {
      pollfd ready{listener, POLLIN, 0};
      if (::poll(&ready, 1, 20) != 1) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;  // no descriptor left this moment: it waits in the backlog
      const std::lock_guard lock(mutex_);
      taken_.push_back(fd);
    }
  }) {}
  ~ServiceSide() {
    stop_ = true;
    thread_.join();
    for (int fd : taken_) ::close(fd);
  }
  std::size_t count() {
    const std::lock_guard lock(mutex_);
    return taken_.size();
  }
  // Waits until no connection came for half a second (ten seconds at most); how many came.
  std::size_t settled() {
    std::size_t seen = count();
    for (int quiet = 0, turns = 0; quiet < 25 && turns < 500; ++turns) {
      ::poll(nullptr, 0, 20);
      const std::size_t now = count();
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
    return seen;
  }
  // Closes the first `n` connections taken.
  void close_first(std::size_t n) {
    const std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < n && i < taken_.size(); ++i) ::close(std::exchange(taken_[i], -1));
  }

 private:
  std::mutex mutex_;
  std::vector<int> taken_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The two loops of the forward: this system's (epoll), and the one Windows relays on, run here on
// POSIX sockets and an edge-triggered epoll through the same socket policy the Windows form fills
// with event objects and a completion port.
enum class Form { kThisSystem, kReadyLoop };

using PosixReadyLoop = host_detail::ReadyLoop<host_detail::PosixSockets>;

std::unique_ptr<TcpForward> open_form(Form form, int port, std::shared_ptr<PosixReadyLoop>* kept = nullptr) {
  if (form == Form::kThisSystem) {
    auto opened = open_tcp_forward("127.0.0.2", static_cast<std::uint16_t>(port));
    return opened ? std::move(*opened) : nullptr;
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_in at = address_of("127.0.0.2", port);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 128) != 0) {
    ::close(listener);
    return nullptr;
  }
  auto loop = PosixReadyLoop::open(listener, static_cast<std::uint16_t>(port));
  if (!loop) return nullptr;
  if (kept != nullptr) *kept = loop;
  auto forward = std::make_unique<host_detail::LoopForward<PosixReadyLoop>>(std::move(loop), "127.0.0.2");
  if (!forward->serving()) return nullptr;
  return forward;
}

const char* form_name(const ::testing::TestParamInfo<Form>& info) {
  return info.param == Form::kThisSystem ? "ThisSystem" : "ReadyLoop";
}

// A forward from 127.0.0.2 to a listener on 127.0.0.1 at the same port, and one connection
// through it: `client` on the forward's side, `service` as the listener accepted it.
class TcpForwardTest : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    ASSERT_GE(listener_, 0);
    auto opened = open_form(GetParam(), port_);
    ASSERT_TRUE(opened);
    forward_ = std::move(opened);
    client_ = connect_to("127.0.0.2", port_);
    ASSERT_GE(client_, 0);
    service_ = accept_one(listener_);
    ASSERT_GE(service_, 0);
  }
  void TearDown() override { ::close(listener_); }

  // A new connection to the forward and the service's end of it; -1 for the service's end when
  // the forward did not relay it within two seconds.
  struct Pair {
    int client = -1;
    int service = -1;
  };
  Pair connect_through() {
    Pair pair{connect_to("127.0.0.2", port_), -1};
    pollfd ready{listener_, POLLIN, 0};
    if (pair.client >= 0 && ::poll(&ready, 1, 2000) == 1) pair.service = accept_one(listener_);
    return pair;
  }
  // `count` connections through the forward that send nothing.
  std::vector<Pair> idle_connections(int count) {
    std::vector<Pair> pairs;
    for (int i = 0; i < count; ++i) {
      pairs.push_back(connect_through());
      if (pairs.back().service < 0) {
        ADD_FAILURE() << "idle connection " << i << " was not relayed";
        break;
      }
    }
    return pairs;
  }
  static void close_all(const std::vector<Pair>& pairs) {
    for (const Pair& p : pairs)
      for (int fd : {p.client, p.service})
        if (fd >= 0) ::close(fd);
  }

  int port_ = testing::free_tcp_port();
  int listener_ = listen_on("127.0.0.1", port_);
  std::unique_ptr<TcpForward> forward_;
  int client_ = -1;
  int service_ = -1;
};

TEST_P(TcpForwardTest, RelaysBothWaysAtOnceByteForByteAndPassesHalfCloseOn) {
  const int client = client_;
  const int service = service_;
  // Both sides send more than the relay holds at once, at the same time: neither direction may
  // wait on the other.
  const std::string up = pattern(12 << 20, 1);
  const std::string down = pattern(12 << 20, 2);
  std::string service_got;
  std::thread service_side([&] {
    std::thread reader([&] { service_got = read_to_end(service); });
    send_in_chunks(service, down);
    reader.join();
    // The client's end arrived while this side still may send: a last answer after it.
    send_in_chunks(service, "after your end");
    ::close(service);
  });
  std::string client_got;
  std::thread reader([&] { client_got = read_to_end(client); });
  EXPECT_TRUE(send_in_chunks(client, up));
  ::shutdown(client, SHUT_WR);
  reader.join();
  service_side.join();
  ::close(client);

  EXPECT_TRUE(service_got == up) << "the service got " << service_got.substr(0, 64) << " (" << service_got.size()
                                  << " of " << up.size() << " bytes)";
  EXPECT_TRUE(client_got == down + "after your end")
      << "the client got " << client_got.substr(0, 64) << " (" << client_got.size() << " bytes)";
}

TEST_P(TcpForwardTest, ADroppedForwardStopsAcceptingWhileItsRelaysGoOn) {
  const int client = client_;
  const int service = service_;
  forward_.reset();
  EXPECT_EQ(connect_to("127.0.0.2", port_), -1);
  EXPECT_EQ(errno, ECONNREFUSED);

  ASSERT_TRUE(send_in_chunks(client, "still there?"));
  EXPECT_EQ(read_to_end(service, 12), "still there?");
  ASSERT_TRUE(send_in_chunks(service, "yes"));
  ::close(service);
  EXPECT_EQ(read_to_end(client), "yes");
  ::close(client);
}

// A relay that cannot get memory for its buffers closes that one client, and the forward and its
// other relays go on: uncaught, the failure used to end the whole program.
TEST_P(TcpForwardTest, ARelayWithoutMemoryClosesItsClientAndTheForwardGoesOn) {
  // The fixture's relay has moved bytes before it meets the failure.
  ASSERT_TRUE(send_in_chunks(client_, "1"));
  ASSERT_EQ(read_to_end(service_, 1), "1");
  failing_relay_buffers = 1;
  const int starved = connect_to("127.0.0.2", port_);
  ASSERT_GE(starved, 0);
  const int starved_service = accept_one(listener_);  // the relay reached the service first
  ASSERT_GE(starved_service, 0);
  ASSERT_TRUE(send_in_chunks(starved, "x"));  // its first byte asks for the buffer
  EXPECT_TRUE(closed_by_peer(starved));
  EXPECT_EQ(read_to_end(starved_service), "");
  EXPECT_EQ(failing_relay_buffers.load(), 0);
  ::close(starved);
  ::close(starved_service);

  ASSERT_TRUE(send_in_chunks(client_, "still relayed"));
  EXPECT_EQ(read_to_end(service_, 13), "still relayed");
  const int next = connect_to("127.0.0.2", port_);
  ASSERT_GE(next, 0);
  const int next_service = accept_one(listener_);
  ASSERT_GE(next_service, 0);
  ASSERT_TRUE(send_in_chunks(next, "a new one"));
  EXPECT_EQ(read_to_end(next_service, 9), "a new one");
  for (int fd : {next, next_service, client_, service_}) ::close(fd);
}

// Connections that send nothing (a dev server's idle websockets) neither fill the forward nor
// lose their relay: one more is served at once, and the idle ones still carry bytes.
TEST_P(TcpForwardTest, ManyIdleConnectionsLeaveTheForwardServing) {
  const std::vector<Pair> idle = idle_connections(300);
  ASSERT_EQ(idle.size(), 300u);
  const auto started = std::chrono::steady_clock::now();
  const Pair next = connect_through();
  ASSERT_GE(next.service, 0) << "the connection after the idle ones was not relayed";
  ASSERT_TRUE(send_in_chunks(next.client, "ping"));
  EXPECT_EQ(read_to_end(next.service, 4), "ping");
  ASSERT_TRUE(send_in_chunks(next.service, "pong"));
  EXPECT_EQ(read_to_end(next.client, 4), "pong");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  for (const Pair& p : {idle.front(), idle.back()}) {
    ASSERT_TRUE(send_in_chunks(p.client, "still here"));
    EXPECT_EQ(read_to_end(p.service, 10), "still here");
  }
  close_all(idle);
  close_all({next, {client_, service_}});
}

// Either end may finish sending first: its end reaches the other, whose answer still comes back.
TEST_P(TcpForwardTest, AnEndPassesOnWhileTheOtherWayStillFlows) {
  struct Case {
    const char* name;
    bool client_ends_first;
    std::string words;
  };
  const Case cases[] = {
      {"the client asks, then ends", true, "question"},
      {"the client ends without a word", true, ""},
      {"the service speaks, then ends", false, "hello"},
  };
  for (const Case& c : cases) {
    const Pair pair = connect_through();
    ASSERT_GE(pair.service, 0) << c.name;
    const int first = c.client_ends_first ? pair.client : pair.service;
    const int other = c.client_ends_first ? pair.service : pair.client;
    ASSERT_TRUE(send_in_chunks(first, c.words)) << c.name;
    ::shutdown(first, SHUT_WR);
    EXPECT_EQ(read_to_end(other), c.words) << c.name;
    ASSERT_TRUE(send_in_chunks(other, "answer")) << c.name;
    ::close(other);
    EXPECT_EQ(read_to_end(first), "answer") << c.name;
    ::close(first);
  }
  close_all({{client_, service_}});
}

// Dropping a forward that relays many connections returns at once and refuses new ones; the open
// ones go on, and the forward's thread ends with the last of them.
TEST_P(TcpForwardTest, ADroppedForwardWithManyOpenRelaysStopsAtOnce) {
  const int threads = thread_count();
  std::vector<Pair> open = idle_connections(300);
  ASSERT_EQ(open.size(), 300u);
  open.push_back({client_, service_});
  const auto started = std::chrono::steady_clock::now();
  forward_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
  EXPECT_EQ(connect_to("127.0.0.2", port_), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  ASSERT_TRUE(send_in_chunks(open.front().client, "on"));
  EXPECT_EQ(read_to_end(open.front().service, 2), "on");

  close_all(open);
  for (int i = 0; i < 200 && thread_count() >= threads; ++i) ::poll(nullptr, 0, 10);
  EXPECT_EQ(thread_count(), threads - 1) << "the forward's thread outlived its relays";
}

// A service that stops reading holds back its own client alone: the relay keeps no more than its
// buffer, the other connections stay served, and every byte arrives once the service reads again.
TEST_P(TcpForwardTest, AServiceThatStopsReadingHoldsBackItsOwnClientAlone) {
  ::fcntl(client_, F_SETFL, ::fcntl(client_, F_GETFL) | O_NONBLOCK);
  const std::string bytes = pattern(64 << 20, 3);
  std::size_t sent = 0;
  // Sent until every buffer on the way is full; it is a back-pressure fault when all of it goes.
  for (int stalls = 0; sent < bytes.size() && stalls < 20;) {
    const ssize_t n = ::send(client_, bytes.data() + sent, std::min<std::size_t>(bytes.size() - sent, 1 << 16),
                             MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      stalls = 0;
    } else {
      ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
      ++stalls;
      ::poll(nullptr, 0, 5);
    }
  }
  ASSERT_LT(sent, bytes.size()) << "nothing held the client back";

  const Pair other = connect_through();
  ASSERT_GE(other.service, 0);
  ASSERT_TRUE(send_in_chunks(other.client, "ping"));
  EXPECT_EQ(read_to_end(other.service, 4), "ping");
  close_all({other});

  std::thread rest([&] {
    ::fcntl(client_, F_SETFL, ::fcntl(client_, F_GETFL) & ~O_NONBLOCK);
    send_in_chunks(client_, bytes.substr(sent));
    ::shutdown(client_, SHUT_WR);
  });
  const std::string got = read_to_end(service_);
  rest.join();
  EXPECT_TRUE(got == bytes) << "the service got " << got.size() << " of " << bytes.size() << " bytes";
  close_all({{client_, service_}});
}

// A client that comes before its service listens is closed, and the ones after it are served.
TEST_P(TcpForwardTest, AClientBeforeItsServiceListensIsClosedAndLaterOnesServed) {
  const int port = testing::free_tcp_port();
  auto opened = open_form(GetParam(), port);
  ASSERT_TRUE(opened);
  const int early = connect_to("127.0.0.2", port);
  ASSERT_GE(early, 0);
  EXPECT_TRUE(closed_by_peer(early));
  ::close(early);

  const int listener = listen_on("127.0.0.1", port);
  ASSERT_GE(listener, 0);
  const int late = connect_to("127.0.0.2", port);
  ASSERT_GE(late, 0);
  const int service = accept_one(listener);
  ASSERT_GE(service, 0);
  ASSERT_TRUE(send_in_chunks(late, "served"));
  EXPECT_EQ(read_to_end(service, 6), "served");
  for (int fd : {late, service, listener}) ::close(fd);
}

// The processor time, in seconds, the threads started while `open` ran have used so far.
double processor_of_threads_started_by(const std::function<void()>& open, std::function<double()>& used) {
  auto tasks = [] {
    std::vector<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ids.push_back(entry.path().filename());
    return ids;
  };
  const auto before = tasks();
  open();
  std::vector<std::string> started;
  for (const auto& id : tasks())
    if (std::find(before.begin(), before.end(), id) == before.end()) started.push_back(id);
  used = [started] {
    double seconds = 0;
    for (const auto& id : started) {
      std::ifstream stat("/proc/self/task/" + id + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // After the name in parentheses: fields 3 onwards; user and system time are 14 and 15.
      std::istringstream rest(text.substr(text.rfind(')') + 2));
      std::string field;
      double ticks = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i >= 14) ticks += std::stod(field);
      seconds += ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
    return seconds;
  };
  return used();
}

// The processor time, in seconds, the calling thread has used.
double processor_of_this_thread() {
  timespec used{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
  return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) / 1e9;
}

// A slow trickle (one byte every 150 µs) costs the forward little processor: it waits asleep
// between bytes. An asleep forward wakes once a byte as the trickle's own two ends do (the
// sender from its pause, the reader from its read), so its cost is bounded by theirs, measured in
// the same row: a machine whose wake-ups and system calls cost more (a virtual one, a loaded one)
// raises both alike. A loop that looks again and again for the next byte takes most of a core,
// many times what the ends take; the bound against the row's wall time stays for a machine whose
// ends cost next to nothing.
TEST_P(TcpForwardTest, ASlowTrickleLeavesTheProcessorIdle) {
  const int port = testing::free_tcp_port();
  const int listener = listen_on("127.0.0.1", port);
  ASSERT_GE(listener, 0);
  std::unique_ptr<TcpForward> forward;
  std::function<double()> used;
  const double at_start = processor_of_threads_started_by(
      [&] {
        forward = open_form(GetParam(), port);
      },
      used);
  ASSERT_TRUE(forward);
  const int client = connect_to("127.0.0.2", port);
  ASSERT_GE(client, 0);
  const int service = accept_one(listener);
  ASSERT_GE(service, 0);
  constexpr int kBytes = 5000;
  std::string got;
  double reader_used = 0;
  std::thread reader([&] {
    const double before = processor_of_this_thread();
    got = read_to_end(service, kBytes);
    reader_used = processor_of_this_thread() - before;
  });
  const double sender_before = processor_of_this_thread();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kBytes; ++i) {
    ASSERT_EQ(::send(client, "x", 1, MSG_NOSIGNAL), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(150));
  }
  reader.join();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double sender_used = processor_of_this_thread() - sender_before;
  const double processor = used() - at_start;
  EXPECT_EQ(got, std::string(kBytes, 'x'));
  const double ends = sender_used + reader_used;
  EXPECT_LT(processor, std::max(0.25 * wall, 2 * ends))
      << "the forward used " << processor << " s of processor in " << wall << " s; the trickle's two ends used " << ends << " s";
  for (int fd : {client, service, listener}) ::close(fd);
}

// A peer that holds connection after connection through the forward (a guest on the host-only
// network picks its source addresses) leaves the process the descriptors it needs: the forward
// stops taking them while fewer than its reserve are left, the rest waiting in the backlog, and
// children still start and files still open beside the held ones; once some end, the waiting
// ones are taken.
TEST_P(TcpForwardTest, HeldConnectionsLeaveTheProcessItsReserveOfDescriptors) {
  if (!again_under_ulimit("-n 512")) return;
  ServiceSide service(listener_);
  constexpr int kHeld = 150;
  std::vector<int> clients;
  for (int i = 0; i < kHeld; ++i) {
    clients.push_back(connect_without_waiting("127.0.0.2", port_));
    ASSERT_GE(clients.back(), 0) << "client " << i;
  }
  const std::size_t relayed = service.settled();
  EXPECT_GT(relayed, 0u);
  EXPECT_LT(relayed, static_cast<std::size_t>(kHeld)) << "the forward took every connection";
  LocalRunner runner(Env({{"PATH", "/usr/bin:/bin"}}, "/"));
  for (int i = 0; i < 10; ++i) {
    auto child = runner.run_with_timeout("true", {}, std::chrono::seconds(10));
    EXPECT_TRUE(child && child->success) << "child " << i << " did not start beside " << relayed << " held connections";
  }
  const int file = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(file, 0) << std::strerror(errno);
  if (file >= 0) ::close(file);
  // The first ones relayed end; clients that waited are taken in their place.
  for (int i = 0; i < 40; ++i) ::close(std::exchange(clients[static_cast<std::size_t>(i)], -1));
  service.close_first(40);
  for (int i = 0; i < 250 && service.count() <= relayed; ++i) ::poll(nullptr, 0, 20);
  EXPECT_GT(service.count(), relayed) << "no waiting client was taken once others ended";
  for (int fd : clients)
    if (fd >= 0) ::close(fd);
  close_all({{client_, service_}});
}

// A child's descriptor limit is set in the child: while children start one after the other, the
// forward holding more descriptors than the customary limit allows still takes every client and
// opens its connection to the service.
TEST_P(TcpForwardTest, ChildStartsCloseNoAcceptedConnection) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 4096) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  if (!again_under_ulimit("-Sn 256")) return;
  raise_descriptor_limit();  // as the system's forward does; the poll loop is built without it
  // Idle connections put the forward's descriptors above the customary 256.
  std::vector<Pair> idle = idle_connections(100);
  ASSERT_EQ(idle.size(), 100u);
  // The children's ends interrupt this thread's calls no more: the forward's thread takes them.
  sigset_t child_ends, old_mask;
  sigemptyset(&child_ends);
  sigaddset(&child_ends, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &child_ends, &old_mask);
  std::atomic<bool> done{false};
  std::atomic<int> children{0};
  std::thread starter([&] {
    LocalRunner runner(Env({{"PATH", "/usr/bin:/bin"}}, "/"));
    while (!done) {
      auto child = runner.run_with_timeout("true", {}, std::chrono::seconds(10));
      if (child && child->success) ++children;
    }
  });
  int closed = 0;
  for (int i = 0; i < 300; ++i) {
    const Pair pair = connect_through();
    if (pair.service < 0 || !send_in_chunks(pair.client, "x") || read_to_end(pair.service, 1) != "x") ++closed;
    close_all({pair});
  }
  done = true;
  starter.join();
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(closed, 0) << "of 300 clients while " << children.load() << " children started";
  EXPECT_GT(children.load(), 0);
  close_all(idle);
  close_all({{client_, service_}});
}

// The Windows loop's work grows with what moves, not with the idle connections beside it: a
// trickle through one connection beside 2,000 idle ones looks at about one relay a byte, and each
// turn hands the wait a few sockets at most, however many idle ones are open.
TEST(TcpForward, TheWindowsLoopWaitsOnAndLooksAtOnlyWhatMoves) {
  raise_descriptor_limit();
  const int port = testing::free_tcp_port();
  const int listener = listen_on("127.0.0.1", port);
  ASSERT_GE(listener, 0);
  std::shared_ptr<PosixReadyLoop> loop;
  auto forward = open_form(Form::kReadyLoop, port, &loop);
  ASSERT_TRUE(forward && loop);
  auto pair = [&] {
    const int client = connect_to("127.0.0.2", port);
    pollfd ready{listener, POLLIN, 0};
    return std::pair{client, client >= 0 && ::poll(&ready, 1, 2000) == 1 ? accept_one(listener) : -1};
  };
  std::vector<std::pair<int, int>> idle;
  for (int i = 0; i < 2000; ++i) {
    idle.push_back(pair());
    ASSERT_GE(idle.back().second, 0) << "idle connection " << i;
  }
  const auto [client, service] = pair();
  ASSERT_GE(service, 0);
  ::poll(nullptr, 0, 200);  // every connection made and settled
  constexpr int kBytes = 300;
  const std::uint64_t looked_before = loop->relays_looked_at();
  const std::uint64_t handed_before = loop->sockets_handed_to_wait();
  const std::uint64_t turns_before = loop->turns();
  for (int i = 0; i < kBytes; ++i) {
    ASSERT_EQ(::send(client, "x", 1, MSG_NOSIGNAL), 1);
    ASSERT_EQ(read_to_end(service, 1), "x");
  }
  const double per_byte = static_cast<double>(loop->relays_looked_at() - looked_before) / kBytes;
  EXPECT_LT(per_byte, 3.0) << "the loop looked at " << per_byte << " relays a byte beside " << idle.size() << " idle ones";
  const std::uint64_t turns = loop->turns() - turns_before;
  ASSERT_GT(turns, 0u);
  const double handed_per_turn = static_cast<double>(loop->sockets_handed_to_wait() - handed_before) / static_cast<double>(turns);
  EXPECT_LE(handed_per_turn, 2.0) << "a turn handed " << handed_per_turn << " sockets to the wait beside " << idle.size()
                                  << " idle ones";
  for (const auto& [c, s] : idle) ::close(c), ::close(s);
  ::close(client);
  ::close(service);
  ::close(listener);
}

// The forward raises this process's descriptor limit for its relays; a child started while it is
// open (the dev service of a run) gets the limit the process started with, and the forward keeps
// its own.
TEST(TcpForward, AChildStartedBesideTheForwardKeepsTheCustomaryDescriptorLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max <= 512) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  const rlimit customary{512, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &customary), 0);
  const int port = testing::free_tcp_port();
  auto forward = open_tcp_forward("127.0.0.2", static_cast<std::uint16_t>(port));
  ASSERT_TRUE(forward);
  auto soft = [] {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  };
  if (soft() == 512) GTEST_SKIP() << "an earlier forward of this process raised the limit already";
  EXPECT_EQ(soft(), limit.rlim_max);
  LocalRunner runner(Env({{"PATH", "/usr/bin:/bin"}}, "/"));
  auto child = runner.run_with_timeout("sh", {"-c", "ulimit -Sn"}, std::chrono::seconds(10));
  ASSERT_TRUE(child);
  EXPECT_EQ(child->stdout_text, "512");
  EXPECT_EQ(soft(), limit.rlim_max);
}

// The reason a person reads names the socket address as it is written, an IPv6 one bracketed.
TEST(TcpForward, TheReasonsOfAForwardThatCannotOpen) {
  const struct {
    ForwardError error;
    const char* address;
    const char* reason;
  } cases[] = {
      {{ForwardError::Kind::kInUse, ""}, "172.31.250.1", "something else listens on 172.31.250.1:8001 already"},
      {{ForwardError::Kind::kInUse, ""}, "fd00::1", "something else listens on [fd00::1]:8001 already"},
      {{ForwardError::Kind::kNoAddress, ""}, "fd00::1",
       "this PC has no address fd00::1 (the host-only network of the local site is not up)"},
      {{ForwardError::Kind::kOther, "Permission denied"}, "172.31.250.1", "Permission denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(forward_error_reason(c.error, c.address, 8001), c.reason) << c.address;
}

INSTANTIATE_TEST_SUITE_P(BothLoops, TcpForwardTest, ::testing::Values(Form::kThisSystem, Form::kReadyLoop), form_name);

}  // namespace
}  // namespace tavrel
