/*
 * Names a segment's files, tracks which segment metadata is still in use, and converts index
 * metadata to and from JSON. The inventory holds weak pointers, so listing a segment does not keep
 * it alive; an entry expires with the last SegmentMeta that shares it. Reading index metadata
 * registers each listed segment with the inventory, just as creating one through New does.
 */
#include "kv/search/engine/fts/segment_meta.h"

#include <boost/json.hpp>
#include <random>

#include "kv/search/engine/fts/error.h"

namespace fts {
namespace json = boost::json;

// The stamp is part of the name, so new deletions go to a new file beside the old one: id "ab"
// with opstamp 12 gives "ab.12.del".
std::optional<std::string> SegmentMeta::DeleteFileName() const {
  if (!inner_->deletes) return std::nullopt;
  return id() + "." + std::to_string(inner_->deletes->opstamp) + ".del";
}

std::vector<std::string> SegmentMeta::Files() const {
  std::vector<std::string> files = {FileName(kTermsExt), FileName(kNormsExt), FileName(kFastExt),
                                    FileName(kStoreExt)};
  if (auto del = DeleteFileName()) files.push_back(*del);
  return files;
}

SegmentMeta SegmentMetaInventory::New(SegmentMetaInner inner) {
  auto ptr = std::make_shared<const SegmentMetaInner>(std::move(inner));
  std::lock_guard lock(mu_);
  // Expired entries are swept only once the list has passed 64, which keeps New cheap for small
  // lists and stops a long-running process from piling up dead pointers.
  if (metas_.size() > 64) {
    std::erase_if(metas_, [](const auto& w) { return w.expired(); });
  }
  metas_.push_back(ptr);
  return SegmentMeta(std::move(ptr));
}

std::vector<SegmentMeta> SegmentMetaInventory::Alive() const {
  std::lock_guard lock(mu_);
  std::vector<SegmentMeta> out;
  // Locking the weak pointer tests it and takes ownership in one step, so a value cannot expire
  // between the check and its return. Dead entries are dropped on the way, which is why the list
  // is mutable.
  std::erase_if(metas_, [&](const auto& w) {
    auto p = w.lock();
    if (!p) return true;
    out.emplace_back(std::move(p));
    return false;
  });
  return out;
}

std::string SerializeIndexMeta(const IndexMeta& meta) {
  json::object o;
  json::object settings;
  settings["docstore_compression"] = meta.settings.docstore_compression;
  settings["docstore_blocksize"] = meta.settings.docstore_blocksize;
  settings["docstore_compress_dedicated_thread"] = meta.settings.docstore_compress_dedicated_thread;
  o["index_settings"] = std::move(settings);
  json::array segs;
  for (const SegmentMeta& s : meta.segments) {
    json::object so;
    so["segment_id"] = s.id();
    so["max_doc"] = s.max_doc();
    if (s.deletes()) {
      json::object d;
      d["num_deleted_docs"] = s.deletes()->num_deleted;
      d["opstamp"] = s.deletes()->opstamp;
      so["deletes"] = std::move(d);
    } else {
      // Written as an explicit null because the reader fetches the key with at(), which throws
      // when it is absent. The payload below follows the same rule.
      so["deletes"] = nullptr;
    }
    segs.push_back(std::move(so));
  }
  o["segments"] = std::move(segs);
  o["schema"] = meta.schema.ToJson();
  o["opstamp"] = meta.opstamp;
  if (meta.payload) {
    o["payload"] = *meta.payload;
  } else {
    o["payload"] = nullptr;
  }
  return json::serialize(o);
}

// Missing keys, wrong types and numbers that do not fit all throw inside the block; a max_doc of
// 4294967296, for example, does not fit uint32_t. Segments registered before such a failure expire
// when the half-filled result is destroyed.
IndexMeta DeserializeIndexMeta(std::string_view text, SegmentMetaInventory& inventory) {
  IndexMeta meta;
  try {
    const json::value v = json::parse(text);
    const json::object& o = v.as_object();
    const json::object& settings = o.at("index_settings").as_object();
    meta.settings.docstore_compression =
        json::value_to<std::string>(settings.at("docstore_compression"));
    meta.settings.docstore_blocksize = settings.at("docstore_blocksize").to_number<uint32_t>();
    meta.settings.docstore_compress_dedicated_thread =
        settings.at("docstore_compress_dedicated_thread").as_bool();
    for (const json::value& sv : o.at("segments").as_array()) {
      const json::object& so = sv.as_object();
      SegmentMetaInner inner;
      inner.id = json::value_to<std::string>(so.at("segment_id"));
      inner.max_doc = so.at("max_doc").to_number<uint32_t>();
      const json::value& d = so.at("deletes");
      if (!d.is_null()) {
        inner.deletes = DeleteMeta{d.at("num_deleted_docs").to_number<uint32_t>(),
                                   d.at("opstamp").to_number<uint64_t>()};
      }
      meta.segments.push_back(inventory.New(std::move(inner)));
    }
    meta.schema = Schema::FromJson(o.at("schema"));
    meta.opstamp = o.at("opstamp").to_number<uint64_t>();
    const json::value& p = o.at("payload");
    if (!p.is_null()) meta.payload = json::value_to<std::string>(p);
  } catch (const FtsError&) {
    // An FtsError keeps its own kind and message; other standard exceptions are turned into
    // Corrupted below.
    throw;
  } catch (const std::exception& e) {
    throw Corrupted(std::string("unreadable index metadata: ") + e.what());
  }
  return meta;
}

// Two 64-bit draws give 16 digits each, lowest four bits first, so a draw ending in hex 1a starts
// with "a1". The generator is per thread and needs no lock.
std::string NewSegmentId() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static const char kHex[] = "0123456789abcdef";
  std::string id;
  for (int i = 0; i < 2; ++i) {
    uint64_t r = rng();
    for (int j = 0; j < 16; ++j) {
      id.push_back(kHex[r & 0xF]);
      r >>= 4;
    }
  }
  return id;
}

}  // namespace fts
