#pragma once
// A secret that a body of a signed-in road carries beside that road's own credential (a secret's
// fields for the fleet, a sign-in code pasted back). A request holds one credential, so such a
// body is its road's own JSON; the value reaches it only through `sent()`, which has every text
// the program shows from then on mask it, however a peer echoes it back.

#include <string>
#include <utility>

namespace tavrel {

class SentSecret {
 public:
  explicit SentSecret(std::string value) : value_(std::move(value)) {}
  /// The value, for the body that sends it: remembered as sent (`remember_sent_secrets`).
  const std::string& sent() const;

 private:
  std::string value_;
};

}  // namespace tavrel
