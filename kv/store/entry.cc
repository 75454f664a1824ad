/*
 * Gives entries their defaults for kinds without fields, their reported names, and a mutex-guarded
 * table of makers indexed by type byte. Makers must be registered before NewEmptyEntry is called
 * for their kind, which otherwise yields null. Retired entry pointers are weighed here by memory
 * cost.
 */
#include "kv/store/entry.h"

#include <array>
#include <mutex>

#include "kv/store/keyspace_map.h"

namespace kv::store {

base::Status Entry::applyFieldUpdate(const shared::record::Field&, const Config&) {
  return base::Error("entry of type " + std::string(Type()) + " has no fields");
}

base::Status Entry::setFieldValues(std::vector<record::RecordField>& fields) {
  // A record without fields is valid for a fieldless kind; only actual fields are refused.
  if (fields.empty()) return base::Ok();
  return base::Error("entry of type " + std::string(Type()) + " has no fields");
}

std::string_view EntryTypeName(const Entry* e) {
  if (e == nullptr) return "unknown";
  switch (e->Kind()) {
    case EntryKind::kString:
      return "string";
    case EntryKind::kList:
      return "list";
    case EntryKind::kSet:
      return "set";
    case EntryKind::kSortedSet:
      return "zset";
    case EntryKind::kHash:
      return "hash";
    case EntryKind::kJson:
      return "json";
    case EntryKind::kStream:
      return "stream";
    case EntryKind::kSearch:
      return "search";
    case EntryKind::kVector:
      return "vector";
    case EntryKind::kArray:
      return "array";
    default:
      return "unknown";
  }
}

namespace {
struct Factories {
  std::mutex mu;
  // Indexed unchecked by kind value, so 18 slots reach kVector (17); a higher kind needs a larger
  // array.
  std::array<EntryFactory, 18> makers;
};
Factories& factories() {
  // Built on first use, so registration works during static initialisation in any order.
  static Factories f;
  return f;
}
}  // namespace

void RegisterEntryFactory(EntryKind kind, EntryFactory factory) {
  Factories& f = factories();
  std::lock_guard<std::mutex> lock(f.mu);
  f.makers[static_cast<size_t>(kind)] = std::move(factory);
}

EntryFactory ReplaceEntryFactory(EntryKind kind, EntryFactory factory) {
  Factories& f = factories();
  std::lock_guard<std::mutex> lock(f.mu);
  std::swap(f.makers[static_cast<size_t>(kind)], factory);
  return factory;
}

EntryPtr NewEmptyEntry(EntryKind kind) {
  Factories& f = factories();
  std::lock_guard<std::mutex> lock(f.mu);
  const EntryFactory& make = f.makers[static_cast<size_t>(kind)];
  // The maker runs with the mutex held: one that calls back into this table would deadlock.
  return make ? make() : nullptr;
}

}  // namespace kv::store

size_t concmap::RetireWeight<std::shared_ptr<kv::store::Entry>>::Of(
    const std::shared_ptr<kv::store::Entry>& e) {
  if (!e) return 1;
  const int64_t cost = e->MemoryCost();
  // Clamped before the division, as a negative cost would wrap to a huge weight; 4096 bytes weigh
  // 5, 1023 weigh 1.
  return 1 + static_cast<size_t>(cost > 0 ? cost : 0) / 1024;
}
