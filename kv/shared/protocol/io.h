// Byte sources and sinks the protocol layer reads requests from and writes replies to: the
// network server adapts its sockets to them; MemorySource serves tests and benchmarks. A
// source or sink is used by one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace kv::shared::protocol {

// End of data: what a source returns once it has nothing more to give.
const base::Error& ErrEOF();

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads at least one and at most n bytes into dst (n > 0), waiting as needed; ErrEOF at the
  // end of data, another error on failure.
  virtual base::Result<size_t> Read(char* dst, size_t n) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of data; the count written, which is data.size() unless it failed.
  virtual base::Result<size_t> Write(std::string_view data) = 0;
};

// A source over bytes held in memory; optionally hands them out at most `chunk` bytes per read,
// as a slow network would.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string data = {}, size_t chunk = 0)
      : data_(std::move(data)), chunk_(chunk) {}
  base::Result<size_t> Read(char* dst, size_t n) override;
  // Rewinds to the first byte (for benchmarks that replay one buffer).
  void Rewind() { pos_ = 0; }
  void Append(std::string_view more) { data_.append(more); }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// A sink that keeps what was written.
class StringSink final : public ByteSink {
 public:
  base::Result<size_t> Write(std::string_view data) override {
    out.append(data);
    return data.size();
  }
  std::string out;
};

}  // namespace kv::shared::protocol
