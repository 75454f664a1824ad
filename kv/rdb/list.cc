/*
 * Decodes the list encodings into one sequence of elements, and writes lists in the plain
 * count-and-items form. Whatever the encoding, each element reaches the one function taken from
 * the handler, either directly or through a callback given to the ziplist and listpack walkers.
 * The running total is reported once decoding has succeeded.
 */
#include "kv/rdb/list.h"

#include "kv/rdb/compact.h"
#include "kv/rdb/format.h"
#include "kv/rdb/reader.h"

namespace kv::rdb {

namespace {

base::Status eachElement(const ValueHandler::ElementFn& fn, std::span<const Str> g) {
  return fn(g[0].view());
}

}  // namespace

base::Status ReadListObject(ValueReader& r, uint8_t type, std::string_view key, ValueHandler& h) {
  ValueHandler::ElementFn fn = h.ListEntryHandler(key);
  // Captures fn by reference, so it must not outlive this call. The walkers are asked for groups
  // of one, which is why eachElement reads only g[0].
  GroupFn one = [&fn](std::span<const Str> g) { return eachElement(fn, g); };
  uint64_t total = 0;
  switch (type) {
    case kTypeList: {
      ZV_ASSIGN_OR_RETURN(uint64_t n, r.ReadCount());
      for (uint64_t i = 0; i < n; ++i) {
        ZV_ASSIGN_OR_RETURN(Str s, r.ReadString());
        ZV_RETURN_IF_ERROR(fn(s.view()));
      }
      total = n;
      break;
    }
    case kTypeListZiplist: {
      ZV_ASSIGN_OR_RETURN(Str zl, r.ReadString());
      ZV_RETURN_IF_ERROR(WalkZiplist(zl.view(), 1, one, &total));
      break;
    }
    case kTypeListQuicklist: {
      ZV_ASSIGN_OR_RETURN(uint64_t nodes, r.ReadCount());
      for (uint64_t i = 0; i < nodes; ++i) {
        ZV_ASSIGN_OR_RETURN(Str zl, r.ReadString());
        uint64_t n = 0;
        ZV_RETURN_IF_ERROR(WalkZiplist(zl.view(), 1, one, &n));
        total += n;
      }
      break;
    }
    case kTypeListQuicklist2: {
      // A node takes at least two bytes, its kind and its string's length, so with 10 bytes left a
      // count of 6 is refused.
      ZV_ASSIGN_OR_RETURN(uint64_t nodes, r.ReadCount(2));
      for (uint64_t i = 0; i < nodes; ++i) {
        ZV_ASSIGN_OR_RETURN(uint64_t kind, r.ReadLen());
        if (kind != kQuicklistNodePlain && kind != kQuicklistNodePacked) {
          return base::Error(std::string(kErrQuicklist2Container));
        }
        ZV_ASSIGN_OR_RETURN(Str node, r.ReadString());
        if (kind == kQuicklistNodePlain) {
          ZV_RETURN_IF_ERROR(fn(node.view()));
          ++total;
          continue;
        }
        uint64_t n = 0;
        ZV_RETURN_IF_ERROR(WalkListpack(node.view(), 1, one, &n));
        total += n;
      }
      break;
    }
    default:
      return UnknownObjectType(type);
  }
  // Errors return before this point, so only a complete list gets an ending, though elements read
  // before an error have already been delivered.
  h.HandleListEnding(key, total);
  return base::Ok();
}

base::Status WriteListValue(Writer& w, size_t count,
                            const std::function<std::string_view(size_t)>& item) {
  ZV_RETURN_IF_ERROR(w.WriteType(kTypeList));
  ZV_RETURN_IF_ERROR(w.writeLen(count));
  for (size_t i = 0; i < count; ++i) ZV_RETURN_IF_ERROR(w.WriteString(item(i)));
  return base::Ok();
}

}  // namespace kv::rdb
