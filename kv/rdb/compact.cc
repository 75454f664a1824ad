/*
 * Decodes packed container strings entry by entry and passes the contents to callbacks. Ziplists
 * and listpacks share walkEntries, which collects entries into groups and differs only in the
 * entry reader and error text it is given; intsets and zipmaps have loops of their own. Each
 * walker advances a single MemoryBuffer, so fields must be read in stored order, including those
 * whose value is not used. An error from the buffer or the callback stops the walk at once, after
 * earlier entries have already been handed on.
 */
#include "kv/rdb/compact.h"

#include <string>
#include <vector>

namespace kv::rdb {

namespace {

base::Error err(std::string_view text) { return base::Error(std::string(text)); }

template <typename T>
base::Result<T> le(MemoryBuffer& b, size_t n) {
  ZV_ASSIGN_OR_RETURN(std::string_view v, b.Get(n));
  T out = 0;
  // Runs from the last byte to the first, so the first ends up lowest: bytes 34 12 (hex) give
  // 0x1234.
  for (size_t i = n; i-- > 0;) out = (out << 8) | static_cast<uint8_t>(v[i]);
  return out;
}

// Sign-extends the low `bits` bits.
int64_t signExtend(uint64_t v, int bits) {
  // Flipping the sign bit and subtracting it spreads the sign upward: for 8 bits, 0xFF ^ 0x80 =
  // 0x7F, and 0x7F - 0x80 = -1. Width 64 has its own mask because shifting a 64-bit value by 64 is
  // undefined.
  uint64_t m = uint64_t{1} << (bits - 1);
  v &= (bits == 64) ? ~uint64_t{0} : ((uint64_t{1} << bits) - 1);
  return static_cast<int64_t>((v ^ m) - m);
}

Str intText(int64_t v) { return Str(std::to_string(v)); }

// Bytes taken by a listpack entry's trailing length, given the entry's size. Beyond the first step
// the limits are strict: 16382 takes two bytes, 16383 takes three. Changing a limit would misplace
// each entry that follows one of that size.
size_t backLenSize(uint64_t s) {
  if (s <= 127) return 1;
  if (s < 16383) return 2;
  if (s < 2097151) return 3;
  if (s < 268435455) return 4;
  return 5;
}

// The shared count-and-end rule of ziplists and listpacks: with a given count, groups are read
// while fewer entries than the count have been read, and the end byte must follow; without one
// (0xFFFF), the end byte is recognised where a group begins.
template <typename EntryFn>
base::Status walkEntries(MemoryBuffer& b, uint16_t count, int group, std::string_view end_text,
                         EntryFn read_entry, const GroupFn& fn, uint64_t* groups) {
  // One vector serves all groups and is overwritten by the next, so the callback must not keep the
  // span.
  std::vector<Str> g(static_cast<size_t>(group));
  uint64_t read = 0, handed = 0;
  bool counted = count != 0xFFFF;
  while (true) {
    if (counted && read >= count) break;
    for (int i = 0; i < group; ++i) {
      bool end = false;
      ZV_ASSIGN_OR_RETURN(Str s, read_entry(b, &end));
      if (end) {
        // The end byte is a normal finish only without a count and at a group's start. With count
        // 3 and groups of 2, a second group begins after two entries, and an end byte in its
        // second slot is an error.
        if (!counted && i == 0) {
          if (groups) *groups = handed;
          return base::Ok();
        }
        return err(end_text);
      }
      g[static_cast<size_t>(i)] = std::move(s);
      ++read;
    }
    ZV_RETURN_IF_ERROR(fn(std::span<const Str>(g)));
    ++handed;
  }
  ZV_ASSIGN_OR_RETURN(std::string_view last, b.Get(1));
  if (static_cast<uint8_t>(last[0]) != 0xFF) return err(end_text);
  if (groups) *groups = handed;
  return base::Ok();
}

}  // namespace

// An entry is the previous entry's length, an encoding byte, then the data. The top two bits of
// the encoding byte select a string length form; both set means an integer.
base::Result<Str> ReadZiplistEntry(MemoryBuffer& b, bool* end) {
  ZV_ASSIGN_OR_RETURN(std::string_view prev, b.Get(1));
  uint8_t p = static_cast<uint8_t>(prev[0]);
  if (p == 0xFF) {
    *end = true;
    return Str();
  }
  // The previous length serves backward walking, so it is skipped: one byte, or 0xFE followed by
  // four more.
  if (p == 0xFE) ZV_RETURN_IF_ERROR(b.Get(4));
  ZV_ASSIGN_OR_RETURN(std::string_view enc, b.Get(1));
  uint8_t e = static_cast<uint8_t>(enc[0]);
  uint64_t len = 0;
  switch (e >> 6) {
    case 0:
      len = e & 0x3F;
      break;
    case 1: {
      ZV_ASSIGN_OR_RETURN(std::string_view n, b.Get(1));
      // String lengths are big-endian, unlike the integers below: bytes 41 02 (hex) give (1 << 8)
      // | 2 = 258.
      len = (static_cast<uint64_t>(e & 0x3F) << 8) | static_cast<uint8_t>(n[0]);
      break;
    }
    case 2: {
      ZV_ASSIGN_OR_RETURN(std::string_view n, b.Get(4));
      for (char c : n) len = (len << 8) | static_cast<uint8_t>(c);
      break;
    }
    default:
      switch (e) {
        case 0xC0: {
          ZV_ASSIGN_OR_RETURN(uint64_t v, le<uint64_t>(b, 2));
          return intText(signExtend(v, 16));
        }
        case 0xD0: {
          ZV_ASSIGN_OR_RETURN(uint64_t v, le<uint64_t>(b, 4));
          return intText(signExtend(v, 32));
        }
        case 0xE0: {
          ZV_ASSIGN_OR_RETURN(uint64_t v, le<uint64_t>(b, 8));
          return intText(static_cast<int64_t>(v));
        }
        case 0xF0: {
          ZV_ASSIGN_OR_RETURN(uint64_t v, le<uint64_t>(b, 3));
          return intText(signExtend(v, 24));
        }
        case 0xFE: {
          ZV_ASSIGN_OR_RETURN(uint64_t v, le<uint64_t>(b, 1));
          return intText(signExtend(v, 8));
        }
        default:
          // Small values sit in the encoding byte itself. The cast wraps modulo 256, so 0xF1 + 15
          // gives 0 and 0xFD + 15 gives 12.
          return intText(static_cast<uint8_t>(e + 15));
      }
  }
  ZV_ASSIGN_OR_RETURN(std::string_view s, b.Get(len));
  return Str(s);
}

base::Result<Str> ReadListpackEntry(MemoryBuffer& b, bool* end) {
  ZV_ASSIGN_OR_RETURN(std::string_view first, b.Get(1));
  uint8_t c = static_cast<uint8_t>(first[0]);
  if (c == 0xFF) {
    *end = true;
    return Str();
  }
  // Each entry ends with its own length, which must be skipped to reach the next one. Integer
  // entries take at most nine bytes before it, so one byte holds it.
  auto intEntry = [&](int64_t v) -> base::Result<Str> {
    ZV_RETURN_IF_ERROR(b.Get(1));
    return intText(v);
  };
  if (c <= 0x7F) return intEntry(c);
  uint64_t len = 0, size = 0;
  if (c >= 0x80 && c <= 0xBF) {
    len = c & 0x3F;
    // size counts the header bytes as well as the text, because the trailing length covers both.
    // With a two-byte header, 125 bytes of text give 127 and a one-byte trailer; 126 give 128 and
    // a two-byte one.
    size = len + 1;
  } else if (c >= 0xC0 && c <= 0xDF) {
    ZV_ASSIGN_OR_RETURN(std::string_view n, b.Get(1));
    uint64_t v = (static_cast<uint64_t>(c & 0x1F) << 8) | static_cast<uint8_t>(n[0]);
    // Thirteen bits, five of them from the first byte: DF FF (hex) gives 0x1FFF, which is -1.
    return intEntry(signExtend(v, 13));
  } else if (c >= 0xE0 && c <= 0xEF) {
    ZV_ASSIGN_OR_RETURN(std::string_view n, b.Get(1));
    len = (static_cast<uint64_t>(c & 0x0F) << 8) | static_cast<uint8_t>(n[0]);
    size = len + 2;
  } else {
    switch (c) {
      case 0xF0: {
        ZV_ASSIGN_OR_RETURN(uint64_t v, le<uint64_t>(b, 4));
        len = v;
        size = len + 5;
        break;
      }
      case 0xF1: {
        ZV_ASSIGN_OR_RETURN(uint64_t v, le<uint64_t>(b, 2));
        return intEntry(signExtend(v, 16));
      }
      case 0xF2: {
        ZV_ASSIGN_OR_RETURN(uint64_t v, le<uint64_t>(b, 3));
        return intEntry(signExtend(v, 24));
      }
      case 0xF3: {
        ZV_ASSIGN_OR_RETURN(uint64_t v, le<uint64_t>(b, 4));
        return intEntry(signExtend(v, 32));
      }
      case 0xF4: {
        ZV_ASSIGN_OR_RETURN(uint64_t v, le<uint64_t>(b, 8));
        return intEntry(static_cast<int64_t>(v));
      }
      default:
        return err(kErrListpackEncoding);
    }
  }
  ZV_ASSIGN_OR_RETURN(std::string_view s, b.Get(len));
  ZV_RETURN_IF_ERROR(b.Get(backLenSize(size)));
  return Str(s);
}

base::Status WalkZiplist(std::string_view bytes, int group, const GroupFn& fn, uint64_t* groups) {
  MemoryBuffer b(bytes);
  // Skips the total size and the tail offset, four bytes each; the entry count comes next.
  ZV_RETURN_IF_ERROR(b.Get(8));
  ZV_ASSIGN_OR_RETURN(uint64_t count, le<uint64_t>(b, 2));
  return walkEntries(b, static_cast<uint16_t>(count), group, kErrZiplistEnd, ReadZiplistEntry, fn,
                     groups);
}

base::Status WalkListpack(std::string_view bytes, int group, const GroupFn& fn, uint64_t* groups) {
  MemoryBuffer b(bytes);
  // A listpack header has only the total size before the count, with no tail offset.
  ZV_RETURN_IF_ERROR(b.Get(4));
  ZV_ASSIGN_OR_RETURN(uint64_t count, le<uint64_t>(b, 2));
  return walkEntries(b, static_cast<uint16_t>(count), group, kErrListpackEnd, ReadListpackEntry, fn,
                     groups);
}

base::Status WalkIntset(std::string_view bytes, const ValueHandler::ElementFn& fn) {
  MemoryBuffer b(bytes);
  ZV_ASSIGN_OR_RETURN(uint64_t width, le<uint64_t>(b, 4));
  ZV_ASSIGN_OR_RETURN(uint64_t count, le<uint64_t>(b, 4));
  // Members ascend strictly: an intset out of order (or with a member twice) is no intset.
  int64_t previous = 0;
  for (uint64_t i = 0; i < count; ++i) {
    // The width sets both the bytes read and the sign bit's position, so other values must stop
    // here.
    if (width != 2 && width != 4 && width != 8) return err(kErrIntsetEncoding);
    ZV_ASSIGN_OR_RETURN(uint64_t v, le<uint64_t>(b, width));
    const int64_t member = signExtend(v, static_cast<int>(width * 8));
    // The first member is exempt because previous starts at 0, which would otherwise refuse a set
    // beginning with -5.
    if (i > 0 && member <= previous) return err(kErrBadDataFormat);
    previous = member;
    std::string t = std::to_string(member);
    ZV_RETURN_IF_ERROR(fn(t));
  }
  return base::Ok();
}

base::Status WalkZipmap(std::string_view bytes, const ValueHandler::PairFn& fn) {
  MemoryBuffer b(bytes);
  ZV_ASSIGN_OR_RETURN(std::string_view cb, b.Get(1));
  uint8_t c = static_cast<uint8_t>(cb[0]);
  // A first byte of 254 or 255 can't state the count, so the walk then runs until an end byte
  // stands where a key length would.
  bool counted = c < 254;
  // A zipmap length: one byte up to 253, or 254 and 4 bytes; 255 is the end byte.
  auto readLen = [&](bool* end) -> base::Result<uint64_t> {
    ZV_ASSIGN_OR_RETURN(std::string_view l, b.Get(1));
    uint8_t v = static_cast<uint8_t>(l[0]);
    if (v == 255) {
      *end = true;
      return uint64_t{0};
    }
    if (v < 254) return uint64_t{v};
    return le<uint64_t>(b, 4);
  };
  for (uint64_t n = 0;; ++n) {
    if (counted && n == c) break;
    bool end = false;
    ZV_ASSIGN_OR_RETURN(uint64_t klen, readLen(&end));
    if (end) {
      if (counted) return err(kErrZipmapEnd);
      return base::Ok();
    }
    ZV_ASSIGN_OR_RETURN(std::string_view k, b.Get(klen));
    ZV_ASSIGN_OR_RETURN(uint64_t vlen, readLen(&end));
    // A key without a value is an error whether or not the count is known.
    if (end) return err(kErrZipmapEnd);
    ZV_ASSIGN_OR_RETURN(std::string_view freeb, b.Get(1));
    ZV_ASSIGN_OR_RETURN(std::string_view v, b.Get(vlen));
    // The byte read before the value says how many unused bytes follow it; they must be passed
    // over to reach the next key.
    ZV_RETURN_IF_ERROR(b.Get(static_cast<uint8_t>(freeb[0])));
    ZV_RETURN_IF_ERROR(fn(k, v));
  }
  ZV_ASSIGN_OR_RETURN(std::string_view last, b.Get(1));
  if (static_cast<uint8_t>(last[0]) != 255) return err(kErrZipmapEnd);
  return base::Ok();
}

}  // namespace kv::rdb
