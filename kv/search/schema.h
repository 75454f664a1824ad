// The declared fields of a search index: the native schema that the engine indexes with, and
// the host Schema kept beside the index (each field's engine identifier, kind, options and the
// name of the value it reads). A built Schema is read by many threads and changed by none.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "kv/search/binding.h"
#include "kv/search/engine/search_engine.h"

namespace kv::search {

// The kind of a field, as the letter that also marks it in stored forms.
enum class FieldType : char {
  kText = 's',
  kU64 = 'u',
  kI64 = 'i',
  kF64 = 'f',
  kBool = 'o',
  kDate = 'd',
  kKeyword = 'k',
  kFacet = 'h',
};

bool IsFieldType(char letter);

// Every document carries its key in this reserved text field, identifier 0.
inline constexpr std::string_view kKeyField = "__key";

struct FieldOptions {
  FieldType Type = FieldType::kText;
  bool Fast = false;
  bool NoStem = false;
  bool NoTokenize = false;
  std::string Alias;
  friend bool operator==(const FieldOptions&, const FieldOptions&) = default;
};

struct Field {
  uint32_t ID = 0;
  FieldOptions Opts;
};

class Schema {
 public:
  bool Contains(std::string_view name) const { return fields_.contains(std::string(name)); }
  bool ContainsSource(std::string_view name) const;
  // The alias and true for a field with one; the name and false for one without; empty and
  // false for a name that is no field.
  std::pair<std::string, bool> GetAlias(std::string_view name) const;
  const Field* Find(std::string_view name) const;
  void ForEachField(const std::function<bool(const std::string&, const Field&)>& fn) const;
  size_t NumFields() const { return fields_.size(); }
  void Add(const std::string& name, uint32_t id, FieldOptions opts) {
    fields_[name] = Field{id, std::move(opts)};
  }

 private:
  std::map<std::string, Field> fields_;
};

// A built native schema, until an index context takes it.
struct CSchema {
  ::Schema* handle = nullptr;
};

class SchemaBuilder {
 public:
  static base::Result<SchemaBuilder> New();
  SchemaBuilder(SchemaBuilder&& o) noexcept
      : handle_(std::exchange(o.handle_, nullptr)), schema_(std::move(o.schema_)) {}
  SchemaBuilder& operator=(SchemaBuilder&&) = delete;
  ~SchemaBuilder() { (void)Free(); }

  // Declares one field; text fields are analysed in `lang`.
  base::Status AddField(const std::string& name, const FieldOptions& opts, Language lang);
  // Declares every field and builds; the native builder is handed over whatever the outcome.
  base::Result<std::pair<Schema, CSchema>> Build(const std::map<std::string, FieldOptions>& fields,
                                                 Language lang);
  base::Status Free();

 private:
  explicit SchemaBuilder(SchemaBuilder* /*tag*/, ::SchemaBuilder* h) : handle_(h) {}
  ::SchemaBuilder* handle_ = nullptr;
  Schema schema_;
};

}  // namespace kv::search
