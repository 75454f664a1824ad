// A host directory for tests: the eight search_directory_* callbacks over an in-memory map of
// files per directory handle, able to fail reads, appends and atomic reads, and recording the
// callbacks it receives. Defined in fake_directory_test.cc; internally synchronised.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace search::testing {

struct FakeFile {
  bool atomic = false;
  std::string data;
};

struct FakeHostDirectory {
  std::map<std::string, FakeFile> files;
  std::vector<std::string> calls;  // "exists:path", "write:path:len", ...
  std::vector<uint64_t> append_sizes;
  bool fail_reads = false;         // reads return short
  bool fail_appends = false;       // appends append nothing
  bool fail_atomic_reads = false;  // atomic reads report a push error
  bool record_calls = false;
  bool throw_internal = false;  // appends and atomic reads throw, as a broken host would
};

// Creates a directory and returns its handle.
uint64_t NewFakeDirectory();
// Runs f with the directory of the handle, under the fakes' lock.
template <typename F>
auto WithFakeDirectory(uint64_t handle, F&& f);

std::mutex& FakeDirectoryMutex();
FakeHostDirectory& FakeDirectoryLocked(uint64_t handle);

template <typename F>
auto WithFakeDirectory(uint64_t handle, F&& f) {
  std::lock_guard lock(FakeDirectoryMutex());
  return f(FakeDirectoryLocked(handle));
}

}  // namespace search::testing
