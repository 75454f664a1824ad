// The library store.
#include "kv/store/library_store.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "kv/errors/errors.h"
#include "kv/store/encoding.h"
#include "kv/store/store_frame.h"

namespace kv::store {

namespace {
// Keeps the libraries in one entry and, on each change, updates that entry, its field record, the
// database's memory charge and the entry's main value, in that order. Save rejects a function name
// held by another library before it changes anything, and replaces a library by running Delete
// first. Function names are compared here without regard to case, while library names are matched
// exactly.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()),
                                                        absl::string_view(b.data(), b.size()));
}
}  // namespace

base::Status ValidateLibraryName(std::string_view name) {
  if (name.empty()) return errors::kInvalidLibraryName;
  for (char c : name) {
    // The test is ASCII only, so a byte of 0x80 or above is refused.
    if (!(absl::ascii_isalnum(static_cast<unsigned char>(c)) || c == '_')) {
      return errors::kInvalidLibraryName;
    }
  }
  return base::Ok();
}

// The status can be ok with a null entry, so Flush and MemoryUsage test the pointer before using
// it.
base::Result<std::shared_ptr<LibraryEntry>> LibraryStore::entry() {
  Lookup<LibraryEntry> l = LookupEntry<LibraryEntry>(db_, libraryKey());
  if (!l.status.ok()) return l.status.error();
  return l.entry;
}

base::Result<std::shared_ptr<LibraryEntry>> LibraryStore::ensureEntry() {
  Lookup<LibraryEntry> l = EnsureEntry<LibraryEntry>(db_, libraryKey());
  if (!l.status.ok()) return l.status.error();
  return l.entry;
}

base::Status LibraryStore::Save(const std::string& name, const std::string& code,
                                const std::string& engine, const std::vector<Function>& functions) {
  ZV_ASSIGN_OR_RETURN(auto e, ensureEntry());
  for (const auto& [lname, lib] : e->Value()) {
    // The library being replaced is skipped, so it may keep its own function names.
    if (lib.Name == name) continue;
    for (const Function& nf : functions) {
      for (const Function& of : lib.Functions) {
        if (sameName(nf.Name, of.Name)) {
          return base::Error(("functions must be unique globally. function " + of.Name +
                              " already exists in library " + lib.Name));
        }
      }
    }
  }
  // Delete charges its own difference and leaves the entry in place, so e stays usable. The cost
  // below must be read after it, or the removed library would be counted twice.
  if (e->Value().count(name)) ZV_RETURN_IF_ERROR(Delete(name));
  int64_t before = e->MemoryCost();
  Library lib{name, code, engine, functions};
  // Serialised before the put below moves lib away.
  std::string payload = SerializeLibrary(lib);
  e->put(name, std::move(lib));
  writeCollectionValue(libraryKey(), name, std::move(payload), db_.persistence());
  ChargeDifference(db_, before, e->MemoryCost());
  db_.modified(libraryKey(), *e);
  return base::Ok();
}

// Removing the last library leaves an empty entry under the key; Flush is what deletes the key.
base::Status LibraryStore::Delete(const std::string& name) {
  ZV_ASSIGN_OR_RETURN(auto e, ensureEntry());
  if (!e->Value().count(name)) return base::Error(std::string(kLibraryNotFound));
  int64_t before = e->MemoryCost();
  e->remove(name);
  deleteCollectionValue(libraryKey(), name, db_.persistence());
  ChargeDifference(db_, before, e->MemoryCost());
  db_.modified(libraryKey(), *e);
  return base::Ok();
}

base::Status LibraryStore::Flush() {
  ZV_ASSIGN_OR_RETURN(auto e, entry());
  if (e) db_.deleteEntry(libraryKey(), e);
  return base::Ok();
}

base::Result<bool> LibraryStore::Exists(const std::string& name) {
  ZV_ASSIGN_OR_RETURN(auto e, ensureEntry());
  return e->Value().count(name) > 0;
}

base::Result<std::vector<Library>> LibraryStore::List(
    const std::function<bool(std::string_view)>& match) {
  ZV_ASSIGN_OR_RETURN(auto e, ensureEntry());
  std::vector<Library> out;
  for (const auto& [name, lib] : e->Value()) {
    // The predicate sees the map key, while the sort below uses the library's own Name.
    if (!match || match(name)) out.push_back(lib);
  }
  std::sort(out.begin(), out.end(),
            [](const Library& a, const Library& b) { return a.Name < b.Name; });
  return out;
}

// Returns a copy of the library; no match is a result with found false, not an error.
base::Result<LibraryStore::Found> LibraryStore::GetLibraryWithFunction(std::string_view function) {
  ZV_ASSIGN_OR_RETURN(auto e, ensureEntry());
  for (const auto& [name, lib] : e->Value()) {
    for (const Function& f : lib.Functions) {
      if (sameName(f.Name, function)) return Found{lib, true};
    }
  }
  return Found{};
}

// A failed lookup and an absent key both count as 0.
int64_t LibraryStore::MemoryUsage() {
  auto e = entry();
  if (!e.ok() || !*e) return 0;
  return (*e)->MemoryCost();
}

}  // namespace kv::store
