#pragma once
// A real OpenSSH server on a free loopback port for one test, with a host key of its own, an
// authorized-keys file the test fills and, in place of a shell, a stand-in for the workspace's
// multiplexer that plays a script of attaches: each connection takes the next line of the plan.
// Or, for programs that run commands on a remote machine, the clients' commands themselves, with
// a wrapper `ssh` that programs running plain `ssh <alias>` reach it through.

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace tavrel::testing {

class LoopbackSshd {
 public:
  /// What the remote side runs.
  struct Options {
    /// The clients' own commands (with `remote_path` first on their PATH) instead of the
    /// multiplexer stand-in.
    bool run_commands = false;
    std::filesystem::path remote_path;
    /// More variables the clients' commands get ("NAME=value" each), with `run_commands`.
    std::vector<std::string> remote_env;
  };

  /// Makes the host key and starts sshd with the multiplexer stand-in; fails the test when it
  /// does not listen.
  LoopbackSshd();
  explicit LoopbackSshd(const Options& options);
  ~LoopbackSshd();
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  int port() const { return port_; }
  /// The Base64 body of the server's ed25519 host key.
  std::string host_key_body() const { return host_key_body_; }
  /// The login name the server accepts (the user running the test).
  static std::string user();

  /// Lets `public_key` (an OpenSSH public key line) in.
  void authorize(const std::string& public_key);
  /// Makes a client key that the server lets in and writes `<folder>/ssh`, which runs
  /// /usr/bin/ssh with a client configuration where `alias` names this server and `dead_alias`
  /// a closed port (OpenSSH reads no configuration from a changed HOME, so `-F` it is).
  void write_ssh_wrapper(const std::filesystem::path& folder, const std::string& alias,
                         const std::string& dead_alias);
  /// The remote side's script, one line per attach: "exit <seconds> <code>" ends the session
  /// after a while with that code; "drop <seconds>" cuts the connection after a while (the
  /// client then ends with 255). An attach past the last line exits 0 at once.
  void plan(const std::vector<std::string>& lines);
  /// Each attach also notes whether `path` existed while it ran ("present" or "absent").
  void watch(const std::filesystem::path& path);
  /// One entry per attach: the command the client asked for, then " present"/" absent" when a
  /// file is watched.
  std::vector<std::string> attaches() const;

 private:
  TempDir dir_{"sshd"};
  int port_ = 0;
  std::string host_key_body_;
};

/// Writes `<folder>/ssh`, which runs `ssh` (a `write_ssh_wrapper` one) with every argument equal to
/// `destination` replaced by `alias`: a program's fixed destination (the local VM's) sent to the
/// loopback sshd.
void write_destination_ssh(const std::filesystem::path& folder, const std::filesystem::path& ssh,
                           const std::string& destination, const std::string& alias);

}  // namespace tavrel::testing
