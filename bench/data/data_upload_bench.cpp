// `tavrel data load` of a 1 GiB backup file, as a person runs it (the built program as a process),
// to a loopback portal that reads and drops the body, against what a person does by hand, in the
// same run: `openssl dgst -sha256` of the file (the library the program hashes with; its digest
// goes in a header, before the body) then `curl -T` of it to the same server. Aim: at most 1.2x
// that, and the program's resident size under 64 MiB (the file is never held whole).
// Run by hand: build/bench/data/tavrel_data_upload_bench [MiB]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/lib/bench_size.hpp"
#include "bench/lib/best_seconds.hpp"
#include "bench/lib/shell_line.hpp"
#include "bench/lib/run_quiet.hpp"
#include "cli/src/base/crypto/crypto.hpp"
#include "cli/src/data/data.hpp"
#include "testing/env_builder.hpp"
#include "testing/program_driver.hpp"
#include "testing/signed_in.hpp"
#include "testing/temp_dir.hpp"
#include "testing/test_ca.hpp"

namespace {

// A plain HTTP/1.1 server that takes one request per connection, drops its body and answers
// 201 with a small JSON record: what both clients upload to. It stores nothing, so it names as
// stored the digest the client announced (none for curl): hashing here would slow both sides
// alike and measure the server, not the client.
class DropServer {
 public:
  DropServer() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 8) != 0) std::exit(1);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~DropServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    std::string buffer(1 << 20, '\0');
    while (!stop_) {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      std::size_t end = std::string::npos;
      while (end == std::string::npos) {
        const ssize_t n = read(client, buffer.data(), buffer.size());
        if (n <= 0) break;
        head.append(buffer.data(), static_cast<std::size_t>(n));
        end = head.find("\r\n\r\n");
      }
      if (end == std::string::npos) {
        close(client);
        continue;
      }
      std::string lower = head.substr(0, end);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const auto at = lower.find("content-length:");
      const std::uint64_t length = at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 15, nullptr, 10);
      if (lower.find("expect: 100-continue") != std::string::npos) {
        const char* go_on = "HTTP/1.1 100 Continue\r\n\r\n";
        (void)!write(client, go_on, std::strlen(go_on));
      }
      std::uint64_t got = head.size() - end - 4;
      while (got < length) {
        const ssize_t n = read(client, buffer.data(), buffer.size());
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
      }
      std::string sha256 = "-";
      if (const auto named = lower.find("x-tavrel-sha256:"); named != std::string::npos) {
        std::size_t from = named + 16;
        while (from < end && head[from] == ' ') ++from;
        std::size_t to = from;
        while (to < end && std::isxdigit(static_cast<unsigned char>(head[to]))) ++to;
        sha256 = head.substr(from, to - from);
      }
      const std::string body =
          "{\"name\":\"a.bak\",\"size\":" + std::to_string(got) + ",\"sha256\":\"" + sha256 + "\"}";
      const std::string answer = "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)!write(client, answer.data(), answer.size());
      close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tavrel;
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : bench::sized<std::uint64_t>(1024, 8);
  testing::TempDir dir("upload-bench");
  const auto file = dir.file("a.bak");
  {
    // A sparse file: both clients read the same bytes at the page cache's speed.
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(mib << 20)) != 0) return 1;
    close(fd);
  }
  DropServer server;
  testing::TestCa ca;
  testing::EnvBuilder env;
  env.inherit("PATH");
  env.cwd(dir.path());
  testing::sign_in_for_test(env.config_dir(), ca, server.url(), static_cast<std::uint64_t>(std::time(nullptr)));
  const Env snapshot = env.build();

  const int rounds = bench::sized(3, 1);
  const double ours = bench::best_seconds(rounds, [&] {
    const auto run = testing::run_tavrel({"data", "load", file.string()}, snapshot, {}, std::chrono::minutes(10));
    if (run.exit_code != 0) {
      std::fprintf(stderr, "data load failed (exit %d): %s%s\n", run.exit_code, run.out.c_str(), run.err.c_str());
      std::exit(1);
    }
  });
  // The largest of the children waited for so far: the program's runs alone.
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const double resident_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  const auto curl = bench::shell_command("openssl dgst -sha256 \"$1\" >/dev/null && curl -sS -o /dev/null -T \"$1\" \"$2\"",
                                         {file.string(), server.url() + "/api/data/room/backups/a.bak"});
  const double baseline = bench::best_seconds(rounds, [&] {
    if (bench::run_quiet(curl) != 0) std::exit(1);
  });
  // The program's digest pass alone (the same 1 MiB reads into SHA-256).
  const double digest = bench::best_seconds(rounds, [&] {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    Sha256Stream sha;
    std::string buffer(data::kBackupReadBytes, '\0');
    for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), in)) > 0;) sha.update(std::string_view(buffer.data(), n));
    sha.finish();
    std::fclose(in);
  });
  std::printf("data load of %llu MiB: %.3f s; openssl dgst then curl -T: %.3f s; ratio %.2f (aim <= 1.2); of it the "
              "digest pass %.3f s, the upload pass %.2fx the baseline; resident %.1f MiB (aim < 64)\n",
              static_cast<unsigned long long>(mib), ours, baseline, ours / baseline, digest, (ours - digest) / baseline,
              resident_mib);
  return 0;
}
