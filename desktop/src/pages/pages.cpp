/*
 * Answers page requests from the files embedded in the program and builds the security policy sent
 * with HTML. A path loses its query and fragment, is looked up in the sorted table, and the file
 * found is decompressed and given a type. Nothing is cached: each answer decompresses its file
 * again, and each HTML answer builds the policy anew.
 */
#include "desktop/src/pages/pages.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <map>

#include "desktop/src/pages/asset_table.hpp"

namespace tavrel::desktop {
namespace {

// Needs the decompressed bytes, since a PNG is recognised by its signature and not by its
// extension.
std::string content_type_of(std::string_view path, std::string_view bytes) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  return "application/octet-stream";
}

// The table holds no decompressed size, so the output grows in blocks of up to 16384 bytes. Input
// that ends too early or is malformed also leaves the loop, and gives none.
std::optional<std::string> decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  const auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  std::size_t avail_in = compressed.size();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    uint8_t buf[16384];
    uint8_t* next_out = buf;
    std::size_t avail_out = sizeof buf;
    result = BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
  }
  // Released before the result is checked, so that both returns below free the decoder.
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> find_asset(std::string_view path) {
  const auto assets = embedded_assets();
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  // The search yields the first path not less than the wanted one, which for a missing file is its
  // neighbour or the end.
  if (it == assets.end() || it->path != path) return std::nullopt;
  return decompress(it->compressed);
}

std::string content_security_policy() {
  std::string scripts = "'self'";
  for (auto hash : embedded_script_hashes()) {
    scripts += " ";
    scripts += hash;
  }
  // A map keeps the directives sorted by name, so the policy text has a fixed order.
  const std::map<std::string, std::string> directives = {
      {"base-uri", "'none'"},      {"connect-src", "'none'"}, {"default-src", "'self'"},
      {"font-src", "'self'"},      {"form-action", "'none'"}, {"frame-ancestors", "'none'"},
      {"img-src", "'self'"},       {"object-src", "'none'"},  {"script-src", scripts},
      {"style-src", "'self'"},
  };
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name + " " + sources;
  }
  return out;
}

PageAnswer answer_page_request(std::string_view path) {
  // "/wizard.html?x=1" becomes "/wizard.html"; without either character the whole path is kept.
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  PageAnswer answer;
  auto bytes = find_asset(path);
  // The status keeps its default of 404, also when a file is in the table but fails to decompress.
  if (!bytes) {
    answer.content_type = "text/plain";
    answer.body = "not found";
    return answer;
  }
  answer.status = 200;
  // Reads the bytes, so it must come before they are moved into the body.
  answer.content_type = content_type_of(path, *bytes);
  if (path.ends_with(".html")) answer.policy = content_security_policy();
  answer.body = std::move(*bytes);
  return answer;
}

}  // namespace tavrel::desktop
