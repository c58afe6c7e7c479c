#pragma once
// The pages' files as the build embeds them: each file of desktop/ui compressed with brotli
// under its path, and the hashes of the script files that the pages' security policy admits.

#include <span>
#include <string_view>

namespace tavrel::desktop {

/// One embedded file: its path ("/index.html") and its brotli-compressed bytes.
struct EmbeddedAsset {
  std::string_view path;
  std::string_view compressed;
};

/// Every embedded file, sorted by path (generated at build time).
std::span<const EmbeddedAsset> embedded_assets();

/// 'sha256-BASE64' of every script file's bytes, sorted (generated at build time).
std::span<const std::string_view> embedded_script_hashes();

}  // namespace tavrel::desktop
