/*
 * Keeps a persistent list of files opened for writing and uses it to delete those that nothing
 * needs. The constructor loads the list, OpenWrite and Delete keep it current, and GarbageCollect
 * compares it with the living set. The set and the stored list change together under mu_.
 */
#include "kv/search/engine/fts/managed_directory.h"

#include <boost/json.hpp>

#include "kv/search/engine/fts/error.h"
#include "kv/search/engine/fts/segment_meta.h"

namespace fts {
namespace json = boost::json;

ManagedDirectory::ManagedDirectory(std::shared_ptr<Directory> inner) : inner_(std::move(inner)) {
  std::string text;
  try {
    text = inner_->AtomicRead(kManagedFile);
  } catch (const FtsError& e) {
    // No list yet means a new directory, so the set starts empty; other read failures propagate.
    if (e.kind() == ErrorKind::kFileDoesNotExist) return;
    throw;
  }
  try {
    const json::value parsed = json::parse(text);
    for (const json::value& v : parsed.as_array()) {
      managed_.insert(json::value_to<std::string>(v));
    }
  } catch (const std::exception& e) {
    throw Corrupted(std::string("unreadable list of managed files: ") + e.what());
  }
}

void ManagedDirectory::SaveList() {
  json::array arr;
  for (const std::string& p : managed_) arr.emplace_back(p);
  inner_->AtomicWrite(kManagedFile, json::serialize(arr));
}

std::unique_ptr<FileWriter> ManagedDirectory::OpenWrite(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    // The path is on the stored list before the file exists, so a failure in between leaves a
    // spare entry and not a file unknown to collection. A known path costs no write.
    if (managed_.insert(path).second) SaveList();
  }
  return inner_->OpenWrite(path);
}

void ManagedDirectory::Delete(const std::string& path) {
  inner_->Delete(path);
  std::lock_guard lock(mu_);
  if (managed_.erase(path) > 0) SaveList();
}

std::set<std::string> ManagedDirectory::ManagedFiles() const {
  std::lock_guard lock(mu_);
  return managed_;
}

GarbageCollectionResult ManagedDirectory::GarbageCollect(
    const std::function<std::set<std::string>()>& living_fn) {
  std::unique_ptr<DirectoryLock> lock = inner_->AcquireLock(MetaLockSpec());
  std::set<std::string> living = living_fn();
  living.insert(kMetaFile);
  std::vector<std::string> candidates;
  {
    std::lock_guard g(mu_);
    for (const std::string& p : managed_) {
      if (!living.count(p)) candidates.push_back(p);
    }
  }
  GarbageCollectionResult result;
  // mu_ is not held during the deletions, so other threads can open files meanwhile.
  for (const std::string& p : candidates) {
    try {
      inner_->Delete(p);
      result.deleted.push_back(p);
    } catch (const FtsError& e) {
      if (e.kind() == ErrorKind::kFileDoesNotExist || !inner_->Exists(p)) {
        result.deleted.push_back(p);  // already gone: forget it
      } else {
        result.failed.push_back(p);
      }
    }
  }
  if (!result.deleted.empty()) {
    std::lock_guard g(mu_);
    for (const std::string& p : result.deleted) managed_.erase(p);
    SaveList();
  }
  return result;
}

}  // namespace fts
