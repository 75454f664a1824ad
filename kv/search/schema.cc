/*
 * Builds a search schema through the native C interface while keeping a matching C++ record of
 * names, ids and options. New obtains the native builder, Build adds the fields and turns the
 * builder into a native schema, and Free releases a builder that was not built. Native calls
 * report failure through an error object that is checked before their result is used.
 */
#include "kv/search/schema.h"

namespace kv::search {
namespace {
const uint8_t* Bytes(std::string_view s) {
  // An empty view may have a null data pointer, so a valid address is substituted for it.
  static const uint8_t kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(s.data());
}
}  // namespace

bool IsFieldType(char c) {
  switch (c) {
    case 's':
    case 'u':
    case 'i':
    case 'f':
    case 'o':
    case 'd':
    case 'k':
    case 'h':
      return true;
    default:
      return false;
  }
}

bool Schema::ContainsSource(std::string_view name) const {
  if (Contains(name)) return true;
  // Aliases are not indexed, so a name that is not a field costs a scan of all fields.
  for (const auto& [n, f] : fields_) {
    if (f.Opts.Alias == name) return true;
  }
  return false;
}

std::pair<std::string, bool> Schema::GetAlias(std::string_view name) const {
  const Field* f = Find(name);
  if (!f) return {"", false};
  // The flag is true only when an alias is set. A field without one returns its own name with
  // false, and an unknown name returns an empty string with false.
  if (!f->Opts.Alias.empty()) return {f->Opts.Alias, true};
  return {std::string(name), false};
}

const Field* Schema::Find(std::string_view name) const {
  auto it = fields_.find(std::string(name));
  // The pointer refers into `fields_`, so it must not be used after the field or the schema is
  // gone.
  return it == fields_.end() ? nullptr : &it->second;
}

void Schema::ForEachField(const std::function<bool(const std::string&, const Field&)>& fn) const {
  for (const auto& [n, f] : fields_) {
    // A callback that returns false ends the walk early.
    if (!fn(n, f)) return;
  }
}

base::Result<SchemaBuilder> SchemaBuilder::New() {
  NativeError err;
  ::SchemaBuilder* h = schema_builder_create(err.ptr());
  if (auto s = err.Take(); !s) return s.error();
  return SchemaBuilder(nullptr, h);
}

base::Status SchemaBuilder::AddField(const std::string& name, const FieldOptions& o,
                                     Language lang) {
  // The key field's name is reserved, and both name checks run before the native builder is
  // touched.
  if (name == kKeyField) return base::Error("invalid schema field name");
  if (schema_.Contains(name)) return base::Error("found duplicate schema fields");
  const uint8_t* n = Bytes(name);
  auto len = static_cast<uint32_t>(name.size());
  NativeError err;
  uint32_t id = 0;
  switch (o.Type) {
    case FieldType::kText:
      id = schema_builder_add_text_field(handle_, n, len, lang, o.NoStem, o.NoTokenize, err.ptr());
      break;
    case FieldType::kU64:
      id = schema_builder_add_u64_field(handle_, n, len, o.Fast, err.ptr());
      break;
    case FieldType::kI64:
      id = schema_builder_add_i64_field(handle_, n, len, o.Fast, err.ptr());
      break;
    case FieldType::kF64:
      id = schema_builder_add_f64_field(handle_, n, len, o.Fast, err.ptr());
      break;
    case FieldType::kBool:
      id = schema_builder_add_bool_field(handle_, n, len, o.Fast, err.ptr());
      break;
    case FieldType::kDate:
      id = schema_builder_add_date_field(handle_, n, len, o.Fast, err.ptr());
      break;
    case FieldType::kKeyword:
      id = schema_builder_add_keyword_field(handle_, n, len, err.ptr());
      break;
    case FieldType::kFacet:
      id = schema_builder_add_facet_field(handle_, n, len, err.ptr());
      break;
  }
  // The field is recorded only once the native side has accepted it, so a refused field leaves no
  // entry in `schema_`.
  if (auto s = err.Take(); !s) return s;
  schema_.Add(name, id, o);
  return base::Ok();
}

base::Result<std::pair<Schema, CSchema>> SchemaBuilder::Build(
    const std::map<std::string, FieldOptions>& fields, Language lang) {
  // The map iterates in name order, so fields reach the native builder sorted by name. The first
  // failure returns with `handle_` still set, leaving the builder for Free to release.
  for (const auto& [name, o] : fields) {
    if (!IsFieldType(static_cast<char>(o.Type))) continue;
    if (auto s = AddField(name, o, lang); !s) return s.error();
  }
  // The exchange below clears `handle_` before the native build runs, so a later Free does
  // nothing, even if the build fails.
  NativeError err;
  ::Schema* built = schema_builder_build(std::exchange(handle_, nullptr), err.ptr());
  if (auto s = err.Take(); !s) return s.error();
  // Moves the record out, so a builder serves for one successful Build.
  return std::make_pair(std::move(schema_), CSchema{built});
}

base::Status SchemaBuilder::Free() {
  if (!handle_) return base::Ok();
  NativeError err;
  // Clearing the handle first makes a second Free a no-op that returns Ok.
  schema_builder_free(std::exchange(handle_, nullptr), err.ptr());
  return err.Take();
}

}  // namespace kv::search
