#pragma once
// A secret that travels in a request header. A request carries one only bound to the address it
// was checked for; the client writes the header when it sends, and only while the request still
// goes there, so no caller holds a credential header of its own.

#include <string>
#include <string_view>

namespace tavrel {

class SecretDestination;
struct HttpRequest;

class Credential {
 public:
  /// "Authorization: Bearer <token>".
  static Credential bearer(std::string_view token);
  /// "Authorization: Basic <base64 of user:password>".
  static Credential basic(std::string_view user, std::string_view password);
  /// "Authorization: Token <token>" (NetBird's personal access tokens).
  static Credential token(std::string_view token);
  /// "PRIVATE-TOKEN: <token>" (GitLab).
  static Credential private_token(std::string_view token);
  /// "X-Vault-Token: <token>" (Vault).
  static Credential vault_token(std::string_view token);

  /// The header's name, which a request's own headers may not hold beside it.
  const std::string& header_name() const { return name_; }

 private:
  friend class BoundCredential;
  Credential(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
  std::string name_;
  std::string value_;
};

/// A credential and the one address it may be sent to; made only by `attach_credential`.
class BoundCredential {
 public:
  /// The address the credential was bound to.
  const std::string& url() const { return url_; }
  const std::string& header_name() const { return credential_.header_name(); }
  /// The header's value (what goes on the wire after the name).
  const std::string& header_value() const { return credential_.value_; }

 private:
  friend void attach_credential(HttpRequest& request, const SecretDestination& to, Credential credential);
  BoundCredential(std::string url, Credential credential) : url_(std::move(url)), credential_(std::move(credential)) {}
  std::string url_;
  Credential credential_;
};

}  // namespace tavrel
