#include "kv/search/document.h"

#include <bit>
#include <cstring>

namespace kv::search {
namespace {

const uint8_t* Ptr(std::string_view s) {
  static const uint8_t kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const uint8_t*>(s.data());
}

void PutU32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
void PutU64(std::string& out, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}

// Reads the stored form; running out of bytes inside an item is "unexpected EOF", and where a
// new one-byte item was due, "EOF".
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  base::Status Byte(uint8_t* v) {
    if (pos_ >= b_.size()) return base::Error("EOF");
    *v = static_cast<uint8_t>(b_[pos_++]);
    return base::Ok();
  }
  base::Status U32(uint32_t* v) {
    if (b_.size() - pos_ < 4) return base::Error("unexpected EOF");
    *v = 0;
    for (int i = 0; i < 4; ++i) *v = (*v << 8) | static_cast<uint8_t>(b_[pos_++]);
    return base::Ok();
  }
  base::Status U64(uint64_t* v) {
    if (b_.size() - pos_ < 8) return base::Error("unexpected EOF");
    *v = 0;
    for (int i = 0; i < 8; ++i) *v = (*v << 8) | static_cast<uint8_t>(b_[pos_++]);
    return base::Ok();
  }
  // A length-prefixed text. A text cut short is an error, never zero-filled.
  base::Status Text(std::string* v) {
    uint32_t n = 0;
    if (auto s = U32(&n); !s) return s;
    if (b_.size() - pos_ < n) return base::Error("unexpected EOF");
    v->assign(b_.substr(pos_, n));
    pos_ += n;
    return base::Ok();
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

}  // namespace

base::Result<Document> Document::New(std::string key) {
  NativeError err;
  ::Document* h = document_create(err.ptr());
  if (auto s = err.Take(); !s) return s.error();
  document_add_text_field(h, 0, Ptr(key), static_cast<uint32_t>(key.size()), err.ptr());
  if (err.failed()) {
    NativeError ferr;
    document_free(h, ferr.ptr());
    return err.Take().error();
  }
  return Document(h, std::move(key));
}

#define ZV_ADD_TEXT(Method, native, letter)                                  \
  base::Status Document::Method(uint32_t id, std::string_view v) {           \
    NativeError err;                                                         \
    native(handle_, id, Ptr(v), static_cast<uint32_t>(v.size()), err.ptr()); \
    if (auto s = err.Take(); !s) return s;                                   \
    fields_.push_back(Entry{id, letter, std::string(v)});                    \
    serialized_len_ += v.size() + 9;                                         \
    return base::Ok();                                                       \
  }
ZV_ADD_TEXT(AddTextField, document_add_text_field, FieldType::kText)
ZV_ADD_TEXT(AddKeywordField, document_add_keyword_field, FieldType::kKeyword)
ZV_ADD_TEXT(AddFacetField, document_add_facet_field, FieldType::kFacet)
#undef ZV_ADD_TEXT

#define ZV_ADD_NUM(Method, T, native, letter, grow) \
  base::Status Document::Method(uint32_t id, T v) { \
    NativeError err;                                \
    native(handle_, id, v, err.ptr());              \
    if (auto s = err.Take(); !s) return s;          \
    fields_.push_back(Entry{id, letter, v});        \
    serialized_len_ += grow;                        \
    return base::Ok();                              \
  }
ZV_ADD_NUM(AddU64Field, uint64_t, document_add_u64_field, FieldType::kU64, 13)
ZV_ADD_NUM(AddI64Field, int64_t, document_add_i64_field, FieldType::kI64, 13)
ZV_ADD_NUM(AddF64Field, double, document_add_f64_field, FieldType::kF64, 13)
ZV_ADD_NUM(AddDateField, int64_t, document_add_date_field, FieldType::kDate, 13)
#undef ZV_ADD_NUM

base::Status Document::AddBoolField(uint32_t id, bool v) {
  NativeError err;
  document_add_bool_field(handle_, id, v ? 1 : 0, err.ptr());
  if (auto s = err.Take(); !s) return s;
  fields_.push_back(Entry{id, FieldType::kBool, v});
  serialized_len_ += 6;
  return base::Ok();
}

std::string Document::Serialize() const {
  std::string out;
  out.reserve(serialized_len_ + 1);
  out.push_back('\0');
  PutU32(out, static_cast<uint32_t>(fields_.size()));
  PutU32(out, static_cast<uint32_t>(key_.size()));
  out.append(key_);
  for (const Entry& e : fields_) {
    PutU32(out, e.fieldId);
    out.push_back(static_cast<char>(e.fieldType));
    switch (e.fieldType) {
      case FieldType::kText:
      case FieldType::kKeyword:
      case FieldType::kFacet: {
        const auto& s = std::get<std::string>(e.value);
        PutU32(out, static_cast<uint32_t>(s.size()));
        out.append(s);
        break;
      }
      case FieldType::kU64:
        PutU64(out, std::get<uint64_t>(e.value));
        break;
      case FieldType::kI64:
      case FieldType::kDate:
        PutU64(out, static_cast<uint64_t>(std::get<int64_t>(e.value)));
        break;
      case FieldType::kF64:
        PutU64(out, std::bit_cast<uint64_t>(std::get<double>(e.value)));
        break;
      case FieldType::kBool:
        out.push_back(std::get<bool>(e.value) ? 1 : 0);
        break;
    }
  }
  return out;
}

base::Result<Document> Document::Deserialize(std::string_view bytes) {
  Reader r(bytes);
  uint8_t format = 0;
  if (!r.Byte(&format)) return base::Error("unexpected EOF");
  uint32_t n = 0;
  if (auto s = r.U32(&n); !s) return s.error();
  std::string key;
  if (auto s = r.Text(&key); !s) return s.error();
  auto doc = New(std::move(key));
  if (!doc) return doc.error();
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t id = 0;
    uint8_t letter = 0;
    if (auto s = r.U32(&id); !s) return s.error();
    if (auto s = r.Byte(&letter); !s) return s.error();
    base::Status st;
    switch (letter) {
      case 's':
      case 'k':
      case 'h': {
        std::string v;
        if (st = r.Text(&v); !st) break;
        st = letter == 's'   ? doc->AddTextField(id, v)
             : letter == 'k' ? doc->AddKeywordField(id, v)
                             : doc->AddFacetField(id, v);
        break;
      }
      case 'u':
      case 'i':
      case 'f':
      case 'd': {
        uint64_t v = 0;
        if (st = r.U64(&v); !st) break;
        if (letter == 'u') {
          st = doc->AddU64Field(id, v);
        } else if (letter == 'i') {
          st = doc->AddI64Field(id, static_cast<int64_t>(v));
        } else if (letter == 'f') {
          st = doc->AddF64Field(id, std::bit_cast<double>(v));
        } else {
          st = doc->AddDateField(id, static_cast<int64_t>(v));
        }
        break;
      }
      case 'o': {
        uint8_t v = 0;
        if (st = r.Byte(&v); !st) break;
        st = doc->AddBoolField(id, v != 0);
        break;
      }
      default:
        break;
    }
    if (!st) return st.error();  // the partly built document is released on return
  }
  return doc;
}

base::Status Document::Free() {
  if (!handle_) return base::Ok();
  NativeError err;
  document_free(std::exchange(handle_, nullptr), err.ptr());
  return err.Take();
}

}  // namespace kv::search
