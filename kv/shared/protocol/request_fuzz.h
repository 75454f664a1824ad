// CheckRequestStream is the property the request reader must hold for any byte stream, shared
// by the libFuzzer target (reader_fuzz.cc, clang only) and the bounded random-mutation test
// that every build runs (reader_fuzz_test.cc). It aborts on a violation, so both tools report
// the failing input.
//
// The stream is read as a run of requests twice: once with every byte available at once (the
// in-buffer fast path) and once delivered a byte at a time (the general path). Both readings
// must agree request for request, and each result must be well formed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kv/shared/protocol/reader.h"

namespace kv::shared::protocol {

namespace fuzz {

inline void Require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "request reader property violated: %s\n", what);
  std::abort();
}

struct Outcome {
  bool ok = false;
  int kind = 0;  // 0 ok, 1 too large, 2 invalid, 3 other (end of input)
  std::vector<std::string> args;
  int64_t size = 0;
  bool operator==(const Outcome&) const = default;
};

inline std::vector<Outcome> ReadAll(std::string_view bytes, size_t chunk, bool authenticated,
                                    int64_t limit) {
  MemorySource src(std::string(bytes), chunk);
  Reader reader(&src, Reader::kMinBufferSize);
  std::vector<Outcome> out;
  Request req;
  for (int i = 0; i < 64; ++i) {
    base::Status st = ReadRequest(reader, limit, authenticated, nullptr, &req);
    Outcome o;
    o.ok = st.ok();
    o.size = req.size;
    Require(req.size >= 0, "negative request size");
    if (st.ok()) {
      Require(!req.args.empty(), "a request without arguments");
      int64_t sum = 0;
      for (const auto& a : req.args) sum += static_cast<int64_t>(a.size());
      Require(sum <= req.size, "arguments larger than the request");
      o.args = req.args;
    } else {
      Require(req.args.empty(), "arguments kept after a failure");
      o.kind = st.error().Is(ErrTooLargeRequest()) ? 1 : st.error().Is(ErrInvalidRequest()) ? 2 : 3;
    }
    out.push_back(std::move(o));
    if (!st.ok()) break;
  }
  return out;
}

}  // namespace fuzz

// The first byte chooses authentication and the request-size limit; the rest is the stream.
inline void CheckRequestStream(const uint8_t* data, size_t size) {
  if (size == 0) return;
  const uint8_t mode = data[0];
  const bool authenticated = (mode & 1) != 0;
  static constexpr int64_t kLimits[] = {Reader::kNoLimit, Reader::kDefaultLimit, 1024, 64};
  const int64_t limit = kLimits[(mode >> 1) & 3];
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto whole = fuzz::ReadAll(bytes, 0, authenticated, limit);
  auto piecewise = fuzz::ReadAll(bytes, 1, authenticated, limit);
  fuzz::Require(whole == piecewise, "buffered and piecewise readings differ");
}

}  // namespace kv::shared::protocol
