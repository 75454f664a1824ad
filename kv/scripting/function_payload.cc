// The function payload's framing.
#include "kv/scripting/function_payload.h"

#include <liblzf/lzf.h>

#include "absl/strings/str_cat.h"

namespace kv::scripting::rdbpayload {

namespace {
// Entry i is what remains of the byte i after eight single-bit steps of the reflected CRC, which
// lets Crc64 take a whole byte per lookup.
struct Table {
  uint64_t t[256];
  Table() {
    constexpr uint64_t kPoly = 0x95AC9329AC4BC9B5ull;  // 0xad93d23594c935a9 reflected
    for (uint64_t i = 0; i < 256; ++i) {
      uint64_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[i] = c;
    }
  }
};

// Reads n bytes, lowest first: 2C 01 gives 300. It doesn't check the range, so callers make sure
// that at + n lies within b. The cast to unsigned char keeps bytes from 0x80 up from being
// sign-extended over the rest of v.
uint64_t le(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

uint64_t be(std::string_view b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// A cursor over the payload body. pos stays at or below b.size(), so the remaining room is tested
// as b.size() - pos < n, which can't wrap the way pos + n could with a huge length from the input.
struct Reader {
  std::string_view b;
  size_t pos = 0;

  base::Result<uint64_t> length(bool* special) {
    *special = false;
    if (pos >= b.size()) return base::Error("unexpected EOF");
    unsigned char c = b[pos++];
    // The top two bits choose the form: 00 holds the length in the other six bits, 01 adds a
    // second byte for 14 bits, and 10 announces a big-endian length of 4 or 8 bytes. With 11 the
    // low six bits are no length but the number of a string encoding, which special reports. For
    // example, 41 2C gives 300.
    switch (c >> 6) {
      case 0:
        return c & 0x3F;
      case 1:
        if (pos >= b.size()) return base::Error("unexpected EOF");
        return (static_cast<uint64_t>(c & 0x3F) << 8) | static_cast<unsigned char>(b[pos++]);
      case 2:
        if (c == 0x80 || c == 0x81) {
          size_t n = c == 0x80 ? 4 : 8;
          if (b.size() - pos < n) return base::Error("unexpected EOF");
          uint64_t v = be(b, pos, static_cast<int>(n));
          pos += n;
          return v;
        }
        return base::Error("unexpected length encoding");
      default:
        *special = true;
        return c & 0x3F;
    }
  }

  base::Result<std::string> string() {
    bool special;
    ZV_ASSIGN_OR_RETURN(uint64_t n, length(&special));
    if (!special) {
      if (b.size() - pos < n) return base::Error("unexpected EOF");
      std::string s(b.substr(pos, n));
      pos += n;
      return s;
    }
    auto integer = [&](int bytes) -> base::Result<std::string> {
      if (b.size() - pos < static_cast<size_t>(bytes)) return base::Error("unexpected EOF");
      uint64_t v = le(b, pos, bytes);
      pos += bytes;
      // The narrow cast restores the sign, so the single byte FF becomes the text "-1".
      int64_t s = bytes == 1   ? static_cast<int8_t>(v)
                  : bytes == 2 ? static_cast<int16_t>(v)
                               : static_cast<int32_t>(v);
      return std::to_string(s);
    };
    switch (n) {
      case 0:
        return integer(1);
      case 1:
        return integer(2);
      case 2:
        return integer(4);
      // The compressed form holds the compressed length, the plain length and then the LZF bytes.
      // The decompressor has to produce exactly the announced plain length.
      case 3: {
        bool sp;
        ZV_ASSIGN_OR_RETURN(uint64_t clen, length(&sp));
        ZV_ASSIGN_OR_RETURN(uint64_t ulen, length(&sp));
        if (b.size() - pos < clen) return base::Error("unexpected EOF");
        std::string out(ulen, '\0');
        unsigned got = lzf_decompress(b.data() + pos, static_cast<unsigned>(clen), out.data(),
                                      static_cast<unsigned>(ulen));
        pos += clen;
        if (got != ulen) return base::Error("invalid LZF compressed string");
        return out;
      }
      default:
        return base::Error("unexpected string encoding");
    }
  }
};
}  // namespace

uint64_t Crc64(uint64_t crc, std::string_view bytes) {
  // The table is built on the first call, and the language makes that initialisation thread-safe.
  // As there is no final inversion, a checksum can be continued by passing the previous result as
  // crc, and empty input returns crc unchanged.
  static const Table table;
  for (unsigned char c : bytes) crc = table.t[(crc ^ c) & 0xFF] ^ (crc >> 8);
  return crc;
}

base::Status Writer::put(std::string_view bytes) {
  // The limit is tested before the buffer is touched, so a refused piece leaves it as it was.
  // Pieces written earlier stay, and a failed WriteLibrary can therefore leave an opcode or a
  // length without its code.
  if (buf_.size() + bytes.size() > limit_) return base::Error(std::string(kExceededLimit));
  if (buf_.size() + bytes.size() > buf_.capacity()) {
    // Capacity at least doubles, or jumps to the needed size if that is larger, but the request is
    // capped at limit_.
    buf_.reserve(std::min(limit_, std::max(buf_.capacity() * 2, buf_.size() + bytes.size())));
  }
  buf_.append(bytes);
  return base::Ok();
}

// Picks the shortest form that Reader::length can read back: 63 takes one byte, 300 becomes 41 2C,
// and 16384 is the first to need the five-byte form.
base::Status Writer::putLength(uint64_t n) {
  char b[9];
  if (n < 64) {
    b[0] = static_cast<char>(n);
    return put(std::string_view(b, 1));
  }
  if (n < 16384) {
    b[0] = static_cast<char>(0x40 | (n >> 8));
    b[1] = static_cast<char>(n);
    return put(std::string_view(b, 2));
  }
  if (n <= 0xFFFFFFFFull) {
    b[0] = static_cast<char>(0x80);
    for (int i = 0; i < 4; ++i) b[1 + i] = static_cast<char>(n >> (24 - 8 * i));
    return put(std::string_view(b, 5));
  }
  b[0] = static_cast<char>(0x81);
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<char>(n >> (56 - 8 * i));
  return put(std::string_view(b, 9));
}

base::Status Writer::WriteLibrary(std::string_view code) {
  char op = static_cast<char>(kOpFunction2);
  ZV_RETURN_IF_ERROR(put(std::string_view(&op, 1)));
  ZV_RETURN_IF_ERROR(putLength(code.size()));
  return put(code);
}

// Has to be the last write: the checksum covers the whole buffer, including the two version bytes
// just added.
base::Status Writer::WriteChecksum(uint16_t version) {
  char v[2] = {static_cast<char>(version & 0xFF), static_cast<char>(version >> 8)};
  ZV_RETURN_IF_ERROR(put(std::string_view(v, 2)));
  uint64_t crc = Crc64(0, buf_);
  char c[8];
  for (int i = 0; i < 8; ++i) c[i] = static_cast<char>(crc >> (8 * i));
  return put(std::string_view(c, 8));
}

base::Status VerifyValueChecksum(std::string_view payload) {
  size_t n = payload.size();
  if (n < 10) return base::Error("unexpected EOF");
  // The version is judged before the checksum, so a payload that fails both tests reports its
  // version.
  uint64_t version = le(payload, n - 10, 2);
  if (version >= 16) {
    return base::Error(absl::StrCat("RDB version ", version, " is not supported by Nelvora"));
  }
  if (le(payload, n - 8, 8) != Crc64(0, payload.substr(0, n - 8))) {
    return base::Error("invalid CRC value for the payload");
  }
  return base::Ok();
}

// Calls step once per library in payload order and stops at the first error, its own or one
// returned by step. Libraries handed over before that aren't taken back here, and an empty body
// succeeds without a call.
base::Status ReadFunctions(std::string_view body,
                           const std::function<base::Status(std::string_view code)>& step) {
  Reader r{body};
  while (r.pos < body.size()) {
    unsigned char op = body[r.pos++];
    if (op == kOpFunctionPreRelease) {
      return base::Error("pre-release function format is not supported");
    }
    if (op != kOpFunction2)
      return base::Error(absl::StrCat("unexpected opcode ", op, " in function payload"));
    ZV_ASSIGN_OR_RETURN(std::string code, r.string());
    ZV_RETURN_IF_ERROR(step(code));
  }
  return base::Ok();
}

}  // namespace kv::scripting::rdbpayload
