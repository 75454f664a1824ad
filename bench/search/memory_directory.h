// The host directory callbacks of the search benchmarks: the eight search_directory_*
// functions over one in-memory map of files. Included by exactly one file of each benchmark
// program.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "kv/search/engine/search_engine.h"

namespace {

// The in-memory host directory.
struct File {
  // Set by search_directory_atomic_write. It splits the files in two: search_directory_read treats
  // a set flag as nothing to read, and search_directory_atomic_read accepts no file without it.
  bool atomic = false;
  std::string data;
};
// Guards g_files; every callback below takes it before touching the map.
std::mutex g_mu;
std::map<std::string, File> g_files;

// Builds the map key from pointer and length, so a path needs no terminating zero.
std::string P(const uint8_t* p, uint32_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

extern "C" {
int64_t search_directory_read(uint64_t, const uint8_t* path, uint32_t n, uint64_t off, uint8_t* buf,
                              uint64_t len) {
  std::lock_guard l(g_mu);
  auto it = g_files.find(P(path, n));
  // A missing file, an atomic one and an offset at or past the end all read as 0 bytes. The offset
  // test also keeps the subtraction below from wrapping.
  if (it == g_files.end() || it->second.atomic || off >= it->second.data.size()) return 0;
  // Short reads are normal at the end: 10 bytes stored, off 8 and len 5 copy 2.
  const uint64_t k = std::min<uint64_t>(len, it->second.data.size() - off);
  std::memcpy(buf, it->second.data.data() + off, k);
  return static_cast<int64_t>(k);
}
int64_t search_directory_write(uint64_t, const uint8_t* path, uint32_t n, const uint8_t* data,
                               uint64_t len) {
  std::lock_guard l(g_mu);
  // The first write creates the file; later ones append, as there is no offset.
  g_files[P(path, n)].data.append(reinterpret_cast<const char*>(data), len);
  return static_cast<int64_t>(len);
}
uint8_t search_directory_delete(uint64_t, const uint8_t* path, uint32_t n) {
  std::lock_guard l(g_mu);
  return g_files.erase(P(path, n)) > 0;
}
uint8_t search_directory_exists(uint64_t, const uint8_t* path, uint32_t n) {
  std::lock_guard l(g_mu);
  return g_files.count(P(path, n)) > 0;
}
int64_t search_directory_len(uint64_t, const uint8_t* path, uint32_t n) {
  std::lock_guard l(g_mu);
  auto it = g_files.find(P(path, n));
  if (it == g_files.end()) return 0;
  // -1 marks an atomic file, while a missing file gives 0 just like an empty one.
  return it->second.atomic ? -1 : static_cast<int64_t>(it->second.data.size());
}
void search_directory_flush(uint64_t, const uint8_t* path, uint32_t n) {
  std::lock_guard l(g_mu);
  // Written bytes are already in the map, so this just makes sure an entry exists; try_emplace
  // leaves present data alone.
  g_files.try_emplace(P(path, n));
}
void search_directory_atomic_write(uint64_t, const uint8_t* path, uint32_t n, const uint8_t* data,
                                   uint64_t len) {
  std::lock_guard l(g_mu);
  // Replaces the whole content under the lock, so a reader gets the old or the new bytes, never a
  // mix.
  g_files[P(path, n)] = File{true, std::string(reinterpret_cast<const char*>(data), len)};
}
uint8_t search_directory_atomic_read(uint64_t, const uint8_t* path, uint32_t n, void* buffer) {
  // Copied under the lock and pushed after its release, so the engine is not called with g_mu
  // held.
  std::string content;
  {
    std::lock_guard l(g_mu);
    auto it = g_files.find(P(path, n));
    if (it == g_files.end() || !it->second.atomic) return 0;
    content = it->second.data;
  }
  char* err = nullptr;
  search_directory_atomic_read_push(buffer, reinterpret_cast<const uint8_t*>(content.data()),
                                    content.size(), &err);
  // Results are 0 for missing or not atomic, 1 for delivered, and 2 when the push set an error,
  // whose message is released here.
  if (err) {
    err_buffer_free(err);
    return 2;
  }
  return 1;
}
}  // extern "C"
