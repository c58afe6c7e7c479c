// The snapshot's texts made by the program itself, for a cross build whose build machine cannot
// run the snapshot tool: the same texts, made on the first call of a run.

#include <string>

#include <nlohmann/json.hpp>

#include "cli/src/describe/describe.hpp"
#include "cli/src/describe/describe_snapshot.hpp"

namespace tavrel::describe {

namespace {

struct Texts {
  std::string document;
  std::string listing;
};

const Texts& texts() {
  static const Texts made = [] {
    const nlohmann::json document = catalogue_document();
    return Texts{document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                 describe_listing(document)};
  }();
  return made;
}

}  // namespace

std::string_view snapshot_document_json() { return texts().document; }

std::string_view snapshot_listing() { return texts().listing; }

}  // namespace tavrel::describe
