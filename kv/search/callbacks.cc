// The file callbacks that the native search engine calls: each finds the directory of its
// handle and forwards to the directory operation of the same name. A dead handle is a fault in
// the host and ends the process.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kv/search/binding.h"
#include "kv/search/engine/search_engine.h"

namespace {

using kv::shared::directory::Directory;

// The callbacks use the result as a temporary, which lives to the end of the full expression. The
// directory therefore stays alive through the forwarded operation even if its handle is
// unregistered meanwhile.
std::shared_ptr<Directory> DirOf(uint64_t handle) {
  auto d = kv::search::LookupDirectory(handle);
  if (!d) {
    std::fprintf(stderr, "search: callback on unknown directory handle %llu\n",
                 static_cast<unsigned long long>(handle));
    // No return value could stand for a missing directory in all callbacks, since some return
    // nothing and others a plain 0 or 1.
    std::abort();
  }
  return d;
}

// The length bounds the path, so it needs no terminating zero; the copy is independent of the
// engine's memory.
std::string PathOf(const uint8_t* path, uint32_t len) {
  return std::string(reinterpret_cast<const char*>(path), len);
}

// Does not copy: the view is good just as long as the engine's bytes are, which here means during
// the callback.
std::string_view View(const uint8_t* data, uint64_t len) {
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

// Unlike the other callbacks this one delivers its bytes through a push into the engine's
// `buffer`, and the return value tells the outcome apart: 0 for no blob, 1 for delivered, 2 for a
// failed push.
uint8_t search_directory_atomic_read(uint64_t directory, const uint8_t* path, uint32_t path_len,
                                     void* buffer) {
  auto blob = DirOf(directory)->AtomicRead(PathOf(path, path_len));
  if (!blob) return 0;
  kv::search::NativeError err;
  // An empty blob is pushed as a null pointer with length 0 and still answers 1, so an empty file
  // differs from a missing one.
  search_directory_atomic_read_push(
      buffer, blob->empty() ? nullptr : reinterpret_cast<const uint8_t*>(blob->data()),
      blob->size(), err.ptr());
  // `err` frees the message when it goes out of scope.
  return err.failed() ? 2 : 1;
}

}  // extern "C"
