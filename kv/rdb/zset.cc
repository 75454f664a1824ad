/*
 * Converts sorted sets between their stored byte layouts and member/score pairs. Reading picks a
 * decoder by type, passes pairs to the handler's entry callback as they are decoded, and makes one
 * ending call with the total once the whole value has been read. Writing emits a single layout,
 * where a score is its raw eight-byte pattern.
 */
#include "kv/rdb/zset.h"

#include <cstring>
#include <limits>
#include <string>

#include "kv/rdb/compact.h"
#include "kv/rdb/format.h"
#include "kv/rdb/reader.h"

namespace kv::rdb {

namespace {

// The score of type 3: a length byte and the text, or one of the three special bytes.
base::Result<double> readTextScore(ValueReader& r) {
  // Values 0 to 252 are text lengths: a first byte of 3 means that three more bytes, such as 1.5,
  // are read and parsed.
  ZV_ASSIGN_OR_RETURN(uint8_t b, r.ReadUint8());
  switch (b) {
    case 253:
      return std::numeric_limits<double>::quiet_NaN();
    case 254:
      return std::numeric_limits<double>::infinity();
    case 255:
      return -std::numeric_limits<double>::infinity();
    default:
      break;
  }
  ZV_ASSIGN_OR_RETURN(std::string_view text, r.buffer().Get(b));
  return ParseFloatText(text);
}

// The member and score pairs of a ziplist or listpack; the count handed to the ending is the
// number of pairs.
base::Status walkPairs(std::string_view bytes, bool listpack, const ValueHandler::ZsetFn& fn,
                       uint64_t* pairs) {
  GroupFn two = [&fn](std::span<const Str> g) -> base::Status {
    ZV_ASSIGN_OR_RETURN(double score, ParseFloatText(g[1].view()));
    return fn(g[0].view(), score);
  };
  return listpack ? WalkListpack(bytes, 2, two, pairs) : WalkZiplist(bytes, 2, two, pairs);
}

}  // namespace

base::Status ReadZsetObject(ValueReader& r, uint8_t type, std::string_view key, ValueHandler& h) {
  ValueHandler::ZsetFn fn = h.ZsetEntryHandler(key);
  uint64_t total = 0;
  switch (type) {
    case kTypeZset:
    case kTypeZset2: {
      // The argument is the smallest size of one entry: a one-byte string length plus one score
      // byte gives 2, plus eight score bytes gives 9.
      ZV_ASSIGN_OR_RETURN(uint64_t n, r.ReadCount(type == kTypeZset ? 2 : 9));
      for (uint64_t i = 0; i < n; ++i) {
        ZV_ASSIGN_OR_RETURN(Str member, r.ReadString());
        double score = 0;
        if (type == kTypeZset) {
          ZV_ASSIGN_OR_RETURN(score, readTextScore(r));
        } else {
          ZV_ASSIGN_OR_RETURN(uint64_t bits, r.ReadUint64());
          // Copying the bits keeps the exact double; converting the integer would give a different
          // number.
          std::memcpy(&score, &bits, sizeof score);
        }
        ZV_RETURN_IF_ERROR(fn(member.view(), score));
      }
      total = n;
      break;
    }
    case kTypeZsetZiplist:
    case kTypeZsetListpack: {
      ZV_ASSIGN_OR_RETURN(Str packed, r.ReadString());
      ZV_RETURN_IF_ERROR(walkPairs(packed.view(), type == kTypeZsetListpack, fn, &total));
      break;
    }
    default:
      return UnknownObjectType(type);
  }
  // An earlier error returns before this call, so a handler can receive entries and then no
  // ending.
  h.HandleZsetEnding(key, total);
  return base::Ok();
}

base::Status WriteZsetValue(Writer& w, std::span<const std::string_view> members,
                            std::span<const double> scores) {
  // Checked before the type byte goes out, so a mismatch writes nothing; two empty spans pass and
  // write a zero count.
  if (members.size() != scores.size()) return base::Error(std::string(kErrZsetLengths));
  ZV_RETURN_IF_ERROR(w.WriteType(kTypeZset2));
  ZV_RETURN_IF_ERROR(w.writeLen(members.size()));
  for (size_t i = 0; i < members.size(); ++i) {
    ZV_RETURN_IF_ERROR(w.WriteString(members[i]));
    uint64_t bits;
    std::memcpy(&bits, &scores[i], sizeof bits);
    ZV_RETURN_IF_ERROR(w.writeUint64(bits));
  }
  return base::Ok();
}

}  // namespace kv::rdb
