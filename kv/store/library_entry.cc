// The function-library value and its serialised form.
#include "kv/store/library_entry.h"

#include <cmath>
#include <mutex>

namespace kv::store {

namespace {
// Turns libraries into length-prefixed bytes and back, and keeps a running memory cost for the set
// an entry holds. Writing goes through putU32 and putStr; Reader consumes the same layout and
// stops at the end of its input. Field updates and restored records are both decoded and handed to
// put, which calls remove first, so the cost moves together with the map. The entry kind is
// registered by the static initialiser or an explicit call, whichever runs first.
constexpr int64_t kStrHeader = 16;
constexpr int64_t kListHeader = 24;
constexpr int64_t kEntryRecord = 32;

void putU32(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v >> 24));
  out->push_back(static_cast<char>(v >> 16));
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v));
}
void putStr(std::string* out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out->append(s);
}

// pos never passes b.size(), so the unsigned subtractions here cannot wrap. A number cut short
// moves pos to the end and reads as 0, which makes every later string empty.
struct Reader {
  std::string_view b;
  size_t pos = 0;
  bool has4() const { return b.size() - pos >= 4; }
  uint32_t u32() {
    if (!has4()) {
      pos = b.size();
      return 0;
    }
    // Going through unsigned char keeps a byte such as 0x80 from sign-extending over the higher
    // bytes.
    uint32_t v = (static_cast<uint32_t>(static_cast<unsigned char>(b[pos])) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(b[pos + 1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(b[pos + 2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(b[pos + 3]));
    pos += 4;
    return v;
  }
  std::string str() {
    uint32_t n = u32();
    size_t take = std::min<size_t>(n, b.size() - pos);
    std::string s(b.substr(pos, take));
    pos += take;
    return s;
  }
};

// Grows in steps of 8: no libraries give 48, one to four give 56, and five give 64, since 8.25 / 8
// rounds up to 2.
int64_t mapOverhead(size_t n) {
  return 48 + 8 * static_cast<int64_t>(std::ceil(1.65 * static_cast<double>(n) / 8.0));
}
}  // namespace

int64_t MemoryCost(const Function& f) {
  int64_t c = kStrHeader + static_cast<int64_t>(f.Name.size()) + kListHeader +
              4 * static_cast<int64_t>(f.Flags.size());
  for (const std::string& fl : f.Flags) c += kStrHeader + static_cast<int64_t>(fl.size());
  return c + kStrHeader + static_cast<int64_t>(f.Description.size());
}

int64_t MemoryCost(const Library& l) {
  int64_t c = static_cast<int64_t>(l.Name.size() + l.Code.size() + l.Engine.size()) +
              3 * kStrHeader + kListHeader + 4 * static_cast<int64_t>(l.Functions.size());
  for (const Function& f : l.Functions) c += MemoryCost(f);
  return c;
}

std::string SerializeLibrary(const Library& l) {
  std::string out;
  putStr(&out, l.Name);
  putStr(&out, l.Code);
  putStr(&out, l.Engine);
  putU32(&out, static_cast<uint32_t>(l.Functions.size()));
  for (const Function& f : l.Functions) {
    putStr(&out, f.Name);
    putU32(&out, static_cast<uint32_t>(f.Flags.size()));
    for (const std::string& fl : f.Flags) putStr(&out, fl);
  }
  // Descriptions follow all the function records, in the same order, so a payload that ends before
  // them still yields each function with its flags.
  for (const Function& f : l.Functions) putStr(&out, f.Description);
  return out;
}

Library DeserializeLibrary(std::string_view bytes) {
  Reader r{bytes};
  Library l;
  l.Name = r.str();
  l.Code = r.str();
  l.Engine = r.str();
  uint32_t n = r.u32();
  // The position check ends the loop when the input runs out, however large the count read from
  // it.
  for (uint32_t i = 0; i < n && r.pos < bytes.size(); ++i) {
    Function f;
    f.Name = r.str();
    uint32_t nf = r.u32();
    for (uint32_t k = 0; k < nf && r.pos < bytes.size(); ++k) f.Flags.push_back(r.str());
    l.Functions.push_back(std::move(f));
  }
  if (r.pos < bytes.size()) {
    for (Function& f : l.Functions) f.Description = r.str();
  }
  return l;
}

std::shared_ptr<Entry> LibraryEntry::Duplicate() const {
  auto e = std::make_shared<LibraryEntry>();
  e->attributes() = attributes();
  e->libraries_ = libraries_;
  e->cost_ = cost_;
  return e;
}

int64_t LibraryEntry::MemoryCost() const {
  return kEntryRecord + mapOverhead(libraries_.size()) + cost_;
}

// The old library's cost comes off first, and the new cost is taken before the move empties lib.
void LibraryEntry::put(const std::string& name, Library lib) {
  remove(name);
  cost_ += store::MemoryCost(lib);
  libraries_[name] = std::move(lib);
}

bool LibraryEntry::remove(const std::string& name) {
  auto it = libraries_.find(name);
  if (it == libraries_.end()) return false;
  cost_ -= store::MemoryCost(it->second);
  libraries_.erase(it);
  return true;
}

// A field with a value replaces that library and one without a value removes it; an update with no
// field changes nothing.
base::Status LibraryEntry::applyFieldUpdate(const shared::record::Field& update, const Config&) {
  if (!update.field) return base::Ok();
  if (update.value) {
    put(*update.field, DeserializeLibrary(*update.value));
  } else {
    remove(*update.field);
  }
  return base::Ok();
}

void LibraryEntry::forEachFieldValue(
    const std::function<void(std::string_view, std::string_view)>& fn) const {
  for (const auto& [name, lib] : libraries_) fn(name, SerializeLibrary(lib));
}

// Adds to the libraries already held; a repeated name keeps the last value.
base::Status LibraryEntry::setFieldValues(std::vector<record::RecordField>& fields) {
  for (record::RecordField& f : fields) put(f.k, DeserializeLibrary(f.v));
  return base::Ok();
}

void RegisterLibraryEntryKind() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterEntryFactory(EntryKind::kLibrary, [] { return std::make_shared<LibraryEntry>(); });
  });
}

namespace {
const bool kRegistered = (RegisterLibraryEntryKind(), true);
}  // namespace

}  // namespace kv::store
