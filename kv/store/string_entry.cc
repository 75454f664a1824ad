/*
 * Copies string entries, refuses field records for them, and registers their factory during static
 * initialisation.
 */
#include "kv/store/string_entry.h"

#include <mutex>

namespace kv::store {

std::shared_ptr<Entry> StringEntry::Duplicate() const {
  auto d = std::make_shared<StringEntry>(value_);
  // The constructor takes only the bytes, so the attributes, expiry included, are copied
  // separately; without this a duplicate would lose its expiry.
  d->attributes() = attributes();
  return d;
}

base::Status StringEntry::applyFieldUpdate(const shared::record::Field&, const Config&) {
  return base::Error(std::string(kStringHasNoFields));
}

base::Status StringEntry::setFieldValues(std::vector<record::RecordField>&) {
  return base::Error(std::string(kStringHasNoFields));
}

void RegisterStringEntryKind() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterEntryFactory(EntryKind::kString, [] { return std::make_shared<StringEntry>(); });
  });
}

namespace {
const bool kRegistered = (RegisterStringEntryKind(), true);
}  // namespace

}  // namespace kv::store
