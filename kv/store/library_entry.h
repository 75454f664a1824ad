// LibraryEntry is the value of the reserved function-library key: every function library of a
// database, by name, each with its source text, its engine and the functions it registers.
// Each library is persisted as one field record of the key (field = library name, value = the
// serialised Library); the main value is the common header alone.
//
// Thread safety: as every entry, changed only under the library key's write lock and read
// under its read or write lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kv/store/entry.h"

namespace kv::store {

struct Function {
  std::string Name;
  std::vector<std::string> Flags;
  std::string Description;
  bool HasFlag(std::string_view f) const {
    for (const std::string& x : Flags) {
      if (x == f) return true;
    }
    return false;
  }
};

struct Library {
  std::string Name;
  std::string Code;
  std::string Engine;
  std::vector<Function> Functions;
};

int64_t MemoryCost(const Function& f);
int64_t MemoryCost(const Library& l);
std::string SerializeLibrary(const Library& l);
// Reads what SerializeLibrary wrote; a payload cut short reads as far as it goes.
Library DeserializeLibrary(std::string_view bytes);

class LibraryEntry final : public Entry {
 public:
  static constexpr EntryKind kKind = EntryKind::kLibrary;
  using Libraries = std::map<std::string, Library>;

  LibraryEntry() = default;

  EntryKind Kind() const override { return kKind; }
  std::string_view Type() const override { return "library"; }
  std::shared_ptr<Entry> Duplicate() const override;
  int64_t MemoryCost() const override;
  base::Status applyFieldUpdate(const shared::record::Field& update, const Config& config) override;
  void forEachFieldValue(
      const std::function<void(std::string_view field, std::string_view value)>& fn) const override;
  base::Status setFieldValues(std::vector<record::RecordField>& fields) override;

  const Libraries& Value() const { return libraries_; }
  Libraries& mutableValue() { return libraries_; }
  void put(const std::string& name, Library lib);
  bool remove(const std::string& name);

 private:
  Libraries libraries_;
  int64_t cost_ = 0;
};

void RegisterLibraryEntryKind();

}  // namespace kv::store
