#pragma once
// The run's request id, visible to the code of one run on the thread that opened the scope.
// Code that starts a thread passes the id on explicitly (`RequestScope` on that thread).

#include <optional>
#include <string>

namespace tavrel {

/// Opens a request-id scope for its lifetime; scopes nest and restore the outer id on exit.
class RequestScope {
 public:
  explicit RequestScope(std::string id);
  ~RequestScope();
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

 private:
  std::optional<std::string> outer_;
};

/// The request id of the innermost open scope on this thread, or none outside any scope.
const std::optional<std::string>& current_request_id();

}  // namespace tavrel
