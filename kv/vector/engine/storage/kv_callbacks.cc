/*
 * Appends bytes from the host to an engine buffer, turning a C++ exception into a C string that
 * the host later frees.
 */
#include "kv/vector/engine/storage/kv_callbacks.h"

#include <cstdlib>
#include <cstring>
#include <exception>

#include "kv/vector/engine/codec.h"

namespace {

// Copies the terminator too, and uses malloc to match the free below; null means allocation
// failed.
char* CopyText(const char* text) {
  size_t n = std::strlen(text);
  char* out = static_cast<char*>(std::malloc(n + 1));
  if (out != nullptr) std::memcpy(out, text, n + 1);
  return out;
}

}  // namespace

extern "C" void vector_kv_read_into_push(void* dest, const uint8_t* bytes, uint64_t len,
                                         char** err) {
  try {
    auto* out = static_cast<kv::vector::engine::Bytes*>(dest);
    if (len > 0) out->insert(out->end(), bytes, bytes + len);
  } catch (const std::exception& e) {
    if (err != nullptr) *err = CopyText(e.what());
  }
}

extern "C" void vector_err_buffer_free(char* text) { std::free(text); }
