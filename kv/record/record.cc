/*
 * Sizes a record and turns it into updates that all carry its sequence number and key.
 */
#include "kv/record/record.h"

namespace kv::record {

size_t Record::ByteSize() const {
  size_t n = key.size() + value.size();
  for (const RecordField& f : fields) n += f.ByteSize();
  return n;
}

std::vector<Field> Record::ToUpdates() const& {
  std::vector<Field> out;
  out.reserve(fields.size() + 1 < 4 ? 4 : fields.size() + 1);
  out.push_back(Field{seq, key, std::nullopt, value});
  for (const RecordField& f : fields) out.push_back(Field{seq, key, f.k, f.v});
  return out;
}

// The key is copied because every update needs it; only the value and field strings move, so the
// record keeps its key and seq.
std::vector<Field> Record::ToUpdates() && {
  std::vector<Field> out;
  out.reserve(fields.size() + 1 < 4 ? 4 : fields.size() + 1);
  out.push_back(Field{seq, key, std::nullopt, std::move(value)});
  for (RecordField& f : fields) out.push_back(Field{seq, key, std::move(f.k), std::move(f.v)});
  return out;
}

}  // namespace kv::record
