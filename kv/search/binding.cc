/*
 * Connects the native engine's numeric directory handles to live Directory objects and wraps the
 * error texts its calls leave behind. A handle is issued by RegisterDirectory, resolved through
 * the locked registry on every file callback, and stays valid until UnregisterDirectory. The
 * callbacks at the end turn raw pointers and lengths into strings and views, hold a shared
 * reference to the directory while they forward, and reduce the result to a plain integer. The
 * owner must therefore register before the engine first touches a file and unregister after its
 * last touch.
 */
#include "kv/search/binding.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "kv/search/context.h"
#include "kv/search/engine/search_engine.h"
#include "kv/search/schema.h"

namespace kv::search {
namespace {

// The position in this array is the language code, so reordering or inserting a name changes the
// meaning of every later code: "english" is 0, "german" is 6 and "turkish" is 17.
constexpr std::array<std::string_view, kLanguageCount> kLanguageNames = {
    "english",  "arabic",  "danish",    "dutch",   "finnish",   "french",
    "german",   "greek",   "hungarian", "italian", "norwegian", "portuguese",
    "romanian", "russian", "spanish",   "swedish", "tamil",     "turkish"};

// `mu` guards both the counter and the map.
struct Registry {
  std::mutex mu;
  // The last handle issued. It is incremented before use, so the first handle is 1 and 0 can stand
  // for no directory.
  uint64_t next = 0;
  std::unordered_map<uint64_t, std::shared_ptr<shared::directory::Directory>> dirs;
};

// Allocated once and never destroyed, so a callback or an unregistration that runs during static
// destruction at process exit still finds a valid mutex and map.
Registry& TheRegistry() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace

const int64_t kContextMemSize = sizeof(Context);
const int64_t kSchemaMemSize = sizeof(Schema);

std::string_view LanguageName(Language code) {
  return code < kLanguageCount ? kLanguageNames[code] : std::string_view();
}

std::optional<Language> LanguageByName(std::string_view name) {
  // The keys are views of string literals, which live as long as the process. Lookup is by exact
  // bytes, so "English" is not found.
  static const auto* by_name = [] {
    auto* m = new std::unordered_map<std::string_view, Language>();
    for (Language i = 0; i < kLanguageCount; ++i) (*m)[kLanguageNames[i]] = i;
    return m;
  }();
  auto it = by_name->find(name);
  if (it == by_name->end()) return std::nullopt;
  return it->second;
}

uint64_t RegisterDirectory(std::shared_ptr<shared::directory::Directory> dir) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  uint64_t h = ++r.next;
  r.dirs.emplace(h, std::move(dir));
  return h;
}

// Erasing an unknown handle does nothing. If the registry held the last reference, the Directory
// is destroyed while the lock is held, so its destructor must not call into the registry.
void UnregisterDirectory(uint64_t handle) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  r.dirs.erase(handle);
}

std::shared_ptr<shared::directory::Directory> LookupDirectory(uint64_t handle) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  auto it = r.dirs.find(handle);
  // The shared pointer is copied under the lock, so the directory outlives an unregistration that
  // happens right after.
  return it == r.dirs.end() ? nullptr : it->second;
}

size_t RegisteredDirectoryCount() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  return r.dirs.size();
}

// Releases a text that was noticed through failed() but not fetched with Take().
NativeError::~NativeError() { err_buffer_free(msg_); }

base::Status NativeError::Take() {
  if (!msg_) return base::Ok();
  base::Error e{std::string(msg_)};
  err_buffer_free(msg_);
  // Cleared so that the destructor does not free the text again; a second Take() answers Ok.
  msg_ = nullptr;
  return e;
}

}  // namespace kv::search

// The file callbacks that the native search engine calls: each finds the directory of its
// handle and forwards to the directory operation of the same name. A dead handle is a fault in
// the host and ends the process. They live beside the registry so that linking the registry
// always brings them.
namespace {

using kv::shared::directory::Directory;

std::shared_ptr<Directory> DirOf(uint64_t handle) {
  auto d = kv::search::LookupDirectory(handle);
  if (!d) {
    std::fprintf(stderr, "search: callback on unknown directory handle %llu\n",
                 static_cast<unsigned long long>(handle));
    std::abort();
  }
  return d;
}

std::string PathOf(const uint8_t* path, uint32_t len) {
  return std::string(reinterpret_cast<const char*>(path), len);
}

std::string_view View(const uint8_t* data, uint64_t len) {
  // With a zero length the pointer is not looked at, so it may be null.
  return len == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), len);
}

}  // namespace

extern "C" {

int64_t search_directory_read(uint64_t directory, const uint8_t* path, uint32_t path_len,
                              uint64_t offset, uint8_t* buf, uint64_t buf_len) {
  return static_cast<int64_t>(DirOf(directory)->Read(PathOf(path, path_len), offset, buf, buf_len));
}

int64_t search_directory_write(uint64_t directory, const uint8_t* path, uint32_t path_len,
                               const uint8_t* data, uint64_t len) {
  return static_cast<int64_t>(DirOf(directory)->Write(PathOf(path, path_len), View(data, len)));
}

uint8_t search_directory_delete(uint64_t directory, const uint8_t* path, uint32_t path_len) {
  return DirOf(directory)->Delete(PathOf(path, path_len)) ? 1 : 0;
}

uint8_t search_directory_exists(uint64_t directory, const uint8_t* path, uint32_t path_len) {
  return DirOf(directory)->Exists(PathOf(path, path_len)) ? 1 : 0;
}

int64_t search_directory_len(uint64_t directory, const uint8_t* path, uint32_t path_len) {
  return static_cast<int64_t>(DirOf(directory)->Len(PathOf(path, path_len)));
}

void search_directory_flush(uint64_t directory, const uint8_t* path, uint32_t path_len) {
  DirOf(directory)->Flush(PathOf(path, path_len));
}

void search_directory_atomic_write(uint64_t directory, const uint8_t* path, uint32_t path_len,
                                   const uint8_t* data, uint64_t len) {
  DirOf(directory)->AtomicWrite(PathOf(path, path_len), View(data, len));
}

// Answers 0 when there is no blob, 1 when its bytes were pushed into `buffer`, and 2 when the push
// reported an error, whose text is dropped here.
uint8_t search_directory_atomic_read(uint64_t directory, const uint8_t* path, uint32_t path_len,
                                     void* buffer) {
  auto blob = DirOf(directory)->AtomicRead(PathOf(path, path_len));
  if (!blob) return 0;
  kv::search::NativeError err;
  search_directory_atomic_read_push(
      buffer, blob->empty() ? nullptr : reinterpret_cast<const uint8_t*>(blob->data()),
      blob->size(), err.ptr());
  return err.failed() ? 2 : 1;
}

}  // extern "C"
