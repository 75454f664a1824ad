/*
 * Decodes a set stored as counted strings, an intset or a listpack, passing each member straight
 * to the handler's callback, whose first error ends the read, and writes the counted form alone.
 */
#include "kv/rdb/set.h"

#include "kv/rdb/compact.h"
#include "kv/rdb/format.h"
#include "kv/rdb/reader.h"

namespace kv::rdb {

base::Status ReadSetObject(ValueReader& r, uint8_t type, std::string_view key, ValueHandler& h) {
  ValueHandler::ElementFn fn = h.SetEntryHandler(key);
  switch (type) {
    case kTypeSet: {
      ZV_ASSIGN_OR_RETURN(uint64_t n, r.ReadCount());
      for (uint64_t i = 0; i < n; ++i) {
        ZV_ASSIGN_OR_RETURN(Str s, r.ReadString());
        ZV_RETURN_IF_ERROR(fn(s.view()));
      }
      return base::Ok();
    }
    case kTypeSetIntset: {
      ZV_ASSIGN_OR_RETURN(Str is, r.ReadString());
      return WalkIntset(is.view(), fn);
    }
    case kTypeSetListpack: {
      ZV_ASSIGN_OR_RETURN(Str lp, r.ReadString());
      // Groups of one, so a set of any size is accepted; the null pointer says that no group count
      // is wanted.
      return WalkListpack(
          lp.view(), 1, [&fn](std::span<const Str> g) { return fn(g[0].view()); }, nullptr);
    }
    default:
      return UnknownObjectType(type);
  }
}

// `count` goes out before the members, so `member` must answer for every index below it.
base::Status WriteSetValue(Writer& w, size_t count,
                           const std::function<std::string_view(size_t)>& member) {
  ZV_RETURN_IF_ERROR(w.WriteType(kTypeSet));
  ZV_RETURN_IF_ERROR(w.writeLen(count));
  for (size_t i = 0; i < count; ++i) ZV_RETURN_IF_ERROR(w.WriteString(member(i)));
  return base::Ok();
}

}  // namespace kv::rdb
