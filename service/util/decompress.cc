/*
 * Decodes HTTP bodies with zlib, brotli and zstd under a common output limit. DecompressEncoding
 * picks the decoder by name; each decoder is handed the whole body at the start and loops, filling
 * a stack buffer of at most kChunk bytes and appending it to the result, until the stream ends,
 * fails or the limit is reached. Because the entire input is there from the start, a decoder that
 * wants more means a cut-off body. Scope guards free the decoder state on the return paths.
 */
#include "service/util/decompress.h"

#include <brotli/decode.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "base/scope_guard.h"

namespace zolvex::util {

namespace {

constexpr size_t kChunk = 64 * 1024;
// The largest zstd window HTTP content coding allows (8 MiB).
constexpr int kZstdWindowLogMax = 23;

base::Error DecompressError(const std::string& cause) {
  return base::Error("failed to decompress data", base::Error(cause));
}

const base::Error& UnexpectedEof() {
  static const base::Error* const e = new base::Error("unexpected EOF");
  return *e;
}

// Needs out.size() < limit, as the loops check, or the unsigned subtraction would wrap. With a
// limit of 100000 and 65536 bytes out, the next piece is 34464 bytes.
size_t Room(const std::string& out, int64_t limit) {
  return std::min(kChunk, static_cast<size_t>(limit) - out.size());
}

// gzip (windowBits 15 + 16) or raw DEFLATE (windowBits -15) through zlib.
base::Result<std::string> Inflate(std::string_view body, int64_t limit, bool gzip) {
  if (gzip) {
    // These checks come before the limit test, so a bad header is an error even with a limit of 0.
    // Ten bytes is the fixed part of a gzip header.
    if (body.empty()) return base::Error("failed to create gzip reader", base::Error("EOF"));
    if (body.size() < 10) return base::Error("failed to create gzip reader", UnexpectedEof());
    if (static_cast<unsigned char>(body[0]) != 0x1f ||
        static_cast<unsigned char>(body[1]) != 0x8b || body[2] != 8) {
      return base::Error("failed to create gzip reader", base::Error("gzip: invalid header"));
    }
  }
  std::string out;
  if (limit <= 0) return out;
  z_stream zs{};
  if (inflateInit2(&zs, gzip ? 15 + 16 : -15) != Z_OK) {
    return DecompressError(zs.msg != nullptr ? zs.msg : "zlib initialisation failed");
  }
  base::ScopeGuard end([&] { inflateEnd(&zs); });
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  zs.avail_in = static_cast<uInt>(body.size());
  char buf[kChunk];
  while (static_cast<int64_t>(out.size()) < limit) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = static_cast<uInt>(Room(out, limit));
    uInt room = zs.avail_out;
    int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, room - zs.avail_out);
    if (rc == Z_STREAM_END) {
      // Bytes after a raw DEFLATE stream are ignored; after a gzip member they must start another
      // one.
      if (!gzip || zs.avail_in == 0) return out;
      // Another gzip member follows (multi-member files are one stream).
      if (zs.avail_in < 2 || zs.next_in[0] != 0x1f || zs.next_in[1] != 0x8b) {
        return DecompressError("gzip: invalid header");
      }
      // Readies the decoder for the next member but leaves next_in and avail_in where they are;
      // the output keeps growing under the same limit.
      inflateReset(&zs);
      continue;
    }
    // A cut-off stream may first return Z_OK with its input used up; the next call can make no
    // progress and gives Z_BUF_ERROR.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0)
      return base::Error("failed to decompress data", UnexpectedEof());
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      return DecompressError(zs.msg != nullptr ? zs.msg : "invalid data");
    }
  }
  return out;
}

base::Result<std::string> Brotli(std::string_view body, int64_t limit) {
  std::string out;
  if (limit <= 0) return out;
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (s == nullptr) return DecompressError("brotli: out of memory");
  base::ScopeGuard end([&] { BrotliDecoderDestroyInstance(s); });
  size_t avail_in = body.size();
  const uint8_t* next_in = reinterpret_cast<const uint8_t*>(body.data());
  uint8_t buf[kChunk];
  while (static_cast<int64_t>(out.size()) < limit) {
    size_t room = Room(out, limit);
    size_t avail_out = room;
    uint8_t* next_out = buf;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(s, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), room - avail_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      // The body was passed in full, so nothing more can come; an empty body ends here as well.
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        return base::Error("failed to decompress data", UnexpectedEof());
      case BROTLI_DECODER_RESULT_ERROR:
        return DecompressError(std::string("brotli: ") +
                               BrotliDecoderErrorString(BrotliDecoderGetErrorCode(s)));
    }
  }
  return out;
}

base::Result<std::string> Zstd(std::string_view body, int64_t limit) {
  ZSTD_DCtx* d = ZSTD_createDCtx();
  if (d == nullptr)
    return base::Error("failed to create zstd reader", base::Error("out of memory"));
  base::ScopeGuard end([&] { ZSTD_freeDCtx(d); });
  size_t rc = ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kZstdWindowLogMax);
  if (ZSTD_isError(rc)) {
    return base::Error("failed to create zstd reader", base::Error(ZSTD_getErrorName(rc)));
  }
  std::string out;
  if (limit <= 0) return out;
  ZSTD_inBuffer in{body.data(), body.size(), 0};
  char buf[kChunk];
  size_t last = 0;  // 0: at a frame boundary
  while (static_cast<int64_t>(out.size()) < limit) {
    // Input may end at a frame boundary only, and several frames in a row decode as one output. An
    // empty body gives an empty result, as last starts at 0.
    if (in.pos == in.size && last == 0) return out;
    ZSTD_outBuffer o{buf, Room(out, limit), 0};
    last = ZSTD_decompressStream(d, &o, &in);
    if (ZSTD_isError(last)) return DecompressError(std::string("zstd: ") + ZSTD_getErrorName(last));
    out.append(buf, o.pos);
    // Input used up mid-frame, with nothing more coming out: the body was cut short.
    if (in.pos == in.size && last != 0 && o.pos < o.size) {
      return base::Error("failed to decompress data", UnexpectedEof());
    }
  }
  return out;
}

}  // namespace

namespace internal {
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads b for the whole length of a.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace internal

base::Result<std::string> DecompressEncoding(std::string_view body,
                                             std::string_view content_encoding, int64_t limit) {
  using internal::EqualsIgnoreCase;
  // The limit does not apply here: a 5000-byte body comes back whole even with a limit of 10.
  if (content_encoding.empty() || EqualsIgnoreCase(content_encoding, "identity")) {
    return std::string(body);
  }
  if (EqualsIgnoreCase(content_encoding, "br")) return Brotli(body, limit);
  if (EqualsIgnoreCase(content_encoding, "gzip")) return Inflate(body, limit, true);
  if (EqualsIgnoreCase(content_encoding, "zstd")) return Zstd(body, limit);
  if (EqualsIgnoreCase(content_encoding, "deflate")) return Inflate(body, limit, false);
  return base::Error("unsupported Content-Encoding: " + std::string(content_encoding));
}

}  // namespace zolvex::util
