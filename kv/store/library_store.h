// LibraryStore is the typed store of the function libraries of one database: it saves,
// deletes, lists and finds libraries in the reserved library key, and keeps function names
// unique (without regard to case) across all libraries. It holds only its database and takes
// no locks: callers hold the library key's write lock for changes and its read lock for reads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "kv/store/library_entry.h"
#include "kv/store/redis_db.h"

namespace kv::store {

inline constexpr std::string_view kLibraryNotFound = "library not found";

// Letters, digits and underscores, at least one.
base::Status ValidateLibraryName(std::string_view name);

class LibraryStore {
 public:
  explicit LibraryStore(RedisDB& db) : db_(db) {}

  base::Status Save(const std::string& name, const std::string& code, const std::string& engine,
                    const std::vector<Function>& functions);
  base::Status Delete(const std::string& name);
  base::Status Flush();
  base::Result<bool> Exists(const std::string& name);
  // The libraries whose names the predicate accepts (all with none), sorted by name.
  base::Result<std::vector<Library>> List(const std::function<bool(std::string_view)>& match);
  struct Found {
    Library library;
    bool found = false;
  };
  base::Result<Found> GetLibraryWithFunction(std::string_view function);
  int64_t MemoryUsage();

 private:
  base::Result<std::shared_ptr<LibraryEntry>> entry();
  base::Result<std::shared_ptr<LibraryEntry>> ensureEntry();

  RedisDB& db_;
};

}  // namespace kv::store
