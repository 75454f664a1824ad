// Helpers for tests that drive the engine through its flat interface.
#pragma once

#include <string>
#include <string_view>

#include "kv/search/engine/search_engine.h"

namespace search::testing {

// An error buffer that releases what it receives.
class ErrBuf {
 public:
  ErrBuf() = default;
  ErrBuf(const ErrBuf&) = delete;
  ErrBuf& operator=(const ErrBuf&) = delete;
  ~ErrBuf() { err_buffer_free(e_); }
  char** ptr() {
    err_buffer_free(e_);
    e_ = nullptr;
    return &e_;
  }
  bool ok() const { return e_ == nullptr; }
  std::string text() const { return e_ ? std::string(e_) : std::string(); }

 private:
  char* e_ = nullptr;
};

inline const uint8_t* U(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
inline uint32_t N(std::string_view s) { return static_cast<uint32_t>(s.size()); }

}  // namespace search::testing
