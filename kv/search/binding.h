// The host side of the native search engine's flat interface: the registry that maps directory
// handles to the Directory of each open index (the engine's file callbacks find their directory
// through it), the stemming-language tables, and the error-buffer helper that every wrapper
// uses. The registry is safe for concurrent use; the tables are fixed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "kv/shared/directory/directory.h"

namespace kv::search {

using Language = uint8_t;
inline constexpr Language kLanguageCount = 18;

// The name of a language code; empty outside the table.
std::string_view LanguageName(Language code);
// The code of a lower-case language name.
std::optional<Language> LanguageByName(std::string_view name);

// Registers a directory and returns its non-zero handle.
uint64_t RegisterDirectory(std::shared_ptr<shared::directory::Directory> dir);
void UnregisterDirectory(uint64_t handle);
// The directory of a live handle; null for a dead one.
std::shared_ptr<shared::directory::Directory> LookupDirectory(uint64_t handle);
size_t RegisteredDirectoryCount();

// An error variable for one native call. Take() turns a stored text into an Error with exactly
// that text and releases the text; it answers Ok when the call succeeded.
class NativeError {
 public:
  NativeError() = default;
  NativeError(const NativeError&) = delete;
  NativeError& operator=(const NativeError&) = delete;
  ~NativeError();
  char** ptr() { return &msg_; }
  bool failed() const { return msg_ != nullptr; }
  base::Status Take();

 private:
  char* msg_ = nullptr;
};

// The in-memory sizes that memory accounting charges for binding records.
extern const int64_t kContextMemSize;
extern const int64_t kSchemaMemSize;

}  // namespace kv::search
