// One DLQ entry handled at a time on this node. A resume, restart or retry reads its entry,
// acts on it and then deletes it; two requests for one entry at once both read it before either
// deleted it, and the run or message went out twice. A claim waits for the entry's earlier
// claim to end, so the later request reads the entry only once the earlier one has deleted it.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace zolvex::api::publicapi {

class DlqClaims {
 public:
  // Held while its entries are read, acted on and deleted.
  class Claims {
   public:
    Claims(DlqClaims& owner, std::vector<std::string> keys)
        : owner_(owner), keys_(std::move(keys)) {}
    ~Claims() { owner_.Release(keys_); }
    Claims(const Claims&) = delete;
    Claims& operator=(const Claims&) = delete;

   private:
    DlqClaims& owner_;
    std::vector<std::string> keys_;
  };

  // Waits until no other request holds the user's entry, then holds it.
  [[nodiscard]] Claims Take(const std::string& user_id, const std::string& dlq_id) {
    return TakeAll(user_id, {dlq_id});
  }

  // The same for several entries, taken one by one in one order for every request, so that
  // two requests over the same entries never wait for each other in a ring.
  [[nodiscard]] Claims TakeAll(const std::string& user_id, const std::vector<std::string>& ids) {
    std::vector<std::string> keys;
    keys.reserve(ids.size());
    for (const std::string& id : ids) keys.push_back(user_id + "/" + id);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::unique_lock<std::mutex> l(mu_);
    for (const std::string& key : keys) {
      cv_.wait(l, [&] { return held_.count(key) == 0; });
      held_.insert(key);
    }
    return Claims(*this, std::move(keys));
  }

 private:
  void Release(const std::vector<std::string>& keys) {
    {
      std::lock_guard<std::mutex> l(mu_);
      for (const std::string& k : keys) held_.erase(k);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> held_;
};

}  // namespace zolvex::api::publicapi
