// A Document is what a search index receives for one stored key: the key (as the reserved key
// field) and typed field values, held in a native document and mirrored in a host list that
// serializes to the stored form of disk-queue items:
//   format byte 0x00 | u32 N | u32 K | K key bytes | N entries
//   entry: u32 field id | type letter | value (u32 length + text, 8-byte number, or 1 byte)
// with every integer big-endian. A document belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "kv/search/engine/search_engine.h"
#include "kv/search/schema.h"

namespace kv::search {

class Document {
 public:
  struct Entry {
    uint32_t fieldId = 0;
    FieldType fieldType = FieldType::kText;
    std::variant<std::string, uint64_t, int64_t, double, bool> value;
  };

  static base::Result<Document> New(std::string key);
  static base::Result<Document> Deserialize(std::string_view bytes);

  Document(Document&& o) noexcept
      : handle_(std::exchange(o.handle_, nullptr)),
        key_(std::move(o.key_)),
        fields_(std::move(o.fields_)),
        serialized_len_(o.serialized_len_) {}
  Document& operator=(Document&&) = delete;
  ~Document() { (void)Free(); }

  base::Status AddTextField(uint32_t id, std::string_view v);
  base::Status AddKeywordField(uint32_t id, std::string_view v);
  base::Status AddFacetField(uint32_t id, std::string_view v);
  base::Status AddU64Field(uint32_t id, uint64_t v);
  base::Status AddI64Field(uint32_t id, int64_t v);
  base::Status AddF64Field(uint32_t id, double v);
  base::Status AddBoolField(uint32_t id, bool v);
  base::Status AddDateField(uint32_t id, int64_t nanos);

  const std::string& Key() const { return key_; }
  const std::vector<Entry>& Fields() const { return fields_; }
  size_t SerializedLen() const { return serialized_len_; }
  std::string Serialize() const;
  base::Status Free();

  // Hands the native document over to a call that takes it.
  ::Document* Release() { return std::exchange(handle_, nullptr); }

 private:
  Document(::Document* h, std::string key)
      : handle_(h), key_(std::move(key)), serialized_len_(key_.size() + 8) {}

  ::Document* handle_ = nullptr;
  std::string key_;
  std::vector<Entry> fields_;
  size_t serialized_len_ = 0;
};

}  // namespace kv::search
