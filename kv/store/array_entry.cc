/*
 * Keeps an array value in memory as a sparse array plus two numbers, the cursor and the ring size,
 * and turns that state into field records and back. forEachFieldValue writes out what
 * setFieldValues loads, and applyFieldUpdate applies one field change or deletion. Inserts and
 * ring writes are planned by const methods that return indexes or a compacted new entry, so the
 * caller does the writing and moves the cursor itself. Loading the file also registers the kind
 * with the entry factory.
 */
#include "kv/store/array_entry.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "kv/store/attributes.h"

namespace kv::store {

// Big-endian bytes make names compare bytewise in the same order as their indexes.
std::string ArrayIndexName(uint64_t index) {
  std::string name(8, '\0');
  PutU64(name.data(), index);
  return name;
}

// Reads eight bytes without checking the length, so the field methods below reject shorter names
// first.
uint64_t ArrayIndexOf(std::string_view name) { return GetU64(name.data()); }

ArrayEntry::ArrayEntry() : value_(util::sparsearray::NewStoreArray()) {}

std::shared_ptr<Entry> ArrayEntry::Duplicate() const {
  auto d = std::make_shared<ArrayEntry>();
  d->attributes() = attributes();
  value_->Each([&](uint64_t i, std::string_view v) {
    d->value_->Set(i, v);
    return true;
  });
  d->cursor_ = cursor_;
  d->size_ = size_;
  return d;
}

base::Status ArrayEntry::ForEachField(const FieldVisitor& visit) const {
  const auto no_expiry = std::chrono::system_clock::time_point::max();
  // Declared outside the callback so that the status which stopped the walk is what gets returned.
  base::Status st;
  value_->Each([&](uint64_t i, std::string_view) {
    st = visit(ArrayIndexName(i), no_expiry);
    return st.ok();
  });
  return st;
}

void ArrayEntry::forEachFieldValue(
    const std::function<void(std::string_view, std::string_view)>& fn) const {
  // An unset cursor is written too, as eight 0xFF bytes, and so loads back as unset.
  fn(kArrayCursorField, ArrayIndexName(cursor_));
  fn(kArraySizeField, ArrayIndexName(size_));
  value_->Each([&](uint64_t i, std::string_view v) {
    fn(ArrayIndexName(i), v);
    return true;
  });
}

base::Status ArrayEntry::setFieldValues(std::vector<record::RecordField>& fields) {
  // Check every record first, so that a malformed one leaves the entry as it was.
  for (const auto& f : fields) {
    const bool meta = f.k == kArrayCursorField || f.k == kArraySizeField;
    if ((meta && f.v.size() < 8) || (!meta && f.k.size() < 8)) {
      return base::Error(std::string(kUnexpectedArrayField));
    }
  }
  for (const auto& f : fields) {
    if (f.k == kArrayCursorField) {
      cursor_ = GetU64(f.v.data());
    } else if (f.k == kArraySizeField) {
      size_ = GetU64(f.v.data());
    } else {
      value_->Set(ArrayIndexOf(f.k), f.v);
    }
  }
  return base::Ok();
}

base::Status ArrayEntry::applyFieldUpdate(const shared::record::Field& update, const Config&) {
  if (!update.field) return base::Error(std::string(kUnexpectedArrayField));
  const std::string& name = *update.field;
  const bool meta = name == kArrayCursorField || name == kArraySizeField;
  // An update without a value is a deletion, so the length check on cursor and size values applies
  // just when one is present.
  if ((meta && update.value && update.value->size() < 8) || (!meta && name.size() < 8)) {
    return base::Error(std::string(kUnexpectedArrayField));
  }
  if (name == kArrayCursorField) {
    cursor_ = update.value ? GetU64(update.value->data()) : kArrayCursorUnset;
  } else if (name == kArraySizeField) {
    size_ = update.value ? GetU64(update.value->data()) : 0;
  } else if (update.value) {
    value_->Set(ArrayIndexOf(name), *update.value);
  } else {
    value_->Delete(ArrayIndexOf(name));
  }
  return base::Ok();
}

std::optional<uint64_t> ArrayEntry::HighestIndex() const {
  std::optional<uint64_t> top;
  // The scan runs downwards over the full range, and returning false ends it at the first index
  // found.
  value_->Scan(0, ~uint64_t{0}, true, [&](uint64_t i, std::string_view) {
    top = i;
    return false;
  });
  return top;
}

uint64_t ArrayEntry::MaxIndex() const {
  const auto top = HighestIndex();
  if (!top) return 0;
  return *top == ~uint64_t{0} ? *top : *top + 1;
}

uint64_t ArrayEntry::NextInsertIndex() const {
  if (!cursorSet() || cursor_ >= ~uint64_t{0} - 1) return 0;
  return cursor_ + 1;
}

base::Result<std::pair<uint64_t, uint64_t>> ArrayEntry::InsertRange(uint64_t count) const {
  uint64_t first = 0;
  if (cursorSet()) {
    // Stopping at 2^64 - 2 keeps an insert from landing on 2^64 - 1, the value that marks an unset
    // cursor.
    if (cursor_ >= ~uint64_t{0} - 1) return base::Error(std::string(kErrInsertIndexOverflow));
    first = cursor_ + 1;
  }
  const uint64_t last = first + count - 1;
  // With the cursor at 4, a count of 3 gives 5 to 7. A sum of exactly 0 means last is 2^64 - 1,
  // which last < first alone would let through.
  if (count == 0 || last < first || first + count == 0) {
    return base::Error(std::string(kErrInsertIndexOverflow));
  }
  return std::pair{first, last};
}

uint64_t ArrayEntry::NextRingIndex(uint64_t size) const {
  uint64_t i = cursorSet() ? cursor_ + 1 : 0;
  if (i >= size) i %= size;
  return i;
}

std::optional<ArrayEntry::Rework> ArrayEntry::RingNeedsRework(uint64_t size) const {
  const auto top = HighestIndex();
  if (!top) return std::nullopt;
  // The length is the highest index + 1; a top of 2^64 - 1 saturates, which no ring reaches.
  const uint64_t len = *top == ~uint64_t{0} ? *top : *top + 1;
  if (size < len) return Rework{len, size};
  // Growing a ring whose cursor is not at the end needs its items unrolled: with length 4, cursor
  // 1 and new size 6, indexes 2, 3, 0, 1 become 0 to 3, and the next write goes to 4.
  if (size != len && cursorSet() && cursor_ + 1 < len) return Rework{len, len};
  return std::nullopt;
}

std::shared_ptr<ArrayEntry> ArrayEntry::RingRework(uint64_t modulus, uint64_t keep) const {
  auto out = std::make_shared<ArrayEntry>();
  // Keeping every attribute keeps the key's expiry across the compaction.
  out->attributes() = attributes();
  if (modulus == 0) return out;
  uint64_t b = cursorSet() ? cursor_ % modulus : modulus - 1;
  uint64_t counted = 0;
  // Walks back from the newest item until a gap, the limit or a full lap. Modulus 5, keep 3 and
  // cursor 1 visit 1, 0, 4, then copy 4, 0, 1 to 0, 1, 2.
  while (counted < keep && counted < modulus && value_->Get(b).has_value()) {
    ++counted;
    b = b == 0 ? modulus - 1 : b - 1;
  }
  uint64_t from = b + 1 == modulus ? 0 : b + 1;
  for (uint64_t j = 0; j < counted; ++j) {
    out->value_->Set(j, *value_->Get(from));
    from = from + 1 == modulus ? 0 : from + 1;
  }
  out->cursor_ = counted == 0 ? kArrayCursorUnset : counted - 1;
  return out;
}

std::vector<std::optional<std::string>> ArrayEntry::LastItems(uint64_t n, bool newest_first) const {
  std::vector<std::optional<std::string>> out;
  if (n == 0 || value_->Count() == 0) return out;
  const uint64_t c = std::min<uint64_t>(n, value_->Count());
  // Safe to dereference because the count was just found to be non-zero.
  const uint64_t m = *HighestIndex();
  uint64_t i = cursorSet() ? cursor_ : m;
  out.reserve(c);
  for (uint64_t k = 0; k < c; ++k) {
    auto v = value_->Get(i);
    out.push_back(v ? std::optional<std::string>(std::string(*v)) : std::nullopt);
    i = i == 0 ? m : i - 1;
  }
  if (!newest_first) std::reverse(out.begin(), out.end());
  return out;
}

void RegisterArrayEntryKind() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterEntryFactory(EntryKind::kArray, [] { return std::make_shared<ArrayEntry>(); });
  });
}

namespace {
// The comma expression runs the registration during static initialisation; the once flag makes a
// further explicit call harmless.
const bool kRegistered = (RegisterArrayEntryKind(), true);
}  // namespace

}  // namespace kv::store
