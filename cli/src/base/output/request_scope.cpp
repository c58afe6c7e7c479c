#include "cli/src/base/output/request_scope.hpp"

namespace tavrel {
namespace {
thread_local std::optional<std::string> t_request_id;
}

RequestScope::RequestScope(std::string id) : outer_(std::move(t_request_id)) {
  t_request_id = std::move(id);
}

RequestScope::~RequestScope() { t_request_id = std::move(outer_); }

const std::optional<std::string>& current_request_id() { return t_request_id; }

}  // namespace tavrel
