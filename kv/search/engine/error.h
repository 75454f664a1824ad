// SearchError, the engine's error with the display text that reaches the host, and the call
// guard that keeps every failure inside the engine: reported errors become their text, any
// other exception becomes the internal-failure text. Plain values and free functions.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "kv/search/engine/fts/error.h"

namespace search {

inline constexpr std::string_view kPanicPrefix = "panic while calling ffi code: ";
inline constexpr std::string_view kPanicDescription = "internal failure inside the search engine";
inline constexpr std::string_view kKeyNotFound = "key for a document cannot be found";

class SearchError : public std::runtime_error {
 public:
  enum class Kind {
    kLibrary,
    kQueryParse,
    kQuerySyntax,
    kAggParse,
    kInvalidUtf8,
    kKeyNotFound,
    kDocumentParsing,
    kInteriorNul,
    kFacetParse,
    kMessage,
  };
  SearchError(Kind kind, std::string text) : std::runtime_error(std::move(text)), kind_(kind) {}
  static SearchError Library(const fts::FtsError& e) {
    return SearchError(e.kind() == fts::ErrorKind::kFacetParse ? Kind::kFacetParse : Kind::kLibrary,
                       e.what());
  }
  static SearchError InteriorNul(size_t pos) {
    return SearchError(Kind::kInteriorNul,
                       "nul byte found in provided data at position: " + std::to_string(pos));
  }
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The internal-failure message.
std::string PanicMessage();

// Copies the text (a 0 byte replaced by U+FFFD) into a new buffer and stores its address
// through err, when err is not null.
void DeliverError(char** err, std::string_view text);

// Runs body; a failure is delivered through err and `empty` returned.
template <typename R, typename F>
R Guarded(char** err, R empty, F&& body) {
  try {
    return body();
  } catch (const SearchError& e) {
    DeliverError(err, e.what());
  } catch (const fts::FtsError& e) {
    DeliverError(err, e.what());
  } catch (...) {
    DeliverError(err, PanicMessage());
  }
  return empty;
}

template <typename F>
void GuardedVoid(char** err, F&& body) {
  Guarded<int>(err, 0, [&] {
    body();
    return 0;
  });
}

}  // namespace search
