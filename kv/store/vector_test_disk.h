// A write-behind persistence for the vector store tests: writes are queued and numbered, and
// reach the "disk" (a map the view reads) only when the test flushes them, so a test decides
// exactly when records become durable. A hook may run inside each field view, to interleave a
// write with a read. A group (BeginGroup to EndGroup, one thread at a time) stages the writes of
// the thread that began it unnumbered and queues them at SettleGroup or EndGroup, as the
// engine's persistence does; other threads' writes meanwhile are queued at once. Safe for
// concurrent use.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kv/store/persistence.h"

namespace kv::store::testing {

class QueuedDisk final : public PersistentStorage, public PersistenceView {
 public:
  uint64_t EnqueueSequence() override {
    std::lock_guard l(mu_);
    return seq_;
  }
  uint64_t Write(shared::record::Field u) override {
    std::lock_guard l(mu_);
    if (grouping_ && group_thread_ == std::this_thread::get_id()) {
      staged_.push_back(std::move(u));
      return 0;
    }
    u.seq = ++seq_;
    queue_.push_back(std::move(u));
    return seq_;
  }
  bool BeginGroup() override {
    std::lock_guard l(mu_);
    grouping_ = true;
    group_thread_ = std::this_thread::get_id();
    return true;
  }
  void EndGroup() override { queueStaged(true); }
  void SettleGroup() override { queueStaged(false); }
  bool WhenSequenced(std::function<void(uint64_t)> fn) override {
    std::lock_guard l(mu_);
    if (!grouping_ || group_thread_ != std::this_thread::get_id()) return false;
    sequenced_.push_back(std::move(fn));
    return true;
  }
  uint64_t WriteSequence() override {
    std::lock_guard l(mu_);
    return written_;
  }
  // Applies every queued write up to `upto` (all when 0).
  void Flush(uint64_t upto = 0) {
    std::lock_guard l(mu_);
    if (upto == 0) upto = seq_;
    size_t i = 0;
    for (; i < queue_.size() && queue_[i].seq <= upto; ++i) {
      const auto& u = queue_[i];
      if (u.field) {
        if (u.value) {
          disk_[{u.key, *u.field}] = *u.value;
        } else {
          disk_.erase({u.key, *u.field});
        }
      } else if (!u.value) {
        std::string companion = std::string(kInternalPrefix) + u.key;
        for (auto it = disk_.begin(); it != disk_.end();) {
          it = (it->first.first == u.key || it->first.first == companion) ? disk_.erase(it)
                                                                          : std::next(it);
        }
      }
      written_ = u.seq;
    }
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<long>(i));
  }
  void PutOnDisk(const std::string& key, const std::string& field, const std::string& value) {
    std::lock_guard l(mu_);
    disk_[{key, field}] = value;
  }
  std::vector<shared::record::Field> Queued() {
    std::lock_guard l(mu_);
    return queue_;
  }

  std::function<void()> on_view;  // runs inside ViewField, without the lock
  int views = 0;

  base::Result<std::optional<record::Record>> Load(std::string_view) override {
    return std::optional<record::Record>();
  }
  base::Result<bool> Exists(std::string_view) override { return false; }
  base::Result<std::optional<std::string>> LoadField(std::string_view key,
                                                     std::string_view field) override {
    std::lock_guard l(mu_);
    auto it = disk_.find({std::string(key), std::string(field)});
    if (it == disk_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  base::Result<bool> ViewField(std::string_view key, std::string_view field,
                               const std::function<base::Status(std::string_view)>& fn) override {
    std::optional<std::string> v;
    {
      std::lock_guard l(mu_);
      ++views;
      auto it = disk_.find({std::string(key), std::string(field)});
      if (it != disk_.end()) v = it->second;
    }
    if (on_view) on_view();
    if (!v) return false;
    ZV_RETURN_IF_ERROR(fn(*v));
    return true;
  }
  base::Status ViewFields(std::string_view key, const std::vector<std::string>& fields,
                          const std::function<base::Status(int, std::string_view)>& fn) override {
    for (size_t i = 0; i < fields.size(); ++i) {
      std::optional<std::string> v;
      {
        std::lock_guard l(mu_);
        auto it = disk_.find({std::string(key), fields[i]});
        if (it != disk_.end()) v = it->second;
      }
      if (v) ZV_RETURN_IF_ERROR(fn(static_cast<int>(i), *v));
    }
    return base::Ok();
  }
  base::Result<disk::LoadedFields> LoadFields(std::string_view,
                                              const disk::FieldLoadOptions&) override {
    return disk::LoadedFields{};
  }

  static constexpr std::string_view kInternalPrefix{"\0N\0L\0V\0#\0#\0", 11};

 private:
  // Queues what the calling thread's group staged; `end` closes the group.
  void queueStaged(bool end) {
    std::vector<std::function<void(uint64_t)>> fns;
    uint64_t last;
    {
      std::lock_guard l(mu_);
      if (!grouping_ || group_thread_ != std::this_thread::get_id()) return;
      if (end) grouping_ = false;
      for (auto& u : staged_) {
        u.seq = ++seq_;
        queue_.push_back(std::move(u));
      }
      staged_.clear();
      fns.swap(sequenced_);
      last = seq_;
    }
    for (auto& fn : fns) fn(last);
  }
  std::mutex mu_;
  uint64_t seq_ = 0;
  uint64_t written_ = 0;
  std::vector<shared::record::Field> queue_;
  bool grouping_ = false;
  std::thread::id group_thread_;
  std::vector<shared::record::Field> staged_;
  std::vector<std::function<void(uint64_t)>> sequenced_;
  std::map<std::pair<std::string, std::string>, std::string> disk_;
};

}  // namespace kv::store::testing
