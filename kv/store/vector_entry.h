// VectorEntry is the keyspace value of the kind "vector": one vector index. It owns the host
// binding's Context of the native index (holding the first reference), the index's record store
// inside the keyspace (vectorKV) and its maintenance loop. Its own key persists only the kind
// byte and the attributes; every engine record is a field of the index's storage key.
//
// Thread safety: the value is changed under its key's write lock, except for what reads and
// writes running off the key lock use: the Context (reference counted), the store (internally
// locked), `cost` (atomic) and offLockOps, which each off-lock operation holds shared while its
// native call runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>

#include "kv/store/entry.h"
#include "kv/store/vector_kv.h"
#include "kv/store/vector_maintenance.h"
#include "kv/vector/context.h"

namespace kv::store {

class VectorStore;

inline constexpr std::string_view kUnexpectedVectorField =
    "unexpected field value for vector entry";

class VectorEntry final : public Entry {
 public:
  VectorEntry() = default;
  ~VectorEntry() override;

  EntryKind Kind() const override { return EntryKind::kVector; }
  std::string_view Type() const override { return "vector"; }
  // Vector values cannot be copied (COPY refuses them before reaching here).
  std::shared_ptr<Entry> Duplicate() const override;
  int64_t MemoryCost() const override { return cost.load(std::memory_order_acquire); }
  void Free() override;
  base::Status applyFieldUpdate(const shared::record::Field& update, const Config& config) override;
  base::Status setFieldValues(std::vector<record::RecordField>&) override { return base::Ok(); }

  // Opens the native index from its records after the key was read from disk.
  base::Status finalizeRestore(VectorStore& store, const std::string& name);
  void PrepareForReadonly() { maintenance.pause(); }

  vector::Context* Value() const { return context.get(); }
  // Whether a read or write begun on the index still holds it (a reference beyond the value's
  // own). Under the key's lock, as begin and finish take and give back their references.
  bool InUse() const { return context && context->RefCount() > 1; }
  // The cost the value would report now.
  int64_t calculateMemoryCost() const;

  std::unique_ptr<vector::Context> context;
  std::shared_ptr<vectorKV> kv;
  std::atomic<int64_t> cost{1};
  vectorMaintenance maintenance;
  mutable std::shared_mutex offLockOps;

 private:
  std::atomic<bool> freed_{false};
};

// Installs the factory that rebuilds vector values from disk.
void RegisterVectorEntryKind();

}  // namespace kv::store
