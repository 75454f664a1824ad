/*
 * Builds the shared state behind index handles, either fresh or from the stored metadata, and
 * hands out segment metadata and readers from it. Metadata objects come from the one inventory, so
 * LivingFiles can name what is still in use. Loaded segment contents are cached by weak pointers
 * under cores_mu and are freed when their last holder goes.
 */
#include "kv/search/engine/fts/index.h"

#include "kv/search/engine/fts/error.h"

namespace fts {

Index Index::Create(std::shared_ptr<Directory> dir, Schema schema, IndexSettings settings) {
  auto s = std::make_shared<Shared>();
  s->directory = std::make_shared<ManagedDirectory>(std::move(dir));
  s->schema = std::move(schema);
  s->settings = std::move(settings);
  s->analyzers = std::make_shared<AnalyzerRegistry>();
  s->inventory = std::make_shared<SegmentMetaInventory>();
  Index index(std::move(s));
  IndexMeta meta;
  meta.settings = index.settings();
  meta.schema = index.schema();
  index.SaveMetas(meta);
  return index;
}

Index Index::Open(std::shared_ptr<Directory> dir) {
  auto s = std::make_shared<Shared>();
  s->inventory = std::make_shared<SegmentMetaInventory>();
  // Read through the bare directory, because dir is moved into the managed layer two statements
  // later.
  const std::string text = dir->AtomicRead(kMetaFile);
  IndexMeta meta = DeserializeIndexMeta(text, *s->inventory);
  s->directory = std::make_shared<ManagedDirectory>(std::move(dir));
  s->schema = std::move(meta.schema);
  s->settings = std::move(meta.settings);
  s->analyzers = std::make_shared<AnalyzerRegistry>();
  return Index(std::move(s));
}

IndexMeta Index::LoadMetas() const {
  return DeserializeIndexMeta(s_->directory->AtomicRead(kMetaFile), *s_->inventory);
}

void Index::SaveMetas(const IndexMeta& meta) const {
  s_->directory->AtomicWrite(kMetaFile, SerializeIndexMeta(meta));
}

SegmentMeta Index::NewSegmentMeta() const {
  SegmentMetaInner inner;
  inner.id = NewSegmentId();
  return s_->inventory->New(std::move(inner));
}

SegmentMeta Index::WithMaxDoc(const SegmentMeta& meta, uint32_t max_doc) const {
  // Works on a copy, so holders of the old metadata keep seeing the old count.
  SegmentMetaInner inner = *meta.inner();
  inner.max_doc = max_doc;
  return s_->inventory->New(std::move(inner));
}

SegmentMeta Index::WithDeletes(const SegmentMeta& meta, uint32_t num_deleted,
                               uint64_t opstamp) const {
  SegmentMetaInner inner = *meta.inner();
  inner.deletes = DeleteMeta{num_deleted, opstamp};
  return s_->inventory->New(std::move(inner));
}

std::shared_ptr<const SegmentCore> Index::OpenCore(const SegmentMeta& meta) const {
  {
    // The lock covers the lookup only, not the load below. Two threads may therefore both load one
    // segment; the later insert replaces the earlier entry, and both cores stay usable by their
    // holders.
    std::lock_guard lock(s_->cores_mu);
    auto it = s_->cores.find(meta.id());
    if (it != s_->cores.end()) {
      if (auto core = it->second.lock()) return core;
    }
  }
  auto core = SegmentCore::Open(*s_->directory, s_->schema, meta);
  std::lock_guard lock(s_->cores_mu);
  // Entries whose core is gone are dropped here, so the map does not grow with every segment ever
  // opened.
  std::erase_if(s_->cores, [](const auto& kv) { return kv.second.expired(); });
  s_->cores[meta.id()] = core;
  return core;
}

std::shared_ptr<const SegmentReader> Index::OpenSegmentReader(const SegmentMeta& meta) const {
  return std::make_shared<const SegmentReader>(OpenCore(meta), meta,
                                               LoadDeletes(*s_->directory, meta));
}

std::set<std::string> Index::LivingFiles() const {
  std::set<std::string> files;
  for (const SegmentMeta& m : s_->inventory->Alive()) {
    for (std::string& f : m.Files()) files.insert(std::move(f));
  }
  return files;
}

}  // namespace fts
