// The schema of a full-text index (an ordered list of typed fields with their indexing options),
// the typed values of a document, and the encoding of terms. A Schema is immutable once built and
// may be shared between threads; a SchemaBuilder and a Document belong to one thread at a time.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fts {

enum class FieldType : uint8_t { kText, kFacet, kU64, kI64, kF64, kBool, kDate };

// What the index records for each term of a field.
enum class IndexRecord : uint8_t { kBasic, kWithFreqs, kWithFreqsAndPositions };

struct FieldEntry {
  std::string name;
  FieldType type = FieldType::kText;
  bool indexed = true;
  std::string analyzer;  // text fields only
  IndexRecord record = IndexRecord::kBasic;
  bool fieldnorms = true;
  bool stored = false;
  bool fast = false;
  bool coerce = false;
  bool date_seconds = false;  // dates are indexed at one-second precision

  bool HasFreqs() const { return record != IndexRecord::kBasic; }
  bool HasPositions() const { return record == IndexRecord::kWithFreqsAndPositions; }
};

class Schema {
 public:
  Schema() = default;
  explicit Schema(std::vector<FieldEntry> fields) : fields_(std::move(fields)) {}

  const std::vector<FieldEntry>& fields() const { return fields_; }
  const FieldEntry& field(uint32_t n) const { return fields_.at(n); }
  size_t size() const { return fields_.size(); }
  std::optional<uint32_t> Find(std::string_view name) const;

  boost::json::value ToJson() const;
  static Schema FromJson(const boost::json::value& v);  // throws FtsError

 private:
  std::vector<FieldEntry> fields_;
};

// Adding a name twice is a programming error (std::logic_error).
class SchemaBuilder {
 public:
  uint32_t AddField(FieldEntry entry);
  Schema Build() && { return Schema(std::move(fields_)); }
  size_t size() const { return fields_.size(); }

 private:
  std::vector<FieldEntry> fields_;
};

// A typed field value. Numbers keep their bits in `bits`: u64 as is, i64 and f64 bit-cast,
// bool 0 or 1, dates as signed nanoseconds since the epoch. Facets keep their encoded path
// (segments separated by 0 bytes) in `text`.
struct Value {
  enum class Kind : uint8_t { kText, kFacet, kU64, kI64, kF64, kBool, kDate };
  Kind kind = Kind::kText;
  std::string text;
  uint64_t bits = 0;

  static Value Text(std::string t) { return Value{Kind::kText, std::move(t), 0}; }
  static Value Facet(std::string encoded) { return Value{Kind::kFacet, std::move(encoded), 0}; }
  static Value U64(uint64_t v) { return Value{Kind::kU64, {}, v}; }
  static Value I64(int64_t v) { return Value{Kind::kI64, {}, static_cast<uint64_t>(v)}; }
  static Value F64(double v);
  static Value Bool(bool v) { return Value{Kind::kBool, {}, v ? 1u : 0u}; }
  static Value Date(int64_t nanos) { return Value{Kind::kDate, {}, static_cast<uint64_t>(nanos)}; }
};

// A document: (field number, value) pairs in the order added.
struct Document {
  std::vector<std::pair<uint32_t, Value>> values;
};

// Parses a facet path ("/a/b", a backslash escaping the next character, "/" alone the root)
// into its encoded form; throws FtsError of kind kFacetParse.
std::string ParseFacetPath(std::string_view path);
// The path text of an encoded facet.
std::string FacetPathText(std::string_view encoded);

// Term keys: the field number (4 bytes big-endian) followed by the value bytes. Numbers are
// encoded as 8 big-endian bytes of an order-preserving unsigned mapping.
std::string TermKey(uint32_t field, std::string_view value_bytes);
uint64_t SortableBits(const FieldEntry& field, const Value& v);  // numeric kinds only
std::string NumericTermKey(uint32_t field, uint64_t sortable);
inline uint32_t TermField(std::string_view key) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(key[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(key[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(key[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(key[3]));
}

// Order-preserving mappings of signed and floating values onto unsigned ones.
inline uint64_t I64ToSortable(int64_t v) { return static_cast<uint64_t>(v) ^ (uint64_t{1} << 63); }
uint64_t F64ToSortable(double v);

}  // namespace fts
