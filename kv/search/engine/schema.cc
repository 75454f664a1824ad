// The schema builder and document functions of the flat interface.
#include <memory>
#include <stdexcept>

#include "kv/search/engine/error.h"
#include "kv/search/engine/fts/analyzer.h"
#include "kv/search/engine/handles.h"
#include "kv/search/engine/search_engine.h"
#include "kv/search/engine/util.h"

namespace search {
namespace {

// The highest field number a document value may carry: 65535 is accepted and 65536 throws.
constexpr uint32_t kMaxDocumentField = 65535;

// Turns a null handle into an exception, so it must be called inside Guarded or GuardedVoid, which
// keep the exception from crossing the C boundary.
SchemaBuilder& Need(SchemaBuilder* b) {
  if (b == nullptr) throw std::logic_error("null schema builder");
  return *b;
}
Document& Need(Document* d) {
  if (d == nullptr) throw std::logic_error("null document");
  return *d;
}

// Common path of the numeric, bool and date fields, which differ only in type. Returns the new
// field's number, or 0 on failure; 0 is unambiguous because the key field already holds it.
uint32_t AddPlainField(SchemaBuilder* b, const uint8_t* name, uint32_t len, fts::FieldType type,
                       uint8_t fast, char** err) {
  return Guarded<uint32_t>(err, 0, [&] {
    fts::FieldEntry e;
    e.name = std::string(ReadUtf8(name, len));
    e.type = type;
    e.indexed = true;
    e.record = fts::IndexRecord::kBasic;
    e.fieldnorms = true;
    e.fast = fast != 0;
    // Set for dates alone; it makes their sortable form drop the fraction of a second.
    e.date_seconds = type == fts::FieldType::kDate;
    return Need(b).builder.AddField(std::move(e));
  });
}

// Appends without looking for an earlier value, so adding to one field twice keeps both values in
// order. Nothing here checks the number or the value's type against a schema.
void AddValue(Document* d, uint32_t field, fts::Value v) {
  if (field > kMaxDocumentField) throw std::out_of_range("field number out of range");
  Need(d).doc.values.emplace_back(field, std::move(v));
}

}  // namespace
}  // namespace search

using search::Guarded;
using search::GuardedVoid;

extern "C" {

// The returned builder belongs to the caller, who must hand it to schema_builder_build or
// schema_builder_free.
SchemaBuilder* schema_builder_create(char** err) {
  return Guarded<SchemaBuilder*>(err, nullptr, [] {
    auto b = std::make_unique<SchemaBuilder>();
    fts::FieldEntry key;
    key.name = search::kKeyField;
    key.type = fts::FieldType::kText;
    key.analyzer = "raw";
    key.record = fts::IndexRecord::kBasic;
    key.fieldnorms = true;
    key.stored = true;
    key.fast = false;
    // Must be the first field added: that makes it number 0, which the query parser uses for terms
    // without a field name.
    b->builder.AddField(std::move(key));
    return b.release();
  });
}

uint32_t schema_builder_add_text_field(SchemaBuilder* b, const uint8_t* name, uint32_t name_len,
                                       uint8_t language, uint8_t no_stem, uint8_t no_tokenize,
                                       char** err) {
  return Guarded<uint32_t>(err, 0, [&] {
    fts::FieldEntry e;
    e.name = std::string(search::ReadUtf8(name, name_len));
    e.type = fts::FieldType::kText;
    // The options have an order: no_tokenize beats no_stem, and both beat language. A language
    // code is looked at only in the last branch, so code 99 together with no_tokenize is accepted.
    if (no_tokenize != 0) {
      e.analyzer = "raw";
      e.record = fts::IndexRecord::kBasic;
    } else if (no_stem != 0) {
      e.analyzer = "default";
      // Tokenized text can yield several terms from one query value, which become a phrase and
      // need positions. A raw field holds its value as a single term, so kBasic is enough there.
      e.record = fts::IndexRecord::kWithFreqsAndPositions;
    } else {
      const char* analyzer = fts::StemAnalyzerName(language);
      // Assigning a null pointer to the std::string below would be undefined behaviour. Throwing
      // before AddField also leaves the builder as it was.
      if (analyzer == nullptr) throw std::out_of_range("language code out of range");
      e.analyzer = analyzer;
      e.record = fts::IndexRecord::kWithFreqsAndPositions;
    }
    e.fieldnorms = true;
    return search::Need(b).builder.AddField(std::move(e));
  });
}

// Indexed like a text field with no_tokenize set, but also marked fast.
uint32_t schema_builder_add_keyword_field(SchemaBuilder* b, const uint8_t* name, uint32_t name_len,
                                          char** err) {
  return Guarded<uint32_t>(err, 0, [&] {
    fts::FieldEntry e;
    e.name = std::string(search::ReadUtf8(name, name_len));
    e.type = fts::FieldType::kText;
    e.analyzer = "raw";
    e.record = fts::IndexRecord::kBasic;
    e.fieldnorms = true;
    e.fast = true;
    return search::Need(b).builder.AddField(std::move(e));
  });
}

// Unlike the other field kinds, facets carry no fieldnorms.
uint32_t schema_builder_add_facet_field(SchemaBuilder* b, const uint8_t* name, uint32_t name_len,
                                        char** err) {
  return Guarded<uint32_t>(err, 0, [&] {
    fts::FieldEntry e;
    e.name = std::string(search::ReadUtf8(name, name_len));
    e.type = fts::FieldType::kFacet;
    e.record = fts::IndexRecord::kBasic;
    e.fieldnorms = false;
    e.fast = true;  // facet counting reads the paths per document
    return search::Need(b).builder.AddField(std::move(e));
  });
}

uint32_t schema_builder_add_u64_field(SchemaBuilder* b, const uint8_t* name, uint32_t len,
                                      uint8_t fast, char** err) {
  return search::AddPlainField(b, name, len, fts::FieldType::kU64, fast, err);
}
uint32_t schema_builder_add_i64_field(SchemaBuilder* b, const uint8_t* name, uint32_t len,
                                      uint8_t fast, char** err) {
  return search::AddPlainField(b, name, len, fts::FieldType::kI64, fast, err);
}
uint32_t schema_builder_add_f64_field(SchemaBuilder* b, const uint8_t* name, uint32_t len,
                                      uint8_t fast, char** err) {
  return search::AddPlainField(b, name, len, fts::FieldType::kF64, fast, err);
}
uint32_t schema_builder_add_bool_field(SchemaBuilder* b, const uint8_t* name, uint32_t len,
                                       uint8_t fast, char** err) {
  return search::AddPlainField(b, name, len, fts::FieldType::kBool, fast, err);
}
uint32_t schema_builder_add_date_field(SchemaBuilder* b, const uint8_t* name, uint32_t len,
                                       uint8_t fast, char** err) {
  return search::AddPlainField(b, name, len, fts::FieldType::kDate, fast, err);
}

Schema* schema_builder_build(SchemaBuilder* b, char** err) {
  // Takes ownership before anything can fail, so the builder is freed on success and on error
  // alike. The caller must not use or free b after this call.
  std::unique_ptr<SchemaBuilder> owned(b);
  return Guarded<Schema*>(err, nullptr, [&] {
    auto s = std::make_unique<Schema>();
    s->schema = std::move(search::Need(owned.get()).builder).Build();
    return s.release();
  });
}

// Deleting null does nothing, so the release functions accept it. They cannot report an error and
// ignore that argument.
void schema_builder_free(SchemaBuilder* b, char**) { delete b; }
void schema_free(Schema* s, char**) { delete s; }

Document* document_create(char** err) {
  return Guarded<Document*>(err, nullptr, [] { return new Document(); });
}

void document_add_text_field(Document* d, uint32_t field, const uint8_t* value, uint32_t len,
                             char** err) {
  GuardedVoid(err, [&] {
    // The text is checked and copied into a string before the document is touched, so bad UTF-8
    // adds nothing, and the caller's bytes need to last only for this call.
    search::AddValue(d, field, fts::Value::Text(std::string(search::ReadUtf8(value, len))));
  });
}

void document_add_keyword_field(Document* d, uint32_t field, const uint8_t* value, uint32_t len,
                                char** err) {
  // Text and keyword values are stored alike; the difference lies in how the schema has the field
  // analyzed.
  document_add_text_field(d, field, value, len, err);
}

void document_add_facet_field(Document* d, uint32_t field, const uint8_t* path, uint32_t len,
                              char** err) {
  GuardedVoid(err, [&] {
    // Needs a path with a leading slash and stores it encoded: "/a/b" becomes "a", a zero byte,
    // "b". The query parser encodes facet terms with the same function, so the two can match.
    std::string encoded = fts::ParseFacetPath(search::ReadUtf8(path, len));
    search::AddValue(d, field, fts::Value::Facet(std::move(encoded)));
  });
}

void document_add_u64_field(Document* d, uint32_t field, uint64_t value, char** err) {
  GuardedVoid(err, [&] { search::AddValue(d, field, fts::Value::U64(value)); });
}
void document_add_i64_field(Document* d, uint32_t field, int64_t value, char** err) {
  GuardedVoid(err, [&] { search::AddValue(d, field, fts::Value::I64(value)); });
}
void document_add_f64_field(Document* d, uint32_t field, double value, char** err) {
  GuardedVoid(err, [&] { search::AddValue(d, field, fts::Value::F64(value)); });
}
void document_add_bool_field(Document* d, uint32_t field, uint8_t value, char** err) {
  // Only 1 counts as true, so 2 is stored as false. The fast flags above differ: there any nonzero
  // value means yes.
  GuardedVoid(err, [&] { search::AddValue(d, field, fts::Value::Bool(value == 1)); });
}
void document_add_date_field(Document* d, uint32_t field, int64_t nanos, char** err) {
  // Keeps the full nanoseconds; the cut to whole seconds comes later, when the sortable form is
  // made for a field with date_seconds.
  GuardedVoid(err, [&] { search::AddValue(d, field, fts::Value::Date(nanos)); });
}

void document_free(Document* d, char**) { delete d; }

}  // extern "C"
