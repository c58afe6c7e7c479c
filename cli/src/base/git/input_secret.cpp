#include "cli/src/base/git/input_secret.hpp"

namespace tavrel {

InputSecret InputSecret::without_line_end() const {
  std::string kept = value_;
  while (!kept.empty() && (kept.back() == '\r' || kept.back() == '\n')) kept.pop_back();
  return InputSecret(std::move(kept));
}

StandardInput& StandardInput::secret_line(const InputSecret& secret) {
  bytes_ += secret.value_;
  bytes_ += '\n';
  return *this;
}

StandardInput& StandardInput::secret(const InputSecret& secret) {
  bytes_ += secret.value_;
  return *this;
}

StandardInput& StandardInput::data(std::string_view text) {
  bytes_ += text;
  return *this;
}

}  // namespace tavrel
