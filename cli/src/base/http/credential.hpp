#pragma once
// A secret a request carries: in a header, or in its body (a form or a JSON object holding secret
// members). A request carries one only bound to the address it was checked for; the client writes
// the header or the body when it sends, and only while the request still goes there, so no caller
// holds a credential header or a body with a secret in it of its own.

#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

class SecretDestination;
struct HttpRequest;

/// A member of a body that the peer may be shown as it is; only `plain_member` makes one.
class PlainMember {
 public:
  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }

 private:
  friend PlainMember plain_member(std::string name, std::string value);
  PlainMember(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
  std::string name_;
  std::string value_;
};
inline PlainMember plain_member(std::string name, std::string value) { return {std::move(name), std::move(value)}; }

/// One member of a credential's body: a text the peer may be shown as it is (`plain_member`), or
/// a secret (`secret_member`), which the program masks wherever it may come back. Only those two
/// make one, so that each member says which it is; a secret member never becomes a plain one.
class BodyMember {
 public:
  /// A plain part is a member of any body.
  BodyMember(PlainMember plain) : name_(plain.name()), value_(plain.value()), secret_(false) {}
  const std::string& name() const { return name_; }
  const std::string& value() const { return value_; }
  bool secret() const { return secret_; }

 private:
  friend BodyMember secret_member(std::string name, std::string value);
  BodyMember(std::string name, std::string value, bool secret)
      : name_(std::move(name)), value_(std::move(value)), secret_(secret) {}
  std::string name_;
  std::string value_;
  bool secret_ = false;
};
inline BodyMember secret_member(std::string name, std::string value) { return {std::move(name), std::move(value), true}; }

/// A form body (application/x-www-form-urlencoded) of plain members only, in their order: every
/// form a request sends is built of these parts, so that each says what it is. A form with a
/// secret member goes as `Credential::form`: a `secret_member` does not convert to a part here.
std::string plain_form(const std::vector<PlainMember>& members);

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
  /// The whole body as a form (application/x-www-form-urlencoded), its members in their order.
  static Credential form(std::vector<BodyMember> members);
  /// The whole body as a JSON object of texts (application/json), its members sorted by name as
  /// every JSON body the program writes is.
  static Credential json_object(std::vector<BodyMember> members);

  /// Whether it is a body, which the request may then not hold beside it, rather than a header.
  bool in_body() const { return header_.empty(); }
  /// The header's name, which a request's own headers may not hold beside it; "" for a body.
  const std::string& header_name() const { return header_; }
  /// The secret values it carries, each as it is (for Basic also the pair it encodes): what the
  /// program masks in what it shows once it has sent them.
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  friend class BoundCredential;
  Credential(std::string header, std::string value, std::string content_type, std::vector<std::string> secrets)
      : header_(std::move(header)),
        value_(std::move(value)),
        content_type_(std::move(content_type)),
        secrets_(std::move(secrets)) {}
  std::string header_;
  std::string value_;  // the header's value, or the body
  std::string content_type_;
  std::vector<std::string> secrets_;
};

/// A credential and the one address it may be sent to; made only by `attach_credential`.
class BoundCredential {
 public:
  /// The address the credential was bound to.
  const std::string& url() const { return url_; }
  /// Whether that address is the plain-http one of this computer's loopback the rule let through:
  /// the client then sends only over a connection it made itself to 127.0.0.1 or [::1].
  bool in_clear() const { return in_clear_; }
  bool in_body() const { return credential_.in_body(); }
  const std::string& header_name() const { return credential_.header_name(); }
  /// The header's value (what goes on the wire after the name), or the whole body.
  const std::string& header_value() const { return credential_.value_; }
  const std::string& body() const { return credential_.value_; }
  /// A body's content type; "" for a header.
  const std::string& content_type() const { return credential_.content_type_; }
  const std::vector<std::string>& secrets() const { return credential_.secrets(); }

 private:
  friend void attach_credential(HttpRequest& request, const SecretDestination& to, Credential credential);
  BoundCredential(std::string url, bool in_clear, Credential credential)
      : url_(std::move(url)), in_clear_(in_clear), credential_(std::move(credential)) {}
  std::string url_;
  bool in_clear_ = false;
  Credential credential_;
};

}  // namespace tavrel
