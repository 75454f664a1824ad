// JsonEntry is the in-memory value of a JSON key: the shared attributes, the holder object
// (whose only member "$" holds the document) and the document's model size. On disk and in
// every update record the document is one field per position: the field name is the byte form
// of the position's path ("$", "$.a", "$.a[0]") and the field value is "OBJ" or "ARR" for a
// container (each member or element being a field of its own) or the JSON text of a scalar
// (strings quoted, "<", ">" and "&" escaped; floats in the shortest form, so an integral float
// below one million reads back as an integer). A change therefore writes only the fields of
// the positions it touches. The main value is the 12-byte header alone.
//
// The model size: an object is the sum over its members of 16 + key length + member size (0
// when empty); an array 24 + 4 per element + the elements' sizes; a string 16 + its length;
// any other value 16. The entry's cost is 17 + the document's size, and MemoryCost is
// cost + cost / 100 + 32.
//
// Thread safety: as every entry, changed only under its key's write lock and read under the
// read or write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "kv/store/entry.h"
#include "kv/util/json/value.h"

namespace kv::store {

inline constexpr std::string_view kUnexpectedJsonField = "unexpected field value for json entry";
inline constexpr std::string_view kErrMissingRootObject = "missing root object";
inline constexpr std::string_view kErrTwoLevels = "at least two level expression expected";
inline constexpr std::string_view kJsonObjectMarker = "OBJ";
inline constexpr std::string_view kJsonArrayMarker = "ARR";
// The largest array index a stored field may name: a record naming more would pad the array
// with more nulls than any document of the value-size limit can hold.
inline constexpr int64_t kMaxJsonFieldIndex = int64_t{1} << 31;

// The model size of a document value.
int64_t JsonValueSize(const util::json::Value& v);

// The stored value of one position: "OBJ", "ARR" or the scalar's JSON text.
std::string JsonFieldValue(const util::json::Value& v);

// Calls `fn` with (field name, field value) for every position of `v` as if it were the whole
// document: each container before its members, object members in iteration order, array
// elements ascending.
void ValueToPathLeafCallback(const util::json::Value& v,
                             const std::function<void(std::string_view, std::string_view)>& fn);
std::vector<std::pair<std::string, std::string>> ValueToPathLeaf(const util::json::Value& v);

// Rebuilds a document into `holder` from its fields (the first "$" sets the root, the others
// are placed in order); returns the model size added. The first error ends the rebuild.
base::Result<int64_t> PathLeafPairsToValues(util::json::Value& holder,
                                            const std::vector<record::RecordField>& fields);
// Sets the root from the value of the field "$"; returns the change of the holder's size.
base::Result<int64_t> RootPathToValue(util::json::Value& holder, std::string_view value);
// Stores one non-root field, creating the containers on its way; returns the size change.
base::Result<int64_t> PathLeafPairToValue(util::json::Value& holder, std::string_view name,
                                          std::string_view value);

class JsonEntry final : public Entry {
 public:
  static constexpr EntryKind kKind = EntryKind::kJson;

  JsonEntry();

  EntryKind Kind() const override { return kKind; }
  std::string_view Type() const override { return "json"; }
  // A copy made through the compact text of the document (integral floats below one million
  // come back as integers); it shares nothing with this entry.
  std::shared_ptr<Entry> Duplicate() const override;
  int64_t MemoryCost() const override { return cost_ + cost_ / 100 + 32; }
  // A document exposes no fields to this walk.
  base::Status ForEachField(const FieldVisitor&) const override { return base::Ok(); }
  // Replays one field write or deletion of the document.
  base::Status applyFieldUpdate(const shared::record::Field& update, const Config& config) override;
  void forEachFieldValue(
      const std::function<void(std::string_view field, std::string_view value)>& fn) const override;
  // Rebuilds the document from all fields of the key (sorted by name).
  base::Status setFieldValues(std::vector<record::RecordField>& fields) override;

  // The document, or nullptr when the holder has none.
  const util::json::Value* Value() const;
  util::json::Value& Holder() { return holder_; }
  const util::json::Value& Holder() const { return holder_; }
  int64_t cost() const { return cost_; }
  void addCost(int64_t delta) { cost_ += delta; }
  void setCost(int64_t cost) { cost_ = cost; }

 private:
  util::json::Value holder_;
  int64_t cost_ = 0;
};

// Makes CreateEntry build JsonEntry values for type byte 11. Runs once at start-up (also done by
// a static initialiser of json_entry.cc); later calls do nothing.
void RegisterJsonEntryKind();

}  // namespace kv::store
