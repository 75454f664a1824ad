/*
 * Builds the internal-failure text and passes error texts out as malloc'ed C strings, which are
 * released through err_buffer_free.
 */
#include "kv/search/engine/error.h"

#include <cstdlib>
#include <cstring>

namespace search {

std::string PanicMessage() {
  std::string m(kPanicPrefix);
  m += kPanicDescription;
  return m;
}

void DeliverError(char** err, std::string_view text) {
  if (err == nullptr) return;
  std::string clean;
  clean.reserve(text.size() + 1);
  for (char c : text) {
    if (c == '\0') {
      // A 0 byte would end the C string early, so U+FFFD goes in as three bytes.
      clean += "\xEF\xBF\xBD";
    } else {
      clean.push_back(c);
    }
  }
  char* buf = static_cast<char*>(std::malloc(clean.size() + 1));
  if (buf == nullptr) return;
  std::memcpy(buf, clean.data(), clean.size());
  buf[clean.size()] = '\0';
  *err = buf;
}

}  // namespace search

extern "C" void err_buffer_free(char* message) { std::free(message); }
