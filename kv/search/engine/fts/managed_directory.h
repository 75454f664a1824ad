// A directory layer that records every file the library creates (in the atomic file
// ".managed.json") so that garbage collection can delete the ones no segment needs any more.
// Shared by every handle of one index; it has internal synchronisation.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kv/search/engine/fts/directory.h"

namespace fts {

struct GarbageCollectionResult {
  std::vector<std::string> deleted;
  std::vector<std::string> failed;
};

class ManagedDirectory {
 public:
  // Reads the recorded list when there is one.
  explicit ManagedDirectory(std::shared_ptr<Directory> inner);
  ManagedDirectory(const ManagedDirectory&) = delete;
  ManagedDirectory& operator=(const ManagedDirectory&) = delete;

  Directory& inner() { return *inner_; }
  const Directory& inner() const { return *inner_; }

  // Records the path, then opens it for writing.
  std::unique_ptr<FileWriter> OpenWrite(const std::string& path);
  FileSlice OpenRead(const std::string& path) const { return inner_->OpenRead(path); }
  bool Exists(const std::string& path) const { return inner_->Exists(path); }
  void Delete(const std::string& path);
  std::string AtomicRead(const std::string& path) const { return inner_->AtomicRead(path); }
  void AtomicWrite(const std::string& path, std::string_view data) {
    inner_->AtomicWrite(path, data);
  }
  std::unique_ptr<DirectoryLock> AcquireLock(const LockSpec& spec) {
    return inner_->AcquireLock(spec);
  }
  std::set<std::string> ManagedFiles() const;

  // Takes the meta lock (waiting), then deletes every recorded file that `living` does not name;
  // the metadata file always lives. Files that cannot be deleted stay recorded.
  GarbageCollectionResult GarbageCollect(const std::function<std::set<std::string>()>& living);

 private:
  void SaveList();  // with mu_ held

  std::shared_ptr<Directory> inner_;
  mutable std::mutex mu_;
  std::set<std::string> managed_;
};

}  // namespace fts
