// KvStore is the host's record store behind one native vector index: the engine reads and
// writes every record it owns through it (via the exported callbacks in handle_table.cc).
// Records are (key, value) byte strings. Uncached forms keep a record out of the host's shared
// byte cache and never consult or fill it.
//
// Implementations must be safe for concurrent use: several engine calls (commands running off
// the key lock and the maintenance loop) reach one store at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/result.h"

namespace kv::vector {

// The result of an exact read: the record's full length (whether or not it fitted the buffer)
// and whether it exists. The bytes are in the front of the buffer only when length <= its size.
struct ReadExactResult {
  int64_t length = 0;
  bool found = false;
};

class KvStore {
 public:
  // Receives a record's bytes, borrowed for the call.
  using ReadFunc = std::function<base::Status(std::string_view bytes)>;

  virtual ~KvStore() = default;

  // Whether the write was accepted (a closed store refuses).
  virtual bool Delete(std::string_view key) = 0;
  virtual base::Result<ReadExactResult> ReadExact(std::string_view key, std::span<uint8_t> buf) = 0;
  // keys: count keys of key_len bytes back to back (key_len > 0). Per key i, found[i] is 0 when
  // absent, 1 when present with exactly value_len bytes (copied to slot i of values), 2 else.
  virtual base::Status ReadExactManyUncached(std::string_view keys, size_t key_len,
                                             size_t value_len, std::span<uint8_t> values,
                                             std::span<uint8_t> found) = 0;
  virtual base::Result<ReadExactResult> ReadExactUncached(std::string_view key,
                                                          std::span<uint8_t> buf) = 0;
  // Passes the record's bytes to fn; the receiver's error ends the read and is returned.
  virtual base::Result<bool> ReadInto(std::string_view key, const ReadFunc& fn) = 0;
  virtual bool Set(std::string_view key, std::string_view value) = 0;
  virtual bool SetUncached(std::string_view key, std::string_view value) = 0;
};

}  // namespace kv::vector
