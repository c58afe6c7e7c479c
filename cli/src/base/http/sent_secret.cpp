/*
 * Registers a secret for masking before handing it out to be sent.
 */
#include "cli/src/base/http/sent_secret.hpp"

#include "cli/src/base/mask/mask.hpp"

namespace tavrel {

const std::string& SentSecret::sent() const {
  remember_sent_secrets({value_});
  return value_;
}

}  // namespace tavrel
