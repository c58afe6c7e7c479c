#include "cli/src/base/host/sandbox_net.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <string>

#include "cli/src/base/host/guarded_thread.hpp"
#include "testing/loopback_server.hpp"
#include "testing/temp_dir.hpp"

namespace tavrel {
namespace {

// One connection of a test: what it sent, and all it read until the other side ended.
class Client {
 public:
  static Client unix_socket(const std::filesystem::path& path) {
    Client client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(client.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) client.close();
    return client;
  }
  static Client loopback(int port) {
    Client client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) client.close();
    return client;
  }
  ~Client() { close(); }
  Client(Client&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes) const { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What arrives until `until` is in it, or the other side ends (10 s at most).
  std::string read(std::string_view until = {}) {
    char buffer[4096];
    while (until.empty() || got_.find(until) == std::string::npos) {
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, 10'000) <= 0) break;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got_.append(buffer, static_cast<std::size_t>(n));
    }
    return got_;
  }

 private:
  explicit Client(int fd) : fd_(fd) {}
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::string got_;
};

TEST(SandboxProxyAsk, ATunnelOrOnePlainRequestIsReadAndAnythingElseRefused) {
  const auto tunnel = read_proxy_ask("CONNECT api.example.com:443 HTTP/1.1\r\nHost: api.example.com:443\r\n\r\n");
  ASSERT_TRUE(tunnel) << tunnel.error();
  EXPECT_TRUE(tunnel->tunnel);
  EXPECT_EQ(tunnel->host, "api.example.com");
  EXPECT_EQ(tunnel->port, 443);
  const auto v6 = read_proxy_ask("CONNECT [2001:db8::1]:22 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(v6) << v6.error();
  EXPECT_EQ(v6->host, "2001:db8::1");

  const auto plain = read_proxy_ask(
      "GET http://Example.com:8080/a?b=1 HTTP/1.1\r\nHost: example.com:8080\r\nProxy-Authorization: Basic eA==\r\n"
      "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\nAccept: */*\r\n\r\n");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->tunnel);
  EXPECT_EQ(plain->host, "example.com");
  EXPECT_EQ(plain->port, 8080);
  // The host gets its own line and no word meant for a proxy; the person's proxy the whole address.
  EXPECT_EQ(plain->origin_request, "GET /a?b=1 HTTP/1.1\r\nHost: example.com:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(plain->proxy_request,
            "GET http://Example.com:8080/a?b=1 HTTP/1.1\r\nHost: example.com:8080\r\nAccept: */*\r\nConnection: close\r\n\r\n");
  const auto bare = read_proxy_ask("GET http://example.com HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->origin_request, "GET / HTTP/1.0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(bare->port, 80);

  for (const char* refused : {"CONNECT api.example.com HTTP/1.1\r\n\r\n",           // no port
                              "CONNECT api.example.com:0 HTTP/1.1\r\n\r\n",         // no port either
                              "CONNECT a@b.example:443 HTTP/1.1\r\n\r\n",           // a user in the authority
                              "GET https://example.com/ HTTP/1.1\r\n\r\n",           // TLS is tunnelled
                              "GET /relative HTTP/1.1\r\nHost: example.com\r\n\r\n", // no address: no proxy request
                              "GET http://exa mple.com/ HTTP/1.1\r\n\r\n",            // four words
                              "SSH-2.0-OpenSSH_9.2\r\n\r\n",                         // no HTTP at all
                              "CONNECT example.com:443 HTTP/1.1\r\n"})              // cut short
    EXPECT_FALSE(read_proxy_ask(refused)) << refused;
}

TEST(OutwardProxy, TheTabsSettingsAreReadAndNoProxySendsHostsPastIt) {
  const OutwardProxy proxy = outward_proxy_of({{"https_proxy", "http://user:secret@proxy.lab:3128/"},
                                               {"HTTP_PROXY", "proxy.lab:8080"},
                                               {"NO_PROXY", " .internal.lab, example.com ,*.odd"}});
  ASSERT_TRUE(proxy.https && proxy.http);
  EXPECT_EQ(proxy.https->host, "proxy.lab");
  EXPECT_EQ(proxy.https->port, 3128);
  EXPECT_EQ(proxy.https->user_and_password, "user:secret");
  EXPECT_EQ(proxy.http->port, 8080);
  EXPECT_TRUE(proxy.unusable.empty());
  struct Case {
    const char* host;
    bool past;
  } cases[] = {{"git.internal.lab", true}, {"internal.lab", true},  {"EXAMPLE.com", true},
               {"a.example.com", true},     {"notexample.com", false}, {"api.anthropic.com", false}};
  for (const Case& c : cases) EXPECT_EQ(bypasses_outward_proxy(proxy, c.host), c.past) << c.host;
  EXPECT_TRUE(bypasses_outward_proxy(outward_proxy_of({{"no_proxy", "*"}}), "anything"));
  // A lab's own ranges, as curl reads them: an address in the range, never a name.
  const OutwardProxy ranges = outward_proxy_of({{"no_proxy", "10.0.0.0/8,192.168.4.0/22,172.16.0.9"}});
  const Case in_ranges[] = {{"10.20.30.40", true},  {"192.168.7.255", true}, {"192.168.8.1", false},
                            {"172.16.0.9", true},   {"11.0.0.1", false},     {"10.example.com", false}};
  for (const Case& c : in_ranges) EXPECT_EQ(bypasses_outward_proxy(ranges, c.host), c.past) << c.host;

  const OutwardProxy odd = outward_proxy_of({{"HTTPS_PROXY", "https://tls.proxy:443"}, {"http_proxy", "http://noport"}});
  EXPECT_FALSE(odd.https || odd.http);
  EXPECT_EQ(odd.unusable, (std::vector<std::string>{"HTTPS_PROXY", "HTTP_PROXY"}));
}

// The forwarder of a sandbox in a folder of its own, its gateway a loopback stand-in.
class ForwarderTest : public ::testing::Test {
 protected:
  std::unique_ptr<SandboxForwarder> open(ForwarderSettings settings) {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all);
    settings.gateway_port = static_cast<std::uint16_t>(gateway_.port());
    auto opened = open_sandbox_forwarder(folder(), settings);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? std::move(*opened) : nullptr;
  }
  std::filesystem::path folder() const { return dir_.file("net"); }
  Client proxy() const { return Client::unix_socket(folder() / "proxy"); }

  testing::TempDir dir_;
  testing::LoopbackServer gateway_;
};

TEST_F(ForwarderTest, TheGatewaysSocketReachesTheGatewayAndTheProxyNoAddressOfThisComputer) {
  gateway_.on("GET", "/v1/models", testing::Reply{200, "{\"gateway\":true}"});
  const auto forwarder = open({});
  ASSERT_TRUE(forwarder);
  Client gateway = Client::unix_socket(folder() / "gateway");
  ASSERT_TRUE(gateway.connected());
  gateway.send("GET /v1/models HTTP/1.1\r\nHost: 127.0.0.1:3425\r\nConnection: close\r\n\r\n");
  EXPECT_NE(gateway.read().find("{\"gateway\":true}"), std::string::npos);

  // This computer by any name or address: its loopback, "this host", an IPv4 address mapped.
  const std::string port = std::to_string(gateway_.port());
  for (const char* host : {"127.0.0.1", "127.9.9.9", "localhost", "0.0.0.0", "[::1]", "[::ffff:127.0.0.1]"}) {
    Client client = proxy();
    client.send(std::string("CONNECT ") + host + ":" + port + " HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(client.read().starts_with("HTTP/1.1 403 ")) << host;
  }
  Client plain = proxy();
  plain.send("GET http://127.0.0.1:" + port + "/v1/models HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(plain.read().starts_with("HTTP/1.1 403 "));
  Client ssh = proxy();
  ssh.send("SSH-2.0-OpenSSH_9.2\r\n\r\n");
  EXPECT_TRUE(ssh.read().starts_with("HTTP/1.1 400 "));
  EXPECT_EQ(gateway_.requests().size(), 1u);
}

TEST_F(ForwarderTest, AHostOffThisComputerIsReachedThroughATunnelOrOnePlainRequest) {
  gateway_.on("GET", "/through", testing::Reply{200, "tunnelled"});
  gateway_.on("GET", "/plain", testing::Reply{200, "plain"});
  // The stand-in of a host elsewhere.
  const auto forwarder = open(ForwarderSettings{.counted_off = {"127.0.0.1"}});
  ASSERT_TRUE(forwarder);
  const std::string host = "127.0.0.1:" + std::to_string(gateway_.port());
  Client tunnel = proxy();
  tunnel.send("CONNECT " + host + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
  EXPECT_EQ(tunnel.read("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  tunnel.send("GET /through HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  EXPECT_NE(tunnel.read().find("tunnelled"), std::string::npos);

  Client plain = proxy();
  plain.send("GET http://" + host + "/plain HTTP/1.1\r\nHost: " + host + "\r\nProxy-Connection: keep-alive\r\n\r\n");
  EXPECT_NE(plain.read().find("plain"), std::string::npos);
  ASSERT_EQ(gateway_.requests().size(), 2u);
  EXPECT_EQ(gateway_.requests()[1].header("Connection"), "close");
  EXPECT_FALSE(gateway_.requests()[1].header("Proxy-Connection"));
}

TEST_F(ForwarderTest, ThroughThePersonsProxyATunnelIsAskedOfItWithItsCredentials) {
  // The person's proxy: a listener that takes one CONNECT, says yes, and echoes what follows.
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(socket, 4), 0);
  socklen_t size = sizeof address;
  ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &size);
  auto asked = start_async_task([socket] {
    const int client = ::accept(socket, nullptr, nullptr);
    std::string head;
    char buffer[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string yes = "HTTP/1.1 200 OK\r\n\r\n";
    (void)::send(client, yes.data(), yes.size(), MSG_NOSIGNAL);
    const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
    if (n > 0) (void)::send(client, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    ::close(client);
    return head;
  });
  ForwarderSettings settings;
  settings.outward = outward_proxy_of({{"HTTPS_PROXY", "http://me:pw@127.0.0.1:" + std::to_string(ntohs(address.sin_port))},
                                       {"NO_PROXY", "internal.lab"}});
  const auto forwarder = open(settings);
  ASSERT_TRUE(forwarder);
  Client tunnel = proxy();
  tunnel.send("CONNECT api.example.invalid:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(tunnel.read("\r\n\r\n"), "HTTP/1.1 200 Connection established\r\n\r\n");
  tunnel.send("hello");
  EXPECT_EQ(tunnel.read("hello"), "HTTP/1.1 200 Connection established\r\n\r\nhello");
  EXPECT_EQ(asked.get(), "CONNECT api.example.invalid:443 HTTP/1.1\r\nHost: api.example.invalid:443\r\n"
                         "Proxy-Authorization: Basic bWU6cHc=\r\n\r\n");
  // This computer stays out of reach through the person's proxy too.
  Client here = proxy();
  here.send("CONNECT localhost:22 HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(here.read().starts_with("HTTP/1.1 403 "));
  ::close(socket);
}

TEST_F(ForwarderTest, ARelayPassesEachConnectionOfItsPortToItsSocket) {
  gateway_.on("GET", "/relayed", testing::Reply{200, "relayed"});
  const auto forwarder = open({});
  ASSERT_TRUE(forwarder);
  const int port = testing::free_tcp_port();
  auto relays = open_sandbox_relays({{static_cast<std::uint16_t>(port), folder() / "gateway"}});
  ASSERT_TRUE(relays) << relays.error();
  for (int i = 0; i < 3; ++i) {
    Client client = Client::loopback(port);
    ASSERT_TRUE(client.connected());
    client.send("GET /relayed HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_NE(client.read().find("relayed"), std::string::npos);
  }
  EXPECT_EQ(read_relay_listen_word(relay_listen_word({3425, "/run/a b/gateway"}))->socket, "/run/a b/gateway");
  EXPECT_FALSE(read_relay_listen_word("3425=relative/gateway"));
  EXPECT_FALSE(read_relay_listen_word("99999=/run/gateway"));
}

TEST_F(ForwarderTest, AFolderOthersCanEnterOrAnEntryInTheWayIsRefused) {
  std::filesystem::create_directory(folder());
  std::filesystem::permissions(folder(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                             std::filesystem::perms::group_exec);
  EXPECT_FALSE(open_sandbox_forwarder(folder(), {}));
  std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
  dir_.write("net/proxy", "a file of somebody's");
  const auto refused = open_sandbox_forwarder(folder(), {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("no socket"), std::string::npos) << refused.error();
  EXPECT_EQ(dir_.read("net/proxy"), "a file of somebody's");
}

}  // namespace
}  // namespace tavrel
