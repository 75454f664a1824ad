// MemDisk: a thread-safe in-memory field store for the search tests, standing in for the
// write-behind persistence (both its sink and its view).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kv/store/persistence.h"

namespace kv::store::testing {

// A thread-safe field store standing in for the write-behind persistence: with `lag` set,
// writes are numbered but reach the readable store only at Release (as updates still on their
// way to disk). A group (BeginGroup) holds one thread's writes unnumbered until it ends.
// Recording (StartRecording) keeps every step in queue order, so that CrashedAfter can build
// the disk that a crash leaves behind once the disk store has written some of them.
class MemDisk : public PersistentStorage, public PersistenceView {
 public:
  // One step of the queue: a write made outside a group, or all the writes of one group.
  using Step = std::vector<shared::record::Field>;

  uint64_t EnqueueSequence() override {
    std::lock_guard l(mu_);
    return seq_;
  }
  uint64_t WriteSequence() override {
    std::lock_guard l(mu_);
    return seq_ - pending_.size();
  }
  uint64_t Write(shared::record::Field u) override {
    std::lock_guard l(mu_);
    if (inGroupLocked()) {
      staged_.push_back(std::move(u));
      return 0;
    }
    if (recording_) steps_.push_back(Step{u});
    numberLocked(std::move(u));
    return seq_;
  }
  // A group, as a command's: what one thread writes in it is numbered and written when it ends.
  bool BeginGroup() override {
    std::lock_guard l(mu_);
    if (group_depth_ > 0 && group_owner_ != std::this_thread::get_id()) return false;
    group_owner_ = std::this_thread::get_id();
    ++group_depth_;
    return true;
  }
  void EndGroup() override {
    std::vector<std::function<void(uint64_t)>> fns;
    uint64_t seq = 0;
    {
      std::lock_guard l(mu_);
      if (!inGroupLocked() || --group_depth_ > 0) return;
      if (recording_ && !staged_.empty()) steps_.push_back(staged_);
      for (auto& u : staged_) numberLocked(std::move(u));
      staged_.clear();
      fns.swap(sequenced_);
      seq = seq_;
    }
    for (auto& fn : fns) fn(seq);
  }
  bool WhenSequenced(std::function<void(uint64_t)> fn) override {
    std::lock_guard l(mu_);
    if (!inGroupLocked()) return false;
    sequenced_.push_back(std::move(fn));
    return true;
  }
  void SetLag(bool v) {
    std::lock_guard l(mu_);
    lag_ = v;
  }
  void Release() {
    std::lock_guard l(mu_);
    for (auto& u : pending_) apply(u);
    pending_.clear();
  }
  void Set(const std::string& key, const std::string& field, const std::string& value) {
    std::lock_guard l(mu_);
    fields_[key][field] = value;
  }
  void Erase(const std::string& key, const std::string& field) {
    std::lock_guard l(mu_);
    fields_[key].erase(field);
  }
  std::optional<std::string> Get(const std::string& key, const std::string& field) {
    std::lock_guard l(mu_);
    auto& f = fields_[key];
    auto it = f.find(field);
    if (it == f.end()) return std::nullopt;
    return it->second;
  }
  // From now on every step is kept, over what the store holds now.
  void StartRecording() {
    std::lock_guard l(mu_);
    recording_ = true;
    recorded_base_ = fields_;
    steps_.clear();
  }
  size_t RecordedSteps() {
    std::lock_guard l(mu_);
    return steps_.size();
  }
  // A fresh disk holding what this one held when recording started and the first `n` steps
  // recorded since: what a crash leaves once the disk store has written those steps.
  std::unique_ptr<MemDisk> CrashedAfter(size_t n) {
    auto d = std::make_unique<MemDisk>();
    std::lock_guard l(mu_);
    d->fields_ = recorded_base_;
    for (size_t i = 0; i < n && i < steps_.size(); ++i) {
      for (const auto& u : steps_[i]) d->apply(u);
      d->seq_ += steps_[i].size();
    }
    return d;
  }
  // How many disk-queue items the storage key holds.
  size_t QueueItems(const std::string& storage_key) {
    std::lock_guard l(mu_);
    size_t n = 0;
    for (const auto& [f, v] : fields_[storage_key]) n += !f.empty() && f[0] == 'C';
    return n;
  }

  base::Result<std::optional<record::Record>> Load(std::string_view) override {
    return std::optional<record::Record>();
  }
  base::Result<bool> Exists(std::string_view) override { return false; }
  base::Result<std::optional<std::string>> LoadField(std::string_view key,
                                                     std::string_view field) override {
    return Get(std::string(key), std::string(field));
  }
  base::Result<bool> ViewField(std::string_view, std::string_view,
                               const std::function<base::Status(std::string_view)>&) override {
    return false;
  }
  base::Status ViewFields(std::string_view, const std::vector<std::string>&,
                          const std::function<base::Status(int, std::string_view)>&) override {
    return base::Ok();
  }
  // Forward ranges only.
  base::Result<disk::LoadedFields> LoadFields(std::string_view key,
                                              const disk::FieldLoadOptions& o) override {
    std::lock_guard l(mu_);
    disk::LoadedFields out;
    auto& f = fields_[std::string(key)];
    for (auto it = f.lower_bound(o.Start); it != f.end(); ++it) {
      if (!o.End.empty() && it->first > o.End) break;
      if (o.MaxCount > 0 && static_cast<int64_t>(out.fields.size()) >= o.MaxCount) break;
      out.fields.push_back({it->first, o.NoValues ? std::string() : it->second});
    }
    return out;
  }
  // Every field of a key, in name order.
  std::vector<record::RecordField> Fields(const std::string& key) {
    std::lock_guard l(mu_);
    std::vector<record::RecordField> out;
    for (const auto& [k, v] : fields_[key]) out.push_back({k, v});
    return out;
  }

 private:
  // Numbers the update and makes it readable, or holds it until Release under lag.
  void numberLocked(shared::record::Field u) {
    if (lag_) {
      pending_.push_back(std::move(u));
    } else {
      apply(u);
    }
    ++seq_;
  }
  bool inGroupLocked() const {
    return group_depth_ > 0 && group_owner_ == std::this_thread::get_id();
  }
  void apply(const shared::record::Field& u) {
    if (u.IsKeyDelete()) {
      fields_.erase(u.key);
    } else if (u.IsFieldSet()) {
      fields_[u.key][*u.field] = *u.value;
    } else if (!u.IsMainValue()) {
      fields_[u.key].erase(*u.field);
    }
  }

  std::mutex mu_;
  std::map<std::string, std::map<std::string, std::string>> fields_;
  std::vector<shared::record::Field> pending_;
  uint64_t seq_ = 0;
  bool lag_ = false;
  std::thread::id group_owner_;
  int group_depth_ = 0;
  std::vector<shared::record::Field> staged_;
  std::vector<std::function<void(uint64_t)>> sequenced_;
  bool recording_ = false;
  std::map<std::string, std::map<std::string, std::string>> recorded_base_;
  std::vector<Step> steps_;
};

}  // namespace kv::store::testing
