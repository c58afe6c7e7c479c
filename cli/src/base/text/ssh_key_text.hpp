#pragma once
// The words of an SSH public key as OpenSSH writes them in known_hosts and authorized_keys lines
// and `.pub` files: the key's type, its Base64 body and a comment.

#include <expected>
#include <string>
#include <string_view>

namespace tavrel {

/// Whether `type` can stand as a key's type word in such a line as it is: not empty, and only
/// lower-case ASCII letters, digits, "@", "." and "-".
bool is_ssh_key_type_word(std::string_view type);

/// Whether `body` is a key body: canonical padded Base64 that decodes (`base64_decode`).
bool is_ssh_key_body(std::string_view body);

/// One public key as a `.pub` file holds it.
struct SshPublicKeyLine {
  std::string type;
  std::string body;
  std::string comment;  ///< "" when there is none
};

/// Reads `text` (white space around it dropped) as exactly one public-key line: a type OpenSSH
/// knows for user keys (ed25519, RSA, DSA, ECDSA and their security-key forms), a body that
/// decodes to a key of that type, and an optional comment on the same line. Else why not, as a
/// phrase that follows the value it was given as ("holds a private key: …", "is not one …").
std::expected<SshPublicKeyLine, std::string> read_ssh_public_key_line(std::string_view text);

}  // namespace tavrel
