/*
 * Collects the bytes a child reads on standard input and splices secrets into JSON bodies. Each
 * body draws a random marker when constructed; `slot` records a secret and returns a placeholder,
 * `dumped` swaps placeholders in the serialized text for the recorded strings, and `json` appends
 * the result. The order matters: before `dumped` runs, `json` has only an empty text to add.
 */
#include "cli/src/base/git/input_secret.hpp"

#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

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

StandardInput& StandardInput::json(const JsonWithSecrets& body) {
  bytes_ += body.text_;
  return *this;
}

JsonWithSecrets::JsonWithSecrets() {
  std::random_device random;
  marker_ = fmt::format("\x01secret-{:08x}{:08x}{:08x}{:08x}-", random(), random(), random(), random());
}

std::string JsonWithSecrets::slot(const InputSecret& secret) {
  secrets_.push_back(secret.value_);
  return marker_ + std::to_string(secrets_.size() - 1);
}

std::string JsonWithSecrets::slot(const StandardInput& input) {
  secrets_.push_back(input.bytes_);
  return marker_ + std::to_string(secrets_.size() - 1);
}

JsonWithSecrets& JsonWithSecrets::dumped(std::string dump) {
  // The marker's control character is written \u0001 in a JSON string.
  const std::string written = nlohmann::json(marker_).dump();
  // Without its closing quote this is a prefix for the index and a new quote; that quote keeps
  // slot 1 from matching slot 10.
  const std::string open = written.substr(0, written.size() - 1);
  for (std::size_t i = secrets_.size(); i-- > 0;) {
    const std::string quoted = open + std::to_string(i) + "\"";
    const std::size_t at = dump.find(quoted);
    if (at == std::string::npos) continue;
    // Dumping escapes the secret, and throws when it is not valid UTF-8.
    dump.replace(at, quoted.size(), nlohmann::json(secrets_[i]).dump());
  }
  text_ = std::move(dump);
  return *this;
}

}  // namespace tavrel
