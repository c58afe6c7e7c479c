/*
 * Runs a real sshd out of a temporary folder and writes the ssh wrappers that lead clients to it.
 * The constructor lays down the host key and configuration, starts the daemon and waits for its
 * port; the destructor stops it through its pid file. In between, plain files carry the state:
 * authorize, plan and watch write what sshd or the forced script reads at a later connection, and
 * the script logs what attaches returns. write_destination_ssh stacks a second wrapper on the one
 * from write_ssh_wrapper.
 */
#include "testing/ssh_server.hpp"
#include "cli/src/base/git/tool_failure.hpp"
#include "testing/external_programs.hpp"
#include "testing/loopback_server.hpp"
#include "testing/program_driver.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavrel::testing {
namespace {

// Below the ephemeral range, where no port-0 listener of a test beside this one is handed it.
int free_port() { return free_tcp_port(); }

bool listens(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// The stand-in for the workspace's multiplexer: sshd runs it for every connection.
constexpr const char* kRemote = R"SH(#!/bin/sh
dir=$(dirname "$0")
line="$SSH_ORIGINAL_COMMAND"
if [ -s "$dir/watch" ]; then
  if [ -e "$(cat "$dir/watch")" ]; then line="$line present"; else line="$line absent"; fi
fi
echo "$line" >> "$dir/attaches.log"
n=$(wc -l < "$dir/attaches.log")
set -- $(sed -n "${n}p" "$dir/plan" 2>/dev/null)
case "$1" in
  exit) sleep "$2"; exit "$3" ;;
  drop) sleep "$2"; kill -9 "$PPID" ;;
esac
exit 0
)SH";

// One argument of an sshd or ssh configuration line: double-quoted, so that a folder whose name
// has a space stays one word.
std::string config_word(const std::string& value) { return "\"" + value + "\""; }

// The extra variables of the clients' commands, each as one more word of sshd's SetEnv.
std::string remote_env(const LoopbackSshd::Options& options) {
  // Each word brings its own leading space, so the result joins straight onto the PATH word: A=1
  // and B=x y become "A=1" "B=x y" after one space. They share PATH's line because sshd keeps only
  // the first SetEnv line it reads.
  std::string words;
  for (const auto& pair : options.remote_env) words += " " + config_word(pair);
  return words;
}

}  // namespace

std::string LoopbackSshd::user() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry ? entry->pw_name : "root";
}

LoopbackSshd::LoopbackSshd() : LoopbackSshd(Options{}) {}

LoopbackSshd::LoopbackSshd(const Options& options) {
  const std::string d = dir_.path().string();
  // sshd started by root insists on its privilege separation folder, which the package's
  // install makes; a bare machine may lack it.
  if (::geteuid() == 0 && !std::filesystem::exists("/run/sshd")) std::filesystem::create_directory("/run/sshd");
  dir_.write("remote", kRemote, 0755);
  dir_.write("authorized_keys", "");
  EXPECT_EQ(ProgramDriver(require_program("ssh-keygen"))
                .run({"-q", "-t", "ed25519", "-N", "", "-C", "sshd", "-f", d + "/host_key"}, Env::from_process())
                .exit_code,
            0);
  std::istringstream pub(dir_.read("host_key.pub"));
  std::string type;
  pub >> type >> host_key_body_;
  port_ = free_port();
  // Without run_commands, ForceCommand runs the script whatever the client asks for, and sshd
  // passes the request on in SSH_ORIGINAL_COMMAND. StrictModes is off because sshd would otherwise
  // refuse the keys file when a folder above it is writable by others.
  dir_.write("sshd_config", "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                                config_word(d + "/host_key") + "\nPidFile " + config_word(d + "/sshd.pid") +
                                "\nAuthorizedKeysFile " + config_word(d + "/authorized_keys") + "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                "KbdInteractiveAuthentication no\nPermitRootLogin prohibit-password\n" +
                                (options.run_commands ? "SetEnv " + config_word("PATH=" + options.remote_path.string() + ":/usr/bin:/bin") +
                                                            remote_env(options) + "\n"
                                                      : "ForceCommand " + shell_quote(d + "/remote") + "\n") +
                                "LogLevel ERROR\n");
  // sshd detaches once it listens; its pid file says whom to stop.
  EXPECT_EQ(ProgramDriver(require_program("sshd"))
                .run({"-f", d + "/sshd_config", "-E", d + "/sshd.log"}, Env::from_process())
                .exit_code,
            0);
  // At most 100 waits of 50 ms, about 5 seconds. The check after the loop decides, so a start that
  // takes longer fails with sshd's log in the message.
  for (int i = 0; i < 100 && !listens(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(listens(port_)) << "sshd did not start: " << (dir_.exists("sshd.log") ? dir_.read("sshd.log") : "");
}

LoopbackSshd::~LoopbackSshd() {
  if (!dir_.exists("sshd.pid")) return;
  const int pid = std::atoi(dir_.read("sshd.pid").c_str());
  // atoi gives 0 for text that is no number, and kill with 0 would signal the test's own process
  // group, so only ids above 1 pass. This body runs before dir_ is destroyed, so the pid file is
  // still there to read.
  if (pid > 1) ::kill(pid, SIGTERM);
}

void LoopbackSshd::authorize(const std::string& public_key) {
  std::ofstream(dir_.file("authorized_keys"), std::ios::app) << public_key << "\n";
}

void LoopbackSshd::write_ssh_wrapper(const std::filesystem::path& folder, const std::string& alias,
                                     const std::string& dead_alias) {
  const std::string d = dir_.path().string();
  EXPECT_EQ(ProgramDriver(require_program("ssh-keygen"))
                .run({"-q", "-t", "ed25519", "-N", "", "-C", "client", "-f", d + "/client_key"}, Env::from_process())
                .exit_code,
            0);
  authorize(dir_.read("client_key.pub"));
  // ssh looks up a host on a port other than 22 as [address]:port, and strict checking refuses a
  // host it does not find, so this line must carry the server's real port.
  dir_.write("known_hosts", "[127.0.0.1]:" + std::to_string(port_) + " ssh-ed25519 " + host_key_body_ + "\n");
  const std::string common = "  HostName 127.0.0.1\n  User " + user() + "\n  IdentityFile " +
                             config_word(d + "/client_key") + "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                             config_word(d + "/known_hosts") + "\n  StrictHostKeyChecking yes\n";
  dir_.write("client_config", "Host " + alias + "\n  Port " + std::to_string(port_) + "\n" + common + "Host " +
                                  dead_alias + "\n  Port " + std::to_string(free_port()) + "\n" + common);
  std::filesystem::create_directories(folder);
  const std::filesystem::path wrapper = folder / "ssh";
  // The full path keeps the wrapper from finding itself on PATH, and exec leaves ssh in the
  // wrapper's place, so signals and the exit code pass directly.
  std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/ssh -F " << shell_quote(d + "/client_config") << " \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                            std::filesystem::perms::others_exec);
}

void LoopbackSshd::plan(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  dir_.write("plan", text);
  if (dir_.exists("attaches.log")) std::filesystem::remove(dir_.file("attaches.log"));
}

void LoopbackSshd::watch(const std::filesystem::path& path) { dir_.write("watch", path.string()); }

std::vector<std::string> LoopbackSshd::attaches() const {
  std::vector<std::string> lines;
  // The script logs before it sleeps, so an attach shows up here while it is still running.
  if (!dir_.exists("attaches.log")) return lines;
  std::istringstream in(dir_.read("attaches.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void write_destination_ssh(const std::filesystem::path& folder, const std::filesystem::path& ssh,
                           const std::string& destination, const std::string& alias) {
  std::filesystem::create_directories(folder);
  const std::filesystem::path wrapper = folder / "ssh";
  // The loop's list is fixed before the first pass. Each pass appends one argument, swapped if it
  // matches, and shift drops the oldest, so the order survives: with destination vm and alias lab,
  // -T vm ls becomes -T lab ls.
  std::ofstream(wrapper) << "#!/bin/sh\n# The fixed destination is the loopback sshd.\nfor a in \"$@\"; do\n  [ \"$a\" = '"
                         << destination << "' ] && a='" << alias << "'\n  set -- \"$@\" \"$a\"\n  shift\ndone\nexec '"
                         << ssh.string() << "' \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
}

}  // namespace tavrel::testing
