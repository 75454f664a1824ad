#include "kv/rdb/dump.h"

#include "kv/errors/errors.h"
#include "kv/rdb/format.h"
#include "kv/rdb/list.h"
#include "kv/rdb/string.h"
#include "kv/rdb/writer.h"
#include "kv/store/list_entry.h"
#include "kv/store/string_entry.h"

namespace kv::rdb {

namespace {

base::Status writeBody(Writer& w, const store::Entry& entry) {
  switch (entry.Kind()) {
    case store::EntryKind::kString:
      return WriteStringValue(w, static_cast<const store::StringEntry&>(entry).Value());
    case store::EntryKind::kList: {
      const auto& items = static_cast<const store::ListEntry&>(entry).Value();
      return WriteListValue(w, items.Len(),
                            [&items](size_t i) -> std::string_view { return items.At(i).Value; });
    }
    default:
      return errors::RDBTypeNotSupported(store::EntryTypeName(&entry));
  }
}

}  // namespace

base::Result<std::string> DumpEntry(const store::Entry& entry) {
  Writer w(kDumpInitialBuffer, kDumpBufferLimit);
  ZV_RETURN_IF_ERROR(writeBody(w, entry));
  ZV_RETURN_IF_ERROR(w.WriteChecksum(kVersion));
  return w.Take();
}

}  // namespace kv::rdb
