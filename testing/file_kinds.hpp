#pragma once
// What a path a person names may lead to, made in a folder for the tests of the readers of such
// files: a regular file, a link to a device, a FIFO with no writer, a socket, a folder, and a
// link to a regular file whose parent folder is a link to a link. POSIX only.

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::testing {

/// One path of the table and, for a path the reader must refuse, the kind its refusal names
/// ("a device", "a FIFO", "a socket", "a folder"); none for a path it reads.
struct FileKindCase {
  std::string name;
  std::filesystem::path path;
  std::optional<std::string> kind;
};

/// The table's paths under `folder`, each named "<kind><suffix>" (the suffix a reader may
/// require, such as ".bak"); the readable ones hold `content`. The socket is bound for the
/// table's life.
class FileKinds {
 public:
  FileKinds(const std::filesystem::path& folder, std::string_view content, std::string_view suffix = "") {
    namespace fs = std::filesystem;
    fs::create_directories(folder / "real");
    const auto at = [&](std::string_view stem) { return folder / (std::string(stem) + std::string(suffix)); };
    std::ofstream(at("regular"), std::ios::binary) << content;
    fs::create_symlink(at("regular"), folder / "real" / (std::string("deep") + std::string(suffix)));
    fs::create_directory_symlink(folder / "real", folder / "inner");
    fs::create_directory_symlink(folder / "inner", folder / "outer");
    fs::create_symlink("/dev/zero", at("device"));
    if (::mkfifo(at("fifo").c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    fs::create_directory(at("folder"));
    socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = at("socket").string();
    if (socket_ < 0 || socket_path.size() >= sizeof address.sun_path) throw std::runtime_error("no socket");
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("bind failed");
    cases = {{"a regular file", at("regular"), std::nullopt},
             {"a link to a device", at("device"), "a device"},
             {"a FIFO with no writer", at("fifo"), "a FIFO"},
             {"a socket", at("socket"), "a socket"},
             {"a folder", at("folder"), "a folder"},
             {"a link whose parent is a link", folder / "outer" / (std::string("deep") + std::string(suffix)),
              std::nullopt}};
  }
  ~FileKinds() {
    if (socket_ >= 0) ::close(socket_);
  }
  FileKinds(const FileKinds&) = delete;
  FileKinds& operator=(const FileKinds&) = delete;

  std::vector<FileKindCase> cases;

 private:
  int socket_ = -1;
};

}  // namespace tavrel::testing
