/*
 * Encodes and decodes records in binary and JSON form and derives a few values from their headers
 * and quota. Marshal serializes and then has CheckWire walk the bytes, Unmarshal runs the same
 * check before it parses, and MarshalMessage writes a Message field by field, testing text on the
 * way. CheckWire relies on per-type field tables that are built once and shared. The JSON side
 * works by reflection: WriteJsonValue and WriteScalar call each other for nested records, as
 * ReadJsonObject and ReadJsonScalar do on input. A failed decode clears the record, so callers are
 * not left with a half-read one.
 */
#include "service/proto/records.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cstring>
#include <unordered_map>

#include "service/proto/bulk_action.pb.h"
#include "service/proto/cluster.pb.h"
#include "service/proto/event.pb.h"
#include "service/proto/message.pb.h"
#include "service/proto/notification.pb.h"
#include "service/proto/pool.pb.h"
#include "service/proto/queue.pb.h"
#include "service/proto/task.pb.h"
#include "service/proto/topic.pb.h"
#include "service/proto/user.pb.h"
#include "service/proto/waiter.pb.h"
#include "service/proto/wire_writer.h"
#include "service/proto/workflow.pb.h"
#include "service/proto/workflowInfo.pb.h"
#include "service/util/base64/base64.h"
#include "service/util/jsonutil/json_writer.h"
#include "service/util/utf8/utf8.h"

namespace proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Reflection;

constexpr char kInvalidUtf8[] = "string field contains invalid UTF-8";
constexpr char kInvalidWire[] = "cannot parse invalid wire-format data";

// Reads a base-128 varint, lowest seven bits first, and moves p past it: the bytes AC 02 give 0x2C
// + (2 << 7) = 300. It returns false when the input ends before a byte without the high bit, or
// when ten bytes in a row carry that bit. By then p has already moved, so callers give up on the
// whole record.
bool ReadVarint(const uint8_t*& p, const uint8_t* end, uint64_t* out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (p >= end) return false;
    uint8_t b = *p++;
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      *out = v;
      return true;
    }
  }
  return false;
}

enum class WireCheck { kOk, kBadUtf8, kMalformed };

// What the wire check needs to know of one field: whether it holds text, a nested record, or
// neither. Tables for every record of the schema are built once; records of other schemas fall
// back to descriptor lookups.
struct FieldTable;
struct FieldKind {
  // Zero is also what a gap in the field numbers holds, so an unknown field is stepped over
  // without a text check.
  uint8_t kind = 0;  // 0 other, 1 text, 2 record
  const Descriptor* record = nullptr;
  const FieldTable* table = nullptr;  // the record's own table, when it has one
};
struct FieldTable {
  std::vector<FieldKind> fields;  // indexed by field number
};

// Adds the table of d and, recursively, of the types nested in it. Protobuf declares map entry
// types as nested types, which is how the keys and values of maps come to be checked. A type that
// already has a table returns at once.
void AddTables(const Descriptor* d, std::unordered_map<const Descriptor*, FieldTable>* out) {
  if (out->count(d) != 0) return;
  auto& t = (*out)[d].fields;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* fd = d->field(i);
    // The size follows the highest field number, not the number of fields: a record with only
    // fields 1 and 43 gets 44 slots.
    if (static_cast<size_t>(fd->number()) >= t.size()) t.resize(fd->number() + 1);
    if (fd->type() == FieldDescriptor::TYPE_STRING) {
      t[fd->number()].kind = 1;
    } else if (fd->type() == FieldDescriptor::TYPE_MESSAGE) {
      // The table pointer stays null for now, because the nested type may not have its table yet;
      // SchemaTables links them once all tables exist.
      t[fd->number()] = FieldKind{2, fd->message_type(), nullptr};
    }
  }
  for (int i = 0; i < d->nested_type_count(); ++i) AddTables(d->nested_type(i), out);
}

const std::unordered_map<const Descriptor*, FieldTable>& SchemaTables() {
  // Built on the first call, which C++ makes thread-safe for a local static, and never freed, so
  // the tables remain usable while other statics are destroyed at exit. After that they are only
  // read, so no lock is needed.
  static const auto* tables = [] {
    auto* m = new std::unordered_map<const Descriptor*, FieldTable>();
    for (const Descriptor* d :
         {Message::descriptor(), Task::descriptor(), User::descriptor(), Topic::descriptor(),
          Queue::descriptor(), WorkflowRun::descriptor(), WorkflowInfo::descriptor(),
          Waiter::descriptor(), Notification::descriptor(), Event::descriptor(), Node::descriptor(),
          RedisConfig::descriptor(), BulkAction::descriptor()}) {
      // One listed record stands for its whole .proto file: every top-level type declared there
      // gets a table. A new .proto file needs one of its records in the list, or its types take
      // the slower descriptor lookups.
      const google::protobuf::FileDescriptor* f = d->file();
      for (int i = 0; i < f->message_type_count(); ++i) AddTables(f->message_type(i), m);
    }
    // Link nested records to their tables (the map's nodes do not move).
    for (auto& [d, t] : *m) {
      for (auto& k : t.fields) {
        if (k.kind != 2) continue;
        auto it = m->find(k.record);
        // A nested type from outside these files keeps a null table, and KindOf then asks its
        // descriptor instead.
        if (it != m->end()) k.table = &it->second;
      }
    }
    return m;
  }();
  return *tables;
}

// The kind of field `number` of record `d`.
FieldKind KindOf(const Descriptor* d, const FieldTable* table, uint64_t number) {
  if (table != nullptr) {
    return number < table->fields.size() ? table->fields[number] : FieldKind{};
  }
  // Field numbers end at 2^29 - 1. The bound also keeps the cast to int from wrapping a huge
  // number onto a real field.
  const FieldDescriptor* fd =
      number <= 0x1FFFFFFF ? d->FindFieldByNumber(static_cast<int>(number)) : nullptr;
  if (fd == nullptr) return {};
  if (fd->type() == FieldDescriptor::TYPE_STRING) return FieldKind{1, nullptr, nullptr};
  if (fd->type() == FieldDescriptor::TYPE_MESSAGE) {
    return FieldKind{2, fd->message_type(), nullptr};
  }
  return {};
}

const FieldTable* TableOf(const Descriptor* d) {
  const auto& tables = SchemaTables();
  auto it = tables.find(d);
  return it == tables.end() ? nullptr : &it->second;
}

// Walks encoded bytes of a record of type `d` and checks every text field, nested records and
// map entries included, for valid UTF-8.
WireCheck CheckWire(const uint8_t* p, const uint8_t* end, const Descriptor* d,
                    const FieldTable* table, int depth) {
  // Limits the recursion, and so the stack, that nested input can cause. The outermost record has
  // depth 0, so nesting 100 levels deep passes and the next level is refused.
  if (depth > 100) return WireCheck::kMalformed;
  while (p < end) {
    uint64_t tag;
    if (!ReadVarint(p, end, &tag)) return WireCheck::kMalformed;
    // The low three bits of a tag are the wire type and the rest is the field number: tag 0x3A is
    // 58, which is type 2 of field 7.
    uint32_t wt = tag & 7;
    uint64_t number = tag >> 3;
    switch (wt) {
      case 0: {
        uint64_t ignored;
        if (!ReadVarint(p, end, &ignored)) return WireCheck::kMalformed;
        break;
      }
      case 1:
        // For the fixed-width types the bytes left are compared before p moves, so p never passes
        // end.
        if (end - p < 8) return WireCheck::kMalformed;
        p += 8;
        break;
      case 5:
        if (end - p < 4) return WireCheck::kMalformed;
        p += 4;
        break;
      case 2: {
        uint64_t len;
        // The length is compared unsigned with the bytes left before it is added to a pointer, so
        // a huge length is refused instead of moving p out of the buffer.
        if (!ReadVarint(p, end, &len) || len > static_cast<uint64_t>(end - p)) {
          return WireCheck::kMalformed;
        }
        // Only length-delimited data can hold text or records. Bytes fields and packed number
        // lists use this wire type as well; their kind is 0, so their content is skipped unread.
        FieldKind k = KindOf(d, table, number);
        if (k.kind == 1) {
          if (!zolvex::util::utf8::Valid(std::string_view(reinterpret_cast<const char*>(p), len))) {
            return WireCheck::kBadUtf8;
          }
        } else if (k.kind == 2) {
          // The nested record is checked within its own bounds, not those of the outer one. The
          // call takes p by value, so this frame still has to step over the record below.
          WireCheck c = CheckWire(p, p + len, k.record, k.table, depth + 1);
          if (c != WireCheck::kOk) return c;
        }
        p += len;
        break;
      }
      // Group markers (types 3 and 4) and the unassigned types 6 and 7 are refused.
      default:
        return WireCheck::kMalformed;
    }
  }
  return WireCheck::kOk;
}

// ---- JSON ----

void WriteJsonValue(zolvex::util::jsonutil::JsonWriter& w, const google::protobuf::Message& m);

// Writes one value of field fd: the list element at index, or the singular value when index is
// negative. Protobuf reflection aborts when a singular accessor is used on a repeated field or the
// reverse, so index must match the field. For a map value, m is the entry record and index is -1.
void WriteScalar(zolvex::util::jsonutil::JsonWriter& w, const google::protobuf::Message& m,
                 const FieldDescriptor* fd, int index) {
  const Reflection* r = m.GetReflection();
  bool rep = index >= 0;
  switch (fd->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      w.Int(rep ? r->GetRepeatedInt32(m, fd, index) : r->GetInt32(m, fd));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      w.Int(rep ? r->GetRepeatedInt64(m, fd, index) : r->GetInt64(m, fd));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      w.Uint(rep ? r->GetRepeatedUInt32(m, fd, index) : r->GetUInt32(m, fd));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      w.Uint(rep ? r->GetRepeatedUInt64(m, fd, index) : r->GetUInt64(m, fd));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      w.Double(rep ? r->GetRepeatedDouble(m, fd, index) : r->GetDouble(m, fd));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      w.Double(rep ? r->GetRepeatedFloat(m, fd, index) : r->GetFloat(m, fd));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      w.Bool(rep ? r->GetRepeatedBool(m, fd, index) : r->GetBool(m, fd));
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      w.Int(rep ? r->GetRepeatedEnumValue(m, fd, index) : r->GetEnumValue(m, fd));
      break;
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string s = rep ? r->GetRepeatedString(m, fd, index) : r->GetString(m, fd);
      // Text and bytes share one C++ type, so the declared type has to decide which form is
      // written.
      if (fd->type() == FieldDescriptor::TYPE_BYTES) {
        w.Bytes(s);
      } else {
        w.String(s);
      }
      break;
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      WriteJsonValue(w, rep ? r->GetRepeatedMessage(m, fd, index) : r->GetMessage(m, fd));
      break;
  }
}

void WriteJsonValue(zolvex::util::jsonutil::JsonWriter& w, const google::protobuf::Message& m) {
  const Descriptor* d = m.GetDescriptor();
  const Reflection* r = m.GetReflection();
  w.BeginObject();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* fd = d->field(i);
    // Maps are tested first because is_repeated is true for them as well; otherwise they would
    // come out as arrays of entry records.
    if (fd->is_map()) {
      int n = r->FieldSize(m, fd);
      if (n == 0) continue;
      const FieldDescriptor* kf = fd->message_type()->map_key();
      const FieldDescriptor* vf = fd->message_type()->map_value();
      // Map iteration order is not fixed, so entries are sorted by key and equal maps give the
      // same text. The pairs hold pointers into the record rather than copies of the entries. Keys
      // are read with GetString, so a map reaching this point must have string keys.
      std::vector<std::pair<std::string, const google::protobuf::Message*>> entries;
      for (int k = 0; k < n; ++k) {
        const auto& e = r->GetRepeatedMessage(m, fd, k);
        entries.emplace_back(e.GetReflection()->GetString(e, kf), &e);
      }
      std::sort(entries.begin(), entries.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      w.Key(fd->name()).BeginObject();
      for (const auto& [key, e] : entries) {
        w.Key(key);
        WriteScalar(w, *e, vf, -1);
      }
      w.EndObject();
    } else if (fd->is_repeated()) {
      int n = r->FieldSize(m, fd);
      if (n == 0) continue;
      w.Key(fd->name()).BeginArray();
      for (int k = 0; k < n; ++k) WriteScalar(w, m, fd, k);
      w.EndArray();
    } else {
      // HasField is false for a number or text without presence tracking while it holds its zero
      // value. A nested record counts as present once set, even when it is empty, and is then
      // written as an object without keys.
      if (!r->HasField(m, fd)) continue;
      w.Key(fd->name());
      WriteScalar(w, m, fd, -1);
    }
  }
  w.EndObject();
}

// A number given for the text field id of User yields "json: cannot unmarshal number into field
// User.id of type string".
base::Error TypeError(const char* json_kind, const FieldDescriptor* fd) {
  return base::Error(std::string("json: cannot unmarshal ") + json_kind + " into field " +
                     fd->containing_type()->name() + "." + fd->name() + " of type " +
                     fd->type_name());
}

const char* KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::null:
      return "null";
    // Boost.JSON has three kinds of number (int64, uint64 and double), which share this one name
    // in errors.
    default:
      return "number";
  }
}

base::Status ReadJsonObject(const boost::json::object& obj, google::protobuf::Message* m);

// Reads one scalar or record value of field `fd`; `entry` is where it goes (a map entry or the
// record itself), `add` whether the field is a list that grows.
base::Status ReadJsonScalar(const boost::json::value& v, const FieldDescriptor* fd,
                            google::protobuf::Message* target, bool add) {
  const Reflection* r = target->GetReflection();
  // Brings the JSON number forms to int64 and then applies the range of the field. A double counts
  // if it has no fraction: 1e3 is read as 1000, 2.5 is refused. The 9.2e18 limit lies just under
  // 2^63, beyond which the cast would be undefined. The range test refuses instead of narrowing:
  // 3000000000 fits int64 but is an error for an int32 field.
  auto as_int = [&](int64_t lo, int64_t hi, int64_t* out) -> base::Status {
    if (v.is_int64()) {
      *out = v.get_int64();
    } else if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
      *out = static_cast<int64_t>(v.get_uint64());
    } else if (v.is_double() && std::trunc(v.get_double()) == v.get_double() &&
               std::fabs(v.get_double()) < 9.2e18) {
      *out = static_cast<int64_t>(v.get_double());
    } else {
      return TypeError(KindName(v), fd);
    }
    if (*out < lo || *out > hi) return TypeError("number", fd);
    return base::Ok();
  };
  switch (fd->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
    case FieldDescriptor::CPPTYPE_ENUM: {
      int64_t x;
      ZV_RETURN_IF_ERROR(as_int(INT32_MIN, INT32_MAX, &x));
      if (fd->cpp_type() == FieldDescriptor::CPPTYPE_ENUM) {
        add ? r->AddEnumValue(target, fd, static_cast<int>(x))
            : r->SetEnumValue(target, fd, static_cast<int>(x));
      } else {
        add ? r->AddInt32(target, fd, static_cast<int32_t>(x))
            : r->SetInt32(target, fd, static_cast<int32_t>(x));
      }
      return base::Ok();
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      int64_t x;
      ZV_RETURN_IF_ERROR(as_int(INT64_MIN, INT64_MAX, &x));
      add ? r->AddInt64(target, fd, x) : r->SetInt64(target, fd, x);
      return base::Ok();
    }
    case FieldDescriptor::CPPTYPE_UINT32:
    case FieldDescriptor::CPPTYPE_UINT64: {
      int64_t x;
      ZV_RETURN_IF_ERROR(as_int(0, INT64_MAX, &x));
      if (fd->cpp_type() == FieldDescriptor::CPPTYPE_UINT32) {
        // The call above allowed the full positive int64 range, so the narrower limit is tested
        // here: 4294967296 is an error and is not wrapped to 0.
        if (x > UINT32_MAX) return TypeError("number", fd);
        add ? r->AddUInt32(target, fd, static_cast<uint32_t>(x))
            : r->SetUInt32(target, fd, static_cast<uint32_t>(x));
      } else {
        add ? r->AddUInt64(target, fd, static_cast<uint64_t>(x))
            : r->SetUInt64(target, fd, static_cast<uint64_t>(x));
      }
      return base::Ok();
    }
    case FieldDescriptor::CPPTYPE_DOUBLE:
    case FieldDescriptor::CPPTYPE_FLOAT: {
      if (!v.is_number()) return TypeError(KindName(v), fd);
      // The number test above must come first, since to_number throws for other kinds; integers
      // are converted too, so 5 is accepted for a double field.
      double x = v.to_number<double>();
      if (fd->cpp_type() == FieldDescriptor::CPPTYPE_DOUBLE) {
        add ? r->AddDouble(target, fd, x) : r->SetDouble(target, fd, x);
      } else {
        add ? r->AddFloat(target, fd, static_cast<float>(x))
            : r->SetFloat(target, fd, static_cast<float>(x));
      }
      return base::Ok();
    }
    case FieldDescriptor::CPPTYPE_BOOL:
      if (!v.is_bool()) return TypeError(KindName(v), fd);
      add ? r->AddBool(target, fd, v.get_bool()) : r->SetBool(target, fd, v.get_bool());
      return base::Ok();
    case FieldDescriptor::CPPTYPE_STRING: {
      if (!v.is_string()) return TypeError(KindName(v), fd);
      std::string s(v.get_string());
      if (fd->type() == FieldDescriptor::TYPE_BYTES) {
        // Bytes arrive as Base64 text. Text that does not decode ends the read with the decoder's
        // own error, which is passed on without the field name.
        auto decoded = zolvex::util::base64::Decode(s);
        if (!decoded.ok()) return decoded.error();
        s = std::move(decoded).value();
      }
      add ? r->AddString(target, fd, std::move(s)) : r->SetString(target, fd, std::move(s));
      return base::Ok();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE: {
      if (!v.is_object()) return TypeError(KindName(v), fd);
      // MutableMessage creates the nested record if needed and otherwise returns the one already
      // there, so a second key for the same field merges into it. Both calls return a record owned
      // by target.
      google::protobuf::Message* sub =
          add ? r->AddMessage(target, fd) : r->MutableMessage(target, fd);
      return ReadJsonObject(v.get_object(), sub);
    }
  }
  return base::Ok();
}

// Finds the field for a JSON key, or null for an unknown one, which the caller skips. The exact
// name wins; after that the first field in declaration order that differs only in case is taken,
// so "PASSWORDHASH" finds passwordHash of User.
const FieldDescriptor* FindJsonField(const Descriptor* d, std::string_view key) {
  const FieldDescriptor* fd = d->FindFieldByName(std::string(key));
  if (fd != nullptr) return fd;
  // Keys are matched without regard to case when no field has the exact name.
  for (int i = 0; i < d->field_count(); ++i) {
    const std::string& n = d->field(i)->name();
    // The sizes must be compared first, because std::equal reads as many characters of key as n
    // has.
    if (n.size() == key.size() && std::equal(n.begin(), n.end(), key.begin(), [](char a, char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return d->field(i);
    }
  }
  return nullptr;
}

base::Status ReadJsonObject(const boost::json::object& obj, google::protobuf::Message* m) {
  const Descriptor* d = m->GetDescriptor();
  const Reflection* r = m->GetReflection();
  for (const auto& kv : obj) {
    const FieldDescriptor* fd = FindJsonField(d, kv.key());
    // A null for a whole field leaves it as it was. Inside a list or map a null is passed to
    // ReadJsonScalar, where it fails as a type error.
    if (fd == nullptr || kv.value().is_null()) continue;
    if (fd->is_map()) {
      if (!kv.value().is_object()) return TypeError(KindName(kv.value()), fd);
      const FieldDescriptor* kf = fd->message_type()->map_key();
      const FieldDescriptor* vf = fd->message_type()->map_value();
      for (const auto& e : kv.value().get_object()) {
        // A map is filled through its view as a list of entry records: an entry is added, then its
        // key and value are set on the entry itself, hence the final false.
        google::protobuf::Message* entry = r->AddMessage(m, fd);
        entry->GetReflection()->SetString(entry, kf, std::string(e.key()));
        ZV_RETURN_IF_ERROR(ReadJsonScalar(e.value(), vf, entry, false));
      }
    } else if (fd->is_repeated()) {
      if (!kv.value().is_array()) return TypeError(KindName(kv.value()), fd);
      // Two keys that differ only in case can name the same list. Clearing it makes the later one
      // replace the earlier, where appending would join them.
      r->ClearField(m, fd);
      for (const auto& e : kv.value().get_array()) {
        ZV_RETURN_IF_ERROR(ReadJsonScalar(e, fd, m, true));
      }
    } else {
      ZV_RETURN_IF_ERROR(ReadJsonScalar(kv.value(), fd, m, false));
    }
  }
  return base::Ok();
}

// Parses a whole text as a signed decimal number. from_chars accepts a minus but no plus, so one
// leading plus is dropped here, and "+-5" is refused because it would otherwise pass as -5.
// Spaces, trailing characters and values beyond int64 give false. After "12x" *out already holds
// 12, so it must not be used when the result is false.
bool ParseInt64(std::string_view s, int64_t* out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return false;
  }
  if (s.empty()) return false;
  auto res = std::from_chars(s.data(), s.data() + s.size(), *out);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

// The result is a view into the same characters, so it must be copied if it is to outlive them.
std::string_view TrimSpace(std::string_view s) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::string> Marshal(const google::protobuf::Message& record) {
  std::string out;
  if (!record.SerializeToString(&out)) return base::Error("proto: failed to marshal record");
  const auto* p = reinterpret_cast<const uint8_t*>(out.data());
  const Descriptor* d = record.GetDescriptor();
  // The C++ serializer may only log text that is not valid UTF-8 and still succeed, so this walk
  // over the finished bytes is what refuses it, nested records included.
  if (CheckWire(p, p + out.size(), d, TableOf(d), 0) != WireCheck::kOk) {
    return base::Error(std::string("proto: ") + kInvalidUtf8);
  }
  return out;
}

namespace {

// Estimates the bytes of a header map so that MarshalMessage can reserve its buffer once. A header
// "A" with the values "x" and "yz" counts 8 + 1 + (3 + 1) + (3 + 2) = 18. An estimate that is too
// low costs a reallocation, not correctness.
size_t HeadersRoom(const google::protobuf::Map<std::string, HeaderValues>& h) {
  size_t n = 0;
  for (const auto& [name, values] : h) {
    n += 8 + name.size();
    for (const std::string& v : values.values()) n += 3 + v.size();
  }
  return n;
}

}  // namespace

// The calls below mirror the fields of the record by hand. A known field without a line here would
// be missing from the bytes with no error, so a field added to the .proto needs its own line,
// placed by ascending number to match the general encoder.
base::Result<std::string> MarshalMessage(const Message& m) {
  // A failure-callback state or fields this build does not know: the general encoder.
  if (m.has_messagefailurecallback() || !m.GetReflection()->GetUnknownFields(m).empty()) {
    return Marshal(m);
  }
  std::string out;
  out.reserve(256 + m.messageid().size() + m.url().size() + m.body().size() +
              m.responsebody().size() + HeadersRoom(m.header()) + HeadersRoom(m.requestheaders()) +
              HeadersRoom(m.callbackheader()) + HeadersRoom(m.failurecallbackheader()) +
              HeadersRoom(m.responseheader()));
  WireWriter w(&out);
  bool ok = true;
  // The write stands to the left of "&& ok" so that it runs even after an earlier failure. The
  // verdict is kept until the end, where one bad text discards the whole output.
  ok = w.Text(1, m.messageid()) && ok;
  ok = w.Text(2, m.topicname()) && ok;
  ok = w.Text(3, m.endpointname()) && ok;
  ok = w.Text(4, m.key()) && ok;
  ok = w.Text(5, m.url()) && ok;
  ok = w.Text(6, m.method()) && ok;
  ok = w.Headers(7, m.header()) && ok;
  // Bodies are written as bytes and have no part in the verdict: they may hold arbitrary data,
  // unlike the text fields around them.
  w.Bytes(8, m.body());
  w.Int(9, m.maxretries());
  w.Int(10, m.notbefore());
  w.Int(11, m.createdat());
  ok = w.Text(12, m.callback()) && ok;
  ok = w.Text(13, m.state()) && ok;
  ok = w.Text(14, m.failurecallback()) && ok;
  ok = w.Text(15, m.scheduleid()) && ok;
  w.Int(16, m.responsestatus());
  w.Bytes(17, m.responsebody());
  ok = w.Headers(18, m.responseheader()) && ok;
  ok = w.Text(19, m.callerip()) && ok;
  ok = w.Text(20, m.queuename()) && ok;
  w.Int(21, m.timeout());
  ok = w.Text(23, m.workflowrunid()) && ok;
  ok = w.Headers(24, m.callbackheader()) && ok;
  ok = w.Headers(25, m.failurecallbackheader()) && ok;
  ok = w.Text(26, m.workflowurl()) && ok;
  w.Int(27, m.workflowcreatedat());
  w.Bool(28, m.hideheaders());
  w.Bool(29, m.workflowinitcall());
  ok = w.Flags(30, m.featureset()) && ok;
  ok = w.Text(31, m.flowcontrolkey()) && ok;
  w.Int(32, m.parallelism());
  w.Int(33, m.rate());
  w.Int(34, m.period());
  w.Bool(35, m.isrepeated());
  w.Int(36, m.steplistlength());
  ok = w.Text(37, m.retrydelayexpr()) && ok;
  ok = w.Texts(39, m.label()) && ok;
  ok = w.Headers(40, m.requestheaders()) && ok;
  w.Int(41, m.retries());
  ok = w.Texts(42, m.redactfields()) && ok;
  w.Int(43, m.duration());
  if (!ok) return base::Error(std::string("proto: ") + kInvalidUtf8);
  return out;
}

base::Status Unmarshal(std::string_view bytes, google::protobuf::Message* record) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  // Checked first so that a refused record gives a precise reason.
  const Descriptor* d = record->GetDescriptor();
  switch (CheckWire(p, p + bytes.size(), d, TableOf(d), 0)) {
    case WireCheck::kBadUtf8:
      record->Clear();
      return base::Error(std::string("proto: ") + kInvalidUtf8);
    case WireCheck::kMalformed:
      record->Clear();
      return base::Error(std::string("proto: ") + kInvalidWire);
    case WireCheck::kOk:
      break;
  }
  // Parsing can still fail after the check, which looks only at wire shape and text: field number
  // 0, for example, passes CheckWire but is not valid protobuf.
  if (!record->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    record->Clear();
    return base::Error(std::string("proto: ") + kInvalidWire);
  }
  return base::Ok();
}

base::Result<std::string> MarshalJson(const google::protobuf::Message& record) {
  zolvex::util::jsonutil::JsonWriter w;
  WriteJsonValue(w, record);
  // WriteJsonValue returns nothing, so an error met on the way is held by the writer and has to be
  // read before the text is taken.
  if (!w.status().ok()) return w.status().error();
  return w.Take();
}

base::Status UnmarshalJson(std::string_view json, google::protobuf::Message* record) {
  // ReadJsonObject touches only the fields named in the input, so values from an earlier use of
  // the record would otherwise remain.
  record->Clear();
  boost::system::error_code ec;
  // The overload with an error code reports bad syntax through ec instead of throwing.
  boost::json::value v = boost::json::parse(json, ec);
  if (ec) return base::Error("json: " + ec.message());
  if (!v.is_object()) {
    return base::Error(std::string("json: cannot unmarshal ") + KindName(v) + " into record " +
                       record->GetDescriptor()->name());
  }
  auto st = ReadJsonObject(v.get_object(), record);
  // Reading stops at the first error with the earlier keys already stored; clearing removes them.
  if (!st.ok()) record->Clear();
  return st;
}

std::string String(const google::protobuf::Message& record) { return record.ShortDebugString(); }

std::string FirstHeaderValue(const HeaderMap& headers, const std::string& name) {
  auto it = headers.find(name);
  // A missing header, one without values and one whose first value is empty all give empty text,
  // so callers cannot tell them apart.
  if (it == headers.end() || it->second.values_size() == 0) return "";
  return it->second.values(0);
}

int64_t InvokeCount(const Message& m) {
  auto it = m.header().find("Nelvora-Workflow-Invoke-Count");
  if (it == m.header().end() || it->second.values_size() == 0) return 0;
  int64_t v = 0;
  // A signed value is accepted, so "-3" gives -3. On failure v may hold the leading digits of
  // something like "12x", which is why 0 is returned explicitly.
  if (!ParseInt64(it->second.values(0), &v)) return 0;
  return v;
}

std::chrono::system_clock::time_point DlqRetentionBound(const User& u,
                                                        std::chrono::system_clock::time_point now) {
  // A retention of 60000 ms puts the bound one minute before now; a retention of 0 puts it at now.
  return now - std::chrono::milliseconds(u.quota().maxdlqretentiontimemillis());
}

std::vector<std::string> Labels(const WorkflowRun& run) {
  std::vector<std::string> out;
  auto it = run.triggerheaders().find("Nelvora-Label");
  if (it == run.triggerheaders().end()) return out;
  const auto& values = it->second.values();
  // Only a lone value is split: "a, b,," gives "a", "b" and two empty labels, as the piece after
  // the last comma is added before the loop ends.
  if (values.size() == 1 && values[0].find(',') != std::string::npos) {
    std::string_view s = values[0];
    size_t start = 0;
    while (true) {
      size_t comma = s.find(',', start);
      std::string_view piece =
          s.substr(start, comma == std::string_view::npos ? s.npos : comma - start);
      out.emplace_back(TrimSpace(piece));
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
    return out;
  }
  // Several values, or one without a comma, are copied untouched, with their spaces and any
  // commas.
  out.assign(values.begin(), values.end());
  return out;
}

std::string FlowControlKey(const WorkflowRun& run) {
  return FirstHeaderValue(run.triggerheaders(), "Nelvora-Flow-Control-Key");
}

}  // namespace proto
