#include "desktop/src/core/child.hpp"

#include <utility>

namespace tavrel::desktop {

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      out_(std::exchange(other.out_, -1)),
      in_(std::exchange(other.in_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      code_(std::exchange(other.code_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    close_output();
    close_input();
    if (!reaped_) end_group();
    pid_ = std::exchange(other.pid_, -1);
    out_ = std::exchange(other.out_, -1);
    in_ = std::exchange(other.in_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    code_ = std::exchange(other.code_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  close_output();
  close_input();
  if (!reaped_) end_group();
}

std::expected<Child, std::string> start_child(const std::filesystem::path& program,
                                              const std::vector<std::string>& args,
                                              const std::optional<std::filesystem::path>& cwd) {
  return Child::start_reading(program, args, cwd, false);
}

std::expected<Child, std::string> start_piped_child(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args,
                                                    const std::optional<std::filesystem::path>& cwd) {
  return Child::start_reading(program, args, cwd, true);
}

}  // namespace tavrel::desktop
