// Writes the source that keeps this build's catalogue document and listing as texts: run by the
// build, its output compiled into the program (see describe_snapshot.hpp).

#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cli/src/describe/describe.hpp"

namespace {

constexpr std::string_view kDelimiter = "tavrel_describe";

bool write_text(std::ofstream& out, std::string_view name, const std::string& text) {
  if (text.find(")" + std::string(kDelimiter) + "\"") != std::string::npos) return false;
  out << "constexpr char " << name << "[] = R\"" << kDelimiter << "(" << text << ")" << kDelimiter << "\";\n";
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tavrel_describe_snapshot OUTPUT.cpp\n");
    return 2;
  }
  const nlohmann::json document = tavrel::describe::catalogue_document();
  const std::string json_text = document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string listing = tavrel::describe::describe_listing(document);
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << "// Made by tavrel_describe_snapshot from the catalogue tables; do not edit.\n"
      << "#include \"cli/src/describe/describe_snapshot.hpp\"\n\n"
      << "namespace tavrel::describe {\nnamespace {\n";
  if (!write_text(out, "kDocument", json_text) || !write_text(out, "kListing", listing)) {
    std::fprintf(stderr, "tavrel_describe_snapshot: a text holds the raw string's delimiter\n");
    return 1;
  }
  out << "}  // namespace\n\n"
      << "std::string_view snapshot_document_json() { return {kDocument, sizeof kDocument - 1}; }\n"
      << "std::string_view snapshot_listing() { return {kListing, sizeof kListing - 1}; }\n\n"
      << "}  // namespace tavrel::describe\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "tavrel_describe_snapshot: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
