// Segment metadata and the index metadata that lists the segments of a commit. A SegmentMeta is
// an immutable shared value; every one alive in the process is known to its index's
// SegmentMetaInventory, which garbage collection asks for the files still in use. The inventory
// has internal synchronisation; metadata values may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kv/search/engine/fts/schema.h"

namespace fts {

// Settings stored with every index.
struct IndexSettings {
  std::string docstore_compression = "lz4";
  uint32_t docstore_blocksize = 16384;
  bool docstore_compress_dedicated_thread = false;
};

struct DeleteMeta {
  uint32_t num_deleted = 0;
  uint64_t opstamp = 0;
};

struct SegmentMetaInner {
  std::string id;  // 32 lower-case hex digits
  uint32_t max_doc = 0;
  std::optional<DeleteMeta> deletes;
};

// File extensions of a segment's files.
inline constexpr const char* kTermsExt = "idx";
inline constexpr const char* kNormsExt = "norm";
inline constexpr const char* kFastExt = "fast";
inline constexpr const char* kStoreExt = "store";

class SegmentMeta {
 public:
  SegmentMeta() = default;
  explicit SegmentMeta(std::shared_ptr<const SegmentMetaInner> inner) : inner_(std::move(inner)) {}

  const std::string& id() const { return inner_->id; }
  uint32_t max_doc() const { return inner_->max_doc; }
  uint32_t num_deleted() const { return inner_->deletes ? inner_->deletes->num_deleted : 0; }
  uint32_t num_docs() const { return max_doc() - num_deleted(); }
  bool has_deletes() const { return num_deleted() > 0; }
  std::optional<uint64_t> delete_opstamp() const {
    return inner_->deletes ? std::optional<uint64_t>(inner_->deletes->opstamp) : std::nullopt;
  }
  const std::optional<DeleteMeta>& deletes() const { return inner_->deletes; }
  bool valid() const { return inner_ != nullptr; }

  std::string FileName(const char* ext) const { return id() + "." + ext; }
  std::optional<std::string> DeleteFileName() const;
  // Every file of the segment, the delete file included.
  std::vector<std::string> Files() const;

  const std::shared_ptr<const SegmentMetaInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<const SegmentMetaInner> inner_;
};

class SegmentMetaInventory {
 public:
  SegmentMeta New(SegmentMetaInner inner);
  // The metadata of every segment still referred to somewhere in the process.
  std::vector<SegmentMeta> Alive() const;

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::weak_ptr<const SegmentMetaInner>> metas_;
};

struct IndexMeta {
  IndexSettings settings;
  std::vector<SegmentMeta> segments;
  Schema schema;
  uint64_t opstamp = 0;
  std::optional<std::string> payload;
};

inline constexpr const char* kMetaFile = "meta.json";
inline constexpr const char* kManagedFile = ".managed.json";

std::string SerializeIndexMeta(const IndexMeta& meta);
IndexMeta DeserializeIndexMeta(std::string_view text, SegmentMetaInventory& inventory);

// A fresh random segment id.
std::string NewSegmentId();

}  // namespace fts
