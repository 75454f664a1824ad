/*
 * Keeps the editable form of the search-index catalogue and converts its records to and from
 * stored bytes. A stored field passes through setField, which decodes the value and hands it to
 * addIndex or the alias map. IndexEntry never edits a published snapshot: it copies the current
 * one, changes the copy and publishes it when the whole change has succeeded. Reading a snapshot,
 * changing the copy and publishing are separate steps, so writers that overlap need a lock of
 * their own, such as the one IndexStore holds.
 */
#include "kv/store/index_entry.h"

#include <algorithm>

#include "kv/shared/record/field.h"

namespace kv::store {
namespace {

void PutU32LE(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
uint32_t GetU32LE(std::string_view b) {
  uint32_t v = 0;
  // The step through uint8_t stops a byte of 0x80 or more from being sign-extended over the higher
  // bits. The caller must have checked that four bytes are there.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[i]);
  return v;
}

// The range of a prefix's names that holds indexes of one kind.
std::pair<int32_t, int32_t> RangeOf(const IndexMetas::Prefix& p, IndexType t) {
  switch (t) {
    case IndexType::kHash:
      return {0, p.hashEnd};
    case IndexType::kString:
      return {p.hashEnd, p.strEnd};
    // Here this means JSON: deleteIndex returns for a stream index before it asks for a range.
    default:
      return {p.strEnd, static_cast<int32_t>(p.names->size())};
  }
}

}  // namespace

std::vector<std::string> KeyIndexes::All() const {
  if (stream.empty()) return names;
  std::vector<std::string> out = names;
  out.push_back(stream);
  return out;
}

const std::string& CatalogueKey() {
  // The length is explicit because the key contains zero bytes, at which a plain C string would
  // end.
  static const std::string k("\0N\0L\0V\0#\0#\0\0M\0T\0I\0D\0X\0", 22);
  return k;
}

// Layout: one zero byte, the prefix count, each prefix as length and bytes, then the type letter;
// numbers take four bytes, lowest first.
std::string IndexMetaValue(const IndexMeta& m) {
  std::string out(1, '\0');
  PutU32LE(out, static_cast<uint32_t>(m.Prefixes.size()));
  for (const std::string& p : m.Prefixes) {
    PutU32LE(out, static_cast<uint32_t>(p.size()));
    out.append(p);
  }
  out.push_back(static_cast<char>(m.Type));
  return out;
}

base::Result<IndexMeta> FromIndexMetaValue(std::string_view v) {
  const base::Error eof("EOF");
  if (v.size() < 5) return eof;
  uint32_t count = GetU32LE(v.substr(1));
  size_t pos = 5;
  IndexMeta m;
  // pos never passes v.size(), so the subtraction can't wrap. A huge count costs nothing, because
  // the loop ends when the bytes run out.
  while (m.Prefixes.size() < count && v.size() - pos >= 4) {
    uint32_t n = GetU32LE(v.substr(pos));
    if (v.size() - pos - 4 < n) break;
    m.Prefixes.emplace_back(v.substr(pos + 4, n));
    pos += 4 + n;
  }
  if (m.Prefixes.size() != count || pos >= v.size()) return eof;
  m.Type = static_cast<IndexType>(v[pos]);
  return m;
}

std::string AliasValue(std::string_view index) {
  std::string out(1, '\0');
  PutU32LE(out, static_cast<uint32_t>(index.size()));
  out.append(index);
  return out;
}

void IndexMetas::addIndex(const std::string& name, const IndexMeta& m) {
  // A name that is already present keeps its first definition.
  if (indexes.contains(name)) return;
  indexes[name] = m;
  if (m.Type == IndexType::kStream) {
    if (!m.Prefixes.empty()) streamIndexByKey[m.Prefixes[0]] = name;
    return;
  }
  for (const std::string& prefix : m.Prefixes) {
    auto it = std::find_if(prefixes.begin(), prefixes.end(),
                           [&](const Prefix& p) { return p.prefix == prefix; });
    if (it == prefixes.end()) {
      prefixes.push_back(Prefix{prefix, std::make_shared<const std::vector<std::string>>(), 0, 0});
      // push_back may move the vector's storage, so the iterator is taken again.
      it = prefixes.end() - 1;
    }
    // Copied snapshots share this list through the pointer, so the insertion goes into a new list.
    // With [A, S, J], hashEnd 1 and strEnd 2, adding hash index B gives [A, B, S, J], 2 and 3.
    auto names = std::make_shared<std::vector<std::string>>(*it->names);
    switch (m.Type) {
      case IndexType::kHash:
        names->insert(names->begin() + it->hashEnd, name);
        ++it->hashEnd;
        ++it->strEnd;
        break;
      case IndexType::kString:
        names->insert(names->begin() + it->strEnd, name);
        ++it->strEnd;
        break;
      default:
        names->push_back(name);
        break;
    }
    it->names = std::move(names);
  }
}

bool IndexMetas::deleteIndex(const std::string& name) {
  auto it = indexes.find(name);
  if (it == indexes.end()) return false;
  // Type and Prefixes are still needed after the map node is erased.
  IndexMeta m = std::move(it->second);
  indexes.erase(it);
  if (m.Type == IndexType::kStream) {
    if (!m.Prefixes.empty()) streamIndexByKey.erase(m.Prefixes[0]);
    return true;
  }
  for (Prefix& p : prefixes) {
    // Every occurrence goes: an index that lists a prefix twice is named twice under it.
    auto [from, to] = RangeOf(p, m.Type);
    if (std::find(p.names->begin() + from, p.names->begin() + to, name) == p.names->begin() + to) {
      continue;
    }
    auto names = std::make_shared<std::vector<std::string>>(*p.names);
    // Going backwards keeps positions not yet visited valid after an erase.
    for (int32_t i = to - 1; i >= from; --i) {
      if ((*names)[i] != name) continue;
      names->erase(names->begin() + i);
      if (m.Type == IndexType::kHash) {
        --p.hashEnd;
        --p.strEnd;
      } else if (m.Type == IndexType::kString) {
        --p.strEnd;
      }
    }
    p.names = std::move(names);
  }
  // CoversAny only asks whether this vector is empty, so a leftover prefix without names would
  // keep lookups on the slow path.
  std::erase_if(prefixes, [](const Prefix& p) { return p.names->empty(); });
  return true;
}

base::Status IndexMetas::setField(std::string_view field, std::string_view value) {
  if (field.size() < 2) return base::Ok();
  std::string name(field.substr(2));
  if (field[1] == 'A') {
    auto m = FromIndexMetaValue(value);
    if (!m) return m.error();
    addIndex(name, *m);
  } else if (field[1] == 'B') {
    if (value.size() < 5) return base::Error("EOF");
    uint32_t n = GetU32LE(value.substr(1));
    if (value.size() - 5 < n) return base::Error("EOF");
    aliases[name] = std::string(value.substr(5, n));
  }
  return base::Ok();
}

void IndexMetas::deleteField(std::string_view field) {
  if (field.size() < 2) return;
  std::string name(field.substr(2));
  if (field[1] == 'A') {
    deleteIndex(name);
  } else if (field[1] == 'B') {
    aliases.erase(name);
  }
}

std::shared_ptr<Entry> IndexEntry::Duplicate() const {
  auto e = std::make_shared<IndexEntry>(std::make_shared<const IndexMetas>(*Value()));
  e->attributes() = attributes();
  return e;
}

// The views given to fn point at temporaries, so fn must copy what it wants to keep.
void IndexEntry::forEachFieldValue(
    const std::function<void(std::string_view, std::string_view)>& fn) const {
  auto m = Value();
  for (const auto& [name, meta] : m->indexes) fn("AA" + name, IndexMetaValue(meta));
}

// Adds the fields to the current catalogue, all or none: an error returns before Publish and drops
// the copy.
base::Status IndexEntry::setFieldValues(std::vector<record::RecordField>& fields) {
  auto copy = std::make_shared<IndexMetas>(*Value());
  for (const record::RecordField& f : fields) {
    if (f.k.empty() || f.k[0] != 'A') {
      return base::Error(
          "WARNING Actual data should not be loaded on search setFieldValues: " + f.k + " " + f.v);
    }
    if (auto s = copy->setField(f.k, f.v); !s) return s;
  }
  Publish(std::move(copy));
  return base::Ok();
}

base::Status IndexEntry::applyFieldUpdate(const shared::record::Field& u, const Config&) {
  if (!u.field) return base::Error("unexpected field value for index entry");
  auto copy = std::make_shared<IndexMetas>(*Value());
  // A field without a value is a removal.
  if (u.value) {
    if (auto s = copy->setField(*u.field, *u.value); !s) return s;
  } else {
    copy->deleteField(*u.field);
  }
  Publish(std::move(copy));
  return base::Ok();
}

}  // namespace kv::store
