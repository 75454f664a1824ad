/*
 * Reads hash payloads of six types and writes two of them. ReadHashObject picks a callback from
 * the ValueHandler, with or without expiry, and passes it one field at a time while the bytes are
 * decoded; an error from the callback or the reader ends the walk. Fields handed on before an
 * error are not taken back.
 */
#include "kv/rdb/hash.h"

#include <algorithm>
#include <limits>
#include <string>

#include "kv/rdb/compact.h"
#include "kv/rdb/format.h"
#include "kv/rdb/reader.h"

namespace kv::rdb {

namespace {

// A time point counts nanoseconds: milliseconds beyond its range (some 292 years from 1970)
// are held at its ends, which no clock reaches.
constexpr int64_t kMaxMillis = std::numeric_limits<int64_t>::max() / 1000000;

// 0 (no expiry) stays the zero time; anything else is that Unix millisecond.
TimePoint expiryAt(int64_t ms) {
  if (ms == 0) return TimePoint();
  // The clamp must come before the conversion, as turning milliseconds into nanoseconds multiplies
  // by 1000000 and would overflow.
  return TimePoint(std::chrono::milliseconds(std::clamp(ms, -kMaxMillis, kMaxMillis)));
}

// Expects the reader just behind the type byte, at the 8-byte base time. With base 1000 an offset
// of 1 gives 1000 + 1 - 1 = 1000 ms.
base::Status readFieldByField(ValueReader& r, const ValueHandler::HashExpFn& fn) {
  ZV_ASSIGN_OR_RETURN(uint64_t base, r.ReadUint64());
  ZV_ASSIGN_OR_RETURN(uint64_t n, r.ReadCount(3));
  for (uint64_t i = 0; i < n; ++i) {
    ZV_ASSIGN_OR_RETURN(uint64_t t, r.ReadLen());
    ZV_ASSIGN_OR_RETURN(Str field, r.ReadString());
    ZV_ASSIGN_OR_RETURN(Str value, r.ReadString());
    // The offset is the expiry plus 1, so that 0 can mean none (64-bit wrap-around).
    const int64_t ms = t == 0 ? 0 : static_cast<int64_t>(base + t - 1);
    ZV_RETURN_IF_ERROR(fn(field.view(), value.view(), expiryAt(ms)));
  }
  return base::Ok();
}

}  // namespace

// The callback is requested before the body is read, so the handler hears of the key even when the
// hash has no fields.
base::Status ReadHashObject(ValueReader& r, uint8_t type, std::string_view key, ValueHandler& h) {
  if (type == kTypeHashMetadata || type == kTypeHashListpackEx) {
    ValueHandler::HashExpFn fn = h.HashWithExpEntryHandler(key);
    if (type == kTypeHashMetadata) return readFieldByField(r, fn);
    ZV_RETURN_IF_ERROR(r.ReadUint64());  // a time the triples do not use
    ZV_ASSIGN_OR_RETURN(Str lp, r.ReadString());
    return WalkListpack(
        lp.view(), 3,
        [&fn](std::span<const Str> g) -> base::Status {
          // Here the expiry is decimal text holding the time itself, without the added 1 of type
          // 24; text that is not a number fails the whole read.
          ZV_ASSIGN_OR_RETURN(int64_t ms, ParseIntText(g[2].view()));
          return fn(g[0].view(), g[1].view(), expiryAt(ms));
        },
        nullptr);
  }
  ValueHandler::PairFn fn = h.HashEntryHandler(key);
  // Fits the pair callback to the group walkers. It refers to fn, which must outlive it.
  GroupFn two = [&fn](std::span<const Str> g) { return fn(g[0].view(), g[1].view()); };
  switch (type) {
    case kTypeHash: {
      ZV_ASSIGN_OR_RETURN(uint64_t n, r.ReadCount(2));
      for (uint64_t i = 0; i < n; ++i) {
        ZV_ASSIGN_OR_RETURN(Str field, r.ReadString());
        ZV_ASSIGN_OR_RETURN(Str value, r.ReadString());
        ZV_RETURN_IF_ERROR(fn(field.view(), value.view()));
      }
      return base::Ok();
    }
    case kTypeHashZipmap: {
      ZV_ASSIGN_OR_RETURN(Str zm, r.ReadString());
      return WalkZipmap(zm.view(), fn);
    }
    case kTypeHashZiplist: {
      ZV_ASSIGN_OR_RETURN(Str zl, r.ReadString());
      return WalkZiplist(zl.view(), 2, two, nullptr);
    }
    case kTypeHashListpack: {
      ZV_ASSIGN_OR_RETURN(Str lp, r.ReadString());
      return WalkListpack(lp.view(), 2, two, nullptr);
    }
    default:
      return UnknownObjectType(type);
  }
}

base::Status WriteHashValue(Writer& w, std::span<const HashField> fields) {
  ZV_RETURN_IF_ERROR(w.WriteType(kTypeHash));
  ZV_RETURN_IF_ERROR(w.writeLen(fields.size()));
  for (const HashField& f : fields) {
    ZV_RETURN_IF_ERROR(w.WriteString(f.Name));
    ZV_RETURN_IF_ERROR(w.WriteString(f.Value));
  }
  return base::Ok();
}

base::Status WriteHashWithMetadata(Writer& w, std::span<const HashField> fields) {
  ZV_RETURN_IF_ERROR(w.WriteType(kTypeHashMetadata));
  // With a base of 0 the stored offset is simply the time plus 1: 5000 is written as 5001, and the
  // reader computes 0 + 5001 - 1.
  ZV_RETURN_IF_ERROR(w.writeUint64(0));
  ZV_RETURN_IF_ERROR(w.writeLen(fields.size()));
  for (const HashField& f : fields) {
    // The expiry goes before the name and value, in the order readFieldByField consumes them.
    ZV_RETURN_IF_ERROR(
        w.writeLen(f.ExpireMillis == 0 ? 0 : static_cast<uint64_t>(f.ExpireMillis) + 1));
    ZV_RETURN_IF_ERROR(w.WriteString(f.Name));
    ZV_RETURN_IF_ERROR(w.WriteString(f.Value));
  }
  return base::Ok();
}

}  // namespace kv::rdb
