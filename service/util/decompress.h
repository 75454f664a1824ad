// Decompress decodes an HTTP body by its "Content-Encoding" header (first value): "br", "gzip",
// "zstd" and "deflate" (raw DEFLATE, no zlib wrapper), in any letter case; no header or
// "identity" returns the body unchanged. The decoded output is never produced past `limit`
// bytes: what lies beyond is dropped without an error, so a hostile body (a decompression bomb)
// costs at most `limit` bytes of memory. zstd frames may use windows of at most 8 MiB, the
// bound HTTP content coding sets, so a frame cannot make the decoder reserve more.
//
// Errors: "unsupported Content-Encoding: <value as received>", "failed to create gzip reader:
// ...", "failed to create zstd reader: ...", "failed to decompress data: ..." (a truncated
// stream reports "unexpected EOF"). Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/result.h"

namespace zolvex::util {

inline constexpr char kContentEncodingHeader[] = "Content-Encoding";

// Decodes `body` as `content_encoding` says.
base::Result<std::string> DecompressEncoding(std::string_view body,
                                             std::string_view content_encoding, int64_t limit);

namespace internal {
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

template <typename V>
std::string_view FirstValue(const V& v) {
  if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return std::string_view(v);
  } else {
    return v.empty() ? std::string_view() : std::string_view(*v.begin());
  }
}
}  // namespace internal

// `headers` is any map from header names to a value or a list of values; the name is matched
// without regard to case.
template <typename Headers>
base::Result<std::string> Decompress(std::string_view body, const Headers& headers, int64_t limit) {
  std::string_view encoding;
  for (const auto& [name, values] : headers) {
    if (internal::EqualsIgnoreCase(name, kContentEncodingHeader)) {
      encoding = internal::FirstValue(values);
      break;
    }
  }
  return DecompressEncoding(body, encoding, limit);
}

}  // namespace zolvex::util
