// The snapshot's texts, whichever way the build made them, are the document and listing the
// tables and the tool catalogue give now.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/src/describe/describe.hpp"
#include "cli/src/describe/describe_snapshot.hpp"

namespace tavrel::describe {
namespace {

TEST(DescribeSnapshot, TextsAreTheFreshDocumentAndListing) {
  const nlohmann::json document = catalogue_document();
  EXPECT_EQ(nlohmann::json::parse(snapshot_document_json()), document);
  EXPECT_EQ(snapshot_listing(), describe_listing(document));
  EXPECT_EQ(snapshot_document_json().data(), snapshot_document_json().data()) << "made once";
}

}  // namespace
}  // namespace tavrel::describe
