#include "kv/store/stream_id.h"

#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <vector>

#include "kv/store/stream_text.h"

namespace kv::store {

namespace {

constexpr std::string_view kTimePartText = "ERR invalid time part of stream id : ";
constexpr std::string_view kSeqPartText = "ERR invalid sequence part of stream id : ";

// The number rule: one or more decimal digits, at most UINT64_MAX. The message quotes the part
// and names the reason, as the errors built on it show it.
bool parsePart(std::string_view s, uint64_t* out, std::string* why) {
  if (s.empty()) {
    *why = streamtext::Cat("parsing \"", s, "\": invalid syntax");
    return false;
  }
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      *why = streamtext::Cat("parsing \"", s, "\": invalid syntax");
      return false;
    }
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (kMaxStreamPart - d) / 10) {
      *why = streamtext::Cat("parsing \"", s, "\": value out of range");
      return false;
    }
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Splits at the first two dashes: the first part, the second (when any) and whether a third
// exists.
struct Parts {
  std::string_view a, b;
  int n = 1;
};
Parts split(std::string_view text) {
  Parts p;
  size_t d = text.find('-');
  if (d == std::string_view::npos) {
    p.a = text;
    return p;
  }
  p.a = text.substr(0, d);
  std::string_view rest = text.substr(d + 1);
  size_t d2 = rest.find('-');
  if (d2 == std::string_view::npos) {
    p.b = rest;
    p.n = 2;
  } else {
    p.b = rest.substr(0, d2);
    p.n = 3;
  }
  return p;
}

// "00" to "99": a disk id is written on every add, two digits per division.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Twenty digits, zero-padded: a 64-bit value has at most twenty. The leading zeros of a small
// value (a sequence, mostly) are filled at once.
void put20(char* out, uint64_t v) {
  int i = 20;
  while (v >= 100) {
    const uint64_t q = v / 100;
    const uint64_t r = v - q * 100;
    i -= 2;
    std::memcpy(out + i, kDigitPairs + 2 * r, 2);
    v = q;
  }
  if (v >= 10) {
    i -= 2;
    std::memcpy(out + i, kDigitPairs + 2 * v, 2);
  } else {
    out[--i] = static_cast<char>('0' + v);
  }
  std::memset(out, '0', static_cast<size_t>(i));
}

std::string_view dropD(std::string_view text) {
  if (!text.empty() && text[0] == 'D') text.remove_prefix(1);
  return text;
}

}  // namespace

namespace {
// "%d-%d" into buf (room for 48), written on the stack first so that the string it goes to is
// sized once; returns its end.
char* writeStreamId(char* buf, uint64_t ms, uint64_t seq) {
  char* at = std::to_chars(buf, buf + 20, ms).ptr;
  *at++ = '-';
  return std::to_chars(at, at + 20, seq).ptr;
}
}  // namespace

std::string FormatStreamId(uint64_t ms, uint64_t seq) {
  char buf[48];
  return std::string(buf, writeStreamId(buf, ms, seq));
}

void AssignStreamId(std::string& out, StreamId id) {
  char buf[48];
  out.assign(buf, writeStreamId(buf, id.ms, id.seq));
}

namespace {
// How many of a part's twenty digits are leading zeros that the reply form drops (at most 19:
// the last digit stays). Eight digits at a time: a part is mostly zeros (a sequence) or has
// seven of them (milliseconds of this century).
size_t droppedZeros(const char* digits) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t kZeros = 0x3030303030303030ULL;
    for (; i < 16; i += 8) {
      uint64_t w;
      std::memcpy(&w, digits + i, sizeof w);
      w ^= kZeros;
      if (w != 0) return i + static_cast<size_t>(__builtin_ctzll(w)) / 8;
    }
  }
  while (i < 19 && digits[i] == '0') ++i;
  return i;
}
}  // namespace

void AssignStreamIdOfDisk(std::string& out, const char* disk) {
  const char* ms = disk + 1;
  const char* seq = disk + 22;
  const size_t a = droppedZeros(ms), b = droppedZeros(seq);
  const size_t ms_len = 20 - a, seq_len = 20 - b;
  const size_t n = ms_len + 1 + seq_len;
  if (out.size() != n) out.resize(n);
  char* p = out.data();
  std::memcpy(p, ms + a, ms_len);
  p[ms_len] = '-';
  std::memcpy(p + ms_len + 1, seq + b, seq_len);
}

void PutDiskStreamId(char* out, uint64_t ms, uint64_t seq) {
  out[0] = 'D';
  put20(out + 1, ms);
  out[21] = '-';
  put20(out + 22, seq);
}

std::string FormatDiskStreamId(uint64_t ms, uint64_t seq) {
  std::string out(kDiskStreamIdLen, 'D');
  PutDiskStreamId(out.data(), ms, seq);
  return out;
}

const std::string& ZeroDiskStreamId() {
  static const std::string zero = FormatDiskStreamId(0, 0);
  return zero;
}

bool DecodeDiskStreamId(std::string_view disk, StreamId* out) {
  if (disk.size() != kDiskStreamIdLen || disk[0] != 'D' || disk[21] != '-') return false;
  std::string why;
  return parsePart(disk.substr(1, 20), &out->ms, &why) &&
         parsePart(disk.substr(22, 20), &out->seq, &why);
}

base::Result<StreamId> ParseStreamId(std::string_view text, uint64_t default_seq) {
  Parts p = split(text);
  if (p.n > 2) return base::Error(std::string(kInvalidStreamIdText));
  StreamId id;
  std::string why;
  if (!parsePart(p.a, &id.ms, &why)) return base::Error(streamtext::Cat(kTimePartText, why));
  if (p.n == 1) {
    id.seq = default_seq;
    return id;
  }
  if (!parsePart(p.b, &id.seq, &why)) return base::Error(streamtext::Cat(kSeqPartText, why));
  return id;
}

base::Result<StreamId> ParseCompleteStreamId(std::string_view text) {
  Parts p = split(text);
  if (p.n != 2) return base::Error(std::string(kInvalidStreamIdText));
  return ParseStreamId(text, 0);
}

base::Result<XAddId> ParseStreamIdForXAdd(std::string_view text) {
  Parts p = split(text);
  XAddId out;
  std::string why;
  if (!parsePart(p.a, &out.id.ms, &why)) return base::Error(streamtext::Cat(kTimePartText, why));
  if (p.n == 1) return out;
  if (p.b == "*") {
    out.auto_seq = true;
    return out;
  }
  if (!parsePart(p.b, &out.id.seq, &why)) return base::Error(streamtext::Cat(kSeqPartText, why));
  return out;
}

base::Result<StreamId> generateId(uint64_t last_ms, uint64_t last_seq, uint64_t now_ms) {
  if (last_ms < now_ms) return StreamId{now_ms, 0};
  if (last_seq < kMaxStreamPart) return StreamId{last_ms, last_seq + 1};
  if (last_ms < kMaxStreamPart) return StreamId{last_ms + 1, 0};
  return base::Error(std::string(kStreamIdExhaustedText));
}

base::Result<StreamId> generateId(uint64_t last_ms, uint64_t last_seq) {
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  return generateId(last_ms, last_seq, static_cast<uint64_t>(now < 0 ? 0 : now));
}

base::Result<std::string> NextDiskStreamId(std::string_view text, uint64_t default_seq) {
  ZV_ASSIGN_OR_RETURN(StreamId id, ParseStreamId(dropD(text), default_seq));
  if (id.seq < kMaxStreamPart) return FormatDiskStreamId(id.ms, id.seq + 1);
  if (id.ms < kMaxStreamPart) return FormatDiskStreamId(id.ms + 1, 0);
  return std::string(kPastLastStreamId);
}

base::Result<std::string> PreviousDiskStreamId(std::string_view text, uint64_t default_seq) {
  ZV_ASSIGN_OR_RETURN(StreamId id, ParseStreamId(dropD(text), default_seq));
  if (id.ms == 0 && id.seq == 0) return std::string(kNoStreamId);
  if (id.seq == 0) return FormatDiskStreamId(id.ms - 1, kMaxStreamPart);
  return FormatDiskStreamId(id.ms, id.seq - 1);
}

base::Result<std::string> DiskStreamIdToResponseStreamId(std::string_view disk) {
  if (disk.empty()) return base::Error(std::string(kEmptyDiskStreamIdText));
  StreamId id;
  if (DecodeDiskStreamId(disk, &id)) return FormatStreamId(id);
  auto r = ParseCompleteStreamId(disk.substr(1));
  if (!r.ok()) return r.error();
  return FormatStreamId(*r);
}

base::Result<std::string> StreamIdToDiskStreamId(std::string_view reply) {
  ZV_ASSIGN_OR_RETURN(StreamId id, ParseCompleteStreamId(reply));
  return FormatDiskStreamId(id);
}

std::ostream& operator<<(std::ostream& os, const StreamIdText& t) { return os << t.view(); }

}  // namespace kv::store
